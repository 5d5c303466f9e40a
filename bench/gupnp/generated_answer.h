// Generated answers for the reader's benchmarks: the "Result" value of a
// Browse answer holding a DIDL-Lite document of mixed classes, escaped once
// as the SOAP answer carries it. The objects look like those that minidlna,
// gerbera and rygel send (see tests/cases/servers): a title with an escaped
// ampersand, the class, a few properties, one or two resources.
#pragma once

#include <cstddef>
#include <string>

#include "xml_escape.h"

namespace veldir_bench {

// The DIDL-Lite document itself, before the answer's escaping.
inline std::string GeneratedDidl(size_t objects) {
    // The root declares all four namespaces that the objects below use: dc, upnp and dlna by
    // prefix, and the default one for item, container and res. A new property with another prefix
    // needs its declaration here, or a namespace-aware parser reports an error.
    std::string d =
        "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
        "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">\n";
    // An estimate, not a limit: 10000 objects reserve 7200256 bytes up front, so that appending
    // seldom or never has to move the text. Too low a figure would cost reallocations but leave
    // the document the same.
    d.reserve(objects * 720 + 256);
    const std::string host = "http://192.168.1.20:8200/";
    for (size_t i = 0; i < objects; ++i) {
        // The index goes into the id, the title and the URLs, which makes each object distinct and
        // the whole document repeatable: the same count gives the same bytes.
        const std::string n = std::to_string(i);
        // All objects are siblings under parent 64; object 12 gets id 64$12. The tag stays open,
        // so a case can add attributes of its own after these.
        const std::string head = "id=\"64$" + n + "\" parentID=\"64\" restricted=\"1\"";
        // This &amp; belongs to the document itself. GeneratedResult escapes it a second time, so
        // a reader has to undo two levels to get the plain ampersand.
        const std::string title = "<dc:title>Title " + n + " &amp; more</dc:title>";
        // The mix repeats every ten objects: 10000 give 1000 containers, 2000 tracks and 1000 of
        // each other kind. A count that is no multiple of ten favours the first cases: 12 give two
        // containers, three tracks and one of each of the rest.
        switch (i % 10) {
            case 0:
                // The one kind without a res, so a reader's resource list stays empty here.
                // childCount is a constant; no children follow in the document.
                d += "<container " + head + " searchable=\"1\" childCount=\"12\">" + title +
                     "<upnp:class>object.container.album.musicAlbum</upnp:class>"
                     "<dc:creator>Ann &amp; The Band</dc:creator><upnp:genre>Rock</upnp:genre>"
                     "<upnp:storageUsed>-1</upnp:storageUsed></container>";
                break;
            case 1:
            case 2:
                // Two of every ten objects are tracks, the kind with the most properties. The
                // album's text holds escaped angle brackets, which must end up as text and not as
                // a tag. Track numbers run from 1 to 17: object 21 gets 21 % 17 + 1 = 5.
                d += "<item " + head + " refID=\"1$" + n + "\">" + title +
                     "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
                     "<dc:creator>Ann &amp; The Band</dc:creator><dc:date>1999-01-01</dc:date>"
                     "<upnp:artist>Ann &amp; The Band</upnp:artist>"
                     "<upnp:album>Rock &amp; Roll &lt;Live&gt;</upnp:album>"
                     "<upnp:genre>Rock</upnp:genre><upnp:originalTrackNumber>" +
                     std::to_string(i % 17 + 1) +
                     "</upnp:originalTrackNumber><res size=\"4910032\" duration=\"0:04:03.056\" "
                     "bitrate=\"16000\" sampleFrequency=\"44100\" nrAudioChannels=\"2\" "
                     "protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;"
                     "DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000\">" +
                     host + "MediaItems/" + n +
                     ".mp3</res><upnp:albumArtURI "
                     "dlna:profileID=\"JPEG_TN\">" +
                     host + "AlbumArt/" + n + ".jpg</upnp:albumArtURI></item>";
                break;
            case 3:
                // The only kind with two resources, the picture and its thumbnail, so resources
                // and objects differ in number.
                d += "<item " + head + ">" + title +
                     "<upnp:class>object.item.imageItem.photo</upnp:class>"
                     "<dc:date>2021-06-05T10:11:12</dc:date><upnp:album>Camera</upnp:album>"
                     "<res size=\"2500123\" resolution=\"4000x3000\" protocolInfo=\"http-get:*:"
                     "image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01\">" +
                     host + "MediaItems/" + n +
                     ".jpg</res><res resolution=\"160x120\" protocolInfo=\"http-get:*:"
                     "image/jpeg:DLNA.ORG_PN=JPEG_TN\">" +
                     host + "Thumbnails/" + n + ".jpg</res></item>";
                break;
            case 4:
                d += "<item " + head + ">" + title +
                     "<upnp:class>object.item.videoItem.movie</upnp:class>"
                     "<dc:date>2020-01-01</dc:date><upnp:genre>Drama</upnp:genre>"
                     "<upnp:director>D. Rector</upnp:director>"
                     "<res size=\"912345678\" duration=\"1:32:10.000\" resolution=\"1920x1080\" "
                     "bitrate=\"1000000\" protocolInfo=\"http-get:*:video/mp4:DLNA.ORG_OP=01\">" +
                     host + "MediaItems/" + n + ".mp4</res></item>";
                break;
            case 5:
                d += "<item " + head + ">" + title +
                     "<upnp:class>object.item.audioItem</upnp:class>"
                     "<dc:description>Spoken word</dc:description>"
                     "<res size=\"49100\" duration=\"0:00:03.056\" protocolInfo=\"http-get:*:"
                     "audio/mp4:*\">" +
                     host + "MediaItems/" + n + ".m4a</res></item>";
                break;
            case 6:
                d += "<item " + head + ">" + title +
                     "<upnp:class>object.item.videoItem</upnp:class>"
                     "<upnp:actor>A. Ctor</upnp:actor>"
                     "<res size=\"12345678\" duration=\"0:10:00.000\" resolution=\"1280x720\" "
                     "protocolInfo=\"http-get:*:video/x-matroska:*\">" +
                     host + "MediaItems/" + n + ".mkv</res></item>";
                break;
            case 7:
                d += "<item " + head + ">" + title +
                     "<upnp:class>object.item.imageItem</upnp:class>"
                     "<dc:date>2019-02-03</dc:date>"
                     "<res size=\"123456\" resolution=\"800x600\" protocolInfo=\"http-get:*:"
                     "image/png:*\">" +
                     host + "MediaItems/" + n + ".png</res></item>";
                break;
            case 8:
                // Channel numbers run from 0 to 98: object 108 gets 9, object 198 gets 0.
                d += "<item " + head + ">" + title +
                     "<upnp:class>object.item.videoItem.videoBroadcast</upnp:class>"
                     "<upnp:channelNr>" +
                     std::to_string(i % 99) +
                     "</upnp:channelNr>"
                     "<upnp:callSign>TV1</upnp:callSign>"
                     "<res protocolInfo=\"http-get:*:video/mpeg:*\">" +
                     host + "Live/" + n + ".ts</res></item>";
                break;
            default:
                // Reached for remainder 9 alone; a larger modulus in the switch would send its
                // extra remainders here too.
                d += "<item " + head + ">" + title +
                     "<upnp:class>object.item.playlistItem</upnp:class>"
                     "<res protocolInfo=\"http-get:*:audio/x-mpegurl:*\">" +
                     host + "Lists/" + n + ".m3u</res></item>";
                break;
        }
        // The break statements leave only the switch, so every object gets this newline, and a
        // parser meets whitespace between the root's children.
        d += '\n';
    }
    d += "</DIDL-Lite>";
    return d;
}

// The "Result" text as the answer carries it.
inline std::string GeneratedResult(size_t objects) {
    // Escaping covers the tags as well, so the document can sit inside a Result element as plain
    // text. Left raw, its tags would become child elements there, and taking the element's text
    // content would lose them.
    return veldir_test::XmlEscape(GeneratedDidl(objects));
}

}  // namespace veldir_bench

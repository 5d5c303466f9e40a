/*
 * Turns the Result text of one answer into records through GetBrowseResult and renders them as
 * text to compare with a golden file. Read checks the list, dumps it and frees it before it
 * returns, so a Reading holds only the code and the text and no pointer into the records. The dump
 * treats a record as an array of char pointers, and the type code of its list entry picks the
 * table that names the slots. A table must therefore follow the field order of its record exactly,
 * or values appear under the wrong names.
 */
#include "didl_dump.h"

#include <gtest/gtest.h>

#include <vector>

#include "cases.h"
#include "veldir_request.h"
#include "veldir_xml.h"

namespace veldir_test {

namespace {

// The string fields of every record, in record order, by type code. Written
// from the public header; `resources` (the eighth slot of MEDIA_OBJECT) is
// dumped apart.
const std::vector<std::string> &FieldNames(int type) {
    // The empty eighth name keeps index 7 for `resources`, which is no string; Dump skips empty
    // names without reading the slot. Derived fields thus start at index 8: "searchable" of a
    // container, "refID" of an item.
    static const std::vector<std::string> object = {
        "id", "parentID", "title", "creator", "upnpClass", "restricted", "writeStatus", ""};
    auto join = [](std::vector<std::string> base, std::vector<std::string> own) {
        base.insert(base.end(), own.begin(), own.end());
        return base;
    };
    static const auto container =
        join(object, {"searchable", "childCount", "searchClass", "createClass"});
    // A table extends one declared above it, so the order of these statics matters: a base must be
    // filled before it is joined. With "refID" at 8, "genre" of an audio item is slot 9.
    static const auto item = join(object, {"refID"});
    static const auto audio = join(item, {"genre", "description", "longDescription", "publisher",
                                          "language", "relation", "rights"});
    static const auto music = join(audio, {"artist", "album", "originalTrackNumber", "playlist",
                                           "storageMedium", "contributor", "date", "albumArtURI"});
    static const auto image =
        join(item, {"longDescription", "storageMedium", "rating", "description", "publisher",
                    "date", "rights", "albumArtURI"});
    static const auto photo = join(image, {"album"});
    static const auto video =
        join(item, {"genre", "genreId", "genreType", "longDescription", "producer", "rating",
                    "actor", "director", "description", "publisher", "language", "relation",
                    "playbackCount", "lastPlaybackTime", "lastPlaybackPosition",
                    "recordedDayOfWeek", "srsRecordScheduleID", "albumArtURI"});
    static const auto movie = join(
        video, {"storageMedium", "DVDRegionCode", "channelName", "scheduledStartTime",
                "scheduledEndTime", "programTitle", "seriesTitle", "episodeCount", "episodeNr"});
    static const auto broadcast =
        join(video, {"icon", "region", "channelNr", "signalStrength", "signalLocked", "tuned",
                     "recordable", "callSign", "price", "payPerView"});
    // A type code without a table gives no names, so Dump writes only the code and the resources
    // of such an object.
    static const std::vector<std::string> none;
    switch (type) {
        case BRO_TYPE_ITEM:
            return item;
        case BRO_TYPE_CONTAINER:
            return container;
        case BRO_TYPE_AUDIO_ITEM:
            return audio;
        case BRO_TYPE_MUSIC_TRACK:
            return music;
        case BRO_TYPE_IMAGE_ITEM:
            return image;
        case BRO_TYPE_PHOTO:
            return photo;
        case BRO_TYPE_VIDEO_ITEM:
            return video;
        case BRO_TYPE_MOVIE:
            return movie;
        case BRO_TYPE_VIDEO_BROADCAST:
            return broadcast;
        default:
            return none;
    }
}

// Dump pairs these names by index with the pointers that start at `url`, so both order and number
// must match the fields of MEDIA_RESOURCE.
const char *const kResourceNames[] = {
    "url",           "protocolInfo",    "size",       "duration",   "bitrate",   "sampleFrequency",
    "bitsPerSample", "nrAudioChannels", "resolution", "colorDepth", "protection"};

// Escapes quotes, backslashes and line feeds, so that a value containing a line feed still takes
// one line of the dump. The text must not be null; Dump tests the slot first.
std::string Quote(const char *text) {
    std::string out = "\"";
    for (const char *p = text; *p; ++p) {
        if (*p == '"' || *p == '\\') out += '\\';
        if (*p == '\n') {
            out += "\\n";
            continue;
        }
        out += *p;
    }
    return out + "\"";
}

// What the release relies on, for every listed object.
void CheckInvariants(const BrowseResultObject *list) {
    // A null list makes no pass, so Read can call this whatever GetBrowseResult returned.
    for (const BrowseResultObject *e = list; e != nullptr; e = e->next) {
        const auto *object = static_cast<const MEDIA_OBJECT *>(e->object);
        EXPECT_EQ(ValidateObject(object), 0);
        if (e->type == BRO_TYPE_CONTAINER) continue;
        // An item whose class has no layout must have been read as BRO_TYPE_ITEM; otherwise the
        // entry's type must be the layout's, because the type code tells how the record is laid
        // out.
        const ITEM_CLASS *layout = FindItemClass(object->upnpClass);
        EXPECT_EQ(layout != nullptr ? layout->type : BRO_TYPE_ITEM, e->type) << object->upnpClass;
    }
}

}  // namespace

std::string Dump(const BrowseResultObject *list) {
    std::string out;
    for (const BrowseResultObject *e = list; e != nullptr; e = e->next) {
        out += std::to_string(e->type);
        const auto &names = FieldNames(e->type);
        // names[i] describes slots[i], which holds only while the record is a gapless run of
        // pointers.
        char *const *slots = static_cast<char *const *>(e->object);
        for (size_t i = 0; i < names.size(); ++i)
            if (!names[i].empty() && slots[i] != nullptr)
                out += " " + names[i] + "=" + Quote(slots[i]);
        out += "\n";
        for (const MEDIA_RESOURCE *r = static_cast<const MEDIA_OBJECT *>(e->object)->resources;
             r != nullptr; r = r->next) {
            out += "  res";
            char *const *fields = &r->url;
            for (size_t i = 0; i < std::size(kResourceNames); ++i)
                if (fields[i] != nullptr)
                    out += std::string(" ") + kResourceNames[i] + "=" + Quote(fields[i]);
            out += "\n";
        }
    }
    return out;
}

Reading Read(const std::string &resultText) {
    // `result` is a plain char pointer, so the reader gets a writable, terminated copy. With empty
    // input the vector still holds the terminator, and data() points at a valid string.
    std::vector<char> text(resultText.begin(), resultText.end());
    text.push_back('\0');
    ACTION_CONTEXT reply = {};
    reply.result = text.data();
    BrowseResultObject *list = nullptr;
    Reading r;
    r.result = GetBrowseResult(&reply, &list);
    CheckInvariants(list);
    // The code heads the dump, so one golden file fixes both outcome and records. The dump must be
    // taken before the list is freed.
    r.dump = "result " + std::to_string(r.result) + "\n" + Dump(list);
    FreeBrowseResultList(list);
    return r;
}

void ExpectGolden(const Reading &reading, const std::string &golden) {
    ExpectGoldenText(reading.dump, golden);
}

}  // namespace veldir_test

// The result records described once. Every layer of the record nesting has
// one table that names each string field of the layer and where a DIDL-Lite
// answer gives its value; every record class has one row that names its class
// text, its type code and its layers from the base outwards, the outermost
// layer's record being the class's record. The property mapping
// (didl_mapping.cpp) and the release (records.cpp) are both walks over these
// tables: a field is read by the row that also releases it, and adding a
// field to a record is adding its row.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <tuple>
#include <type_traits>

#include "veldir.h"

// Where the reader finds a field's value. A table lists its rows in this
// order, so that a walk for one source starts at its first row.
enum class From : uint8_t {
    kText,       // the element's own text (a resource's url)
    kAttribute,  // an attribute of the element; a repeated one replaces the value
    kElement,    // the text of a child element; the first occurrence with text is kept
};

// One string field of the layer record R.
template <class R>
struct Field {
    using Record = R;
    From from;
    const char *name;  // the attribute's or element's name as written; "" for the text
    char *R::*member;  // NULL: the name is recognised and its value dropped
    size_t length;     // of name

    // Whether a name of this length can be this row's: the length and the
    // last byte are compared first, so that the whole name is compared for
    // nearly no row but the one that matches. The rows are still walked in
    // their order and the first equal name still wins.
    bool MayBe(const char *other, size_t otherLength) const {
        return otherLength == length && other[length - 1] == name[length - 1];
    }
};

constexpr size_t NameLength(const char *name) {
    size_t n = 0;
    while (name[n] != '\0') ++n;
    return n;
}

template <class R>
constexpr Field<R> Text(char *R::*member) {
    return {From::kText, "", member, 0};
}
template <class R>
constexpr Field<R> Attribute(const char *name, char *R::*member) {
    return {From::kAttribute, name, member, NameLength(name)};
}
template <class R>
constexpr Field<R> Element(const char *name, char *R::*member) {
    return {From::kElement, name, member, NameLength(name)};
}

// The rows of a table that come from one source: [first, end).
struct RowRange {
    size_t first;
    size_t end;
};
template <class R, size_t N>
constexpr RowRange RowsFrom(const Field<R> (&layer)[N], From from) {
    size_t first = 0;
    while (first < N && layer[first].from != from) ++first;
    size_t end = first;
    while (end < N && layer[end].from == from) ++end;
    return {first, end};
}

// Whether a table describes every string field of its layer once: its rows
// grouped by source in the order of From, a member for every element and
// text row, no member twice, and as many members as the layer has string
// fields beside the `other` bytes of its record (its base, or a link).
template <class R, size_t N>
constexpr bool Describes(const Field<R> (&layer)[N], size_t other) {
    size_t members = 0;
    for (size_t i = 0; i < N; ++i) {
        if (i > 0 && layer[i].from < layer[i - 1].from) return false;
        if (layer[i].member == nullptr) {
            if (layer[i].from != From::kAttribute) return false;
            continue;
        }
        for (size_t j = 0; j < i; ++j)
            if (layer[j].member == layer[i].member) return false;
        ++members;
    }
    return members * sizeof(char *) + other == sizeof(R);
}

// ---------------------------------------------------------------------------
// The layers
// ---------------------------------------------------------------------------

// The head of every container and item. Its "res" children are its
// resources, each read by kResourceLayer.
inline constexpr Field<MEDIA_OBJECT> kObjectLayer[] = {
    Attribute("id", &MEDIA_OBJECT::id),
    Attribute("parentID", &MEDIA_OBJECT::parentID),
    Attribute("restricted", &MEDIA_OBJECT::restricted),
    Element("dc:title", &MEDIA_OBJECT::title),
    Element("upnp:class", &MEDIA_OBJECT::upnpClass),
    Element("dc:creator", &MEDIA_OBJECT::creator),
    Element("upnp:writeStatus", &MEDIA_OBJECT::writeStatus),
};
static_assert(Describes(kObjectLayer, sizeof(MEDIA_RESOURCE *)));

// One "res" element. "importURI" is recognised before the others and
// dropped: it names where a client may upload a replacement, not something
// to play, and url already holds the element's text, the URI that the
// application plays.
inline constexpr Field<MEDIA_RESOURCE> kResourceLayer[] = {
    Text(&MEDIA_RESOURCE::url),
    Attribute<MEDIA_RESOURCE>("importURI", nullptr),
    Attribute("protocolInfo", &MEDIA_RESOURCE::protocolInfo),
    Attribute("size", &MEDIA_RESOURCE::size),
    Attribute("duration", &MEDIA_RESOURCE::duration),
    Attribute("bitrate", &MEDIA_RESOURCE::bitrate),
    Attribute("sampleFrequency", &MEDIA_RESOURCE::sampleFrequency),
    Attribute("bitsPerSample", &MEDIA_RESOURCE::bitsPerSample),
    Attribute("nrAudioChannels", &MEDIA_RESOURCE::nrAudioChannels),
    Attribute("resolution", &MEDIA_RESOURCE::resolution),
    Attribute("colorDepth", &MEDIA_RESOURCE::colorDepth),
    Attribute("protection", &MEDIA_RESOURCE::protection),
};
static_assert(Describes(kResourceLayer, sizeof(MEDIA_RESOURCE *)));

inline constexpr Field<MEDIA_CONTAINER> kContainerLayer[] = {
    Attribute("searchable", &MEDIA_CONTAINER::searchable),
    Attribute("childCount", &MEDIA_CONTAINER::childCount),
    Element("upnp:searchClass", &MEDIA_CONTAINER::searchClass),
    Element("upnp:createClass", &MEDIA_CONTAINER::createClass),
};
static_assert(Describes(kContainerLayer, sizeof(MEDIA_OBJECT)));

inline constexpr Field<MEDIA_ITEM> kItemLayer[] = {
    Attribute("refID", &MEDIA_ITEM::refID),
};
static_assert(Describes(kItemLayer, sizeof(MEDIA_OBJECT)));

inline constexpr Field<MEDIA_AUDIO_ITEM> kAudioLayer[] = {
    Element("upnp:genre", &MEDIA_AUDIO_ITEM::genre),
    Element("dc:description", &MEDIA_AUDIO_ITEM::description),
    Element("upnp:longDescription", &MEDIA_AUDIO_ITEM::longDescription),
    Element("dc:publisher", &MEDIA_AUDIO_ITEM::publisher),
    Element("dc:language", &MEDIA_AUDIO_ITEM::language),
    Element("dc:relation", &MEDIA_AUDIO_ITEM::relation),
    Element("dc:rights", &MEDIA_AUDIO_ITEM::rights),
};
static_assert(Describes(kAudioLayer, sizeof(MEDIA_ITEM)));

inline constexpr Field<MEDIA_MUSIC_TRACK> kMusicTrackLayer[] = {
    Element("upnp:artist", &MEDIA_MUSIC_TRACK::artist),
    Element("upnp:album", &MEDIA_MUSIC_TRACK::album),
    Element("upnp:originalTrackNumber", &MEDIA_MUSIC_TRACK::originalTrackNumber),
    Element("upnp:playlist", &MEDIA_MUSIC_TRACK::playlist),
    Element("upnp:storageMedium", &MEDIA_MUSIC_TRACK::storageMedium),
    Element("dc:contributor", &MEDIA_MUSIC_TRACK::contributor),
    Element("dc:date", &MEDIA_MUSIC_TRACK::date),
    Element("upnp:albumArtURI", &MEDIA_MUSIC_TRACK::albumArtURI),
};
static_assert(Describes(kMusicTrackLayer, sizeof(MEDIA_AUDIO_ITEM)));

inline constexpr Field<MEDIA_IMAGE_ITEM> kImageLayer[] = {
    Element("upnp:longDescription", &MEDIA_IMAGE_ITEM::longDescription),
    Element("upnp:storageMedium", &MEDIA_IMAGE_ITEM::storageMedium),
    Element("upnp:rating", &MEDIA_IMAGE_ITEM::rating),
    Element("dc:description", &MEDIA_IMAGE_ITEM::description),
    Element("dc:publisher", &MEDIA_IMAGE_ITEM::publisher),
    Element("dc:date", &MEDIA_IMAGE_ITEM::date),
    Element("dc:rights", &MEDIA_IMAGE_ITEM::rights),
    Element("upnp:albumArtURI", &MEDIA_IMAGE_ITEM::albumArtURI),
};
static_assert(Describes(kImageLayer, sizeof(MEDIA_ITEM)));

inline constexpr Field<MEDIA_PHOTO> kPhotoLayer[] = {
    Element("upnp:album", &MEDIA_PHOTO::album),
};
static_assert(Describes(kPhotoLayer, sizeof(MEDIA_IMAGE_ITEM)));

// "upnp:genre@id" and "upnp:genre@type" are element names like the others;
// the attributes of a "upnp:genre" element are not read.
inline constexpr Field<MEDIA_VIDEO_ITEM> kVideoLayer[] = {
    Element("upnp:genre", &MEDIA_VIDEO_ITEM::genre),
    Element("upnp:genre@id", &MEDIA_VIDEO_ITEM::genreId),
    Element("upnp:genre@type", &MEDIA_VIDEO_ITEM::genreType),
    Element("upnp:longDescription", &MEDIA_VIDEO_ITEM::longDescription),
    Element("upnp:producer", &MEDIA_VIDEO_ITEM::producer),
    Element("upnp:rating", &MEDIA_VIDEO_ITEM::rating),
    Element("upnp:actor", &MEDIA_VIDEO_ITEM::actor),
    Element("upnp:director", &MEDIA_VIDEO_ITEM::director),
    Element("dc:description", &MEDIA_VIDEO_ITEM::description),
    Element("dc:publisher", &MEDIA_VIDEO_ITEM::publisher),
    Element("dc:language", &MEDIA_VIDEO_ITEM::language),
    Element("dc:relation", &MEDIA_VIDEO_ITEM::relation),
    Element("upnp:playbackCount", &MEDIA_VIDEO_ITEM::playbackCount),
    Element("upnp:lastPlaybackTime", &MEDIA_VIDEO_ITEM::lastPlaybackTime),
    Element("upnp:lastPlaybackPosition", &MEDIA_VIDEO_ITEM::lastPlaybackPosition),
    Element("upnp:recordedDayOfWeek", &MEDIA_VIDEO_ITEM::recordedDayOfWeek),
    Element("upnp:srsRecordScheduleID", &MEDIA_VIDEO_ITEM::srsRecordScheduleID),
    Element("upnp:albumArtURI", &MEDIA_VIDEO_ITEM::albumArtURI),
};
static_assert(Describes(kVideoLayer, sizeof(MEDIA_ITEM)));

inline constexpr Field<MEDIA_MOVIE> kMovieLayer[] = {
    Element("upnp:storageMedium", &MEDIA_MOVIE::storageMedium),
    Element("upnp:DVDRegionCode", &MEDIA_MOVIE::DVDRegionCode),
    Element("upnp:channelName", &MEDIA_MOVIE::channelName),
    Element("upnp:scheduledStartTime", &MEDIA_MOVIE::scheduledStartTime),
    Element("upnp:scheduledEndTime", &MEDIA_MOVIE::scheduledEndTime),
    // This spelling only, not the ContentDirectory's "upnp:programTitle".
    // None of the servers whose answers we hold (minidlna, gerbera, rygel,
    // and the public samples of other devices) writes either name: none of
    // them describes broadcast recordings. The row keeps the name that the
    // field has always been read from, so that an application which relies
    // on it sees no change.
    Element("upnp:programTitel", &MEDIA_MOVIE::programTitle),
    Element("upnp:seriesTitle", &MEDIA_MOVIE::seriesTitle),
    Element("upnp:episodeCount", &MEDIA_MOVIE::episodeCount),
    Element("upnp:episodeNr", &MEDIA_MOVIE::episodeNr),
};
static_assert(Describes(kMovieLayer, sizeof(MEDIA_VIDEO_ITEM)));

inline constexpr Field<MEDIA_VIDEO_BROADCAST> kBroadcastLayer[] = {
    Element("upnp:icon", &MEDIA_VIDEO_BROADCAST::icon),
    Element("upnp:region", &MEDIA_VIDEO_BROADCAST::region),
    Element("upnp:channelNr", &MEDIA_VIDEO_BROADCAST::channelNr),
    Element("upnp:signalStrength", &MEDIA_VIDEO_BROADCAST::signalStrength),
    Element("upnp:signalLocked", &MEDIA_VIDEO_BROADCAST::signalLocked),
    Element("upnp:tuned", &MEDIA_VIDEO_BROADCAST::tuned),
    Element("upnp:recordable", &MEDIA_VIDEO_BROADCAST::recordable),
    Element("upnp:callSign", &MEDIA_VIDEO_BROADCAST::callSign),
    Element("upnp:price", &MEDIA_VIDEO_BROADCAST::price),
    Element("upnp:payPerView", &MEDIA_VIDEO_BROADCAST::payPerView),
};
static_assert(Describes(kBroadcastLayer, sizeof(MEDIA_VIDEO_ITEM)));

// ---------------------------------------------------------------------------
// The classes
// ---------------------------------------------------------------------------

template <const auto &Layer>
using LayerRecord = typename std::remove_cvref_t<decltype(Layer[0])>::Record;

// Whether each record begins with the whole of the one before it, so that
// the application can read any record as its base.
template <class Inner, class Outer, class... Rest>
constexpr bool Nests() {
    if constexpr (!std::is_same_v<decltype(Outer::base), Inner> || offsetof(Outer, base) != 0)
        return false;
    else if constexpr (sizeof...(Rest) == 0)
        return true;
    else
        return Nests<Outer, Rest...>();
}

// A record class: its class text, its type code, and its layers from the
// base outwards, whose outermost record is the class's record. The reader
// offers each attribute and each child element of the class's elements to
// the layers in this order, and the first layer that takes it ends the
// offer; the release goes through them in the same order.
template <const auto &...Layers>
struct RecordClass {
    using Record = std::tuple_element_t<sizeof...(Layers) - 1, std::tuple<LayerRecord<Layers>...>>;
    static_assert(Nests<LayerRecord<Layers>...>(), "each layer extends the one before");
    static constexpr size_t size = sizeof(Record);

    const char *upnpClass;  // NULL for the container, which its element name chooses
    int32_t type;
};

inline constexpr RecordClass<kObjectLayer, kContainerLayer> kContainerClass{nullptr,
                                                                            BRO_TYPE_CONTAINER};

// The item classes that have a record of their own, compared with an item's
// class text whole and case-sensitively in this order. The first is also the
// class of an item whose class text is none of these, or that has none.
inline constexpr std::tuple kItemClassRows{
    RecordClass<kObjectLayer, kItemLayer>{"object.item", BRO_TYPE_ITEM},
    RecordClass<kObjectLayer, kItemLayer, kAudioLayer>{"object.item.audioItem",
                                                       BRO_TYPE_AUDIO_ITEM},
    RecordClass<kObjectLayer, kItemLayer, kAudioLayer, kMusicTrackLayer>{
        "object.item.audioItem.musicTrack", BRO_TYPE_MUSIC_TRACK},
    RecordClass<kObjectLayer, kItemLayer, kImageLayer>{"object.item.imageItem",
                                                       BRO_TYPE_IMAGE_ITEM},
    RecordClass<kObjectLayer, kItemLayer, kImageLayer, kPhotoLayer>{"object.item.imageItem.photo",
                                                                    BRO_TYPE_PHOTO},
    RecordClass<kObjectLayer, kItemLayer, kVideoLayer>{"object.item.videoItem",
                                                       BRO_TYPE_VIDEO_ITEM},
    RecordClass<kObjectLayer, kItemLayer, kVideoLayer, kMovieLayer>{"object.item.videoItem.movie",
                                                                    BRO_TYPE_MOVIE},
    RecordClass<kObjectLayer, kItemLayer, kVideoLayer, kBroadcastLayer>{
        "object.item.videoItem.videoBroadcast", BRO_TYPE_VIDEO_BROADCAST},
};
static_assert(std::get<0>(kItemClassRows).type == BRO_TYPE_ITEM);

// An array with make(row) for every item class row, in their order.
template <class Make>
constexpr auto ForEachItemClass(Make make) {
    return std::apply([&](const auto &...rows) { return std::array{make(rows)...}; },
                      kItemClassRows);
}

// The property mapping: the tables of which DIDL-Lite attribute or child
// element fills which field of each record layer, and the order in which an
// item's children are offered to the layers of its class.
#define VELDIR_SOURCE "veldir_xml"

#include "didl_mapping.h"

#include <stddef.h>
#include <string.h>

#include <iterator>

#include "list.h"
#include "veldir_alloc.h"

using veldir_list::AppendAt;
using veldir_list::TailOf;

namespace {

template <class R>
struct Property {
    constexpr Property(const char *n, char *R::*f) : name(n), field(f), length(Length(n)) {}
    const char *name;
    char *R::*field;
    size_t length;

    static constexpr size_t Length(const char *text) {
        size_t n = 0;
        while (text[n] != '\0') ++n;
        return n;
    }
    // Whether a name of this length can be this entry's: the length and the
    // last byte are compared first, so that the comparison of the whole name
    // is made for nearly no entry but the one that matches. The tables are
    // still walked in their order and the first equal name still wins.
    bool MayBe(const char *other, size_t otherLength) const {
        return otherLength == length && other[length - 1] == name[length - 1];
    }
};

// The string properties of each layer, compared in this order; the first
// match takes the element.
constexpr Property<MEDIA_OBJECT> kObjectProperties[] = {
    {"dc:title", &MEDIA_OBJECT::title},
    {"upnp:class", &MEDIA_OBJECT::upnpClass},
    {"dc:creator", &MEDIA_OBJECT::creator},
    {"upnp:writeStatus", &MEDIA_OBJECT::writeStatus},
};

constexpr Property<MEDIA_CONTAINER> kContainerProperties[] = {
    {"upnp:searchClass", &MEDIA_CONTAINER::searchClass},
    {"upnp:createClass", &MEDIA_CONTAINER::createClass},
};

constexpr Property<MEDIA_AUDIO_ITEM> kAudioProperties[] = {
    {"upnp:genre", &MEDIA_AUDIO_ITEM::genre},
    {"dc:description", &MEDIA_AUDIO_ITEM::description},
    {"upnp:longDescription", &MEDIA_AUDIO_ITEM::longDescription},
    {"dc:publisher", &MEDIA_AUDIO_ITEM::publisher},
    {"dc:language", &MEDIA_AUDIO_ITEM::language},
    {"dc:relation", &MEDIA_AUDIO_ITEM::relation},
    {"dc:rights", &MEDIA_AUDIO_ITEM::rights},
};

constexpr Property<MEDIA_MUSIC_TRACK> kMusicTrackProperties[] = {
    {"upnp:artist", &MEDIA_MUSIC_TRACK::artist},
    {"upnp:album", &MEDIA_MUSIC_TRACK::album},
    {"upnp:originalTrackNumber", &MEDIA_MUSIC_TRACK::originalTrackNumber},
    {"upnp:playlist", &MEDIA_MUSIC_TRACK::playlist},
    {"upnp:storageMedium", &MEDIA_MUSIC_TRACK::storageMedium},
    {"dc:contributor", &MEDIA_MUSIC_TRACK::contributor},
    {"dc:date", &MEDIA_MUSIC_TRACK::date},
    {"upnp:albumArtURI", &MEDIA_MUSIC_TRACK::albumArtURI},
};

constexpr Property<MEDIA_IMAGE_ITEM> kImageProperties[] = {
    {"upnp:longDescription", &MEDIA_IMAGE_ITEM::longDescription},
    {"upnp:storageMedium", &MEDIA_IMAGE_ITEM::storageMedium},
    {"upnp:rating", &MEDIA_IMAGE_ITEM::rating},
    {"dc:description", &MEDIA_IMAGE_ITEM::description},
    {"dc:publisher", &MEDIA_IMAGE_ITEM::publisher},
    {"dc:date", &MEDIA_IMAGE_ITEM::date},
    {"dc:rights", &MEDIA_IMAGE_ITEM::rights},
    {"upnp:albumArtURI", &MEDIA_IMAGE_ITEM::albumArtURI},
};

constexpr Property<MEDIA_PHOTO> kPhotoProperties[] = {
    {"upnp:album", &MEDIA_PHOTO::album},
};

// "upnp:genre@id" and "upnp:genre@type" are element names like the others;
// the attributes of a "upnp:genre" element are not read.
constexpr Property<MEDIA_VIDEO_ITEM> kVideoProperties[] = {
    {"upnp:genre", &MEDIA_VIDEO_ITEM::genre},
    {"upnp:genre@id", &MEDIA_VIDEO_ITEM::genreId},
    {"upnp:genre@type", &MEDIA_VIDEO_ITEM::genreType},
    {"upnp:longDescription", &MEDIA_VIDEO_ITEM::longDescription},
    {"upnp:producer", &MEDIA_VIDEO_ITEM::producer},
    {"upnp:rating", &MEDIA_VIDEO_ITEM::rating},
    {"upnp:actor", &MEDIA_VIDEO_ITEM::actor},
    {"upnp:director", &MEDIA_VIDEO_ITEM::director},
    {"dc:description", &MEDIA_VIDEO_ITEM::description},
    {"dc:publisher", &MEDIA_VIDEO_ITEM::publisher},
    {"dc:language", &MEDIA_VIDEO_ITEM::language},
    {"dc:relation", &MEDIA_VIDEO_ITEM::relation},
    {"upnp:playbackCount", &MEDIA_VIDEO_ITEM::playbackCount},
    {"upnp:lastPlaybackTime", &MEDIA_VIDEO_ITEM::lastPlaybackTime},
    {"upnp:lastPlaybackPosition", &MEDIA_VIDEO_ITEM::lastPlaybackPosition},
    {"upnp:recordedDayOfWeek", &MEDIA_VIDEO_ITEM::recordedDayOfWeek},
    {"upnp:srsRecordScheduleID", &MEDIA_VIDEO_ITEM::srsRecordScheduleID},
    {"upnp:albumArtURI", &MEDIA_VIDEO_ITEM::albumArtURI},
};

constexpr Property<MEDIA_MOVIE> kMovieProperties[] = {
    {"upnp:storageMedium", &MEDIA_MOVIE::storageMedium},
    {"upnp:DVDRegionCode", &MEDIA_MOVIE::DVDRegionCode},
    {"upnp:channelName", &MEDIA_MOVIE::channelName},
    {"upnp:scheduledStartTime", &MEDIA_MOVIE::scheduledStartTime},
    {"upnp:scheduledEndTime", &MEDIA_MOVIE::scheduledEndTime},
    // The element name as the servers this reader was built for write it.
    {"upnp:programTitel", &MEDIA_MOVIE::programTitle},
    {"upnp:seriesTitle", &MEDIA_MOVIE::seriesTitle},
    {"upnp:episodeCount", &MEDIA_MOVIE::episodeCount},
    {"upnp:episodeNr", &MEDIA_MOVIE::episodeNr},
};

constexpr Property<MEDIA_VIDEO_BROADCAST> kBroadcastProperties[] = {
    {"upnp:icon", &MEDIA_VIDEO_BROADCAST::icon},
    {"upnp:region", &MEDIA_VIDEO_BROADCAST::region},
    {"upnp:channelNr", &MEDIA_VIDEO_BROADCAST::channelNr},
    {"upnp:signalStrength", &MEDIA_VIDEO_BROADCAST::signalStrength},
    {"upnp:signalLocked", &MEDIA_VIDEO_BROADCAST::signalLocked},
    {"upnp:tuned", &MEDIA_VIDEO_BROADCAST::tuned},
    {"upnp:recordable", &MEDIA_VIDEO_BROADCAST::recordable},
    {"upnp:callSign", &MEDIA_VIDEO_BROADCAST::callSign},
    {"upnp:price", &MEDIA_VIDEO_BROADCAST::price},
    {"upnp:payPerView", &MEDIA_VIDEO_BROADCAST::payPerView},
};

// Attributes of the "container" and "item" elements.
constexpr Property<MEDIA_OBJECT> kObjectAttributes[] = {
    {"id", &MEDIA_OBJECT::id},
    {"parentID", &MEDIA_OBJECT::parentID},
    {"restricted", &MEDIA_OBJECT::restricted},
};
constexpr Property<MEDIA_CONTAINER> kContainerAttributes[] = {
    {"searchable", &MEDIA_CONTAINER::searchable},
    {"childCount", &MEDIA_CONTAINER::childCount},
};
constexpr Property<MEDIA_ITEM> kItemAttributes[] = {
    {"refID", &MEDIA_ITEM::refID},
};

// Attributes of "res". "importURI" is recognised first and deliberately
// dropped (null field): it names where a client may upload a replacement, not
// something to play, and url already holds the element's text, the URI that
// the application plays.
constexpr Property<MEDIA_RESOURCE> kResourceAttributes[] = {
    {"importURI", nullptr},
    {"protocolInfo", &MEDIA_RESOURCE::protocolInfo},
    {"size", &MEDIA_RESOURCE::size},
    {"duration", &MEDIA_RESOURCE::duration},
    {"bitrate", &MEDIA_RESOURCE::bitrate},
    {"sampleFrequency", &MEDIA_RESOURCE::sampleFrequency},
    {"bitsPerSample", &MEDIA_RESOURCE::bitsPerSample},
    {"nrAudioChannels", &MEDIA_RESOURCE::nrAudioChannels},
    {"resolution", &MEDIA_RESOURCE::resolution},
    {"colorDepth", &MEDIA_RESOURCE::colorDepth},
    {"protection", &MEDIA_RESOURCE::protection},
};

// The private copy of an element's text that a field receives. The exported
// mapping operations copy it. The reader's walk owns every node it reads and
// releases it right after, so there the node's own copy (made with
// slab_dstrdup when the text was reported, and unescaped since) moves into
// the record instead: the record still owns a private copy, the tree no
// longer holds it, and an allocation and a release per property are saved.
inline char *TextFor(const XML_NODE *element) {
    return VELDIR_STRDUP(element->text);
}
inline char *TextFor(XML_NODE *element) {
    char *text = element->text;
    element->text = nullptr;
    return text;
}

// SetStringProperty for a node that the caller may take the text from
// (Node = XML_NODE) or only read (Node = const XML_NODE).
template <class Node>
int StoreStringProperty(Node *element, char **field, const char *name) {
    if (element == nullptr || element->name == nullptr || field == nullptr || name == nullptr)
        return 0;
    if (strcmp(element->name, name) != 0) return 0;
    // The first occurrence with text is kept; an empty one leaves room for a
    // later one.
    if (*field != nullptr || element->text == nullptr) return 1;
    *field = TextFor(element);
    return 1;
}

// Offers the element to one layer's table; true when an entry took it.
template <class Node, class R, size_t N>
bool ApplyProperties(Node *element, R *record, const Property<R> (&table)[N]) {
    const size_t length = strlen(element->name);
    if (length == 0) return false;
    for (const Property<R> &p : table)
        if (p.MayBe(element->name, length) &&
            StoreStringProperty(element, &(record->*p.field), p.name) != 0)
            return true;
    return false;
}

// Sets a field from an attribute: a copy of the value, NULL when it has none
// (or the copy fails). A repeated attribute replaces the earlier copy.
void SetAttributeField(char **field, const char *value) {
    if (*field != nullptr) VELDIR_FREE(*field);
    *field = value != nullptr ? VELDIR_STRDUP(value) : nullptr;
}

// Offers one attribute to a table; true when its name is in it.
template <class R, size_t N>
bool ApplyAttribute(const XML_ATTRIBUTE *attribute, R *record, const Property<R> (&table)[N]) {
    const size_t length = strlen(attribute->name);
    if (length == 0) return false;
    for (const Property<R> &p : table) {
        if (!p.MayBe(attribute->name, length) || strcmp(attribute->name, p.name) != 0) continue;
        if (p.field != nullptr) SetAttributeField(&(record->*p.field), attribute->value);
        return true;
    }
    return false;
}

// "res": every occurrence is its own resource, appended at *tail, which the
// caller keeps at the end of the object's resource list.
template <class Node>
int AddResource(Node *element, MEDIA_RESOURCE **&tail) {
    MEDIA_RESOURCE *resource = VELDIR_NEW(MEDIA_RESOURCE);
    if (resource == nullptr) return -1;
    if (element->text != nullptr) resource->url = TextFor(element);
    for (const XML_ATTRIBUTE *a = element->attributes; a != nullptr; a = a->next)
        if (a->name != nullptr) ApplyAttribute(a, resource, kResourceAttributes);
    // The list that AddResource2Object builds, without walking it each time.
    AppendAt(tail, resource);
    return 0;
}

// SetObjectProperty with the end of the object's resource list kept by the
// caller.
template <class Node>
int OfferObjectProperty(Node *element, MEDIA_OBJECT *object, MEDIA_RESOURCE **&tail) {
    if (object == nullptr || element == nullptr || element->name == nullptr) return -1;
    if (ApplyProperties(element, object, kObjectProperties)) return 0;
    if (strcmp(element->name, "res") != 0) return -1;
    return AddResource(element, tail);
}

}  // namespace

int SetStringProperty(const XML_NODE *element, char **field, const char *name) {
    return StoreStringProperty(element, field, name);
}

int SetObjectProperty(const XML_NODE *element, MEDIA_OBJECT *object) {
    if (object == nullptr) return -1;
    MEDIA_RESOURCE **tail = TailOf(&object->resources);
    return OfferObjectProperty(element, object, tail);
}

int SetAudioItemProperty(const XML_NODE *element, MEDIA_AUDIO_ITEM *item) {
    if (element == nullptr || element->name == nullptr || item == nullptr) return -1;
    return ApplyProperties(element, item, kAudioProperties) ? 0 : -1;
}

int SetImageItemProperty(const XML_NODE *element, MEDIA_IMAGE_ITEM *item) {
    if (element == nullptr || element->name == nullptr || item == nullptr) return -1;
    return ApplyProperties(element, item, kImageProperties) ? 0 : -1;
}

int SetVideoItemProperty(const XML_NODE *element, MEDIA_VIDEO_ITEM *item) {
    if (element == nullptr || element->name == nullptr || item == nullptr) return -1;
    return ApplyProperties(element, item, kVideoProperties) ? 0 : -1;
}

int SetObjectAttribute(const XML_ATTRIBUTE *attribute, MEDIA_OBJECT *object) {
    if (attribute == nullptr || attribute->name == nullptr || object == nullptr) return -1;
    return ApplyAttribute(attribute, object, kObjectAttributes) ? 0 : -1;
}

namespace {

// One step of the offer of an item's child; true when it took the child.
// The reader's own nodes: a step that takes the child takes its text too.
using Offer = bool (*)(XML_NODE *child, MEDIA_ITEM *item, MEDIA_RESOURCE **&resources);

bool OfferObject(XML_NODE *child, MEDIA_ITEM *item, MEDIA_RESOURCE **&resources) {
    return OfferObjectProperty(child, &item->base, resources) == 0;
}
// A layer's table applied to the record viewed as that layer's record R.
template <class R, size_t N, const Property<R> (&table)[N]>
bool OfferLayer(XML_NODE *child, MEDIA_ITEM *item, MEDIA_RESOURCE **&) {
    return ApplyProperties(child, reinterpret_cast<R *>(item), table);
}
constexpr Offer OfferAudio =
    OfferLayer<MEDIA_AUDIO_ITEM, std::size(kAudioProperties), kAudioProperties>;
constexpr Offer OfferMusicTrack =
    OfferLayer<MEDIA_MUSIC_TRACK, std::size(kMusicTrackProperties), kMusicTrackProperties>;
constexpr Offer OfferImage =
    OfferLayer<MEDIA_IMAGE_ITEM, std::size(kImageProperties), kImageProperties>;
constexpr Offer OfferPhoto = OfferLayer<MEDIA_PHOTO, std::size(kPhotoProperties), kPhotoProperties>;
constexpr Offer OfferVideo =
    OfferLayer<MEDIA_VIDEO_ITEM, std::size(kVideoProperties), kVideoProperties>;
constexpr Offer OfferMovie = OfferLayer<MEDIA_MOVIE, std::size(kMovieProperties), kMovieProperties>;
constexpr Offer OfferBroadcast =
    OfferLayer<MEDIA_VIDEO_BROADCAST, std::size(kBroadcastProperties), kBroadcastProperties>;

// The steps an item's child is offered to, by the record's type code, from
// the base layer outwards; the first that takes the child ends the offer.
struct OfferOrder {
    int32_t type;
    Offer steps[3];
};
constexpr OfferOrder kOfferOrders[] = {
    {BRO_TYPE_ITEM, {OfferObject, nullptr, nullptr}},
    {BRO_TYPE_AUDIO_ITEM, {OfferObject, OfferAudio, nullptr}},
    {BRO_TYPE_MUSIC_TRACK, {OfferObject, OfferAudio, OfferMusicTrack}},
    {BRO_TYPE_IMAGE_ITEM, {OfferObject, OfferImage, nullptr}},
    {BRO_TYPE_PHOTO, {OfferObject, OfferImage, OfferPhoto}},
    {BRO_TYPE_VIDEO_ITEM, {OfferObject, OfferVideo, nullptr}},
    {BRO_TYPE_MOVIE, {OfferObject, OfferVideo, OfferMovie}},
    {BRO_TYPE_VIDEO_BROADCAST, {OfferObject, OfferVideo, OfferBroadcast}},
};

const OfferOrder &OfferOrderOf(int32_t type) {
    for (const OfferOrder &o : kOfferOrders)
        if (o.type == type) return o;
    return kOfferOrders[0];
}

// Attributes of a "container" or "item" node: the common ones first, then
// those of the record's kind.
template <class R, size_t N>
void ReadAttributes(const XML_NODE *node, R *record, MEDIA_OBJECT *object,
                    const Property<R> (&own)[N]) {
    for (const XML_ATTRIBUTE *a = node->attributes; a != nullptr; a = a->next) {
        if (a->name == nullptr) continue;
        if (SetObjectAttribute(a, object) == 0) continue;
        ApplyAttribute(a, record, own);
    }
}

}  // namespace

void MapContainer(XML_NODE *node, MEDIA_CONTAINER *container) {
    ReadAttributes(node, container, &container->base, kContainerAttributes);
    MEDIA_RESOURCE **resources = &container->base.resources;
    for (XML_NODE *child = node->firstChild; child != nullptr; child = child->next) {
        if (child->name == nullptr) continue;
        if (OfferObjectProperty(child, &container->base, resources) == 0) continue;
        ApplyProperties(child, container, kContainerProperties);
    }
}

void MapItem(XML_NODE *node, MEDIA_ITEM *item, int32_t type) {
    ReadAttributes(node, item, &item->base, kItemAttributes);
    const OfferOrder &order = OfferOrderOf(type);
    MEDIA_RESOURCE **resources = &item->base.resources;
    for (XML_NODE *child = node->firstChild; child != nullptr; child = child->next) {
        if (child->name == nullptr) continue;
        for (Offer step : order.steps)
            if (step == nullptr || step(child, item, resources)) break;
    }
}

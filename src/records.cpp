// The result records: the list operations, the table of item classes, and
// the release of every record.
#define VELDIR_SOURCE "veldir_request"

#include "records.h"

#include <stddef.h>
#include <string.h>

#include "list.h"
#include "veldir_alloc.h"

using veldir_list::AppendAtTail;
using veldir_list::Drain;

// The application picks a record by its type code and reads the base first.
static_assert(offsetof(MEDIA_RESOURCE, next) == 0);
static_assert(offsetof(MEDIA_CONTAINER, base) == 0);
static_assert(offsetof(MEDIA_ITEM, base) == 0);
static_assert(offsetof(MEDIA_AUDIO_ITEM, base) == 0);
static_assert(offsetof(MEDIA_MUSIC_TRACK, base) == 0);
static_assert(offsetof(MEDIA_IMAGE_ITEM, base) == 0);
static_assert(offsetof(MEDIA_PHOTO, base) == 0);
static_assert(offsetof(MEDIA_VIDEO_ITEM, base) == 0);
static_assert(offsetof(MEDIA_MOVIE, base) == 0);
static_assert(offsetof(MEDIA_VIDEO_BROADCAST, base) == 0);
static_assert(offsetof(BrowseResultObject, type) == 0);
static_assert(offsetof(BrowseResult, list) == 0);
static_assert(sizeof(MEDIA_RESOURCE) == 12 * sizeof(void *));
static_assert(sizeof(MEDIA_OBJECT) == 8 * sizeof(void *));

// ---------------------------------------------------------------------------
// Result records
// ---------------------------------------------------------------------------

BrowseResultObject *New_BrowseResultObject(void *object, int32_t type) {
    if (object == nullptr || type == 0) return nullptr;
    BrowseResultObject *element = VELDIR_NEW(BrowseResultObject);
    if (element == nullptr) return nullptr;
    element->type = type;
    element->object = object;
    return element;
}

int Add2BRO_List(BrowseResultObject *element, BrowseResultObject **head) {
    if (element == nullptr || head == nullptr) return -1;
    AppendAtTail(head, element);
    return 0;
}

int AddResource2Object(MEDIA_OBJECT *object, MEDIA_RESOURCE *resource) {
    if (object == nullptr || resource == nullptr) return -1;
    AppendAtTail(&object->resources, resource);
    return 0;
}

// ---------------------------------------------------------------------------
// Release
// ---------------------------------------------------------------------------

namespace {

template <class R>
using Field = char *R::*;

// The string fields of each layer, in the order in which they are released.
constexpr Field<MEDIA_OBJECT> kObjectFields[] = {&MEDIA_OBJECT::id,         &MEDIA_OBJECT::parentID,
                                                 &MEDIA_OBJECT::restricted, &MEDIA_OBJECT::title,
                                                 &MEDIA_OBJECT::upnpClass,  &MEDIA_OBJECT::creator,
                                                 &MEDIA_OBJECT::writeStatus};
constexpr Field<MEDIA_RESOURCE> kResourceFields[] = {
    &MEDIA_RESOURCE::url,           &MEDIA_RESOURCE::protocolInfo,
    &MEDIA_RESOURCE::size,          &MEDIA_RESOURCE::duration,
    &MEDIA_RESOURCE::bitrate,       &MEDIA_RESOURCE::sampleFrequency,
    &MEDIA_RESOURCE::bitsPerSample, &MEDIA_RESOURCE::nrAudioChannels,
    &MEDIA_RESOURCE::resolution,    &MEDIA_RESOURCE::colorDepth,
    &MEDIA_RESOURCE::protection};
constexpr Field<MEDIA_CONTAINER> kContainerFields[] = {
    &MEDIA_CONTAINER::searchable, &MEDIA_CONTAINER::childCount, &MEDIA_CONTAINER::createClass,
    &MEDIA_CONTAINER::searchClass};
constexpr Field<MEDIA_AUDIO_ITEM> kAudioFields[] = {
    &MEDIA_AUDIO_ITEM::genre,           &MEDIA_AUDIO_ITEM::description,
    &MEDIA_AUDIO_ITEM::longDescription, &MEDIA_AUDIO_ITEM::publisher,
    &MEDIA_AUDIO_ITEM::language,        &MEDIA_AUDIO_ITEM::relation,
    &MEDIA_AUDIO_ITEM::rights};
constexpr Field<MEDIA_MUSIC_TRACK> kMusicTrackFields[] = {&MEDIA_MUSIC_TRACK::artist,
                                                          &MEDIA_MUSIC_TRACK::album,
                                                          &MEDIA_MUSIC_TRACK::originalTrackNumber,
                                                          &MEDIA_MUSIC_TRACK::playlist,
                                                          &MEDIA_MUSIC_TRACK::storageMedium,
                                                          &MEDIA_MUSIC_TRACK::contributor,
                                                          &MEDIA_MUSIC_TRACK::date,
                                                          &MEDIA_MUSIC_TRACK::albumArtURI};
constexpr Field<MEDIA_IMAGE_ITEM> kImageFields[] = {
    &MEDIA_IMAGE_ITEM::longDescription, &MEDIA_IMAGE_ITEM::storageMedium, &MEDIA_IMAGE_ITEM::rating,
    &MEDIA_IMAGE_ITEM::description,     &MEDIA_IMAGE_ITEM::publisher,     &MEDIA_IMAGE_ITEM::date,
    &MEDIA_IMAGE_ITEM::rights,          &MEDIA_IMAGE_ITEM::albumArtURI};
constexpr Field<MEDIA_PHOTO> kPhotoFields[] = {&MEDIA_PHOTO::album};
constexpr Field<MEDIA_VIDEO_ITEM> kVideoFields[] = {&MEDIA_VIDEO_ITEM::genre,
                                                    &MEDIA_VIDEO_ITEM::genreId,
                                                    &MEDIA_VIDEO_ITEM::genreType,
                                                    &MEDIA_VIDEO_ITEM::longDescription,
                                                    &MEDIA_VIDEO_ITEM::producer,
                                                    &MEDIA_VIDEO_ITEM::rating,
                                                    &MEDIA_VIDEO_ITEM::actor,
                                                    &MEDIA_VIDEO_ITEM::director,
                                                    &MEDIA_VIDEO_ITEM::description,
                                                    &MEDIA_VIDEO_ITEM::publisher,
                                                    &MEDIA_VIDEO_ITEM::language,
                                                    &MEDIA_VIDEO_ITEM::relation,
                                                    &MEDIA_VIDEO_ITEM::playbackCount,
                                                    &MEDIA_VIDEO_ITEM::lastPlaybackTime,
                                                    &MEDIA_VIDEO_ITEM::lastPlaybackPosition,
                                                    &MEDIA_VIDEO_ITEM::recordedDayOfWeek,
                                                    &MEDIA_VIDEO_ITEM::srsRecordScheduleID,
                                                    &MEDIA_VIDEO_ITEM::albumArtURI};
constexpr Field<MEDIA_MOVIE> kMovieFields[] = {
    &MEDIA_MOVIE::storageMedium,      &MEDIA_MOVIE::DVDRegionCode,    &MEDIA_MOVIE::channelName,
    &MEDIA_MOVIE::scheduledStartTime, &MEDIA_MOVIE::scheduledEndTime, &MEDIA_MOVIE::programTitle,
    &MEDIA_MOVIE::seriesTitle,        &MEDIA_MOVIE::episodeCount,     &MEDIA_MOVIE::episodeNr};
constexpr Field<MEDIA_VIDEO_BROADCAST> kBroadcastFields[] = {
    &MEDIA_VIDEO_BROADCAST::icon,         &MEDIA_VIDEO_BROADCAST::region,
    &MEDIA_VIDEO_BROADCAST::channelNr,    &MEDIA_VIDEO_BROADCAST::signalStrength,
    &MEDIA_VIDEO_BROADCAST::signalLocked, &MEDIA_VIDEO_BROADCAST::tuned,
    &MEDIA_VIDEO_BROADCAST::recordable,   &MEDIA_VIDEO_BROADCAST::callSign,
    &MEDIA_VIDEO_BROADCAST::price,        &MEDIA_VIDEO_BROADCAST::payPerView};

static_assert(sizeof kAudioFields / sizeof kAudioFields[0] == 7);
static_assert(sizeof kImageFields / sizeof kImageFields[0] == 8);
static_assert(sizeof kVideoFields / sizeof kVideoFields[0] == 18);
static_assert(sizeof(MEDIA_VIDEO_ITEM) == sizeof(MEDIA_ITEM) + 18 * sizeof(char *));
static_assert(sizeof(MEDIA_MOVIE) == sizeof(MEDIA_VIDEO_ITEM) + 9 * sizeof(char *));
static_assert(sizeof(MEDIA_VIDEO_BROADCAST) == sizeof(MEDIA_VIDEO_ITEM) + 10 * sizeof(char *));
static_assert(sizeof(MEDIA_MUSIC_TRACK) == sizeof(MEDIA_AUDIO_ITEM) + 8 * sizeof(char *));
static_assert(sizeof(MEDIA_PHOTO) == sizeof(MEDIA_IMAGE_ITEM) + sizeof(char *));

// Releases every string of one layer and leaves its fields NULL.
template <class R, size_t N>
void ReleaseFields(R *record, const Field<R> (&fields)[N]) {
    for (Field<R> field : fields) {
        if (record->*field != nullptr) {
            VELDIR_FREE(record->*field);
            record->*field = nullptr;
        }
    }
}

template <class R>
void ReleaseRecord(R *record, int freeRecord) {
    if (freeRecord != 0) VELDIR_FREE(record);
}

// The release of the classes whose layout extends a base class's: the base
// first (keeping the record), then the class's own fields, the record last.
template <class R, class Base, size_t N>
void ReleaseDerived(MEDIA_ITEM *item, int freeRecord, void (*base)(Base *, int),
                    const Field<R> (&fields)[N]) {
    R *record = reinterpret_cast<R *>(item);
    base(reinterpret_cast<Base *>(item), 0);
    ReleaseFields(record, fields);
    ReleaseRecord(record, freeRecord);
}

void ReleasePlain(MEDIA_ITEM *item, int freeRecord) {
    FreePlainItem(item, freeRecord);
}
void ReleaseAudio(MEDIA_ITEM *item, int freeRecord) {
    FreeAudioItem(reinterpret_cast<MEDIA_AUDIO_ITEM *>(item), freeRecord);
}
void ReleaseMusicTrack(MEDIA_ITEM *item, int freeRecord) {
    ReleaseDerived<MEDIA_MUSIC_TRACK>(item, freeRecord, FreeAudioItem, kMusicTrackFields);
}
void ReleaseImage(MEDIA_ITEM *item, int freeRecord) {
    FreeImageItem(reinterpret_cast<MEDIA_IMAGE_ITEM *>(item), freeRecord);
}
void ReleasePhoto(MEDIA_ITEM *item, int freeRecord) {
    ReleaseDerived<MEDIA_PHOTO>(item, freeRecord, FreeImageItem, kPhotoFields);
}
void ReleaseVideo(MEDIA_ITEM *item, int freeRecord) {
    FreeVideoItem(reinterpret_cast<MEDIA_VIDEO_ITEM *>(item), freeRecord);
}
void ReleaseMovie(MEDIA_ITEM *item, int freeRecord) {
    ReleaseDerived<MEDIA_MOVIE>(item, freeRecord, FreeVideoItem, kMovieFields);
}
void ReleaseBroadcast(MEDIA_ITEM *item, int freeRecord) {
    ReleaseDerived<MEDIA_VIDEO_BROADCAST>(item, freeRecord, FreeVideoItem, kBroadcastFields);
}

constexpr ITEM_CLASS kItemClasses[] = {
    {"object.item", BRO_TYPE_ITEM, sizeof(MEDIA_ITEM), ReleasePlain},
    {"object.item.audioItem", BRO_TYPE_AUDIO_ITEM, sizeof(MEDIA_AUDIO_ITEM), ReleaseAudio},
    {"object.item.audioItem.musicTrack", BRO_TYPE_MUSIC_TRACK, sizeof(MEDIA_MUSIC_TRACK),
     ReleaseMusicTrack},
    {"object.item.imageItem", BRO_TYPE_IMAGE_ITEM, sizeof(MEDIA_IMAGE_ITEM), ReleaseImage},
    {"object.item.imageItem.photo", BRO_TYPE_PHOTO, sizeof(MEDIA_PHOTO), ReleasePhoto},
    {"object.item.videoItem", BRO_TYPE_VIDEO_ITEM, sizeof(MEDIA_VIDEO_ITEM), ReleaseVideo},
    {"object.item.videoItem.movie", BRO_TYPE_MOVIE, sizeof(MEDIA_MOVIE), ReleaseMovie},
    {"object.item.videoItem.videoBroadcast", BRO_TYPE_VIDEO_BROADCAST,
     sizeof(MEDIA_VIDEO_BROADCAST), ReleaseBroadcast},
};

}  // namespace

const ITEM_CLASS *FindItemClass(const char *upnpClass) {
    if (upnpClass == nullptr) return nullptr;
    for (const ITEM_CLASS &c : kItemClasses)
        if (strcmp(c.upnpClass, upnpClass) == 0) return &c;
    return nullptr;
}

void FreeResource(MEDIA_RESOURCE *resource) {
    if (resource == nullptr) return;
    ReleaseFields(resource, kResourceFields);
    VELDIR_FREE(resource);
}

void FreeObjectMembers(MEDIA_OBJECT *object) {
    if (object == nullptr) return;
    ReleaseFields(object, kObjectFields);
    Drain(object->resources, FreeResource);
    object->resources = nullptr;
}

void FreePlainItem(MEDIA_ITEM *item, int freeRecord) {
    if (item == nullptr) return;
    FreeObjectMembers(&item->base);
    if (item->refID != nullptr) {
        VELDIR_FREE(item->refID);
        item->refID = nullptr;
    }
    ReleaseRecord(item, freeRecord);
}

void FreeAudioItem(MEDIA_AUDIO_ITEM *item, int freeRecord) {
    if (item == nullptr) return;
    FreePlainItem(&item->base, 0);
    ReleaseFields(item, kAudioFields);
    ReleaseRecord(item, freeRecord);
}

void FreeImageItem(MEDIA_IMAGE_ITEM *item, int freeRecord) {
    if (item == nullptr) return;
    FreePlainItem(&item->base, 0);
    ReleaseFields(item, kImageFields);
    ReleaseRecord(item, freeRecord);
}

void FreeVideoItem(MEDIA_VIDEO_ITEM *item, int freeRecord) {
    if (item == nullptr) return;
    FreePlainItem(&item->base, 0);
    ReleaseFields(item, kVideoFields);
    ReleaseRecord(item, freeRecord);
}

void FreeItem(MEDIA_ITEM *item, int freeRecord) {
    if (item == nullptr) return;
    // The class decides which fields the record has; an unknown or missing
    // class is a plain item, which is what the reader created for it.
    const ITEM_CLASS *c = FindItemClass(item->base.upnpClass);
    if (c != nullptr)
        c->release(item, freeRecord);
    else
        FreePlainItem(item, freeRecord);
}

void FreeContainer(MEDIA_CONTAINER *container) {
    if (container == nullptr) return;
    FreeObjectMembers(&container->base);
    ReleaseFields(container, kContainerFields);
    VELDIR_FREE(container);
}

void FreeBrowseResultList(BrowseResultObject *list) {
    Drain(list, [](BrowseResultObject *element) {
        if (element->type == BRO_TYPE_CONTAINER)
            FreeContainer(static_cast<MEDIA_CONTAINER *>(element->object));
        else
            FreeItem(static_cast<MEDIA_ITEM *>(element->object), 1);
        VELDIR_FREE(element);
    });
}

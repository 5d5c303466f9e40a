// ContentDirectory actions and their answers; the result records and their
// release.
#define VELDIR_SOURCE "veldir_request"

#include "veldir_request.h"

#include <stddef.h>
#include <string.h>

#include "list.h"
#include "veldir_alloc.h"

using veldir_list::AppendAtTail;
using veldir_list::Drain;

// The application picks a record by its type code and reads the base first.
static_assert(offsetof(MEDIA_RESOURCE, next) == 0);
// Each layer begins with its base, so one address serves as a pointer to every layer of the
// record. The casts in ReleaseDerived and in the Release functions below depend on this; a field
// placed ahead of base would make them read the wrong memory.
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
// Twelve pointers: the next link and the eleven strings of kResourceFields. A field added to the
// record breaks this check, a reminder to extend that table as well, or the new string would never
// be released.
static_assert(sizeof(MEDIA_RESOURCE) == 12 * sizeof(void *));
// Eight pointers: the seven strings of kObjectFields and the head of the resource list.
static_assert(sizeof(MEDIA_OBJECT) == 8 * sizeof(void *));

// ---------------------------------------------------------------------------
// Result records
// ---------------------------------------------------------------------------

BrowseResultObject *New_BrowseResultObject(void *object, int32_t type) {
    // Type 0 is refused along with a missing object. Whenever NULL comes back the object has not
    // been touched and still belongs to the caller.
    if (object == nullptr || type == 0) return nullptr;
    BrowseResultObject *element = VELDIR_NEW(BrowseResultObject);
    if (element == nullptr) return nullptr;
    element->type = type;
    element->object = object;
    return element;
}

// Links the element into the list, which from then on owns it: FreeBrowseResultList releases both
// the element and the object it carries. After -1 nothing was linked and the caller keeps the
// element.
int Add2BRO_List(BrowseResultObject *element, BrowseResultObject **head) {
    if (element == nullptr || head == nullptr) return -1;
    AppendAtTail(head, element);
    return 0;
}

// Passes the resource to the object, whose FreeObjectMembers releases it later. After -1 the
// caller still owns it.
int AddResource2Object(MEDIA_OBJECT *object, MEDIA_RESOURCE *resource) {
    if (object == nullptr || resource == nullptr) return -1;
    AppendAtTail(&object->resources, resource);
    return 0;
}

// ---------------------------------------------------------------------------
// Release
// ---------------------------------------------------------------------------

namespace {

// A pointer to a string member of R. Tables of these let the single loop in ReleaseFields serve
// every record layout.
template <class R>
using Field = char *R::*;

// The string fields of each layer, in the order in which they are released.
constexpr Field<MEDIA_OBJECT> kObjectFields[] = {&MEDIA_OBJECT::id,         &MEDIA_OBJECT::parentID,
                                                 &MEDIA_OBJECT::restricted, &MEDIA_OBJECT::title,
                                                 &MEDIA_OBJECT::upnpClass,  &MEDIA_OBJECT::creator,
                                                 &MEDIA_OBJECT::writeStatus};
// The next link is left out on purpose: it is no owned string, and the list walk needs it.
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
// Only what the track adds to an audio item. The inherited strings are released through
// FreeAudioItem, so listing one here as well would be redundant.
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

// These checks tie the tables to the record layouts. A string added to a struct changes its size
// and stops the build here; the matching table must then grow too, since a string missing from it
// would leak.
static_assert(sizeof kAudioFields / sizeof kAudioFields[0] == 7);
static_assert(sizeof kImageFields / sizeof kImageFields[0] == 8);
static_assert(sizeof kVideoFields / sizeof kVideoFields[0] == 18);
// Eighteen strings on top of the plain item, the same count as kVideoFields, with no room for
// padding or a member of another kind.
static_assert(sizeof(MEDIA_VIDEO_ITEM) == sizeof(MEDIA_ITEM) + 18 * sizeof(char *));
static_assert(sizeof(MEDIA_MOVIE) == sizeof(MEDIA_VIDEO_ITEM) + 9 * sizeof(char *));
static_assert(sizeof(MEDIA_VIDEO_BROADCAST) == sizeof(MEDIA_VIDEO_ITEM) + 10 * sizeof(char *));
static_assert(sizeof(MEDIA_MUSIC_TRACK) == sizeof(MEDIA_AUDIO_ITEM) + 8 * sizeof(char *));
static_assert(sizeof(MEDIA_PHOTO) == sizeof(MEDIA_IMAGE_ITEM) + sizeof(char *));

// Releases every string of one layer and leaves its fields NULL.
template <class R, size_t N>
void ReleaseFields(R *record, const Field<R> (&fields)[N]) {
    for (Field<R> field : fields) {
        // Fields that were never filled are skipped, so a half-built record can be released too.
        if (record->*field != nullptr) {
            VELDIR_FREE(record->*field);
            // With freeRecord 0 the record outlives this call; the NULL keeps a second release of
            // the same layer from freeing the string twice.
            record->*field = nullptr;
        }
    }
}

// Releases the block itself only when asked. An outer layer passes 0 to its base, because its own
// fields lie in the same block and are still to be read.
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
    // The 0 is essential: a base that freed the block here would leave ReleaseFields on the next
    // line reading released memory.
    base(reinterpret_cast<Base *>(item), 0);
    ReleaseFields(record, fields);
    ReleaseRecord(record, freeRecord);
}

// The functions from here to ReleaseBroadcast give each class the same signature, so that
// kItemClasses can hold them in one column. They only cast and forward.
void ReleasePlain(MEDIA_ITEM *item, int freeRecord) {
    FreePlainItem(item, freeRecord);
}
void ReleaseAudio(MEDIA_ITEM *item, int freeRecord) {
    FreeAudioItem(reinterpret_cast<MEDIA_AUDIO_ITEM *>(item), freeRecord);
}
void ReleaseMusicTrack(MEDIA_ITEM *item, int freeRecord) {
    // A track unwinds from the inside out: the object's seven strings and its resources, then
    // refID, the seven audio strings, the eight track strings, and last the block if freeRecord is
    // not 0.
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

// One row for each known item class: its UPnP class name, type code, record size and release
// function. The size and the release function of a row must speak of the same struct, as the
// release reads every field of that layout.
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

// Finds the row whose name equals upnpClass exactly, letter case included. There is no fallback to
// a parent class: "object.item.audioItem.audioBook" yields NULL, not the audioItem row. The result
// points into a constant table and must not be freed.
const ITEM_CLASS *FindItemClass(const char *upnpClass) {
    if (upnpClass == nullptr) return nullptr;
    for (const ITEM_CLASS &c : kItemClasses)
        if (strcmp(c.upnpClass, upnpClass) == 0) return &c;
    return nullptr;
}

// Releases one resource and its strings without following next. Whole lists go through Drain, as
// in FreeObjectMembers.
void FreeResource(MEDIA_RESOURCE *resource) {
    if (resource == nullptr) return;
    ReleaseFields(resource, kResourceFields);
    VELDIR_FREE(resource);
}

// Releases what the object owns but never the object, which is the first part of a larger record
// that the caller releases.
void FreeObjectMembers(MEDIA_OBJECT *object) {
    if (object == nullptr) return;
    // upnpClass goes with these strings, so whoever needs the class to choose a release must look
    // it up before this point, as FreeItem does.
    ReleaseFields(object, kObjectFields);
    Drain(object->resources, FreeResource);
    // Leaves an empty list behind, so that a kept record holds no pointer to released resources.
    object->resources = nullptr;
}

// The innermost item layer, reached by the release of every item class. A freeRecord of 0 empties
// the record and keeps its memory for the layer around it.
void FreePlainItem(MEDIA_ITEM *item, int freeRecord) {
    if (item == nullptr) return;
    FreeObjectMembers(&item->base);
    if (item->refID != nullptr) {
        VELDIR_FREE(item->refID);
        item->refID = nullptr;
    }
    ReleaseRecord(item, freeRecord);
}

// Serves both as the full release of a plain audio item and, with freeRecord 0, as the base step
// of a music track.
void FreeAudioItem(MEDIA_AUDIO_ITEM *item, int freeRecord) {
    if (item == nullptr) return;
    FreePlainItem(&item->base, 0);
    ReleaseFields(item, kAudioFields);
    ReleaseRecord(item, freeRecord);
}

// Works as FreeAudioItem does, for image items and as the base step of a photo.
void FreeImageItem(MEDIA_IMAGE_ITEM *item, int freeRecord) {
    if (item == nullptr) return;
    FreePlainItem(&item->base, 0);
    ReleaseFields(item, kImageFields);
    ReleaseRecord(item, freeRecord);
}

// Works as FreeAudioItem does, for video items and as the base step of both movies and broadcasts.
void FreeVideoItem(MEDIA_VIDEO_ITEM *item, int freeRecord) {
    if (item == nullptr) return;
    FreePlainItem(&item->base, 0);
    ReleaseFields(item, kVideoFields);
    ReleaseRecord(item, freeRecord);
}

// Releases an item of any class by looking at its upnpClass. That text must therefore still name
// the class the record was allocated for: a plain item renamed to "object.item.videoItem.movie"
// would be read far beyond its end.
void FreeItem(MEDIA_ITEM *item, int freeRecord) {
    if (item == nullptr) return;
    // The class decides which fields the record has; an unknown or missing
    // class is a plain item, which is what the reader created for it.
    const ITEM_CLASS *c = FindItemClass(item->base.upnpClass);
    // The row stays valid throughout the release, although the string it was found by is freed on
    // the way.
    if (c != nullptr)
        c->release(item, freeRecord);
    else
        FreePlainItem(item, freeRecord);
}

// Takes no freeRecord, unlike the item functions: no other record here is built on a container, so
// the block always goes as well.
void FreeContainer(MEDIA_CONTAINER *container) {
    if (container == nullptr) return;
    FreeObjectMembers(&container->base);
    ReleaseFields(container, kContainerFields);
    VELDIR_FREE(container);
}

// Releases the elements together with the records they carry. HandleAnswer also calls this with a
// NULL list, when the answer held nothing or could not be read.
void FreeBrowseResultList(BrowseResultObject *list) {
    Drain(list, [](BrowseResultObject *element) {
        // The element's type code decides, not the class text: FindItemClass knows item classes
        // only, so a container sent to FreeItem would be released as a plain item, with the wrong
        // fields.
        if (element->type == BRO_TYPE_CONTAINER)
            FreeContainer(static_cast<MEDIA_CONTAINER *>(element->object));
        else
            FreeItem(static_cast<MEDIA_ITEM *>(element->object), 1);
        // The element goes last because it holds the only pointer used here to reach the object.
        VELDIR_FREE(element);
    });
}

// ---------------------------------------------------------------------------
// ContentDirectory actions and answers
// ---------------------------------------------------------------------------

namespace {

using ContextField = char *ACTION_CONTEXT::*;

// Every text a context owns, in the order in which it is released.
constexpr ContextField kContextTexts[] = {
    &ACTION_CONTEXT::objectID,      &ACTION_CONTEXT::containerID,
    &ACTION_CONTEXT::browseFlag,    &ACTION_CONTEXT::filter,
    &ACTION_CONTEXT::startingIndex, &ACTION_CONTEXT::requestedCount,
    &ACTION_CONTEXT::sortCriteria,  &ACTION_CONTEXT::searchCriteria,
    &ACTION_CONTEXT::updateID,      &ACTION_CONTEXT::result,
    &ACTION_CONTEXT::totalMatches,  &ACTION_CONTEXT::numberReturned};
// The request number and the twelve texts of kContextTexts. A text added to the struct must be
// listed there too, or FreeActionContext would miss it.
static_assert(sizeof(ACTION_CONTEXT) == sizeof(uintptr_t) + 12 * sizeof(char *));
static_assert(offsetof(ACTION_CONTEXT, requestID) == 0);

// One in-argument of an action: its name, the context field that keeps the
// value sent, and what a NULL from the caller stands for (none: required).
struct InArgument {
    const char *name;
    ContextField field;
    const char *fallback;
};

// The ContentDirectory service's argument orders.
constexpr InArgument kBrowseArguments[] = {
    {"ObjectID", &ACTION_CONTEXT::objectID, nullptr},
    {"BrowseFlag", &ACTION_CONTEXT::browseFlag, "BrowseDirectChildren"},
    {"Filter", &ACTION_CONTEXT::filter, "*"},
    {"StartingIndex", &ACTION_CONTEXT::startingIndex, "0"},
    {"RequestedCount", &ACTION_CONTEXT::requestedCount, "0"},
    {"SortCriteria", &ACTION_CONTEXT::sortCriteria, ""},
};
// Both ContainerID and SearchCriteria are required, while Browse requires ObjectID alone.
// search_request must fill its values in this order.
constexpr InArgument kSearchArguments[] = {
    {"ContainerID", &ACTION_CONTEXT::containerID, nullptr},
    {"SearchCriteria", &ACTION_CONTEXT::searchCriteria, nullptr},
    {"Filter", &ACTION_CONTEXT::filter, "*"},
    {"StartingIndex", &ACTION_CONTEXT::startingIndex, "0"},
    {"RequestedCount", &ACTION_CONTEXT::requestedCount, "0"},
    {"SortCriteria", &ACTION_CONTEXT::sortCriteria, ""},
};
constexpr size_t kArguments = sizeof kBrowseArguments / sizeof kBrowseArguments[0];
// SendAction takes both the table and the values as arrays of exactly kArguments entries, so the
// two actions have to agree in length.
static_assert(sizeof kSearchArguments / sizeof kSearchArguments[0] == kArguments);

// Builds the argument list and the context from values (in table order) and
// hands both to the stack. A copy that cannot be made abandons the action:
// an answer could not be matched without it.
int SendAction(UPNPAPI_HANDLE handle, const char *action, const InArgument (&arguments)[kArguments],
               const char *const (&values)[kArguments], uintptr_t requestID,
               UpnpapiActionCb callback) {
    if (handle == nullptr) return -1;
    // Required values are checked before anything is allocated, so this exit has nothing to undo.
    // A Browse without objectID fails here, while one without a filter goes on and sends "*".
    for (size_t i = 0; i < kArguments; ++i)
        if (values[i] == nullptr && arguments[i].fallback == nullptr) return -1;

    ACTION_CONTEXT *context = VELDIR_NEW(ACTION_CONTEXT);
    if (context == nullptr) return -1;
    context->requestID = requestID;
    ACTION_ARG *list = nullptr;
    bool complete = true;
    // Stops at the first copy that fails; what was built until then is released below.
    for (size_t i = 0; i < kArguments && complete; ++i) {
        const char *value = values[i] != nullptr ? values[i] : arguments[i].fallback;
        char *copy = VELDIR_STRDUP(value);
        // Stored before it is checked: a failed copy leaves the field NULL, which
        // FreeActionContext skips, and a good one is owned by the context from this moment.
        context->*arguments[i].field = copy;
        // AddActionArg makes a copy of its own, so the list and the context share no memory and
        // the list can go while the context waits for the answer.
        ACTION_ARG *arg = copy != nullptr ? AddActionArg(&list, arguments[i].name, copy) : nullptr;
        // A returned entry is no proof of success, since AddActionArg also returns one whose name
        // or value could not be copied.
        complete = arg != nullptr && arg->name != nullptr && arg->value != nullptr;
    }
    int accepted = complete ? UpnpapiCliActionAsync(handle, action, list, callback, context) : -1;
    // The list is released here whether or not the action was accepted; only the context passes to
    // the callback.
    FreeActionArgs(list);
    // Once accepted, the context is the response callback's, which may have
    // released it already.
    if (accepted == 0) return 0;
    // Reached when a copy failed or the stack refused the action. The context is then still owned
    // here.
    FreeActionContext(context);
    return -1;
}

}  // namespace

// Appends an entry with copies of name and value. It returns NULL only when there is no head or no
// memory for the entry; the caller has to check the two copies itself.
ACTION_ARG *AddActionArg(ACTION_ARG **head, const char *name, const char *value) {
    if (head == nullptr) return nullptr;
    ACTION_ARG *arg = VELDIR_NEW(ACTION_ARG);
    if (arg == nullptr) return nullptr;
    // Linked before the strings are copied, so that an entry with a failed copy is still released
    // along with its list.
    AppendAtTail(head, arg);
    if (name != nullptr) arg->name = VELDIR_STRDUP(name);
    // A missing value becomes an empty text, so a NULL value in the finished entry can only mean
    // that the copy failed.
    arg->value = VELDIR_STRDUP(value != nullptr ? value : "");
    return arg;
}

void FreeActionArgs(ACTION_ARG *list) {
    Drain(list, [](ACTION_ARG *arg) {
        if (arg->value != nullptr) VELDIR_FREE(arg->value);
        if (arg->name != nullptr) VELDIR_FREE(arg->name);
        VELDIR_FREE(arg);
    });
}

// Releases the contexts of sent actions and the replies built by HandleAnswer alike, as both are
// the same struct. Unset texts are skipped, so a partly filled one is fine.
void FreeActionContext(ACTION_CONTEXT *context) {
    if (context == nullptr) return;
    for (ContextField field : kContextTexts)
        if (context->*field != nullptr) VELDIR_FREE(context->*field);
    VELDIR_FREE(context);
}

// Returns 0 once the action is accepted, not once it is answered; the outcome arrives through
// BrowseActionCallback. A NULL objectID gives -1, and the other texts have defaults.
int browse_request(void *handle, const char *objectID, const char *browseFlag, const char *filter,
                   const char *startingIndex, const char *requestedCount,
                   const char *sortCriteria) {
    // The order must follow kBrowseArguments. All entries have the same type, so a swap would
    // compile and send values under the wrong names.
    const char *values[kArguments] = {objectID,      browseFlag,     filter,
                                      startingIndex, requestedCount, sortCriteria};
    // Browse carries request number 0, because its answer is reported by server and objectID
    // rather than by number.
    return SendAction(handle, "Browse", kBrowseArguments, values, 0, BrowseActionCallback);
}

// Like browse_request, but requestID travels in the context and comes back with the report, so the
// caller can tell its searches apart.
int search_request(void *handle, uintptr_t requestID, const char *containerID, const char *filter,
                   const char *startingIndex, const char *requestedCount,
                   const char *searchCriteria, const char *sortCriteria) {
    // The table wants searchCriteria second, although it comes late in the parameter list.
    const char *values[kArguments] = {containerID,   searchCriteria, filter,
                                      startingIndex, requestedCount, sortCriteria};
    return SendAction(handle, "Search", kSearchArguments, values, requestID, SearchActionCallback);
}

namespace {

// An out-argument read into the reply field of the same name.
struct OutArgument {
    const char *name;
    ContextField field;
};

// The in-arguments are named too. If a server echoes them they land in the reply, never in the
// sent context, so what was asked stays intact.
constexpr OutArgument kBrowseAnswer[] = {
    {"Result", &ACTION_CONTEXT::result},
    {"ObjectID", &ACTION_CONTEXT::objectID},
    {"BrowseFlag", &ACTION_CONTEXT::browseFlag},
    {"Filter", &ACTION_CONTEXT::filter},
    {"StartingIndex", &ACTION_CONTEXT::startingIndex},
    {"RequestedCount", &ACTION_CONTEXT::requestedCount},
    {"SortCriteria", &ACTION_CONTEXT::sortCriteria},
    {"UpdateID", &ACTION_CONTEXT::updateID},
    {"NumberReturned", &ACTION_CONTEXT::numberReturned},
    {"TotalMatches", &ACTION_CONTEXT::totalMatches},
};
constexpr OutArgument kSearchAnswer[] = {
    {"Result", &ACTION_CONTEXT::result},
    {"ContainerID", &ACTION_CONTEXT::containerID},
    {"Filter", &ACTION_CONTEXT::filter},
    {"StartingIndex", &ACTION_CONTEXT::startingIndex},
    {"RequestedCount", &ACTION_CONTEXT::requestedCount},
    {"SearchCriteria", &ACTION_CONTEXT::searchCriteria},
    {"SortCriteria", &ACTION_CONTEXT::sortCriteria},
    {"UpdateID", &ACTION_CONTEXT::updateID},
    {"NumberReturned", &ACTION_CONTEXT::numberReturned},
    {"TotalMatches", &ACTION_CONTEXT::totalMatches},
};
constexpr size_t kAnswerNames = sizeof kBrowseAnswer / sizeof kBrowseAnswer[0];
// AnswerKind refers to either table by the same array type, which requires equal lengths.
static_assert(sizeof kSearchAnswer / sizeof kSearchAnswer[0] == kAnswerNames);

// Hands one answer to the request registry. context is NULL where the
// answer names no request.
void ReportBrowse(int status, const char *udn, const ACTION_CONTEXT *context,
                  BrowseResult *summary) {
    // The objectID is the one sent, taken from the context and not from the answer.
    veldir_browse_response(status, udn, context != nullptr ? context->objectID : nullptr, summary);
}
void ReportSearch(int status, const char *udn, const ACTION_CONTEXT *context,
                  BrowseResult *summary) {
    // Without a context the request number is reported as 0.
    veldir_search_response(status, context != nullptr ? context->requestID : 0, udn,
                           context != nullptr ? context->containerID : nullptr, summary);
}

// What tells a Browse answer from a Search answer.
struct AnswerKind {
    const OutArgument (&names)[kAnswerNames];
    void (*report)(int status, const char *udn, const ACTION_CONTEXT *context,
                   BrowseResult *summary);
};
constexpr AnswerKind kBrowseKind{kBrowseAnswer, ReportBrowse};
constexpr AnswerKind kSearchKind{kSearchAnswer, ReportSearch};

// A decimal text as atoi reads it, but defined for every input: the value is
// taken modulo 2^32, so that "4294967295" as sent comes back as the same 32
// bits on every build, and a server's oversized count cannot overflow.
int32_t DecimalValue(const char *text) {
    // An answer that lacks the argument therefore counts as 0.
    if (text == nullptr) return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    uint32_t value = 0;
    // Stops at the first character that is no digit: "12abc" gives 12, and "" or "abc" gives 0.
    // Unsigned arithmetic wraps, so "4294967296" gives 0.
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + uint32_t(*text - '0');
    // For "-5" the unsigned difference is 4294967291, which as 32 signed bits is -5.
    return static_cast<int32_t>(negative ? 0u - value : value);
}

// Copies the values of the kind's names into reply; a name that comes again
// replaces the value before it. Returns -1 for an entry without a name, or
// when a copy cannot be made: an answer read without all it said would be
// reported as a smaller one.
int ReadAnswer(const AnswerKind &kind, const ACTION_ARG *returned, ACTION_CONTEXT *reply) {
    for (const ACTION_ARG *arg = returned; arg != nullptr; arg = arg->next) {
        if (arg->name == nullptr) return -1;
        // An entry without a value is passed over and does not clear a value read earlier.
        if (arg->value == nullptr) continue;
        for (const OutArgument &out : kind.names) {
            // A name that matches no row is ignored, so extra out-arguments do no harm.
            if (strcmp(out.name, arg->name) != 0) continue;
            char *copy = VELDIR_STRDUP(arg->value);
            if (copy == nullptr) return -1;
            // The old value goes only after the new copy exists; if the copy fails, the reply
            // stays consistent and HandleAnswer releases it.
            if (reply->*out.field != nullptr) VELDIR_FREE(reply->*out.field);
            reply->*out.field = copy;
            break;
        }
    }
    return 0;
}

// The one procedure of both response callbacks. Every path reports exactly
// once, before anything is released, and releases the context it was given.
int HandleAnswer(const AnswerKind &kind, UPNPAPI_HANDLE handle, void *contextArg, int status,
                 ACTION_ARG *returned) {
    ACTION_CONTEXT *context = static_cast<ACTION_CONTEXT *>(contextArg);
    if (handle == nullptr) {
        kind.report(-1, nullptr, nullptr, nullptr);
        FreeActionContext(context);
        return -1;
    }
    // A late answer of a departed server: its requests were answered when it
    // left, so this report reaches nobody.
    const char *udn = MEDIA_DEVICE_get_udn_by_handle(handle);
    if (udn == nullptr) {
        kind.report(0, nullptr, nullptr, nullptr);
        FreeActionContext(context);
        return 0;
    }
    // The server is known but the request is not, so only the udn can be reported. There is no
    // context to release on this path.
    if (context == nullptr) {
        kind.report(-1, udn, nullptr, nullptr);
        return -1;
    }
    // The stack's error code is passed on unchanged, both in the report and as the return value.
    if (status != 0) {
        kind.report(status, udn, context, nullptr);
        FreeActionContext(context);
        return status;
    }
    // An answer without any out-arguments leaves reply NULL and is reported as a failed read, with
    // -1.
    ACTION_CONTEXT *reply = returned != nullptr ? VELDIR_NEW(ACTION_CONTEXT) : nullptr;
    // Starts with a NULL list, so the release below holds on every path, including those where
    // nothing was parsed.
    BrowseResult summary{};
    bool read = reply != nullptr && ReadAnswer(kind, returned, reply) == 0;
    if (read) {
        // The paging is what was sent, never the server's echo of it.
        summary.startingIndex = DecimalValue(context->startingIndex);
        summary.requestedCount = DecimalValue(context->requestedCount);
        summary.numberReturned = DecimalValue(reply->numberReturned);
        summary.totalMatches = DecimalValue(reply->totalMatches);
        // With NumberReturned "0" the result text is not parsed at all: the report succeeds with
        // an empty list, and a TotalMatches of "25" still comes through.
        if (summary.numberReturned != 0) read = GetBrowseResult(reply, &summary.list) == 0;
    }
    // A failed read hands over no summary rather than a partial one. The summary lives on this
    // stack frame and its list is released next, so the receiver can use them only during the
    // call.
    kind.report(read ? 0 : -1, udn, context, read ? &summary : nullptr);
    FreeBrowseResultList(summary.list);
    // Released after the report, which was given pointers to the context's own texts.
    FreeActionContext(context);
    FreeActionContext(reply);
    return read ? 0 : -1;
}

}  // namespace

// The callback that browse_request hands to the stack. It takes over the context and releases it,
// but only reads returned, which is not freed here.
int BrowseActionCallback(UPNPAPI_HANDLE handle, void *context, int status, ACTION_ARG *returned) {
    return HandleAnswer(kBrowseKind, handle, context, status, returned);
}

// The counterpart for search_request, with the same ownership; only the answer table and the
// report differ.
int SearchActionCallback(UPNPAPI_HANDLE handle, void *context, int status, ACTION_ARG *returned) {
    return HandleAnswer(kSearchKind, handle, context, status, returned);
}

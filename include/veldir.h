/*
 * veldir: a UPnP AV control point for embedded Linux applications.
 *
 * The application starts the client with veldir_init_ex(), is told about
 * media servers as they come and go, asks for the content of a server with
 * veldir_browse_ex(), veldir_search() or veldir_music_title_search(), and
 * receives every answer as a list of plain records in its result callback.
 *
 * Threads: the exported functions are called from the application's threads.
 * Every callback runs on a thread of the UPnP stack; the library holds none
 * of its own locks while a callback runs, so a callback may call any function
 * of this header, veldir_deinit() included.
 *
 * Ownership: every text and record handed to a callback belongs to the
 * library or to the stack and is valid only during that call. Copy what you
 * want to keep.
 *
 * Return codes: 0 for success, -1 for failure; constructors and lookups
 * return NULL for failure. Nothing is logged.
 */
#ifndef VELDIR_H
#define VELDIR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VELDIR_API __attribute__((visibility("default")))
#else
#define VELDIR_API
#endif

/* ------------------------------------------------------------------------ */
/* Result records                                                            */
/* ------------------------------------------------------------------------ */

/*
 * Every string field is a NUL-terminated copy owned by its record, or NULL
 * when the answer did not supply the property. Nothing is converted: sizes,
 * durations, counts and flags stay text exactly as the server wrote them.
 * A record that extends another begins with the whole of it (`base`), so a
 * pointer to any item record is also a pointer to a MEDIA_ITEM and to a
 * MEDIA_OBJECT. Pick the record by the type code of its BrowseResultObject.
 */

/* One "res" element of an object. `next` comes first. */
typedef struct MEDIA_RESOURCE {
    struct MEDIA_RESOURCE *next;
    char *url; /* the element's text: the resource's URI */
    char *protocolInfo;
    char *size;
    char *duration;
    char *bitrate;
    char *sampleFrequency;
    char *bitsPerSample;
    char *nrAudioChannels;
    char *resolution;
    char *colorDepth;
    char *protection;
} MEDIA_RESOURCE;

/* The head that containers and items share. */
typedef struct MEDIA_OBJECT {
    char *id;                  /* attribute "id" */
    char *parentID;            /* attribute "parentID" */
    char *title;               /* "dc:title" */
    char *creator;             /* "dc:creator" */
    char *upnpClass;           /* "upnp:class" */
    char *restricted;          /* attribute "restricted" */
    char *writeStatus;         /* "upnp:writeStatus" */
    MEDIA_RESOURCE *resources; /* "res" children in document order */
} MEDIA_OBJECT;

typedef struct MEDIA_CONTAINER {
    MEDIA_OBJECT base;
    char *searchable;  /* attribute "searchable" */
    char *childCount;  /* attribute "childCount" */
    char *searchClass; /* "upnp:searchClass" */
    char *createClass; /* "upnp:createClass" */
} MEDIA_CONTAINER;

/* "object.item", and every class text that names no richer record. */
typedef struct MEDIA_ITEM {
    MEDIA_OBJECT base;
    char *refID; /* attribute "refID" */
} MEDIA_ITEM;

/* "object.item.audioItem" */
typedef struct MEDIA_AUDIO_ITEM {
    MEDIA_ITEM base;
    char *genre;
    char *description;
    char *longDescription;
    char *publisher;
    char *language;
    char *relation;
    char *rights;
} MEDIA_AUDIO_ITEM;

/* "object.item.audioItem.musicTrack" */
typedef struct MEDIA_MUSIC_TRACK {
    MEDIA_AUDIO_ITEM base;
    char *artist;
    char *album;
    char *originalTrackNumber;
    char *playlist;
    char *storageMedium;
    char *contributor;
    char *date;
    char *albumArtURI;
} MEDIA_MUSIC_TRACK;

/* "object.item.imageItem"; albumArtURI falls back to a thumbnail resource. */
typedef struct MEDIA_IMAGE_ITEM {
    MEDIA_ITEM base;
    char *longDescription;
    char *storageMedium;
    char *rating;
    char *description;
    char *publisher;
    char *date;
    char *rights;
    char *albumArtURI;
} MEDIA_IMAGE_ITEM;

/* "object.item.imageItem.photo" */
typedef struct MEDIA_PHOTO {
    MEDIA_IMAGE_ITEM base;
    char *album;
} MEDIA_PHOTO;

/* "object.item.videoItem" */
typedef struct MEDIA_VIDEO_ITEM {
    MEDIA_ITEM base;
    char *genre;
    char *genreId;
    char *genreType;
    char *longDescription;
    char *producer;
    char *rating;
    char *actor;
    char *director;
    char *description;
    char *publisher;
    char *language;
    char *relation;
    char *playbackCount;
    char *lastPlaybackTime;
    char *lastPlaybackPosition;
    char *recordedDayOfWeek;
    char *srsRecordScheduleID;
    char *albumArtURI;
} MEDIA_VIDEO_ITEM;

/* "object.item.videoItem.movie" */
typedef struct MEDIA_MOVIE {
    MEDIA_VIDEO_ITEM base;
    char *storageMedium;
    char *DVDRegionCode;
    char *channelName;
    char *scheduledStartTime;
    char *scheduledEndTime;
    char *programTitle; /* "upnp:programTitel" only, not "upnp:programTitle" */
    char *seriesTitle;
    char *episodeCount;
    char *episodeNr;
} MEDIA_MOVIE;

/* "object.item.videoItem.videoBroadcast" */
typedef struct MEDIA_VIDEO_BROADCAST {
    MEDIA_VIDEO_ITEM base;
    char *icon;
    char *region;
    char *channelNr;
    char *signalStrength;
    char *signalLocked;
    char *tuned;
    char *recordable;
    char *callSign;
    char *price;
    char *payPerView;
} MEDIA_VIDEO_BROADCAST;

/* Type codes of BrowseResultObject.type. 0 is never a valid code. */
enum {
    BRO_TYPE_ITEM = 1,
    BRO_TYPE_CONTAINER = 2,
    BRO_TYPE_AUDIO_ITEM = 3,
    BRO_TYPE_MUSIC_TRACK = 4,
    BRO_TYPE_IMAGE_ITEM = 5,
    BRO_TYPE_PHOTO = 6,
    BRO_TYPE_VIDEO_ITEM = 7,
    BRO_TYPE_MOVIE = 8,
    BRO_TYPE_VIDEO_BROADCAST = 9
};

/* One element of a result list; it owns the record it points to. */
typedef struct BrowseResultObject {
    int32_t type; /* BRO_TYPE_* */
    void *object; /* MEDIA_CONTAINER for type 2, the item record otherwise */
    struct BrowseResultObject *next;
} BrowseResultObject;

/*
 * The summary of one answer, lent to a result callback for its duration.
 * startingIndex and requestedCount are the values that were sent, never the
 * server's echo of them.
 */
typedef struct BrowseResult {
    BrowseResultObject *list; /* records in document order; NULL when empty */
    int32_t numberReturned;   /* the answer's "NumberReturned" (0 if absent) */
    int32_t totalMatches;     /* the answer's "TotalMatches" (0 if absent) */
    int32_t startingIndex;
    int32_t requestedCount;
} BrowseResult;

/*
 * The per-action record. A context holds private copies of the values sent;
 * a reply (the second use) holds the answer's out-arguments as the stack
 * delivered them, still XML-escaped (with the five predefined entities
 * only: the stack has replaced numeric character references by their
 * characters). GetBrowseResult() reads `result`.
 * requestID is the application's identifier at full pointer width.
 */
typedef struct ACTION_CONTEXT {
    uintptr_t requestID;
    char *objectID;
    char *containerID;
    char *browseFlag;
    char *filter;
    char *startingIndex;
    char *requestedCount;
    char *sortCriteria;
    char *searchCriteria;
    char *updateID;
    char *result;
    char *totalMatches;
    char *numberReturned;
} ACTION_CONTEXT;

/* ------------------------------------------------------------------------ */
/* Application callbacks                                                     */
/* ------------------------------------------------------------------------ */

/* The status of an answer that the library would not read: its records
 * would have taken more than 4 bytes per byte of its Result (plus 64 KiB),
 * or one object more than 256 resources or 1024 elements. No real server's
 * answer comes near; a document built to make the reader multiply memory
 * does. The answer fails whole: nothing of it is handed over. The value is
 * the stack's status for an answer over its size limit, which means the
 * same to the application: the answer is too large to be read. */
enum { VELDIR_STATUS_TOO_LARGE = -205 };

/* A media server appeared. udn: its UDN. desc_text_a: its friendly name.
 * desc_text_b: the URL of its icon, or NULL. desc_value: its IPv4 address
 * (network byte order, as in struct in_addr). Texts valid during the call. */
typedef void (*veldir_device_added_cb)(const char *udn, const char *desc_text_a,
                                       const char *desc_text_b, uintptr_t desc_value,
                                       void *context);

/* A media server vanished. Its requests were answered with status -1 first. */
typedef void (*veldir_device_removed_cb)(const char *udn, void *context);

/* One answered request. status: 0 good, -1 the library's own failure or a
 * departed server, VELDIR_STATUS_TOO_LARGE an answer whose records the
 * library would not build, anything else the stack's error code (a UPnP
 * errorCode such as 701, or a negative transport status). browseResult is
 * NULL unless status is 0; it and its records are valid only during the
 * call. For a search, objectID holds the request's container ID. */
typedef void (*veldir_result_cb)(int status, uintptr_t requestID, const char *udn,
                                 const char *objectID, BrowseResult *browseResult, void *userData);

/* Bits of notice_a of veldir_device_notice_cb, as the stack sets them. */
enum {
    VELDIR_NOTICE_LOCATION_CHANGED = 0x1, /* its description came from a new URL */
    VELDIR_NOTICE_BOOTID_CHANGED = 0x2,   /* it rebooted */
    VELDIR_NOTICE_CONTENT_CHANGED = 0x4   /* its content changed (an event of its
                                           * ContentDirectory) */
};

/* A known server changed. notice_a: a set of VELDIR_NOTICE_* bits. With
 * VELDIR_NOTICE_LOCATION_CHANGED or VELDIR_NOTICE_BOOTID_CHANGED, notice_b is
 * the server's BOOTID.UPNP.ORG (0 when it announces none).
 * VELDIR_NOTICE_CONTENT_CHANGED comes alone: notice_b is then the server's
 * latest SystemUpdateID (0 until it sent one), and the udn text is followed,
 * after its terminating NUL, by the containers that changed as a second
 * NUL-terminated text: "id,updateID,id,updateID" as the ContentDirectory's
 * ContainerUpdateIDs writes it (a comma inside an id escaped with a
 * backslash), "" when the event named none. It is read as
 * udn + strlen(udn) + 1. For the other notices that second text is "".
 * Both texts are valid only during the call. */
typedef void (*veldir_device_notice_cb)(const char *udn, uintptr_t notice_a, uintptr_t notice_b,
                                        void *context);

/* An asynchronous shutdown has finished; the stack's arguments, unchanged. */
typedef void (*veldir_done_cb)(void *client_handle, void *context);

/* ------------------------------------------------------------------------ */
/* Start, stop and settings                                                  */
/* ------------------------------------------------------------------------ */

/* Starts the client and the UPnP stack for media servers. device_added and
 * device_removed are required; the others may be NULL (queries needing a
 * missing result callback are then refused). stack_option nonzero also uses
 * loopback interfaces; sync_mode nonzero makes veldir_deinit() wait for the
 * stack. Servers may be announced before this returns. Returns 0 when the
 * client runs, -1 otherwise (also when it already runs, or while a stop has
 * not finished: an asynchronous one until done is called). May be called
 * from inside done. */
VELDIR_API int veldir_init_ex(veldir_device_added_cb device_added,
                              veldir_device_removed_cb device_removed,
                              veldir_result_cb browse_result, veldir_result_cb search_result,
                              veldir_device_notice_cb device_notice, int stack_option,
                              int sync_mode, void *context);

/* Stops the stack: synchronously when started with sync_mode, otherwise
 * asynchronously, calling done (if not NULL) once the stack has stopped.
 * Inside a callback the stop is asynchronous whatever sync_mode says, as the
 * stack cannot wait for the thread it runs on: the call returns at once and
 * done (if not NULL) follows. No request is taken from the call on. While
 * the stack stops, what it reports still reaches the callbacks: answers of
 * requests in flight (often with its status -206) and the departure of
 * every server. Every request still pending when the stack has stopped is
 * answered with -1 (by a synchronous call on the calling thread; our stack
 * leaves none), so that each is answered exactly once before done is
 * called, or before a synchronous call returns; none is left for the next
 * start. Does nothing when the client is stopped or a stop is under way. */
VELDIR_API void veldir_deinit(veldir_done_cb done);

/* Keeps a private copy of ips (NULL clears it); veldir_deinit() releases it.
 * Nothing reads the copy: no server is admitted, refused or preferred by it,
 * and the stack is not told of it. The call is kept, copy and all, only so
 * that applications written for this interface build and behave as before;
 * ips may be released as soon as the call returns. */
VELDIR_API void set_veldir_welcome_ips(const char *ips);

/* Hands urls to the stack unchanged: absolute http URLs of device
 * descriptions, separated by whitespace or commas; replaces the earlier set,
 * NULL or "" clears it. Does nothing before veldir_init_ex(). */
VELDIR_API void veldir_set_additional_search_urls(const char *urls);

/* Asks the stack to search for media servers again. */
VELDIR_API void veldir_trigger_server_search(void);

/* The UDN of the present server with this stack handle, or NULL. The text
 * stays the library's and is valid until that server is removed. */
VELDIR_API const char *MEDIA_DEVICE_get_udn_by_handle(void *handle);

/* ------------------------------------------------------------------------ */
/* Queries                                                                   */
/* ------------------------------------------------------------------------ */

/* Option bits of veldir_browse_ex(). */
enum {
    BROWSE_SORT_TRACK = 1, /* "+upnp:originalTrackNumber" */
    BROWSE_SORT_TITLE = 2, /* "+dc:title"; wins over BROWSE_SORT_TRACK */
    BROWSE_METADATA = 4    /* BrowseMetadata of objectID itself; no sorting */
};

/* Media types of veldir_search(). */
enum {
    SEARCH_TYPE_MUSIC_ALBUM = 1,
    SEARCH_TYPE_MUSIC_ARTIST = 2,
    SEARCH_TYPE_AUDIO_TITLE = 3,
    SEARCH_TYPE_AUDIO_ANY = 4,
    SEARCH_TYPE_VIDEO = 5,
    SEARCH_TYPE_PHOTO = 6
};

/* Browses objectID on the server udn. The answer reaches browse_result once,
 * unless the request is deleted first. Returns 0 when the action was handed
 * to the stack; -1 (nothing registered) when the client does not run, there
 * is no browse_result, the server is unknown, an argument is missing, an
 * equal request is pending or memory runs out. */
VELDIR_API int veldir_browse_ex(uintptr_t requestID, const char *udn, const char *objectID,
                                uint32_t startingIndex, uint32_t requestedCount, int flags,
                                void *userData);

/* Searches containerID for objects of mediaType whose title (for
 * SEARCH_TYPE_AUDIO_ANY also artist or album) contains text. The answer
 * reaches search_result. Returns 0 or -1 as veldir_browse_ex(); also -1 for
 * an unknown mediaType or a NULL text. */
VELDIR_API int veldir_search(uintptr_t requestID, const char *udn, const char *containerID,
                             uint8_t mediaType, const char *text, uint32_t startingIndex,
                             uint32_t requestedCount, void *userData);

/* Searches for audio items whose title is exactly title, narrowed by exact
 * artist and album when they are not NULL or empty. The answer reaches
 * search_result. Returns 0 or -1 as veldir_search(). */
VELDIR_API int veldir_music_title_search(uintptr_t requestID, const char *udn,
                                         const char *containerID, const char *title,
                                         const char *artist, const char *album,
                                         uint32_t startingIndex, uint32_t requestedCount,
                                         void *userData);

/* Drops the oldest pending request with this identifier; its answer will
 * call nothing. Returns 0, or -1 when no request has the identifier. */
VELDIR_API int veldir_delete_request(uintptr_t requestID);

/* Answer entry points, called by the library's own response handling: serve
 * every pending request that matches the answer. Return -1 for a missing
 * text or result callback, else 0 (also when nothing matched). */
VELDIR_API int veldir_browse_response(int status, const char *udn, const char *objectID,
                                      BrowseResult *browseResult);
VELDIR_API int veldir_search_response(int status, uintptr_t requestID, const char *udn,
                                      const char *containerID, BrowseResult *browseResult);

/* Sends one ContentDirectory "Browse" or "Search" action to the server with
 * this stack handle. NULL values take their defaults (BrowseFlag
 * "BrowseDirectChildren", Filter "*", StartingIndex and RequestedCount "0",
 * SortCriteria ""). Values are sent as given: they must already be XML text.
 * Return 0 when the stack accepted the action, -1 otherwise. */
VELDIR_API int browse_request(void *handle, const char *objectID, const char *browseFlag,
                              const char *filter, const char *startingIndex,
                              const char *requestedCount, const char *sortCriteria);
VELDIR_API int search_request(void *handle, uintptr_t requestID, const char *containerID,
                              const char *filter, const char *startingIndex,
                              const char *requestedCount, const char *searchCriteria,
                              const char *sortCriteria);

/* ------------------------------------------------------------------------ */
/* Result lists                                                              */
/* ------------------------------------------------------------------------ */

/* A new element for object under type; NULL (nothing created) for a NULL
 * object, type 0 or no memory. On success the element owns the record. */
VELDIR_API BrowseResultObject *New_BrowseResultObject(void *object, int32_t type);

/* Appends element (and whatever follows it) at the tail of *head.
 * Returns 0, or -1 changing nothing when an argument is NULL. */
VELDIR_API int Add2BRO_List(BrowseResultObject *element, BrowseResultObject **head);

/* Appends resource at the tail of object's resources. object is any
 * container or item record. Returns 0, or -1 when an argument is NULL. */
VELDIR_API int AddResource2Object(MEDIA_OBJECT *object, MEDIA_RESOURCE *resource);

/* Releases all that a container owns, then the record. NULL does nothing. */
VELDIR_API void FreeContainer(MEDIA_CONTAINER *container);

/* Releases all that an item record owns, choosing the fields by its
 * upnpClass; with freeRecord nonzero also the record, otherwise the record
 * is left zero-filled. NULL does nothing. */
VELDIR_API void FreeItem(MEDIA_ITEM *item, int freeRecord);

/* ------------------------------------------------------------------------ */
/* Reading DIDL-Lite                                                         */
/* ------------------------------------------------------------------------ */

/* Reads reply->result (an escaped DIDL-Lite document, rewritten in place) and
 * appends one element per valid container and item to *head, in document
 * order. The document's five predefined entities are replaced, one level,
 * before it is read. Then, in one pass each, an element's text has the five
 * entities and the numeric character references (decimal and hexadecimal,
 * as UTF-8) replaced, and an attribute value its numeric references only,
 * one for '&' written "&amp;": attribute values stay XML text, the form in
 * which an object's id goes back in a request. A reference to no character
 * (&#0;, a surrogate, beyond U+10FFFF, no ';') stays as written.
 * Returns 0 when a document was read (even if nothing was accepted), -1 when
 * there was no document to read, or when its records would pass the bound
 * of VELDIR_STATUS_TOO_LARGE; after -1 nothing was appended. */
VELDIR_API int32_t GetBrowseResult(ACTION_CONTEXT *reply, BrowseResultObject **head);

/* Replaces "&lt;", "&gt;", "&quot;", "&amp;" and "&apos;" in place, one
 * level. Returns 0, or -1 for NULL. Allocates nothing. */
VELDIR_API int32_t ReplaceSpecialSigns(char *text);

/* ------------------------------------------------------------------------ */
/* Variables                                                                 */
/* ------------------------------------------------------------------------ */

/* The debug handle obtained at start (-1 before); nothing else uses it. */
VELDIR_API extern int32_t dbg_msg_veldir;
/* Kept for compatibility; the library neither reads nor writes it. */
VELDIR_API extern uint32_t threadid;

#ifdef __cplusplus
}
#endif

#endif /* VELDIR_H */

// Client lifecycle, the server registry, the request registry and the query
// API, and the search criteria.
#define VELDIR_SOURCE "veldir"

#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "minixml.h"
#include "nbase.h"
#include "list.h"
#include "upnpapi.h"
#include "veldir.h"
#include "veldir_alloc.h"
#include "veldir_internal.h"

using veldir_list::AppendAtTail;
using veldir_list::Drain;
using veldir_list::Find;
using veldir_list::TakeAll;
using veldir_list::Unlink;

// The registry reads the stack's description by word position: word N (from
// 1) stands at byte offset 4 * (N - 1) on a 32-bit build.
static_assert(offsetof(UPNPAPI_DEVICE_DESC, friendlyName) == 11 * sizeof(void *));
static_assert(offsetof(UPNPAPI_DEVICE_DESC, udn) == 12 * sizeof(void *));
static_assert(offsetof(UPNPAPI_DEVICE_DESC, iconURL) == 13 * sizeof(void *));
static_assert(offsetof(UPNPAPI_DEVICE_DESC, ipv4) == 15 * sizeof(void *));
static_assert(offsetof(UPNPAPI_DEVICE_DESC, service) == 16 * sizeof(void *));
static_assert(sizeof(uintptr_t) != 4 || offsetof(UPNPAPI_DEVICE_DESC, friendlyName) == 44);
static_assert(sizeof(uintptr_t) != 4 || offsetof(UPNPAPI_DEVICE_DESC, service) == 64);

VELDIR_CLIENT veldir_client;
int32_t dbg_msg_veldir = -1;
uint32_t threadid = 0;
char veldir_server_id[256];

namespace {

pthread_mutex_t veldir_mutex = PTHREAD_MUTEX_INITIALIZER;

constexpr const char kMediaServerType[] = "urn:schemas-upnp-org:device:MediaServer:1";
constexpr const char kServerProduct[] = "UPnP/1.0 ZELVO MediaRenderer 1.0";

// A request is given a serial number so that a caller that let go of the
// lock can later find exactly its own record, even when an answer or a
// departure released it in the meantime and the address was reused.
unsigned long long request_serial;

struct PendingRef {
    MEDIA_REQUEST *request;
    unsigned long long serial;
};

}  // namespace

// The serial lives beside the record in a wrapper, so the record keeps
// exactly its own fields.
struct MEDIA_REQUEST_SLOT {
    MEDIA_REQUEST request;
    unsigned long long serial;
};
static_assert(offsetof(MEDIA_REQUEST_SLOT, request) == 0);

void veldir_lock() {
    pthread_mutex_lock(&veldir_mutex);
}
void veldir_unlock() {
    pthread_mutex_unlock(&veldir_mutex);
}

// ---------------------------------------------------------------------------
// Start, stop and settings
// ---------------------------------------------------------------------------

int veldir_init_ex(veldir_device_added_cb device_added, veldir_device_removed_cb device_removed,
                   veldir_result_cb browse_result, veldir_result_cb search_result,
                   veldir_device_notice_cb device_notice, int stack_option, int sync_mode,
                   void *context) {
    VELDIR_CLIENT &c = veldir_client;
    veldir_lock();
    if (dbg_msg_veldir < 0) dbg_msg_veldir = debug_gethandle("veldir");
    if (device_added == nullptr || device_removed == nullptr || c.initialised == 1) {
        veldir_unlock();
        return -1;
    }
    // Stored before the stack starts: servers that it reports while starting
    // are announced already.
    c.device_added = device_added;
    c.device_removed = device_removed;
    c.browse_result = browse_result;
    c.search_result = search_result;
    c.device_notice = device_notice;
    c.context = context;
    c.sync_mode = sync_mode;
    c.initialised = 1;
    veldir_unlock();

    snprintf(veldir_server_id, sizeof veldir_server_id, "%s %s", nbase_hostname(), kServerProduct);
    UpnpapiCliSetUserAgent(veldir_server_id);

    int mode = UPNPAPI_MODE_CONTROL_POINT | UPNPAPI_MODE_DEVICE_TRACKING;
    if (sync_mode != 0) mode |= UPNPAPI_MODE_SYNC_SHUTDOWN;
    if (stack_option != 0) mode |= UPNPAPI_MODE_LOOPBACK;

    int error = 0;
    UPNPAPI_HANDLE handle = UpnpapiCliInitializeEx2(kMediaServerType, "IPv4", mode, DeviceAdded,
                                                    DeviceRemoved, DeviceNotice, nullptr, &error);
    veldir_lock();
    c.client_handle = handle;
    if (error != 0) {
        c.device_added = nullptr;
        c.device_removed = nullptr;
        c.browse_result = nullptr;
        c.search_result = nullptr;
        c.device_notice = nullptr;
        c.initialised = 0;
    }
    veldir_unlock();
    return error == 0 ? 0 : -1;
}

void veldir_deinit(veldir_done_cb done) {
    VELDIR_CLIENT &c = veldir_client;
    veldir_lock();
    if (c.welcome_ips != nullptr) {
        VELDIR_FREE(c.welcome_ips);
        c.welcome_ips = nullptr;
    }
    c.done = done;
    int sync_mode = c.sync_mode;
    UPNPAPI_HANDLE handle = c.client_handle;
    veldir_unlock();

    // The callbacks are cleared only afterwards, so that the departures the
    // stack reports while it stops still reach the application.
    if (sync_mode != 0)
        UpnpapiCliDeinitializeSync(handle);
    else
        UpnpapiCliDeinitializeAsync(handle, DeinitDone, nullptr);

    veldir_lock();
    c.client_handle = nullptr;
    c.device_added = nullptr;
    c.device_removed = nullptr;
    c.browse_result = nullptr;
    c.search_result = nullptr;
    c.device_notice = nullptr;
    c.context = nullptr;
    c.initialised = 0;
    veldir_unlock();
}

void DeinitDone(UPNPAPI_HANDLE client, void *context) {
    veldir_lock();
    veldir_done_cb done = veldir_client.done;
    veldir_unlock();
    if (done != nullptr) done(client, context);
}

void set_veldir_welcome_ips(const char *ips) {
    char *copy = ips != nullptr ? VELDIR_STRDUP(ips) : nullptr;
    veldir_lock();
    char *old = veldir_client.welcome_ips;
    veldir_client.welcome_ips = copy;
    veldir_unlock();
    if (old != nullptr) VELDIR_FREE(old);
}

void veldir_set_additional_search_urls(const char *urls) {
    veldir_lock();
    UPNPAPI_HANDLE handle = veldir_client.client_handle;
    veldir_unlock();
    if (handle != nullptr) UpnpapiCliSetAdditionalSearchURLs(handle, urls);
}

void veldir_trigger_server_search(void) {
    UpnpapiCliRenewDevices();
}

// ---------------------------------------------------------------------------
// Server registry
// ---------------------------------------------------------------------------

MEDIA_DEVICE *MEDIA_DEVICE_get_by_udn(const char *udn) {
    if (udn == nullptr) return nullptr;
    return Find(veldir_client.device_list,
                [&](const MEDIA_DEVICE *d) { return strcmp(d->udn, udn) == 0; });
}

static MEDIA_DEVICE *DeviceByHandle(UPNPAPI_HANDLE handle) {
    return Find(veldir_client.device_list,
                [&](const MEDIA_DEVICE *d) { return d->handle == handle; });
}

const char *MEDIA_DEVICE_get_udn_by_handle(void *handle) {
    veldir_lock();
    MEDIA_DEVICE *d = DeviceByHandle(handle);
    const char *udn = d != nullptr ? d->udn : nullptr;
    veldir_unlock();
    return udn;
}

void DeviceAdded(UPNPAPI_HANDLE handle, const UPNPAPI_DEVICE_DESC *desc) {
    if (desc == nullptr || desc->service == nullptr || desc->udn == nullptr || handle == nullptr)
        return;
    VELDIR_CLIENT &c = veldir_client;
    veldir_lock();
    // The first report of a UDN wins, handle included.
    if (MEDIA_DEVICE_get_by_udn(desc->udn) != nullptr) {
        veldir_unlock();
        return;
    }
    MEDIA_DEVICE *device = VELDIR_NEW(MEDIA_DEVICE);
    if (device == nullptr) {
        veldir_unlock();
        return;
    }
    device->handle = handle;
    device->udn = VELDIR_STRDUP(desc->udn);
    if (device->udn == nullptr) {
        VELDIR_FREE(device);
        veldir_unlock();
        return;
    }
    AppendAtTail(&c.device_list, device);
    bool announce = c.initialised == 1 && desc->friendlyName != nullptr;
    veldir_device_added_cb added = c.device_added;
    void *context = c.context;
    veldir_unlock();
    if (!announce) return;

    char *icon = desc->iconURL != nullptr ? VELDIR_STRDUP(desc->iconURL) : nullptr;
    if (icon != nullptr) MiniXML_unescape_chars(&icon);
    if (added != nullptr) added(desc->udn, desc->friendlyName, icon, desc->ipv4, context);
    if (icon != nullptr) VELDIR_FREE(icon);
}

static unsigned long long SerialOf(const MEDIA_REQUEST *request);

void DeviceRemoved(UPNPAPI_HANDLE handle) {
    VELDIR_CLIENT &c = veldir_client;
    veldir_lock();
    MEDIA_DEVICE *device = DeviceByHandle(handle);
    if (device == nullptr) {
        veldir_unlock();
        return;
    }
    bool running = c.initialised == 1;
    // The requests pending when the departure began are answered once each,
    // in list order, one at a time: a request that the application deletes
    // from inside one of these callbacks is not answered after all, and one
    // it registers meanwhile cannot keep this loop going.
    unsigned long long last_serial = request_serial;
    veldir_result_cb browse_result = c.browse_result;
    veldir_device_removed_cb removed = c.device_removed;
    void *context = c.context;
    veldir_unlock();

    auto answer = [browse_result](MEDIA_REQUEST *r) {
        if (browse_result != nullptr)
            browse_result(-1, r->requestID, r->udn, r->objectID, nullptr, r->userData);
        MEDIA_REQUEST_free(r);
    };
    while (running) {
        veldir_lock();
        MEDIA_REQUEST *r = Unlink(&c.request_list, [&](MEDIA_REQUEST *q) {
            return SerialOf(q) <= last_serial && strcmp(q->udn, device->udn) == 0;
        });
        veldir_unlock();
        if (r == nullptr) break;
        answer(r);
    }
    // The record is still registered while the application hears of it.
    if (running && removed != nullptr) removed(device->udn, context);

    // A request registered on this server while the departure was being told
    // (by an application thread, or from inside the callbacks above) is
    // answered once the record is gone and no further one can be registered.
    veldir_lock();
    MEDIA_DEVICE *gone =
        Unlink(&c.device_list, [&](MEDIA_DEVICE *d) { return d->handle == handle; });
    MEDIA_REQUEST *late = nullptr;
    if (running && gone != nullptr)
        late = TakeAll(&c.request_list,
                       [&](const MEDIA_REQUEST *q) { return strcmp(q->udn, gone->udn) == 0; });
    veldir_unlock();
    Drain(late, answer);
    if (gone != nullptr) {
        VELDIR_FREE(gone->udn);
        VELDIR_FREE(gone);
    }
}

void DeviceNotice(UPNPAPI_HANDLE handle, uintptr_t, uintptr_t notice_a, uintptr_t notice_b) {
    veldir_lock();
    MEDIA_DEVICE *device = DeviceByHandle(handle);
    const char *udn = device != nullptr ? device->udn : nullptr;
    veldir_device_notice_cb notice = veldir_client.device_notice;
    void *context = veldir_client.context;
    veldir_unlock();
    if (udn != nullptr && notice != nullptr) notice(udn, notice_a, notice_b, context);
}

// ---------------------------------------------------------------------------
// Request registry
// ---------------------------------------------------------------------------

MEDIA_REQUEST *MEDIA_REQUEST_new(uintptr_t requestID, const char *objectID, const char *udn,
                                 uint32_t startingIndex, uint32_t requestedCount, void *userData) {
    if (objectID == nullptr || udn == nullptr) return nullptr;
    // A zero in the new request matches any value; a zero in a registered
    // request matches only zero.
    auto equal = [&](const MEDIA_REQUEST *r) {
        return r->requestID == requestID && strcmp(r->objectID, objectID) == 0 &&
               strcmp(r->udn, udn) == 0 &&
               (startingIndex == 0 || r->startingIndex == startingIndex) &&
               (requestedCount == 0 || r->requestedCount == requestedCount);
    };
    if (Find(veldir_client.request_list, equal) != nullptr) return nullptr;
    auto *slot = VELDIR_NEW(MEDIA_REQUEST_SLOT);
    if (slot == nullptr) return nullptr;
    MEDIA_REQUEST *request = &slot->request;
    request->requestID = requestID;
    request->objectID = VELDIR_STRDUP(objectID);
    request->udn = VELDIR_STRDUP(udn);
    request->startingIndex = startingIndex;
    request->requestedCount = requestedCount;
    request->userData = userData;
    if (request->objectID == nullptr || request->udn == nullptr) {
        MEDIA_REQUEST_free(request);
        return nullptr;
    }
    slot->serial = ++request_serial;
    AppendAtTail(&veldir_client.request_list, request);
    return request;
}

void MEDIA_REQUEST_free(MEDIA_REQUEST *request) {
    if (request == nullptr) return;
    if (request->objectID != nullptr) VELDIR_FREE(request->objectID);
    if (request->udn != nullptr) VELDIR_FREE(request->udn);
    VELDIR_FREE(request);
}

static unsigned long long SerialOf(const MEDIA_REQUEST *request) {
    return reinterpret_cast<const MEDIA_REQUEST_SLOT *>(request)->serial;
}

// Withdraws a request whose action could not be sent, and returns what the
// caller returns. The request may have gone already while the lock was let
// go: an answer to an equal request, its server's departure or a deletion
// served it, so it must not also be refused.
static int Withdraw(PendingRef ref) {
    veldir_lock();
    MEDIA_REQUEST *found = Unlink(&veldir_client.request_list, [&](MEDIA_REQUEST *r) {
        return r == ref.request && SerialOf(r) == ref.serial;
    });
    veldir_unlock();
    if (found == nullptr) return 0;
    MEDIA_REQUEST_free(found);
    return -1;
}

// Checks the client and the server, and registers the request. On success
// *handle is the server's stack handle.
static PendingRef Register(veldir_result_cb VELDIR_CLIENT::*callback, uintptr_t requestID,
                           const char *udn, const char *objectID, uint32_t startingIndex,
                           uint32_t requestedCount, void *userData, UPNPAPI_HANDLE *handle) {
    PendingRef ref{nullptr, 0};
    veldir_lock();
    if (veldir_client.initialised == 1 && veldir_client.*callback != nullptr) {
        MEDIA_DEVICE *device = MEDIA_DEVICE_get_by_udn(udn);
        if (device != nullptr) {
            ref.request = MEDIA_REQUEST_new(requestID, objectID, udn, startingIndex, requestedCount,
                                            userData);
            if (ref.request != nullptr) {
                ref.serial = SerialOf(ref.request);
                *handle = device->handle;
            }
        }
    }
    veldir_unlock();
    return ref;
}

// "%u" in full for every 32-bit value.
struct DecimalText {
    char text[12];
    explicit DecimalText(uint32_t value) { snprintf(text, sizeof text, "%u", value); }
};

namespace {

// What each combination of the three browse option bits sends.
struct BrowseChoice {
    const char *browseFlag;
    const char *sortCriteria;
    bool metadata;
};

constexpr BrowseChoice kBrowseChoices[8] = {
    {"BrowseDirectChildren", nullptr, false},
    {"BrowseDirectChildren", "+upnp:originalTrackNumber", false},
    {"BrowseDirectChildren", "+dc:title", false},
    {"BrowseDirectChildren", "+dc:title", false},
    {"BrowseMetadata", nullptr, true},
    {"BrowseMetadata", nullptr, true},
    {"BrowseMetadata", nullptr, true},
    {"BrowseMetadata", nullptr, true},
};
static_assert((BROWSE_SORT_TRACK | BROWSE_SORT_TITLE | BROWSE_METADATA) == 7);

}  // namespace

int veldir_browse_ex(uintptr_t requestID, const char *udn, const char *objectID,
                     uint32_t startingIndex, uint32_t requestedCount, int flags, void *userData) {
    UPNPAPI_HANDLE handle = nullptr;
    PendingRef ref = Register(&VELDIR_CLIENT::browse_result, requestID, udn, objectID,
                              startingIndex, requestedCount, userData, &handle);
    if (ref.request == nullptr) return -1;

    const BrowseChoice &choice = kBrowseChoices[flags & 7];
    // The registered request keeps the application's numbers even when a
    // metadata browse sends "0" and "0".
    DecimalText start(choice.metadata ? 0 : startingIndex);
    DecimalText count(choice.metadata ? 0 : requestedCount);
    int result = browse_request(handle, objectID, choice.browseFlag, "*", start.text, count.text,
                                choice.sortCriteria);
    return result == -1 ? Withdraw(ref) : result;
}

// Registers a search request and sends it with the criteria that build makes.
template <class Build>
static int SendSearch(uintptr_t requestID, const char *udn, const char *containerID,
                      uint32_t startingIndex, uint32_t requestedCount, void *userData,
                      Build build) {
    UPNPAPI_HANDLE handle = nullptr;
    PendingRef ref = Register(&VELDIR_CLIENT::search_result, requestID, udn, containerID,
                              startingIndex, requestedCount, userData, &handle);
    if (ref.request == nullptr) return -1;
    DecimalText start(startingIndex);
    DecimalText count(requestedCount);
    char *criteria = build();
    if (criteria == nullptr) return Withdraw(ref);
    int result = search_request(handle, requestID, containerID, "*", start.text, count.text,
                                criteria, nullptr);
    VELDIR_FREE(criteria);
    return result == -1 ? Withdraw(ref) : result;
}

int veldir_search(uintptr_t requestID, const char *udn, const char *containerID, uint8_t mediaType,
                  const char *text, uint32_t startingIndex, uint32_t requestedCount,
                  void *userData) {
    // The templates need a text; a missing one is refused like a missing title.
    if (text == nullptr) return -1;
    return SendSearch(requestID, udn, containerID, startingIndex, requestedCount, userData,
                      [&] { return BuildSearchCriteria(mediaType, text); });
}

int veldir_music_title_search(uintptr_t requestID, const char *udn, const char *containerID,
                              const char *title, const char *artist, const char *album,
                              uint32_t startingIndex, uint32_t requestedCount, void *userData) {
    if (title == nullptr) return -1;
    return SendSearch(requestID, udn, containerID, startingIndex, requestedCount, userData,
                      [&] { return BuildTitleCriteria(title, artist, album); });
}

int veldir_delete_request(uintptr_t requestID) {
    veldir_lock();
    MEDIA_REQUEST *found = Unlink(&veldir_client.request_list,
                                  [&](MEDIA_REQUEST *r) { return r->requestID == requestID; });
    veldir_unlock();
    if (found == nullptr) return -1;
    MEDIA_REQUEST_free(found);
    return 0;
}

// Serves every pending request that matches one answer. The matching
// requests are taken out of the list first, and each unlinked record is its
// own note of requestID and userData, so that serving needs no memory and no
// request can vanish unanswered.
template <class Match>
static int ServeAnswer(veldir_result_cb VELDIR_CLIENT::*callback, int status, const char *udn,
                       const char *objectID, BrowseResult *browseResult, Match match) {
    if (udn == nullptr || objectID == nullptr) return -1;
    uint32_t start =
        browseResult != nullptr ? static_cast<uint32_t>(browseResult->startingIndex) : 0;
    uint32_t count =
        browseResult != nullptr ? static_cast<uint32_t>(browseResult->requestedCount) : 0;
    veldir_lock();
    veldir_result_cb report = veldir_client.*callback;
    if (report == nullptr) {
        veldir_unlock();
        return -1;
    }
    MEDIA_REQUEST *served = TakeAll(&veldir_client.request_list, [&](const MEDIA_REQUEST *r) {
        return match(r) && strcmp(r->objectID, objectID) == 0 && strcmp(r->udn, udn) == 0 &&
               (start == 0 || r->startingIndex == start) &&
               (count == 0 || r->requestedCount == count);
    });
    veldir_unlock();

    Drain(served, [&](MEDIA_REQUEST *r) {
        report(status, r->requestID, udn, objectID, status == 0 ? browseResult : nullptr,
               r->userData);
        MEDIA_REQUEST_free(r);
    });
    return 0;
}

int veldir_browse_response(int status, const char *udn, const char *objectID,
                           BrowseResult *browseResult) {
    // The Browse action carries no request identifier: one answer serves
    // every pending request with the same server, object and paging.
    return ServeAnswer(&VELDIR_CLIENT::browse_result, status, udn, objectID, browseResult,
                       [](const MEDIA_REQUEST *) { return true; });
}

int veldir_search_response(int status, uintptr_t requestID, const char *udn,
                           const char *containerID, BrowseResult *browseResult) {
    return ServeAnswer(&VELDIR_CLIENT::search_result, status, udn, containerID, browseResult,
                       [&](const MEDIA_REQUEST *r) { return r->requestID == requestID; });
}

// ---------------------------------------------------------------------------
// Search criteria
// ---------------------------------------------------------------------------

namespace {

constexpr size_t kCriteriaSize = 1024;

// Templates by media type; "%s" marks the escaped text. Quotes are written as
// entities because the criteria travels as XML text.
constexpr const char *kSearchTemplates[] = {
    nullptr,
    "upnp:class = &quot;object.container.album.musicAlbum&quot; and dc:title contains "
    "&quot;%s&quot; and @refID exists false",
    "upnp:class = &quot;object.container.person.musicArtist&quot; and dc:title contains "
    "&quot;%s&quot; and @refID exists false",
    "upnp:class derivedfrom &quot;object.item.audioItem&quot; and @refID exists false and "
    "dc:title contains &quot;%s&quot;",
    "upnp:class derivedfrom  &quot;object.item.audioItem&quot; and @refID exists false and "
    "(dc:title contains &quot;%s&quot; or upnp:artist contains  &quot;%s&quot; or upnp:album "
    "contains &quot;%s&quot;)",
    "upnp:class derivedfrom &quot;object.item.videoItem&quot; and @refID exists false and "
    "dc:title contains &quot;%s&quot;",
    "upnp:class derivedfrom &quot;object.item.imageItem.photo&quot; and @refID exists false and "
    "dc:title contains &quot;%s&quot;",
};
constexpr size_t kSearchTypes = sizeof kSearchTemplates / sizeof kSearchTemplates[0];
static_assert(kSearchTypes == SEARCH_TYPE_PHOTO + 1);

// Title templates, indexed by (artist present) * 2 + (album present).
constexpr const char *kTitleTemplates[4] = {
    "upnp:class derivedfrom  &quot;object.item.audioItem&quot; and @refID exists false and "
    "dc:title = &quot;%s&quot;",
    "upnp:class derivedfrom  &quot;object.item.audioItem&quot; and @refID exists false and "
    "dc:title = &quot;%s&quot; and upnp:album = &quot;%s&quot;",
    "upnp:class derivedfrom  &quot;object.item.audioItem&quot; and @refID exists false and "
    "dc:title = &quot;%s&quot; and upnp:artist = &quot;%s&quot;",
    "upnp:class derivedfrom  &quot;object.item.audioItem&quot; and @refID exists false and "
    "dc:title = &quot;%s&quot; and upnp:artist = &quot;%s&quot; and upnp:album = &quot;%s&quot;",
};

// Fills tmpl into buf (size bytes, always terminated), replacing each "%s"
// by the next of args; the result is cut at size - 1 characters.
void FillTemplate(char *buf, size_t size, const char *tmpl, const char *const *args, size_t nargs) {
    size_t out = 0, used = 0;
    auto put = [&](char ch) {
        if (out + 1 < size) buf[out++] = ch;
    };
    for (const char *p = tmpl; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            const char *arg = used < nargs && args[used] != nullptr ? args[used] : "";
            ++used;
            for (; *arg != '\0'; ++arg) put(*arg);
            ++p;
        } else {
            put(*p);
        }
    }
    buf[out] = '\0';
}

bool Present(const char *text) {
    return text != nullptr && text[0] != '\0';
}

}  // namespace

// Returns the text to insert: NULL for a missing or empty text; otherwise
// the text with the search grammar's escapes ('"' as \" and '\' as \\, so
// that no text can end its quoted value early) and then XML-escaped. Any
// copy made is left in *slot for the caller to release. For a non-empty
// text, NULL means that memory ran out.
const char *EscapeSearchText(const char *text, char **slot) {
    *slot = nullptr;
    if (!Present(text)) return nullptr;
    size_t extra = 0;
    for (const char *p = text; *p != '\0'; ++p)
        if (*p == '"' || *p == '\\') ++extra;
    char *quoted = nullptr;
    const char *plain = text;
    if (extra != 0) {
        size_t len = strlen(text);
        quoted = static_cast<char *>(slab_dcalloc(1, len + extra + 1, VELDIR_SOURCE, __LINE__));
        if (quoted == nullptr) return nullptr;
        char *w = quoted;
        for (const char *p = text; *p != '\0'; ++p) {
            if (*p == '"' || *p == '\\') *w++ = '\\';
            *w++ = *p;
        }
        *w = '\0';
        plain = quoted;
    }
    char *escaped = MiniXML_escape_chars(plain);
    if (escaped == nullptr) {
        // Nothing needed escaping, unless the escape failed for want of memory.
        if (strpbrk(plain, "&<>\"'") != nullptr) {
            if (quoted != nullptr) VELDIR_FREE(quoted);
            return nullptr;
        }
        *slot = quoted;
        return plain;
    }
    if (quoted != nullptr) VELDIR_FREE(quoted);
    *slot = escaped;
    return escaped;
}

char *BuildSearchCriteria(uint8_t mediaType, const char *text) {
    if (mediaType >= kSearchTypes || kSearchTemplates[mediaType] == nullptr) return nullptr;
    char *slot = nullptr;
    const char *insert = EscapeSearchText(text, &slot);
    if (insert == nullptr && Present(text)) return nullptr;
    char buf[kCriteriaSize];
    const char *args[3] = {insert, insert, insert};
    FillTemplate(buf, sizeof buf, kSearchTemplates[mediaType], args, 3);
    if (slot != nullptr) VELDIR_FREE(slot);
    return VELDIR_STRDUP(buf);
}

char *BuildTitleCriteria(const char *title, const char *artist, const char *album) {
    if (title == nullptr) return nullptr;
    char *slots[3] = {nullptr, nullptr, nullptr};
    const char *insert[3] = {EscapeSearchText(title, &slots[0]),
                             EscapeSearchText(artist, &slots[1]),
                             EscapeSearchText(album, &slots[2])};
    const char *texts[3] = {title, artist, album};
    bool failed = false;
    for (int i = 0; i < 3; ++i)
        if (insert[i] == nullptr && Present(texts[i])) failed = true;

    char buf[kCriteriaSize];
    buf[0] = '\0';
    if (!failed && insert[0] != nullptr) {
        const char *args[3];
        size_t nargs = 0;
        for (const char *arg : insert)
            if (arg != nullptr) args[nargs++] = arg;
        FillTemplate(buf, sizeof buf,
                     kTitleTemplates[(Present(artist) ? 2 : 0) + (Present(album) ? 1 : 0)], args,
                     nargs);
    }
    char *result = failed ? nullptr : VELDIR_STRDUP(buf);
    for (char *slot : slots)
        if (slot != nullptr) VELDIR_FREE(slot);
    return result;
}

// The request registry and the query functions: registration with the rule
// for equal requests, deletion, the browse and search calls, and the serving
// of an answer to the requests it matches.
#define VELDIR_SOURCE "veldir"

#include "requests.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "client.h"
#include "criteria.h"
#include "list.h"
#include "servers.h"
#include "veldir_alloc.h"

using veldir_list::AppendAtTail;
using veldir_list::Drain;
using veldir_list::Find;
using veldir_list::TakeAll;
using veldir_list::Unlink;

namespace {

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

namespace {

unsigned long long SerialOf(const MEDIA_REQUEST *request) {
    return reinterpret_cast<const MEDIA_REQUEST_SLOT *>(request)->serial;
}

bool OnServer(const MEDIA_REQUEST *request, const char *udn) {
    return strcmp(request->udn, udn) == 0;
}

}  // namespace

MEDIA_REQUEST *MEDIA_REQUEST_new(uintptr_t requestID, const char *objectID, const char *udn,
                                 uint32_t startingIndex, uint32_t requestedCount, void *userData) {
    if (objectID == nullptr || udn == nullptr) return nullptr;
    // A zero in the new request matches any value; a zero in a registered
    // request matches only zero.
    auto equal = [&](const MEDIA_REQUEST *r) {
        return r->requestID == requestID && strcmp(r->objectID, objectID) == 0 &&
               OnServer(r, udn) && (startingIndex == 0 || r->startingIndex == startingIndex) &&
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

unsigned long long MEDIA_REQUEST_newest() {
    return request_serial;
}

MEDIA_REQUEST *MEDIA_REQUEST_take_first_on(const char *udn, unsigned long long newest) {
    return Unlink(&veldir_client.request_list, [&](const MEDIA_REQUEST *r) {
        return SerialOf(r) <= newest && OnServer(r, udn);
    });
}

MEDIA_REQUEST *MEDIA_REQUEST_take_all_on(const char *udn) {
    return TakeAll(&veldir_client.request_list,
                   [&](const MEDIA_REQUEST *r) { return OnServer(r, udn); });
}

MEDIA_REQUEST *MEDIA_REQUEST_take_all() {
    MEDIA_REQUEST *all = veldir_client.request_list;
    veldir_client.request_list = nullptr;
    return all;
}

void MEDIA_REQUEST_fail(MEDIA_REQUEST *request, veldir_result_cb report) {
    if (report != nullptr)
        report(-1, request->requestID, request->udn, request->objectID, nullptr, request->userData);
    MEDIA_REQUEST_free(request);
}

namespace {

// Withdraws a request whose action could not be sent, and returns what the
// caller returns. The request may have gone already while the lock was let
// go: an answer to an equal request, its server's departure or a deletion
// served it, so it must not also be refused.
int Withdraw(PendingRef ref) {
    veldir_lock();
    MEDIA_REQUEST *found = Unlink(&veldir_client.request_list, [&](const MEDIA_REQUEST *r) {
        return r == ref.request && SerialOf(r) == ref.serial;
    });
    veldir_unlock();
    if (found == nullptr) return 0;
    MEDIA_REQUEST_free(found);
    return -1;
}

// Checks the client and the server, and registers the request. On success
// *handle is the server's stack handle.
PendingRef Register(veldir_result_cb VELDIR_CLIENT::*callback, uintptr_t requestID, const char *udn,
                    const char *objectID, uint32_t startingIndex, uint32_t requestedCount,
                    void *userData, UPNPAPI_HANDLE *handle) {
    PendingRef ref{nullptr, 0};
    veldir_lock();
    MEDIA_DEVICE *device = veldir_client.initialised == 1 && veldir_client.*callback != nullptr
                               ? MEDIA_DEVICE_get_by_udn(udn)
                               : nullptr;
    if (device != nullptr)
        ref.request =
            MEDIA_REQUEST_new(requestID, objectID, udn, startingIndex, requestedCount, userData);
    if (ref.request != nullptr) {
        ref.serial = SerialOf(ref.request);
        *handle = device->handle;
    }
    veldir_unlock();
    return ref;
}

// "%u" in full for every 32-bit value.
struct DecimalText {
    char text[12];
    explicit DecimalText(uint32_t value) { snprintf(text, sizeof text, "%u", value); }
};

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

// Registers a search request and sends it with the criteria that build makes.
template <class Build>
int SendSearch(uintptr_t requestID, const char *udn, const char *containerID,
               uint32_t startingIndex, uint32_t requestedCount, void *userData, Build build) {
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

// Serves every pending request that matches one answer. The matching
// requests are taken out of the list first, and each unlinked record is its
// own note of requestID and userData, so that serving needs no memory and no
// request can vanish unanswered.
template <class Match>
int ServeAnswer(veldir_result_cb VELDIR_CLIENT::*callback, int status, const char *udn,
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
        return match(r) && strcmp(r->objectID, objectID) == 0 && OnServer(r, udn) &&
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
    MEDIA_REQUEST *found = Unlink(&veldir_client.request_list, [&](const MEDIA_REQUEST *r) {
        return r->requestID == requestID;
    });
    veldir_unlock();
    if (found == nullptr) return -1;
    MEDIA_REQUEST_free(found);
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

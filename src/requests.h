// The request registry: the pending browse and search requests.
#pragma once

#include <stdint.h>

#include "veldir.h"

// One pending browse or search request, in veldir_client.request_list in
// the order of registration. The record has no kind: the matching rules look
// only at the fields they name.
struct MEDIA_REQUEST {
    MEDIA_REQUEST *next;
    uintptr_t requestID;
    char *objectID;
    char *udn;
    uint32_t startingIndex;
    uint32_t requestedCount;
    void *userData;
};

// Registers a request unless an equal one is pending; NULL then, and for a
// missing text or no memory. The caller holds the lock.
MEDIA_REQUEST *MEDIA_REQUEST_new(uintptr_t requestID, const char *objectID, const char *udn,
                                 uint32_t startingIndex, uint32_t requestedCount, void *userData);
// Releases the record and its texts; does not touch the list. Lock not needed.
void MEDIA_REQUEST_free(MEDIA_REQUEST *request);

// For a server's departure; the caller holds the lock. Every request is
// numbered as it is registered: the number of the newest so far (0 before
// the first); the oldest request on udn numbered up to newest, taken out of
// the list (NULL when there is none); and every request on udn, taken out
// as a list of their own in their order.
unsigned long long MEDIA_REQUEST_newest();
MEDIA_REQUEST *MEDIA_REQUEST_take_first_on(const char *udn, unsigned long long newest);
MEDIA_REQUEST *MEDIA_REQUEST_take_all_on(const char *udn);
// For the end of a stop; the caller holds the lock: every request, taken out
// as a list of their own in their order.
MEDIA_REQUEST *MEDIA_REQUEST_take_all();

// Answers a request that will get no answer of its server (it departed, or
// the client stopped) with status -1 through report, when set, and releases
// it. The request list records no kind: a search request is answered
// through the browse callback too. Lock not held.
void MEDIA_REQUEST_fail(MEDIA_REQUEST *request, veldir_result_cb report);

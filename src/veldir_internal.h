// Client state, server registry, request registry and search criteria.
#pragma once

#include <stdint.h>

#include "upnpapi.h"
#include "veldir.h"

// One present media server.
struct MEDIA_DEVICE {
    MEDIA_DEVICE *next;
    char *udn;
    UPNPAPI_HANDLE handle;
};

// One pending browse or search request. The record has no kind: the
// matching rules look only at the fields they name.
struct MEDIA_REQUEST {
    MEDIA_REQUEST *next;
    uintptr_t requestID;
    char *objectID;
    char *udn;
    uint32_t startingIndex;
    uint32_t requestedCount;
    void *userData;
};

// The process-wide client state. Every member is protected by the library's
// lock (veldir_lock); no application callback runs while it is held.
struct VELDIR_CLIENT {
    UPNPAPI_HANDLE client_handle;
    char *welcome_ips;
    MEDIA_DEVICE *device_list;
    MEDIA_REQUEST *request_list;
    veldir_device_added_cb device_added;
    veldir_device_removed_cb device_removed;
    veldir_result_cb browse_result;
    veldir_result_cb search_result;
    veldir_device_notice_cb device_notice;
    void *context;
    int sync_mode;
    veldir_done_cb done;
    int initialised;
};

extern VELDIR_CLIENT veldir_client;

// The library's one lock. Not recursive: nothing that runs under it calls out.
void veldir_lock();
void veldir_unlock();

// The server identification text composed at start ("host UPnP/1.0 ...").
extern char veldir_server_id[256];

// Stack callbacks of the server registry.
void DeviceAdded(UPNPAPI_HANDLE handle, const UPNPAPI_DEVICE_DESC *desc);
void DeviceRemoved(UPNPAPI_HANDLE handle);
void DeviceNotice(UPNPAPI_HANDLE handle, uintptr_t unused, uintptr_t notice_a, uintptr_t notice_b);
// Completion routine of an asynchronous shutdown.
void DeinitDone(UPNPAPI_HANDLE client, void *context);

// Registry lookups; the caller holds the lock.
MEDIA_DEVICE *MEDIA_DEVICE_get_by_udn(const char *udn);

// Request registry; the caller holds the lock.
MEDIA_REQUEST *MEDIA_REQUEST_new(uintptr_t requestID, const char *objectID, const char *udn,
                                 uint32_t startingIndex, uint32_t requestedCount, void *userData);
// Releases the record and its texts; does not touch the list. Lock not needed.
void MEDIA_REQUEST_free(MEDIA_REQUEST *request);

// Search criteria. Results are owned by the caller (VELDIR_FREE).
char *BuildSearchCriteria(uint8_t mediaType, const char *text);
const char *EscapeSearchText(const char *text, char **slot);
char *BuildTitleCriteria(const char *title, const char *artist, const char *album);

// The process-wide client state and the library's one lock.
#pragma once

#include "upnpapi.h"
#include "veldir.h"

struct MEDIA_DEVICE;
struct MEDIA_REQUEST;

// Every member is protected by the library's lock (veldir_lock); no
// application callback runs while it is held.
struct VELDIR_CLIENT {
    UPNPAPI_HANDLE client_handle;
    char *welcome_ips;
    MEDIA_DEVICE *device_list;    // servers.h
    MEDIA_REQUEST *request_list;  // requests.h
    veldir_device_added_cb device_added;
    veldir_device_removed_cb device_removed;
    veldir_result_cb browse_result;
    veldir_result_cb search_result;
    veldir_device_notice_cb device_notice;
    void *context;
    int sync_mode;
    veldir_done_cb done;
    int initialised;
    // 1 from veldir_deinit until the stack has stopped: no request is taken
    // and no start either, while the callbacks stay for what the stack
    // reports as it stops (departures, answers).
    int stopping;
    // 1 when the stop was asked while the start had not returned the
    // stack's handle yet (from a callback of a stack still starting): the
    // start asks for it then.
    int stop_deferred;
};

extern VELDIR_CLIENT veldir_client;

// The library's one lock. Not recursive: nothing that runs under it calls out.
void veldir_lock();
void veldir_unlock();

// The server identification text composed at start ("host UPnP/1.0 ...").
extern char veldir_server_id[256];

// Completion routine of an asynchronous shutdown.
void DeinitDone(UPNPAPI_HANDLE client, void *context);

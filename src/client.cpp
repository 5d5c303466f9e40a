// The client's start and stop, its settings, and the library's lock.
#define VELDIR_SOURCE "veldir"

#include "client.h"

#include <pthread.h>
#include <stdio.h>

#include "list.h"
#include "nbase.h"
#include "requests.h"
#include "servers.h"
#include "veldir_alloc.h"

VELDIR_CLIENT veldir_client;
int32_t dbg_msg_veldir = -1;
uint32_t threadid = 0;
char veldir_server_id[256];

namespace {

pthread_mutex_t veldir_mutex = PTHREAD_MUTEX_INITIALIZER;

constexpr const char kMediaServerType[] = "urn:schemas-upnp-org:device:MediaServer:1";
constexpr const char kServerProduct[] = "UPnP/1.0 ZELVO MediaRenderer 1.0";

// The application's callbacks, stored together and cleared together.
struct Callbacks {
    veldir_device_added_cb device_added;
    veldir_device_removed_cb device_removed;
    veldir_result_cb browse_result;
    veldir_result_cb search_result;
    veldir_device_notice_cb device_notice;
};

void Install(VELDIR_CLIENT &c, const Callbacks &callbacks) {
    c.device_added = callbacks.device_added;
    c.device_removed = callbacks.device_removed;
    c.browse_result = callbacks.browse_result;
    c.search_result = callbacks.search_result;
    c.device_notice = callbacks.device_notice;
}

int StackMode(int sync_mode, int stack_option) {
    int mode = UPNPAPI_MODE_CONTROL_POINT | UPNPAPI_MODE_DEVICE_TRACKING;
    if (sync_mode != 0) mode |= UPNPAPI_MODE_SYNC_SHUTDOWN;
    if (stack_option != 0) mode |= UPNPAPI_MODE_LOOPBACK;
    return mode;
}

}  // namespace

void veldir_lock() {
    pthread_mutex_lock(&veldir_mutex);
}
void veldir_unlock() {
    pthread_mutex_unlock(&veldir_mutex);
}

namespace {

// Ends a stop once the stack has stopped, or could not be asked to: the
// requests still pending are answered with -1, once each, and the client is
// stopped for good, so that it may be started again from here on, from
// inside done too. Returns the done routine of the stop.
veldir_done_cb FinishStop() {
    VELDIR_CLIENT &c = veldir_client;
    veldir_lock();
    MEDIA_REQUEST *left = MEDIA_REQUEST_take_all();
    const veldir_result_cb browse_result = c.browse_result;
    const veldir_done_cb done = c.done;
    Install(c, {});
    c.context = nullptr;
    c.stopping = 0;
    c.stop_deferred = 0;
    veldir_unlock();
    veldir_list::Drain(left,
                       [browse_result](MEDIA_REQUEST *r) { MEDIA_REQUEST_fail(r, browse_result); });
    return done;
}

// Asks the stack to stop. Inside a callback it cannot wait for the thread
// the call runs on and refuses a synchronous stop, which is then
// asynchronous. A stop that completes through DeinitDone finishes there.
void AskStop(UPNPAPI_HANDLE handle, bool sync) {
    if (sync && UpnpapiCliDeinitializeSync(handle) == 0) {
        FinishStop();
        return;
    }
    if (UpnpapiCliDeinitializeAsync(handle, DeinitDone, nullptr) != 0) FinishStop();
}

}  // namespace

int veldir_init_ex(veldir_device_added_cb device_added, veldir_device_removed_cb device_removed,
                   veldir_result_cb browse_result, veldir_result_cb search_result,
                   veldir_device_notice_cb device_notice, int stack_option, int sync_mode,
                   void *context) {
    VELDIR_CLIENT &c = veldir_client;
    veldir_lock();
    if (dbg_msg_veldir < 0) dbg_msg_veldir = debug_gethandle("veldir");
    // Refused too while a stop has not finished: the stack still runs.
    if (device_added == nullptr || device_removed == nullptr || c.initialised == 1 ||
        c.stopping == 1) {
        veldir_unlock();
        return -1;
    }
    // Stored before the stack starts: servers that it reports while starting
    // are announced already.
    Install(c, {device_added, device_removed, browse_result, search_result, device_notice});
    c.context = context;
    c.sync_mode = sync_mode;
    c.initialised = 1;
    veldir_unlock();

    snprintf(veldir_server_id, sizeof veldir_server_id, "%s %s", nbase_hostname(), kServerProduct);
    UpnpapiCliSetUserAgent(veldir_server_id);

    int error = 0;
    UPNPAPI_HANDLE handle =
        UpnpapiCliInitializeEx2(kMediaServerType, "IPv4", StackMode(sync_mode, stack_option),
                                DeviceAdded, DeviceRemoved, DeviceNotice, nullptr, &error);
    veldir_lock();
    const bool stop_now = c.stop_deferred == 1;
    if (error != 0) {
        Install(c, {});
        c.initialised = 0;
        c.stopping = 0;
        c.stop_deferred = 0;
    } else if (!stop_now) {
        c.client_handle = handle;
    }
    veldir_unlock();
    // Stopped from a callback while it started: the stop it asked for, as
    // from a callback, asynchronous.
    if (error == 0 && stop_now) AskStop(handle, false);
    return error == 0 ? 0 : -1;
}

void veldir_deinit(veldir_done_cb done) {
    VELDIR_CLIENT &c = veldir_client;
    veldir_lock();
    if (c.welcome_ips != nullptr) {
        VELDIR_FREE(c.welcome_ips);
        c.welcome_ips = nullptr;
    }
    // Stopped already, or a stop is under way.
    if (c.initialised != 1) {
        veldir_unlock();
        return;
    }
    // From here no request is taken and no start either; the callbacks stay
    // until the stack has stopped (FinishStop), so that its departures and
    // its answers reach the application as it stops.
    c.done = done;
    c.initialised = 0;
    c.stopping = 1;
    const UPNPAPI_HANDLE handle = c.client_handle;
    c.client_handle = nullptr;
    const bool sync = c.sync_mode != 0;
    if (handle == nullptr) c.stop_deferred = 1;
    veldir_unlock();
    if (handle != nullptr) AskStop(handle, sync);
}

void DeinitDone(UPNPAPI_HANDLE client, void *context) {
    const veldir_done_cb done = FinishStop();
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

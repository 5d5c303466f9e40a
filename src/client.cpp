// The client's start and stop, its settings, and the library's lock.
#define VELDIR_SOURCE "veldir"

#include "client.h"

#include <pthread.h>
#include <stdio.h>

#include "nbase.h"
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
    c.client_handle = handle;
    if (error != 0) {
        Install(c, {});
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
    Install(c, {});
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

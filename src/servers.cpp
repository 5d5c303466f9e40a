// The server registry: arrivals, lookups, notices and departures.
#define VELDIR_SOURCE "veldir"

#include "servers.h"

#include <stddef.h>
#include <string.h>

#include "client.h"
#include "list.h"
#include "minixml.h"
#include "requests.h"
#include "veldir_alloc.h"

using veldir_list::AppendAtTail;
using veldir_list::Drain;
using veldir_list::Find;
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

// The application reads the stack's notice bits through veldir.h's names.
static_assert(int{VELDIR_NOTICE_LOCATION_CHANGED} == int{UPNPAPI_NOTICE_LOCATION_CHANGED});
static_assert(int{VELDIR_NOTICE_BOOTID_CHANGED} == int{UPNPAPI_NOTICE_BOOTID_CHANGED});
static_assert(int{VELDIR_NOTICE_CONTENT_CHANGED} == int{UPNPAPI_NOTICE_CONTENT_CHANGED});

namespace {

MEDIA_DEVICE *DeviceByHandle(UPNPAPI_HANDLE handle) {
    return Find(veldir_client.device_list,
                [&](const MEDIA_DEVICE *d) { return d->handle == handle; });
}

// A copy of text followed by a second NUL: the empty text that a notice's
// udn is followed by when it names no containers.
char *CopyWithEmptyText(const char *text) {
    const size_t length = strlen(text);
    char *copy = VELDIR_CHARS(length + 2);
    if (copy != nullptr) memcpy(copy, text, length);
    return copy;
}

// The udn and, after its NUL, the containers' text, in one block; NULL when
// memory runs out.
char *UdnAndText(const char *udn, const char *text) {
    const size_t udn_bytes = strlen(udn) + 1, text_bytes = strlen(text) + 1;
    char *both = VELDIR_CHARS(udn_bytes + text_bytes);
    if (both == nullptr) return nullptr;
    memcpy(both, udn, udn_bytes);
    memcpy(both + udn_bytes, text, text_bytes);
    return both;
}

// A new record for the server, appended to the registry; NULL when it is
// known already (the first report of a UDN wins, handle included) or memory
// runs out. The caller holds the lock.
MEDIA_DEVICE *Register(UPNPAPI_HANDLE handle, const char *udn) {
    if (MEDIA_DEVICE_get_by_udn(udn) != nullptr) return nullptr;
    MEDIA_DEVICE *device = VELDIR_NEW(MEDIA_DEVICE);
    if (device == nullptr) return nullptr;
    device->handle = handle;
    device->udn = CopyWithEmptyText(udn);
    if (device->udn == nullptr) {
        VELDIR_FREE(device);
        return nullptr;
    }
    AppendAtTail(&veldir_client.device_list, device);
    return device;
}

// Answers the requests that were pending on udn when its departure began
// (registered up to the serial newest) once each, in list order, one at a
// time: a request that the application deletes from inside one of these
// callbacks is not answered after all, and one it registers meanwhile cannot
// keep this loop going.
void AnswerPending(const char *udn, unsigned long long newest, veldir_result_cb browse_result) {
    for (;;) {
        veldir_lock();
        MEDIA_REQUEST *r = MEDIA_REQUEST_take_first_on(udn, newest);
        veldir_unlock();
        if (r == nullptr) return;
        MEDIA_REQUEST_fail(r, browse_result);
    }
}

}  // namespace

MEDIA_DEVICE *MEDIA_DEVICE_get_by_udn(const char *udn) {
    if (udn == nullptr) return nullptr;
    return Find(veldir_client.device_list,
                [&](const MEDIA_DEVICE *d) { return strcmp(d->udn, udn) == 0; });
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
    const bool added = Register(handle, desc->udn) != nullptr;
    // A server reported while the client stops is told too: its departure
    // follows before the stop ends, and the application must not hear of a
    // departure without the arrival.
    const bool running = c.initialised == 1 || c.stopping == 1;
    const bool announce = added && running && desc->friendlyName != nullptr;
    veldir_device_added_cb tell = c.device_added;
    void *context = c.context;
    veldir_unlock();
    if (!announce) return;

    char *icon = desc->iconURL != nullptr ? VELDIR_STRDUP(desc->iconURL) : nullptr;
    if (icon != nullptr) MiniXML_unescape_chars(&icon);
    if (tell != nullptr) tell(desc->udn, desc->friendlyName, icon, desc->ipv4, context);
    if (icon != nullptr) VELDIR_FREE(icon);
}

void DeviceRemoved(UPNPAPI_HANDLE handle) {
    VELDIR_CLIENT &c = veldir_client;
    veldir_lock();
    MEDIA_DEVICE *device = DeviceByHandle(handle);
    if (device == nullptr) {
        veldir_unlock();
        return;
    }
    // While the client stops, the stack reports every server gone: those
    // departures are still told, as the callbacks stay until it has stopped.
    const bool running = c.initialised == 1 || c.stopping == 1;
    const unsigned long long newest = MEDIA_REQUEST_newest();
    veldir_result_cb browse_result = c.browse_result;
    veldir_device_removed_cb removed = c.device_removed;
    void *context = c.context;
    veldir_unlock();

    if (running) AnswerPending(device->udn, newest, browse_result);
    // The record is still registered while the application hears of it.
    if (running && removed != nullptr) removed(device->udn, context);

    // A request registered on this server while the departure was being told
    // (by an application thread, or from inside the callbacks above) is
    // answered once the record is gone and no further one can be registered.
    veldir_lock();
    MEDIA_DEVICE *gone =
        Unlink(&c.device_list, [&](const MEDIA_DEVICE *d) { return d->handle == handle; });
    MEDIA_REQUEST *late =
        running && gone != nullptr ? MEDIA_REQUEST_take_all_on(gone->udn) : nullptr;
    veldir_unlock();
    Drain(late, [browse_result](MEDIA_REQUEST *r) { MEDIA_REQUEST_fail(r, browse_result); });
    if (gone != nullptr) {
        VELDIR_FREE(gone->udn);
        VELDIR_FREE(gone);
    }
}

void DeviceNotice(UPNPAPI_HANDLE handle, uintptr_t text, uintptr_t notice_a, uintptr_t notice_b) {
    veldir_lock();
    MEDIA_DEVICE *device = DeviceByHandle(handle);
    const char *udn = device != nullptr ? device->udn : nullptr;
    veldir_device_notice_cb notice = veldir_client.device_notice;
    void *context = veldir_client.context;
    veldir_unlock();
    if (udn == nullptr || notice == nullptr) return;
    const char *containers = reinterpret_cast<const char *>(text);
    // The record's copy is followed by an empty text already: a content
    // notice without containers, or one whose block cannot be had, tells
    // the change without them.
    char *both = (notice_a & VELDIR_NOTICE_CONTENT_CHANGED) != 0 && containers != nullptr &&
                         containers[0] != '\0'
                     ? UdnAndText(udn, containers)
                     : nullptr;
    notice(both != nullptr ? both : udn, notice_a, notice_b, context);
    if (both != nullptr) VELDIR_FREE(both);
}

// The server registry: the media servers that the stack has reported.
#pragma once

#include <stdint.h>

#include "upnpapi.h"

// One present media server; in veldir_client.device_list in the order in
// which the servers were first reported, one record per UDN.
struct MEDIA_DEVICE {
    MEDIA_DEVICE *next;
    char *udn;  // followed by a second NUL: the empty text after a notice's udn
    UPNPAPI_HANDLE handle;
};

// The stack's device callbacks, handed to it at start.
void DeviceAdded(UPNPAPI_HANDLE handle, const UPNPAPI_DEVICE_DESC *desc);
void DeviceRemoved(UPNPAPI_HANDLE handle);
// text: the stack's ContainerUpdateIDs text of a content notice, or 0.
void DeviceNotice(UPNPAPI_HANDLE handle, uintptr_t text, uintptr_t notice_a, uintptr_t notice_b);

// The present server with this UDN, or NULL; the caller holds the lock.
MEDIA_DEVICE *MEDIA_DEVICE_get_by_udn(const char *udn);

// Placeholder until the network stack lands: refuses to start.
#include "upnpapi.h"
extern "C" {
UPNPAPI_HANDLE UpnpapiCliInitializeEx2(const char *, const char *, int, UpnpapiDeviceAddedCb, UpnpapiDeviceRemovedCb, UpnpapiDeviceNoticeCb, void *, int *error) { if (error) *error = UPNPAPI_ERR_NETWORK; return nullptr; }
int UpnpapiCliDeinitializeSync(UPNPAPI_HANDLE) { return 0; }
int UpnpapiCliDeinitializeAsync(UPNPAPI_HANDLE c, UpnpapiDeinitDoneCb done, void *ctx) { if (done) done(c, ctx); return 0; }
int UpnpapiCliSetAdditionalSearchURLs(UPNPAPI_HANDLE, const char *) { return -1; }
int UpnpapiCliRenewDevices(void) { return -1; }
int UpnpapiCliActionAsync(UPNPAPI_HANDLE, const char *, const ACTION_ARG *, UpnpapiActionCb, void *) { return -1; }
void UpnpapiCliSetUserAgent(const char *) {}
}

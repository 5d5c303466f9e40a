// The C entry points of upnpapi.h: the checks of their arguments, and the
// one stack that runs at a time.
#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "settings.h"
#include "stack.h"
#include "upnpapi.h"

namespace vupnp {
namespace {

// Made on first use and never destroyed: a stack stopping asynchronously
// while the process exits still finds them.
std::mutex &CurrentMutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}
std::shared_ptr<Stack> &CurrentSlot() {  // under CurrentMutex()
    static auto *s = new std::shared_ptr<Stack>;
    return *s;
}

// Why a stack cannot start with these arguments (UPNPAPI_ERR_*), or 0.
int ArgumentError(const char *device_type, const char *family, int mode, UpnpapiDeviceAddedCb added,
                  UpnpapiDeviceRemovedCb removed, const void *reserved) {
    if (device_type == nullptr || device_type[0] == '\0' || strlen(device_type) > 256 ||
        family == nullptr || added == nullptr || removed == nullptr || reserved != nullptr ||
        (mode & UPNPAPI_MODE_CONTROL_POINT) == 0)
        return UPNPAPI_ERR_ARGS;
    if (strcmp(family, "IPv4") != 0) return UPNPAPI_ERR_FAMILY;
    return 0;
}

// What f returns on the running stack when client names it; -1 when it does
// not, or when f runs out of memory.
template <typename F>
int OnClient(UPNPAPI_HANDLE client, F f) {
    try {
        std::shared_ptr<Stack> stack = CurrentStack();
        if (!stack || reinterpret_cast<uintptr_t>(client) != stack->client()) return -1;
        return f(*stack);
    } catch (...) {
        return -1;
    }
}

}  // namespace

std::shared_ptr<Stack> CurrentStack() {
    std::lock_guard<std::mutex> lock(CurrentMutex());
    return CurrentSlot();
}

void ForgetStack(const Stack *stack) {
    std::lock_guard<std::mutex> lock(CurrentMutex());
    if (CurrentSlot().get() == stack) CurrentSlot().reset();
}

}  // namespace vupnp

using vupnp::CurrentMutex;
using vupnp::CurrentSlot;
using vupnp::CurrentStack;
using vupnp::Stack;

extern "C" {

UPNPAPI_HANDLE UpnpapiCliInitializeEx2(const char *device_type, const char *family, int mode,
                                       UpnpapiDeviceAddedCb added, UpnpapiDeviceRemovedCb removed,
                                       UpnpapiDeviceNoticeCb notice, void *reserved, int *error) {
    int unused = 0;
    int &err = error != nullptr ? *error : unused;
    int refused = error == nullptr
                      ? UPNPAPI_ERR_ARGS
                      : vupnp::ArgumentError(device_type, family, mode, added, removed, reserved);
    if (refused != 0) {
        err = refused;
        return nullptr;
    }
    static std::once_flag curl_once;
    try {
        std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        std::lock_guard<std::mutex> lock(CurrentMutex());
        if (CurrentSlot()) {
            err = UPNPAPI_ERR_RUNNING;
            return nullptr;
        }
        auto stack = std::make_shared<Stack>(device_type, mode, added, removed, notice);
        // Published before the threads run: a device reported at once can be
        // asked at once.
        CurrentSlot() = stack;
        int result = stack->Start();
        if (result != 0) {
            CurrentSlot().reset();
            err = result;
            return nullptr;
        }
        return reinterpret_cast<UPNPAPI_HANDLE>(stack->client());
    } catch (...) {
        std::lock_guard<std::mutex> lock(CurrentMutex());
        CurrentSlot().reset();
        err = UPNPAPI_ERR_RESOURCES;
        return nullptr;
    }
}

int UpnpapiCliDeinitializeSync(UPNPAPI_HANDLE client) {
    return vupnp::OnClient(client, [](Stack &s) { return s.Deinit(true, nullptr, nullptr); });
}

int UpnpapiCliDeinitializeAsync(UPNPAPI_HANDLE client, UpnpapiDeinitDoneCb done, void *context) {
    return vupnp::OnClient(client, [&](Stack &s) { return s.Deinit(false, done, context); });
}

int UpnpapiCliSetAdditionalSearchURLs(UPNPAPI_HANDLE client, const char *urls) {
    return vupnp::OnClient(client, [&](Stack &s) { return s.SetUrls(urls); });
}

int UpnpapiCliRenewDevices(void) {
    try {
        std::shared_ptr<Stack> stack = CurrentStack();
        return stack ? stack->Renew() : -1;
    } catch (...) {
        return -1;
    }
}

int UpnpapiCliActionAsync(UPNPAPI_HANDLE device, const char *action, const ACTION_ARG *args,
                          UpnpapiActionCb callback, void *context) {
    try {
        std::shared_ptr<Stack> stack = CurrentStack();
        if (!stack) return -1;
        return stack->Action(reinterpret_cast<uintptr_t>(device), action, args, callback, context);
    } catch (...) {
        return -1;
    }
}

void UpnpapiCliSetUserAgent(const char *agent) {
    try {
        vupnp::SetAgent(agent);
    } catch (...) {
    }
}

void UpnpapiCliSetLimits(const UPNPAPI_LIMITS *limits) {
    try {
        vupnp::SetLimits(limits);
    } catch (...) {
    }
}

int UpnpapiCliGetStats(UPNPAPI_STATS *stats) {
    try {
        std::shared_ptr<Stack> stack = CurrentStack();
        if (!stack || stats == nullptr) return -1;
        stack->Stats(stats);
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // extern "C"

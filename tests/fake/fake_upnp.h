// A fake UPnP stack for the library's tests. It records every call with its
// arguments, and lets a test report devices, deliver action answers (on the
// test's thread, on a thread of its own, or at once inside the action call),
// refuse actions, fail the start, and complete an asynchronous shutdown. As
// the real stack, it refuses a synchronous shutdown asked from inside one
// of its callbacks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "upnpapi.h"

namespace fake_upnp {

struct InitCall {
    std::string device_type;
    std::string family;
    int mode = 0;
    UpnpapiDeviceAddedCb added = nullptr;
    UpnpapiDeviceRemovedCb removed = nullptr;
    UpnpapiDeviceNoticeCb notice = nullptr;
    void *reserved = nullptr;
};

struct ActionCall {
    UPNPAPI_HANDLE device = nullptr;
    std::string action;
    std::vector<std::pair<std::string, std::string>> args;  // in sending order
    UpnpapiActionCb callback = nullptr;
    void *context = nullptr;
    bool accepted = false;
    bool answered = false;

    // The value of the named argument, or nothing.
    std::optional<std::string> Arg(const std::string &name) const;
};

// One out-argument; a missing name or value stands for a NULL field.
struct OutArg {
    std::optional<std::string> name;
    std::optional<std::string> value;
};
using OutArgs = std::vector<OutArg>;

// Forgets every record and setting (call at the start of each test).
void Reset();

// --- settings ---------------------------------------------------------------
// The error code that the next UpnpapiCliInitializeEx2 sets (0: success).
void SetInitError(int error);
// The result of UpnpapiCliActionAsync (nonzero refuses the action).
void SetActionResult(int result);
// Called inside UpnpapiCliActionAsync for every accepted action, with its
// index, after it was recorded: may answer it at once or start a thread.
void SetOnAction(std::function<void(size_t index)> hook);
// Called inside UpnpapiCliInitializeEx2 once it has taken the callbacks,
// before it returns: a stack that reports devices while it starts.
void SetOnInit(std::function<void()> hook);
// Called inside an accepted UpnpapiCliDeinitializeSync before it returns:
// what the stack reports as it stops (answers, departures).
void SetOnSyncShutdown(std::function<void()> hook);
// With at_once, UpnpapiCliDeinitializeAsync calls its completion routine
// before it returns, as a stack with nothing left to do may.
void SetAsyncShutdownAtOnce(bool at_once);
// The client handle that UpnpapiCliInitializeEx2 returns.
UPNPAPI_HANDLE ClientHandle();

// --- what was called ----------------------------------------------------------
std::vector<InitCall> Inits();
int DeinitSyncCalls();  // refused ones too
int DeinitSyncRefused();
int DeinitAsyncCalls();
int RenewCalls();
std::string UserAgent();
// Every UpnpapiCliSetAdditionalSearchURLs: (client handle, urls or nothing).
std::vector<std::pair<UPNPAPI_HANDLE, std::optional<std::string>>> AdditionalUrls();
std::vector<ActionCall> Actions();
size_t ActionCount();
ActionCall Action(size_t index);

// --- driving the library ------------------------------------------------------
// Reports through the callbacks of the last UpnpapiCliInitializeEx2, on the
// calling thread.
void AddDevice(UPNPAPI_HANDLE device, const UPNPAPI_DEVICE_DESC *desc);
void RemoveDevice(UPNPAPI_HANDLE device);
void Notice(UPNPAPI_HANDLE device, uintptr_t notice_a, uintptr_t notice_b,
            const char *text = nullptr);

// Answers accepted action `index` on the calling thread; returns the
// callback's result. An action is answered at most once (a second answer is
// a test failure, reported by returning INT_MIN).
int Respond(size_t index, int status, const OutArgs &out);
// The same on a thread of the fake's own, waiting until it has run.
int RespondOnThread(size_t index, int status, const OutArgs &out);
// As Respond, but hands the callback this device handle and context in
// place of the recorded ones: answers that a correct stack never gives.
int RespondAs(size_t index, UPNPAPI_HANDLE device, void *context, int status, const OutArgs &out);
// Indexes of the accepted actions that have not been answered yet.
std::vector<size_t> Unanswered();
// A typical answer: Result, NumberReturned, TotalMatches, UpdateID.
OutArgs Answer(const std::string &result, int numberReturned, int totalMatches);

// Calls the completion routine of the last UpnpapiCliDeinitializeAsync.
void CompleteAsyncShutdown();

// A description record with the fields the library reads; texts must outlive
// the record's use.
struct Description {
    std::string friendlyName = "Test Server";
    std::string udn = "uuid:test-0001";
    std::optional<std::string> iconURL;
    uintptr_t ipv4 = 0x0100007f;
    bool service = true;
    bool has_friendly_name = true;
    bool has_udn = true;

    UPNPAPI_DEVICE_DESC Record() const;
};

}  // namespace fake_upnp

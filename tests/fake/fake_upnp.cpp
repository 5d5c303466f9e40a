/*
 * Stands in for the UPnP client stack in tests: the extern "C" functions record what the library
 * asks for, and the functions in fake_upnp let a test read those records and play the stack's
 * part. Both sides meet in one State behind a mutex. An initialization stores the callbacks that
 * device events later use, and an accepted action stays pending until a response claims it by
 * index. Callbacks and hooks are copied out under the lock and run after it is released, so they
 * may call back into the fake. Reset returns the shared state to its starting values between
 * tests.
 */
#include "fake_upnp.h"

#include <climits>
#include <mutex>
#include <thread>

namespace fake_upnp {
namespace {

struct State {
    std::mutex mutex;
    int init_error = 0;
    int action_result = 0;
    std::function<void(size_t)> on_action;
    std::function<void()> on_init;
    std::function<void()> on_sync_shutdown;
    bool async_at_once = false;
    std::vector<InitCall> inits;
    int deinit_sync = 0;
    int deinit_sync_refused = 0;
    int deinit_async = 0;
    int renew = 0;
    std::string user_agent;
    UpnpapiDeinitDoneCb async_done = nullptr;
    void *async_context = nullptr;
    std::vector<std::pair<UPNPAPI_HANDLE, std::optional<std::string>>> urls;
    std::vector<ActionCall> actions;
};

// The function-local static is built on first use, and C++ makes that safe across threads. The
// reference comes back unlocked, so each caller takes the mutex before touching a field.
State &S() {
    static State state;
    return state;
}

// Only the address matters: it serves as the one client handle the fake gives out, and the content
// is not read.
char client_handle_storage;
const char service_storage = 1;

// Callbacks of the fake running on this thread, as the real stack's
// dispatch thread would be running them.
thread_local int inside_callback = 0;
// Counts rather than flags, so when one callback triggers another, leaving the inner one still
// marks the thread as inside the outer one. The destructor also restores the count if a callback
// throws.
struct InCallback {
    InCallback() { ++inside_callback; }
    ~InCallback() { --inside_callback; }
};

// Returns a copy, so the caller can invoke the callbacks without holding the mutex. A failed
// initialization is recorded too and can therefore be the last one.
InitCall LastInit() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().inits.empty() ? InitCall{} : S().inits.back();
}

// Builds the stack-owned out-argument list for one call.
struct OutList {
    std::vector<ACTION_ARG> records;
    std::vector<std::string> texts;

    explicit OutList(const OutArgs &out) {
        records.resize(out.size());
        // Two texts per entry at most, so four entries reserve eight. Without this, growth could
        // move the strings, and pointers already handed out by Keep would dangle, notably for
        // short strings stored inside the object.
        texts.reserve(out.size() * 2);
        for (size_t i = 0; i < out.size(); ++i) {
            // The records got their final size above, so the address of the next one stays valid;
            // the last record ends the list with null.
            records[i].next = i + 1 < out.size() ? &records[i + 1] : nullptr;
            records[i].name = Keep(out[i].name);
            records[i].value = Keep(out[i].value);
        }
    }
    // An absent text becomes a null pointer, which keeps it distinct from an empty string.
    char *Keep(const std::optional<std::string> &text) {
        if (!text) return nullptr;
        texts.push_back(*text);
        return texts.back().data();
    }
    ACTION_ARG *Head() { return records.empty() ? nullptr : records.data(); }
};

}  // namespace

std::optional<std::string> ActionCall::Arg(const std::string &name) const {
    for (const auto &[n, v] : args)
        if (n == name) return v;
    return std::nullopt;
}

// Indexes obtained earlier no longer refer to the same actions afterwards, because numbering
// restarts at 0.
void Reset() {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.init_error = 0;
    s.action_result = 0;
    s.on_action = nullptr;
    s.on_init = nullptr;
    s.on_sync_shutdown = nullptr;
    s.async_at_once = false;
    s.inits.clear();
    s.deinit_sync = s.deinit_sync_refused = s.deinit_async = s.renew = 0;
    s.user_agent.clear();
    s.async_done = nullptr;
    s.async_context = nullptr;
    s.urls.clear();
    s.actions.clear();
}

void SetInitError(int error) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().init_error = error;
}
void SetActionResult(int result) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().action_result = result;
}
void SetOnAction(std::function<void(size_t)> hook) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().on_action = std::move(hook);
}
void SetOnInit(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().on_init = std::move(hook);
}
void SetOnSyncShutdown(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().on_sync_shutdown = std::move(hook);
}
void SetAsyncShutdownAtOnce(bool at_once) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().async_at_once = at_once;
}
UPNPAPI_HANDLE ClientHandle() {
    return &client_handle_storage;
}

std::vector<InitCall> Inits() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().inits;
}
int DeinitSyncCalls() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().deinit_sync;
}
int DeinitSyncRefused() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().deinit_sync_refused;
}
int DeinitAsyncCalls() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().deinit_async;
}
int RenewCalls() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().renew;
}
std::string UserAgent() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().user_agent;
}
std::vector<std::pair<UPNPAPI_HANDLE, std::optional<std::string>>> AdditionalUrls() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().urls;
}
std::vector<ActionCall> Actions() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().actions;
}
size_t ActionCount() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().actions.size();
}
ActionCall Action(size_t index) {
    std::lock_guard<std::mutex> lock(S().mutex);
    return index < S().actions.size() ? S().actions[index] : ActionCall{};
}

void AddDevice(UPNPAPI_HANDLE device, const UPNPAPI_DEVICE_DESC *desc) {
    InitCall init = LastInit();
    InCallback inside;
    if (init.added) init.added(device, desc);
}
void RemoveDevice(UPNPAPI_HANDLE device) {
    InitCall init = LastInit();
    InCallback inside;
    if (init.removed) init.removed(device);
}
void Notice(UPNPAPI_HANDLE device, uintptr_t notice_a, uintptr_t notice_b, const char *text) {
    InitCall init = LastInit();
    InCallback inside;
    // The text pointer travels as an integer in the first slot, ahead of the two notice values.
    if (init.notice) init.notice(device, reinterpret_cast<uintptr_t>(text), notice_a, notice_b);
}

// Returns the callback's own result, or INT_MIN when nothing was delivered: the index is out of
// range, the action was refused, or it was already answered.
int Respond(size_t index, int status, const OutArgs &out) {
    ActionCall call;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        if (index >= S().actions.size()) return INT_MIN;
        ActionCall &stored = S().actions[index];
        if (!stored.accepted || stored.answered) return INT_MIN;
        // Marked before the callback runs, so a second response, even from within the callback or
        // another thread, is turned away.
        stored.answered = true;
        // A copy is needed because the callback may start another action, which can reallocate the
        // vector and invalidate the reference.
        call = stored;
    }
    // Owns the out-arguments only until this call returns; a callback that wants them later has to
    // copy them.
    OutList list(out);
    InCallback inside;
    return call.callback(call.device, call.context, status, list.Head());
}

// Claims the action as Respond does, but passes the caller's device and context instead of the
// recorded ones, so a test can deliver a mismatched answer.
int RespondAs(size_t index, UPNPAPI_HANDLE device, void *context, int status, const OutArgs &out) {
    UpnpapiActionCb callback;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        if (index >= S().actions.size()) return INT_MIN;
        ActionCall &stored = S().actions[index];
        if (!stored.accepted || stored.answered) return INT_MIN;
        stored.answered = true;
        callback = stored.callback;
    }
    OutList list(out);
    InCallback inside;
    return callback(device, context, status, list.Head());
}

std::vector<size_t> Unanswered() {
    std::lock_guard<std::mutex> lock(S().mutex);
    std::vector<size_t> indexes;
    for (size_t i = 0; i < S().actions.size(); ++i)
        if (S().actions[i].accepted && !S().actions[i].answered) indexes.push_back(i);
    return indexes;
}

int RespondOnThread(size_t index, int status, const OutArgs &out) {
    int result = 0;
    // The callback runs on a thread with its own inside_callback count. Capturing by reference
    // works because join waits for the end; a caller holding a lock the callback needs would
    // deadlock here.
    std::thread worker([&] { result = Respond(index, status, out); });
    worker.join();
    return result;
}

OutArgs Answer(const std::string &result, int numberReturned, int totalMatches) {
    return {{"Result", result},
            {"NumberReturned", std::to_string(numberReturned)},
            {"TotalMatches", std::to_string(totalMatches)},
            {"UpdateID", "1"}};
}

void CompleteAsyncShutdown() {
    UpnpapiDeinitDoneCb done;
    void *context;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        done = S().async_done;
        context = S().async_context;
        // Clearing the callback makes completion one-shot: a second call finds null and does
        // nothing.
        S().async_done = nullptr;
    }
    InCallback inside;
    if (done) done(ClientHandle(), context);
}

// The record borrows its strings from this Description, which must outlive it and stay unchanged
// while it is in use.
UPNPAPI_DEVICE_DESC Description::Record() const {
    UPNPAPI_DEVICE_DESC desc{};
    desc.friendlyName = has_friendly_name ? friendlyName.c_str() : nullptr;
    desc.udn = has_udn ? udn.c_str() : nullptr;
    desc.iconURL = iconURL ? iconURL->c_str() : nullptr;
    desc.ipv4 = ipv4;
    desc.service = service ? &service_storage : nullptr;
    return desc;
}

}  // namespace fake_upnp

using namespace fake_upnp;

extern "C" {

UPNPAPI_HANDLE UpnpapiCliInitializeEx2(const char *device_type, const char *family, int mode,
                                       UpnpapiDeviceAddedCb added, UpnpapiDeviceRemovedCb removed,
                                       UpnpapiDeviceNoticeCb notice, void *reserved, int *error) {
    std::function<void()> hook;
    int init_error;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        InitCall call;
        call.device_type = device_type ? device_type : "";
        call.family = family ? family : "";
        call.mode = mode;
        call.added = added;
        call.removed = removed;
        call.notice = notice;
        call.reserved = reserved;
        S().inits.push_back(call);
        init_error = S().init_error;
        if (init_error == 0) hook = S().on_init;
    }
    // Runs before the error is written and the handle returned, so a hook that calls AddDevice
    // delivers a device before the client has its handle.
    if (hook) hook();
    if (error) *error = init_error;
    return init_error ? nullptr : ClientHandle();
}

int UpnpapiCliDeinitializeSync(UPNPAPI_HANDLE) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        ++S().deinit_sync;
        // A callback cannot wait for the thread it runs on.
        if (inside_callback != 0) {
            // A refused call counts in both deinit_sync and deinit_sync_refused, and the shutdown
            // hook does not run.
            ++S().deinit_sync_refused;
            return -1;
        }
        hook = S().on_sync_shutdown;
    }
    if (hook) hook();
    return 0;
}

int UpnpapiCliDeinitializeAsync(UPNPAPI_HANDLE, UpnpapiDeinitDoneCb done, void *context) {
    bool at_once;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        ++S().deinit_async;
        S().async_done = done;
        S().async_context = context;
        at_once = S().async_at_once;
    }
    // Completes on the calling thread, so the done callback has finished before this function
    // returns.
    if (at_once) CompleteAsyncShutdown();
    return 0;
}

int UpnpapiCliSetAdditionalSearchURLs(UPNPAPI_HANDLE client, const char *urls) {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Null is stored as nullopt, so a test can tell it from an empty list of URLs.
    S().urls.emplace_back(client, urls ? std::optional<std::string>(urls) : std::nullopt);
    return 0;
}

int UpnpapiCliRenewDevices(void) {
    std::lock_guard<std::mutex> lock(S().mutex);
    ++S().renew;
    return 0;
}

void UpnpapiCliSetUserAgent(const char *agent) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().user_agent = agent ? agent : "";
}

int UpnpapiCliActionAsync(UPNPAPI_HANDLE device, const char *action, const ACTION_ARG *args,
                          UpnpapiActionCb callback, void *context) {
    std::function<void(size_t)> hook;
    size_t index;
    int result;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        ActionCall call;
        call.device = device;
        call.action = action ? action : "";
        for (const ACTION_ARG *a = args; a; a = a->next)
            call.args.emplace_back(a->name ? a->name : "(null)", a->value ? a->value : "(null)");
        call.callback = callback;
        call.context = context;
        result = S().action_result;
        call.accepted = result == 0 && callback != nullptr;
        // A null callback turns a configured success into -1, while a configured error such as -5
        // is returned unchanged.
        if (!call.accepted && result == 0) result = -1;
        // The size before the push is the position of the new record. Refused actions take an
        // index as well.
        index = S().actions.size();
        S().actions.push_back(std::move(call));
        if (result == 0) hook = S().on_action;
    }
    // The hook may call Respond with this index, in which case the answer arrives before the
    // action call itself returns.
    if (hook) hook(index);
    return result;
}

}  // extern "C"

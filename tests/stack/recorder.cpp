/*
 * Runs the real stack as a control point and turns its callbacks into a log that a test can wait
 * on and query. A callback finds its recorder, brackets its work with Enter and Leave, and hands a
 * Seen to Record, which appends it and wakes WaitFor. Enter does the bookkeeping on overlap,
 * thread and late calls. The log and the first callback's thread id are guarded by mu_; the
 * counters are atomics, so a test can read them without the lock.
 */
#include "recorder.h"

#include <gtest/gtest.h>

#include <chrono>

namespace stack_test {

// The stack's callbacks carry no context of their own: one recorder at a time.
static Recorder *current = nullptr;

Recorder::Recorder(int more_mode) {
    // Set before the stack starts, since the callbacks use current without a null check and may
    // come before the initialization returns.
    current = this;
    int error = 0;
    client_ =
        UpnpapiCliInitializeEx2("urn:schemas-upnp-org:device:MediaServer:1", "IPv4",
                                UPNPAPI_MODE_CONTROL_POINT | UPNPAPI_MODE_DEVICE_TRACKING |
                                    UPNPAPI_MODE_LOOPBACK | UPNPAPI_MODE_SYNC_SHUTDOWN | more_mode,
                                Added, Removed, Notice, nullptr, &error);
    EXPECT_EQ(error, 0);
    EXPECT_NE(client_, nullptr);
}

Recorder::~Recorder() {
    if (!stopped_) StopSync();
    current = nullptr;
}

void Recorder::StopSync() {
    // Set before the call so that the destructor does not stop the stack a second time.
    stopped_ = true;
    EXPECT_EQ(UpnpapiCliDeinitializeSync(client_), 0);
    // Set only once the call has returned: callbacks made while the stack is shutting down are
    // legitimate, later ones raise after_stop.
    finished_ = true;
}

// Done gets this recorder as its context, so the recorder must live until then; a test can wait
// for the Done entry in the log.
void Recorder::StopAsync() {
    stopped_ = true;
    EXPECT_EQ(UpnpapiCliDeinitializeAsync(client_, Done, this), 0);
}

// The arguments form a linked list whose nodes point into names and values. All three arrays end
// with this function, so nothing may use them once it has returned.
int Recorder::Browse(uintptr_t device, intptr_t context, const std::string &object_id) {
    std::string names[6] = {"ObjectID",      "BrowseFlag",     "Filter",
                            "StartingIndex", "RequestedCount", "SortCriteria"};
    std::string values[6] = {object_id, "BrowseDirectChildren", "*", "0", "10", ""};
    ACTION_ARG args[6];
    for (int i = 0; i < 6; ++i) {
        args[i].next = i < 5 ? &args[i + 1] : nullptr;
        args[i].name = names[i].data();
        args[i].value = values[i].data();
    }
    // The context is a plain number carried in a pointer and never dereferenced; Response casts it
    // back, and ResponseOf matches on it.
    return UpnpapiCliActionAsync(reinterpret_cast<UPNPAPI_HANDLE>(device), "Browse", args, Response,
                                 reinterpret_cast<void *>(context));
}

// The predicate runs with mu_ held, so it must look only at the log it is given: calling Log or
// CountOf from it would deadlock. On a timeout the result is what the predicate says at that
// moment.
bool Recorder::WaitFor(const std::function<bool(const std::vector<Seen> &)> &pred, int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(log_); });
}

std::vector<Seen> Recorder::Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
}

size_t Recorder::CountOf(Seen::Kind kind) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const Seen &s : log_) n += s.kind == kind;
    return n;
}

// Waits for the first response, then counts in a snapshot, so a duplicate is noticed only if it
// was logged by then.
Seen Recorder::ResponseOf(intptr_t context, int ms) {
    auto count = [context](const std::vector<Seen> &log) {
        size_t n = 0;
        for (const Seen &s : log) n += s.kind == Seen::Kind::Response && s.context == context;
        return n;
    };
    WaitFor([&](const std::vector<Seen> &log) { return count(log) > 0; }, ms);
    std::vector<Seen> log = Log();
    EXPECT_EQ(count(log), 1u) << "responses of context " << context;
    for (const Seen &s : log)
        if (s.kind == Seen::Kind::Response && s.context == context) return s;
    Seen none{Seen::Kind::Response};
    // Status defaults to 0; 1 keeps this placeholder from passing for a response with status 0.
    none.status = 1;
    return none;
}

Seen Recorder::AddedOf(const std::string &udn, int ms) {
    auto find = [&udn](const std::vector<Seen> &log) -> const Seen * {
        for (const Seen &s : log)
            if (s.kind == Seen::Kind::Added && s.udn == udn) return &s;
        return nullptr;
    };
    WaitFor([&](const std::vector<Seen> &log) { return find(log) != nullptr; }, ms);
    // The pointer from find points into the log it was given, so the search is repeated on a local
    // copy, which later callbacks cannot reallocate.
    std::vector<Seen> log = Log();
    const Seen *s = find(log);
    EXPECT_NE(s, nullptr) << udn << " was not reported";
    return s ? *s : Seen{Seen::Kind::Added};
}

void Recorder::Enter() {
    // fetch_add returns the count before the increment: 0 when no other callback is running, 1
    // when one is still inside.
    if (inside_.fetch_add(1) != 0) ++overlapping;
    if (finished_) ++after_stop;
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_known_) {
        thread_known_ = true;
        callback_thread_ = std::this_thread::get_id();
    } else if (callback_thread_ != std::this_thread::get_id()) {
        ++other_threads;
    }
}

void Recorder::Leave() {
    inside_.fetch_sub(1);
}

void Recorder::Record(Seen seen) {
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(std::move(seen));
    cv_.notify_all();
}

static std::string Text(const char *s) {
    return s ? s : "";
}

void Recorder::Added(UPNPAPI_HANDLE device, const UPNPAPI_DEVICE_DESC *desc) {
    Recorder *r = current;
    r->Enter();
    Seen s{Seen::Kind::Added};
    s.handle = reinterpret_cast<uintptr_t>(device);
    s.udn = Text(desc->udn);
    s.friendly = Text(desc->friendlyName);
    s.location = Text(desc->location);
    s.control = Text(desc->controlURL);
    s.service_type = Text(desc->serviceType);
    s.icon = Text(desc->iconURL);
    s.ipv4 = desc->ipv4;
    s.port = desc->port;
    s.boot_id = desc->bootId;
    const auto *service = static_cast<const UPNPAPI_SERVICE *>(desc->service);
    // The null test comes first and guards the two dereferences after it.
    s.service_ok = service != nullptr && Text(service->controlURL) == s.control &&
                   Text(service->serviceType) == s.service_type;
    r->Record(std::move(s));
    r->Leave();
}

void Recorder::Removed(UPNPAPI_HANDLE device) {
    Recorder *r = current;
    r->Enter();
    Seen s{Seen::Kind::Removed};
    s.handle = reinterpret_cast<uintptr_t>(device);
    // The hook runs before the entry is logged, so whoever waits for the entry knows the hook is
    // done. mu_ is not held here, so a hook may call Log or CountOf.
    if (r->on_removed) r->on_removed(s.handle);
    r->Record(std::move(s));
    r->Leave();
}

void Recorder::Notice(UPNPAPI_HANDLE device, uintptr_t text, uintptr_t a, uintptr_t b) {
    Recorder *r = current;
    r->Enter();
    Seen s{Seen::Kind::Notice};
    s.handle = reinterpret_cast<uintptr_t>(device);
    s.notice_a = a;
    s.notice_b = b;
    const bool content = (a & UPNPAPI_NOTICE_CONTENT_CHANGED) != 0;
    // Fails both ways: for a content notice without a text and for a text with any other notice.
    EXPECT_EQ(content, text != 0) << "a text comes with content notices only";
    if (text != 0) s.text = reinterpret_cast<const char *>(text);
    if (r->on_notice) r->on_notice(s);
    r->Record(std::move(s));
    r->Leave();
}

int Recorder::Response(UPNPAPI_HANDLE device, void *context, int status, ACTION_ARG *returned) {
    Recorder *r = current;
    r->Enter();
    Seen s{Seen::Kind::Response};
    s.handle = reinterpret_cast<uintptr_t>(device);
    s.context = reinterpret_cast<intptr_t>(context);
    s.status = status;
    for (ACTION_ARG *a = returned; a != nullptr; a = a->next)
        s.args.emplace_back(Text(a->name), Text(a->value));
    if (r->on_response) r->on_response(s);
    r->Record(std::move(s));
    r->Leave();
    return 0;
}

void Recorder::Done(UPNPAPI_HANDLE, void *context) {
    Recorder *r = static_cast<Recorder *>(context);
    r->Enter();
    r->Record(Seen{Seen::Kind::Done});
    // Set after Enter, so Done itself is not counted in after_stop, but a callback that starts
    // later is.
    r->finished_ = true;
    r->Leave();
}

}  // namespace stack_test

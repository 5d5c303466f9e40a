// The control-point stack: a network thread (SSDP sockets, timers, libcurl
// multi) and a dispatch thread that delivers every callback in order, one at
// a time, behind the C entry points of upnpapi.h.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "actions.h"
#include "description.h"
#include "dispatch.h"
#include "http.h"
#include "record.h"
#include "settings.h"
#include "search_schedule.h"
#include "soap.h"
#include "ssdp.h"
#include "ssdp_sockets.h"
#include "text.h"
#include "tracker.h"
#include "upnpapi.h"
#include "url.h"

namespace vupnp {
namespace {

constexpr int kSearchMx = 1;
constexpr milliseconds kIdleWake(1000);

struct Command {
    enum class Kind { Action, SetUrls, Renew, Shutdown };
    Kind kind = Kind::Renew;
    std::unique_ptr<Action> action;
    std::vector<std::string> urls;
};

// --- the stack ------------------------------------------------------------

class Stack;
std::mutex &CurrentMutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}
std::shared_ptr<Stack> &CurrentSlot() {
    static auto *s = new std::shared_ptr<Stack>;
    return *s;
}
std::shared_ptr<Stack> Current() {
    std::lock_guard<std::mutex> lock(CurrentMutex());
    return CurrentSlot();
}

class Stack : public std::enable_shared_from_this<Stack>, private Dispatcher::Host {
  public:
    Stack(std::string device_type, int mode, UpnpapiDeviceAddedCb added,
          UpnpapiDeviceRemovedCb removed, UpnpapiDeviceNoticeCb notice)
        : client_(NewHandle()),
          device_type_(std::move(device_type)),
          mode_(mode),
          limits_(CurrentLimits()),
          dispatch_({added, removed, notice}, *this, buffers_) {}

    uintptr_t client() const { return client_; }

    int Start();
    int Deinit(bool sync, UpnpapiDeinitDoneCb done, void *context);
    int Action(uintptr_t device, const char *action, const ACTION_ARG *args,
               UpnpapiActionCb callback, void *context);
    int SetUrls(const char *urls);
    int Renew();
    void Stats(UPNPAPI_STATS *stats);

  private:
    // Queues a command for the network thread, mu_ held; WakeNet() after mu_
    // is let go, so that the woken thread does not find it still held.
    void Enqueue(Command command);
    void WakeNet() { curl_multi_wakeup(http_.multi()); }
    // The dispatch thread's calls (Dispatcher::Host).
    void Answering() override;
    void Answered(size_t reply_bytes) override;
    void Stopped() override;
    void NetLoop();
    void Shutdown();

    void HandleCommand(Command &command);

    bool OnDatagram(std::string_view data, uint32_t sender);
    bool OnAnnouncement(const Announcement &a, uint32_t sender);
    bool JoinGroups();
    void RequestSearch(bool forced);
    void SendSearch();
    milliseconds RunTimers();

    // The tracker's side: its outputs carried out after every input.
    void Drain();
    void Publish(Report &report);
    void Carry(const FetchOrder &order);
    void OnFetchDone(uint64_t id, HttpResult &&result);
    void Probe(uintptr_t handle);
    void PublishStats();

    // Fixed at start.
    const uintptr_t client_;
    const std::string device_type_;
    const int mode_;
    const UPNPAPI_LIMITS limits_;

    // Shared with the callers' threads, under mu_.
    std::mutex mu_;
    bool stopping_ = false;
    bool sync_stop_ = false;
    UpnpapiDeinitDoneCb done_ = nullptr;
    void *done_context_ = nullptr;
    std::map<uintptr_t, std::shared_ptr<const Record>> present_;
    std::deque<Command> commands_;

    std::thread net_thread_;

    // Figures, written by the network thread.
    std::atomic<unsigned long> connections_{0}, requests_{0}, peak_answer_{0};

    // Answers' buffers, reused: taken by the network thread, given back
    // by the dispatch thread.
    BufferPool buffers_;

    Dispatcher dispatch_;

    // The network thread's own.
    HttpClient http_{&buffers_};
    SsdpSockets ssdp_;  // but for its figures
    SearchSchedule searches_;
    TimePoint next_interface_check_{};
    ActionQueue actions_{http_, buffers_, dispatch_, limits_,
                         [this](uintptr_t device) { Probe(device); }};
    Tracker tracker_{
        {std::string(TypeFamily(device_type_)), milliseconds(limits_.recheck_ms), &NewHandle}};
    std::map<uint64_t, uint64_t> fetches_;  // the tracker's fetch ids to their transfers
};

int Stack::Start() {
    std::shared_ptr<Stack> self = shared_from_this();
    // The network thread is made first, so that its own start overlaps the
    // making of the multi handle, the opening of the sockets and the making
    // of the dispatch thread. It takes mu_ before it touches anything of its
    // own; mu_ is held until those are set up.
    std::unique_lock<std::mutex> lock(mu_);
    try {
        net_thread_ = std::thread([self] { self->NetLoop(); });
    } catch (...) {
        return UPNPAPI_ERR_RESOURCES;
    }
    int error = 0;
    if (!http_.Open()) {
        error = UPNPAPI_ERR_RESOURCES;
    } else {
        if (!ssdp_.Open()) error = UPNPAPI_ERR_NETWORK;
    }
    if (error == 0) {
        // Joined before the start returns, so that an announcement sent at
        // once is heard.
        JoinGroups();
        RequestSearch(true);
        lock.unlock();
        try {
            dispatch_.Start(self);
        } catch (...) {
            error = UPNPAPI_ERR_RESOURCES;
        }
        if (error == 0) return 0;
        lock.lock();
    }
    // The network thread stops at once (NetLoop ends on stopping_).
    stopping_ = true;
    try {
        Command c;
        c.kind = Command::Kind::Shutdown;
        Enqueue(std::move(c));
    } catch (...) {
        // NetLoop sees stopping_ without the command.
    }
    lock.unlock();
    WakeNet();
    net_thread_.join();
    return error;
}

// --- callers' side ----------------------------------------------------------

void Stack::Enqueue(Command command) {
    commands_.push_back(std::move(command));
}

int Stack::Action(uintptr_t device, const char *action, const ACTION_ARG *args,
                  UpnpapiActionCb callback, void *context) {
    if (action == nullptr || callback == nullptr) return -1;
    std::shared_ptr<const Record> target;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_ || actions_.Full()) return -1;
        auto it = present_.find(device);
        if (it == present_.end()) return -1;
        target = it->second;
    }
    const std::string &service_type = target->info.contentDirectory.serviceType;
    std::optional<std::string> envelope = BuildEnvelope(service_type, action, args);
    if (!envelope) return -1;
    auto a = std::make_unique<vupnp::Action>();
    a->device = device;
    a->callback = callback;
    a->context = context;
    a->soap_action = service_type + "#" + action;
    a->envelope = std::move(*envelope);
    a->target = std::move(target);
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Checked again: the device may have gone or the stack begun to stop.
        if (stopping_ || actions_.Full() || present_.count(device) == 0) return -1;
        Command c;
        c.kind = Command::Kind::Action;
        c.action = std::move(a);
        Enqueue(std::move(c));
        actions_.Accepted();
    }
    WakeNet();
    return 0;
}

int Stack::SetUrls(const char *text) {
    std::vector<std::string> urls;
    bool all_good = ParseSearchUrls(text, &urls);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return -1;
        Command c;
        c.kind = Command::Kind::SetUrls;
        c.urls = std::move(urls);
        Enqueue(std::move(c));
    }
    WakeNet();
    return all_good ? 0 : -1;
}

int Stack::Renew() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return -1;
        Command c;
        c.kind = Command::Kind::Renew;
        Enqueue(std::move(c));
    }
    WakeNet();
    return 0;
}

void Stack::Stats(UPNPAPI_STATS *stats) {
    *stats = UPNPAPI_STATS{};
    {
        std::lock_guard<std::mutex> lock(mu_);
        stats->devices = present_.size();
        stats->actions_pending = actions_.pending();
    }
    stats->connections_opened = connections_;
    stats->requests_sent = requests_;
    stats->datagrams_read = ssdp_.datagrams();
    stats->datagrams_rejected = ssdp_.rejected();
    stats->peak_answer_bytes = peak_answer_;
}

int Stack::Deinit(bool sync, UpnpapiDeinitDoneCb done, void *context) {
    // A callback cannot wait for the thread it runs on.
    if (sync && dispatch_.OnThread()) return -1;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return -1;
        stopping_ = true;
        sync_stop_ = sync;
        done_ = done;
        done_context_ = context;
        Command c;
        c.kind = Command::Kind::Shutdown;
        Enqueue(std::move(c));
    }
    WakeNet();
    if (!sync) return 0;
    net_thread_.join();
    dispatch_.Join();
    std::lock_guard<std::mutex> lock(CurrentMutex());
    if (CurrentSlot().get() == this) CurrentSlot().reset();
    return 0;
}

// --- the dispatch thread ----------------------------------------------------

void Stack::Answering() {
    actions_.Answering();
}

void Stack::Answered(size_t reply_bytes) {
    actions_.Delivered(reply_bytes);
}

void Stack::Stopped() {
    bool sync;
    UpnpapiDeinitDoneCb done;
    void *context;
    {
        std::lock_guard<std::mutex> lock(mu_);
        sync = sync_stop_;
        done = done_;
        context = done_context_;
    }
    if (sync || !net_thread_.joinable()) return;
    // An asynchronous stop: nobody waits for these threads.
    net_thread_.join();
    dispatch_.Detach();
    std::shared_ptr<Stack> self = shared_from_this();
    {
        std::lock_guard<std::mutex> lock(CurrentMutex());
        if (CurrentSlot().get() == this) CurrentSlot().reset();
    }
    if (done != nullptr) done(reinterpret_cast<UPNPAPI_HANDLE>(client_), context);
}

// --- the network thread -----------------------------------------------------

void Stack::NetLoop() {
    std::vector<Command> commands;
    for (;;) {
        // A stop whose command could not be queued (out of memory) is seen
        // here; otherwise the command comes with it.
        bool stop = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            while (!commands_.empty()) {
                commands.push_back(std::move(commands_.front()));
                commands_.pop_front();
            }
            stop = stopping_ && commands.empty();
        }
        if (stop) break;
        for (Command &c : commands) {
            if (c.kind == Command::Kind::Shutdown) stop = true;
            if (!stop) {
                try {
                    HandleCommand(c);
                } catch (...) {
                    if (c.action) actions_.Answer(*c.action, ActionReply{UPNPAPI_E_NOMEM, {}});
                }
            } else if (c.action) {
                actions_.Answer(*c.action, ActionReply{UPNPAPI_E_SHUTDOWN, {}});
            }
        }
        commands.clear();
        if (stop) break;
        try {
            http_.Process();
            milliseconds wait = RunTimers();
            // A fetch just started gets going at once rather than after a
            // round through poll; whatever finished meanwhile may have set a
            // timer, so the loop then comes round at once.
            if (http_.started() && http_.Process() > 0) wait = milliseconds(0);
            wait = std::min(wait, http_.Expire(kIdleWake));
            curl_waitfd fds[2];
            int count = 0;
            for (int fd : {ssdp_.listen_fd(), ssdp_.search_fd()}) {
                if (fd < 0) continue;
                fds[count].fd = fd;
                fds[count].events = CURL_WAIT_POLLIN;
                fds[count].revents = 0;
                ++count;
            }
            curl_multi_poll(http_.multi(), fds, static_cast<unsigned>(count),
                            static_cast<int>(std::max<long>(0, wait.count())), nullptr);
            for (int i = 0; i < count; ++i)
                if (fds[i].revents != 0)
                    ssdp_.Read(fds[i].fd, [this](std::string_view data, uint32_t sender) {
                        return OnDatagram(data, sender);
                    });
            http_.Process();
            actions_.StartWaiting();
            PublishStats();
        } catch (...) {
            // Out of memory in the loop's own work: go on, what was asked
            // for is answered by its own path.
        }
    }
    Shutdown();
}

void Stack::Shutdown() {
    http_.CancelAll();
    actions_.AnswerAll(UPNPAPI_E_SHUTDOWN);
    {
        // Nothing is enqueued after the stop command; this drains what came
        // before it in the same batch.
        std::lock_guard<std::mutex> lock(mu_);
        for (Command &c : commands_)
            if (c.action) actions_.Answer(*c.action, ActionReply{UPNPAPI_E_SHUTDOWN, {}});
        commands_.clear();
    }
    fetches_.clear();
    tracker_.Clear();
    for (Report &r : tracker_.Take().reports) Publish(r);
    PublishStats();
    dispatch_.Post(Event{});
}

void Stack::PublishStats() {
    connections_ = http_.connections_opened();
    requests_ = http_.requests_sent();
    peak_answer_ = http_.peak_body_bytes();
}

void Stack::HandleCommand(Command &c) {
    switch (c.kind) {
        case Command::Kind::Action:
            actions_.Add(std::move(c.action));
            break;
        case Command::Kind::SetUrls:
            tracker_.SetUrls(std::move(c.urls), Clock::now());
            Drain();
            break;
        case Command::Kind::Renew:
            JoinGroups();
            RequestSearch(true);
            tracker_.Renew(Clock::now());
            break;
        case Command::Kind::Shutdown:
            break;
    }
}

// --- SSDP -------------------------------------------------------------------

// Returns whether an interface was joined that had not been before.
bool Stack::JoinGroups() {
    next_interface_check_ = Clock::now() + milliseconds(limits_.interface_check_ms);
    return ssdp_.Join((mode_ & UPNPAPI_MODE_LOOPBACK) != 0);
}

void Stack::RequestSearch(bool forced) {
    searches_.Request(forced, Clock::now());
}

void Stack::SendSearch() {
    ssdp_.Send(BuildSearch(device_type_, kSearchMx, CurrentAgent()));
}

// False for a datagram that could not be used.
bool Stack::OnDatagram(std::string_view data, uint32_t sender) {
    if (IsLoopback(sender) && (mode_ & UPNPAPI_MODE_LOOPBACK) == 0) return true;
    std::optional<SsdpDatagram> datagram = ParseSsdp(data);
    if (!datagram) return false;
    if (datagram->kind == SsdpDatagram::Kind::Search) return true;  // another control point's
    std::optional<Announcement> a = ReadAnnouncement(*datagram);
    if (!a) return false;
    return OnAnnouncement(*a, sender);
}

// False for one with an unsafe LOCATION.
bool Stack::OnAnnouncement(const Announcement &a, uint32_t sender) {
    bool safe = tracker_.OnAnnouncement(a, sender, Clock::now());
    Drain();
    return safe;
}

void Stack::Probe(uintptr_t handle) {
    tracker_.OnConnectFailed(handle, Clock::now());
    Drain();
}

void Stack::Drain() {
    for (;;) {
        TrackerOutput out = tracker_.Take();
        if (out.orders.empty() && out.reports.empty() && !out.search) return;
        for (Report &r : out.reports) Publish(r);
        for (const FetchOrder &o : out.orders) Carry(o);
        if (out.search) RequestSearch(false);
    }
}

void Stack::Publish(Report &r) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (r.kind == Report::Kind::Removed)
            present_.erase(r.handle);
        else
            present_[r.handle] = r.record;
    }
    Event e;
    e.handle = r.handle;
    switch (r.kind) {
        case Report::Kind::Added:
            e.kind = Event::Kind::Added;
            e.record = std::move(r.record);
            break;
        case Report::Kind::Changed:
            if (r.notice == 0) return;
            e.kind = Event::Kind::Notice;
            e.notice_a = r.notice;
            e.notice_b = r.record->boot_id;
            break;
        case Report::Kind::Removed:
            e.kind = Event::Kind::Removed;
            break;
    }
    dispatch_.Post(std::move(e));
}

void Stack::Carry(const FetchOrder &order) {
    if (order.kind == FetchOrder::Kind::Cancel) {
        if (auto it = fetches_.find(order.id); it != fetches_.end()) {
            http_.Cancel(it->second);
            fetches_.erase(it);
        }
        return;
    }
    HttpRequest r;
    r.url = order.url;
    r.max_bytes = kMaxDescription;
    r.connect_ms = static_cast<long>(limits_.connect_ms);
    r.total_ms = static_cast<long>(limits_.description_ms);
    r.headers.push_back("User-Agent: " + CurrentAgent());
    uint64_t id = order.id;
    uint64_t transfer = http_.Start(
        std::move(r), [this, id](HttpResult &&result) { OnFetchDone(id, std::move(result)); });
    if (transfer == 0)
        tracker_.OnFetchNotStarted(id);
    else
        fetches_[id] = transfer;
}

void Stack::OnFetchDone(uint64_t id, HttpResult &&result) {
    fetches_.erase(id);
    Fetched fetched;
    fetched.ok = result.outcome == HttpResult::Outcome::Ok && result.status == 200;
    fetched.body = result.body;
    fetched.peer_ipv4 = result.peer_ipv4;
    tracker_.OnFetched(id, fetched, Clock::now());
    Drain();
}

milliseconds Stack::RunTimers() {
    TimePoint now = Clock::now();
    TimePoint next = std::min(now + kIdleWake, tracker_.Tick(now));
    Drain();
    // A server on an interface that came up after the start may not announce
    // itself again for half an hour: search there as soon as it is joined.
    if (next_interface_check_ <= now && JoinGroups()) RequestSearch(true);
    next = std::min(next, next_interface_check_);
    while (searches_.TakeDue(now)) SendSearch();
    next = std::min(next, searches_.Next());
    return std::chrono::duration_cast<milliseconds>(next - now) + milliseconds(1);
}

}  // namespace
}  // namespace vupnp

// --- the C entry points -------------------------------------------------------

using vupnp::Current;
using vupnp::CurrentMutex;
using vupnp::CurrentSlot;
using vupnp::Stack;

extern "C" {

UPNPAPI_HANDLE UpnpapiCliInitializeEx2(const char *device_type, const char *family, int mode,
                                       UpnpapiDeviceAddedCb added, UpnpapiDeviceRemovedCb removed,
                                       UpnpapiDeviceNoticeCb notice, void *reserved, int *error) {
    int unused = 0;
    int &err = error != nullptr ? *error : unused;
    if (error == nullptr || device_type == nullptr || device_type[0] == '\0' ||
        strlen(device_type) > 256 || family == nullptr || added == nullptr || removed == nullptr ||
        reserved != nullptr || (mode & UPNPAPI_MODE_CONTROL_POINT) == 0) {
        err = UPNPAPI_ERR_ARGS;
        return nullptr;
    }
    if (strcmp(family, "IPv4") != 0) {
        err = UPNPAPI_ERR_FAMILY;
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
    try {
        std::shared_ptr<Stack> stack = Current();
        if (!stack || reinterpret_cast<uintptr_t>(client) != stack->client()) return -1;
        return stack->Deinit(true, nullptr, nullptr);
    } catch (...) {
        return -1;
    }
}

int UpnpapiCliDeinitializeAsync(UPNPAPI_HANDLE client, UpnpapiDeinitDoneCb done, void *context) {
    try {
        std::shared_ptr<Stack> stack = Current();
        if (!stack || reinterpret_cast<uintptr_t>(client) != stack->client()) return -1;
        return stack->Deinit(false, done, context);
    } catch (...) {
        return -1;
    }
}

int UpnpapiCliSetAdditionalSearchURLs(UPNPAPI_HANDLE client, const char *urls) {
    try {
        std::shared_ptr<Stack> stack = Current();
        if (!stack || reinterpret_cast<uintptr_t>(client) != stack->client()) return -1;
        return stack->SetUrls(urls);
    } catch (...) {
        return -1;
    }
}

int UpnpapiCliRenewDevices(void) {
    try {
        std::shared_ptr<Stack> stack = Current();
        return stack ? stack->Renew() : -1;
    } catch (...) {
        return -1;
    }
}

int UpnpapiCliActionAsync(UPNPAPI_HANDLE device, const char *action, const ACTION_ARG *args,
                          UpnpapiActionCb callback, void *context) {
    try {
        std::shared_ptr<Stack> stack = Current();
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
        std::shared_ptr<Stack> stack = Current();
        if (!stack || stats == nullptr) return -1;
        stack->Stats(stats);
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // extern "C"

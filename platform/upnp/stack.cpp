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
#include "upnpapi.h"
#include "url.h"

namespace vupnp {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxDevices = 256;
constexpr size_t kMaxConcurrentFetches = 32;
constexpr size_t kMaxSearchUrls = 32;
constexpr size_t kMaxGivenUp = 256;
constexpr int kSearchMx = 1;
// A first description fetch that fails is tried again after 250, 500 and
// 1000 ms: servers announce themselves before their HTTP side answers
// (rygel 0.9 s after its first NOTIFY). After that the device's
// announcements are passed over for a while.
constexpr int kFetchAttempts = 4;
constexpr milliseconds kFirstRetry(250);
constexpr milliseconds kGiveUpFor(30000);
// A server that refused a connection is probed at most this often.
constexpr milliseconds kProbeSpacing(2000);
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
          family_(TypeFamily(device_type_)),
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
    struct Device {
        uintptr_t handle = 0;
        std::string udn;
        std::string ssdp_udn;
        std::shared_ptr<const Record> record;
        bool via_ssdp = false;
        Clock::time_point expiry;
        unsigned max_age = kDefaultMaxAge;
        bool search_asked = false;
        std::string ssdp_location;
        std::optional<uint32_t> boot_id;
        bool via_url = false;
        std::string url;
        uint64_t fetch = 0;  // a refresh or probe in flight
        Clock::time_point last_probe;
    };
    struct UrlEntry {
        std::string url;
        std::string udn;  // of the device found there
        uint64_t fetch = 0;
        Clock::time_point next_check;
    };
    struct Pending {  // an announced device whose description is not read yet
        std::string location;
        std::optional<uint32_t> boot_id;
        unsigned max_age = kDefaultMaxAge;
        int attempts = 0;
        uint64_t fetch = 0;
        Clock::time_point next_try;
    };

    void Post(Event event) { dispatch_.Post(std::move(event)); }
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

    Device *FindBySsdpUdn(const std::string &udn);
    uint64_t Fetch(const std::string &url, std::function<void(HttpResult &&)> done);
    void OnFirstFetch(const std::string &ssdp_udn, HttpResult &&result);
    void OnRefresh(const std::string &udn, bool probe, std::optional<uint32_t> boot_id,
                   HttpResult &&result);
    void OnUrlFetch(const std::string &url, HttpResult &&result);
    void Report(Device &d, std::shared_ptr<const Record> record);
    void Replace(Device &d, std::shared_ptr<const Record> record, uintptr_t bits);
    void Vanish(const std::string &udn);
    void StartFirstFetch(const std::string &ssdp_udn);
    bool GivenUp(const std::string &ssdp_udn);
    void Probe(uintptr_t handle);
    void PublishStats();

    // Fixed at start.
    const uintptr_t client_;
    const std::string device_type_;
    const std::string family_;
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
    Clock::time_point next_interface_check_{};
    ActionQueue actions_{http_, buffers_, dispatch_, limits_,
                         [this](uintptr_t device) { Probe(device); }};
    std::map<std::string, Device> devices_;              // by UDN
    std::map<std::string, Pending> announced_;           // by the USN's UDN
    std::map<std::string, Clock::time_point> given_up_;  // by the USN's UDN
    size_t first_fetches_ = 0;                           // of announced_, in flight
    std::vector<UrlEntry> urls_;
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
    bool all_good = true;
    if (text != nullptr) {
        std::string_view rest = text;
        while (!rest.empty()) {
            size_t start = rest.find_first_not_of(" \t\r\n,");
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            size_t end = rest.find_first_of(" \t\r\n,");
            std::string_view word = rest.substr(0, end);
            rest.remove_prefix(word.size());
            std::optional<HttpUrl> url = ParseHttpUrl(word);
            if (!url || urls.size() == kMaxSearchUrls) {
                all_good = false;
                continue;
            }
            std::string normal = url->Text();
            bool seen = false;
            for (const std::string &u : urls) seen = seen || u == normal;
            if (!seen) urls.push_back(std::move(normal));
        }
    }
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
    for (auto &[udn, d] : devices_) {
        if (d.handle == 0) continue;
        {
            std::lock_guard<std::mutex> lock(mu_);
            present_.erase(d.handle);
        }
        Event e;
        e.kind = Event::Kind::Removed;
        e.handle = d.handle;
        Post(std::move(e));
    }
    devices_.clear();
    PublishStats();
    Post(Event{});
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
        case Command::Kind::SetUrls: {
            std::vector<UrlEntry> next;
            for (std::string &url : c.urls) {
                UrlEntry entry;
                for (UrlEntry &old : urls_)
                    if (old.url == url) entry = old;
                entry.url = url;
                if (entry.fetch == 0) entry.next_check = Clock::now();
                next.push_back(std::move(entry));
            }
            // Devices found only at a URL that left the set leave with it.
            std::vector<std::string> gone;
            for (auto &[udn, d] : devices_) {
                if (!d.via_url) continue;
                bool kept = false;
                for (const UrlEntry &e : next) kept = kept || e.url == d.url;
                if (kept) continue;
                d.via_url = false;
                if (!d.via_ssdp) gone.push_back(udn);
            }
            for (UrlEntry &old : urls_) {
                bool kept = false;
                for (const UrlEntry &e : next) kept = kept || e.url == old.url;
                if (!kept && old.fetch != 0) http_.Cancel(old.fetch);
            }
            urls_ = std::move(next);
            for (const std::string &udn : gone) Vanish(udn);
            break;
        }
        case Command::Kind::Renew:
            JoinGroups();
            RequestSearch(true);
            for (UrlEntry &e : urls_) e.next_check = Clock::now();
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

Stack::Device *Stack::FindBySsdpUdn(const std::string &udn) {
    auto it = devices_.find(udn);
    if (it != devices_.end()) return &it->second;
    for (auto &[key, d] : devices_)
        if (d.ssdp_udn == udn) return &d;
    return nullptr;
}

// False for one with an unsafe LOCATION.
bool Stack::OnAnnouncement(const Announcement &a, uint32_t sender) {
    Device *d = FindBySsdpUdn(a.udn);
    if (a.type == Announcement::Type::Byebye) {
        if (auto it = announced_.find(a.udn); it != announced_.end()) {
            if (it->second.fetch != 0) {
                http_.Cancel(it->second.fetch);
                --first_fetches_;
            }
            announced_.erase(it);
        }
        given_up_.erase(a.udn);
        if (d != nullptr) Vanish(d->udn);
        return true;
    }
    bool ours = IsTypeOf(a.target, family_);
    Clock::time_point now = Clock::now();
    if (d == nullptr) {
        if (!ours || a.type == Announcement::Type::Update) return true;
        std::optional<std::string> location = SafeLocation(a.location, sender);
        if (!location) return false;
        if (auto it = announced_.find(a.udn); it != announced_.end()) {
            // Announced again while being read: the latest word counts.
            it->second.location = *location;
            it->second.boot_id = a.boot_id;
            it->second.max_age = a.max_age;
            return true;
        }
        if (GivenUp(a.udn) || devices_.size() + announced_.size() >= kMaxDevices) return true;
        Pending p;
        p.location = *location;
        p.boot_id = a.boot_id;
        p.max_age = a.max_age;
        p.next_try = now;
        announced_.emplace(a.udn, std::move(p));
        StartFirstFetch(a.udn);
        return true;
    }
    if (a.type == Announcement::Type::Update) {
        // The device tells the boot id it will use next; that is no reboot.
        if (a.next_boot_id) d->boot_id = a.next_boot_id;
        return true;
    }
    if (d->ssdp_udn.empty()) d->ssdp_udn = a.udn;
    d->via_ssdp = true;
    d->max_age = a.max_age;
    d->expiry = now + std::chrono::seconds(a.max_age);
    d->search_asked = false;
    if (!ours) return true;
    std::optional<std::string> location = SafeLocation(a.location, sender);
    if (!location) return false;
    bool moved = !d->ssdp_location.empty() && *location != d->ssdp_location;
    bool rebooted = a.boot_id && d->boot_id && *a.boot_id != *d->boot_id;
    if (d->ssdp_location.empty()) d->ssdp_location = *location;
    if (!d->boot_id) d->boot_id = a.boot_id;
    if ((!moved && !rebooted) || d->fetch != 0) return true;
    d->ssdp_location = *location;
    std::string udn = d->udn;
    std::optional<uint32_t> boot_id = a.boot_id;
    d->fetch = Fetch(*location, [this, udn, boot_id](HttpResult &&result) {
        OnRefresh(udn, false, boot_id, std::move(result));
    });
    return true;
}

uint64_t Stack::Fetch(const std::string &url, std::function<void(HttpResult &&)> done) {
    HttpRequest r;
    r.url = url;
    r.max_bytes = kMaxDescription;
    r.connect_ms = static_cast<long>(limits_.connect_ms);
    r.total_ms = static_cast<long>(limits_.description_ms);
    r.headers.push_back("User-Agent: " + CurrentAgent());
    return http_.Start(std::move(r), std::move(done));
}

bool Stack::GivenUp(const std::string &ssdp_udn) {
    auto it = given_up_.find(ssdp_udn);
    if (it == given_up_.end()) return false;
    if (Clock::now() - it->second < kGiveUpFor) return true;
    given_up_.erase(it);
    return false;
}

void Stack::StartFirstFetch(const std::string &ssdp_udn) {
    auto it = announced_.find(ssdp_udn);
    if (it == announced_.end() || it->second.fetch != 0) return;
    if (first_fetches_ >= kMaxConcurrentFetches) return;  // RunTimers starts it later
    std::string udn = ssdp_udn;
    it->second.fetch = Fetch(it->second.location, [this, udn](HttpResult &&result) {
        OnFirstFetch(udn, std::move(result));
    });
    if (it->second.fetch != 0) ++first_fetches_;
}

void Stack::OnFirstFetch(const std::string &ssdp_udn, HttpResult &&result) {
    auto entry = announced_.find(ssdp_udn);
    if (entry == announced_.end()) return;
    --first_fetches_;
    entry->second.fetch = 0;
    Pending &pending = entry->second;
    std::optional<DeviceInfo> info;
    if (result.outcome == HttpResult::Outcome::Ok && result.status == 200)
        info = ParseDescription(result.body, pending.location, family_, ssdp_udn);
    if (!info) {
        if (++pending.attempts < kFetchAttempts) {
            pending.next_try = Clock::now() + kFirstRetry * (1 << (pending.attempts - 1));
            return;
        }
        announced_.erase(entry);
        if (given_up_.size() >= kMaxGivenUp) given_up_.erase(given_up_.begin());
        given_up_[ssdp_udn] = Clock::now();
        return;
    }
    Pending announced = std::move(pending);
    announced_.erase(entry);
    Clock::time_point now = Clock::now();
    auto it = devices_.find(info->udn);
    if (it != devices_.end()) {
        // Found meanwhile at an additional URL: the announcements keep it too.
        Device &d = it->second;
        d.via_ssdp = true;
        d.ssdp_udn = ssdp_udn;
        d.ssdp_location = announced.location;
        d.max_age = announced.max_age;
        d.expiry = now + std::chrono::seconds(announced.max_age);
        if (!d.boot_id) d.boot_id = announced.boot_id;
        return;
    }
    if (devices_.size() >= kMaxDevices) return;
    Device d;
    d.udn = info->udn;
    d.ssdp_udn = ssdp_udn;
    d.via_ssdp = true;
    d.ssdp_location = announced.location;
    d.max_age = announced.max_age;
    d.expiry = now + std::chrono::seconds(announced.max_age);
    d.boot_id = announced.boot_id;
    std::string udn = d.udn;
    Device &stored = devices_.emplace(udn, std::move(d)).first->second;
    Report(stored, MakeRecord(std::move(*info), announced.location, announced.boot_id.value_or(0),
                              result.peer_ipv4));
}

void Stack::Report(Device &d, std::shared_ptr<const Record> record) {
    d.handle = NewHandle();
    d.record = record;
    {
        std::lock_guard<std::mutex> lock(mu_);
        present_[d.handle] = record;
    }
    Event e;
    e.kind = Event::Kind::Added;
    e.handle = d.handle;
    e.record = std::move(record);
    Post(std::move(e));
}

void Stack::Replace(Device &d, std::shared_ptr<const Record> record, uintptr_t bits) {
    d.record = record;
    {
        std::lock_guard<std::mutex> lock(mu_);
        present_[d.handle] = record;
    }
    if (bits == 0) return;
    Event e;
    e.kind = Event::Kind::Notice;
    e.handle = d.handle;
    e.notice_a = bits;
    e.notice_b = d.record->boot_id;
    Post(std::move(e));
}

void Stack::OnRefresh(const std::string &udn, bool probe, std::optional<uint32_t> boot_id,
                      HttpResult &&result) {
    auto it = devices_.find(udn);
    if (it == devices_.end()) return;
    Device &d = it->second;
    d.fetch = 0;
    const std::string location = probe ? d.record->location : d.ssdp_location;
    std::optional<DeviceInfo> info;
    if (result.outcome == HttpResult::Outcome::Ok && result.status == 200)
        info = ParseDescription(result.body, location, family_, d.ssdp_udn);
    if (!info || info->udn != d.udn) {
        // The server no longer answers where it said it is.
        Vanish(udn);
        return;
    }
    if (probe) return;
    uintptr_t bits = 0;
    if (location != d.record->location) bits |= UPNPAPI_NOTICE_LOCATION_CHANGED;
    uint32_t new_boot = boot_id.value_or(d.record->boot_id);
    if (boot_id && *boot_id != d.record->boot_id) bits |= UPNPAPI_NOTICE_BOOTID_CHANGED;
    d.boot_id = boot_id ? boot_id : d.boot_id;
    Replace(d, MakeRecord(std::move(*info), location, new_boot, result.peer_ipv4), bits);
}

void Stack::Probe(uintptr_t handle) {
    for (auto &[udn, d] : devices_) {
        if (d.handle != handle) continue;
        Clock::time_point now = Clock::now();
        if (d.fetch != 0 || now - d.last_probe < kProbeSpacing) return;
        d.last_probe = now;
        std::string key = udn;
        d.fetch = Fetch(d.record->location, [this, key](HttpResult &&result) {
            OnRefresh(key, true, std::nullopt, std::move(result));
        });
        return;
    }
}

void Stack::OnUrlFetch(const std::string &url, HttpResult &&result) {
    UrlEntry *entry = nullptr;
    for (UrlEntry &e : urls_)
        if (e.url == url) entry = &e;
    if (entry == nullptr) return;
    entry->fetch = 0;
    std::optional<DeviceInfo> info;
    if (result.outcome == HttpResult::Outcome::Ok && result.status == 200)
        info = ParseDescription(result.body, url, family_);
    if (!info) {
        // One that stops answering vanishes.
        std::string udn = std::move(entry->udn);
        entry->udn.clear();
        auto it = devices_.find(udn);
        if (!udn.empty() && it != devices_.end() && it->second.via_url && it->second.url == url)
            Vanish(udn);
        return;
    }
    entry->udn = info->udn;
    auto it = devices_.find(info->udn);
    if (it != devices_.end()) {
        Device &d = it->second;
        bool from_here = d.record->location == url;
        d.via_url = true;
        d.url = url;
        // A device that announces itself keeps the description of its
        // announcements; one known only here takes what it says now.
        if (from_here && !d.via_ssdp)
            Replace(d, MakeRecord(std::move(*info), url, 0, result.peer_ipv4), 0);
        return;
    }
    if (devices_.size() + announced_.size() >= kMaxDevices) return;
    Device d;
    d.udn = info->udn;
    d.via_url = true;
    d.url = url;
    std::string udn = d.udn;
    Device &stored = devices_.emplace(udn, std::move(d)).first->second;
    Report(stored, MakeRecord(std::move(*info), url, 0, result.peer_ipv4));
}

void Stack::Vanish(const std::string &udn) {
    auto it = devices_.find(udn);
    if (it == devices_.end()) return;
    Device &d = it->second;
    if (d.fetch != 0) http_.Cancel(d.fetch);
    if (d.handle != 0) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            present_.erase(d.handle);
        }
        Event e;
        e.kind = Event::Kind::Removed;
        e.handle = d.handle;
        Post(std::move(e));
    }
    for (UrlEntry &entry : urls_)
        if (entry.udn == udn) entry.udn.clear();
    devices_.erase(it);
}

milliseconds Stack::RunTimers() {
    Clock::time_point now = Clock::now();
    Clock::time_point next = now + kIdleWake;
    // The additional URLs first: the application hands them over right
    // after the start, and their fetches need not wait for the searches.
    for (UrlEntry &e : urls_) {
        if (e.fetch != 0) continue;
        if (e.next_check <= now) {
            e.next_check = now + milliseconds(limits_.recheck_ms);
            std::string url = e.url;
            e.fetch = Fetch(
                url, [this, url](HttpResult &&result) { OnUrlFetch(url, std::move(result)); });
        }
        next = std::min(next, e.next_check);
    }

    // A server on an interface that came up after the start may not announce
    // itself again for half an hour: search there as soon as it is joined.
    if (next_interface_check_ <= now && JoinGroups()) RequestSearch(true);
    next = std::min(next, next_interface_check_);

    while (searches_.TakeDue(now)) SendSearch();
    next = std::min(next, searches_.Next());

    for (auto &[udn, p] : announced_) {
        if (p.fetch != 0) continue;
        if (p.next_try <= now)
            StartFirstFetch(udn);
        else
            next = std::min(next, p.next_try);
    }

    std::vector<std::string> expired;
    for (auto &[udn, d] : devices_) {
        if (!d.via_ssdp || d.via_url) continue;
        if (d.expiry <= now) {
            expired.push_back(udn);
            continue;
        }
        // Near its end without a word: ask everyone, in case the device's
        // announcements do not reach this host (minidlna on another interface).
        Clock::time_point ask = d.expiry - std::chrono::seconds(d.max_age) / 4;
        if (!d.search_asked && ask <= now) {
            d.search_asked = true;
            RequestSearch(false);
        }
        next = std::min(next, d.search_asked ? d.expiry : ask);
    }
    for (const std::string &udn : expired) Vanish(udn);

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

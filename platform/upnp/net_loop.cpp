// The network thread: one loop that polls the SSDP sockets, the event
// listener and libcurl's sockets, carries out the callers' commands, runs
// the timers, and drives the parts: the tracker's inputs are fed from
// datagrams, fetches and refused connections, and its outputs carried out at
// once (its reports feed the subscriptions, net_events.cpp); the action
// queue is filled and started.
#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <iterator>

#include "description.h"
#include "stack.h"
#include "url.h"

namespace vupnp {
namespace {

constexpr int kSearchMx = 1;
// The longest the loop sleeps, however far off the next timer is.
constexpr milliseconds kIdleWake(1000);

}  // namespace

void Stack::NetLoop() {
    // Named for whoever looks at the process (top, gdb) and for the tests
    // that inject faults into this thread alone.
    pthread_setname_np(pthread_self(), kNetThreadName);
    std::vector<Command> commands;
    while (RunCommands(&commands)) {
        try {
            Turn();
        } catch (...) {
            // Out of memory in the loop's own work: go on, what was asked
            // for is answered by its own path.
        }
    }
    Shutdown();
}

// Carries out the commands queued since the last round; false once the
// stack stops, whose own are answered by Shutdown.
bool Stack::RunCommands(std::vector<Command> *commands) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return false;
        try {
            while (!commands_.empty()) {
                commands->push_back(std::move(commands_.front()));
                commands_.pop_front();
            }
        } catch (...) {
            // Out of memory: the rest wait for the next round.
        }
    }
    for (Command &c : *commands) {
        try {
            HandleCommand(c);
        } catch (...) {
            if (c.action) actions_.Answer(*c.action, ActionReply{UPNPAPI_E_NOMEM, {}});
        }
    }
    commands->clear();
    return true;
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
    }
}

// One round: the transfers, the timers, the wait, and what the wait brought.
void Stack::Turn() {
    http_.Process();
    // A busy application holds up new devices, not the network: while the
    // dispatch thread has its fill of device reports, no description of a
    // new one is fetched.
    tracker_.HoldFirstFetches(dispatch_.waiting_devices() >= kMaxWaitingDevices);
    milliseconds wait = RunTimers();
    // A fetch just started gets going at once rather than after a round
    // through poll; whatever finished meanwhile may have set a timer, so the
    // loop then comes round at once.
    if (http_.started() && http_.Process() > 0) wait = milliseconds(0);
    wait = std::min(wait, http_.Expire(kIdleWake));
    Poll(wait);
    http_.Process();
    actions_.StartWaiting();
    PublishStats();
}

// Waits up to wait on libcurl's sockets and wakeup and on the stack's own
// sockets, and has each of the latter read that polled readable.
void Stack::Poll(milliseconds wait) {
    // The stack's own sockets, each with what reads it. (Plain functions: a
    // call through a pointer to member here trips g++ 12's bounds sanitizer.)
    struct Polled {
        int fd;  // -1: not open
        void (*read)(Stack &stack, int fd);
    };
    auto ssdp = [](Stack &stack, int fd) { stack.ReadSsdp(fd); };
    const Polled polled[] = {
        {ssdp_.listen_fd(), ssdp},
        {ssdp_.search_fd(), ssdp},
        {events_.fd(), [](Stack &stack, int) { stack.ReadEvents(); }},
    };
    curl_waitfd fds[std::size(polled)];
    const Polled *readers[std::size(polled)];
    unsigned count = 0;
    for (const Polled &p : polled) {
        if (p.fd < 0) continue;
        fds[count].fd = p.fd;
        fds[count].events = CURL_WAIT_POLLIN;
        fds[count].revents = 0;
        readers[count] = &p;
        ++count;
    }
    curl_multi_poll(http_.multi(), fds, count, static_cast<int>(std::max<long>(0, wait.count())),
                    nullptr);
    for (unsigned i = 0; i < count; ++i)
        if (fds[i].revents != 0) readers[i]->read(*this, fds[i].fd);
}

// Runs what is due; returns how long the loop may wait.
milliseconds Stack::RunTimers() {
    TimePoint now = Clock::now();
    TimePoint next = std::min(now + kIdleWake, tracker_.Tick(now));
    Drain();
    // A server on an interface that came up after the start may not announce
    // itself again for half an hour: search there as soon as it is joined.
    if (next_interface_check_ <= now && JoinGroups()) RequestSearch(true);
    next = std::min(next, next_interface_check_);
    while (std::optional<SearchLeg> leg = searches_.TakeDue(now)) SendSearch(*leg);
    next = std::min(next, searches_.Next());
    next = std::min(next, RunEventTimers(now));
    return std::chrono::duration_cast<milliseconds>(next - now) + milliseconds(1);
}

// --- SSDP --------------------------------------------------------------------

void Stack::ReadSsdp(int fd) {
    ssdp_.Read(fd,
               [this](std::string_view data, uint32_t sender) { return OnDatagram(data, sender); });
}

// False for a datagram that could not be used.
bool Stack::OnDatagram(std::string_view data, uint32_t sender) {
    if (IsLoopback(sender) && (mode_ & UPNPAPI_MODE_LOOPBACK) == 0) return true;
    std::optional<SsdpDatagram> datagram = ParseSsdp(data);
    if (!datagram) return false;
    if (datagram->kind == SsdpDatagram::Kind::Search) return true;  // another control point's
    std::optional<Announcement> a = ReadAnnouncement(*datagram);
    if (!a) return false;
    bool safe = tracker_.OnAnnouncement(*a, sender, Clock::now());
    Drain();
    return safe;
}

// Returns whether an interface was joined that had not been before.
bool Stack::JoinGroups() {
    next_interface_check_ = Clock::now() + milliseconds(limits_.interface_check_ms);
    return ssdp_.Join((mode_ & UPNPAPI_MODE_LOOPBACK) != 0);
}

void Stack::RequestSearch(bool forced) {
    searches_.Request(forced, Clock::now());
}

void Stack::SendSearch(SearchLeg leg) {
    ssdp_.Send(BuildSearch(device_type_, kSearchMx, CurrentAgent()), leg);
}

// --- the tracker's outputs -------------------------------------------------------

void Stack::Drain() {
    for (;;) {
        TrackerOutput out = tracker_.Take();
        if (out.orders.empty() && out.reports.empty() && !out.search) return;
        for (Report &r : out.reports) Publish(r);
        for (const FetchOrder &o : out.orders) Carry(o);
        if (out.search) RequestSearch(false);
    }
}

// The devices callers may use follow the reports at once; the application
// hears of them on the dispatch thread.
void Stack::Publish(Report &r) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (r.kind == Report::Kind::Removed)
            present_.erase(r.handle);
        else
            present_[r.handle] = r.record;
    }
    FollowEvents(r);
    Event e;
    e.handle = r.handle;
    switch (r.kind) {
        case Report::Kind::Added:
            e.kind = Event::Kind::Added;
            e.record = std::move(r.record);
            break;
        case Report::Kind::Changed:
            // Posted even without notice bits: an arrival still waiting
            // takes the new record.
            e.kind = Event::Kind::Notice;
            e.notice_a = r.notice;
            e.notice_b = r.record->boot_id;
            e.record = std::move(r.record);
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

// An action's connection was refused.
void Stack::Probe(uintptr_t device) {
    tracker_.OnConnectFailed(device, Clock::now());
    Drain();
}

// --- the stop ------------------------------------------------------------------

void Stack::Shutdown() {
    http_.CancelAll();
    fetches_.clear();
    actions_.AnswerAll(UPNPAPI_E_SHUTDOWN);
    {
        // Nothing is enqueued once the stack stops; this answers what came
        // before.
        std::lock_guard<std::mutex> lock(mu_);
        for (Command &c : commands_)
            if (c.action) actions_.Answer(*c.action, ActionReply{UPNPAPI_E_SHUTDOWN, {}});
        commands_.clear();
    }
    StopEvents();
    // Every device is reported gone after the last answer to its actions.
    try {
        tracker_.Clear();
        for (Report &r : tracker_.Take().reports) Publish(r);
    } catch (...) {
        // Out of memory: the departures not posted go untold.
    }
    PublishStats();
    dispatch_.Post(std::move(final_));
}

void Stack::PublishStats() {
    connections_ = http_.connections_opened();
    requests_ = http_.requests_sent();
    peak_answer_ = http_.peak_body_bytes();
}

}  // namespace vupnp

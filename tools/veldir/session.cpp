/*
 * Turns the library's callbacks into calls that block. The callbacks copy what they are handed,
 * store it under one mutex and signal one condition variable, while the waiting methods sleep in
 * short slices and test their own condition again. Requests are paired with answers by identifier:
 * Ask registers an entry and sends, OnResult fills the entry, and Take collects it or Drop
 * discards it. A Listing wraps these steps for one query and refers back to the session, so it
 * must not outlive it.
 */
#include "session.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "status.h"

namespace veldir_cli {
namespace {

// Waits are cut into slices so that a cancel (SIGINT) is seen soon.
constexpr auto kSlice = std::chrono::milliseconds(50);

// A result callback with status -1 is either a departed server (the library
// answers its pending requests with -1 just before it reports the departure,
// on the same thread) or an answer it could not read. This is how long the
// client waits for the departure to tell them apart.
constexpr auto kDepartureGrace = std::chrono::milliseconds(300);

}  // namespace

// ipv4 goes into s_addr unconverted because inet_ntop expects network byte order. The buffer
// starts out empty, so a failed conversion gives an empty string.
std::string ServerInfo::Address() const {
    in_addr addr{};
    addr.s_addr = ipv4;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

bool Session::Start(const std::vector<std::string> &urls,
                    std::function<void(const ServerEvent &)> on_event) {
    // A second Start leaves the running session and its handler untouched.
    if (running_) return false;
    // The handler and the flag are set before the stack starts, because callbacks read them
    // without the lock and may come as soon as it runs.
    on_event_ = std::move(on_event);
    stopping_ = false;
    started_ = Clock::now();
    // stack_option 1: also loopback, so that a server on this machine is found.
    // sync_mode 1: veldir_deinit() returns only once the stack has stopped,
    // so no callback can reach this object after Stop().
    if (veldir_init_ex(OnAdded, OnRemoved, OnResult, OnResult, OnNotice, 1, 1, this) != 0)
        return false;
    running_ = true;
    // The stack fetches the URLs at once. No second search is asked for: the
    // stack's own has just gone out, and minidlna answers each M-SEARCH
    // after a sleep in which it serves nothing else.
    if (!urls.empty()) {
        std::string joined;
        // The library takes several URLs in one string, so they are joined with a space between
        // them and none in front.
        for (const std::string &url : urls) joined += (joined.empty() ? "" : " ") + url;
        veldir_set_additional_search_urls(joined.c_str());
    }
    return true;
}

void Session::Stop() {
    if (!running_) return;
    // Set before the shutdown call, so that servers reported as gone while the stack stops still
    // update the lists but no longer reach the handler.
    stopping_ = true;
    veldir_deinit(nullptr);
    running_ = false;
}

// Returns a copy, since callbacks may change the list as soon as the lock is released.
std::vector<ServerInfo> Session::Servers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return servers_;
}

bool Session::Present(const std::string &udn) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return PresentLocked(udn);
}

// The caller must hold mutex_. Ask needs this form because it already does, and locking a
// std::mutex twice on one thread is undefined.
bool Session::PresentLocked(const std::string &udn) const {
    return std::any_of(servers_.begin(), servers_.end(),
                       [&](const ServerInfo &s) { return s.udn == udn; });
}

// The predicate runs with mutex_ held, so it must not call Servers, Present or anything else that
// locks it. It is tested before the cancel and the deadline, so a condition already met returns
// true even when time is up.
bool Session::WaitForServers(const std::function<bool(const std::vector<ServerInfo> &)> &done,
                             Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (done(servers_)) return true;
        if (Cancelled() || Clock::now() >= deadline) return false;
        // The lock is released during the sleep. With 120 ms left and no signal, the waits are
        // about 50, 50 and 20 ms, with the cancel tested between them.
        changed_.wait_until(lock, std::min(deadline, Clock::now() + kSlice));
    }
}

// Changes of other servers found ahead in the queue are discarded, not put back, so following two
// servers by alternating calls would lose changes. Those already queued for this udn are returned
// even after a cancel or past the deadline.
std::optional<ContentChange> Session::NextChange(const std::string &udn,
                                                 Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        while (!changes_.empty()) {
            ContentChange change = std::move(changes_.front());
            changes_.pop_front();
            if (change.udn == udn) return change;
        }
        if (Cancelled() || Clock::now() >= deadline) return std::nullopt;
        changed_.wait_until(lock, std::min(deadline, Clock::now() + kSlice));
    }
}

namespace {

// One page of a listing, sent under a request identifier; returns the
// library's code.
using SendPage = std::function<int(uintptr_t id, uint32_t start, uint32_t count)>;

// Holds its own copies of the query's parameters, so pages can be asked for long after the
// caller's strings are gone.
class Listing final : public PageSource {
  public:
    Listing(Session &session, std::string udn, SendPage send, std::chrono::milliseconds timeout)
        : session_(session), udn_(std::move(udn)), send_(std::move(send)), timeout_(timeout) {}

    Ticket Ask(uint32_t start, uint32_t count, bool) override {
        // Capturing start and count by reference is enough, as the session calls this function
        // before Ask returns and does not keep it.
        return session_.Ask(udn_, [&](uintptr_t id) { return send_(id, start, count); });
    }
    Page Take(Ticket ticket, const std::atomic<bool> *halt) override {
        return session_.Take(ticket, timeout_, halt);
    }
    void Drop(Ticket ticket) override { session_.Drop(ticket); }

  private:
    Session &session_;
    std::string udn_;
    SendPage send_;
    std::chrono::milliseconds timeout_;
};

// With no halt flag, only the answer, a cancel or the timeout ends the wait.
Page OnePage(PageSource &listing, uint32_t start, uint32_t count) {
    return listing.Take(listing.Ask(start, count, false), nullptr);
}

}  // namespace

std::unique_ptr<PageSource> Session::BrowseListing(const std::string &udn,
                                                   const std::string &object, int flags,
                                                   std::chrono::milliseconds timeout) {
    // The strings are captured by value because the function runs once per page, after this call
    // has returned. The trailing this is the user data that OnResult casts back to a Session.
    return std::make_unique<Listing>(
        *this, udn,
        [this, udn, object, flags](uintptr_t id, uint32_t start, uint32_t count) {
            return veldir_browse_ex(id, udn.c_str(), object.c_str(), start, count, flags, this);
        },
        timeout);
}

std::unique_ptr<PageSource> Session::SearchListing(const std::string &udn,
                                                   const std::string &container, uint8_t type,
                                                   const std::string &text,
                                                   std::chrono::milliseconds timeout) {
    return std::make_unique<Listing>(
        *this, udn,
        [this, udn, container, type, text](uintptr_t id, uint32_t start, uint32_t count) {
            return veldir_search(id, udn.c_str(), container.c_str(), type, text.c_str(), start,
                                 count, this);
        },
        timeout);
}

std::unique_ptr<PageSource> Session::TitleSearchListing(
    const std::string &udn, const std::string &container, const std::string &title,
    const std::string &artist, const std::string &album, std::chrono::milliseconds timeout) {
    return std::make_unique<Listing>(
        *this, udn,
        [this, udn, container, title, artist, album](uintptr_t id, uint32_t start, uint32_t count) {
            // NULL and "" both leave artist or album out of the criteria.
            return veldir_music_title_search(id, udn.c_str(), container.c_str(), title.c_str(),
                                             artist.c_str(), album.c_str(), start, count, this);
        },
        timeout);
}

Page Session::Browse(const std::string &udn, const std::string &object, uint32_t start,
                     uint32_t count, int flags, std::chrono::milliseconds timeout) {
    // The temporary listing lives to the end of the full expression, and so through the whole
    // wait.
    return OnePage(*BrowseListing(udn, object, flags, timeout), start, count);
}

Page Session::Search(const std::string &udn, const std::string &container, uint8_t type,
                     const std::string &text, uint32_t start, uint32_t count,
                     std::chrono::milliseconds timeout) {
    return OnePage(*SearchListing(udn, container, type, text, timeout), start, count);
}

Page Session::TitleSearch(const std::string &udn, const std::string &container,
                          const std::string &title, const std::string &artist,
                          const std::string &album, uint32_t start, uint32_t count,
                          std::chrono::milliseconds timeout) {
    return OnePage(*TitleSearchListing(udn, container, title, artist, album, timeout), start,
                   count);
}

// Always returns a ticket, even when the library refuses the request. The refusal shows up as the
// status of the page that Take returns, so callers have one place to look for errors.
Ticket Session::Ask(const std::string &udn, const std::function<int(uintptr_t id)> &send) {
    uintptr_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken under the lock, so two threads asking at once cannot get the same identifier.
        id = next_request_++;
        // The entry has to exist before the request is sent, or OnResult would not find the
        // identifier and would drop a quick answer.
        Pending &pending = pending_[id];
        pending.udn = udn;
        pending.sent = Clock::now();
    }
    // Not under the lock: the answer may come, on another thread or on this
    // one, before the call returns.
    if (send(id) != 0) {
        // Refused: nothing was registered, and no answer will come.
        std::lock_guard<std::mutex> lock(mutex_);
        // Marked as answered, so that Take returns at once instead of waiting for the timeout. The
        // status separates a server that has gone from a request the library would not accept.
        Pending &pending = pending_[id];
        pending.answered = true;
        pending.answer = Page{};
        pending.answer.status = PresentLocked(udn) ? kStatusRefused : kStatusServerLeft;
    }
    return id;
}

// A ticket can be collected once: every path that finds the entry also erases it, and a second
// call gets kStatusRefused.
Page Session::Take(Ticket ticket, std::chrono::milliseconds timeout,
                   const std::atomic<bool> *halt) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = pending_.find(ticket);
    if (it == pending_.end()) {
        Page none;
        none.status = kStatusRefused;
        return none;
    }
    Pending &pending = it->second;
    auto halted = [&] { return Cancelled() || (halt && halt->load()); };
    for (;;) {
        // The answer is tested first, so a page that is already in is returned even after a
        // cancel.
        if (pending.answered || halted()) break;
        // Any answer extends the wait, so requests queued behind others on a slow server do not
        // expire while it is still working. Sent at 0 s with a 10 s timeout, a request expires at
        // 10 s, but an answer to another request at 8 s moves that to 18 s.
        const Clock::time_point deadline = std::max(pending.sent, last_answer_) + timeout;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        changed_.wait_until(lock, std::min(deadline, now + kSlice));
    }
    if (!pending.answered) {
        // A late answer must find nothing: it is dropped by the library once
        // the request is deleted, and by OnResult if it is already on its way.
        const bool interrupted = halted();
        // The reason for stopping is read before this point, and the lock is released before the
        // library is called, so that a callback waiting for mutex_ can go on.
        pending_.erase(it);
        lock.unlock();
        veldir_delete_request(ticket);
        Page failed;
        failed.status = interrupted ? kStatusInterrupted : kStatusTimeout;
        return failed;
    }
    Page page = std::move(pending.answer);
    // Moved out before the erase, which destroys the entry that pending refers to.
    const std::string udn = std::move(pending.udn);
    pending_.erase(it);
    if (page.status == -1) {
        // OnRemoved records the departure and signals, which ends this wait early. Without a
        // departure the full 300 ms pass and the status stays -1.
        const Clock::time_point grace = Clock::now() + kDepartureGrace;
        while (!departed_.count(udn) && Clock::now() < grace) changed_.wait_until(lock, grace);
        if (departed_.count(udn)) page.status = kStatusServerLeft;
    }
    return page;
}

// An unknown or already collected ticket is ignored. When the answer is in, erasing the entry is
// enough; otherwise the library is told to forget the request, again outside the lock.
void Session::Drop(Ticket ticket) {
    bool answered;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(ticket);
        if (it == pending_.end()) return;
        answered = it->second.answered;
        pending_.erase(it);
    }
    if (!answered) veldir_delete_request(ticket);
}

// Counts answered pages that nobody has collected yet as well as requests still under way.
size_t Session::Outstanding() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

// A server announced again replaces its entry in place, so each udn appears once and keeps its
// position.
void Session::OnAdded(const char *udn, const char *name, const char *icon, uintptr_t ipv4,
                      void *context) {
    auto *self = static_cast<Session *>(context);
    if (udn == nullptr) return;
    ServerEvent event;
    event.server.udn = udn;
    event.server.name = name ? name : "";
    event.server.iconURL = icon ? icon : "";
    event.server.ipv4 = uint32_t(ipv4);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // A server that has come back must not make a later -1 look like a departure.
        self->departed_.erase(event.server.udn);
        auto it = std::find_if(self->servers_.begin(), self->servers_.end(),
                               [&](const ServerInfo &s) { return s.udn == event.server.udn; });
        if (it != self->servers_.end())
            *it = event.server;
        else
            self->servers_.push_back(event.server);
    }
    self->changed_.notify_all();
    // Called after the lock is released, so the handler may itself call Servers or Present.
    if (self->on_event_ && !self->stopping_) self->on_event_(event);
}

void Session::OnRemoved(const char *udn, void *context) {
    auto *self = static_cast<Session *>(context);
    if (udn == nullptr) return;
    ServerEvent event;
    event.added = false;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        auto it = std::find_if(self->servers_.begin(), self->servers_.end(),
                               [&](const ServerInfo &s) { return s.udn == udn; });
        if (it != self->servers_.end()) {
            event.server = *it;
            self->servers_.erase(it);
        } else {
            // A server that was not listed is still reported, with nothing but its udn.
            event.server.udn = udn;
        }
        // Recorded under the same lock as the removal, so no thread sees the server as both
        // present and departed.
        self->departed_.insert(udn);
    }
    self->changed_.notify_all();
    if (self->on_event_ && !self->stopping_) self->on_event_(event);
}

void Session::OnNotice(const char *udn, uintptr_t notice_a, uintptr_t notice_b, void *context) {
    auto *self = static_cast<Session *>(context);
    if (udn == nullptr || (notice_a & VELDIR_NOTICE_CONTENT_CHANGED) == 0) return;
    ContentChange change;
    change.time = std::chrono::system_clock::now();
    change.udn = udn;
    change.system_update_id = uint32_t(notice_b);
    // The containers follow the udn's NUL (veldir.h).
    change.containers = ParseContainerUpdates(udn + strlen(udn) + 1);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // The queue is bounded: when it is full, the oldest change makes room for the new one, so
        // a slow reader loses the earliest changes.
        if (self->changes_.size() == kMaxChanges) self->changes_.pop_front();
        self->changes_.push_back(std::move(change));
    }
    self->changed_.notify_all();
}

// Start registers this for both of the library's result callbacks, so every kind of request ends
// here.
void Session::OnResult(int status, uintptr_t requestID, const char *, const char *,
                       BrowseResult *result, void *userData) {
    auto *self = static_cast<Session *>(userData);
    // The records are the library's and gone when this returns: copy them
    // before taking the lock, which the waiting thread holds only briefly.
    Page page;
    page.status = status;
    if (status == 0 && result != nullptr) {
        page.records = CopyList(result->list);
        page.numberReturned = result->numberReturned;
        page.totalMatches = result->totalMatches;
    } else if (status == 0) {
        // A success without a result becomes a failure, so that the caller does not mistake it for
        // an empty page.
        page.status = -1;
    }
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // Updated even for an answer nobody waits for, since it shows activity and extends the
        // deadlines in Take.
        self->last_answer_ = Clock::now();
        auto it = self->pending_.find(requestID);
        // The request was dropped or timed out, or has its answer already; the first answer
        // stands.
        if (it == self->pending_.end() || it->second.answered) return;
        it->second.answer = std::move(page);
        it->second.answered = true;
    }
    self->changed_.notify_all();
}

}  // namespace veldir_cli

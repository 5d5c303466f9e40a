#include "session.h"

#include <arpa/inet.h>

#include <algorithm>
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

std::string ServerInfo::Address() const {
    in_addr addr{};
    addr.s_addr = ipv4;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

bool Session::Start(const std::vector<std::string> &urls,
                    std::function<void(const ServerEvent &)> on_event) {
    if (running_) return false;
    on_event_ = std::move(on_event);
    stopping_ = false;
    // stack_option 1: also loopback, so that a server on this machine is found.
    // sync_mode 1: veldir_deinit() returns only once the stack has stopped,
    // so no callback can reach this object after Stop().
    if (veldir_init_ex(OnAdded, OnRemoved, OnResult, OnResult, nullptr, 1, 1, this) != 0)
        return false;
    running_ = true;
    if (!urls.empty()) {
        std::string joined;
        for (const std::string &url : urls) joined += (joined.empty() ? "" : " ") + url;
        veldir_set_additional_search_urls(joined.c_str());
        veldir_trigger_server_search();
    }
    return true;
}

void Session::Stop() {
    if (!running_) return;
    stopping_ = true;
    veldir_deinit(nullptr);
    running_ = false;
}

std::vector<ServerInfo> Session::Servers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return servers_;
}

bool Session::Present(const std::string &udn) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(servers_.begin(), servers_.end(),
                       [&](const ServerInfo &s) { return s.udn == udn; });
}

bool Session::WaitForServers(const std::function<bool(const std::vector<ServerInfo> &)> &done,
                             Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (done(servers_)) return true;
        if (Cancelled() || Clock::now() >= deadline) return false;
        changed_.wait_until(lock, std::min(deadline, Clock::now() + kSlice));
    }
}

Page Session::Browse(const std::string &udn, const std::string &object, uint32_t start,
                     uint32_t count, int flags, std::chrono::milliseconds timeout) {
    return Await(
        udn,
        [&](uintptr_t id) {
            return veldir_browse_ex(id, udn.c_str(), object.c_str(), start, count, flags, this);
        },
        timeout);
}

Page Session::Search(const std::string &udn, const std::string &container, uint8_t type,
                     const std::string &text, uint32_t start, uint32_t count,
                     std::chrono::milliseconds timeout) {
    return Await(
        udn,
        [&](uintptr_t id) {
            return veldir_search(id, udn.c_str(), container.c_str(), type, text.c_str(), start,
                                 count, this);
        },
        timeout);
}

Page Session::TitleSearch(const std::string &udn, const std::string &container,
                          const std::string &title, const std::string &artist,
                          const std::string &album, uint32_t start, uint32_t count,
                          std::chrono::milliseconds timeout) {
    return Await(
        udn,
        [&](uintptr_t id) {
            // NULL and "" both leave artist or album out of the criteria.
            return veldir_music_title_search(id, udn.c_str(), container.c_str(), title.c_str(),
                                             artist.c_str(), album.c_str(), start, count, this);
        },
        timeout);
}

Page Session::Await(const std::string &udn, const std::function<int(uintptr_t id)> &send,
                    std::chrono::milliseconds timeout) {
    uintptr_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = next_request_++;
        awaiting_ = id;
        answered_ = false;
        answer_ = Page{};
    }
    // Not under the lock: the answer may come, on another thread or on this
    // one, before the call returns.
    if (send(id) != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        awaiting_ = 0;
        Page refused;
        const bool present = std::any_of(servers_.begin(), servers_.end(),
                                         [&](const ServerInfo &s) { return s.udn == udn; });
        refused.status = present ? kStatusRefused : kStatusServerLeft;
        return refused;
    }

    std::unique_lock<std::mutex> lock(mutex_);
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!answered_ && !Cancelled() && Clock::now() < deadline)
        changed_.wait_until(lock, std::min(deadline, Clock::now() + kSlice));
    if (!answered_) {
        // A late answer must find nothing: it is dropped by the library once
        // the request is deleted, and by OnResult if it is already on its way.
        awaiting_ = 0;
        lock.unlock();
        veldir_delete_request(id);
        Page failed;
        failed.status = Cancelled() ? kStatusInterrupted : kStatusTimeout;
        return failed;
    }
    awaiting_ = 0;
    Page page = std::move(answer_);
    if (page.status == -1) {
        const Clock::time_point grace = Clock::now() + kDepartureGrace;
        while (!departed_.count(udn) && Clock::now() < grace) changed_.wait_until(lock, grace);
        if (departed_.count(udn)) page.status = kStatusServerLeft;
    }
    return page;
}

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
        self->departed_.erase(event.server.udn);
        auto it = std::find_if(self->servers_.begin(), self->servers_.end(),
                               [&](const ServerInfo &s) { return s.udn == event.server.udn; });
        if (it != self->servers_.end())
            *it = event.server;
        else
            self->servers_.push_back(event.server);
    }
    self->changed_.notify_all();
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
            event.server.udn = udn;
        }
        self->departed_.insert(udn);
    }
    self->changed_.notify_all();
    if (self->on_event_ && !self->stopping_) self->on_event_(event);
}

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
        page.status = -1;
    }
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (requestID != self->awaiting_ || self->answered_) return;
        self->answer_ = std::move(page);
        self->answered_ = true;
    }
    self->changed_.notify_all();
}

}  // namespace veldir_cli

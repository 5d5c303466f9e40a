// The client's use of libveldir: start it, follow the media servers it
// announces, and send requests whose answers are waited for, several in
// flight at once, each with a timeout.
//
// This is how an application is expected to use the library: the callbacks
// come on a thread of the UPnP stack and are handed records that are valid
// only during the call, so each callback copies what it needs under a mutex
// and wakes the waiting thread through a condition variable.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "walk.h"
#include "watch.h"

namespace veldir_cli {

struct ServerInfo {
    std::string udn;
    std::string name;     // friendly name
    std::string iconURL;  // empty when the server has no icon
    uint32_t ipv4 = 0;    // network byte order

    std::string Address() const;  // dotted quad
};

struct ServerEvent {
    bool added = true;  // false: the server left
    ServerInfo server;
};

class Session {
  public:
    // `cancel` (may be NULL) stops every wait when set, e.g. by SIGINT.
    explicit Session(const std::atomic<bool> *cancel = nullptr) : cancel_(cancel) {}
    ~Session() { Stop(); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Starts the library; `urls` are device description URLs that SSDP does
    // not reach. `on_event`, when set, is called on the stack's thread for
    // every arrival and departure. Returns false when the library does not
    // start (only one session may run per process).
    bool Start(const std::vector<std::string> &urls,
               std::function<void(const ServerEvent &)> on_event = nullptr);
    // Stops the library; waits for the stack. Also done by the destructor.
    void Stop();
    // When the last Start began: the stack's first search went out then.
    Clock::time_point started() const { return started_; }

    std::vector<ServerInfo> Servers() const;  // the present servers, in arrival order
    bool Present(const std::string &udn) const;

    // Waits until done(present servers) holds, the deadline passes or the
    // session is cancelled; returns whether done held. done runs under the
    // session's lock and must not call the session.
    bool WaitForServers(const std::function<bool(const std::vector<ServerInfo> &)> &done,
                        Clock::time_point deadline);

    // The next content change the server `udn` reported (the oldest not yet
    // taken; those of other servers are passed over and forgotten), waiting
    // until the deadline or a cancel. The last kMaxChanges are kept, so that
    // a change reported while SERVER was being resolved (a server sends its
    // first event as soon as it is subscribed to) is still there.
    static constexpr size_t kMaxChanges = 256;
    std::optional<ContentChange> NextChange(const std::string &udn, Clock::time_point deadline);

    // Sends one request to the server `udn` without waiting: `send` hands it
    // to the library under the identifier it is given and returns the
    // library's code. A refused request is answered at once (Take reports
    // the refusal).
    Ticket Ask(const std::string &udn, const std::function<int(uintptr_t id)> &send);
    // Waits for the answer to an asked request and spends its ticket. It
    // gives up when neither this answer nor any other came within `timeout`
    // of the request or of the last answer (a server answers the requests
    // in flight one after another), when the session is cancelled, or when
    // *halt (may be NULL) is set. The status is 0 or a status of status.h.
    Page Take(Ticket ticket, std::chrono::milliseconds timeout,
              const std::atomic<bool> *halt = nullptr);
    // Gives up an asked request: the library forgets it, and an answer on
    // its way reaches nothing.
    void Drop(Ticket ticket);
    // Requests asked and neither taken nor dropped.
    size_t Outstanding() const;

    // Listings read page by page (for Walk and WalkTree), each page one
    // request that gives up after `timeout` as Take does. They must not
    // outlive the session.
    std::unique_ptr<PageSource> BrowseListing(const std::string &udn, const std::string &object,
                                              int flags, std::chrono::milliseconds timeout);
    std::unique_ptr<PageSource> SearchListing(const std::string &udn, const std::string &container,
                                              uint8_t type, const std::string &text,
                                              std::chrono::milliseconds timeout);
    std::unique_ptr<PageSource> TitleSearchListing(
        const std::string &udn, const std::string &container, const std::string &title,
        const std::string &artist, const std::string &album, std::chrono::milliseconds timeout);

    // One request each, asked and taken.
    Page Browse(const std::string &udn, const std::string &object, uint32_t start, uint32_t count,
                int flags, std::chrono::milliseconds timeout);
    Page Search(const std::string &udn, const std::string &container, uint8_t type,
                const std::string &text, uint32_t start, uint32_t count,
                std::chrono::milliseconds timeout);
    Page TitleSearch(const std::string &udn, const std::string &container, const std::string &title,
                     const std::string &artist, const std::string &album, uint32_t start,
                     uint32_t count, std::chrono::milliseconds timeout);

  private:
    // One request asked and not yet taken or dropped.
    struct Pending {
        std::string udn;
        Clock::time_point sent;
        bool answered = false;
        Page answer;
    };

    bool Cancelled() const { return cancel_ && cancel_->load(); }
    bool PresentLocked(const std::string &udn) const;

    static void OnAdded(const char *udn, const char *name, const char *icon, uintptr_t ipv4,
                        void *context);
    static void OnRemoved(const char *udn, void *context);
    static void OnNotice(const char *udn, uintptr_t notice_a, uintptr_t notice_b, void *context);
    static void OnResult(int status, uintptr_t requestID, const char *udn, const char *objectID,
                         BrowseResult *result, void *userData);

    const std::atomic<bool> *cancel_;
    std::function<void(const ServerEvent &)> on_event_;
    bool running_ = false;
    std::atomic<bool> stopping_{false};  // departures reported by the stop are not events
    Clock::time_point started_{};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ServerInfo> servers_;
    std::set<std::string> departed_;
    uintptr_t next_request_ = 1;
    std::map<uintptr_t, Pending> pending_;
    Clock::time_point last_answer_{};
    std::deque<ContentChange> changes_;
};

}  // namespace veldir_cli

/*
 * Accepts TCP connections on a port the kernel picks, reads HTTP requests from them and answers
 * each with a bodiless status chosen by the caller's judge. Service takes the readiness reports:
 * the listening socket leads to Accept, a connection to Serve, which feeds its reader and passes
 * each complete request to the judge. A request judged 0 is parked in its connection with reading
 * off until Recheck gets another verdict or Expire runs out its deadline. Service, Recheck and
 * Expire all work on the one connection map, and a connection leaves it through Drop.
 */
#include "event_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vupnp {
namespace {

// Readiness reports taken per wake, and connections accepted per wake.
constexpr int kEventsPerWake = 64;
constexpr int kAcceptsPerWake = 64;
// What one wake reads from one connection: a whole request at its bounds
// and a little more, so that a fast sender cannot starve the others.
constexpr size_t kReadPerWake = kMaxEventHead + kMaxEventBody + 16 * 1024;

struct Reason {
    int status;
    const char *text;
};
constexpr Reason kReasons[] = {
    {200, "OK"},
    {400, "Bad Request"},
    {405, "Method Not Allowed"},
    {412, "Precondition Failed"},
};

// A status without a row in the table still gets a valid status line, with the text "Error".
const char *ReasonOf(int status) {
    for (const Reason &r : kReasons)
        if (r.status == status) return r.text;
    return "Error";
}

}  // namespace

// The port stays 0 in the zeroed address, so the kernel chooses a free one and getsockname reads
// it back. Any failure undoes whatever was opened.
bool EventListener::Open(milliseconds request_time) {
    request_time_ = request_time;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof addr;
    epoll_event watch{};
    watch.events = EPOLLIN;
    // Key 0 marks the listening socket in the readiness reports; a connection must therefore never
    // have it.
    watch.data.u64 = 0;
    if (listen_fd_ < 0 || epoll_fd_ < 0 ||
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &length) != 0 ||
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &watch) != 0) {
        Close();
        return false;
    }
    port_ = ntohs(addr.sin_port);
    return true;
}

// Connections go first, as Drop still needs the epoll descriptor. Also fits a half-made Open,
// where either descriptor may be -1.
void EventListener::Close() {
    while (!connections_.empty()) Drop(connections_.begin()->first);
    if (listen_fd_ >= 0) close(listen_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
    listen_fd_ = epoll_fd_ = -1;
    port_ = 0;
}

// Destroys the Connection, so no reference to it may be used afterwards, and it must not be called
// while iterating over the map.
void EventListener::Drop(uint64_t key) {
    auto it = connections_.find(key);
    if (it == connections_.end()) return;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    close(it->second.fd);
    connections_.erase(it);
}

// With reading off, epoll still reports errors and hang-ups, which is why Service also checks
// waiting.
void EventListener::Watch(Connection &c, bool reading) {
    epoll_event watch{};
    watch.events = reading ? static_cast<uint32_t>(EPOLLIN) : 0u;
    watch.data.u64 = c.key;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &watch);
}

void EventListener::Accept(TimePoint now) {
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&from), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        // Over the limit, a connection is accepted only to be closed; left in the backlog it would
        // keep the listening socket ready.
        if (connections_.size() >= kMaxEventConnections) {
            close(fd);
            ++refused_;
            continue;
        }
        uint64_t key = next_key_++;
        epoll_event watch{};
        watch.events = EPOLLIN;
        watch.data.u64 = key;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &watch) != 0) {
            close(fd);
            continue;
        }
        Connection &c = connections_[key];
        c.key = key;
        c.fd = fd;
        c.peer = from.sin_addr.s_addr;
        c.deadline = now + request_time_;
    }
}

// Takes what is ready without blocking. Reports are level-triggered, so whatever one wake leaves
// behind is reported again at the next.
void EventListener::Service(TimePoint now, const Judge &judge) {
    epoll_event ready[kEventsPerWake];
    int n = epoll_wait(epoll_fd_, ready, kEventsPerWake, 0);
    for (int i = 0; i < n; ++i) {
        uint64_t key = ready[i].data.u64;
        if (key == 0) {
            Accept(now);
            continue;
        }
        auto it = connections_.find(key);
        if (it != connections_.end() && !it->second.waiting && !Serve(it->second, now, judge))
            Drop(key);
    }
}

// Returns whether the connection may go on: only after a 200 to a request that keeps it alive, and
// only if the whole answer was sent. A partial send is not resumed.
bool EventListener::Answer(Connection &c, const EventRequest &request, int status, TimePoint now) {
    const bool keep = status == 200 && request.keep_alive;
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) +
                         "\r\nContent-Length: 0\r\n" + (keep ? "" : "Connection: close\r\n") +
                         "\r\n";
    if (status == 200)
        ++taken_;
    else
        ++refused_;
    ssize_t sent = send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The next request gets a full request time, counted from this answer.
    c.deadline = now + request_time_;
    c.served = true;
    return keep && sent == static_cast<ssize_t>(answer.size());
}

// Returns false when the caller must drop the connection; it never drops it itself.
bool EventListener::Serve(Connection &c, TimePoint now, const Judge &judge) {
    char buffer[16 * 1024];
    size_t read = 0;
    // Feeding nothing brings out a request already buffered in the reader, for which the socket
    // would give no new report.
    EventRequestReader::State state = c.reader.Feed({});
    for (;;) {
        while (state == EventRequestReader::State::Done) {
            EventRequest request = c.reader.Take();
            int status = judge(request, c.peer);
            if (status == 0) {
                // Later requests on this connection stay unread behind the parked one, so answers
                // keep the order of the requests.
                c.waiting = true;
                c.pending = std::move(request);
                Watch(c, false);
                return true;
            }
            if (!Answer(c, request, status, now)) return false;
            state = c.reader.Feed({});
        }
        if (state == EventRequestReader::State::Bad) {
            EventRequest none;
            none.keep_alive = false;
            Answer(c, none, 400, now);
            return false;
        }
        // Checked before each read, so a wake may pass the bound by up to one buffer less a byte:
        // at kReadPerWake - 1, another 16384 bytes may still come.
        if (read >= kReadPerWake) return true;
        ssize_t got = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (got == 0) {
            // The sender gave up within a request: it counts as refused.
            if (!c.reader.idle()) ++refused_;
            return false;
        }
        read += static_cast<size_t>(got);
        state = c.reader.Feed(std::string_view(buffer, static_cast<size_t>(got)));
    }
}

// Asks the judge again about each parked request, for the caller to use when a verdict may have
// changed.
void EventListener::Recheck(TimePoint now, const Judge &judge) {
    std::vector<uint64_t> closed;
    for (auto &[key, c] : connections_) {
        if (!c.waiting) continue;
        int status = judge(c.pending, c.peer);
        if (status == 0) continue;
        c.waiting = false;
        EventRequest request = std::move(c.pending);
        c.pending = EventRequest{};
        if (!Answer(c, request, status, now)) {
            closed.push_back(key);
            continue;
        }
        Watch(c, true);
        // Requests that arrived behind the parked one may already sit in the reader, so they are
        // served now; one of them may park the connection again.
        if (!Serve(c, now, judge)) closed.push_back(key);
    }
    for (uint64_t key : closed) Drop(key);
}

// Ends connections whose deadline has come and returns the earliest one left, or TimePoint::max()
// if none. Received bytes do not extend a deadline, so a trickling sender is cut off too; an idle
// connection already served closes uncounted.
TimePoint EventListener::Expire(TimePoint now) {
    std::vector<uint64_t> late;
    TimePoint next = TimePoint::max();
    for (auto &[key, c] : connections_) {
        if (c.deadline > now) {
            next = std::min(next, c.deadline);
            continue;
        }
        if (c.waiting) {
            // Its SUBSCRIBE was never answered in time: no subscription
            // holds that SID.
            Answer(c, c.pending, 412, now);
        } else if (!c.reader.idle() || !c.served) {
            ++refused_;  // a sender too slow, or one that never sent a request
        }
        late.push_back(key);
    }
    for (uint64_t key : late) Drop(key);
    return next;
}

}  // namespace vupnp

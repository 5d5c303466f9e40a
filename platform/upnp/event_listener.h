// The stack's HTTP listener for the events of the servers it subscribed to:
// one TCP socket on a port of its own, on every address, and the connections
// it accepts, all behind one epoll descriptor that the network loop polls as
// one row of its table. Connections are bounded in number (the ones past
// kMaxEventConnections are closed as soon as they are accepted) and in time
// (a request not whole within the time limit of its connection's start, or
// of the answer before, has its connection dropped), requests in size (see
// event_request.h). Each whole request is handed to the caller, whose
// status is sent back; a request the caller cannot judge yet waits, unread
// further, until it is offered again or its time is up (then 412). Used by
// the network thread only, but for the figures.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>

#include "event_request.h"
#include "timing.h"

namespace vupnp {

constexpr size_t kMaxEventConnections = 16;

class EventListener {
  public:
    // What becomes of a whole request: an HTTP status to answer with, or 0
    // to have it wait.
    using Judge = std::function<int(const EventRequest &request, uint32_t sender)>;

    EventListener() = default;
    ~EventListener() { Close(); }
    EventListener(const EventListener &) = delete;
    EventListener &operator=(const EventListener &) = delete;

    // Opens the socket; false when it cannot be had (events are then off).
    bool Open(milliseconds request_time);
    void Close();
    int fd() const { return epoll_fd_; }  // -1 when not open
    uint16_t port() const { return port_; }

    // Accepts, reads and answers what waits (the epoll descriptor polled
    // readable).
    void Service(TimePoint now, const Judge &judge);
    // Offers the waiting requests again (what decides them changed).
    void Recheck(TimePoint now, const Judge &judge);
    // Drops the connections past their time, answering the waiting ones 412;
    // returns when the next one's time is up (TimePoint::max() when none).
    TimePoint Expire(TimePoint now);

    size_t connections() const { return connections_.size(); }
    // Figures, read from any thread: requests answered 200; requests
    // answered otherwise, connections refused, and connections dropped in
    // the middle of a request or before their first.
    unsigned long taken() const { return taken_; }
    unsigned long refused() const { return refused_; }

  private:
    struct Connection {
        uint64_t key = 0;  // in connections_ and in the epoll descriptor
        int fd = -1;
        uint32_t peer = 0;
        TimePoint deadline;
        EventRequestReader reader;
        bool served = false;   // a request of it was answered
        bool waiting = false;  // a whole request waits for its verdict
        EventRequest pending;  // that request
    };
    void Accept(TimePoint now);
    // Reads and answers on c; false when c is to be closed.
    bool Serve(Connection &c, TimePoint now, const Judge &judge);
    // Answers c's request with status; false when c is to be closed.
    bool Answer(Connection &c, const EventRequest &request, int status, TimePoint now);
    void Watch(Connection &c, bool reading);
    void Drop(uint64_t key);

    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    uint16_t port_ = 0;
    milliseconds request_time_{};
    uint64_t next_key_ = 1;  // 0 stands for the listening socket
    std::map<uint64_t, Connection> connections_;
    std::atomic<unsigned long> taken_{0}, refused_{0};
};

}  // namespace vupnp

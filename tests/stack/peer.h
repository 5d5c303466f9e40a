// A scripted UPnP server for the stack's tests: an HTTP server whose answers
// are written step by step (bytes, pauses, a close or a reset), and an SSDP
// side that sends announcements and answers searches. Runs on loopback, or
// on an interface the test made, inside the test's private network namespace.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"

namespace stack_test {

struct Step {
    enum class Kind { Send, Pause, Close, Reset, Hang };
    Kind kind = Kind::Send;
    std::string bytes;
    int ms = 0;
};

// An answer as the steps that make it. After the last step the connection
// stays open for the next request unless a step closed it.
struct Script {
    std::vector<Step> steps;
    Script &Send(std::string bytes);
    Script &Pause(int ms);
    Script &Close();
    Script &Reset();  // an RST instead of a FIN
    Script &Hang();   // holds the connection, answering nothing, until the peer stops
};

// A complete answer with Content-Length.
Script Answer(int status, const std::string &body, const std::string &extra_headers = "");
// The same body in chunks of chunk bytes.
Script Chunked(int status, const std::string &body, size_t chunk);

struct Request {
    std::string method, path, body;
    std::map<std::string, std::string> headers;  // names in lower case
    int connection = 0;                          // which accepted connection carried it
};

class Peer {
  public:
    // Listens for HTTP on ip, on a port of its own, and for SSDP on the
    // interface that holds ip.
    explicit Peer(const std::string &ip = "127.0.0.1");
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    uint16_t port() const { return port_; }
    const std::string &ip() const { return ip_; }
    std::string Url(const std::string &path) const;

    // Every request for path gets script, unless scripts were queued for it:
    // those are used first, one per request. Unknown paths get 404.
    void Serve(const std::string &path, Script script);
    void Queue(const std::string &path, Script script);
    // Every request for path (none queued) gets what respond makes of it,
    // called on the connection's thread.
    using Responder = std::function<Script(const Request &)>;
    void Respond(const std::string &path, Responder respond);

    std::vector<Request> Requests();
    std::vector<Request> RequestsFor(const std::string &path);
    int connections() const { return connections_; }
    // Waits up to ms for count requests of path.
    bool WaitRequests(const std::string &path, size_t count, int ms);

    // SSDP: sends a datagram to 239.255.255.250:1900 from ip.
    void Multicast(const std::string &datagram);
    // Answers every M-SEARCH with this datagram (empty: none) from ip; the
    // USER-AGENT of the searches is recorded.
    void AnswerSearches(const std::string &datagram);
    int searches() const { return searches_; }
    std::string last_search_agent();
    // When each M-SEARCH reached the peer's socket, by the kernel's clock
    // (microseconds since the epoch), so that peers' times compare.
    std::vector<long long> search_times();

    // Stops answering: the listener closes and open connections end.
    void Stop();

  private:
    void AcceptLoop();
    void Connection(int fd, int number);
    void SsdpLoop();
    bool Run(int fd, const Script &script);

    std::string ip_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    int ssdp_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> searches_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Script> serve_;
    std::map<std::string, Responder> respond_;
    std::map<std::string, std::deque<Script>> queue_;
    std::vector<Request> requests_;
    std::string search_answer_;
    std::string search_agent_;
    std::vector<long long> search_times_;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
    std::thread accept_thread_, ssdp_thread_;
};

}  // namespace stack_test

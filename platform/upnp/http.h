// HTTP transfers of the stack over one libcurl multi handle, driven by the
// network thread: keep-alive connections shared per server, bounded answers,
// connect and total deadlines.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "buffer_pool.h"

namespace vupnp {

// Connections libcurl keeps to one server (host and port): small servers
// serve one request at a time.
constexpr long kMaxHostConnections = 4;

struct HttpRequest {
    std::string url;
    // GET, POST, M-POST, SUBSCRIBE, UNSUBSCRIBE; only POST and M-POST carry
    // the body.
    std::string method = "GET";
    std::vector<std::string> headers;
    std::string body;
    size_t max_bytes = 0;
    long connect_ms = 0;
    long total_ms = 0;
    bool keep_headers = false;  // the answer's header lines are kept in the result
};

// Header lines kept of an answer, and the longest one kept.
constexpr size_t kMaxKeptHeaders = 64;
constexpr size_t kMaxKeptHeaderLine = 1024;

struct HttpResult {
    enum class Outcome { Ok, Connect, Timeout, TooLarge, Transport, NoMemory };
    Outcome outcome = Outcome::Ok;
    long status = 0;  // HTTP status when Ok
    std::string body;
    uint32_t peer_ipv4 = 0;  // network byte order, 0 when unknown
    // With keep_headers: the final answer's header lines, names as written,
    // values trimmed; longer lines and those past the count are left out.
    std::vector<std::pair<std::string, std::string>> headers;
};

class HttpClient {
  public:
    using Done = std::function<void(HttpResult &&)>;

    explicit HttpClient(BufferPool *pool);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // Makes the multi handle; nothing else works before. False when it
    // could not be made.
    bool Open();
    bool ok() const { return multi_ != nullptr; }
    CURLM *multi() const { return multi_; }

    // Starts a transfer; done is called later from Process or Expire, once,
    // unless the transfer is cancelled. Returns its id, or 0 when it could
    // not start (done is not called then).
    uint64_t Start(HttpRequest request, Done done);
    // Drops a transfer without calling its done.
    void Cancel(uint64_t id);
    // Drops every transfer without calling done.
    void CancelAll();

    // Drives the transfers, reads finished ones and calls their done
    // routines; returns how many finished.
    size_t Process();
    // Whether a transfer started since the last Process.
    bool started() const { return started_; }
    // Ends transfers past their deadline as timed out; returns the time until
    // the next deadline (capped at cap).
    std::chrono::milliseconds Expire(std::chrono::milliseconds cap);

    size_t active() const { return transfers_.size(); }
    unsigned long connections_opened() const { return connections_opened_; }
    unsigned long requests_sent() const { return requests_sent_; }
    size_t peak_body_bytes() const { return peak_body_bytes_; }

  private:
    struct Transfer;
    uint64_t Add(HttpRequest request, Done done);
    static size_t OnWrite(char *data, size_t size, size_t count, void *user);
    static size_t OnHeader(char *data, size_t size, size_t count, void *user);
    // A connection that ends (the server said "close", or an error) costs a
    // FIN exchange when its socket closes: that waits until the answers of
    // the round are handed on (CloseEnded, at the end of Process).
    static int OnClose(void *client, curl_socket_t fd);
    void CloseEnded();
    void Finish(Transfer *t, CURLcode code);
    CURL *TakeEasy();
    void ReturnEasy(CURL *easy);

    BufferPool *pool_;
    CURLM *multi_ = nullptr;
    uint64_t next_id_ = 1;
    std::map<uint64_t, std::unique_ptr<Transfer>> transfers_;
    std::vector<CURL *> idle_;
    std::vector<curl_socket_t> ended_;
    bool started_ = false;
    unsigned long connections_opened_ = 0;
    unsigned long requests_sent_ = 0;
    size_t peak_body_bytes_ = 0;
};

}  // namespace vupnp

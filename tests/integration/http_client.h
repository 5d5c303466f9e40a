// A small blocking HTTP/1.1 client over plain sockets, for the integration
// fixtures and the network benchmarks: it asks real servers whether they are
// ready, finds their containers, and is the bare floor that the library's
// own walk is measured against. Every wait is bounded; every size is capped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veldir_it {

struct HttpUrl {
    std::string host;  // dotted IPv4 address or "localhost"
    uint16_t port = 80;
    std::string path;  // begins with '/'
};

// Only absolute http URLs with an IPv4 host.
std::optional<HttpUrl> ParseHttpUrl(std::string_view url);

struct HttpResponse {
    int status = 0;
    std::string headers;  // the header block as received, status line included
    std::string body;
    bool keep_alive = false;  // the server allows another request on this connection
    size_t wire_bytes = 0;    // bytes read from the socket for this answer
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One server's connection, opened on demand and reused while the server keeps
// it open. gerbera closes without saying so: a request that finds the old
// connection closed before any byte of the answer arrived is sent once more
// on a new one.
class HttpConnection {
  public:
    HttpConnection(std::string host, uint16_t port,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~HttpConnection();
    HttpConnection(const HttpConnection &) = delete;
    HttpConnection &operator=(const HttpConnection &) = delete;

    std::optional<HttpResponse> Exchange(std::string_view method, std::string_view path,
                                         const HttpHeaders &headers, std::string_view body,
                                         std::string *error);
    // Connections opened so far.
    int connections_opened() const { return opened_; }
    void Close();

    static constexpr size_t kMaxAnswer = 64u << 20;

  private:
    bool Connect(std::string *error);
    std::optional<HttpResponse> Once(const std::string &request, bool *retry, std::string *error);

    std::string host_;
    uint16_t port_;
    std::chrono::milliseconds timeout_;
    int fd_ = -1;
    int opened_ = 0;
    std::string pending_;  // bytes read past the end of the previous answer
};

// One GET of a whole URL on a connection of its own.
std::optional<HttpResponse> HttpGet(const std::string &url, std::string *error,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The TCP connections this network namespace has opened (ActiveOpens of
// /proc/net/snmp), or -1 when it cannot be read.
long TcpActiveOpens();

}  // namespace veldir_it

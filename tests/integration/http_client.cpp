/*
 * A small HTTP/1.1 client for IPv4 that looks blocking to its caller but runs on a non-blocking
 * socket, with each wait bounded by a deadline, plus a reader of the kernel's count of outgoing
 * TCP connections. Exchange writes the request, connects if no socket is open, and hands the text
 * to Once, which sends it and parses one answer. The socket and the bytes read past an answer stay
 * in the object between calls, so a kept-alive connection serves several requests in turn.
 * Failures come back as an empty result with the reason in *error. HttpGet wraps all this for a
 * single request on its own connection.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace veldir_it {

namespace {

using Clock = std::chrono::steady_clock;
// Tested before each further read, so the buffer can pass this limit by up to one read before the
// answer is refused.
constexpr size_t kMaxHeaderBlock = 64u << 10;

// Folds only ASCII letters, so the result does not depend on the locale; header names compare
// equal in any case.
bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Never negative, because poll takes a negative timeout as "wait for ever". A part of a
// millisecond is cut off, so 0.9 ms left gives 0 and poll only looks.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for the socket; false on timeout or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, RemainingMs(deadline));
        // An error or hang-up on the socket also lands here, so true means "try again", and the
        // caller's next call on the socket finds the error.
        if (n > 0) return true;
        if (n == 0) return false;
        // After a signal the loop polls again with the time that is left, not the full timeout.
        if (errno != EINTR) return false;
    }
}

}  // namespace

std::optional<HttpUrl> ParseHttpUrl(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
    url.remove_prefix(kScheme.size());
    size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    HttpUrl out;
    out.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        unsigned long port = 0;
        std::string_view digits = authority.substr(colon + 1);
        // At most five digits keeps the sum at 99999 or less, so it cannot overflow before the
        // range check below.
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + static_cast<unsigned long>(c - '0');
        }
        if (port == 0 || port > 65535) return std::nullopt;
        out.port = static_cast<uint16_t>(port);
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return std::nullopt;
    out.host = std::string(authority);
    return out;
}

HttpConnection::HttpConnection(std::string host, uint16_t port, std::chrono::milliseconds timeout)
    : host_(std::move(host)), port_(port), timeout_(timeout) {}

HttpConnection::~HttpConnection() {
    Close();
}

// Leftover bytes belong to the old stream and must go with it, or the next connection would read
// them as its answer. Setting fd_ to -1 makes a second call harmless, as when the destructor
// follows a Close in Exchange.
void HttpConnection::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    pending_.clear();
}

bool HttpConnection::Connect(std::string *error) {
    Close();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    // inet_pton takes numeric addresses only and no resolver is asked, so this one name is mapped
    // by hand.
    const char *host = host_ == "localhost" ? "127.0.0.1" : host_.c_str();
    if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
        *error = "not an IPv4 address: " + host_;
        return false;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return false;
    }
    int one = 1;
    // Without Nagle's delay a short request leaves at once, even on a reused connection.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Counted before the outcome is known, so a refused or timed-out attempt counts too.
    ++opened_;
    auto deadline = Clock::now() + timeout_;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // On a non-blocking socket connect normally returns EINPROGRESS. The socket turning
        // writable only says that the attempt is over; SO_ERROR below says whether it succeeded.
        if (errno != EINPROGRESS || !WaitFor(fd, POLLOUT, deadline)) {
            *error = "cannot connect to " + host_ + ":" + std::to_string(port_);
            close(fd);
            return false;
        }
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            *error = "connect to " + host_ + ":" + std::to_string(port_) + ": " + strerror(err);
            close(fd);
            return false;
        }
    }
    // Set only on success, so fd_ >= 0 means connected; Exchange relies on this to tell a reused
    // connection from a new one.
    fd_ = fd;
    return true;
}

std::optional<HttpResponse> HttpConnection::Exchange(std::string_view method, std::string_view path,
                                                     const HttpHeaders &headers,
                                                     std::string_view body, std::string *error) {
    std::string request;
    request.reserve(256 + body.size());
    request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(host_).append(":").append(std::to_string(port_)).append("\r\n");
    for (const auto &[name, value] : headers)
        request.append(name).append(": ").append(value).append("\r\n");
    // A POST without a body still states a length of 0; other methods without a body send no
    // length.
    if (!body.empty() || method == "POST")
        request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    request.append("\r\n").append(body);

    // Must be read before Connect, which sets fd_.
    bool reused = fd_ >= 0;
    if (!reused && !Connect(error)) return std::nullopt;
    bool retry = false;
    auto answer = Once(request, &retry, error);
    // A server may drop an idle connection just as the next request goes out. Only that case gets
    // a second try, once and on a new connection; the same failure on a fresh connection is
    // reported.
    if (!answer && retry && reused) {
        if (!Connect(error)) return std::nullopt;
        answer = Once(request, &retry, error);
    }
    // After a failure the rest of an answer may still arrive, and it would be taken for the next
    // one, so the connection is not kept.
    if (!answer || !answer->keep_alive) Close();
    return answer;
}

std::optional<HttpResponse> HttpConnection::Once(const std::string &request, bool *retry,
                                                 std::string *error) {
    // One deadline covers both sending and reading, so a server that trickles bytes does not
    // extend it. A second try gets a new one.
    auto deadline = Clock::now() + timeout_;
    *retry = false;
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitFor(fd_, POLLOUT, deadline)) {
                *error = "timed out sending";
                return std::nullopt;
            }
            continue;
        }
        *retry = sent == 0 || errno == EPIPE || errno == ECONNRESET;
        *error = std::string("send: ") + strerror(errno);
        return std::nullopt;
    }

    HttpResponse out;
    // Starts with what the previous answer left over; clear() follows because a moved-from string
    // has no specified content.
    std::string in = std::move(pending_);
    pending_.clear();
    bool eof = false;
    // Reads more into `in`; false on timeout, error or the end of the stream.
    auto fill = [&]() -> bool {
        char buf[65536];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                in.append(buf, static_cast<size_t>(n));
                // Counts headers and chunk framing as well as the body, but not bytes carried over
                // in pending_.
                out.wire_bytes += static_cast<size_t>(n);
                return true;
            }
            if (n == 0) {
                eof = true;
                return false;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                if (!WaitFor(fd_, POLLIN, deadline)) return false;
                continue;
            }
            // A reset is marked like a close, so a reused connection that the server dropped
            // before answering still qualifies for the second try.
            eof = true;
            return false;
        }
    };

    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        if (in.size() > kMaxHeaderBlock) {
            *error = "header block too long";
            return std::nullopt;
        }
        if (!fill()) {
            *retry = in.empty() && eof;
            *error =
                eof ? "connection closed before the answer" : "timed out waiting for the answer";
            return std::nullopt;
        }
    }
    // Keeps the line break of the last header line, so the status line ends in one even when no
    // headers follow. The erase drops the blank line too, leaving `in` at the first body byte.
    out.headers = in.substr(0, head_end + 2);
    in.erase(0, head_end + 4);

    std::string_view head = out.headers;
    size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters, so the three digits at offset 9 are sure to be there.
    if (status_line.substr(0, 5) != "HTTP/" || status_line.size() < 12) {
        *error = "not an HTTP answer";
        return std::nullopt;
    }
    bool http10 = status_line.substr(0, 8) == "HTTP/1.0";
    out.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    long long content_length = -1;
    bool chunked = false;
    std::optional<bool> connection_keep;
    for (size_t at = line_end + 2; at < head.size();) {
        size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(at, end - at);
        at = end + 2;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = Trim(line.substr(0, colon));
        std::string_view value = Trim(line.substr(colon + 1));
        if (IEquals(name, "Content-Length")) {
            content_length = std::atoll(std::string(value).c_str());
        } else if (IEquals(name, "Transfer-Encoding")) {
            chunked = value.find("chunked") != std::string_view::npos;
        } else if (IEquals(name, "Connection")) {
            if (IEquals(value, "close")) connection_keep = false;
            if (IEquals(value, "keep-alive")) connection_keep = true;
        }
    }
    // Without a Connection header that decides it, HTTP/1.1 keeps the connection and HTTP/1.0
    // closes it.
    out.keep_alive = connection_keep.value_or(!http10);

    if (chunked) {
        for (;;) {
            size_t eol;
            while ((eol = in.find("\r\n")) == std::string::npos) {
                if (!fill()) {
                    *error = "chunked answer cut short";
                    return std::nullopt;
                }
            }
            // The size is hexadecimal, and strtoul stops at the first other character, so an
            // extension after it is ignored.
            size_t size = std::strtoul(in.substr(0, eol).c_str(), nullptr, 16);
            // Testing size alone first keeps the sum from wrapping round on a huge value.
            if (size > kMaxAnswer || out.body.size() + size > kMaxAnswer) {
                *error = "answer too large";
                return std::nullopt;
            }
            // Waits for the size line, the data and both line breaks: "5\r\nhello\r\n" has eol 1
            // and size 5, so 1 + 2 + 5 + 2 = 10 bytes; the body is taken from offset 3 and all 10
            // are erased.
            while (in.size() < eol + 2 + size + 2) {
                if (!fill()) {
                    *error = "chunked answer cut short";
                    return std::nullopt;
                }
            }
            out.body.append(in, eol + 2, size);
            in.erase(0, eol + 2 + size + 2);
            if (size == 0) break;
        }
    } else if (content_length >= 0) {
        if (static_cast<unsigned long long>(content_length) > kMaxAnswer) {
            *error = "answer too large";
            return std::nullopt;
        }
        size_t want = static_cast<size_t>(content_length);
        while (in.size() < want) {
            if (!fill()) {
                *error = "answer cut short";
                return std::nullopt;
            }
        }
        out.body = in.substr(0, want);
        in.erase(0, want);
    } else {
        // With neither a length nor chunks, the body runs until the server closes the connection.
        while (fill()) {
            if (in.size() > kMaxAnswer) {
                *error = "answer too large";
                return std::nullopt;
            }
        }
        // fill also fails at the deadline, and then the body may be incomplete.
        if (!eof) {
            *error = "timed out reading the answer";
            return std::nullopt;
        }
        out.body = std::move(in);
        in.clear();
        out.keep_alive = false;
    }
    // The server has closed its side, so whatever the headers said, Exchange must not keep this
    // connection.
    if (eof) out.keep_alive = false;
    pending_ = std::move(in);
    return out;
}

std::optional<HttpResponse> HttpGet(const std::string &url, std::string *error,
                                    std::chrono::milliseconds timeout) {
    auto parsed = ParseHttpUrl(url);
    if (!parsed) {
        *error = "not an http URL: " + url;
        return std::nullopt;
    }
    HttpConnection connection(parsed->host, parsed->port, timeout);
    // The connection is local to this call, so its socket is closed on return.
    return connection.Exchange("GET", parsed->path, {{"Connection", "close"}}, "", error);
}

// Reads the file as pairs of lines, names then values, and walks the "Tcp:" pair column by column.
// The counter belongs to the process's network namespace; -1 means that it was not found.
long TcpActiveOpens() {
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Tcp:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ActiveOpens") return std::atol(value.c_str());
    }
    return -1;
}

}  // namespace veldir_it

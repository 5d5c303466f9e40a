/*
 * Plays the server side of HTTP and SSDP over real sockets, following scripts registered by path.
 * The constructor binds both sockets and starts an accept thread and an SSDP thread; each accepted
 * connection gets a thread that reads a request, records it, picks a script and runs its steps
 * until one ends the connection. mu_ guards the scripts, the recorded requests, the search data
 * and the open descriptors, while the atomic stopping_ is what the loops and waits watch. Stop
 * ends the HTTP side and joins its threads; the destructor then joins the SSDP thread.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace stack_test {

// Steps are only stored here and take effect in Peer::Run. Returning the script lets them be
// chained, as in s.Send("a").Pause(50).Close().
Script &Script::Send(std::string bytes) {
    steps.push_back({Step::Kind::Send, std::move(bytes), 0});
    return *this;
}
Script &Script::Pause(int ms) {
    steps.push_back({Step::Kind::Pause, {}, ms});
    return *this;
}
Script &Script::Close() {
    steps.push_back({Step::Kind::Close, {}, 0});
    return *this;
}
Script &Script::Reset() {
    steps.push_back({Step::Kind::Reset, {}, 0});
    return *this;
}
Script &Script::Hang() {
    steps.push_back({Step::Kind::Hang, {}, 0});
    return *this;
}

static std::string StatusLine(int status) {
    const char *reason = status == 200   ? "OK"
                         : status == 404 ? "Not Found"
                         : status == 412 ? "Precondition Failed"
                         : status == 405 ? "Method Not Allowed"
                         : status == 500 ? "Internal Server Error"
                                         : "Status";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

// Headers and body form a single Send step, to which further steps can be added. Each line of
// extra_headers must end in CRLF, because the blank line follows it directly.
Script Answer(int status, const std::string &body, const std::string &extra_headers) {
    Script s;
    s.Send(StatusLine(status) + "Content-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body);
    return s;
}

// Each chunk is a step of its own, with its size in hexadecimal: 20 bytes in chunks of 16 go out
// as "10", 16 bytes, "4", 4 bytes, then the closing "0". chunk must be above zero or the loop does
// not advance; an empty body sends just the closing chunk.
Script Chunked(int status, const std::string &body, size_t chunk) {
    Script s;
    s.Send(StatusLine(status) + "Content-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (size_t at = 0; at < body.size(); at += chunk) {
        std::string piece = body.substr(at, chunk);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        s.Send(size + piece + "\r\n");
    }
    s.Send("0\r\n\r\n");
    return s;
}

static sockaddr_in Address(const std::string &ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

Peer::Peer(const std::string &ip) : ip_(ip) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel choose a free port, which getsockname reads back below for Url.
    sockaddr_in a = Address(ip, 0);
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 64) != 0) {
        perror("peer: bind");
        abort();
    }
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);

    ssdp_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Lets several sockets share port 1900, such as those of other peers in the same test.
    setsockopt(ssdp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int zero = 0;
    // On Linux a socket bound to the wildcard address also hears groups joined by other sockets.
    // Turning that off limits this one to its own membership, made below on the interface of ip.
    setsockopt(ssdp_fd_, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    sockaddr_in any = Address("0.0.0.0", 1900);
    if (bind(ssdp_fd_, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        perror("peer: bind 1900");
        abort();
    }
    // The group on the interface that holds ip: searches sent elsewhere are
    // not heard, as a server on another network would not hear them.
    ip_mreqn mreq{};
    inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
    inet_pton(AF_INET, ip.c_str(), &mreq.imr_address);
    if (setsockopt(ssdp_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        perror("peer: join 239.255.255.250");
        abort();
    }

    // Started last, since both loops use the descriptors set up above.
    accept_thread_ = std::thread([this] { AcceptLoop(); });
    ssdp_thread_ = std::thread([this] { SsdpLoop(); });
}

Peer::~Peer() {
    Stop();
    stopping_ = true;
    if (ssdp_thread_.joinable()) ssdp_thread_.join();
    close(ssdp_fd_);
}

// The exchange makes a second call return at once, so the destructor can follow an explicit Stop.
// It must not be called from a Responder: that runs on a connection's thread, which is joined
// here.
void Peer::Stop() {
    if (stopping_.exchange(true)) {
        return;
    }
    // Wakes the accept4 blocked in AcceptLoop. The descriptor is closed only after the join, so
    // its number cannot be reused while that thread may still call accept4 on it. With the thread
    // gone, threads_ no longer grows either.
    shutdown(listen_fd_, SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    close(listen_fd_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Ends any recv or send under way. Taking mu_ after stopping_ is set also means that a
        // Pause or Hang which saw the old flag is already waiting when notify_all comes, so no
        // wakeup is lost.
        for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    // mu_ is not held here, because each connection needs it to take its descriptor off the list
    // before it ends.
    for (std::thread &t : threads_) t.join();
    threads_.clear();
}

std::string Peer::Url(const std::string &path) const {
    return "http://" + ip_ + ":" + std::to_string(port_) + path;
}

void Peer::Serve(const std::string &path, Script script) {
    std::lock_guard<std::mutex> lock(mu_);
    serve_[path] = std::move(script);
}

void Peer::Respond(const std::string &path, Responder respond) {
    std::lock_guard<std::mutex> lock(mu_);
    respond_[path] = std::move(respond);
}

void Peer::Queue(const std::string &path, Script script) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_[path].push_back(std::move(script));
}

std::vector<Request> Peer::Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

std::vector<Request> Peer::RequestsFor(const std::string &path) {
    std::vector<Request> out;
    // Requests() returns a copy, so moving its elements out leaves the record intact.
    for (Request &r : Requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

// Looks again every 5 ms until the deadline. Requests are recorded before they are answered, so
// true does not mean that the answers have been sent.
bool Peer::WaitRequests(const std::string &path, size_t count, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (RequestsFor(path).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void Peer::AcceptLoop() {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int number = ++connections_;
        std::lock_guard<std::mutex> lock(mu_);
        // Checked under mu_ so that a connection accepted while Stop is beginning is closed here
        // instead of being given a thread.
        if (stopping_) {
            close(fd);
            return;
        }
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd, number] { Connection(fd, number); });
    }
}

// Reads one request; false when the connection ended first.
static bool ReadRequest(int fd, std::string &buffer, Request *out) {
    size_t header_end;
    // buffer outlives the call: bytes read past this request stay in it and begin the next one on
    // the same connection.
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0 || buffer.size() > (1 << 20)) return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buffer.substr(0, header_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    out->method = first.substr(0, s1);
    // The path lies between the first and last space: in "POST /ctl HTTP/1.1" these are at 4 and
    // 9, which gives the 4 characters from 5, "/ctl".
    out->path = first.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            size_t v = line.find_first_not_of(' ', colon + 1);
            out->headers[name] = v == std::string::npos ? "" : line.substr(v);
        }
        pos = e + 2;
    }
    // Without a Content-Length the body is taken as empty; a chunked request body is not decoded.
    size_t length = 0;
    if (auto it = out->headers.find("content-length"); it != out->headers.end())
        length = std::stoul(it->second);
    buffer.erase(0, header_end + 4);
    while (buffer.size() < length) {
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
    out->body = buffer.substr(0, length);
    buffer.erase(0, length);
    return true;
}

void Peer::Connection(int fd, int number) {
    std::string buffer;
    for (;;) {
        Request r;
        if (!ReadRequest(fd, buffer, &r)) break;
        r.connection = number;
        Script script;
        Responder respond;
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(r);
            auto q = queue_.find(r.path);
            // Queued scripts come first and are used up, then a responder, then the standing
            // script, and 404 when the path has none of them.
            if (q != queue_.end() && !q->second.empty()) {
                script = std::move(q->second.front());
                q->second.pop_front();
            } else if (auto h = respond_.find(r.path); h != respond_.end()) {
                respond = h->second;
            } else if (auto s = serve_.find(r.path); s != serve_.end()) {
                script = s->second;
            } else {
                script = Answer(404, "");
            }
        }
        // Called without mu_, so a responder may itself use Requests, Queue or Serve without a
        // deadlock.
        if (respond) script = respond(r);
        if (!Run(fd, script)) break;
    }
    // The descriptor leaves the list and is closed under one lock. Otherwise Stop could shut down
    // a number that had meanwhile been given to another socket.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = open_fds_.begin(); it != open_fds_.end(); ++it)
        if (*it == fd) {
            open_fds_.erase(it);
            break;
        }
    close(fd);
}

// True keeps the connection open for another request; false makes Connection close it.
bool Peer::Run(int fd, const Script &script) {
    for (const Step &step : script.steps) {
        switch (step.kind) {
            case Step::Kind::Send: {
                size_t sent = 0;
                while (sent < step.bytes.size()) {
                    ssize_t n =
                        send(fd, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
                    // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a
                    // client that has gone away into an error here, not a SIGPIPE that would end
                    // the process.
                    if (n <= 0) return false;
                    sent += static_cast<size_t>(n);
                }
                break;
            }
            case Step::Kind::Pause: {
                std::unique_lock<std::mutex> lock(mu_);
                // Stop cuts the pause short, but the steps after it are still tried.
                cv_.wait_for(lock, std::chrono::milliseconds(step.ms),
                             [this] { return stopping_.load(); });
                break;
            }
            case Step::Kind::Close:
                shutdown(fd, SHUT_WR);
                return false;
            case Step::Kind::Reset: {
                // Lingering for zero seconds makes the close in Connection send an RST and drop
                // unsent data.
                linger l{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                return false;
            }
            case Step::Kind::Hang: {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [this] { return stopping_.load(); });
                return false;
            }
        }
    }
    return true;
}

void Peer::Multicast(const std::string &datagram) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = Address(ip_, 0);
    bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
    in_addr itf{};
    inet_pton(AF_INET, ip_.c_str(), &itf);
    // Sends from the interface that holds ip_, whatever the default route says.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf);
    sockaddr_in to = Address("239.255.255.250", 1900);
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(fd);
}

void Peer::AnswerSearches(const std::string &datagram) {
    std::lock_guard<std::mutex> lock(mu_);
    search_answer_ = datagram;
}

std::string Peer::last_search_agent() {
    std::lock_guard<std::mutex> lock(mu_);
    return search_agent_;
}

std::vector<long long> Peer::search_times() {
    std::lock_guard<std::mutex> lock(mu_);
    return search_times_;
}

void Peer::SsdpLoop() {
    while (!stopping_) {
        pollfd p{ssdp_fd_, POLLIN, 0};
        // The 50 ms limit is how soon the loop notices stopping_, as nothing else wakes it.
        if (poll(&p, 1, 50) <= 0) continue;
        char buffer[9000];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n =
            recvfrom(ssdp_fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n <= 0) continue;
        std::string text(buffer, static_cast<size_t>(n));
        if (text.rfind("M-SEARCH", 0) != 0) continue;
        timeval stamp{};
        // Gives the arrival time of the last packet read from this socket, so it has to come
        // before another recvfrom.
        ioctl(ssdp_fd_, SIOCGSTAMP, &stamp);
        ++searches_;
        std::string answer;
        {
            std::lock_guard<std::mutex> lock(mu_);
            search_times_.push_back(stamp.tv_sec * 1000000LL + stamp.tv_usec);
            size_t at = text.find("USER-AGENT: ");
            if (at != std::string::npos)
                search_agent_ = text.substr(at + 12, text.find("\r\n", at) - at - 12);
            answer = search_answer_;
        }
        if (answer.empty()) continue;
        // The answer leaves from ip_ on a port of its own, not 1900, and goes back to the port the
        // search came from.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in self = Address(ip_, 0);
        bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self);
        sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        close(fd);
    }
}

}  // namespace stack_test

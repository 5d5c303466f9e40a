/*
 * Builds event NOTIFYs as text and plays them over a blocking TCP socket to a callback URL,
 * returning the status of the answer. The builders only join strings, so a test can alter or cut
 * their result before sending it. A connection binds and connects when constructed, and a failure
 * there shows later as status 0. Bytes received beyond one answer stay in unread_ for the next
 * Exchange, so one connection can carry many requests in turn.
 */
#include "event_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace stack_test {

std::string EventNotify(const std::string &callback, const std::string &sid, long seq,
                        const std::string &body, const std::string &extra) {
    size_t host = callback.find("//") + 2;
    size_t path = callback.find('/', host);
    std::string head = "NOTIFY " + callback.substr(path) +
                       " HTTP/1.1\r\nHOST: " + callback.substr(host, path - host) +
                       "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nCONTENT-LENGTH: " +
                       std::to_string(body.size()) +
                       "\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\n";
    // An empty sid or a negative seq leaves that header out altogether, for requests that lack it.
    if (!sid.empty()) head += "SID: " + sid + "\r\n";
    if (seq >= 0) head += "SEQ: " + std::to_string(seq) + "\r\n";
    return head + extra + "\r\n" + body;
}

std::string PropertySet(const std::string &properties) {
    return "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">" +
           properties + "</e:propertyset>";
}

EventConnection::EventConnection(const std::string &callback, const std::string &from) {
    size_t host = callback.find("//") + 2;
    size_t colon = callback.find(':', host);
    size_t path = callback.find('/', colon);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port =
        htons(static_cast<uint16_t>(std::stoi(callback.substr(colon + 1, path - colon - 1))));
    inet_pton(AF_INET, callback.substr(host, colon - host).c_str(), &to.sin_addr);
    // The port of self stays 0, so the system picks a free one and only the address is fixed.
    sockaddr_in self{};
    self.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &self.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

EventConnection::~EventConnection() {
    if (fd_ >= 0) close(fd_);
}

int EventConnection::Exchange(const Script &script, int ms) {
    if (fd_ < 0) return 0;
    for (const Step &step : script.steps) {
        if (step.kind == Step::Kind::Pause) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
            continue;
        }
        size_t sent = 0;
        while (sent < step.bytes.size()) {
            // send may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing
            // to a connection the other side has closed would end the test process with SIGPIPE.
            ssize_t n = send(fd_, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return 0;
            sent += static_cast<size_t>(n);
        }
    }
    // The time for the answer starts after the last step, so pauses in the script do not use it
    // up.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        size_t end = unread_.find("\r\n\r\n");
        if (end != std::string::npos) {
            // "HTTP/1.1 " is 9 characters, so the three digits of the status start at index 9.
            int status = std::stoi(unread_.substr(9, 3));
            unread_.erase(0, end + 4);  // the stack's answers carry no body
            return status;
        }
        // The time left is worked out anew for each read, so an answer arriving in small pieces
        // cannot stretch the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return 0;
        unread_.append(buffer, static_cast<size_t>(n));
    }
}

bool EventConnection::ClosedWithin(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, ms) <= 0) return false;
    char c;
    // poll also wakes for data; only a recv of 0 means the other side has closed. A byte read here
    // is lost to a later Exchange.
    return recv(fd_, &c, 1, MSG_DONTWAIT) == 0;
}

int DeliverEvent(const std::string &callback, const std::string &bytes, const std::string &from) {
    EventConnection c(callback, from);
    // The connection closes on return, so nothing after the first answer is seen.
    return c.Exchange(bytes);
}

}  // namespace stack_test

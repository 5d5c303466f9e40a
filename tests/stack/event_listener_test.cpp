// The event listener on loopback with the test's clock: each connection's
// time bound at its exact edge, the time a request waiting for its verdict
// may take, and the bound of the connections' number.
#include "event_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using vupnp::EventListener;
using vupnp::EventRequest;
using vupnp::milliseconds;
using vupnp::TimePoint;

constexpr milliseconds kLimit(1000);
const TimePoint kStart = TimePoint{} + hours(1);
const std::string kNotify = "NOTIFY /event HTTP/1.1\r\nSID: uuid:s\r\nContent-Length: 0\r\n\r\n";

// A client connection to the listener.
class Client {
  public:
    explicit Client(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    }
    ~Client() { close(fd_); }
    void Send(const std::string &bytes) {
        EXPECT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // What the listener sent, up to ms; "closed" once it closed the connection.
    std::string Read(int ms = 1000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return "";
        char buffer[512];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n <= 0 ? "closed" : std::string(buffer, size_t(n));
    }

  private:
    int fd_ = -1;
};

class EventListenerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(listener.Open(kLimit)); }

    // Serves what reached the listener by now, as the network loop does when
    // its descriptor polls readable.
    void Serve(TimePoint now) {
        pollfd p{listener.fd(), POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 1000), 0);
        listener.Service(now, judge);
    }

    EventListener listener;
    int verdict = 200;
    EventListener::Judge judge = [this](const EventRequest &, uint32_t sender) {
        EXPECT_EQ(sender, htonl(INADDR_LOOPBACK));
        return verdict;
    };
};

TEST_F(EventListenerTest, AConnectionGoesAtItsTimeLimitExactly) {
    Client idle(listener.port());
    Serve(kStart);
    ASSERT_EQ(listener.connections(), 1u);
    EXPECT_EQ(listener.Expire(kStart + kLimit - nanoseconds(1)), kStart + kLimit);
    EXPECT_EQ(listener.connections(), 1u);
    EXPECT_EQ(listener.Expire(kStart + kLimit), TimePoint::max());
    EXPECT_EQ(listener.connections(), 0u);
    EXPECT_EQ(idle.Read(), "closed");
    EXPECT_EQ(listener.refused(), 1u) << "it never sent a request";

    // An answer starts the time again, for the next request.
    Client busy(listener.port());
    Serve(kStart);
    busy.Send(kNotify);
    Serve(kStart + milliseconds(500));
    EXPECT_EQ(busy.Read().substr(0, 15), "HTTP/1.1 200 OK");
    listener.Expire(kStart + milliseconds(1500) - nanoseconds(1));
    EXPECT_EQ(listener.connections(), 1u);
    listener.Expire(kStart + milliseconds(1500));
    EXPECT_EQ(listener.connections(), 0u);
    EXPECT_EQ(listener.taken(), 1u);
    EXPECT_EQ(listener.refused(), 1u) << "idle after its answer: no refusal";
}

// A request whose verdict must wait (its SUBSCRIBE's answer is not in) is
// answered when it is offered again, or 412 at its connection's time limit.
TEST_F(EventListenerTest, ARequestThatWaitsIsAnsweredLaterOr412AtItsTime) {
    Client early(listener.port()), late(listener.port());
    Serve(kStart);
    verdict = 0;
    early.Send(kNotify);
    late.Send(kNotify);
    Serve(kStart);
    EXPECT_EQ(early.Read(50), "");
    int offered = 0;
    listener.Recheck(kStart + milliseconds(100), [&](const EventRequest &, uint32_t) {
        return offered++ == 0 ? 200 : 0;  // the first offered is taken, the other waits on
    });
    std::string first = early.Read(200), second = late.Read(200);
    EXPECT_EQ((first + second).substr(0, 15), "HTTP/1.1 200 OK");
    listener.Expire(kStart + kLimit);
    std::string refused = first.empty() ? early.Read() : late.Read();
    EXPECT_EQ(refused.substr(0, 28), "HTTP/1.1 412 Precondition Fa") << refused;
    EXPECT_EQ(listener.connections(), 1u) << "the one answered 200 keeps its connection";
}

TEST_F(EventListenerTest, AtMost16ConnectionsAreOpen) {
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < vupnp::kMaxEventConnections; ++i)
        clients.push_back(std::make_unique<Client>(listener.port()));
    Serve(kStart);
    // Accepted in the order they came, whatever the wakes.
    for (int i = 0; i < 10 && listener.connections() < vupnp::kMaxEventConnections; ++i)
        Serve(kStart);
    EXPECT_EQ(listener.connections(), vupnp::kMaxEventConnections);
    Client one_more(listener.port());
    Serve(kStart);
    EXPECT_EQ(one_more.Read(), "closed");
    EXPECT_EQ(listener.connections(), vupnp::kMaxEventConnections);
    EXPECT_EQ(listener.refused(), 1u);
}

}  // namespace

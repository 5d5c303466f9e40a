// The subscription rules on their own, with the test's clock: which
// SUBSCRIBE, renewal and UNSUBSCRIBE come out when, given answers and time,
// and which NOTIFY they take.
#include "subscriptions.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using vupnp::milliseconds;
using vupnp::SubscribeAnswer;
using vupnp::SubscriptionOrder;
using vupnp::Subscriptions;
using vupnp::TimePoint;
using Kind = SubscriptionOrder::Kind;
using Verdict = Subscriptions::Verdict;

constexpr uintptr_t kDevice = 0x51;
constexpr uint32_t kServer = 0x1401a8c0;  // 192.168.1.20
constexpr uint32_t kOther = 0x1501a8c0;   // 192.168.1.21
const std::string kUrl = "http://192.168.1.20:8200/evt";

SubscribeAnswer Granted(const std::string &sid, seconds timeout) {
    return SubscribeAnswer{true, sid, timeout};
}

class SubscriptionsTest : public ::testing::Test {
  protected:
    explicit SubscriptionsTest(milliseconds renew_limit = hours(1)) : subs({renew_limit}) {}

    std::vector<SubscriptionOrder> Orders() { return subs.Take(); }
    // The one order that came out, of this kind.
    SubscriptionOrder One(Kind kind) {
        std::vector<SubscriptionOrder> o = Orders();
        EXPECT_EQ(o.size(), 1u);
        if (o.empty()) return {};
        EXPECT_EQ(o[0].kind, kind);
        return o[0];
    }
    // Lets d pass, ticking when the rules asked to be ticked, and at the end.
    void Pass(milliseconds d) {
        TimePoint end = now + d;
        for (;;) {
            TimePoint next = subs.Tick(now);
            if (now == end) return;
            now = next > now ? std::min(next, end) : end;
        }
    }
    // The device followed and subscribed with sid for timeout.
    void Live(const std::string &sid = "uuid:s-1", seconds timeout = seconds(300)) {
        subs.Follow(kDevice, kUrl, kServer, now);
        SubscriptionOrder o = One(Kind::Subscribe);
        subs.OnAnswer(o.id, Granted(sid, timeout), now);
        EXPECT_TRUE(Orders().empty());
    }
    Verdict Judge(const std::string &sid, uint32_t sender = kServer) {
        return subs.Judge(sender, sid, now).verdict;
    }

    Subscriptions subs;
    TimePoint now = TimePoint{} + hours(1);
};

TEST_F(SubscriptionsTest, AFollowedDeviceIsSubscribedToAtOnce) {
    subs.Follow(kDevice, kUrl, kServer, now);
    SubscriptionOrder o = One(Kind::Subscribe);
    EXPECT_EQ(o.device, kDevice);
    EXPECT_EQ(o.url, kUrl);
    EXPECT_EQ(o.server, kServer);
    EXPECT_TRUE(o.sid.empty());
    // Followed again unchanged: nothing new.
    subs.Follow(kDevice, kUrl, kServer, now);
    EXPECT_TRUE(Orders().empty());
    subs.OnAnswer(o.id, Granted("uuid:s-1", seconds(1800)), now);
    EXPECT_EQ(subs.live(now), 1u);
    // A device without an eventSubURL is never subscribed to.
    subs.Follow(0x52, "", kServer, now);
    EXPECT_TRUE(Orders().empty());
    EXPECT_EQ(subs.live(now), 1u);
}

// Renewed at half the granted time, or at the limit when it comes first;
// the renewal carries the SID, and its answer sets the next one.
TEST_F(SubscriptionsTest, RenewedAtHalfTheGrantedTime) {
    Live("uuid:s-1", seconds(300));
    Pass(seconds(150) - milliseconds(1));
    EXPECT_TRUE(Orders().empty());
    Pass(milliseconds(1));
    SubscriptionOrder renew = One(Kind::Renew);
    EXPECT_EQ(renew.sid, "uuid:s-1");
    EXPECT_EQ(renew.url, kUrl);
    // Still live while the renewal is on its way, up to the granted time.
    Pass(seconds(149));
    EXPECT_EQ(Judge("uuid:s-1"), Verdict::Take);
    subs.OnAnswer(renew.id, Granted("uuid:s-1", seconds(300)), now);
    Pass(seconds(150) - milliseconds(1));
    EXPECT_TRUE(Orders().empty());
    EXPECT_EQ(Judge("uuid:s-1"), Verdict::Take) << "live past the first grant";
    Pass(milliseconds(1));
    EXPECT_EQ(One(Kind::Renew).sid, "uuid:s-1");
}

class ShortRenewalTest : public SubscriptionsTest {
  protected:
    ShortRenewalTest() : SubscriptionsTest(seconds(10)) {}
};

TEST_F(ShortRenewalTest, TheRenewalLimitComesFirst) {
    Live("uuid:s-1", seconds(300));
    Pass(seconds(10) - milliseconds(1));
    EXPECT_TRUE(Orders().empty());
    Pass(milliseconds(1));
    SubscriptionOrder renew = One(Kind::Renew);
    // A server that grants little is still renewed at half of it.
    subs.OnAnswer(renew.id, Granted("uuid:s-1", seconds(4)), now);
    Pass(seconds(2));
    EXPECT_EQ(One(Kind::Renew).sid, "uuid:s-1");
}

// A renewal that fails has the device subscribed to afresh at once, and the
// old SID is no longer taken.
TEST_F(SubscriptionsTest, AFailedRenewalSubscribesAfresh) {
    Live("uuid:s-1", seconds(300));
    Pass(seconds(150));
    SubscriptionOrder renew = One(Kind::Renew);
    subs.OnAnswer(renew.id, SubscribeAnswer{}, now);
    SubscriptionOrder fresh = One(Kind::Subscribe);
    EXPECT_TRUE(fresh.sid.empty());
    EXPECT_EQ(Judge("uuid:s-1"), Verdict::Wait) << "its server is being subscribed to";
    subs.OnAnswer(fresh.id, Granted("uuid:s-2", seconds(300)), now);
    EXPECT_EQ(Judge("uuid:s-1"), Verdict::Refuse);
    EXPECT_EQ(Judge("uuid:s-2"), Verdict::Take);
}

// A SUBSCRIBE that fails is tried again after 30 s, then twice as long each
// time, up to 30 min.
TEST_F(SubscriptionsTest, AFailedSubscribeIsTriedAgainLessAndLessOften) {
    subs.Follow(kDevice, kUrl, kServer, now);
    for (int wait_s : {30, 60, 120, 240, 480, 960, 1800, 1800}) {
        SCOPED_TRACE(wait_s);
        const seconds wait(wait_s);
        subs.OnAnswer(One(Kind::Subscribe).id, SubscribeAnswer{}, now);
        Pass(wait - milliseconds(1));
        EXPECT_TRUE(Orders().empty());
        Pass(milliseconds(1));
    }
    SubscriptionOrder o = One(Kind::Subscribe);
    // Once granted, a later failure starts from 30 s again.
    subs.OnAnswer(o.id, Granted("uuid:s-1", seconds(60)), now);
    Pass(seconds(30));
    subs.OnAnswer(One(Kind::Renew).id, SubscribeAnswer{}, now);
    subs.OnAnswer(One(Kind::Subscribe).id, SubscribeAnswer{}, now);
    Pass(seconds(30));
    EXPECT_EQ(One(Kind::Subscribe).url, kUrl);
}

TEST_F(SubscriptionsTest, ANotifyIsTakenOnlyWithALiveSidFromItsServer) {
    subs.Follow(kDevice, kUrl, kServer, now);
    SubscriptionOrder o = One(Kind::Subscribe);
    // Before the answer is read: the server's NOTIFY waits, another's not.
    EXPECT_EQ(Judge("uuid:s-1"), Verdict::Wait);
    EXPECT_EQ(Judge("uuid:s-1", kOther), Verdict::Refuse);
    subs.OnAnswer(o.id, Granted("uuid:s-1", seconds(300)), now);
    const struct {
        const char *name;
        std::string sid;
        uint32_t sender;
        Verdict verdict;
    } cases[] = {
        {"its SID from its server", "uuid:s-1", kServer, Verdict::Take},
        {"its SID from another address", "uuid:s-1", kOther, Verdict::Refuse},
        {"an unknown SID", "uuid:s-2", kServer, Verdict::Refuse},
        {"an empty SID", "", kServer, Verdict::Refuse},
        {"its SID in another case", "UUID:S-1", kServer, Verdict::Refuse},
    };
    for (const auto &c : cases) EXPECT_EQ(Judge(c.sid, c.sender), c.verdict) << c.name;
    EXPECT_EQ(subs.Judge(kServer, "uuid:s-1", now).device, kDevice);

    // The renewal never answered: the SID ends with the granted time.
    Pass(seconds(150));
    One(Kind::Renew);
    Pass(seconds(150) - milliseconds(1));
    EXPECT_EQ(Judge("uuid:s-1"), Verdict::Take);
    Pass(milliseconds(1));
    EXPECT_EQ(Judge("uuid:s-1"), Verdict::Refuse);
    EXPECT_EQ(subs.live(now), 0u);
}

TEST_F(SubscriptionsTest, ASeqOtherThanTheNextShowsAMissedEvent) {
    Live();
    const struct {
        std::optional<uint32_t> seq;
        bool missed;
    } steps[] = {
        {0, false},          {1, false},           {3, true}, {4, false}, {4, true},
        {5, false},          {std::nullopt, true},  // unreadable: taken for a gap
        {4294967295u, true}, {1, false},            // after the largest comes 1
    };
    for (const auto &s : steps)
        EXPECT_EQ(subs.Taken(kDevice, s.seq), s.missed) << s.seq.value_or(0) << " " << s.missed;
    // A fresh subscription expects its initial event again.
    subs.Forget(kDevice);
    Live("uuid:s-9");
    EXPECT_FALSE(subs.Taken(kDevice, 0));
}

// Another eventSubURL or address, or a device forgotten (a reboot or a move
// forgets it first), drops what was in flight; the stop unsubscribes what is
// live and drops the rest.
TEST_F(SubscriptionsTest, ChangesAndTheStopDropWhatIsInFlight) {
    subs.Follow(kDevice, kUrl, kServer, now);
    SubscriptionOrder first = One(Kind::Subscribe);
    subs.Follow(kDevice, kUrl + "2", kServer, now);
    std::vector<SubscriptionOrder> o = Orders();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[0].kind, Kind::Cancel);
    EXPECT_EQ(o[0].id, first.id);
    EXPECT_EQ(o[1].kind, Kind::Subscribe);
    EXPECT_EQ(o[1].url, kUrl + "2");
    subs.OnAnswer(first.id, Granted("uuid:late", seconds(300)), now);  // dropped: changes nothing
    EXPECT_EQ(subs.live(now), 0u);
    subs.OnAnswer(o[1].id, Granted("uuid:s-1", seconds(300)), now);
    subs.Follow(kDevice, kUrl + "2", kOther, now);
    EXPECT_EQ(One(Kind::Subscribe).server, kOther);
    EXPECT_EQ(Judge("uuid:s-1"), Verdict::Refuse);

    subs.Forget(kDevice);
    EXPECT_EQ(One(Kind::Cancel).device, 0u) << "a device that went is not unsubscribed from";

    // The stop: one live, one refused, one in flight.
    Live("uuid:live");
    subs.Follow(0x52, "http://192.168.1.21/e", kOther, now);
    subs.OnAnswer(One(Kind::Subscribe).id, SubscribeAnswer{}, now);
    subs.Follow(0x53, "http://192.168.1.22/e", 0x1601a8c0, now);
    uint64_t in_flight = One(Kind::Subscribe).id;
    subs.Stop(now);
    o = Orders();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[0].kind, Kind::Unsubscribe);
    EXPECT_EQ(o[0].sid, "uuid:live");
    EXPECT_EQ(o[0].url, kUrl);
    EXPECT_EQ(o[1].kind, Kind::Cancel);
    EXPECT_EQ(o[1].id, in_flight);
    EXPECT_EQ(subs.live(now), 0u);
    Pass(hours(1));
    EXPECT_TRUE(Orders().empty());
}

}  // namespace

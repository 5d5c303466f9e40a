// The stack's events against a scripted peer on loopback, inside the test's
// own network namespace: the subscription's life (SUBSCRIBE, renewals,
// UNSUBSCRIBE at the stop, afresh after a reboot or a move), NOTIFYs turned
// into content notices, hostile requests at each bound's edge, a flood, and
// servers whose subscription fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "cases.h"
#include "event_sender.h"
#include "peer.h"
#include "recorder.h"
#include "stack_data.h"

namespace stack_test {
namespace {

using Kind = Seen::Kind;
using std::chrono::milliseconds;

const std::string kUdn = "uuid:11111111-2222-3333-4444-555555555555";
const std::string kAnswer = BrowseAnswer("<Result></Result><NumberReturned>0</NumberReturned>");

std::string Property(const std::string &name, const std::string &value) {
    return "<e:property><" + name + ">" + value + "</" + name + "></e:property>";
}
std::string SystemUpdate(long id) {
    return PropertySet(Property("SystemUpdateID", std::to_string(id)));
}

void Limits(unsigned long renew_ms = 0) {
    UPNPAPI_LIMITS l{};
    l.connect_ms = 1000;
    l.action_ms = 2000;
    l.description_ms = 1000;
    l.event_renew_ms = renew_ms;
    l.event_request_ms = 1000;
    UpnpapiCliSetLimits(&l);
}

bool IsContent(const Seen &s) {
    return s.kind == Kind::Notice && s.notice_a == UPNPAPI_NOTICE_CONTENT_CHANGED;
}

UPNPAPI_STATS Stats() {
    UPNPAPI_STATS stats{};
    EXPECT_EQ(UpnpapiCliGetStats(&stats), 0);
    return stats;
}

class EventsTest : public ::testing::Test {
  protected:
    void SetUp() override { Limits(); }
    void TearDown() override { UpnpapiCliSetLimits(nullptr); }

    // Has peer grant subscriptions for timeout: each fresh SUBSCRIBE a SID
    // of its own ("uuid:<port>-<n>"), a renewal the SID it names.
    static void Grant(Peer &peer, const std::string &timeout = "Second-1800") {
        auto fresh = std::make_shared<std::atomic<int>>(0);
        const std::string prefix = "uuid:" + std::to_string(peer.port()) + "-";
        peer.Respond("/evt", [=](const Request &r) {
            if (r.method == "UNSUBSCRIBE") return Answer(200, "");
            auto sid = r.headers.find("sid");
            std::string granted =
                sid != r.headers.end() ? sid->second : prefix + std::to_string(++*fresh);
            return Answer(200, "", "SID: " + granted + "\r\nTIMEOUT: " + timeout + "\r\n");
        });
    }

    // The stack finds peer by M-SEARCH; the device's handle.
    static uintptr_t Discover(Peer &peer, Recorder &rec) {
        peer.Serve("/desc.xml", Answer(200, Description(kUdn, "Evented", "/ctl")));
        peer.Serve("/ctl", Answer(200, kAnswer));
        peer.AnswerSearches(SearchAnswer(kUdn, peer.Url("/desc.xml")));
        EXPECT_EQ(UpnpapiCliRenewDevices(), 0);
        return rec.AddedOf(kUdn).handle;
    }

    // The callback of peer's nth SUBSCRIBE (from 1) that has one, waited for.
    static std::string CallbackOf(Peer &peer, size_t nth = 1) {
        std::string callback;
        for (int i = 0; i < 300 && callback.empty(); ++i) {
            size_t seen = 0;
            for (const Request &r : peer.RequestsFor("/evt"))
                if (r.headers.count("callback") != 0 && ++seen == nth)
                    callback = r.headers.at("callback");
            if (callback.empty()) std::this_thread::sleep_for(milliseconds(10));
        }
        EXPECT_FALSE(callback.empty()) << "no SUBSCRIBE number " << nth;
        if (callback.size() > 2) callback = callback.substr(1, callback.size() - 2);  // <...>
        return callback;
    }

    // A peer that grants subscriptions for timeout, and the stack that found
    // it and subscribed: what most tests start from.
    struct Subscribed {
        Peer peer;
        Recorder rec;
        uintptr_t device = 0;
        std::string callback;
        std::string sid;  // of the first subscription
    };
    static std::unique_ptr<Subscribed> Subscribe(const std::string &timeout = "Second-1800") {
        auto s = std::make_unique<Subscribed>();
        Grant(s->peer, timeout);
        s->device = Discover(s->peer, s->rec);
        EXPECT_NE(s->device, 0u);
        s->callback = CallbackOf(s->peer);
        s->sid = Sid(s->peer, 1);
        return s;
    }

    static std::string Sid(Peer &peer, int n) {
        return "uuid:" + std::to_string(peer.port()) + "-" + std::to_string(n);
    }
};

// Renewed before the time granted ends (at half of it, or after the renewal
// limit when that is shorter), with the SID and neither NT nor CALLBACK;
// still live past the first grant; unsubscribed from at the stop.
TEST_F(EventsTest, SubscribedRenewedAndUnsubscribedFrom) {
    const struct {
        const char *name;
        const char *granted;
        unsigned long renew_ms;
    } cases[] = {
        {"a server that grants 2 s", "Second-2", 0},
        {"the renewal limit shortened", "Second-1800", 400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Limits(c.renew_ms);
        auto s = Subscribe(c.granted);
        Peer &peer = s->peer;
        const std::string &callback = s->callback;
        const Request first = peer.RequestsFor("/evt").at(0);
        EXPECT_EQ(first.method, "SUBSCRIBE");
        EXPECT_EQ(callback.rfind("http://127.0.0.1:", 0), 0u) << callback;
        EXPECT_EQ(first.headers.at("nt"), "upnp:event");
        EXPECT_EQ(first.headers.at("timeout"), "Second-1800");
        EXPECT_EQ(first.headers.count("sid"), 0u);

        ASSERT_TRUE(peer.WaitRequests("/evt", 3, 3000));
        for (size_t i = 1; i < 3; ++i) {
            const Request renewal = peer.RequestsFor("/evt").at(i);
            EXPECT_EQ(renewal.method, "SUBSCRIBE");
            EXPECT_EQ(renewal.headers.at("sid"), Sid(peer, 1));
            EXPECT_EQ(renewal.headers.at("timeout"), "Second-1800");
            EXPECT_EQ(renewal.headers.count("nt") + renewal.headers.count("callback"), 0u);
        }
        std::this_thread::sleep_for(milliseconds(700));
        EXPECT_EQ(DeliverEvent(callback, EventNotify(callback, Sid(peer, 1), 0, SystemUpdate(5))),
                  200)
            << "live past the first grant";
        UPNPAPI_STATS stats = Stats();
        EXPECT_EQ(stats.subscriptions, 1u);
        EXPECT_GE(stats.renewals, 2u);

        auto stop = std::chrono::steady_clock::now();
        s->rec.StopSync();
        EXPECT_LT(std::chrono::steady_clock::now() - stop, milliseconds(1500));
        const Request last = peer.RequestsFor("/evt").back();
        EXPECT_EQ(last.method, "UNSUBSCRIBE");
        EXPECT_EQ(last.headers.at("sid"), Sid(peer, 1));
        EXPECT_EQ(last.headers.count("nt") + last.headers.count("callback"), 0u);
    }
}

// rygel's events, as it sent them after a file was copied in, each reported
// with the latest SystemUpdateID and the containers it names; a gap in SEQ
// is reported although the event says nothing of the content.
TEST_F(EventsTest, EventsReachTheApplicationAsContentNotices) {
    auto s = Subscribe();
    Recorder &rec = s->rec;
    const std::string &callback = s->callback;
    const std::string music = "f42c256975e895d45c0cb30cc2c51a27";
    const struct {
        std::string body;
        long seq;
        uintptr_t system_update_id;
        std::string text;  // empty: checked by its start below
    } events[] = {
        {HttpBody(veldir_test::ReadCase("servers/rygel/gena/notify-01.http")), 0, 82, ""},
        {HttpBody(veldir_test::ReadCase("servers/rygel/gena/notify-02.http")), 1, 82,
         music +
             ",88,virtual-parent:object.item.audioItem.musicTrack,89,virtual-parent:object.item."
             "imageItem.photo,90,virtual-parent:object.item.playlistItem,91,0,92"},
        {HttpBody(veldir_test::ReadCase("servers/rygel/gena/notify-03.http")), 2, 92, "-"},
        {HttpBody(veldir_test::ReadCase("servers/rygel/gena/notify-04.http")), 3, 92,
         music + ",88,0,92"},
        {PropertySet(Property("TransferIDs", "")), 6, 92, "-"},  // 4 and 5 were missed
    };
    size_t notices = 0;
    for (const auto &e : events) {
        SCOPED_TRACE(e.seq);
        ASSERT_EQ(DeliverEvent(callback, EventNotify(callback, s->sid, e.seq, e.body)), 200);
        ++notices;
        ASSERT_TRUE(rec.WaitFor([&](const std::vector<Seen> &log) {
            return static_cast<size_t>(std::count_if(log.begin(), log.end(), IsContent)) == notices;
        }));
        Seen n = rec.Log().back();
        EXPECT_EQ(n.handle, s->device);
        EXPECT_EQ(n.notice_b, e.system_update_id);
        if (e.text == "-") {
            EXPECT_EQ(n.text, "");
        } else if (!e.text.empty()) {
            EXPECT_EQ(n.text, e.text);
        } else {
            EXPECT_EQ(n.text.rfind("6cfbd16b59d7b481f154c9d9949ee617,22,", 0), 0u) << n.text;
        }
    }
    // In order, nothing of the content: taken, not reported.
    EXPECT_EQ(DeliverEvent(callback, EventNotify(callback, s->sid, 7,
                                                 PropertySet(Property("TransferIDs", "")))),
              200);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(rec.CountOf(Kind::Notice), notices);
    EXPECT_EQ(Stats().events_taken, notices + 1);
}

// Each hostile request gets its status and changes nothing; each bound of a
// request holds at its edge: the limit taken, one byte past it refused.
TEST_F(EventsTest, HostileRequestsAreRefusedEachBoundAtItsEdge) {
    auto s = Subscribe();
    Recorder &rec = s->rec;
    const std::string &callback = s->callback, &sid = s->sid;
    long seq = 0;
    auto notify = [&](const std::string &body, const std::string &extra = "") {
        return EventNotify(callback, sid, seq++, body, extra);
    };
    // A property set padded with a comment to exactly size bytes.
    auto padded = [](size_t size) {
        std::string set = SystemUpdate(9);
        std::string comment = "<!--" + std::string(size - set.size() - 7, 'x') + "-->";
        return set.insert(set.rfind("</e:propertyset>"), comment);
    };
    // A NOTIFY whose head (request line to the empty line) is exactly size bytes.
    auto head_of = [&](size_t size) {
        const std::string plain = EventNotify(callback, sid, 0, SystemUpdate(9));
        const size_t head = plain.find("\r\n\r\n") + 4;
        const size_t pad = size - head - std::string("X-Pad: \r\n").size();
        return notify(SystemUpdate(9), "X-Pad: " + std::string(pad, 'p') + "\r\n");
    };
    const struct {
        const char *name;
        std::string bytes;
        std::string from;
        int status;
    } cases[] = {
        {"a body of 64 KiB", notify(padded(64 * 1024)), "127.0.0.1", 200},
        {"a body one byte longer", notify(padded(64 * 1024 + 1)), "127.0.0.1", 400},
        {"a head of 8 KiB", head_of(8 * 1024), "127.0.0.1", 200},
        {"a head one byte longer", head_of(8 * 1024 + 1), "127.0.0.1", 400},
        {"another sender", notify(SystemUpdate(1)), "127.0.0.2", 412},
        {"an unknown SID", EventNotify(callback, "uuid:unknown", 50, SystemUpdate(1)), "127.0.0.1",
         412},
        {"no SID", EventNotify(callback, "", 51, SystemUpdate(1)), "127.0.0.1", 412},
        {"no NT",
         "NOTIFY /event HTTP/1.1\r\nNTS: upnp:propchange\r\nSID: " + sid +
             "\r\nSEQ: 60\r\nContent-Length: 4\r\n\r\n<a/>",
         "127.0.0.1", 400},
        {"another NTS",
         "NOTIFY /event HTTP/1.1\r\nNT: upnp:event\r\nNTS: ssdp:alive\r\nSID: " + sid +
             "\r\nSEQ: 61\r\nContent-Length: 4\r\n\r\n<a/>",
         "127.0.0.1", 412},
        {"a malformed body", notify("<e:propertyset><e:property><SystemUpdateID>1"), "127.0.0.1",
         400},
        {"no body", notify(""), "127.0.0.1", 400},
        {"another method", "GET /event HTTP/1.1\r\n\r\n", "127.0.0.1", 405},
        {"no HTTP", "\x16\x03\x01 hello\r\n\r\n", "127.0.0.1", 400},
    };
    size_t taken = 0, refused = 0;
    for (const auto &c : cases) {
        EXPECT_EQ(DeliverEvent(callback, c.bytes, c.from), c.status) << c.name;
        (c.status == 200 ? taken : refused)++;
    }
    // Those taken say 9, those refused 1.
    std::this_thread::sleep_for(milliseconds(200));
    ASSERT_GE(rec.CountOf(Kind::Notice), 1u);
    for (const Seen &seen : rec.Log()) {
        if (seen.kind == Kind::Notice) {
            EXPECT_EQ(seen.notice_b, 9u) << "only what was taken is reported";
        }
    }
    UPNPAPI_STATS stats = Stats();
    EXPECT_EQ(stats.events_taken, taken);
    EXPECT_EQ(stats.events_refused, refused);
    // The server's own events still come through.
    EXPECT_EQ(DeliverEvent(callback, notify(SystemUpdate(10))), 200);
}

// While the application sits in its first notice, the NOTIFYs that come
// are all answered and join into the next notice: the latest
// SystemUpdateID, each container with its latest update id.
TEST_F(EventsTest, AFloodOfNotifiesJoinsIntoFewNotices) {
    auto s = Subscribe();
    Recorder &rec = s->rec;
    const std::string &callback = s->callback;
    // The application stays in its first notice until the whole flood has
    // been answered (or 30 s have passed), however fast or slow the machine.
    std::atomic<bool> first{true}, sent{false};
    rec.on_notice = [&](const Seen &) {
        if (!first.exchange(false)) return;
        for (int waited = 0; !sent && waited < 3000; ++waited)
            std::this_thread::sleep_for(milliseconds(10));
    };
    constexpr int kEvents = 2000, kContainers = 20;
    EventConnection connection(callback);
    int answered = 0;
    for (int i = 0; i < kEvents; ++i) {
        const std::string containers =
            "c" + std::to_string(i % kContainers) + "," + std::to_string(i + 1);
        answered += connection.Exchange(EventNotify(
                        callback, s->sid, i,
                        PropertySet(Property("SystemUpdateID", std::to_string(i + 1)) +
                                    Property("ContainerUpdateIDs", containers)))) == 200;
    }
    sent = true;
    EXPECT_EQ(answered, kEvents);
    ASSERT_TRUE(rec.WaitFor([&](const std::vector<Seen> &log) {
        return !log.empty() && log.back().notice_b == static_cast<uintptr_t>(kEvents);
    }));
    std::map<std::string, std::string> latest;
    size_t notices = 0;
    for (const Seen &seen : rec.Log()) {
        if (!IsContent(seen)) continue;
        ++notices;
        std::string text = seen.text;
        for (size_t at = 0; at < text.size();) {
            size_t comma = text.find(',', at), next = text.find(',', comma + 1);
            if (next == std::string::npos) next = text.size();
            latest[text.substr(at, comma - at)] = text.substr(comma + 1, next - comma - 1);
            at = next + 1;
        }
    }
    EXPECT_LT(notices, 50u) << "joined while the application was busy";
    ASSERT_EQ(latest.size(), static_cast<size_t>(kContainers));
    for (int c = 0; c < kContainers; ++c)
        EXPECT_EQ(latest["c" + std::to_string(c)], std::to_string(kEvents - kContainers + c + 1));
}

// At most 16 connections are open at once: the 17th is closed as soon as it
// is accepted. Each request must be whole within the time limit (1 s here)
// of its connection's start: a sender within it is answered, a slower one
// has its connection closed.
TEST_F(EventsTest, ConnectionsAreBoundedInNumberAndTime) {
    auto s = Subscribe();
    const std::string &callback = s->callback;
    std::vector<std::unique_ptr<EventConnection>> held;
    for (int i = 0; i < 16; ++i) held.push_back(std::make_unique<EventConnection>(callback));
    EventConnection extra(callback);
    EXPECT_TRUE(extra.ClosedWithin(500)) << "the 17th";
    for (auto &c : held) EXPECT_FALSE(c->ClosedWithin(0)) << "the first 16 stay open";
    for (auto &c : held) EXPECT_TRUE(c->ClosedWithin(2000)) << "idle past the time limit";
    held.clear();

    const std::string event = EventNotify(callback, s->sid, 0, SystemUpdate(3));
    const size_t half = event.size() / 2;
    EventConnection in_time(callback), too_slow(callback);
    std::thread slow([&] {
        EXPECT_EQ(too_slow.Exchange(
                      Script().Send(event.substr(0, half)).Pause(1400).Send(event.substr(half))),
                  0);
    });
    EXPECT_EQ(
        in_time.Exchange(Script().Send(event.substr(0, half)).Pause(500).Send(event.substr(half))),
        200);
    slow.join();
    EXPECT_EQ(Stats().events_refused, 18u)
        << "the 16 that never sent a request, the 17th and the slow sender";
}

// A NOTIFY that comes before the answer to its SUBSCRIBE has been read (rygel
// sends its initial event at once) waits for that answer.
TEST_F(EventsTest, AnEventBeforeTheSubscribeAnswerWaitsForIt) {
    Peer peer;
    std::atomic<int> early_status{-1};
    std::thread sender;
    struct Join {
        std::thread &t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{sender};
    peer.Respond("/evt", [&](const Request &r) {
        if (r.method == "SUBSCRIBE" && r.headers.count("callback") != 0 && !sender.joinable()) {
            std::string callback = r.headers.at("callback");
            callback = callback.substr(1, callback.size() - 2);
            sender = std::thread([&, callback] {
                early_status =
                    DeliverEvent(callback, EventNotify(callback, "uuid:early", 0, SystemUpdate(7)));
            });
            std::this_thread::sleep_for(milliseconds(300));
        }
        return Answer(200, "", "SID: uuid:early\r\nTIMEOUT: Second-1800\r\n");
    });
    Recorder rec;
    ASSERT_NE(Discover(peer, rec), 0u);
    ASSERT_TRUE(rec.WaitFor([](const std::vector<Seen> &log) {
        return std::any_of(log.begin(), log.end(), IsContent);
    }));
    sender.join();
    EXPECT_EQ(early_status, 200);
    EXPECT_EQ(rec.Log().back().notice_b, 7u);
}

// A reboot (a new BOOTID) or a move (a new LOCATION) loses the subscription:
// the device is subscribed to afresh, and the old SID is refused.
TEST_F(EventsTest, ARebootOrAMoveSubscribesAfresh) {
    Peer first, second;
    for (Peer *p : {&first, &second}) {
        p->Serve("/desc.xml", Answer(200, Description(kUdn, "Mover", "/ctl")));
        p->Serve("/ctl", Answer(200, kAnswer));
        Grant(*p);
    }
    Recorder rec;
    first.Multicast(Notify("ssdp:alive", kUdn, first.Url("/desc.xml"), "BOOTID.UPNP.ORG: 1\r\n"));
    uintptr_t device = rec.AddedOf(kUdn).handle;
    const std::string callback = CallbackOf(first);
    ASSERT_EQ(DeliverEvent(callback, EventNotify(callback, Sid(first, 1), 0, SystemUpdate(1))),
              200);

    second.Multicast(Notify("ssdp:alive", kUdn, second.Url("/desc.xml"), "BOOTID.UPNP.ORG: 1\r\n"));
    EXPECT_EQ(CallbackOf(second), callback);
    EXPECT_EQ(DeliverEvent(callback, EventNotify(callback, Sid(second, 1), 0, SystemUpdate(2))),
              200);
    EXPECT_EQ(DeliverEvent(callback, EventNotify(callback, Sid(first, 1), 1, SystemUpdate(2))),
              412);

    second.Multicast(Notify("ssdp:alive", kUdn, second.Url("/desc.xml"), "BOOTID.UPNP.ORG: 2\r\n"));
    CallbackOf(second, 2);
    EXPECT_EQ(DeliverEvent(callback, EventNotify(callback, Sid(second, 2), 0, SystemUpdate(3))),
              200);
    EXPECT_EQ(DeliverEvent(callback, EventNotify(callback, Sid(second, 1), 1, SystemUpdate(3))),
              412);
    EXPECT_EQ(rec.CountOf(Kind::Added), 1u);
    ASSERT_EQ(rec.Browse(device, 1), 0);
    EXPECT_EQ(rec.ResponseOf(1).status, 0);
}

// However the SUBSCRIBE fails (refused, as minidlna 1.3.0 refuses a CALLBACK
// on another address than the SUBSCRIBE's own; never answered; answered
// without a SID; or answered while the server then holds a connection to the
// listener without writing, as minidlna does for a CALLBACK on the
// SUBSCRIBE's own address), the server is browsed as any other and the stop
// does not wait for it.
TEST_F(EventsTest, AServerWhoseSubscriptionFailsStaysUsable) {
    enum class Then { Nothing, HoldAConnection };
    const struct {
        const char *name;
        Script answer;
        Then then;
    } cases[] = {
        {"412", Answer(412, ""), Then::Nothing},
        {"404", Answer(404, ""), Then::Nothing},
        {"no answer", Script().Hang(), Then::Nothing},
        {"no SID", Answer(200, "", "TIMEOUT: Second-1800\r\n"), Then::Nothing},
        {"a connection held without a word",
         Answer(200, "", "SID: uuid:mute\r\nTIMEOUT: Second-1800\r\n"), Then::HoldAConnection},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        peer.Serve("/evt", c.answer);
        auto rec = std::make_unique<Recorder>();
        uintptr_t device = Discover(peer, *rec);
        ASSERT_NE(device, 0u);
        const std::string callback = CallbackOf(peer);
        std::unique_ptr<EventConnection> mute;
        if (c.then == Then::HoldAConnection) mute = std::make_unique<EventConnection>(callback);
        for (intptr_t i = 1; i <= 3; ++i) {
            ASSERT_EQ(rec->Browse(device, i), 0);
            EXPECT_EQ(rec->ResponseOf(i).status, 0);
        }
        if (mute) {
            EXPECT_TRUE(mute->ClosedWithin(2000)) << "dropped at the time limit";
            EXPECT_EQ(Stats().events_refused, 1u);
        } else {
            EXPECT_EQ(Stats().subscriptions, 0u);
        }
        auto stop = std::chrono::steady_clock::now();
        rec.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - stop, milliseconds(1500));
    }
}

TEST_F(EventsTest, SubscriptionsCanBeTurnedOff) {
    Peer peer;
    Grant(peer);
    Recorder rec(UPNPAPI_MODE_NO_EVENTS);
    uintptr_t device = Discover(peer, rec);
    ASSERT_EQ(rec.Browse(device, 1), 0);
    EXPECT_EQ(rec.ResponseOf(1).status, 0);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(peer.RequestsFor("/evt").empty());
    EXPECT_EQ(Stats().subscriptions, 0u);
}

}  // namespace
}  // namespace stack_test

// The real stack against a scripted peer on loopback, inside the test's own
// network namespace: discovery, the safe form of locations, hostile
// datagrams and HTTP answers, and shutdown while actions are in flight.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <thread>

#include "peer.h"
#include "recorder.h"

namespace stack_test {
namespace {

using Kind = Seen::Kind;
using std::chrono::milliseconds;

const std::string kUdn = "uuid:11111111-2222-3333-4444-555555555555";
const std::string kResult =
    "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot;&gt;&lt;item id=&quot;1&quot; "
    "parentID=&quot;0&quot; restricted=&quot;1&quot;&gt;&lt;dc:title&gt;Tom &amp;amp; Jerry&lt;/dc:title&gt;"
    "&lt;/item&gt;&lt;/DIDL-Lite&gt;";
const std::string kAnswer = BrowseAnswer("<Result>" + kResult +
                                         "</Result><NumberReturned>1</NumberReturned><TotalMatches>1</TotalMatches>"
                                         "<UpdateID>7</UpdateID>");

uintptr_t Ip(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Short limits, so that timeouts and re-checks show within a test.
void QuickLimits(unsigned long action_ms = 2000, unsigned long max_answer = 0) {
    UPNPAPI_LIMITS l{};
    l.connect_ms = 1000;
    l.action_ms = action_ms;
    l.description_ms = 1000;
    l.recheck_ms = 300;
    l.max_answer = max_answer;
    UpnpapiCliSetLimits(&l);
}

class PeerTest : public ::testing::Test {
  protected:
    void SetUp() override { QuickLimits(); }
    void TearDown() override { UpnpapiCliSetLimits(nullptr); }

    // A peer serving a description of kUdn, and the stack finding it by
    // M-SEARCH; returns the device's handle.
    uintptr_t Discover(Peer &peer, Recorder &rec, const std::string &udn = kUdn) {
        peer.Serve("/desc.xml", Answer(200, Description(udn, "Scripted &amp; Co", "/ctl")));
        peer.Serve("/ctl", Answer(200, kAnswer));
        peer.AnswerSearches(SearchAnswer(udn, peer.Url("/desc.xml")));
        EXPECT_EQ(UpnpapiCliRenewDevices(), 0);
        return rec.AddedOf(udn).handle;
    }
};

TEST_F(PeerTest, FoundByMSearchAndBrowsed) {
    Peer peer;
    Recorder rec;
    uintptr_t device = Discover(peer, rec);
    ASSERT_NE(device, 0u);
    Seen added = rec.AddedOf(kUdn);
    EXPECT_EQ(added.friendly, "Scripted & Co");
    EXPECT_EQ(added.location, peer.Url("/desc.xml"));
    EXPECT_EQ(added.control, peer.Url("/ctl"));
    EXPECT_EQ(added.service_type, "urn:schemas-upnp-org:service:ContentDirectory:1");
    EXPECT_EQ(added.ipv4, Ip("127.0.0.1"));
    EXPECT_EQ(added.port, peer.port());
    EXPECT_TRUE(added.service_ok);

    ASSERT_EQ(rec.Browse(device, 1, "64$1$&quot;x&quot;"), 0);
    Seen r = rec.ResponseOf(1);
    EXPECT_EQ(r.handle, device);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.args.size(), 4u);
    EXPECT_EQ(r.args[0], std::make_pair(std::string("Result"), kResult));
    EXPECT_EQ(r.args[1].second, "1");

    std::vector<Request> sent = peer.RequestsFor("/ctl");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].headers["soapaction"], "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"");
    EXPECT_EQ(sent[0].headers["content-type"], "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(sent[0].headers.count("expect"), 0u);
    EXPECT_NE(sent[0].body.find("<ObjectID>64$1$&quot;x&quot;</ObjectID><BrowseFlag>BrowseDirectChildren"),
              std::string::npos);
    EXPECT_EQ(rec.overlapping, 0);
    EXPECT_EQ(rec.other_threads, 0);
}

TEST_F(PeerTest, FoundAtAnAdditionalUrlAndGoneWhenItStopsAnswering) {
    Peer peer;
    peer.Serve("/d.xml", Answer(200, Description(kUdn, "At a URL", "/ctl")));
    Recorder rec;
    ASSERT_EQ(UpnpapiCliSetAdditionalSearchURLs(rec.client(), (" , " + peer.Url("/d.xml") + "\n").c_str()), 0);
    Seen added = rec.AddedOf(kUdn);
    EXPECT_EQ(added.location, peer.Url("/d.xml"));
    // Re-checked while it answers: no second report.
    ASSERT_TRUE(peer.WaitRequests("/d.xml", 3, 3000));
    EXPECT_EQ(rec.CountOf(Kind::Added), 1u);
    peer.Serve("/d.xml", Answer(404, ""));
    EXPECT_TRUE(rec.WaitFor([&](const std::vector<Seen> &log) {
        return !log.empty() && log.back().kind == Kind::Removed && log.back().handle == added.handle;
    }));
}

TEST_F(PeerTest, ClearingTheUrlsLetsTheirDevicesGo) {
    Peer peer;
    peer.Serve("/d.xml", Answer(200, Description(kUdn, "At a URL", "/ctl")));
    Recorder rec;
    ASSERT_EQ(UpnpapiCliSetAdditionalSearchURLs(rec.client(), peer.Url("/d.xml").c_str()), 0);
    uintptr_t device = rec.AddedOf(kUdn).handle;
    ASSERT_EQ(UpnpapiCliSetAdditionalSearchURLs(rec.client(), nullptr), 0);
    EXPECT_TRUE(rec.WaitFor([&](const std::vector<Seen> &log) {
        return log.back().kind == Kind::Removed && log.back().handle == device;
    }));
    EXPECT_NE(rec.Browse(device, 1), 0);
    EXPECT_EQ(UpnpapiCliSetAdditionalSearchURLs(rec.client(), "ftp://x/ http://10.0.0.1/d.xml"), -1);
}

}  // namespace
}  // namespace stack_test

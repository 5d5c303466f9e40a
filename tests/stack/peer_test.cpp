// The real stack against a scripted peer on loopback, inside the test's own
// network namespace: discovery, the safe form of locations, hostile
// datagrams and HTTP answers, and shutdown while actions are in flight.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <set>
#include <cstdlib>
#include <thread>

#include "peer.h"
#include "recorder.h"

namespace stack_test {
namespace {

using Kind = Seen::Kind;
using std::chrono::milliseconds;

// The identity used by default. A test that needs a second device present at the same time passes
// another UDN, because devices are looked up in the log by UDN.
const std::string kUdn = "uuid:11111111-2222-3333-4444-555555555555";
// Kept in its escaped form, because the tests compare it unchanged with the Result the callback
// receives. The title's ampersand is escaped twice, once for the DIDL-Lite text and once for the
// SOAP body around it: "&amp;amp;" decodes to "&amp;" and only then to "&". A stack that decoded
// Result before passing it on would fail the comparison.
const std::string kResult =
    "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot;&gt;&lt;item "
    "id=&quot;1&quot; "
    "parentID=&quot;0&quot; restricted=&quot;1&quot;&gt;&lt;dc:title&gt;Tom &amp;amp; "
    "Jerry&lt;/dc:title&gt;"
    "&lt;/item&gt;&lt;/DIDL-Lite&gt;";
// Holds four out-arguments in this order, which the first test counts and indexes: Result is
// args[0] and NumberReturned is args[1]. It is built from kResult and so must stay below it, since
// globals of one source file are initialised from top to bottom.
const std::string kAnswer =
    BrowseAnswer("<Result>" + kResult +
                 "</Result><NumberReturned>1</NumberReturned><TotalMatches>1</TotalMatches>"
                 "<UpdateID>7</UpdateID>");

// Gives the address in network byte order, as in_addr stores it, which is the form the recorder's
// ipv4 is compared in. The result of inet_pton is not looked at, so pass dotted literals only.
uintptr_t Ip(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Short limits, so that timeouts and re-checks show within a test.
void QuickLimits(unsigned long action_ms = 2000, unsigned long max_answer = 0,
                 unsigned long interface_check_ms = 0) {
    // Zero-initialised, so a limit not set here goes in as 0, and so do max_answer and
    // interface_check_ms when the caller leaves them out.
    UPNPAPI_LIMITS l{};
    l.connect_ms = 1000;
    l.action_ms = action_ms;
    l.description_ms = 1000;
    l.recheck_ms = 300;
    l.max_answer = max_answer;
    l.interface_check_ms = interface_check_ms;
    UpnpapiCliSetLimits(&l);
}

// SetUp runs before the test body and TearDown after the body's locals are destroyed, so the
// limits hold from before the Recorder is built until after it is gone. A test that needs other
// limits calls QuickLimits again as its first step, ahead of its Recorder.
class PeerTest : public ::testing::Test {
  protected:
    void SetUp() override { QuickLimits(); }
    void TearDown() override { UpnpapiCliSetLimits(nullptr); }

    // A peer serving a description of kUdn, and the stack finding it by
    // M-SEARCH; returns the device's handle.
    uintptr_t Discover(Peer &peer, Recorder &rec, const std::string &udn = kUdn) {
        // Both documents are in place before the peer begins to answer searches, since the stack
        // may fetch the description as soon as it has an answer. The name is written escaped, as
        // the XML needs it.
        peer.Serve("/desc.xml", Answer(200, Description(udn, "Scripted &amp; Co", "/ctl")));
        // This is the standing answer for actions. Tests replace it with another Serve, or put
        // single answers in front of it with Queue.
        peer.Serve("/ctl", Answer(200, kAnswer));
        peer.AnswerSearches(SearchAnswer(udn, peer.Url("/desc.xml")));
        // Needs a running stack, so the Recorder has to exist before this is called. EXPECT is
        // used because ASSERT returns without a value and cannot stand in a function that returns
        // one. A device that was not found shows up in the callers' check for handle 0.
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
    // These fields are reported in processed form: the entity in the name is decoded, and the
    // relative "/ctl" comes back as an absolute URL on the host and port of the description.
    EXPECT_EQ(added.friendly, "Scripted & Co");
    EXPECT_EQ(added.location, peer.Url("/desc.xml"));
    EXPECT_EQ(added.control, peer.Url("/ctl"));
    EXPECT_EQ(added.service_type, "urn:schemas-upnp-org:service:ContentDirectory:1");
    EXPECT_EQ(added.ipv4, Ip("127.0.0.1"));
    EXPECT_EQ(added.port, peer.port());
    EXPECT_TRUE(added.service_ok);

    // The argument is handed over already escaped, and the body check below expects the very same
    // characters. Escaping it again would turn "&quot;" into "&amp;quot;" and the server would see
    // a different ObjectID.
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
    // Header names are looked up in lower case. The double quotes belong to the SOAPACTION value
    // itself and must be on the wire.
    EXPECT_EQ(sent[0].headers["soapaction"],
              "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"");
    EXPECT_EQ(sent[0].headers["content-type"], "text/xml; charset=\"utf-8\"");
    // With an Expect header the client would hold its body back until an interim 100 answer came
    // or a wait ran out, which would delay the action.
    EXPECT_EQ(sent[0].headers.count("expect"), 0u);
    EXPECT_NE(sent[0].body.find(
                  "<ObjectID>64$1$&quot;x&quot;</ObjectID><BrowseFlag>BrowseDirectChildren"),
              std::string::npos);
    EXPECT_EQ(rec.overlapping, 0);
    EXPECT_EQ(rec.other_threads, 0);
}

// A veth pair of the test's namespace, name carrying cidr: up but without
// multicast until Enable, so that a peer can bind its address before the
// stack may see it.
class LateInterface {
  public:
    // The commands are chained, so the first failure skips the rest and ok() returns false.
    // Multicast is switched off in the same command that brings the link up, so there is no moment
    // at which it is up with multicast on. The far end is brought up as well, because a veth has
    // no carrier while its partner is down. Linux allows 15 characters for an interface name and
    // the partner adds a "p", so name may have at most 14.
    LateInterface(const std::string &name, const std::string &cidr) : name_(name) {
        ok_ = Run("ip link add " + name + " type veth peer name " + name + "p") &&
              Run("ip addr add " + cidr + " dev " + name) && Run("ip link set " + name + "p up") &&
              Run("ip link set " + name + " multicast off up");
    }
    // Deleting one end of a veth pair removes the other too. This also runs when the constructor
    // got only part of the way, so a half-configured pair does not stay behind for the next test.
    // The result is ignored, as there may be nothing to delete.
    ~LateInterface() { Run("ip link del " + name_); }
    bool ok() const { return ok_; }
    bool Enable() { return Run("ip link set " + name_ + " multicast on"); }

  private:
    // The call returns 0 only when the shell ran and the command exited with 0, so a missing ip
    // tool or missing privileges count as failure too.
    static bool Run(const std::string &command) { return std::system(command.c_str()) == 0; }
    std::string name_;
    bool ok_ = false;
};

TEST_F(PeerTest, AServerOnAnInterfaceThatComesUpLaterIsSearchedForThere) {
    // The last argument sets interface_check_ms to 200, so about fifteen such intervals fit into
    // the 3000 ms that AddedOf waits below.
    QuickLimits(2000, 0, 200);
    Recorder rec;
    // The searches of the start are over before the interface exists: only a
    // search on joining it can reach the server, which never announces itself.
    std::this_thread::sleep_for(milliseconds(1300));
    LateInterface late("vlate0", "10.78.0.1/24");
    ASSERT_TRUE(late.ok());
    // Binding needs the address to exist already, so this has to come after the interface is made.
    // Declared after it, the peer is also destroyed before the interface is deleted.
    Peer peer("10.78.0.1");
    peer.Serve("/desc.xml", Answer(200, Description(kUdn, "Late", "/ctl")));
    peer.AnswerSearches(SearchAnswer(kUdn, peer.Url("/desc.xml")));
    // The peer is bound, serving and ready to answer before this line, because the search on
    // joining may go out at once and a search that finds nobody would be lost.
    ASSERT_TRUE(late.Enable());

    Seen added = rec.AddedOf(kUdn, 3000);
    EXPECT_EQ(added.ipv4, Ip("10.78.0.1"));
    EXPECT_EQ(added.location, peer.Url("/desc.xml"));
    EXPECT_GE(peer.searches(), 1);
}

// A server on this host that listens on loopback and on another interface:
// each search reaches it on the other interface first (through the multicast
// loop) and on loopback only after; it is read from the address that
// answered first, and stays there however often the other one answers.
TEST_F(PeerTest, AServerOnTwoInterfacesHearsLoopbackLastAndStaysWhereItWasRead) {
    LateInterface veth("vtwo0", "10.79.0.1/24");
    ASSERT_TRUE(veth.ok());
    ASSERT_TRUE(veth.Enable());
    // Both peers are listening before the Recorder is built, so the first search already finds the
    // two of them. They announce one UDN with two locations, which the stack has to treat as a
    // single device.
    Peer other("10.79.0.1"), loopback;
    for (Peer *p : {&other, &loopback}) {
        p->Serve("/desc.xml", Answer(200, Description(kUdn, "Two ways", "/ctl")));
        p->AnswerSearches(SearchAnswer(kUdn, p->Url("/desc.xml")));
    }
    Recorder rec;
    Seen added = rec.AddedOf(kUdn);
    EXPECT_EQ(added.location, other.Url("/desc.xml"));
    EXPECT_EQ(added.ipv4, Ip("10.79.0.1"));

    // The three searches of the start, each answered from both addresses.
    for (int i = 0; i < 150 && (other.searches() < 3 || loopback.searches() < 3); ++i)
        std::this_thread::sleep_for(milliseconds(20));
    std::vector<long long> first = other.search_times(), last = loopback.search_times();
    // Exactly three are required, and they are asserted before the loop that indexes them. The
    // loop then pairs the i-th search seen at one address with the i-th seen at the other.
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(last.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_LT(first[i], last[i]) << "search " << i;
    // Gives a wrong second fetch or report time to appear before the checks that nothing more
    // happened.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(other.RequestsFor("/desc.xml").size(), 1u);
    EXPECT_TRUE(loopback.Requests().empty());
    EXPECT_EQ(rec.CountOf(Kind::Notice), 0u);
    EXPECT_EQ(rec.CountOf(Kind::Added), 1u);
}

TEST_F(PeerTest, FoundAtAnAdditionalUrlAndGoneWhenItStopsAnswering) {
    Peer peer;
    peer.Serve("/d.xml", Answer(200, Description(kUdn, "At a URL", "/ctl")));
    Recorder rec;
    // The list has an empty entry in front, blanks around the comma and a newline at the end. The
    // call must still return 0 and take in the one URL.
    ASSERT_EQ(UpnpapiCliSetAdditionalSearchURLs(rec.client(),
                                                (" , " + peer.Url("/d.xml") + "\n").c_str()),
              0);
    Seen added = rec.AddedOf(kUdn);
    EXPECT_EQ(added.location, peer.Url("/d.xml"));
    // Re-checked while it answers: no second report.
    ASSERT_TRUE(peer.WaitRequests("/d.xml", 3, 3000));
    EXPECT_EQ(rec.CountOf(Kind::Added), 1u);
    peer.Serve("/d.xml", Answer(404, ""));
    EXPECT_TRUE(rec.WaitFor([&](const std::vector<Seen> &log) {
        return !log.empty() && log.back().kind == Kind::Removed &&
               log.back().handle == added.handle;
    }));
}

TEST_F(PeerTest, ClearingTheUrlsLetsTheirDevicesGo) {
    Peer peer;
    peer.Serve("/d.xml", Answer(200, Description(kUdn, "At a URL", "/ctl")));
    Recorder rec;
    ASSERT_EQ(UpnpapiCliSetAdditionalSearchURLs(rec.client(), peer.Url("/d.xml").c_str()), 0);
    uintptr_t device = rec.AddedOf(kUdn).handle;
    // A null list drops the URLs given before. The device goes although its server still answers,
    // and its handle is refused from then on.
    ASSERT_EQ(UpnpapiCliSetAdditionalSearchURLs(rec.client(), nullptr), 0);
    EXPECT_TRUE(rec.WaitFor([&](const std::vector<Seen> &log) {
        return log.back().kind == Kind::Removed && log.back().handle == device;
    }));
    EXPECT_NE(rec.Browse(device, 1), 0);
    // An ftp entry next to an http one makes the call return -1 for the list as a whole.
    EXPECT_EQ(UpnpapiCliSetAdditionalSearchURLs(rec.client(), "ftp://x/ http://10.0.0.1/d.xml"),
              -1);
}

// Tells whether the newest event is the removal of this handle. Emptiness is tested first because
// back() on an empty vector is undefined.
bool LastIsRemovalOf(const std::vector<Seen> &log, uintptr_t handle) {
    return !log.empty() && log.back().kind == Kind::Removed && log.back().handle == handle;
}

TEST_F(PeerTest, AnnouncementsAliveAndByebye) {
    Peer peer;
    peer.Serve("/desc.xml", Answer(200, Description(kUdn, "Announced", "/ctl")));
    Recorder rec;
    // No search is answered in this test, so the announcement is the stack's only way to learn the
    // location. The blanks around "=" in max-age are deliberate input for the header parser.
    peer.Multicast(
        Notify("ssdp:alive", kUdn, peer.Url("/desc.xml"), "CACHE-CONTROL: max-age = 1800\r\n"));
    uintptr_t first = rec.AddedOf(kUdn).handle;
    // Announced again while present: the same device, nothing new reported.
    peer.Multicast(Notify("ssdp:alive", kUdn, peer.Url("/desc.xml")));
    peer.Multicast(Notify("ssdp:alive", kUdn, peer.Url("/desc.xml"), "", "upnp:rootdevice"));
    // The absence of an event cannot be waited for, so the test pauses and then counts. One Added
    // and one fetch mean that the two repeats caused neither a report nor a download.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(rec.CountOf(Kind::Added), 1u);
    EXPECT_EQ(peer.RequestsFor("/desc.xml").size(), 1u);

    // A byebye, and an alive within a second: gone, then back under a new handle.
    peer.Multicast(Notify("ssdp:byebye", kUdn, ""));
    std::this_thread::sleep_for(milliseconds(100));
    peer.Multicast(Notify("ssdp:alive", kUdn, peer.Url("/desc.xml")));
    // The expected log is Added, Removed, Added. Waiting for three entries is also what makes the
    // indexes 1 and 2 below valid.
    ASSERT_TRUE(rec.WaitFor([](const std::vector<Seen> &log) { return log.size() >= 3; }));
    std::vector<Seen> log = rec.Log();
    EXPECT_EQ(log[1].kind, Kind::Removed);
    EXPECT_EQ(log[1].handle, first);
    EXPECT_EQ(log[2].kind, Kind::Added);
    EXPECT_NE(log[2].handle, first);
    // The refusal is the return value of the call itself, so no callback may follow, which the
    // count of responses confirms.
    EXPECT_NE(rec.Browse(first, 1), 0) << "an action to the departed handle is refused";
    EXPECT_EQ(rec.CountOf(Kind::Response), 0u);
}

TEST_F(PeerTest, ADeviceNotRefreshedInTimeVanishes) {
    Peer peer;
    peer.Serve("/desc.xml", Answer(200, Description(kUdn, "Short-lived", "/ctl")));
    Recorder rec;
    // The lifetime is one second, and the header is written in a different letter case from the
    // one in the test above. No search answer is scripted, so the stack's own late search cannot
    // renew the device.
    peer.Multicast(
        Notify("ssdp:alive", kUdn, peer.Url("/desc.xml"), "Cache-Control: MAX-AGE=1\r\n"));
    uintptr_t device = rec.AddedOf(kUdn).handle;
    auto added_at = std::chrono::steady_clock::now();
    // The wait of 4000 ms is longer than the 2500 ms bound below, so a removal that comes somewhat
    // late is measured and fails there with its actual time.
    ASSERT_TRUE(rec.WaitFor(
        [&](const std::vector<Seen> &log) { return LastIsRemovalOf(log, device); }, 4000));
    auto lived = std::chrono::steady_clock::now() - added_at;
    // The bound lies under the full 1000 ms because the clock starts only after the description
    // was fetched and reported, while the lifetime counts from the announcement before that.
    EXPECT_GE(lived, milliseconds(800));
    EXPECT_LE(lived, milliseconds(2500));
    // Near its end the stack asked again, in case announcements were lost.
    EXPECT_GE(peer.searches(), 1);
}

TEST_F(PeerTest, AnnouncementsNeverPointTheStackAtAThirdHost) {
    ASSERT_EQ(system("ip addr add 192.0.2.1/32 dev lo && ip addr add 192.0.2.2/32 dev lo"), 0);
    Peer here;                    // 127.0.0.1: sends the announcements
    Peer third("192.0.2.2");      // must never be asked
    Peer elsewhere("192.0.2.1");  // a device that announces 127.0.0.1
    // All three serve the same valid description, so a fetch from the wrong host would succeed and
    // be noticed as a request or an Added event, instead of vanishing as a failed connection.
    for (Peer *p : {&here, &third, &elsewhere})
        p->Serve("/desc.xml", Answer(200, Description(kUdn, "x", "/ctl")));
    Recorder rec;
    here.Multicast(Notify("ssdp:alive", kUdn, third.Url("/desc.xml")));
    here.Multicast(Notify("ssdp:alive", "uuid:other",
                          "http://192.0.2.2:" + std::to_string(third.port()) + "/"));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(third.Requests().empty());
    EXPECT_EQ(rec.CountOf(Kind::Added), 0u);

    // 127.0.0.1 named by 192.0.2.1: fetched from 192.0.2.1, same port and path.
    elsewhere.Multicast(Notify(
        "ssdp:alive", kUdn, "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/desc.xml"));
    Seen added = rec.AddedOf(kUdn);
    EXPECT_EQ(added.location, elsewhere.Url("/desc.xml"));
    EXPECT_EQ(added.control, elsewhere.Url("/ctl"));
    EXPECT_EQ(added.ipv4, Ip("192.0.2.1"));
    EXPECT_EQ(elsewhere.RequestsFor("/desc.xml").size(), 1u);
    EXPECT_TRUE(third.Requests().empty());
    EXPECT_TRUE(here.Requests().empty());
}

TEST_F(PeerTest, GarbageAndOversizedDatagramsChangeNothing) {
    Peer peer;
    peer.Serve("/desc.xml", Answer(200, Description(kUdn, "After the flood", "/ctl")));
    Recorder rec;
    std::string many = "NOTIFY * HTTP/1.1\r\n";
    for (int i = 0; i < 100; ++i) many += "X-" + std::to_string(i) + ": y\r\n";
    // Each entry is a std::string and carries its own length, so the zero bytes of the first one
    // are really sent. The entry with 9000 filler bytes names a document the peer does serve, so
    // accepting it would show as an additional fetch of /desc.xml at the end.
    const std::string hostile[] = {
        std::string(2000, '\0'),
        "\xff\xfe garbage",
        "NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\nUSN: uuid:big\r\nLOCATION: " +
            peer.Url("/desc.xml") + "\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
        many + "\r\n",
        "NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:MediaServer:1\r\nNTS: "
        "ssdp:alive\r\nUSN: uuid:long\r\n"
        "LOCATION: " +
            peer.Url("/" + std::string(1100, 'p')) + "\r\n\r\n",
        Notify("ssdp:alive", "uuid:empty-location", ""),
        Notify("ssdp:alive", "uuid:ftp", "ftp://127.0.0.1/desc.xml"),
        "HTTP/1.1 200 OK\r\n\r\n",
    };
    for (int round = 0; round < 20; ++round)
        for (const std::string &d : hostile) peer.Multicast(d);
    // A flood may overrun the socket's buffer, as on a real network: the
    // device repeats itself, as real ones do.
    for (int i = 0; i < 20 && rec.CountOf(Kind::Added) == 0; ++i) {
        peer.Multicast(Notify("ssdp:alive", kUdn, peer.Url("/desc.xml")));
        rec.WaitFor([](const std::vector<Seen> &log) { return !log.empty(); }, 200);
    }
    rec.AddedOf(kUdn);
    UPNPAPI_STATS stats{};
    ASSERT_EQ(UpnpapiCliGetStats(&stats), 0);
    // Only a lower bound is possible: 160 datagrams were sent, but those lost to a full socket
    // buffer do not reach the count.
    EXPECT_GE(stats.datagrams_rejected, 7u);
    EXPECT_EQ(stats.devices, 1u);
    EXPECT_EQ(rec.CountOf(Kind::Added), 1u);
    EXPECT_EQ(peer.RequestsFor("/desc.xml").size(), 1u);
}

TEST_F(PeerTest, ADeviceThatMovesOrRebootsKeepsItsHandle) {
    Peer first, second;
    first.Serve("/desc.xml", Answer(200, Description(kUdn, "Mover", "/ctl")));
    second.Serve("/desc.xml", Answer(200, Description(kUdn, "Mover", "/ctl")));
    second.Serve("/ctl", Answer(200, kAnswer));
    Recorder rec;
    first.Multicast(Notify("ssdp:alive", kUdn, first.Url("/desc.xml"), "BOOTID.UPNP.ORG: 1\r\n"));
    Seen added = rec.AddedOf(kUdn);
    EXPECT_EQ(added.boot_id, 1u);

    // The same UDN at a new port.
    second.Multicast(Notify("ssdp:alive", kUdn, second.Url("/desc.xml"), "BOOTID.UPNP.ORG: 1\r\n"));
    ASSERT_TRUE(
        rec.WaitFor([](const std::vector<Seen> &log) { return log.back().kind == Kind::Notice; }));
    Seen moved = rec.Log().back();
    EXPECT_EQ(moved.handle, added.handle);
    EXPECT_EQ(moved.notice_a, static_cast<uintptr_t>(UPNPAPI_NOTICE_LOCATION_CHANGED));
    // For this notice the second value is the boot id, still 1 because only the location changed.
    EXPECT_EQ(moved.notice_b, 1u);
    ASSERT_EQ(rec.Browse(added.handle, 1), 0);
    EXPECT_EQ(rec.ResponseOf(1).status, 0);
    EXPECT_EQ(second.RequestsFor("/ctl").size(), 1u);
    EXPECT_TRUE(first.RequestsFor("/ctl").empty());

    // A reboot: a new BOOTID at the same place.
    second.Multicast(Notify("ssdp:alive", kUdn, second.Url("/desc.xml"), "BOOTID.UPNP.ORG: 2\r\n"));
    // The kind alone would not do here: the newest entry is already the notice of the move, and
    // the wait would end at once. Asking for boot id 2 tells the two notices apart.
    ASSERT_TRUE(rec.WaitFor([](const std::vector<Seen> &log) {
        return log.back().kind == Kind::Notice && log.back().notice_b == 2;
    }));
    EXPECT_EQ(rec.Log().back().notice_a, static_cast<uintptr_t>(UPNPAPI_NOTICE_BOOTID_CHANGED));
    // An update announces the next boot id: no reboot, nothing to tell.
    second.Multicast(Notify("ssdp:update", kUdn, second.Url("/desc.xml"),
                            "BOOTID.UPNP.ORG: 2\r\nNEXTBOOTID.UPNP.ORG: 3\r\n"));
    second.Multicast(Notify("ssdp:alive", kUdn, second.Url("/desc.xml"), "BOOTID.UPNP.ORG: 3\r\n"));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(rec.CountOf(Kind::Notice), 2u);
    EXPECT_EQ(rec.CountOf(Kind::Added), 1u);
    EXPECT_EQ(rec.CountOf(Kind::Removed), 0u);
}

TEST_F(PeerTest, HostileDescriptionsAreNotReported) {
    Peer peer;
    const std::string good = Description(kUdn, "Good", "/ctl");
    // The description is valid and XML allows blanks after the root element, so only the added 300
    // KB can be the reason to refuse it.
    peer.Serve("/huge.xml", Answer(200, good + std::string(300 * 1024, ' ')));
    // A try at this path lasts until the 1000 ms description limit. Four tries need about 4 s,
    // more than the 3000 ms waited below, so this path cannot join the list of paths whose tries
    // are counted.
    peer.Serve("/slow.xml", Script().Hang());
    peer.Serve("/garbage.xml", Answer(200, std::string(5000, '<')));
    // The position is found in a second, identical description, so it also holds for the one being
    // changed, and 11 is the length of "MediaServer". The result is a well-formed description of a
    // device type that was not asked for.
    peer.Serve("/renderer.xml",
               Answer(200, Description(kUdn, "x", "/ctl")
                               .replace(Description(kUdn, "x", "/ctl").find("MediaServer"), 11,
                                        "MediaRenderer")));
    // The header promises 5000 bytes, but the connection closes after 300 of the body.
    peer.Serve("/truncated.xml",
               Script()
                   .Send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + good.substr(0, 300))
                   .Close());
    peer.Serve("/missing.xml", Answer(404, ""));
    peer.Serve("/desc.xml", Answer(200, good));
    Recorder rec;
    int n = 0;
    // The counter numbers the devices in the order of the paths, so "uuid:bad-1" belongs to
    // /huge.xml. The repeated announcements further down rely on that pairing.
    for (const char *path : {"/huge.xml", "/slow.xml", "/garbage.xml", "/renderer.xml",
                             "/truncated.xml", "/missing.xml"})
        peer.Multicast(Notify("ssdp:alive", "uuid:bad-" + std::to_string(++n), peer.Url(path)));
    // Each is tried four times in all (a server may announce itself before it
    // answers), and then no more, however often it is announced.
    const char *failing[] = {"/huge.xml", "/garbage.xml", "/renderer.xml", "/truncated.xml",
                             "/missing.xml"};
    for (const char *path : failing) ASSERT_TRUE(peer.WaitRequests(path, 4, 3000)) << path;
    for (int i = 0; i < 10; ++i)
        peer.Multicast(Notify("ssdp:alive", "uuid:bad-1", peer.Url("/huge.xml")));
    std::this_thread::sleep_for(milliseconds(600));
    for (const char *path : failing) EXPECT_EQ(peer.RequestsFor(path).size(), 4u) << path;
    EXPECT_EQ(rec.CountOf(Kind::Added), 0u);

    // After all the failures a proper device on the same host must still be taken in, so the
    // refusals apply to the bad entries and not to the server's address.
    peer.Multicast(Notify("ssdp:alive", kUdn, peer.Url("/desc.xml")));
    rec.AddedOf(kUdn);
    EXPECT_EQ(rec.CountOf(Kind::Added), 1u);
}

TEST_F(PeerTest, AServerWhoseHttpSideAnswersLateIsStillFound) {
    Peer peer;
    peer.Serve("/desc.xml", Answer(503, ""));
    Recorder rec;
    peer.Multicast(Notify("ssdp:alive", kUdn, peer.Url("/desc.xml")));
    // The first fetch must have arrived before the answer is changed. Otherwise the stack could
    // get the good description at its first try and the test would show nothing about trying
    // again.
    ASSERT_TRUE(peer.WaitRequests("/desc.xml", 1, 2000));
    peer.Serve("/desc.xml", Answer(200, Description(kUdn, "Late", "/ctl")));
    // One announcement only: the stack tries again on its own.
    EXPECT_EQ(rec.AddedOf(kUdn, 3000).friendly, "Late");
    EXPECT_GE(peer.RequestsFor("/desc.xml").size(), 2u);
}

TEST_F(PeerTest, AtMost256DevicesAreFollowed) {
    Peer peer;
    for (int i = 0; i < 300; ++i)
        peer.Serve("/d/" + std::to_string(i),
                   Answer(200, Description("uuid:many-" + std::to_string(i), "n", "/ctl")));
    Recorder rec;
    // Announced again and again, as devices do, until no more are taken in.
    size_t last = 0;
    // Ends when a whole round adds nothing and at least 256 are known, or after 30 rounds. The
    // second condition keeps one slow round from ending it early. With a broken limit the count
    // would run on towards 300 and fail the exact check below.
    for (int round = 0; round < 30; ++round) {
        for (int i = 0; i < 300; ++i)
            peer.Multicast(Notify("ssdp:alive", "uuid:many-" + std::to_string(i),
                                  peer.Url("/d/" + std::to_string(i))));
        std::this_thread::sleep_for(milliseconds(150));
        size_t now = rec.CountOf(Kind::Added);
        if (now == last && now >= 256) break;
        last = now;
    }
    EXPECT_EQ(rec.CountOf(Kind::Added), 256u);
    UPNPAPI_STATS stats{};
    ASSERT_EQ(UpnpapiCliGetStats(&stats), 0);
    // With 256 reports and 256 devices still held, none was dropped to make room for a later one.
    EXPECT_EQ(stats.devices, 256u);
}

// Each hostile answer, and the one status its action gets.
TEST_F(PeerTest, HostileAnswersEachGetOneCallbackWithTheDocumentedStatus) {
    const unsigned long kLimit = 64 * 1024;
    // An action may take 800 ms here. The answer that pauses for 200 ms fits in, and each one that
    // hangs costs the test about that long.
    QuickLimits(800, kLimit);
    Peer peer;
    Recorder rec;
    uintptr_t device = Discover(peer, rec);
    ASSERT_NE(device, 0u);
    const std::string fault =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
        "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>";
    // Completes the prefix above, which ends inside the open errorCode element, so Fault(701)
    // yields a whole envelope with 701 as its code.
    auto Fault = [&](int code) {
        return fault + std::to_string(code) +
               "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
    };
    // The filler alone is as long as the limit, so the envelope around it is what pushes the
    // answer over.
    const std::string big = BrowseAnswer("<Result>" + std::string(kLimit, 'a') + "</Result>");
    // Declares the full length of kAnswer. A script that sends this head and then fewer bytes has
    // therefore broken its promise, and the client can tell without reading the XML.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                             std::to_string(kAnswer.size()) + "\r\n\r\n";
    // A status is 0 for success, one of the UPNPAPI_E_ values when no usable answer came, or the
    // server's own errorCode taken from a fault, whatever HTTP status the fault came with.
    struct Case {
        const char *name;
        Script script;
        int status;
        std::string result;  // checked when status is 0
    };
    // A body cut short of its Content-Length is a transport error, but without a length the close
    // is a regular end and only the broken XML shows the cut. Result always comes back escaped:
    // "&amp;" inside CDATA is literal text and becomes "&amp;amp;", and raw markup is written out
    // again, so "<item/>" returns as an escaped start and end tag. The last case gives its string
    // length explicitly, since the zero bytes would otherwise end it.
    std::vector<Case> cases = {
        {"chunked", Chunked(200, kAnswer, 97), 0, kResult},
        {"slow but in time", Script().Pause(200).Send(Answer(200, kAnswer).steps[0].bytes), 0,
         kResult},
        {"truncated", Script().Send(head + kAnswer.substr(0, 100)).Close(), UPNPAPI_E_TRANSPORT,
         ""},
        {"cut off, no length",
         Script()
             .Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kAnswer.substr(0, 150))
             .Close(),
         UPNPAPI_E_MALFORMED, ""},
        {"over the size limit", Answer(200, big), UPNPAPI_E_TOO_LARGE, ""},
        {"over the size limit, chunked", Chunked(200, big, 4096), UPNPAPI_E_TOO_LARGE, ""},
        {"too slow", Script().Hang(), UPNPAPI_E_TIMEOUT, ""},
        {"too slow in the body", Script().Send(head + kAnswer.substr(0, 10)).Hang(),
         UPNPAPI_E_TIMEOUT, ""},
        {"reset mid-body", Script().Send(head + kAnswer.substr(0, 100)).Pause(50).Reset(),
         UPNPAPI_E_TRANSPORT, ""},
        {"reset at once", Script().Reset(), UPNPAPI_E_TRANSPORT, ""},
        {"not found", Answer(404, "<html>no</html>"), UPNPAPI_E_HTTP, ""},
        {"an error page", Answer(500, "<html>oops</html>"), UPNPAPI_E_HTTP, ""},
        {"fault 701 with 500", Answer(500, Fault(701)), 701, ""},
        {"fault 708 with 500", Answer(500, Fault(708)), 708, ""},
        {"fault 709 with 200", Answer(200, Fault(709)), 709, ""},
        {"fault 710 with 500", Answer(500, Fault(710)), 710, ""},
        {"fault 501 with 500", Answer(500, Fault(501)), 501, ""},
        {"garbage with 200", Answer(200, "\x01\x02 not xml"), UPNPAPI_E_MALFORMED, ""},
        {"a CDATA Result",
         Answer(200,
                BrowseAnswer("<Result><![CDATA[<DIDL-Lite a=\"1\">&amp;</DIDL-Lite>]]></Result>")),
         0, "&lt;DIDL-Lite a=&quot;1&quot;&gt;&amp;amp;&lt;/DIDL-Lite&gt;"},
        {"a raw-markup Result",
         Answer(200, BrowseAnswer("<Result><DIDL-Lite a=\"1\"><item/></DIDL-Lite></Result>")), 0,
         "&lt;DIDL-Lite a=&quot;1&quot;&gt;&lt;item&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;"},
        {"prefixed out-arguments", Answer(200, BrowseAnswer("<u:Result>r&amp;s</u:Result>")), 0,
         "r&amp;s"},
        {"upper-case names", Answer(200, BrowseAnswer("<RESULT>up</RESULT>")), 0, "up"},
        {"no prefixes, NULs after it",
         Answer(200,
                "<Envelope><Body><BrowseResponse><Result>plain</Result></BrowseResponse></Body></"
                "Envelope>" +
                    std::string("\n\0\0", 3)),
         0, "plain"},
    };
    intptr_t context = 100;
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.script.Close();  // each case on a connection of its own
        // A queued answer serves one request ahead of the standing one, so each case affects its
        // own action only.
        peer.Queue("/ctl", c.script);
        // Contexts run from 101 upwards without repeating, so a late or second callback of one
        // case cannot be taken for the answer of the next.
        ASSERT_EQ(rec.Browse(device, ++context), 0);
        Seen r = rec.ResponseOf(context);
        EXPECT_EQ(r.handle, device);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 0) {
            ASSERT_FALSE(r.args.empty());
            EXPECT_EQ(r.args[0].first, "Result");
            EXPECT_EQ(r.args[0].second, c.result);
        } else {
            EXPECT_TRUE(r.args.empty());
        }
    }
    UPNPAPI_STATS stats{};
    ASSERT_EQ(UpnpapiCliGetStats(&stats), 0);
    // The two oversized answers must have been given up at the limit, not collected whole and then
    // refused.
    EXPECT_LE(stats.peak_answer_bytes, kLimit);
    EXPECT_EQ(stats.actions_pending, 0u);
    // One response for each case in total, so no action was answered twice, and none of the
    // failures cost the device its place.
    EXPECT_EQ(rec.CountOf(Kind::Response), cases.size());
    EXPECT_EQ(rec.CountOf(Kind::Removed), 0u);
}

TEST_F(PeerTest, A405IsTriedOnceMoreAsMPost) {
    Peer peer;
    Recorder rec;
    uintptr_t device = Discover(peer, rec);
    // Only the first request meets the 405. The second finds the standing answer again, so the
    // action as a whole ends with status 0.
    peer.Queue("/ctl", Answer(405, ""));
    ASSERT_EQ(rec.Browse(device, 1), 0);
    EXPECT_EQ(rec.ResponseOf(1).status, 0);
    std::vector<Request> sent = peer.RequestsFor("/ctl");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[1].method, "M-POST");
    // The "ns=01" in this header sets the prefix for the extension's own headers, which is why
    // SOAPACTION is sent as 01-SOAPACTION in the second request.
    EXPECT_EQ(sent[1].headers["man"], "\"http://schemas.xmlsoap.org/soap/envelope/\"; ns=01");
    EXPECT_EQ(sent[1].headers["01-soapaction"],
              "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"");
    EXPECT_EQ(sent[1].body, sent[0].body);

    // Now both methods are refused. The total of four requests shows that the stack gives up after
    // the second 405 and does not go round again.
    peer.Queue("/ctl", Answer(405, ""));
    peer.Queue("/ctl", Answer(405, ""));
    ASSERT_EQ(rec.Browse(device, 2), 0);
    EXPECT_EQ(rec.ResponseOf(2).status, UPNPAPI_E_HTTP);
    EXPECT_EQ(peer.RequestsFor("/ctl").size(), 4u);
}

TEST_F(PeerTest, ARefusedConnectionIsReportedAndTheServerProbed) {
    Peer peer, closed;
    // The URL is taken while the peer still listens and the peer is stopped afterwards, which
    // leaves a real port that nobody accepts on. The connection is refused at once and does not
    // run into a timeout.
    std::string dead = closed.Url("/ctl");
    closed.Stop();
    peer.Serve("/desc.xml", Answer(200, Description(kUdn, "Dead control", dead)));
    peer.AnswerSearches(SearchAnswer(kUdn, peer.Url("/desc.xml")));
    Recorder rec;
    ASSERT_EQ(UpnpapiCliRenewDevices(), 0);
    uintptr_t device = rec.AddedOf(kUdn).handle;
    // The call itself succeeds, because the connection is made later. The failure arrives through
    // the callback.
    ASSERT_EQ(rec.Browse(device, 1), 0);
    EXPECT_EQ(rec.ResponseOf(1).status, UPNPAPI_E_CONNECT);
    // The description still answers: the device stays.
    ASSERT_TRUE(peer.WaitRequests("/desc.xml", 2, 2000));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(rec.CountOf(Kind::Removed), 0u);

    // Once the description is gone too, so is the device.
    peer.Serve("/desc.xml", Answer(404, ""));
    std::this_thread::sleep_for(milliseconds(2100));  // past the probe spacing
    ASSERT_EQ(rec.Browse(device, 2), 0);
    EXPECT_EQ(rec.ResponseOf(2).status, UPNPAPI_E_CONNECT);
    EXPECT_TRUE(
        rec.WaitFor([&](const std::vector<Seen> &log) { return LastIsRemovalOf(log, device); }));
}

TEST_F(PeerTest, ConnectionsAreKeptAliveAndReused) {
    Peer peer;
    Recorder rec;
    uintptr_t device = Discover(peer, rec);
    int before = peer.connections();
    // Each answer is awaited before the next action is sent, so a single connection is enough for
    // all twenty. Actions sent together would open more and spoil the count.
    for (intptr_t i = 1; i <= 20; ++i) {
        ASSERT_EQ(rec.Browse(device, i), 0);
        EXPECT_EQ(rec.ResponseOf(i).status, 0);
    }
    // At most one new connection: the description's may still be busy when
    // the first action starts, and either may carry any later one.
    EXPECT_LE(peer.connections() - before, 1);
    std::vector<Request> sent = peer.RequestsFor("/ctl");
    ASSERT_EQ(sent.size(), 20u);
    std::set<int> used;
    for (const Request &r : sent) used.insert(r.connection);
    EXPECT_LE(used.size(), 2u);
}

TEST_F(PeerTest, TheUserAgentIsCleanedAndSent) {
    std::string agent = "Box\r\n1.0\x01\x7f UPnP/1.0 " + std::string(300, 'x');
    // Set before the Recorder is built, so that even the first search carries it.
    UpnpapiCliSetUserAgent(agent.c_str());
    Peer peer;
    Recorder rec;
    uintptr_t device = Discover(peer, rec);
    // Control characters are removed, not replaced: "Box", CR, LF, "1.0" becomes "Box1.0". Then
    // the text is cut to 255 characters, which are the 16 up to and including the second blank and
    // 239 of the 300 x.
    std::string expected = ("Box1.0 UPnP/1.0 " + std::string(300, 'x')).substr(0, 255);
    EXPECT_EQ(peer.last_search_agent(), expected);
    ASSERT_EQ(rec.Browse(device, 1), 0);
    rec.ResponseOf(1);
    EXPECT_EQ(peer.RequestsFor("/ctl").at(0).headers["user-agent"], expected);
    EXPECT_EQ(peer.RequestsFor("/desc.xml").at(0).headers["user-agent"], expected);
    // The agent outlives the Recorder and TearDown resets only the limits, so the test has to put
    // it back itself.
    UpnpapiCliSetUserAgent(nullptr);
}

TEST_F(PeerTest, ActionsThatCannotBeAnsweredAreRefusedAndLeaveNothing) {
    Peer peer;
    Recorder rec;
    uintptr_t device = Discover(peer, rec);
    // The blank makes this name unusable as an XML element name, and an argument's name becomes an
    // element of the request.
    ACTION_ARG bad{nullptr, const_cast<char *>("Bad Name"), const_cast<char *>("v")};
    auto cb = [](UPNPAPI_HANDLE, void *, int, ACTION_ARG *) { return 0; };
    // Covers a handle that was not given out, a null handle, a bad argument name, markup in the
    // action name, a null action name and a null callback. All must be refused by the return
    // value, with nothing sent and nothing left pending.
    EXPECT_NE(UpnpapiCliActionAsync(reinterpret_cast<UPNPAPI_HANDLE>(device + 1000), "Browse",
                                    nullptr, cb, nullptr),
              0);
    EXPECT_NE(UpnpapiCliActionAsync(nullptr, "Browse", nullptr, cb, nullptr), 0);
    EXPECT_NE(UpnpapiCliActionAsync(reinterpret_cast<UPNPAPI_HANDLE>(device), "Browse", &bad, cb,
                                    nullptr),
              0);
    EXPECT_NE(UpnpapiCliActionAsync(reinterpret_cast<UPNPAPI_HANDLE>(device), "Bro<wse", nullptr,
                                    cb, nullptr),
              0);
    EXPECT_NE(UpnpapiCliActionAsync(reinterpret_cast<UPNPAPI_HANDLE>(device), nullptr, nullptr, cb,
                                    nullptr),
              0);
    EXPECT_NE(UpnpapiCliActionAsync(reinterpret_cast<UPNPAPI_HANDLE>(device), "Browse", nullptr,
                                    nullptr, nullptr),
              0);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(peer.RequestsFor("/ctl").empty());
    UPNPAPI_STATS stats{};
    ASSERT_EQ(UpnpapiCliGetStats(&stats), 0);
    EXPECT_EQ(stats.actions_pending, 0u);
}

TEST_F(PeerTest, StartingTwiceOrWithAnotherFamilyIsRefused) {
    auto added = [](UPNPAPI_HANDLE, const UPNPAPI_DEVICE_DESC *) {};
    auto removed = [](UPNPAPI_HANDLE) {};
    const int mode = UPNPAPI_MODE_CONTROL_POINT | UPNPAPI_MODE_DEVICE_TRACKING;
    // Cleared again before further calls, so that a code left by an earlier one cannot pass for
    // the result of the next.
    int error = 0;
    EXPECT_EQ(UpnpapiCliInitializeEx2("urn:schemas-upnp-org:device:MediaServer:1", "IPv6", mode,
                                      added, removed, nullptr, nullptr, &error),
              nullptr);
    EXPECT_EQ(error, UPNPAPI_ERR_FAMILY);
    error = 0;
    EXPECT_EQ(
        UpnpapiCliInitializeEx2(nullptr, "IPv4", mode, added, removed, nullptr, nullptr, &error),
        nullptr);
    EXPECT_EQ(error, UPNPAPI_ERR_ARGS);
    error = 0;
    // The two failed starts above must leave nothing running, or this one would be turned away as
    // a second start.
    UPNPAPI_HANDLE first =
        UpnpapiCliInitializeEx2("urn:schemas-upnp-org:device:MediaServer:1", "IPv4", mode, added,
                                removed, nullptr, nullptr, &error);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(UpnpapiCliInitializeEx2("urn:schemas-upnp-org:device:MediaServer:1", "IPv4", mode,
                                      added, removed, nullptr, nullptr, &error),
              nullptr);
    EXPECT_EQ(error, UPNPAPI_ERR_RUNNING);
    // A stop with a foreign handle is refused and leaves the running client alone, which the
    // proper stop on the next line depends on.
    EXPECT_NE(UpnpapiCliDeinitializeSync(reinterpret_cast<UPNPAPI_HANDLE>(0x1)), 0);
    EXPECT_EQ(UpnpapiCliDeinitializeSync(first), 0);
    EXPECT_NE(UpnpapiCliDeinitializeSync(first), 0);
    EXPECT_NE(UpnpapiCliRenewDevices(), 0);
    error = 0;
    UPNPAPI_HANDLE second =
        UpnpapiCliInitializeEx2("urn:schemas-upnp-org:device:MediaServer:1", "IPv4", mode, added,
                                removed, nullptr, nullptr, &error);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first) << "handles are never reused";
    EXPECT_EQ(UpnpapiCliDeinitializeSync(second), 0);
}

// A server holds at most as many actions on the wire as it has connections:
// one that never answers makes only its own actions wait, however many.
TEST_F(PeerTest, AServerThatNeverAnswersHoldsUpOnlyItsOwnActions) {
    QuickLimits(1500);
    Peer hung, healthy;
    Recorder rec;
    uintptr_t stuck = Discover(hung, rec);
    // Put in place only after discovery, which has installed a working answer for the same path.
    hung.Serve("/ctl", Script().Hang());
    uintptr_t good = Discover(healthy, rec, "uuid:22222222-2222-3333-4444-555555555555");
    ASSERT_NE(stuck, 0u);
    ASSERT_NE(good, 0u);
    const size_t on_wire = 4;  // the connections libcurl keeps to one server
    for (intptr_t i = 1; i <= 16; ++i) ASSERT_EQ(rec.Browse(stuck, i), 0);
    ASSERT_TRUE(hung.WaitRequests("/ctl", on_wire, 2000));
    ASSERT_EQ(rec.Browse(good, 100), 0);
    EXPECT_EQ(rec.ResponseOf(100).status, 0);
    EXPECT_EQ(rec.CountOf(Kind::Response), 1u) << "answered while the others still wait";
    // All sixteen actions were accepted, but only four requests may have arrived, so the other
    // twelve are waiting inside the stack.
    EXPECT_EQ(hung.RequestsFor("/ctl").size(), on_wire) << "the one past the limit waits";
    // As the first ones time out, the next ones go out.
    for (intptr_t i = 1; i <= static_cast<intptr_t>(on_wire); ++i)
        EXPECT_EQ(rec.ResponseOf(i).status, UPNPAPI_E_TIMEOUT);
    // Requests five to eight arrive after the first four have used up their 1500 ms, so waiting in
    // line has not ended those actions.
    EXPECT_TRUE(hung.WaitRequests("/ctl", 2 * on_wire, 2000));
}

// --- shutdown under load -----------------------------------------------------

TEST_F(PeerTest, SyncShutdownAnswersEveryActionInFlightOnceAndThenNothing) {
    Peer peer;
    Recorder rec;
    uintptr_t device = Discover(peer, rec);
    peer.Serve("/ctl", Script().Hang());
    size_t accepted = 0;
    // Nothing completes during this loop, as the server hangs and the limit is 2000 ms. The
    // accepted actions are therefore contexts 1 to 1024 and the last 76 are refused, which the
    // tally below builds on.
    for (intptr_t i = 1; i <= 1100; ++i) accepted += rec.Browse(device, i) == 0;
    EXPECT_EQ(accepted, 1024u) << "at most 1024 actions wait at once";
    // At least one request must really be on the wire, so that the stop meets both running and
    // waiting actions.
    ASSERT_TRUE(peer.WaitRequests("/ctl", 1, 2000));
    rec.StopSync();
    std::vector<Seen> log = rec.Log();
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(rec.Log().size(), log.size()) << "nothing calls back after the stop returned";
    EXPECT_EQ(rec.after_stop, 0);
    // One slot for each context, with slot 0 unused, so that a context can serve directly as the
    // index. The loop asserts the upper bound before it writes.
    std::vector<int> answers(1025, 0);
    size_t removed_at = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].kind == Kind::Response) {
            EXPECT_EQ(log[i].status, UPNPAPI_E_SHUTDOWN);
            ASSERT_LE(log[i].context, 1024);
            ++answers[static_cast<size_t>(log[i].context)];
        } else if (log[i].kind == Kind::Removed) {
            EXPECT_EQ(log[i].handle, device);
            removed_at = i;
        }
    }
    for (intptr_t i = 1; i <= 1024; ++i)
        EXPECT_EQ(answers[static_cast<size_t>(i)], 1) << "context " << i;
    // The index stays 0 when no removal was logged, and the comparison then fails as well, since
    // the log has far more than one entry.
    EXPECT_EQ(removed_at, log.size() - 1) << "the device is reported gone after its actions";
    EXPECT_EQ(rec.overlapping, 0);
}

TEST_F(PeerTest, AsyncShutdownCallsItsCompletionOnceAndLast) {
    Peer peer;
    Recorder rec;
    uintptr_t device = Discover(peer, rec);
    peer.Serve("/ctl", Script().Hang());
    for (intptr_t i = 1; i <= 200; ++i) ASSERT_EQ(rec.Browse(device, i), 0);
    rec.StopAsync();
    ASSERT_TRUE(
        rec.WaitFor([](const std::vector<Seen> &log) { return log.back().kind == Kind::Done; }));
    // Leaves time for a callback that wrongly follows the completion. The log is copied only
    // afterwards, so such a straggler would take the last place.
    std::this_thread::sleep_for(milliseconds(200));
    std::vector<Seen> log = rec.Log();
    EXPECT_EQ(log.back().kind, Kind::Done);
    EXPECT_EQ(rec.CountOf(Kind::Done), 1u);
    EXPECT_EQ(rec.CountOf(Kind::Response), 200u);
    EXPECT_EQ(rec.CountOf(Kind::Removed), 1u);
    EXPECT_EQ(rec.after_stop, 0);
}

TEST_F(PeerTest, CallbacksMayCallTheStack) {
    Peer peer;
    Recorder rec;
    uintptr_t device = Discover(peer, rec);
    // A chain of actions, each sent from the answer of the one before.
    rec.on_response = [&](const Seen &s) {
        // Contexts 1 to 4 each send the next one, and 5 ends the chain. A synchronous stop from
        // there is refused and must leave the stack running, as the renewal right after it still
        // returns 0.
        if (s.context < 5) {
            EXPECT_EQ(rec.Browse(device, s.context + 1), 0);
        }
        if (s.context == 5) {
            EXPECT_NE(UpnpapiCliDeinitializeSync(rec.client()), 0)
                << "a callback cannot wait for itself";
            EXPECT_EQ(UpnpapiCliRenewDevices(), 0);
        }
    };
    ASSERT_EQ(rec.Browse(device, 1), 0);
    EXPECT_EQ(rec.ResponseOf(5).status, 0);
    // While the stack stops, a departure's callback can no longer send.
    int refused = 0;
    // One device is present, so the removal callback runs once and its refused action makes the
    // count 1. Context 99 gets no answer, and the total stays at the five of the chain.
    rec.on_removed = [&](uintptr_t handle) { refused += rec.Browse(handle, 99) != 0; };
    rec.on_response = nullptr;
    rec.StopSync();
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(rec.CountOf(Kind::Response), 5u);
}

TEST_F(PeerTest, AnAsyncStopFromInsideACallback) {
    Peer peer;
    Recorder rec;
    uintptr_t device = Discover(peer, rec);
    // The first request is answered a little later, after the second is out.
    Script later = Answer(200, kAnswer);
    // The pause goes in front of the answer's own steps and holds it back for 300 ms, the time in
    // which the second action must get going.
    later.steps.insert(later.steps.begin(), Step{Step::Kind::Pause, {}, 300});
    peer.Queue("/ctl", later);
    peer.Serve("/ctl", Script().Hang());
    rec.on_response = [&](const Seen &s) {
        if (s.context == 1) rec.StopAsync();
    };
    ASSERT_EQ(rec.Browse(device, 1), 0);
    // The first request has to have arrived before the second action is sent, so that it takes the
    // queued answer and the second gets the one that hangs. In the other order the callback that
    // stops the stack would not run.
    ASSERT_TRUE(peer.WaitRequests("/ctl", 1, 2000));
    ASSERT_EQ(rec.Browse(device, 2), 0);
    ASSERT_TRUE(
        rec.WaitFor([](const std::vector<Seen> &log) { return log.back().kind == Kind::Done; }));
    EXPECT_EQ(rec.ResponseOf(1).status, 0);
    EXPECT_EQ(rec.ResponseOf(2).status, UPNPAPI_E_SHUTDOWN);
}

}  // namespace
}  // namespace stack_test

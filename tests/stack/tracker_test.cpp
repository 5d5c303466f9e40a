// The device tracker on its own, without sockets or threads: announcements
// and fetch results go in with a clock of the test's, and the fetch orders,
// search requests and reports that come out are checked.
#include "tracker.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "messages.h"
#include "upnpapi.h"

namespace {

using stack_test::Description;
using stack_test::Notify;
using std::chrono::hours;
using std::chrono::seconds;
using vupnp::FetchOrder;
using vupnp::milliseconds;
using vupnp::Report;
using vupnp::TimePoint;

using Kind = Report::Kind;

uint32_t Ip(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

const uint32_t kServer = Ip("192.168.1.20");
const std::string kUdn = "uuid:11111111-2222-3333-4444-555555555555";
const std::string kLocation = "http://192.168.1.20:8200/desc.xml";
const std::string kMoved = "http://192.168.1.20:8201/desc.xml";
// The same server on another of its interfaces.
const uint32_t kOtherInterface = Ip("10.77.0.1");
const std::string kOtherLocation = "http://10.77.0.1:8200/desc.xml";
const std::string kUrl = "http://192.168.1.20:8300/d.xml";
const std::string kDescription = Description(kUdn, "Server", "/ctl");

uintptr_t NextHandle() {
    static uintptr_t last = 0x100;
    return ++last;
}

class TrackerTest : public ::testing::Test {
  protected:
    // Parses an SSDP datagram and hands it to the tracker from sender.
    bool Hear(const std::string &datagram, uint32_t sender = kServer) {
        std::optional<vupnp::SsdpDatagram> d = vupnp::ParseSsdp(datagram);
        std::optional<vupnp::Announcement> a = d ? vupnp::ReadAnnouncement(*d) : std::nullopt;
        EXPECT_TRUE(a) << datagram;
        bool safe = a && tracker.OnAnnouncement(*a, sender, now);
        Collect();
        return safe;
    }
    bool Alive(const std::string &udn, const std::string &location, const std::string &extra = "",
               const std::string &type = "urn:schemas-upnp-org:device:MediaServer:1") {
        return Hear(Notify("ssdp:alive", udn, location, extra, type));
    }

    // Answers the fetch last ordered for url.
    void Answer(const std::string &url, const std::string &body, uint32_t peer = kServer) {
        ASSERT_EQ(in_flight.count(url), 1u) << "no fetch of " << url;
        uint64_t id = in_flight[url];
        in_flight.erase(url);
        tracker.OnFetched(id, vupnp::Fetched{true, body, peer}, now);
        Collect();
    }
    void Fail(const std::string &url) {
        ASSERT_EQ(in_flight.count(url), 1u) << "no fetch of " << url;
        uint64_t id = in_flight[url];
        in_flight.erase(url);
        tracker.OnFetched(id, vupnp::Fetched{}, now);
        Collect();
    }

    // Lets d pass, ticking whenever the tracker asked to be ticked, and at the end.
    void Pass(milliseconds d) {
        TimePoint end = now + d;
        for (;;) {
            TimePoint next = tracker.Tick(now);
            Collect();
            if (now == end) return;
            now = next > now ? std::min(next, end) : end;
        }
    }

    // The URLs of the fetches started since the last call.
    std::vector<std::string> Started() { return std::exchange(started, {}); }
    std::vector<Report> Reports() { return std::exchange(reports, {}); }

    // A device announced at kLocation and taken in; its handle.
    uintptr_t Present(const std::string &extra = "") {
        Alive(kUdn, kLocation, extra);
        Answer(kLocation, kDescription);
        std::vector<Report> r = Reports();
        EXPECT_EQ(r.size(), 1u);
        Started();
        return r.empty() ? 0 : r[0].handle;
    }

    void Collect() {
        vupnp::TrackerOutput out = tracker.Take();
        for (FetchOrder &o : out.orders) {
            if (o.kind == FetchOrder::Kind::Start) {
                started.push_back(o.url);
                in_flight[o.url] = o.id;
            } else {
                ++cancelled;
                for (auto it = in_flight.begin(); it != in_flight.end(); ++it)
                    if (it->second == o.id) {
                        cancelled_ids.push_back(o.id);
                        in_flight.erase(it);
                        break;
                    }
            }
        }
        for (Report &r : out.reports) reports.push_back(std::move(r));
        searches += out.search;
    }

    vupnp::Tracker tracker{{"urn:schemas-upnp-org:device:MediaServer", seconds(30), &NextHandle}};
    TimePoint now = TimePoint{} + hours(1);
    std::vector<std::string> started;
    std::map<std::string, uint64_t> in_flight;  // by URL
    std::vector<Report> reports;
    std::vector<uint64_t> cancelled_ids;
    int cancelled = 0;
    int searches = 0;
};

TEST_F(TrackerTest, AnAnnouncedDeviceIsFetchedOnceAndPublished) {
    EXPECT_TRUE(Alive(kUdn, kLocation, "BOOTID.UPNP.ORG: 7\r\n"));
    EXPECT_EQ(Started(), std::vector<std::string>{kLocation});
    // Announced again while its description is read: no second fetch.
    Alive(kUdn, kLocation, "BOOTID.UPNP.ORG: 7\r\n");
    Alive(kUdn, kLocation, "", "upnp:rootdevice");
    EXPECT_TRUE(Started().empty());
    Answer(kLocation, kDescription);
    std::vector<Report> r = Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, Kind::Added);
    ASSERT_TRUE(r[0].record);
    EXPECT_STREQ(r[0].record->desc.udn, kUdn.c_str());
    EXPECT_STREQ(r[0].record->desc.location, kLocation.c_str());
    EXPECT_EQ(r[0].record->desc.bootId, 7u);
    Alive(kUdn, kLocation, "BOOTID.UPNP.ORG: 7\r\n");
    EXPECT_TRUE(Started().empty());
    EXPECT_TRUE(Reports().empty());
}

// Every optional text lands in its own word of the published record.
TEST_F(TrackerTest, ThePublishedRecordCarriesEachFieldInItsWord) {
    const std::string fields =
        "<manufacturer>Maker &amp; Co</manufacturer><modelName>Model</modelName>"
        "<modelNumber>7</modelNumber><modelDescription>Describes</modelDescription>"
        "<serialNumber>S-1</serialNumber><presentationURL>/web</presentationURL>"
        "<iconList><icon><mimetype>image/png</mimetype><width>48</width><height>48</height>"
        "<url>/i.png?a=1&amp;b=2</url></icon></iconList>";
    Alive(kUdn, kLocation, "BOOTID.UPNP.ORG: 3\r\n");
    Answer(kLocation, Description(kUdn, "Name", "/ctl", fields));
    std::vector<Report> r = Reports();
    ASSERT_EQ(r.size(), 1u);
    const UPNPAPI_DEVICE_DESC &d = r[0].record->desc;
    EXPECT_STREQ(d.location, kLocation.c_str());
    EXPECT_STREQ(d.deviceType, "urn:schemas-upnp-org:device:MediaServer:1");
    EXPECT_STREQ(d.friendlyName, "Name");
    EXPECT_STREQ(d.manufacturer, "Maker & Co");
    EXPECT_STREQ(d.modelName, "Model");
    EXPECT_STREQ(d.modelNumber, "7");
    EXPECT_STREQ(d.modelDescription, "Describes");
    EXPECT_STREQ(d.serialNumber, "S-1");
    EXPECT_STREQ(d.presentationURL, "http://192.168.1.20:8200/web");
    EXPECT_STREQ(d.iconURL, "http://192.168.1.20:8200/i.png?a=1&amp;b=2");
    EXPECT_STREQ(d.controlURL, "http://192.168.1.20:8200/ctl");
    EXPECT_STREQ(d.serviceType, "urn:schemas-upnp-org:service:ContentDirectory:1");
    EXPECT_STREQ(d.udn, kUdn.c_str());
    EXPECT_EQ(d.bootId, 3u);
    EXPECT_EQ(d.port, 8200u);
    EXPECT_EQ(d.ipv4, kServer);
    const auto *service = static_cast<const UPNPAPI_SERVICE *>(d.service);
    ASSERT_NE(service, nullptr);
    EXPECT_STREQ(service->controlURL, d.controlURL);
    EXPECT_STREQ(service->eventSubURL, "http://192.168.1.20:8200/evt");
    EXPECT_STREQ(service->SCPDURL, "http://192.168.1.20:8200/scpd.xml");
    // Absent ones are NULL.
    Alive("uuid:bare", kMoved);
    Answer(kMoved, Description("uuid:bare", "Bare", "/ctl"));
    const UPNPAPI_DEVICE_DESC &bare = Reports().at(0).record->desc;
    EXPECT_EQ(bare.manufacturer, nullptr);
    EXPECT_EQ(bare.presentationURL, nullptr);
    EXPECT_EQ(bare.iconURL, nullptr);
    EXPECT_EQ(bare.bootId, 0u);
}

// A first fetch that fails is tried again after 250, 500 and 1000 ms, then
// the USN is passed over for 30 s.
TEST_F(TrackerTest, AFailedFirstFetchIsRetriedThenGivenUpForAWhile) {
    Alive(kUdn, kLocation);
    ASSERT_EQ(Started().size(), 1u);
    for (int delay : {250, 500, 1000}) {
        SCOPED_TRACE(delay);
        Fail(kLocation);
        Pass(milliseconds(delay - 1));
        EXPECT_TRUE(Started().empty());
        Pass(milliseconds(1));
        EXPECT_EQ(Started(), std::vector<std::string>{kLocation});
    }
    Fail(kLocation);
    Pass(seconds(5));
    EXPECT_TRUE(Started().empty()) << "four attempts in all";
    Pass(seconds(25) - milliseconds(1));
    Alive(kUdn, kLocation);
    EXPECT_TRUE(Started().empty()) << "passed over for 30 s";
    Pass(milliseconds(1));
    Alive(kUdn, kLocation);
    EXPECT_EQ(Started().size(), 1u);
    // A description that names no MediaServer with a ContentDirectory fails
    // the same way.
    std::string renderer = kDescription;
    renderer.replace(renderer.find("MediaServer"), 11, "MediaRenderer");
    Answer(kLocation, renderer);
    Pass(milliseconds(250));
    EXPECT_EQ(Started().size(), 1u);
    EXPECT_TRUE(Reports().empty());
}

TEST_F(TrackerTest, AtMost32FirstFetchesRunAtOnce) {
    // From three hosts, as one host has at most 16 waiting.
    auto location = [](int i) {
        return "http://192.168.1." + std::to_string(30 + i % 3) + "/d.xml?" + std::to_string(i);
    };
    for (int i = 0; i < 40; ++i) {
        std::string sender = "192.168.1." + std::to_string(30 + i % 3);
        Hear(Notify("ssdp:alive", "uuid:n-" + std::to_string(i), location(i)), Ip(sender.c_str()));
    }
    EXPECT_EQ(Started().size(), 32u);
    Pass(seconds(1));
    EXPECT_TRUE(Started().empty());
    Answer(location(0), Description("uuid:n-0", "n", "/ctl"));
    Fail(location(1));
    Pass(milliseconds(0));
    EXPECT_EQ(Started().size(), 2u) << "each finished fetch makes room for one waiting";
}

TEST_F(TrackerTest, AtMost256DevicesAreFollowed) {
    for (int i = 0; i < 256; ++i) {
        std::string udn = "uuid:many-" + std::to_string(i);
        std::string location = kLocation + "?" + std::to_string(i);
        Alive(udn, location);
        if (!started.empty()) {
            Started();
            Answer(location, Description(udn, "n", "/ctl"));
        }
        Pass(milliseconds(0));
    }
    EXPECT_EQ(Reports().size(), 256u);
    Alive("uuid:one-more", kMoved);
    EXPECT_TRUE(Started().empty());
    tracker.SetUrls({kUrl}, now);
    Pass(milliseconds(0));
    Answer(kUrl, Description("uuid:at-a-url", "n", "/ctl"));
    EXPECT_TRUE(Reports().empty()) << "nor at an additional URL";
}

// Announced devices whose description is not read yet have places of their
// own: 128 in all, at most 16 of them from one sender.
TEST_F(TrackerTest, AnnouncedDevicesWaitForTheirDescriptionInPlacesBoundedPerSender) {
    auto host = [](int n) { return "192.168.1." + std::to_string(n); };
    auto location = [&](int n, int i) {
        return "http://" + host(n) + ":8200/d" + std::to_string(i) + ".xml";
    };
    auto udn = [](int n, int i) { return "uuid:h" + std::to_string(n) + "-" + std::to_string(i); };
    // Eight hosts fill the 128 places, one more from the first is refused,
    // as is a ninth host; held, so that none is read before all are heard.
    tracker.HoldFirstFetches(true);
    for (int n = 101; n <= 108; ++n)
        for (int i = 0; i < 16; ++i)
            Hear(Notify("ssdp:alive", udn(n, i), location(n, i)), Ip(host(n).c_str()));
    Hear(Notify("ssdp:alive", udn(101, 16), location(101, 16)), Ip(host(101).c_str()));
    Hear(Notify("ssdp:alive", udn(109, 0), location(109, 0)), Ip(host(109).c_str()));
    Pass(seconds(1));
    EXPECT_TRUE(Started().empty());
    tracker.HoldFirstFetches(false);
    std::set<std::string> read;
    for (int round = 0; round < 10 && read.size() < 200; ++round) {
        Pass(milliseconds(0));
        for (const std::string &url : Started()) {
            read.insert(url);
            Answer(url, Description("uuid:" + url, "n", "/ctl"), 0);
        }
    }
    EXPECT_EQ(read.size(), 128u);
    EXPECT_EQ(read.count(location(101, 15)), 1u);
    EXPECT_EQ(read.count(location(101, 16)), 0u);
    EXPECT_EQ(read.count(location(109, 0)), 0u);
    EXPECT_EQ(Reports().size(), 128u);
}

// A host announcing USNs whose descriptions never come keeps neither known
// devices nor another host's new one out.
TEST_F(TrackerTest, AHostWhoseDescriptionsHangKeepsNoOtherDeviceOut) {
    for (int i = 0; i < 255; ++i) {
        std::string u = "uuid:known-" + std::to_string(i);
        std::string l = kLocation + "?" + std::to_string(i);
        Alive(u, l, "CACHE-CONTROL: max-age=100\r\n");
        Pass(milliseconds(0));
        Started();
        Answer(l, Description(u, "n", "/ctl"));
    }
    ASSERT_EQ(Reports().size(), 255u);
    const uint32_t hostile = Ip("192.168.1.66");
    for (int i = 0; i < 40; ++i)
        Hear(Notify("ssdp:alive", "uuid:hang-" + std::to_string(i),
                    "http://192.168.1.66/d" + std::to_string(i) + ".xml"),
             hostile);
    EXPECT_EQ(Started().size(), 16u);
    // The known devices stay, kept alive by their announcements.
    Pass(seconds(60));
    for (int i = 0; i < 255; ++i)
        Alive("uuid:known-" + std::to_string(i), kLocation + "?" + std::to_string(i),
              "CACHE-CONTROL: max-age=100\r\n");
    Pass(seconds(60));
    // A new server of another host is read and taken in.
    const uint32_t other = Ip("192.168.1.77");
    Hear(Notify("ssdp:alive", "uuid:genuine", "http://192.168.1.77/d.xml"), other);
    Pass(milliseconds(0));
    std::vector<std::string> started_now = Started();
    EXPECT_EQ(std::count(started_now.begin(), started_now.end(), "http://192.168.1.77/d.xml"), 1);
    Answer("http://192.168.1.77/d.xml", Description("uuid:genuine", "n", "/ctl"), other);
    std::vector<Report> r = Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, Kind::Added);
    EXPECT_STREQ(r[0].record->desc.udn, "uuid:genuine");
}

// While the loop holds first fetches, a new device waits; a known one is
// still read again when it reboots.
TEST_F(TrackerTest, HeldFirstFetchesStartAtTheFirstTickAfter) {
    Present("BOOTID.UPNP.ORG: 1\r\n");
    tracker.HoldFirstFetches(true);
    Alive("uuid:new", kMoved);
    Pass(seconds(2));
    EXPECT_TRUE(Started().empty());
    Alive(kUdn, kLocation, "BOOTID.UPNP.ORG: 2\r\n");
    EXPECT_EQ(Started(), std::vector<std::string>{kLocation});
    tracker.HoldFirstFetches(false);
    EXPECT_TRUE(Started().empty());
    Pass(milliseconds(0));
    EXPECT_EQ(Started(), std::vector<std::string>{kMoved});
}

TEST_F(TrackerTest, ADeviceWithoutAWordVanishesAtItsMaxAge) {
    uintptr_t handle = Present("CACHE-CONTROL: max-age=100\r\n");
    // A search is asked once a quarter of the time is left, once.
    Pass(seconds(75) - milliseconds(1));
    EXPECT_EQ(searches, 0);
    Pass(milliseconds(1));
    EXPECT_EQ(searches, 1);
    // An announcement starts the time again.
    Alive(kUdn, kLocation, "CACHE-CONTROL: max-age=100\r\n");
    Pass(seconds(100) - milliseconds(1));
    EXPECT_EQ(searches, 2);
    EXPECT_TRUE(Reports().empty());
    Pass(milliseconds(1));
    std::vector<Report> r = Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, Kind::Removed);
    EXPECT_EQ(r[0].handle, handle);
    EXPECT_EQ(searches, 2);
}

// A second announcement of a present device, and what it leads to.
TEST_F(TrackerTest, ANewBootIdOrLocationHasTheDescriptionFetchedAgain) {
    struct Case {
        const char *name;
        std::string first, location, second;  // BOOTID headers, where the second one points
        bool fetched;
        uintptr_t notice;
        uint32_t sender = kServer;  // of the second one
    };
    const std::string boot1 = "BOOTID.UPNP.ORG: 1\r\n", boot2 = "BOOTID.UPNP.ORG: 2\r\n";
    const Case cases[] = {
        {"the same word", boot1, kLocation, boot1, false, 0},
        {"a reboot", boot1, kLocation, boot2, true, UPNPAPI_NOTICE_BOOTID_CHANGED},
        {"a move", boot1, kMoved, boot1, true, UPNPAPI_NOTICE_LOCATION_CHANGED},
        {"a move and a reboot", boot1, kMoved, boot2, true,
         UPNPAPI_NOTICE_LOCATION_CHANGED | UPNPAPI_NOTICE_BOOTID_CHANGED},
        {"a BOOTID where there was none", "", kLocation, boot2, false, 0},
        {"no BOOTID any more", boot1, kLocation, "", false, 0},
        {"another interface", boot1, kOtherLocation, boot1, false, 0, kOtherInterface},
        {"a reboot told on another interface", boot1, kOtherLocation, boot2, true,
         UPNPAPI_NOTICE_LOCATION_CHANGED | UPNPAPI_NOTICE_BOOTID_CHANGED, kOtherInterface},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tracker.Clear();
        Collect();
        in_flight.clear();
        Reports();
        uintptr_t handle = Present(c.first);
        Hear(Notify("ssdp:alive", kUdn, c.location, c.second), c.sender);
        std::vector<std::string> fetched = Started();
        if (!c.fetched) {
            EXPECT_TRUE(fetched.empty());
            EXPECT_TRUE(Reports().empty());
            continue;
        }
        ASSERT_EQ(fetched, std::vector<std::string>{c.location});
        Answer(c.location, kDescription);
        std::vector<Report> r = Reports();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].kind, Kind::Changed);
        EXPECT_EQ(r[0].handle, handle);
        EXPECT_EQ(r[0].notice, c.notice);
        EXPECT_STREQ(r[0].record->desc.location, c.location.c_str());
        EXPECT_EQ(r[0].record->desc.bootId, c.second == boot2 ? 2u : 1u);
    }
}

// A server on two interfaces answers and announces itself from both of its
// addresses: the record stays with the one its description was read from
// until that one has gone a whole max-age without a word.
TEST_F(TrackerTest, ADeviceHeardOnTwoInterfacesStaysWhereItWasRead) {
    const std::string age = "CACHE-CONTROL: max-age=100\r\n";
    auto other = [&] { Hear(Notify("ssdp:alive", kUdn, kOtherLocation, age), kOtherInterface); };
    Alive(kUdn, kLocation, age);
    other();  // answered from there while the first is read
    EXPECT_EQ(Started(), std::vector<std::string>{kLocation});
    Answer(kLocation, kDescription);
    std::vector<Report> r = Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_STREQ(r[0].record->desc.location, kLocation.c_str());
    EXPECT_STREQ(r[0].record->desc.controlURL, "http://192.168.1.20:8200/ctl");
    EXPECT_EQ(r[0].record->desc.ipv4, kServer);
    for (int round = 0; round < 3; ++round) {
        Pass(seconds(40));
        other();
        Alive(kUdn, kLocation, age);
    }
    EXPECT_TRUE(Started().empty());
    EXPECT_TRUE(Reports().empty());

    // The first falls silent; the other keeps the device present, and has it
    // once the first has said nothing for 100 s.
    Pass(seconds(60));
    other();
    EXPECT_TRUE(Started().empty());
    Pass(seconds(40));
    other();
    EXPECT_EQ(Started(), std::vector<std::string>{kOtherLocation});
    Answer(kOtherLocation, kDescription);
    r = Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, Kind::Changed);
    EXPECT_EQ(r[0].notice, static_cast<uintptr_t>(UPNPAPI_NOTICE_LOCATION_CHANGED));
    EXPECT_STREQ(r[0].record->desc.location, kOtherLocation.c_str());
    EXPECT_EQ(r[0].record->desc.ipv4, kOtherInterface);
}

// What a device says while its description is read counts for what follows
// the fetch: where a failed one is tried again, and a new place on the same
// host, read as soon as the first read is done.
TEST_F(TrackerTest, WhatADeviceSaysWhileItIsReadCountsAfterwards) {
    Alive(kUdn, kLocation);
    Hear(Notify("ssdp:alive", kUdn, kOtherLocation), kOtherInterface);
    EXPECT_EQ(Started(), std::vector<std::string>{kLocation});
    Fail(kLocation);
    Pass(milliseconds(250));
    EXPECT_EQ(Started(), std::vector<std::string>{kOtherLocation});
    Answer(kOtherLocation, kDescription);
    std::vector<Report> r = Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_STREQ(r[0].record->desc.location, kOtherLocation.c_str());

    tracker.Clear();
    Collect();
    Reports();
    Alive(kUdn, kLocation);
    Alive(kUdn, kMoved);
    EXPECT_EQ(Started(), std::vector<std::string>{kLocation});
    Answer(kLocation, kDescription);
    EXPECT_EQ(Started(), std::vector<std::string>{kMoved});
    Answer(kMoved, kDescription);
    r = Reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_STREQ(r[0].record->desc.location, kLocation.c_str());
    EXPECT_EQ(r[1].kind, Kind::Changed);
    EXPECT_EQ(r[1].handle, r[0].handle);
    EXPECT_EQ(r[1].notice, static_cast<uintptr_t>(UPNPAPI_NOTICE_LOCATION_CHANGED));
    EXPECT_STREQ(r[1].record->desc.location, kMoved.c_str());
}

TEST_F(TrackerTest, AnUpdateAnnouncesTheNextBootIdWithoutAReboot) {
    Present("BOOTID.UPNP.ORG: 1\r\n");
    Hear(
        Notify("ssdp:update", kUdn, kLocation, "BOOTID.UPNP.ORG: 1\r\nNEXTBOOTID.UPNP.ORG: 2\r\n"));
    Alive(kUdn, kLocation, "BOOTID.UPNP.ORG: 2\r\n");
    EXPECT_TRUE(Started().empty());
    EXPECT_TRUE(Reports().empty());
}

TEST_F(TrackerTest, ARefetchThatFailsOrNamesAnotherDeviceLetsItGo) {
    for (bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "fails" : "another UDN");
        uintptr_t handle = Present("BOOTID.UPNP.ORG: 1\r\n");
        Alive(kUdn, kLocation, "BOOTID.UPNP.ORG: 2\r\n");
        if (fails)
            Fail(kLocation);
        else
            Answer(kLocation, Description("uuid:someone-else", "x", "/ctl"));
        std::vector<Report> r = Reports();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].kind, Kind::Removed);
        EXPECT_EQ(r[0].handle, handle);
    }
}

TEST_F(TrackerTest, ARefusedConnectionHasTheDescriptionProbed) {
    uintptr_t handle = Present();
    tracker.OnConnectFailed(handle + 1000, now);
    tracker.OnConnectFailed(handle, now);
    Collect();
    EXPECT_EQ(Started(), std::vector<std::string>{kLocation});
    tracker.OnConnectFailed(handle, now);  // one probe at a time
    Collect();
    EXPECT_TRUE(Started().empty());
    Answer(kLocation, kDescription);
    EXPECT_TRUE(Reports().empty()) << "it still answers: it stays, unchanged";
    // At most one probe every 2 s.
    Pass(milliseconds(1999));
    tracker.OnConnectFailed(handle, now);
    Collect();
    EXPECT_TRUE(Started().empty());
    Pass(milliseconds(1));
    tracker.OnConnectFailed(handle, now);
    Collect();
    EXPECT_EQ(Started().size(), 1u);
    Fail(kLocation);
    std::vector<Report> r = Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, Kind::Removed);
}

// Unreachable where it was read, a device that spoke lately from another of
// its interfaces is read there and keeps its handle; one that spoke there
// longer than its max-age ago goes.
TEST_F(TrackerTest, AFailedProbeMovesADeviceToItsOtherInterface) {
    const std::string age = "CACHE-CONTROL: max-age=100\r\n";
    for (int quiet : {1, 3}) {  // rounds of 40 s since the other interface spoke
        SCOPED_TRACE(quiet);
        tracker.Clear();
        Collect();
        in_flight.clear();
        Reports();
        uintptr_t handle = Present(age);
        Hear(Notify("ssdp:alive", kUdn, kOtherLocation, age), kOtherInterface);
        for (int round = 0; round < quiet; ++round) {
            Pass(seconds(40));
            Alive(kUdn, kLocation, age);
        }
        tracker.OnConnectFailed(handle, now);
        Collect();
        EXPECT_EQ(Started(), std::vector<std::string>{kLocation});
        Fail(kLocation);
        std::vector<Report> r = Reports();
        if (quiet == 3) {
            EXPECT_TRUE(Started().empty());
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].kind, Kind::Removed);
            EXPECT_EQ(r[0].handle, handle);
            continue;
        }
        EXPECT_TRUE(r.empty());
        EXPECT_EQ(Started(), std::vector<std::string>{kOtherLocation});
        Answer(kOtherLocation, kDescription);
        r = Reports();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].kind, Kind::Changed);
        EXPECT_EQ(r[0].handle, handle);
        EXPECT_EQ(r[0].notice, static_cast<uintptr_t>(UPNPAPI_NOTICE_LOCATION_CHANGED));
        EXPECT_STREQ(r[0].record->desc.location, kOtherLocation.c_str());
    }
}

TEST_F(TrackerTest, AByebyeForgetsTheDeviceAndWhatIsInFlight) {
    // While the first fetch runs: dropped, and its late answer reaches nothing.
    Alive(kUdn, kLocation);
    uint64_t first = in_flight.at(kLocation);
    Hear(Notify("ssdp:byebye", kUdn, ""));
    EXPECT_EQ(cancelled_ids, std::vector<uint64_t>{first});
    tracker.OnFetched(first, vupnp::Fetched{true, kDescription, kServer}, now);
    Collect();
    EXPECT_TRUE(Reports().empty());

    // A present device with a refetch running: removed, the refetch dropped.
    uintptr_t handle = Present("BOOTID.UPNP.ORG: 1\r\n");
    Alive(kUdn, kLocation, "BOOTID.UPNP.ORG: 2\r\n");
    Hear(Notify("ssdp:byebye", kUdn, ""));
    EXPECT_EQ(cancelled_ids.size(), 2u);
    std::vector<Report> r = Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, Kind::Removed);
    EXPECT_EQ(r[0].handle, handle);
    // Back at once under a new handle.
    EXPECT_NE(Present(), handle);

    // A USN given up on is tried again at once after its byebye.
    Hear(Notify("ssdp:byebye", kUdn, ""));
    Reports();
    Alive(kUdn, kLocation);
    for (int i = 0; i < 4; ++i) {
        Fail(kLocation);
        Pass(seconds(1));
    }
    Alive(kUdn, kLocation);
    EXPECT_TRUE(in_flight.empty());
    Hear(Notify("ssdp:byebye", kUdn, ""));
    Alive(kUdn, kLocation);
    EXPECT_EQ(in_flight.count(kLocation), 1u);
}

// One device, whatever its USNs and its URLs: it is known by the UDN of its
// description.
TEST_F(TrackerTest, OneDeviceUnderTwoUsnsOrAlsoAtAUrlIsReportedOnce) {
    const std::string other = "http://192.168.1.20:8200/other.xml";
    Alive("uuid:usn-a", kLocation);
    Alive("uuid:usn-b", other);
    Answer(kLocation, kDescription);
    Answer(other, kDescription);
    std::vector<Report> r = Reports();
    ASSERT_EQ(r.size(), 1u);
    uintptr_t handle = r[0].handle;
    // Found by the UDN of its later USN too: the byebye lets it go.
    Hear(Notify("ssdp:byebye", "uuid:usn-b", ""));
    r = Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, Kind::Removed);
    EXPECT_EQ(r[0].handle, handle);

    // At a URL first, then announced under another USN: still one, kept by
    // the announcements when the URL goes.
    tracker.SetUrls({kUrl}, now);
    Pass(milliseconds(0));
    Answer(kUrl, kDescription);
    ASSERT_EQ(Reports().size(), 1u);
    Alive("uuid:usn-c", kLocation);
    Answer(kLocation, kDescription);
    EXPECT_TRUE(Reports().empty());
    // Announced, it no longer takes what the URL says, nor waits on its
    // max-age while the URL is followed.
    Pass(seconds(30));
    Answer(kUrl, Description(kUdn, "Renamed", "/ctl"));
    Pass(seconds(1801));
    EXPECT_TRUE(Reports().empty());
    tracker.SetUrls({}, now);
    Collect();
    EXPECT_TRUE(Reports().empty());
}

TEST_F(TrackerTest, OnlyTheSenderOfAnAnnouncementIsEverAsked) {
    struct Case {
        std::string location;
        const char *fetched;  // nullptr: refused
    };
    const Case cases[] = {
        {kLocation, kLocation.c_str()},
        {"http://127.0.0.1:8200/desc.xml", "http://192.168.1.20:8200/desc.xml"},
        {"http://192.168.1.99:8200/desc.xml", nullptr},
        {"ftp://192.168.1.20/desc.xml", nullptr},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        bool safe = Alive("uuid:sender-" + std::to_string(++n), c.location);
        EXPECT_EQ(safe, c.fetched != nullptr);
        std::vector<std::string> fetched = Started();
        if (c.fetched)
            EXPECT_EQ(fetched, std::vector<std::string>{c.fetched});
        else
            EXPECT_TRUE(fetched.empty());
    }
    // A present device pointed at a third host: refused, nothing fetched.
    in_flight.clear();
    Present("BOOTID.UPNP.ORG: 1\r\n");
    EXPECT_FALSE(Alive(kUdn, "http://192.168.1.99:8200/desc.xml", "BOOTID.UPNP.ORG: 2\r\n"));
    EXPECT_TRUE(Started().empty());
}

TEST_F(TrackerTest, AnotherTypeIsNotFetchedButKeepsAPresentDeviceAlive) {
    Alive("uuid:renderer", kLocation, "", "urn:schemas-upnp-org:device:MediaRenderer:1");
    EXPECT_TRUE(Started().empty());
    Present("CACHE-CONTROL: max-age=100\r\n");
    Pass(seconds(90));
    Alive(kUdn, kMoved, "CACHE-CONTROL: max-age=100\r\n", "upnp:rootdevice");
    EXPECT_TRUE(Started().empty()) << "only an announcement of the type moves it";
    Pass(seconds(90));
    EXPECT_TRUE(Reports().empty());
}

TEST_F(TrackerTest, AdditionalUrlsAreFetchedRecheckedAndLeftWithTheirDevices) {
    tracker.SetUrls({kUrl}, now);
    Pass(milliseconds(0));
    EXPECT_EQ(Started(), std::vector<std::string>{kUrl});
    Answer(kUrl, kDescription);
    std::vector<Report> r = Reports();
    ASSERT_EQ(r.size(), 1u);
    uintptr_t handle = r[0].handle;
    // Re-checked every 30 s; what it says then is published without a notice.
    Pass(seconds(30) - milliseconds(1));
    EXPECT_TRUE(Started().empty());
    Pass(milliseconds(1));
    EXPECT_EQ(Started().size(), 1u);
    Answer(kUrl, Description(kUdn, "Renamed", "/ctl"));
    r = Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, Kind::Changed);
    EXPECT_EQ(r[0].notice, 0u);
    EXPECT_STREQ(r[0].record->desc.friendlyName, "Renamed");
    // A renew re-checks at once.
    tracker.Renew(now);
    Pass(milliseconds(0));
    EXPECT_EQ(Started().size(), 1u);
    // When it stops answering, the device goes.
    Fail(kUrl);
    r = Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, Kind::Removed);
    EXPECT_EQ(r[0].handle, handle);

    // One that leaves the set takes its device and its fetch with it.
    Pass(seconds(30));
    Answer(kUrl, kDescription);
    ASSERT_EQ(Reports().size(), 1u);
    Pass(seconds(30));
    ASSERT_EQ(in_flight.count(kUrl), 1u);
    tracker.SetUrls({}, now);
    Collect();
    EXPECT_TRUE(in_flight.empty());
    r = Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, Kind::Removed);
}

TEST_F(TrackerTest, AFetchThatCouldNotStartIsOrderedAgain) {
    Alive(kUdn, kLocation);
    uint64_t id = in_flight.at(kLocation);
    in_flight.clear();
    Started();
    tracker.OnFetchNotStarted(id);
    Pass(milliseconds(0));
    EXPECT_EQ(Started(), std::vector<std::string>{kLocation});
    Answer(kLocation, kDescription);
    EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(TrackerTest, ClearReportsEveryDeviceGone) {
    uintptr_t first = Present();
    Alive("uuid:second", kMoved);
    Answer(kMoved, Description("uuid:second", "n", "/ctl"));
    uintptr_t second = Reports().at(0).handle;
    Alive("uuid:still-read", kLocation + "?x");
    Started();
    tracker.Clear();
    Collect();
    std::vector<Report> r = Reports();
    ASSERT_EQ(r.size(), 2u);
    std::vector<uintptr_t> gone = {r[0].handle, r[1].handle};
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<uintptr_t>{std::min(first, second), std::max(first, second)}));
    EXPECT_EQ(r[0].kind, Kind::Removed);
    EXPECT_EQ(r[1].kind, Kind::Removed);
    Pass(hours(1));
    EXPECT_TRUE(Reports().empty());
    EXPECT_TRUE(Started().empty());
}

TEST(ParseSearchUrls, AbsoluteHttpUrlsBetweenSpacesAndCommas) {
    struct Case {
        const char *text;
        bool all_good;
        std::vector<std::string> urls;
    };
    const Case cases[] = {
        {nullptr, true, {}},
        {"", true, {}},
        {" , \n", true, {}},
        {" http://10.0.0.1/d.xml,HTTP://10.0.0.2:80/x\thttp://10.0.0.1/d.xml ",
         true,
         {"http://10.0.0.1/d.xml", "http://10.0.0.2:80/x"}},
        {"ftp://10.0.0.1/ http://10.0.0.3/d", false, {"http://10.0.0.3/d"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "NULL");
        std::vector<std::string> urls;
        EXPECT_EQ(vupnp::ParseSearchUrls(c.text, &urls), c.all_good);
        EXPECT_EQ(urls, c.urls);
    }
    std::string many;
    for (int i = 0; i < 33; ++i) many += "http://10.0.0.1/" + std::to_string(i) + " ";
    std::vector<std::string> urls;
    EXPECT_FALSE(vupnp::ParseSearchUrls(many.c_str(), &urls)) << "at most 32";
    EXPECT_EQ(urls.size(), 32u);
    urls.clear();
    many.resize(many.rfind("http://"));
    EXPECT_TRUE(vupnp::ParseSearchUrls(many.c_str(), &urls));
    EXPECT_EQ(urls.size(), 32u);
}

}  // namespace

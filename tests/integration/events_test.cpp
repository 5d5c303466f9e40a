// The servers' change events through libveldir.so.1 on the real stack,
// against minidlna, gerbera and rygel inside this process's private network
// namespace. The lab's servers differ: rygel (watching its folders) sends
// its first event at once and tells a file copied in a few seconds later;
// gerbera 1.1.0 sends its first event only; minidlna 1.3.0 takes a CALLBACK
// on the address its SUBSCRIBE came from (the one the stack gives), opens
// the connection to it and never writes (one on another address it refuses
// with 412). None of that may change how a server is used.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "library_session.h"
#include "server_fixture.h"
#include "servers.h"
#include "test_support.h"
#include "upnpapi.h"
#include "veldir.h"

namespace veldir_it {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kDiscovery = 30s;

LibrarySession &Session() {
    static LibrarySession session;
    return session;
}

UPNPAPI_STATS Stats() {
    UPNPAPI_STATS stats{};
    EXPECT_EQ(UpnpapiCliGetStats(&stats), 0);
    return stats;
}

bool IsContent(const Notice &n) {
    return n.bits == VELDIR_NOTICE_CONTENT_CHANGED;
}

class EventsTest : public ServerKindTest {
  protected:
    void SetUp() override {
        ServerKindTest::SetUp();
        if (IsSkipped()) return;
        std::string error;
        library_ = MediaLibrary::Generate(10, &error, 2, 0);
        ASSERT_NE(library_, nullptr) << error;
    }
    void TearDown() override {
        Session().Stop();
        UpnpapiCliSetLimits(nullptr);
        ServerKindTest::TearDown();
    }

    // Renewals every renew_ms (0: the stack's own), a sender's time bound of
    // request_ms (0: its own), then the client started and the server found
    // through SSDP and its description URL.
    static bool Connect(const MediaServer &server, unsigned long renew_ms = 0,
                        unsigned long request_ms = 0) {
        UPNPAPI_LIMITS limits{};
        limits.event_renew_ms = renew_ms;
        limits.event_request_ms = request_ms;
        UpnpapiCliSetLimits(&limits);
        if (!Session().Start(1)) return false;
        veldir_set_additional_search_urls(server.description_url().c_str());
        return Session().WaitForDevice(server.udn(), true, kDiscovery).has_value();
    }

    // The server is used as ever, and the stop does not wait for it.
    static void ExpectUnaffected(const MediaServer &server) {
        for (int i = 0; i < 3; ++i) {
            auto root = Session().BrowseAndWait(server.udn(), "0", 0, 0, 0, 30s);
            ASSERT_TRUE(root) << Session().Timeline();
            EXPECT_EQ(root->status, 0);
            EXPECT_FALSE(root->records.empty());
        }
        auto stop = std::chrono::steady_clock::now();
        Session().Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - stop, 3s);
    }

    // Copies a track of the library to a new file beside it.
    void CopyATrack(const std::string &name) {
        auto tracks = library_->Files("object.item.audioItem");
        ASSERT_FALSE(tracks.empty());
        fs::path from = fs::path(library_->dir()) / tracks.front()->at("path").get<std::string>();
        fs::copy_file(from, from.parent_path() / (name + from.extension().string()));
    }

    std::unique_ptr<MediaLibrary> library_;
};

// rygel tells the first event at once and a copied file a few seconds
// later, with a higher SystemUpdateID and the containers that changed; its
// 300 s grant is renewed here every second, and the subscription holds.
TEST_P(EventsTest, TheFirstEventAndAFileCopiedInAreTold) {
    std::string error;
    auto server = MediaServer::Start(GetParam(), *library_, &error, 240s, "", 0,
                                     ServeExtras{.watch_files = true});
    ASSERT_NE(server, nullptr) << error;
    ASSERT_TRUE(Connect(*server, 1000));
    auto first = Session().WaitForNotice(server->udn(), 15s, 0, IsContent);
    ASSERT_TRUE(first) << Session().Timeline();
    EXPECT_FALSE(first->containers.empty());
    EXPECT_NE(first->containers.find("0,"), std::string::npos) << first->containers;

    std::this_thread::sleep_for(2500ms);
    UPNPAPI_STATS stats = Stats();
    EXPECT_EQ(stats.subscriptions, 1u);
    EXPECT_GE(stats.renewals, 2u);

    CopyATrack("copied in");
    auto later = Session().WaitForNotice(server->udn(), 60s, first->seq, [&](const Notice &n) {
        return IsContent(n) && n.value > first->value && !n.containers.empty();
    });
    ASSERT_TRUE(later) << Session().Timeline();
    EXPECT_EQ(Stats().events_refused, 0u);
    ExpectUnaffected(*server);
}

// A server that comes back (a new process, a new port) is subscribed to
// again, and tells its first event again.
TEST_P(EventsTest, AServerThatRestartsIsSubscribedToAgain) {
    std::string error;
    auto first = MediaServer::Start(GetParam(), *library_, &error);
    ASSERT_NE(first, nullptr) << error;
    const std::string udn = first->udn();
    ASSERT_TRUE(Connect(*first));
    ASSERT_TRUE(Session().WaitForNotice(udn, 15s, 0, IsContent)) << Session().Timeline();
    first->Stop();
    auto gone = Session().WaitForDevice(udn, false, kDiscovery);
    ASSERT_TRUE(gone) << Session().Timeline();
    auto again = MediaServer::Start(GetParam(), *library_, &error, 240s, udn);
    ASSERT_NE(again, nullptr) << error;
    veldir_set_additional_search_urls(again->description_url().c_str());
    ASSERT_TRUE(Session().WaitForDevice(udn, true, kDiscovery, gone->seq)) << Session().Timeline();
    EXPECT_TRUE(Session().WaitForNotice(udn, 15s, gone->seq, IsContent)) << Session().Timeline();
    EXPECT_EQ(Stats().subscriptions, 1u);
    ExpectUnaffected(*again);
}

INSTANTIATE_TEST_SUITE_P(Watching, EventsTest, ::testing::Values(ServerKind::kRygel),
                         KindParamName);

// gerbera 1.1.0 sends its first event, and no other.
class FirstEventTest : public EventsTest {};

TEST_P(FirstEventTest, TheFirstEventIsTold) {
    std::string error;
    auto server = MediaServer::Start(GetParam(), *library_, &error);
    ASSERT_NE(server, nullptr) << error;
    ASSERT_TRUE(Connect(*server));
    auto first = Session().WaitForNotice(server->udn(), 15s, 0, IsContent);
    ASSERT_TRUE(first) << Session().Timeline();
    EXPECT_EQ(first->value, 0u) << "gerbera's SystemUpdateID before any change";
    EXPECT_EQ(first->containers.rfind("0,", 0), 0u) << first->containers;
    EXPECT_EQ(Stats().subscriptions, 1u);
    ExpectUnaffected(*server);
}

INSTANTIATE_TEST_SUITE_P(Once, FirstEventTest, ::testing::Values(ServerKind::kGerbera),
                         KindParamName);

// minidlna 1.3.0, on loopback and on a veth pair: it takes the subscription,
// opens a connection to the callback and never writes, which the listener
// drops at its time bound (1 s here).
class SilentEventsTest : public EventsTest {};

TEST_P(SilentEventsTest, AServerThatSendsNoEventIsUsedAsEver) {
    for (bool on_veth : {false, true}) {
        SCOPED_TRACE(on_veth ? "on a veth pair" : "on loopback");
        std::string error;
        auto server = MediaServer::Start(GetParam(), *library_, &error, 240s, "", 0,
                                         ServeExtras{.on_veth = on_veth});
        ASSERT_NE(server, nullptr) << error;
        ASSERT_TRUE(Connect(*server, 0, 1000));
        std::this_thread::sleep_for(3s);
        for (const Notice &n : Session().Notices()) EXPECT_FALSE(IsContent(n)) << n.containers;
        UPNPAPI_STATS stats = Stats();
        EXPECT_EQ(stats.subscriptions, 1u);
        EXPECT_GE(stats.events_refused, 1u) << "the connection that was never written to";
        EXPECT_EQ(stats.events_taken, 0u);
        ExpectUnaffected(*server);
        UpnpapiCliSetLimits(nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Silent, SilentEventsTest, ::testing::Values(ServerKind::kMinidlna),
                         KindParamName);

}  // namespace
}  // namespace veldir_it

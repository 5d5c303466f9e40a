// The client's stop from anywhere, through the fake stack: from inside a
// callback whatever the sync mode, while the stack still starts, with
// requests pending, and the start that may follow from inside done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "fake_upnp.h"
#include "veldir.h"
#include "veldir_internal.h"

namespace {

using namespace ::testing;
using namespace veldir_test;

char kUser[] = "ud";

// Run inside the done routine, after its line is logged.
std::function<void()> on_done;
void LogDone(void *client, void *context) {
    veldir_test::OnDone(client, context);
    if (on_done) on_done();
}

class StopTest : public ClientTest {
  protected:
    void TearDown() override {
        on_done = nullptr;
        ClientTest::TearDown();
    }
};

// A callback may stop the client: the stack cannot wait for its own thread,
// so the stop is asynchronous there, and done follows when it has stopped.
TEST_F(StopTest, ACallbackStopsTheClientWhateverTheSyncMode) {
    enum class From { kDeviceAdded, kBrowseResult, kDeviceRemoved };
    for (int sync_mode : {0, 1}) {
        for (From from : {From::kDeviceAdded, From::kBrowseResult, From::kDeviceRemoved}) {
            SCOPED_TRACE(testing::Message() << "sync_mode " << sync_mode << ", from callback "
                                            << static_cast<int>(from));
            fake_upnp::Reset();
            AppLog::Get().Clear();
            ASSERT_EQ(Start(0, sync_mode), 0);
            auto stop = [](auto...) { veldir_deinit(LogDone); };
            if (from == From::kDeviceAdded) AppLog::Get().on_added = stop;
            Report(Handle(1), "uuid:a");
            if (from == From::kBrowseResult) {
                AppLog::Get().on_result = stop;
                ASSERT_EQ(veldir_browse_ex(1, "uuid:a", "0", 0, 10, 0, kUser), 0);
                fake_upnp::Respond(0, 701, {});
            }
            if (from == From::kDeviceRemoved) {
                AppLog::Get().on_removed = stop;
                fake_upnp::RemoveDevice(Handle(1));
            }
            EXPECT_EQ(fake_upnp::DeinitSyncRefused(), sync_mode);
            EXPECT_EQ(fake_upnp::DeinitAsyncCalls(), 1) << "the stack is asked to stop";
            EXPECT_EQ(veldir_init_ex(veldir_test::OnAdded, veldir_test::OnRemoved, nullptr, nullptr,
                                     nullptr, 0, 0, nullptr),
                      -1)
                << "no start before the stack has stopped";
            fake_upnp::CompleteAsyncShutdown();
            EXPECT_EQ(LogLines().back(), "done client null");
            fake_upnp::RemoveDevice(Handle(1));
            ASSERT_EQ(Start(0, sync_mode), 0);
            veldir_deinit(nullptr);
            fake_upnp::CompleteAsyncShutdown();
        }
    }
}

// Every request pending at a stop is answered once: by the stack's answer
// where one comes, by its server's departure, or else with -1 when the stack
// has stopped; all before done, or before a synchronous stop returns. None
// survives into the next start.
TEST_F(StopTest, EveryRequestPendingAtAStopIsAnsweredOnceBeforeItEnds) {
    for (int sync_mode : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "sync_mode " << sync_mode);
        fake_upnp::Reset();
        AppLog::Get().Clear();
        ASSERT_EQ(Start(0, sync_mode), 0);
        Report(Handle(1), "uuid:a");
        Report(Handle(2), "uuid:b");
        ASSERT_EQ(veldir_browse_ex(1, "uuid:a", "1", 0, 10, 0, kUser), 0);
        ASSERT_EQ(veldir_browse_ex(2, "uuid:a", "2", 0, 10, 0, kUser), 0);
        ASSERT_EQ(veldir_search(3, "uuid:b", "3", SEARCH_TYPE_VIDEO, "x", 0, 10, kUser), 0);
        // A server that never answers.
        ASSERT_EQ(veldir_browse_ex(4, "uuid:b", "4", 0, 10, 0, kUser), 0);
        AppLog::Get().Clear();
        // What the stack reports as it stops: the answer of an action in
        // flight, and a departure.
        auto stopping = [] {
            fake_upnp::Respond(0, UPNPAPI_E_SHUTDOWN, {});
            fake_upnp::RemoveDevice(Handle(1));
        };
        if (sync_mode != 0) fake_upnp::SetOnSyncShutdown(stopping);
        veldir_deinit(LogDone);
        if (sync_mode == 0) {
            EXPECT_THAT(LogLines(), IsEmpty());
            stopping();
            fake_upnp::CompleteAsyncShutdown();
        }
        std::vector<std::string> told = {
            "browse -206 id=1 uuid:a 1 no-result ud", "browse -1 id=2 uuid:a 2 no-result ud",
            "removed uuid:a ctx",
            // The request list records no kind: a search goes to browse_result.
            "browse -1 id=3 uuid:b 3 no-result ud", "browse -1 id=4 uuid:b 4 no-result ud"};
        if (sync_mode == 0) told.push_back("done client null");
        EXPECT_THAT(LogLines(), ElementsAreArray(told));
        EXPECT_THAT(PendingRequestIDs(), IsEmpty());
        // Answers that come after all that reach nobody.
        for (size_t index : fake_upnp::Unanswered())
            fake_upnp::Respond(index, UPNPAPI_E_SHUTDOWN, {});
        EXPECT_THAT(LogLines(), ElementsAreArray(told));

        // The same request again after a start.
        fake_upnp::RemoveDevice(Handle(2));
        ASSERT_EQ(Start(0, sync_mode), 0);
        Report(Handle(3), "uuid:b");
        EXPECT_EQ(veldir_browse_ex(4, "uuid:b", "4", 0, 10, 0, kUser), 0);
        veldir_deinit(nullptr);
        fake_upnp::CompleteAsyncShutdown();
        fake_upnp::RemoveDevice(Handle(3));
        for (size_t index : fake_upnp::Unanswered())
            fake_upnp::Respond(index, UPNPAPI_E_SHUTDOWN, {});
    }
}

// The state is cleared before the stack is asked to stop: a start from
// inside done is accepted, however soon the stack calls it.
TEST_F(StopTest, AStartFromInsideDoneIsAccepted) {
    fake_upnp::SetAsyncShutdownAtOnce(true);
    ASSERT_EQ(Start(), 0);
    int started = -2;
    on_done = [&] { started = Start(); };
    veldir_deinit(LogDone);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(fake_upnp::Inits().size(), 2u);
    on_done = nullptr;
    Report(Handle(1), "uuid:a");
    EXPECT_THAT(LogLines(), ElementsAre("done client null",
                                        "added uuid:a name=Server icon=NULL value=0x100007f ctx"));
}

// A stop asked from a callback of a stack that has not finished starting is
// asked for once the start has the stack's handle.
TEST_F(StopTest, AStopAskedWhileTheStackStartsFollowsTheStart) {
    AppLog::Get().on_added = [](const char *) { veldir_deinit(LogDone); };
    fake_upnp::SetOnInit([] { Report(Handle(1), "uuid:a"); });
    EXPECT_EQ(Start(0, 1), 0);
    EXPECT_EQ(fake_upnp::DeinitAsyncCalls(), 1);
    EXPECT_EQ(fake_upnp::DeinitSyncCalls(), 0);
    fake_upnp::SetOnInit(nullptr);
    AppLog::Get().on_added = nullptr;
    fake_upnp::RemoveDevice(Handle(1));
    fake_upnp::CompleteAsyncShutdown();
    EXPECT_THAT(LogLines(), ElementsAre("added uuid:a name=Server icon=NULL value=0x100007f ctx",
                                        "removed uuid:a ctx", "done client null"));
    EXPECT_EQ(Start(), 0);
}

// A server the stack reports after the stop was asked is told as it comes,
// so that its departure at the stop follows an arrival the application heard.
TEST_F(StopTest, AServerReportedWhileTheClientStopsIsToldBeforeItsDeparture) {
    ASSERT_EQ(Start(), 0);
    veldir_deinit(LogDone);
    Report(Handle(1), "uuid:a");
    fake_upnp::RemoveDevice(Handle(1));
    fake_upnp::CompleteAsyncShutdown();
    EXPECT_THAT(LogLines(), ElementsAre("added uuid:a name=Server icon=NULL value=0x100007f ctx",
                                        "removed uuid:a ctx", "done client null"));
}

}  // namespace

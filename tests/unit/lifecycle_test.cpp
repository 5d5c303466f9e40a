// Start, stop and the settings of the client, through the fake stack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "client_fixture.h"
#include "fake_upnp.h"
#include "nbase.h"
#include "slab.h"
#include "veldir.h"
#include "veldir_internal.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using veldir_test::AppLog;
using veldir_test::ClientTest;
using veldir_test::Handle;
using veldir_test::kAppContext;
using veldir_test::kOtherContext;
using veldir_test::LogLines;

// Drives the client through starting, stopping and changing its settings, and checks both what the
// fake stack was asked to do and what the application's callbacks logged. The tests cover refused
// and failed starts, the synchronous and asynchronous stop, and settings made before, during and
// after a run. An asynchronous stop ends only when the test calls CompleteAsyncShutdown, which
// lets a test look at the state in between.
class LifecycleTest : public ClientTest {};

// The two options are read only as zero or nonzero.
struct ModeCase {
    int stack_option;
    int sync_mode;
    int mode;
};
// The expected mode is 0x110, plus 0x4 for a nonzero stack_option and 0x1 for a nonzero sync_mode.
// So {0x4000, -1} gives 0x110 + 0x4 + 0x1 = 0x115: the values themselves must not leak into the
// mode.
constexpr ModeCase kModeCases[] = {
    {0, 0, 0x110},  {0, 1, 0x111},  {1, 0, 0x114},       {1, 1, 0x115},
    {-7, 0, 0x114}, {0, 42, 0x111}, {0x4000, -1, 0x115},
};

TEST_F(LifecycleTest, StartsTheStackForMediaServersWithTheModeOfTheOptions) {
    for (const ModeCase &c : kModeCases) {
        SCOPED_TRACE(testing::Message()
                     << "stack_option " << c.stack_option << " sync_mode " << c.sync_mode);
        // Each round starts from a fresh fake, so exactly one start and at most one synchronous
        // stop can be counted below.
        fake_upnp::Reset();
        ASSERT_EQ(Start(c.stack_option, c.sync_mode), 0);
        auto inits = fake_upnp::Inits();
        ASSERT_EQ(inits.size(), 1u);
        EXPECT_EQ(inits[0].device_type, "urn:schemas-upnp-org:device:MediaServer:1");
        EXPECT_EQ(inits[0].family, "IPv4");
        EXPECT_EQ(inits[0].mode, c.mode);
        EXPECT_EQ(inits[0].added, &DeviceAdded);
        EXPECT_EQ(inits[0].removed, &DeviceRemoved);
        EXPECT_EQ(inits[0].notice, &DeviceNotice);
        EXPECT_EQ(inits[0].reserved, nullptr);
        veldir_deinit(nullptr);
        EXPECT_EQ(fake_upnp::DeinitSyncCalls(), c.sync_mode != 0 ? 1 : 0);
        // Finishes the stop of the rounds with sync_mode 0 before the next round resets the fake
        // and starts again.
        fake_upnp::CompleteAsyncShutdown();
    }
}

// The other arguments are valid in every case, so the refusal can come only from the missing
// callback. The debug handle is taken before that check, which is why it is set even though the
// start fails and the stack is never asked to initialise.
TEST_F(LifecycleTest, RefusesAStartWithoutTheRequiredCallbacksButTakesTheDebugHandle) {
    struct Case {
        const char *name;
        veldir_device_added_cb added;
        veldir_device_removed_cb removed;
    };
    const Case cases[] = {
        {"no device_added", nullptr, veldir_test::OnRemoved},
        {"no device_removed", veldir_test::OnAdded, nullptr},
        {"neither", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the handle back to "not taken", so that each round shows it being fetched anew.
        dbg_msg_veldir = -1;
        EXPECT_EQ(veldir_init_ex(c.added, c.removed, veldir_test::OnBrowse, veldir_test::OnSearch,
                                 veldir_test::OnNotice, 1, 1, kAppContext),
                  -1);
        EXPECT_EQ(dbg_msg_veldir, debug_gethandle("veldir"));
        EXPECT_GE(dbg_msg_veldir, 0);
        EXPECT_THAT(fake_upnp::Inits(), IsEmpty());
    }
    // A handle already taken is kept.
    dbg_msg_veldir = 1234;
    EXPECT_EQ(Start(), 0);
    EXPECT_EQ(dbg_msg_veldir, 1234);
    EXPECT_EQ(threadid, 0u);
}

// The second start differs from the first in its callbacks, context and both options. Had any of
// it been stored, the browse would be refused for want of a result callback, the log would show
// the other context, or the stop would be synchronous.
TEST_F(LifecycleTest, ASecondStartWhileRunningIsRefusedAndTheFirstCallbacksStay) {
    ASSERT_EQ(Start(0, 0), 0);
    EXPECT_EQ(veldir_init_ex(veldir_test::OnAddedOther, veldir_test::OnRemovedOther, nullptr,
                             nullptr, nullptr, 1, 1, kOtherContext),
              -1);
    EXPECT_EQ(fake_upnp::Inits().size(), 1u);

    // The first start's callbacks answer (the second gave no result callback).
    Report(Handle(1), "uuid:a");
    ASSERT_EQ(veldir_browse_ex(1, "uuid:a", "0", 0, 10, 0, nullptr), 0);
    // Answered before the server is removed, so the log shows the stack's own status, -206, and
    // the removal finds no pending request.
    fake_upnp::Respond(0, UPNPAPI_E_SHUTDOWN, {});
    fake_upnp::RemoveDevice(Handle(1));
    EXPECT_THAT(LogLines(),
                ElementsAre("added uuid:a name=Server icon=NULL value=0x100007f ctx",
                            "browse -206 id=1 uuid:a 0 no-result null", "removed uuid:a ctx"));
    // The first start's stop, asynchronous.
    veldir_deinit(nullptr);
    EXPECT_EQ(fake_upnp::DeinitAsyncCalls(), 1);
}

TEST_F(LifecycleTest, SyncStopWaitsForTheStackAndNeverCallsDone) {
    ASSERT_EQ(Start(0, 1), 0);
    veldir_deinit(veldir_test::OnDone);
    EXPECT_EQ(fake_upnp::DeinitSyncCalls(), 1);
    EXPECT_EQ(fake_upnp::DeinitAsyncCalls(), 0);
    // No asynchronous stop was begun, so this completion must find no routine to call, even though
    // OnDone was passed.
    fake_upnp::CompleteAsyncShutdown();
    EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(LifecycleTest, AsyncStopCallsDoneWhenTheStackHasStoppedEvenAfterDeinitReturned) {
    ASSERT_EQ(Start(1, 0), 0);
    veldir_deinit(veldir_test::OnDone);
    EXPECT_EQ(fake_upnp::DeinitSyncCalls(), 0);
    EXPECT_EQ(fake_upnp::DeinitAsyncCalls(), 1);
    EXPECT_THAT(LogLines(), IsEmpty());

    // The stack finishes on a thread of its own, long after veldir_deinit.
    std::thread stack([] { fake_upnp::CompleteAsyncShutdown(); });
    // The join orders the log: the line written on the stack's thread is complete before it is
    // read here.
    stack.join();
    EXPECT_THAT(LogLines(), ElementsAre("done client null"));

    // Stopped without a completion routine: the completion calls nothing.
    AppLog::Get().Clear();
    // The second run shows that the completion routine of the first stop is not kept for a later
    // one.
    ASSERT_EQ(Start(), 0);
    veldir_deinit(nullptr);
    fake_upnp::CompleteAsyncShutdown();
    EXPECT_THAT(LogLines(), IsEmpty());
}

// A failed start must leave the client as if it had never been started: no callback stays set, and
// a later start is not mistaken for a second one.
TEST_F(LifecycleTest, AStackErrorClearsTheCallbacksAndAllowsTheNextStart) {
    fake_upnp::SetInitError(UPNPAPI_ERR_NETWORK);
    EXPECT_EQ(Start(0, 1), -1);

    // A server reported after the failed start is registered, not announced,
    // and its notices are not told; the settings that need a running stack
    // do nothing.
    Report(Handle(1), "uuid:a");
    fake_upnp::Notice(Handle(1), UPNPAPI_NOTICE_LOCATION_CHANGED, 0);
    veldir_set_additional_search_urls("http://127.0.0.1:1/d.xml");
    EXPECT_THAT(LogLines(), IsEmpty());
    EXPECT_THAT(fake_upnp::AdditionalUrls(), IsEmpty());

    // The injected error stays in force until it is taken back.
    fake_upnp::SetInitError(0);
    EXPECT_EQ(Start(0, 0), 0);
    // The failed attempt is counted too, so the total is two. The server reported in between is
    // not announced later: the log below has only uuid:b.
    EXPECT_EQ(fake_upnp::Inits().size(), 2u);
    Report(Handle(2), "uuid:b");
    EXPECT_THAT(LogLines(), ElementsAre("added uuid:b name=Server icon=NULL value=0x100007f ctx"));
}

TEST_F(LifecycleTest, WelcomeIpsAreAPrivateCopyReleasedExactlyOnce) {
    // The copy is one slab block, so the live count tells a copy that is held (base + 1) from one
    // that was released (base).
    const size_t base = slab_live_blocks();
    char ips[] = "192.168.1.2 10.0.0.1";
    set_veldir_welcome_ips(ips);
    ASSERT_NE(veldir_client.welcome_ips, nullptr);
    EXPECT_NE(veldir_client.welcome_ips, ips);
    // Changes the caller's buffer after the call; the stored text must not follow.
    ips[0] = 'X';
    EXPECT_STREQ(veldir_client.welcome_ips, "192.168.1.2 10.0.0.1");
    EXPECT_EQ(slab_live_blocks(), base + 1);

    set_veldir_welcome_ips("10.0.0.9");  // replaces, releasing the first copy
    EXPECT_STREQ(veldir_client.welcome_ips, "10.0.0.9");
    EXPECT_EQ(slab_live_blocks(), base + 1);
    set_veldir_welcome_ips(nullptr);
    EXPECT_EQ(veldir_client.welcome_ips, nullptr);
    EXPECT_EQ(slab_live_blocks(), base);

    // Stopping releases a stored copy, running or not; afterwards there is
    // nothing left to release twice.
    set_veldir_welcome_ips("10.0.0.3");
    ASSERT_EQ(Start(), 0);
    veldir_deinit(nullptr);
    EXPECT_EQ(veldir_client.welcome_ips, nullptr);
    EXPECT_EQ(slab_live_blocks(), base);
    // This stop and the null setting after it find the pointer already cleared. A pointer left
    // behind by the first stop would be released a second time here.
    veldir_deinit(nullptr);
    set_veldir_welcome_ips(nullptr);
    EXPECT_EQ(slab_live_blocks(), base);
}

// Of the five calls, the first comes before the start and the last after the stop, so three are
// recorded. The empty text and the null are passed on as they are, the null showing as nullopt.
TEST_F(LifecycleTest, AdditionalUrlsReachTheStackUnchangedOnlyWhileItHasAHandle) {
    veldir_set_additional_search_urls("http://10.0.0.1:8200/rootDesc.xml");
    EXPECT_THAT(fake_upnp::AdditionalUrls(), IsEmpty());

    ASSERT_EQ(Start(), 0);
    veldir_set_additional_search_urls("http://10.0.0.1:8200/a.xml, http://10.0.0.2/b.xml");
    veldir_set_additional_search_urls("");
    veldir_set_additional_search_urls(nullptr);
    veldir_deinit(nullptr);
    veldir_set_additional_search_urls("http://10.0.0.3/c.xml");

    auto urls = fake_upnp::AdditionalUrls();
    ASSERT_EQ(urls.size(), 3u);
    for (const auto &[client, text] : urls) EXPECT_EQ(client, fake_upnp::ClientHandle());
    EXPECT_EQ(urls[0].second, "http://10.0.0.1:8200/a.xml, http://10.0.0.2/b.xml");
    EXPECT_EQ(urls[1].second, "");
    EXPECT_EQ(urls[2].second, std::nullopt);
}

// One call before the start, one while running and one after the stop: unlike the additional URLs,
// a renewal does not depend on a running client.
TEST_F(LifecycleTest, TriggerAsksTheStackToRenewInEveryState) {
    veldir_trigger_server_search();
    ASSERT_EQ(Start(), 0);
    veldir_trigger_server_search();
    veldir_deinit(nullptr);
    veldir_trigger_server_search();
    EXPECT_EQ(fake_upnp::RenewCalls(), 3);
}

TEST_F(LifecycleTest, TheStackIdentifiesItselfWithTheHostNameAndTheProduct) {
    ASSERT_EQ(Start(), 0);
    char host[256] = {};
    // The size passed is one less than the zeroed buffer, so the text stays terminated even if the
    // name is cut.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_STREQ(nbase_hostname(), host);
    EXPECT_EQ(fake_upnp::UserAgent(), std::string(host) + " UPnP/1.0 ZELVO MediaRenderer 1.0");
    EXPECT_STREQ(veldir_server_id, fake_upnp::UserAgent().c_str());
}

}  // namespace

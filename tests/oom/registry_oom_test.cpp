// Memory exhaustion in the client and the server registry: each allocation of
// a scenario failing in turn (exhaustion.h); every run must end in its
// documented outcome with nothing left allocated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "exhaustion.h"
#include "fake_upnp.h"
#include "slab.h"
#include "veldir.h"
#include "veldir_internal.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using veldir_test::AppLog;
using veldir_test::ClientTest;
using veldir_test::Handle;
using veldir_test::LogLines;

char kUser[] = "ud";

// What a report comes to when one allocation fails.
enum class Outcome {
    kDropped,  // neither the registry nor the application learns of the server
    kNoIcon,   // announced, with desc_text_b NULL
};

const char *Name(Outcome o) {
    return o == Outcome::kDropped ? "dropped" : "announced without icon";
}

class RegistryOomTest : public ClientTest {};

TEST_F(RegistryOomTest, EveryAllocationOfAReportCanFail) {
    struct Case {
        const char *name;
        bool running;
        std::optional<std::string> icon;
        // By allocation call: the record, its UDN copy, the icon copy.
        std::vector<Outcome> outcomes;
    };
    const Case cases[] = {
        {"running, with an icon",
         true,
         "http://10.0.0.1/i?a=1&amp;b=2",
         {Outcome::kDropped, Outcome::kDropped, Outcome::kNoIcon}},
        {"running, without an icon", true, std::nullopt, {Outcome::kDropped, Outcome::kDropped}},
        {"stopped: registered, never announced",
         false,
         "http://10.0.0.1/i.png",
         {Outcome::kDropped, Outcome::kDropped}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.running) {
            ASSERT_EQ(Start(), 0);
        }
        fake_upnp::Description desc;
        desc.udn = "uuid:oom";
        desc.iconURL = c.icon;
        const UPNPAPI_DEVICE_DESC record = desc.Record();
        const std::string announced = "added uuid:oom name=Test Server icon=" +
                                      std::string(c.icon ? "http://10.0.0.1/i?a=1&b=2" : "NULL") +
                                      " value=0x100007f ctx";
        const size_t base = slab_live_blocks();

        veldir_test::Scenario report;
        report.prepare = [] { AppLog::Get().Clear(); };
        report.run = [&] { DeviceAdded(Handle(1), &record); };
        report.check = [&](const veldir_test::Injected &injected) {
            if (!injected.Any()) {
                EXPECT_THAT(RegisteredUdns(), ElementsAre("uuid:oom"));
            } else {
                const Outcome outcome = c.outcomes[injected.nth - 1];
                SCOPED_TRACE(std::string("expected: ") + Name(outcome));
                EXPECT_EQ(injected.tag.rfind("veldir:", 0), 0u);
                if (outcome == Outcome::kDropped) {
                    EXPECT_THAT(LogLines(), IsEmpty());
                    EXPECT_THAT(RegisteredHandles(), IsEmpty());
                    EXPECT_EQ(slab_live_blocks(), base);
                    // A later report of the server is new.
                    DeviceAdded(Handle(1), &record);
                    EXPECT_THAT(RegisteredUdns(), ElementsAre("uuid:oom"));
                    if (c.running) {
                        EXPECT_THAT(LogLines(), ElementsAre(announced));
                    } else {
                        EXPECT_THAT(LogLines(), IsEmpty());
                    }
                } else {
                    EXPECT_THAT(LogLines(), ElementsAre("added uuid:oom name=Test Server icon=NULL "
                                                        "value=0x100007f ctx"));
                    EXPECT_THAT(RegisteredUdns(), ElementsAre("uuid:oom"));
                }
            }
            EXPECT_STREQ(record.iconURL, c.icon ? c.icon->c_str() : nullptr);
            DeviceRemoved(Handle(1));
        };
        // By allocation call, the outcome the table names.
        veldir_test::Sweep sweep;
        sweep.calls = c.outcomes.size();
        veldir_test::Exhaust(report, sweep);
        veldir_deinit(nullptr);
        fake_upnp::CompleteAsyncShutdown();
    }
}

TEST_F(RegistryOomTest, AWelcomeIpsCopyThatCannotBeMadeLeavesNone) {
    veldir_test::Scenario replace;
    replace.prepare = [] { set_veldir_welcome_ips("10.0.0.1"); };
    replace.run = [] { set_veldir_welcome_ips("10.0.0.2 10.0.0.3"); };
    replace.check = [](const veldir_test::Injected &injected) {
        if (injected.Any()) {
            // The earlier copy is released all the same.
            EXPECT_EQ(veldir_client.welcome_ips, nullptr);
        } else {
            EXPECT_STREQ(veldir_client.welcome_ips, "10.0.0.2 10.0.0.3");
        }
        set_veldir_welcome_ips(nullptr);
    };
    veldir_test::Sweep sweep;
    sweep.calls = 1;  // the copy
    veldir_test::Exhaust(replace, sweep);
}

// A content notice takes one block for the udn and its containers; without
// it the change is still told, without its containers.
TEST_F(RegistryOomTest, AContentNoticeWithoutMemoryIsToldWithoutItsContainers) {
    ASSERT_EQ(Start(), 0);
    Report(Handle(1), "uuid:a");
    veldir_test::Scenario notice;
    notice.prepare = [] { AppLog::Get().Clear(); };
    notice.run = [] { fake_upnp::Notice(Handle(1), UPNPAPI_NOTICE_CONTENT_CHANGED, 7, "0,7"); };
    notice.check = [](const veldir_test::Injected &injected) {
        EXPECT_THAT(LogLines(),
                    ElementsAre(injected.Any() ? "notice uuid:a 0x4 0x7 ctx"
                                               : "notice uuid:a 0x4 0x7 ctx containers=0,7"));
    };
    veldir_test::Sweep sweep;
    sweep.calls = 1;
    veldir_test::Exhaust(notice, sweep);
}

// Start, stop, settings, notices and departures allocate nothing: they work
// the same when no allocation can succeed, the answers to the requests a
// departure or the stop leaves without one included.
TEST_F(RegistryOomTest, StartStopNoticesAndDeparturesNeedNoMemory) {
    unsigned long before = slab_alloc_calls();
    slab_fail_all();
    ASSERT_EQ(Start(1, 1), 0);
    unsigned long calls = slab_alloc_calls() - before;
    slab_fail_reset();

    Report(Handle(1), "uuid:a");
    Report(Handle(2), "uuid:b");
    ASSERT_EQ(veldir_browse_ex(1, "uuid:a", "0", 0, 10, 0, kUser), 0);
    ASSERT_EQ(veldir_search(2, "uuid:a", "0", SEARCH_TYPE_PHOTO, "x", 0, 10, kUser), 0);
    ASSERT_EQ(veldir_browse_ex(3, "uuid:b", "0", 0, 10, 0, kUser), 0);
    AppLog::Get().Clear();

    before = slab_alloc_calls();
    slab_fail_all();
    veldir_trigger_server_search();
    veldir_set_additional_search_urls("http://10.0.0.1/d.xml");
    set_veldir_welcome_ips(nullptr);
    fake_upnp::Notice(Handle(1), UPNPAPI_NOTICE_LOCATION_CHANGED, 0);
    fake_upnp::RemoveDevice(Handle(1));
    veldir_deinit(veldir_test::OnDone);
    fake_upnp::RemoveDevice(Handle(2));
    calls += slab_alloc_calls() - before;
    slab_fail_reset();

    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(fake_upnp::DeinitSyncCalls(), 1);
    EXPECT_THAT(LogLines(),
                ElementsAre("notice uuid:a 0x1 0 ctx", "browse -1 id=1 uuid:a 0 no-result ud",
                            "browse -1 id=2 uuid:a 0 no-result ud", "removed uuid:a ctx",
                            "browse -1 id=3 uuid:b 0 no-result ud"));
    EXPECT_THAT(RegisteredHandles(), IsEmpty());
    EXPECT_THAT(PendingRequestIDs(), IsEmpty());
}

}  // namespace

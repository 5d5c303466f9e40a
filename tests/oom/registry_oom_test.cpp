// Memory exhaustion in the client and the server registry. Each scenario is
// run once to count its allocations, then again failing allocation i for
// every i, once only and from i on; every run must end in its documented
// outcome with nothing left allocated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client_fixture.h"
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

std::string FailureTag() {
    char tag[128];
    slab_first_failure_tag(tag, sizeof tag);
    return tag;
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

        unsigned long before = slab_alloc_calls();
        DeviceAdded(Handle(1), &record);
        const unsigned long count = slab_alloc_calls() - before;
        DeviceRemoved(Handle(1));
        ASSERT_EQ(count, c.outcomes.size()) << "the report's allocations changed; name the outcome "
                                               "of each in the table";

        for (int persistent = 0; persistent <= 1; ++persistent) {
            for (unsigned long i = 1; i <= count + 1; ++i) {
                SCOPED_TRACE(testing::Message()
                             << (persistent ? "persistent" : "transient") << " fail #" << i);
                AppLog::Get().Clear();
                slab_fail_nth(i, persistent);
                DeviceAdded(Handle(1), &record);
                const std::string tag = FailureTag();
                const unsigned long injected = slab_injected_failures();
                slab_fail_reset();
                if (i > count) {
                    // One past the last allocation: nothing fails, all is normal.
                    EXPECT_EQ(injected, 0u);
                    EXPECT_THAT(RegisteredUdns(), ElementsAre("uuid:oom"));
                } else {
                    SCOPED_TRACE("failed at " + tag + ": expected " + Name(c.outcomes[i - 1]));
                    EXPECT_EQ(tag.rfind("veldir:", 0), 0u);
                    if (c.outcomes[i - 1] == Outcome::kDropped) {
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
                        EXPECT_THAT(LogLines(),
                                    ElementsAre("added uuid:oom name=Test Server icon=NULL "
                                                "value=0x100007f ctx"));
                        EXPECT_THAT(RegisteredUdns(), ElementsAre("uuid:oom"));
                    }
                }
                EXPECT_STREQ(record.iconURL, c.icon ? c.icon->c_str() : nullptr);
                DeviceRemoved(Handle(1));
                EXPECT_EQ(slab_live_blocks(), base) << veldir_test::LiveBlocks();
            }
        }
        veldir_deinit(nullptr);
        fake_upnp::CompleteAsyncShutdown();
    }
}

TEST_F(RegistryOomTest, AWelcomeIpsCopyThatCannotBeMadeLeavesNone) {
    const size_t base = slab_live_blocks();
    for (int persistent = 0; persistent <= 1; ++persistent) {
        SCOPED_TRACE(persistent ? "persistent" : "transient");
        set_veldir_welcome_ips("10.0.0.1");
        unsigned long before = slab_alloc_calls();
        slab_fail_nth(1, persistent);
        set_veldir_welcome_ips("10.0.0.2 10.0.0.3");
        EXPECT_EQ(slab_alloc_calls() - before, 1u);
        EXPECT_EQ(slab_injected_failures(), 1u);
        slab_fail_reset();
        // The earlier copy is released all the same.
        EXPECT_EQ(veldir_client.welcome_ips, nullptr);
        EXPECT_EQ(slab_live_blocks(), base);
    }
}

// Start, stop, settings, notices and departures allocate nothing: they work
// the same when no allocation can succeed.
TEST_F(RegistryOomTest, StartStopNoticesAndDeparturesNeedNoMemory) {
    ASSERT_EQ(Start(), 0);
    Report(Handle(1), "uuid:a");
    Report(Handle(2), "uuid:b");
    ASSERT_EQ(veldir_browse_ex(1, "uuid:a", "0", 0, 10, 0, kUser), 0);
    ASSERT_EQ(veldir_search(2, "uuid:a", "0", SEARCH_TYPE_PHOTO, "x", 0, 10, kUser), 0);
    veldir_deinit(nullptr);
    fake_upnp::CompleteAsyncShutdown();
    AppLog::Get().Clear();

    unsigned long before = slab_alloc_calls();
    slab_fail_all();
    ASSERT_EQ(Start(1, 1), 0);
    veldir_trigger_server_search();
    veldir_set_additional_search_urls("http://10.0.0.1/d.xml");
    set_veldir_welcome_ips(nullptr);
    fake_upnp::Notice(Handle(1), UPNPAPI_NOTICE_LOCATION_CHANGED, 0);
    fake_upnp::RemoveDevice(Handle(1));
    veldir_deinit(veldir_test::OnDone);
    fake_upnp::RemoveDevice(Handle(2));
    const unsigned long calls = slab_alloc_calls() - before;
    slab_fail_reset();

    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(fake_upnp::DeinitSyncCalls(), 1);
    EXPECT_THAT(LogLines(),
                ElementsAre("notice uuid:a 0x1 0 ctx", "browse -1 id=1 uuid:a 0 no-result ud",
                            "browse -1 id=2 uuid:a 0 no-result ud", "removed uuid:a ctx"));
    EXPECT_THAT(RegisteredHandles(), IsEmpty());
    EXPECT_THAT(PendingRequestIDs(), IsEmpty());
}

}  // namespace

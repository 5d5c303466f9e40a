// The server registry: reports of the stack, departures that answer the
// pending requests, notices, and callbacks that call back into the library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "fake_upnp.h"
#include "veldir.h"
#include "veldir_internal.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using veldir_test::AppLog;
using veldir_test::ClientTest;
using veldir_test::Handle;
using veldir_test::LogLines;

// Each request gets its own user text, which the log prints at the end of the answer, so a
// mixed-up user pointer shows. The arrays are writable because a literal does not convert to a
// non-const pointer.
char kUser1[] = "ud1";
char kUser2[] = "ud2";
char kUser3[] = "ud3";
char kUser4[] = "ud4";

class RegistryTest : public ClientTest {
  protected:
    // A callback that calls the library and waits for its lock would never
    // return; say so instead of hanging until the test's timeout.
    static void WithoutDeadlock(const std::function<void()> &scenario) {
        // The scenario needs a thread of its own: if it blocks on the lock, this thread can still
        // time out and report it.
        auto done = std::async(std::launch::async, scenario);
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            fprintf(stderr, "a callback that called the library did not return: deadlock\n");
            // The process ends at once, because the destructor of a future from std::async waits
            // for its thread and would hang on the very deadlock just reported.
            std::_Exit(1);
        }
        // get() rethrows an exception that left the scenario, which would otherwise be lost.
        done.get();
    }
};

TEST_F(RegistryTest, TheFirstReportOfAUdnWinsHandleIncluded) {
    ASSERT_EQ(Start(), 0);
    Report(Handle(1), "uuid:a", "First");
    Report(Handle(1), "uuid:a", "Again");
    Report(Handle(2), "uuid:a", "Other handle");
    EXPECT_THAT(RegisteredUdns(), ElementsAre("uuid:a"));
    // The lookups by handle show that the first handle and UDN stayed paired: a repeated report
    // neither replaces the handle nor adds a second one.
    EXPECT_STREQ(MEDIA_DEVICE_get_udn_by_handle(Handle(1)), "uuid:a");
    EXPECT_EQ(MEDIA_DEVICE_get_udn_by_handle(Handle(2)), nullptr);

    // UDNs are compared whole and case-sensitively.
    Report(Handle(3), "uuid:A");
    // uuid:a2 begins with uuid:a, so a comparison that stopped at the shorter text would take it
    // for known.
    Report(Handle(4), "uuid:a2");
    EXPECT_THAT(RegisteredUdns(), ElementsAre("uuid:a", "uuid:A", "uuid:a2"));

    // The second handle is no one's: its departure changes nothing.
    fake_upnp::RemoveDevice(Handle(2));
    EXPECT_THAT(RegisteredUdns(), ElementsAre("uuid:a", "uuid:A", "uuid:a2"));
    fake_upnp::RemoveDevice(Handle(1));
    EXPECT_THAT(RegisteredUdns(), ElementsAre("uuid:A", "uuid:a2"));
    // Five reports and two departures give four lines: the two repeated reports and the departure
    // of Handle(2) are silent.
    EXPECT_THAT(LogLines(), ElementsAre("added uuid:a name=First icon=NULL value=0x100007f ctx",
                                        "added uuid:A name=Server icon=NULL value=0x100007f ctx",
                                        "added uuid:a2 name=Server icon=NULL value=0x100007f ctx",
                                        "removed uuid:a ctx"));
}

TEST_F(RegistryTest, ReportsThatLackWhatTheRegistryNeedsAreIgnoredWhole) {
    ASSERT_EQ(Start(), 0);
    struct Case {
        const char *name;
        bool has_desc;
        bool service;
        bool has_udn;
        UPNPAPI_HANDLE handle;
    };
    // Each row lacks exactly one thing and is complete otherwise, so a failure names the check
    // that let the report through.
    const Case cases[] = {
        {"no description", false, true, true, Handle(1)},
        {"no ContentDirectory service (word 17)", true, false, true, Handle(1)},
        {"no UDN", true, true, false, Handle(1)},
        {"no handle", true, true, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_upnp::Description desc;
        desc.udn = "uuid:ignored";
        desc.service = c.service;
        desc.has_udn = c.has_udn;
        UPNPAPI_DEVICE_DESC record = desc.Record();
        fake_upnp::AddDevice(c.handle, c.has_desc ? &record : nullptr);
        // MEDIA_DEVICE_get_by_udn is called with the library lock held, while
        // MEDIA_DEVICE_get_udn_by_handle is called without it throughout these tests.
        veldir_lock();
        EXPECT_EQ(MEDIA_DEVICE_get_by_udn("uuid:ignored"), nullptr);
        veldir_unlock();
        EXPECT_THAT(RegisteredHandles(), IsEmpty());
    }
    EXPECT_THAT(LogLines(), IsEmpty());
    // An ignored report leaves the UDN free for the next complete one.
    Report(Handle(2), "uuid:ignored");
    EXPECT_THAT(RegisteredHandles(), ElementsAre(Handle(2)));
}

TEST_F(RegistryTest, AServerWithoutFriendlyNameIsRegisteredSilentlyButItsDepartureIsTold) {
    ASSERT_EQ(Start(), 0);
    fake_upnp::Description desc;
    desc.udn = "uuid:nameless";
    desc.has_friendly_name = false;
    Report(Handle(1), desc);
    // A report without a friendly name leaves no added line, so the lookup by handle is what
    // proves the registration.
    EXPECT_THAT(LogLines(), IsEmpty());
    EXPECT_STREQ(MEDIA_DEVICE_get_udn_by_handle(Handle(1)), "uuid:nameless");

    // Registered is registered: a browse is accepted, and the departure
    // answers it before telling of the server.
    ASSERT_EQ(veldir_browse_ex(7, "uuid:nameless", "0", 0, 10, 0, kUser1), 0);
    fake_upnp::RemoveDevice(Handle(1));
    EXPECT_THAT(LogLines(), ElementsAre("browse -1 id=7 uuid:nameless 0 no-result ud1",
                                        "removed uuid:nameless ctx"));
    EXPECT_EQ(MEDIA_DEVICE_get_udn_by_handle(Handle(1)), nullptr);
}

TEST_F(RegistryTest, TheAnnouncementCarriesTheStacksUdnTextAddressAndTheContext) {
    ASSERT_EQ(Start(), 0);
    fake_upnp::Description desc;
    desc.udn = "uuid:4d696e69-444c-164e-9d41-b827eb1e2a10";
    desc.friendlyName = "Living room: minidlna";
    // The first octet sits in the lowest byte: 0xc0 is 192, 0xa8 is 168, 0x01 is 1 and 0x0a is 10.
    // The log drops the leading zero and prints 0xa01a8c0. Read the same way, the 0x100007f of the
    // other tests is 127.0.0.1.
    desc.ipv4 = 0x0a01a8c0;  // 192.168.1.10
    UPNPAPI_DEVICE_DESC record = desc.Record();
    const char *seen = nullptr;
    // The pointer is kept, not the text, because the test compares addresses. record outlives both
    // comparisons, so the pointer stays valid.
    AppLog::Get().on_added = [&](const char *udn) { seen = udn; };
    fake_upnp::AddDevice(Handle(1), &record);
    EXPECT_THAT(LogLines(),
                ElementsAre("added uuid:4d696e69-444c-164e-9d41-b827eb1e2a10 "
                            "name=Living room: minidlna icon=NULL value=0xa01a8c0 ctx"));
    // The stack's own text, not the registry's copy.
    EXPECT_EQ(seen, record.udn);
    EXPECT_NE(MEDIA_DEVICE_get_udn_by_handle(Handle(1)), record.udn);
}

TEST_F(RegistryTest, TheIconTextIsHandedOnUnescapedOneLevelAndTheStacksTextIsLeftAlone) {
    struct Case {
        const char *stack;
        const char *announced;
    };
    // One level means one pass: &amp;amp; becomes &amp; and is not unescaped again to a bare
    // ampersand. Numeric references count too, decimal 65 giving A and hexadecimal 42 giving B. An
    // empty text stays empty and does not turn into NULL.
    const Case cases[] = {
        {"http://10.0.0.1:8200/icons/sm.png", "http://10.0.0.1:8200/icons/sm.png"},
        {"http://10.0.0.1/icon?size=48&amp;depth=24", "http://10.0.0.1/icon?size=48&depth=24"},
        {"http://h/&lt;&gt;&quot;&apos;", "http://h/<>\"'"},
        {"http://h/a&amp;amp;b", "http://h/a&amp;b"},
        {"http://h/&#65;&#x42;", "http://h/AB"},
        {"", ""},
    };
    ASSERT_EQ(Start(), 0);
    uintptr_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stack);
        AppLog::Get().Clear();
        fake_upnp::Description desc;
        // The servers of earlier cases stay registered, and a known UDN is not announced again, so
        // each case needs a fresh UDN and handle.
        desc.udn = "uuid:icon-" + std::to_string(n);
        desc.iconURL = c.stack;
        UPNPAPI_DEVICE_DESC record = desc.Record();
        // n is raised here, after the UDN was built, so uuid:icon-0 goes with Handle(1).
        fake_upnp::AddDevice(Handle(++n), &record);
        EXPECT_THAT(LogLines(), ElementsAre("added " + desc.udn + " name=Test Server icon=" +
                                            c.announced + " value=0x100007f ctx"));
        // The stack's record must be unchanged, so the unescaping has to work on a copy.
        EXPECT_STREQ(record.iconURL, c.stack);
    }
}

TEST_F(RegistryTest, ADepartureAnswersTheServersPendingRequestsInListOrderThenTellsOfIt) {
    ASSERT_EQ(Start(), 0);
    Report(Handle(1), "uuid:a");
    Report(Handle(2), "uuid:b");
    AppLog::Get().Clear();
    // Two of the departing server's requests stand next to each other, the
    // third after another server's; a search is answered through
    // browse_result like a browse, since the list records no kind.
    ASSERT_EQ(veldir_browse_ex(1, "uuid:a", "64$1", 0, 10, 0, kUser1), 0);
    ASSERT_EQ(veldir_search(2, "uuid:a", "0", SEARCH_TYPE_AUDIO_TITLE, "x", 0, 5, kUser2), 0);
    ASSERT_EQ(veldir_browse_ex(3, "uuid:b", "64$1", 0, 10, 0, kUser3), 0);
    ASSERT_EQ(veldir_browse_ex(4, "uuid:a", "64$2", 20, 10, BROWSE_SORT_TITLE, kUser4), 0);

    std::string udn_during_removal;
    std::vector<uintptr_t> pending_during_removal;
    // State is captured inside the callback and checked after it, because the order is the point:
    // requests 1, 2 and 4 have left the list by now, while the server itself can still be found.
    AppLog::Get().on_removed = [&](const char *) {
        const char *udn = MEDIA_DEVICE_get_udn_by_handle(Handle(1));
        udn_during_removal = udn != nullptr ? udn : "NULL";
        pending_during_removal = PendingRequestIDs();
    };
    fake_upnp::RemoveDevice(Handle(1));

    // The status is -1 and there is no result. Request 3 belongs to uuid:b and gets no line,
    // though it stood between 2 and 4 in the list.
    EXPECT_THAT(LogLines(),
                ElementsAre("browse -1 id=1 uuid:a 64$1 no-result ud1",
                            "browse -1 id=2 uuid:a 0 no-result ud2",
                            "browse -1 id=4 uuid:a 64$2 no-result ud4", "removed uuid:a ctx"));
    // Still registered while the application hears of it; gone afterwards.
    EXPECT_EQ(udn_during_removal, "uuid:a");
    EXPECT_THAT(pending_during_removal, ElementsAre(3u));
    EXPECT_THAT(PendingRequestIDs(), ElementsAre(3u));
    EXPECT_EQ(MEDIA_DEVICE_get_udn_by_handle(Handle(1)), nullptr);
    EXPECT_THAT(RegisteredUdns(), ElementsAre("uuid:b"));

    // A second report of the departure finds nothing.
    fake_upnp::RemoveDevice(Handle(1));
    // Three answers and one removal make four lines; the second departure must add none.
    EXPECT_EQ(LogLines().size(), 4u);
}

TEST_F(RegistryTest, ARequestDeletedFromInsideADeparturesCallbackIsNotAnsweredAfterwards) {
    ASSERT_EQ(Start(), 0);
    Report(Handle(1), "uuid:a");
    AppLog::Get().Clear();
    ASSERT_EQ(veldir_browse_ex(1, "uuid:a", "1", 0, 0, 0, kUser1), 0);
    ASSERT_EQ(veldir_browse_ex(2, "uuid:a", "2", 0, 0, 0, kUser2), 0);
    ASSERT_EQ(veldir_browse_ex(3, "uuid:a", "3", 0, 0, 0, kUser3), 0);
    // It starts at 1 so that the 0 checked below can come only from veldir_delete_request.
    int deleted = 1;
    AppLog::Get().on_result = [&](int, uintptr_t id) {
        // Request 3 is deleted while request 1 is being answered. A departure that worked from a
        // list gathered beforehand would still answer 3, or touch a request already released, so
        // the pending list has to be consulted afresh after each callback.
        if (id == 1) deleted = veldir_delete_request(3);
    };
    WithoutDeadlock([] { fake_upnp::RemoveDevice(Handle(1)); });
    EXPECT_EQ(deleted, 0);
    EXPECT_THAT(LogLines(),
                ElementsAre("browse -1 id=1 uuid:a 1 no-result ud1",
                            "browse -1 id=2 uuid:a 2 no-result ud2", "removed uuid:a ctx"));
    EXPECT_THAT(PendingRequestIDs(), IsEmpty());
}

// Such a request was sent to a server that is going; it must not stay
// pending for ever, and asking again from each answer must not loop.
TEST_F(RegistryTest, RequestsRegisteredWhileADepartureIsToldAreAnsweredOnceTheServerIsGone) {
    ASSERT_EQ(Start(), 0);
    Report(Handle(1), "uuid:a");
    AppLog::Get().Clear();
    ASSERT_EQ(veldir_browse_ex(1, "uuid:a", "1", 0, 0, 0, kUser1), 0);
    // -2 is returned by neither the accepted nor the refused call, so it would show that a
    // callback did not run.
    int again = -2, during_removal = -2;
    AppLog::Get().on_result = [&](int, uintptr_t id) {
        // The answer of 1 registers 2, which is accepted because the server is still known. 2 is
        // held back until the server is gone; its answer then asks for 3, which is refused with
        // -1, and that ends the chain. again keeps the last outcome only.
        if (id == 1 || id == 2) again = veldir_browse_ex(id + 1, "uuid:a", "1", 0, 0, 0, kUser2);
    };
    AppLog::Get().on_removed = [&](const char *udn) {
        // The server is still registered during this callback, so request 5 is accepted here and
        // answered in the second round, after 2.
        during_removal = veldir_browse_ex(5, udn, "5", 0, 0, 0, kUser3);
    };
    WithoutDeadlock([] { fake_upnp::RemoveDevice(Handle(1)); });
    EXPECT_EQ(during_removal, 0);
    // Asked again from the answer of 2, while the server was already gone.
    EXPECT_EQ(again, -1);
    EXPECT_THAT(LogLines(),
                ElementsAre("browse -1 id=1 uuid:a 1 no-result ud1", "removed uuid:a ctx",
                            "browse -1 id=2 uuid:a 1 no-result ud2",
                            "browse -1 id=5 uuid:a 5 no-result ud3"));
    EXPECT_THAT(PendingRequestIDs(), IsEmpty());
}

TEST_F(RegistryTest, ADepartureAfterTheStopRemovesTheRecordSilently) {
    ASSERT_EQ(Start(), 0);
    Report(Handle(1), "uuid:a");
    veldir_deinit(nullptr);
    fake_upnp::CompleteAsyncShutdown();
    // The log is emptied after the stop, so that what follows shows the late departure alone.
    AppLog::Get().Clear();

    // The registry outlives the stop and the stack may still report, so the record must go even
    // when there is no application to tell.
    fake_upnp::RemoveDevice(Handle(1));
    EXPECT_THAT(LogLines(), IsEmpty());
    EXPECT_THAT(RegisteredHandles(), IsEmpty());
}

TEST_F(RegistryTest, AServerStillRegisteredAtTheNextStartCountsAsKnown) {
    ASSERT_EQ(Start(), 0);
    veldir_deinit(nullptr);
    fake_upnp::CompleteAsyncShutdown();
    // Reported while stopped: registered, not announced.
    Report(Handle(1), "uuid:a");
    EXPECT_THAT(RegisteredUdns(), ElementsAre("uuid:a"));
    ASSERT_EQ(Start(), 0);
    // Handle(1) is already registered, so this report is a repeat and makes no added line; only
    // uuid:b is announced. The departure of uuid:a is told all the same, so the application can
    // hear of a removal without an announcement since its latest start.
    Report(Handle(1), "uuid:a");
    Report(Handle(2), "uuid:b");
    fake_upnp::RemoveDevice(Handle(1));
    EXPECT_THAT(LogLines(), ElementsAre("added uuid:b name=Server icon=NULL value=0x100007f ctx",
                                        "removed uuid:a ctx"));
}

TEST_F(RegistryTest, UnknownHandlesFindNothingAndChangeNothing) {
    ASSERT_EQ(Start(), 0);
    Report(Handle(1), "uuid:a");
    AppLog::Get().Clear();
    fake_upnp::RemoveDevice(Handle(9));
    fake_upnp::Notice(Handle(9), UPNPAPI_NOTICE_BOOTID_CHANGED, 7);
    // The stack's entry points are called directly here, since a NULL handle has to be ignored
    // just like an unknown one.
    DeviceRemoved(nullptr);
    DeviceNotice(nullptr, 0, 1, 2);
    EXPECT_EQ(MEDIA_DEVICE_get_udn_by_handle(Handle(9)), nullptr);
    EXPECT_EQ(MEDIA_DEVICE_get_udn_by_handle(nullptr), nullptr);
    veldir_lock();
    EXPECT_EQ(MEDIA_DEVICE_get_by_udn(nullptr), nullptr);
    EXPECT_EQ(MEDIA_DEVICE_get_by_udn("uuid:b"), nullptr);
    veldir_unlock();
    EXPECT_THAT(LogLines(), IsEmpty());
    EXPECT_THAT(RegisteredUdns(), ElementsAre("uuid:a"));
}

TEST_F(RegistryTest, NoticesOfKnownServersReachDeviceNoticeWhenOneIsSet) {
    ASSERT_EQ(Start(), 0);
    Report(Handle(1), "uuid:a");
    AppLog::Get().Clear();
    // The two flags are 0x1 and 0x2, which the log shows combined as 0x3. Flags and value are
    // passed on as they came.
    fake_upnp::Notice(Handle(1), UPNPAPI_NOTICE_LOCATION_CHANGED | UPNPAPI_NOTICE_BOOTID_CHANGED,
                      0x51);
    // A notice with no flags and no value is still delivered; the registry does not filter by
    // content.
    fake_upnp::Notice(Handle(1), 0, 0);
    EXPECT_THAT(LogLines(), ElementsAre("notice uuid:a 0x3 0x51 ctx", "notice uuid:a 0 0 ctx"));

    // Stopped, the callback is cleared; started without one, notices drop.
    AppLog::Get().Clear();
    veldir_deinit(nullptr);
    fake_upnp::CompleteAsyncShutdown();
    fake_upnp::Notice(Handle(1), 1, 1);
    // The last argument is the notice callback. With none set, a notice of a known server must be
    // dropped and not called through NULL.
    ASSERT_EQ(Start(0, 0, veldir_test::OnBrowse, veldir_test::OnSearch, nullptr), 0);
    fake_upnp::Notice(Handle(1), 1, 1);
    EXPECT_THAT(LogLines(), IsEmpty());
}

// A content notice hands on the stack's SystemUpdateID and, after the udn's
// NUL, the containers it names; the text is the stack's to give, not to keep.
TEST_F(RegistryTest, AContentNoticeCarriesTheContainersAfterTheUdn) {
    ASSERT_EQ(Start(), 0);
    Report(Handle(1), "uuid:a");
    AppLog::Get().Clear();
    // The C++ literal holds one backslash before the comma, and it must arrive untouched: the
    // library passes the list on without splitting or unescaping it.
    std::string containers = "0,92,f4\\,2,88";
    fake_upnp::Notice(Handle(1), UPNPAPI_NOTICE_CONTENT_CHANGED, 92, containers.c_str());
    containers.assign(containers.size(), 'x');  // gone once the call returned
    fake_upnp::Notice(Handle(1), UPNPAPI_NOTICE_CONTENT_CHANGED, 93, "");
    // An empty list and a NULL one read alike for the application: both lines end after ctx, with
    // no containers part.
    fake_upnp::Notice(Handle(1), UPNPAPI_NOTICE_CONTENT_CHANGED, 93, nullptr);
    // Only a content notice has containers to tell.
    fake_upnp::Notice(Handle(1), UPNPAPI_NOTICE_BOOTID_CHANGED, 2, "0,1");
    EXPECT_THAT(LogLines(), ElementsAre("notice uuid:a 0x4 0x5c ctx containers=0,92,f4\\,2,88",
                                        "notice uuid:a 0x4 0x5d ctx", "notice uuid:a 0x4 0x5d ctx",
                                        "notice uuid:a 0x2 0x2 ctx"));
    std::string udn;
    // Assigning to a std::string stops at the first NUL, so this is what a callback that knows
    // nothing of the containers would read.
    AppLog::Get().on_notice = [&](const char *text) { udn = text; };
    fake_upnp::Notice(Handle(1), UPNPAPI_NOTICE_CONTENT_CHANGED, 94, "c,5");
    EXPECT_EQ(udn, "uuid:a") << "the udn text ends where it always did";
}

TEST_F(RegistryTest, CallbacksMayCallTheLibraryWithoutDeadlock) {
    ASSERT_EQ(Start(), 0);
    // uuid:b is there before the scenario and stays, so the search made while uuid:a departs has a
    // server that can accept it.
    Report(Handle(2), "uuid:b");
    AppLog::Get().Clear();
    int browsed = -2, searched = -2, deleted = -2;
    std::string looked_up;
    AppLog::Get().on_added = [&](const char *udn) {
        // This browse stays pending until uuid:a departs; its answer is what sets off on_result
        // below.
        browsed = veldir_browse_ex(1, udn, "0", 0, 10, BROWSE_METADATA, kUser1);
        const char *copy = MEDIA_DEVICE_get_udn_by_handle(Handle(1));
        looked_up = copy != nullptr ? copy : "NULL";
        set_veldir_welcome_ips("10.0.0.1");
        veldir_set_additional_search_urls("http://10.0.0.1/d.xml");
        veldir_trigger_server_search();
    };
    AppLog::Get().on_result = [&](int, uintptr_t) {
        searched = veldir_search(2, "uuid:b", "0", SEARCH_TYPE_VIDEO, "x", 0, 10, kUser2);
        // The search is deleted in the same callback that made it, so it leaves neither an answer
        // in the log nor a pending entry.
        deleted = veldir_delete_request(2);
    };
    AppLog::Get().on_removed = [&](const char *) { veldir_trigger_server_search(); };
    WithoutDeadlock([] {
        Report(Handle(1), "uuid:a");
        fake_upnp::RemoveDevice(Handle(1));
    });
    EXPECT_EQ(browsed, 0);
    EXPECT_EQ(looked_up, "uuid:a");
    EXPECT_EQ(searched, 0);
    EXPECT_EQ(deleted, 0);
    // One renewal comes from the trigger in on_added and one from that in on_removed; the other
    // calls made in the callbacks cause none.
    EXPECT_EQ(fake_upnp::RenewCalls(), 2);
    EXPECT_EQ(fake_upnp::AdditionalUrls().size(), 1u);
    EXPECT_THAT(LogLines(),
                ElementsAre("added uuid:a name=Server icon=NULL value=0x100007f ctx",
                            "browse -1 id=1 uuid:a 0 no-result ud1", "removed uuid:a ctx"));
    EXPECT_THAT(PendingRequestIDs(), IsEmpty());
}

TEST_F(RegistryTest, AnAnswerOnTheStacksThreadMayCallTheLibrary) {
    ASSERT_EQ(Start(), 0);
    Report(Handle(1), "uuid:a");
    ASSERT_EQ(veldir_browse_ex(1, "uuid:a", "0", 0, 10, 0, kUser1), 0);
    // The browse is the only action sent so far, so its index is 0, the one answered below.
    ASSERT_EQ(fake_upnp::ActionCount(), 1u);
    AppLog::Get().Clear();
    int again = -2;
    AppLog::Get().on_result = [&](int, uintptr_t id) {
        // The same id is used again from inside its own answer. The old request must be off the
        // list by then, and the clean-up after the callback must not take the new one with it.
        if (id == 1) again = veldir_browse_ex(1, "uuid:a", "0", 0, 10, 0, kUser1);
    };
    WithoutDeadlock([] { fake_upnp::RespondOnThread(0, 701, fake_upnp::OutArgs{}); });
    EXPECT_EQ(again, 0);
    // The stack's error code reaches the application unchanged, unlike the -1 of a departure.
    EXPECT_THAT(LogLines(), ElementsAre("browse 701 id=1 uuid:a 0 no-result ud1"));
    // The single entry is the new request; the fake stack has not answered that one.
    EXPECT_THAT(PendingRequestIDs(), ElementsAre(1u));
}

}  // namespace

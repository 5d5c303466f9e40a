// The client's paging and its session, on the fake stack: every way in which
// real servers page wrongly must end a walk cleanly with what was read, and
// every wait must end, whatever the server does.
#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_upnp.h"
#include "output.h"
#include "resolve.h"
#include "session.h"
#include "status.h"
#include "test_support.h"
#include "tree.h"
#include "walk.h"

namespace {

using namespace veldir_cli;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;

const UPNPAPI_HANDLE kServer = reinterpret_cast<UPNPAPI_HANDLE>(0x2001);
constexpr char kUdn[] = "uuid:cli-walk-1";
constexpr auto kTimeout = std::chrono::milliseconds(10000);

std::string Track(int n) {
    return "<item id=\"t" + std::to_string(n) +
           "\" parentID=\"c\" restricted=\"1\"><dc:title>Track " + std::to_string(n) +
           "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class></item>";
}
std::string Folder(const std::string &id, const std::string &parent) {
    return "<container id=\"" + id + "\" parentID=\"" + parent + "\" restricted=\"1\"><dc:title>" +
           id + "</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>";
}

// What the scripted server answers to one request.
struct Reply {
    bool answer = true;  // false: never answers
    int status = 0;
    std::vector<std::string> objects;  // DIDL-Lite elements
    int numberReturned = -1;           // -1: the number of objects
    int totalMatches = 0;
};

fake_upnp::OutArgs Out(const Reply &r) {
    std::string didl =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">";
    for (const std::string &o : r.objects) didl += o;
    didl += "</DIDL-Lite>";
    const int returned = r.numberReturned >= 0 ? r.numberReturned : int(r.objects.size());
    return fake_upnp::Answer(veldir_test::XmlEscape(didl), returned, r.totalMatches);
}

// A server of `total` tracks that answers at most `cap` objects per request,
// and reports TotalMatches only when `counts`.
std::function<Reply(uint32_t, uint32_t)> Library(int total, uint32_t cap = 100000,
                                                 bool counts = true) {
    return [=](uint32_t start, uint32_t count) {
        Reply r;
        for (uint32_t i = start; i < start + std::min(count, cap) && int(i) < total; ++i)
            r.objects.push_back(Track(int(i)));
        r.totalMatches = counts ? total : 0;
        return r;
    };
}

uint32_t ArgNumber(const fake_upnp::ActionCall &call, const char *name) {
    return uint32_t(std::stoul(call.Arg(name).value_or("0")));
}

// Starts a session on the fake stack with one server, and answers every
// action on a thread of its own as the test's script says.
class CliWalkTest : public veldir_test::LeakChecked {
  protected:
    void SetUp() override {
        LeakChecked::SetUp();
        fake_upnp::Reset();
        session_ = std::make_unique<Session>(&cancel_);
        ASSERT_TRUE(session_->Start({}));
        Report(kServer, kUdn, "Living Room");
    }

    void TearDown() override {
        fake_upnp::SetOnAction(nullptr);
        JoinAnswers();
        // Unanswered actions still own their contexts.
        for (size_t i : fake_upnp::Unanswered())
            fake_upnp::Respond(i, UPNPAPI_E_SHUTDOWN, fake_upnp::OutArgs{});
        session_->Stop();
        for (UPNPAPI_HANDLE h : reported_) fake_upnp::RemoveDevice(h);
        session_.reset();
        LeakChecked::TearDown();
    }

    void Report(UPNPAPI_HANDLE handle, const std::string &udn, const std::string &name) {
        fake_upnp::Description desc;
        desc.udn = udn;
        desc.friendlyName = name;
        UPNPAPI_DEVICE_DESC record = desc.Record();
        fake_upnp::AddDevice(handle, &record);
        reported_.push_back(handle);
    }

    // Every action is answered by script(StartingIndex, RequestedCount, index).
    void Serve(std::function<Reply(uint32_t start, uint32_t count, size_t index)> script) {
        fake_upnp::SetOnAction([this, script](size_t index) {
            std::lock_guard<std::mutex> lock(threads_mutex_);
            threads_.emplace_back([index, script] {
                const fake_upnp::ActionCall call = fake_upnp::Action(index);
                Reply r = script(ArgNumber(call, "StartingIndex"),
                                 ArgNumber(call, "RequestedCount"), index);
                if (!r.answer) return;
                if (r.status != 0)
                    fake_upnp::Respond(index, r.status, fake_upnp::OutArgs{});
                else
                    fake_upnp::Respond(index, 0, Out(r));
            });
        });
    }
    void Serve(std::function<Reply(uint32_t start, uint32_t count)> script) {
        Serve([script](uint32_t start, uint32_t count, size_t) { return script(start, count); });
    }

    void JoinAnswers() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(threads_mutex_);
            threads.swap(threads_);
        }
        for (std::thread &t : threads) t.join();
    }

    std::unique_ptr<PageSource> BrowseOf(const std::string &object) {
        return session_->BrowseListing(kUdn, object, 0, kTimeout);
    }
    WalkResult WalkOf(const std::string &object, const WalkOptions &options, Budget &budget) {
        return Walk(*BrowseOf(object), options, budget);
    }
    OpenListing Children() {
        return [this](const std::string &id) { return BrowseOf(id); };
    }

    // (StartingIndex, RequestedCount) of every action sent, from the one
    // with index `from` on.
    static std::vector<std::pair<uint32_t, uint32_t>> Requests(size_t from = 0) {
        std::vector<std::pair<uint32_t, uint32_t>> sent;
        const std::vector<fake_upnp::ActionCall> calls = fake_upnp::Actions();
        for (size_t i = from; i < calls.size(); ++i)
            sent.emplace_back(ArgNumber(calls[i], "StartingIndex"),
                              ArgNumber(calls[i], "RequestedCount"));
        return sent;
    }

    std::atomic<bool> cancel_{false};
    std::unique_ptr<Session> session_;
    std::vector<UPNPAPI_HANDLE> reported_;
    std::mutex threads_mutex_;
    std::vector<std::thread> threads_;
};

std::vector<std::string> Ids(const std::vector<Record> &records) {
    std::vector<std::string> ids;
    for (const Record &r : records) ids.emplace_back(r.Text("id"));
    return ids;
}
std::vector<std::string> TrackIds(int from, int to) {
    std::vector<std::string> ids;
    for (int i = from; i < to; ++i) ids.push_back("t" + std::to_string(i));
    return ids;
}

// --- paging -----------------------------------------------------------------

struct PagingCase {
    const char *name;
    std::function<Reply(uint32_t start, uint32_t count)> server;
    WalkOptions options;
    uint32_t max_pages;
    WalkEnd end;
    std::vector<std::string> read;
    // The pages read, as a walk that asks for one page at a time sends them.
    std::vector<std::pair<uint32_t, uint32_t>> requests;
    // What a walk with a page asked ahead sends, when more than those.
    std::vector<std::pair<uint32_t, uint32_t>> sent_ahead = {};
    int status = 0;
    // A fault reaches every pending request for the container, so what a
    // walk with a page asked ahead sends depends on when it comes.
    bool sends_vary = false;
};

WalkOptions Paged(uint32_t page, uint32_t start = 0, uint64_t window = 0) {
    WalkOptions o;
    o.page = page;
    o.start = start;
    o.window = window;
    return o;
}

std::vector<std::string> Without(std::vector<std::string> ids, const std::vector<int> &drop) {
    for (auto it = drop.rbegin(); it != drop.rend(); ++it) ids.erase(ids.begin() + *it);
    return ids;
}

const PagingCase kPagingCases[] = {
    {"an honest server",
     Library(250),
     Paged(100),
     20000,
     WalkEnd::kComplete,
     TrackIds(0, 250),
     {{0, 100}, {100, 100}, {200, 100}}},
    {"fewer than asked, as minidlna at its size limit",
     Library(250, 60),
     Paged(100),
     20000,
     WalkEnd::kComplete,
     TrackIds(0, 250),
     {{0, 100}, {60, 100}, {120, 100}, {180, 100}, {240, 100}}},
    {"TotalMatches 0 because it cannot be computed",
     Library(250, 100000, false),
     Paged(100),
     20000,
     WalkEnd::kComplete,
     TrackIds(0, 250),
     {{0, 100}, {100, 100}, {200, 100}, {250, 100}}},
    {"StartingIndex ignored: the first page again",
     [](uint32_t, uint32_t count) { return Library(250)(0, count); },
     Paged(100),
     20000,
     WalkEnd::kRepeatedPage,
     TrackIds(0, 100),
     {{0, 100}, {100, 100}},
     {{0, 100}, {100, 100}, {200, 100}}},
    {"StartingIndex ignored and TotalMatches 0",
     [](uint32_t, uint32_t count) { return Library(250, 100000, false)(0, count); },
     Paged(100),
     20000,
     WalkEnd::kRepeatedPage,
     TrackIds(0, 100),
     {{0, 100}, {100, 100}}},
    {"NumberReturned 0 while TotalMatches says more remain",
     [](uint32_t start, uint32_t count) {
         Reply r = Library(250)(start, count);
         if (start >= 100) r.objects.clear();
         return r;
     },
     Paged(100),
     20000,
     WalkEnd::kEmptyPage,
     TrackIds(0, 100),
     {{0, 100}, {100, 100}},
     {{0, 100}, {100, 100}, {200, 100}}},
    {"objects the library rejects still count as returned",
     [](uint32_t start, uint32_t count) {
         Reply r = Library(250)(start, count);
         // The first object of each page has no title, so the library drops it.
         r.objects.front() = "<item id=\"x" + std::to_string(start) +
                             "\" parentID=\"c\" restricted=\"1\"><upnp:class>object.item"
                             "</upnp:class></item>";
         return r;
     },
     Paged(100),
     20000,
     WalkEnd::kComplete,
     Without(TrackIds(0, 250), {0, 100, 200}),
     {{0, 100}, {100, 100}, {200, 100}}},
    {"NumberReturned far past TotalMatches",
     [](uint32_t start, uint32_t count) {
         Reply r = Library(250)(start, count);
         r.numberReturned = 2147483647;
         return r;
     },
     Paged(100),
     20000,
     WalkEnd::kComplete,
     TrackIds(0, 100),
     {{0, 100}}},
    {"a listing without end stops at the page limit",
     Library(1 << 30, 100000, false),
     Paged(10),
     4,
     WalkEnd::kPageLimit,
     TrackIds(0, 40),
     {{0, 10}, {10, 10}, {20, 10}, {30, 10}}},
    {"a window is read whole, in pages",
     Library(250),
     Paged(10, 10, 25),
     20000,
     WalkEnd::kComplete,
     TrackIds(10, 35),
     {{10, 10}, {20, 10}, {30, 5}}},
    {"a window past the end",
     Library(250),
     Paged(100, 240, 100),
     20000,
     WalkEnd::kComplete,
     TrackIds(240, 250),
     {{240, 100}}},
    {"a short page in the middle, with the page after it asked ahead",
     [](uint32_t start, uint32_t count) {
         return Library(400, start == 200 ? 60 : 100000)(start, count);
     },
     Paged(100),
     20000,
     WalkEnd::kComplete,
     TrackIds(0, 400),
     {{0, 100}, {100, 100}, {200, 100}, {260, 100}, {360, 100}},
     {{0, 100}, {100, 100}, {200, 100}, {300, 100}, {260, 100}, {360, 100}}},
    // The page at 200 is asked ahead while the page at 100 is read.
    {"a fault of the page asked ahead ends the walk where that page is needed",
     [](uint32_t start, uint32_t count) {
         Reply r = Library(300)(start, count);
         if (start >= 200) r.status = 720;
         return r;
     },
     Paged(100),
     20000,
     WalkEnd::kFailed,
     TrackIds(0, 200),
     {{0, 100}, {100, 100}, {200, 100}},
     {},
     720,
     true},
    // The page at 300 is no longer needed once the page at 200 comes back
    // short.
    {"a fault of a page asked ahead and not needed",
     [](uint32_t start, uint32_t count) {
         Reply r = Library(400, start == 200 ? 60 : 100000)(start, count);
         if (start == 300) r.status = 720;
         return r;
     },
     Paged(100),
     20000,
     WalkEnd::kComplete,
     TrackIds(0, 400),
     {{0, 100}, {100, 100}, {200, 100}, {260, 100}, {360, 100}},
     {},
     0,
     true},
};

void PrintTo(const PagingCase &c, std::ostream *os) {
    *os << c.name;
}

class PagingTest : public CliWalkTest, public ::testing::WithParamInterface<PagingCase> {};

// The same pages are read, and the same made of them, with a page asked
// ahead and without; what is asked ahead and not needed is dropped.
TEST_P(PagingTest, EndsCleanlyKeepingWhatWasRead) {
    const PagingCase &c = GetParam();
    Serve(c.server);
    for (bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "a page asked ahead" : "one page at a time");
        const size_t before = fake_upnp::ActionCount();
        Budget budget;
        budget.pages = c.max_pages;
        WalkOptions options = c.options;
        options.ahead = ahead;
        WalkResult result = WalkOf("c", options, budget);
        EXPECT_EQ(result.end, c.end) << DescribeEnd(result);
        EXPECT_EQ(result.status, c.status);
        EXPECT_THAT(Ids(result.records), ElementsAreArray(c.read));
        EXPECT_EQ(result.pages, c.requests.size());
        if (!(ahead && c.sends_vary)) {
            EXPECT_THAT(
                Requests(before),
                ElementsAreArray(ahead && !c.sent_ahead.empty() ? c.sent_ahead : c.requests));
        }
        EXPECT_EQ(session_->Outstanding(), 0u);
        JoinAnswers();  // the answers to what was dropped
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, PagingTest, ::testing::ValuesIn(kPagingCases),
                         [](const auto &param_info) {
                             std::string name;
                             for (const char *p = param_info.param.name; *p; ++p)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST_F(CliWalkTest, ObjectLimitAsksOnlyForWhatItMayKeep) {
    Serve(Library(250));
    Budget budget;
    budget.objects = 150;
    WalkResult result = WalkOf("c", Paged(100), budget);
    EXPECT_EQ(result.end, WalkEnd::kObjectLimit);
    EXPECT_THAT(Ids(result.records), ElementsAreArray(TrackIds(0, 150)));
    EXPECT_THAT(Requests(), ElementsAre(Pair(0u, 100u), Pair(100u, 50u)));
}

TEST_F(CliWalkTest, SpentTimeSendsNothing) {
    Serve(Library(250));
    Budget budget;
    budget.deadline = Clock::now();
    WalkResult result = WalkOf("c", Paged(100), budget);
    EXPECT_EQ(result.end, WalkEnd::kTimeLimit);
    EXPECT_EQ(fake_upnp::ActionCount(), 0u);
}

TEST_F(CliWalkTest, PageAskedAheadAndAnsweredFirstIsReadInItsTurn) {
    // The answer to the page at 100 waits until the one asked ahead of it
    // (the third action) has been answered.
    std::atomic<bool> overtaken{false};
    Serve([&](uint32_t start, uint32_t count, size_t index) {
        if (index == 1)
            for (int i = 0; i < 500 && !overtaken; ++i) {
                overtaken = fake_upnp::Action(2).answered;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        return Library(300)(start, count);
    });
    Budget budget;
    WalkResult result = WalkOf("c", Paged(100), budget);
    EXPECT_TRUE(overtaken);
    EXPECT_EQ(result.end, WalkEnd::kComplete);
    EXPECT_THAT(Ids(result.records), ElementsAreArray(TrackIds(0, 300)));
    EXPECT_THAT(Requests(), ElementsAre(Pair(0u, 100u), Pair(100u, 100u), Pair(200u, 100u)));
}

// --- waiting for answers ------------------------------------------------------

TEST_F(CliWalkTest, TimeoutDropsTheRequestAndALateAnswerReachesNothing) {
    Serve([](uint32_t start, uint32_t count, size_t index) {
        Reply r = Library(250)(start, count);
        r.answer = index != 0;
        return r;
    });
    Page first = session_->Browse(kUdn, "c", 0, 10, 0, std::chrono::milliseconds(100));
    EXPECT_EQ(first.status, kStatusTimeout);
    EXPECT_EQ(ExitCodeFor(first.status, Action::kBrowse), kExitTimeout);

    // The same request again, answered this time; then the first answer
    // arrives late and must not be taken for anything.
    Page second = session_->Browse(kUdn, "c", 0, 10, 0, kTimeout);
    EXPECT_EQ(second.status, 0);
    EXPECT_THAT(Ids(second.records), ElementsAreArray(TrackIds(0, 10)));
    JoinAnswers();
    EXPECT_EQ(fake_upnp::Respond(0, 0, Out(Library(250)(100, 10))), 0);
    Page third = session_->Browse(kUdn, "c", 20, 10, 0, kTimeout);
    EXPECT_THAT(Ids(third.records), ElementsAreArray(TrackIds(20, 30)));
}

TEST_F(CliWalkTest, TimeoutCountsFromTheLastAnswerOfABusyServer) {
    // Two requests in flight, answered one after another 300 ms apart: the
    // second waits 600 ms, but the server was never silent for 450 ms.
    Serve([](uint32_t start, uint32_t count, size_t index) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300) * (index + 1));
        return Library(250)(start, count);
    });
    auto listing = session_->BrowseListing(kUdn, "c", 0, std::chrono::milliseconds(450));
    const Ticket first = listing->Ask(10, 10, false);
    const Ticket second = listing->Ask(20, 10, true);
    EXPECT_EQ(listing->Take(first, nullptr).status, 0);
    Page page = listing->Take(second, nullptr);
    EXPECT_EQ(page.status, 0);
    EXPECT_THAT(Ids(page.records), ElementsAreArray(TrackIds(20, 30)));
    EXPECT_EQ(session_->Outstanding(), 0u);
}

TEST_F(CliWalkTest, CancelEndsAWaitAtOnce) {
    Serve([this](uint32_t, uint32_t) {
        cancel_ = true;
        Reply silent;
        silent.answer = false;
        return silent;
    });
    const Clock::time_point before = Clock::now();
    Page page = session_->Browse(kUdn, "c", 0, 10, 0, std::chrono::seconds(30));
    EXPECT_EQ(page.status, kStatusInterrupted);
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(10));
}

TEST_F(CliWalkTest, ServerLeavingDuringAWalkEndsIt) {
    std::once_flag leave;
    Serve([&](uint32_t start, uint32_t count) {
        if (start == 0) return Library(250)(start, count);
        std::call_once(leave, [] { fake_upnp::RemoveDevice(kServer); });
        Reply silent;
        silent.answer = false;
        return silent;
    });
    Budget budget;
    WalkResult result = WalkOf("c", Paged(100), budget);
    EXPECT_EQ(result.end, WalkEnd::kFailed);
    EXPECT_EQ(result.status, kStatusServerLeft);
    EXPECT_EQ(ExitCodeFor(result.status, Action::kBrowse), kExitServerLeft);
    EXPECT_THAT(Ids(result.records), ElementsAreArray(TrackIds(0, 100)));
    EXPECT_FALSE(session_->Present(kUdn));
    // Asking the departed server again is refused at once as a departure.
    EXPECT_EQ(session_->Browse(kUdn, "c", 0, 10, 0, kTimeout).status, kStatusServerLeft);
}

TEST_F(CliWalkTest, UnreadableAnswerIsNotTakenForADeparture) {
    fake_upnp::SetOnAction([](size_t index) {
        fake_upnp::RespondOnThread(index, 0, {{"NumberReturned", "2"}, {"TotalMatches", "2"}});
    });
    Page page = session_->Browse(kUdn, "c", 0, 10, 0, kTimeout);
    EXPECT_EQ(page.status, -1);
    EXPECT_EQ(ExitCodeFor(page.status, Action::kBrowse), kExitBadAnswer);
    EXPECT_TRUE(session_->Present(kUdn));
}

TEST_F(CliWalkTest, SearchWithoutSearchActionIsToldApart) {
    Serve([](uint32_t, uint32_t) {
        Reply fault;
        fault.status = 401;
        return fault;
    });
    Page search = session_->Search(kUdn, "0", SEARCH_TYPE_AUDIO_ANY, "x", 0, 10, kTimeout);
    EXPECT_EQ(search.status, 401);
    EXPECT_EQ(ExitCodeFor(search.status, Action::kSearch), kExitNoSearch);
    // The same fault to a Browse is an ordinary UPnP error.
    Page browse = session_->Browse(kUdn, "c", 0, 10, 0, kTimeout);
    EXPECT_EQ(ExitCodeFor(browse.status, Action::kBrowse), kExitUpnpError);
    EXPECT_EQ(DescribeStatus(browse.status), "UPnP error 401 (Invalid Action)");
}

TEST_F(CliWalkTest, StatusesOfTheStackAndTheClientHaveMeaningsAndCodes) {
    const struct {
        int status;
        const char *text;
        int exit;
    } cases[] = {
        {701, "UPnP error 701 (No such object)", kExitUpnpError},
        {720, "UPnP error 720 (Cannot process the request)", kExitUpnpError},
        {799, "UPnP error 799 (no meaning defined for this code)", kExitUpnpError},
        {-202, "the server sent no complete answer in time (stack status -202)", kExitTimeout},
        {-201, "no connection to the server could be made (stack status -201)", kExitNetwork},
        {-299, "failed with status -299", kExitNetwork},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(DescribeStatus(c.status), c.text);
        EXPECT_EQ(ExitCodeFor(c.status, Action::kBrowse), c.exit) << c.status;
    }
}

// --- records ----------------------------------------------------------------

TEST_F(CliWalkTest, RecordsAreCopiedWithEveryFieldAndResourceInHeaderOrder) {
    Serve([](uint32_t, uint32_t) {
        Reply r;
        r.objects = {
            "<item id=\"t1\" parentID=\"a\" restricted=\"1\"><dc:title>Blue &amp; Green</dc:title>"
            "<upnp:album>Colours</upnp:album><upnp:artist>Band</upnp:artist>"
            "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
            "<upnp:originalTrackNumber>3</upnp:originalTrackNumber>"
            "<res protocolInfo=\"http-get:*:audio/mpeg:*\" size=\"4000000\" "
            "duration=\"0:03:05.000\">http://h/t1.mp3</res>"
            "<res protocolInfo=\"http-get:*:audio/L16:*\">http://h/t1.pcm</res></item>",
            Folder("f1", "a")};
        r.totalMatches = 2;
        return r;
    });
    Page page = session_->Browse(kUdn, "a", 0, 10, 0, kTimeout);
    ASSERT_EQ(page.status, 0);
    ASSERT_EQ(page.records.size(), 2u);
    const Record &track = page.records[0];
    EXPECT_EQ(track.type, BRO_TYPE_MUSIC_TRACK);
    EXPECT_STREQ(TypeName(track.type), "music_track");
    std::vector<std::string> fields;
    for (const Field &f : track.fields) fields.push_back(std::string(f.first) + "=" + f.second);
    EXPECT_THAT(fields, ElementsAre("id=t1", "parentID=a", "title=Blue & Green",
                                    "upnpClass=object.item.audioItem.musicTrack", "restricted=1",
                                    "artist=Band", "album=Colours", "originalTrackNumber=3"));
    ASSERT_EQ(track.resources.size(), 2u);
    EXPECT_THAT(track.resources[0].fields,
                ElementsAre(Pair(::testing::StrEq("url"), "http://h/t1.mp3"),
                            Pair(::testing::StrEq("protocolInfo"), "http-get:*:audio/mpeg:*"),
                            Pair(::testing::StrEq("size"), "4000000"),
                            Pair(::testing::StrEq("duration"), "0:03:05.000")));
    EXPECT_EQ(*track.resources[1].Get("url"), "http://h/t1.pcm");
    EXPECT_TRUE(page.records[1].IsContainer());
    EXPECT_EQ(page.records[1].Text("title"), "f1");
}

// --- tree -------------------------------------------------------------------

// A tree as one line per row: its ID, indented by its depth.
std::vector<std::string> Rows(const TreeResult &result) {
    std::vector<std::string> lines;
    for (const TreeRow &row : result.rows)
        lines.push_back(std::string(size_t(row.depth), ' ') + std::string(row.record.Text("id")));
    return lines;
}

// The ObjectID of every action sent, from the one with index `from` on.
std::vector<std::string> Listed(size_t from = 0) {
    std::vector<std::string> ids;
    const std::vector<fake_upnp::ActionCall> calls = fake_upnp::Actions();
    for (size_t i = from; i < calls.size(); ++i)
        ids.push_back(calls[i].Arg("ObjectID").value_or(""));
    return ids;
}

TreeOptions InFlight(unsigned requests) {
    TreeOptions options;
    options.in_flight = requests;
    return options;
}

// Answers one page of a listing of `children`, honestly.
Reply PageOf(const std::vector<std::string> &children, uint32_t start, uint32_t count) {
    Reply r;
    for (uint32_t i = start; i < children.size() && i < start + count; ++i)
        r.objects.push_back(children[i]);
    r.totalMatches = int(children.size());
    return r;
}

TEST_F(CliWalkTest, TreeListsEachContainerOnceAndStopsAtItsDepth) {
    // 0 holds a, b and t0; a holds a1 (which holds t1) and a link back to 0;
    // b holds a again.
    Serve([](uint32_t, uint32_t, size_t index) {
        const fake_upnp::ActionCall call = fake_upnp::Action(index);
        const std::string id = call.Arg("ObjectID").value_or("");
        Reply r;
        if (id == "0") r.objects = {Folder("a", "0"), Folder("b", "0"), Track(0)};
        if (id == "a") r.objects = {Folder("a1", "a"), Folder("0", "a")};
        if (id == "b") r.objects = {Folder("a", "b")};
        if (id == "a1") r.objects = {Track(1)};
        r.totalMatches = int(r.objects.size());
        return r;
    });
    for (unsigned in_flight : {1u, kServerInFlight}) {
        SCOPED_TRACE("in flight: " + std::to_string(in_flight));
        const size_t before = fake_upnp::ActionCount();
        TreeOptions options = InFlight(in_flight);
        Budget budget;
        TreeResult whole = WalkTree(Children(), "0", options, budget);
        EXPECT_EQ(whole.status, 0);
        EXPECT_THAT(Rows(whole), ElementsAre("a", " a1", "  t1", " 0", "b", " a", "t0"));
        // Each container once; one after another, in depth-first order.
        if (in_flight == 1) {
            EXPECT_THAT(Listed(before), ElementsAre("0", "a", "a1", "b"));
        } else {
            EXPECT_THAT(Listed(before), ::testing::UnorderedElementsAre("0", "a", "a1", "b"));
        }

        options.depth = 2;
        Budget second;
        EXPECT_THAT(Rows(WalkTree(Children(), "0", options, second)),
                    ElementsAre("a", " a1", " 0", "b", " a", "t0"));
        EXPECT_EQ(session_->Outstanding(), 0u);
    }
}

TEST_F(CliWalkTest, TreeStopsAtAFailureKeepingTheRowsRead) {
    Serve([](uint32_t, uint32_t, size_t index) {
        const std::string id = fake_upnp::Action(index).Arg("ObjectID").value_or("");
        Reply r;
        if (id == "0") r.objects = {Folder("a", "0"), Folder("b", "0")};
        if (id == "a") r.status = 701;
        r.totalMatches = int(r.objects.size());
        return r;
    });
    for (unsigned in_flight : {1u, kServerInFlight}) {
        SCOPED_TRACE("in flight: " + std::to_string(in_flight));
        const size_t before = fake_upnp::ActionCount();
        Budget budget;
        TreeResult result = WalkTree(Children(), "0", InFlight(in_flight), budget);
        EXPECT_EQ(result.status, 701);
        EXPECT_THAT(Rows(result), ElementsAre("a", "b"));
        // One after another, b is not listed after the failure; read ahead,
        // it may have been, but nothing of it shows.
        if (in_flight == 1) {
            EXPECT_THAT(Listed(before), ElementsAre("0", "a"));
        }
    }
}

// A tree whose listings take several pages, with containers linked in twice
// and a link back to the root, three levels deep; every answer comes after a
// delay of its own, so that the answers to the requests in flight come out
// of order. Tracks are the folder's ID and "/tN".
std::vector<std::string> GeneratedChildren(const std::string &id) {
    auto folder = [&](const std::string &child) { return Folder(child, id); };
    auto tracks = [&](std::vector<std::string> &out, int n) {
        for (int i = 0; i < n; ++i)
            out.push_back("<item id=\"" + id + "/t" + std::to_string(i) + "\" parentID=\"" + id +
                          "\" restricted=\"1\"><dc:title>Track " + std::to_string(i) +
                          "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
                          "</item>");
    };
    std::vector<std::string> children;
    if (id == "0") {
        for (int n = 0; n < 6; ++n) children.push_back(folder("f" + std::to_string(n)));
        tracks(children, 2);
    } else if (id.size() == 2) {  // fN: N % 3 folders fN.k, then 2N tracks
        const int n = id[1] - '0';
        for (int k = 0; k < n % 3; ++k) children.push_back(folder(id + "." + std::to_string(k)));
        tracks(children, 2 * n);
        if (n == 4) children.insert(children.begin() + 1, {folder("f1"), folder("0")});
    } else if (id.size() == 4) {  // fN.k: three tracks; f2.k a folder below; f5.1 links f2
        if (id[1] == '2') children.push_back(folder(id + ".x"));
        tracks(children, 3);
        if (id == "f5.1") children.push_back(folder("f2"));
    } else {
        tracks(children, 5);
    }
    return children;
}

struct TreeLimitCase {
    const char *name;
    uint32_t pages;
    size_t objects;
    size_t containers;
    int depth;
    const char *failing = "";  // a container whose listing fails
};

const TreeLimitCase kTreeLimitCases[] = {
    {"the whole tree", 20000, 100000, 20000, 32},
    {"two levels", 20000, 100000, 20000, 2},
    {"the objects run out", 20000, 23, 20000, 32},
    {"the pages run out", 9, 100000, 20000, 32},
    {"the containers run out", 20000, 100000, 5, 32},
    {"a listing fails", 20000, 100000, 20000, 32, "f2.1"},
};

// Read ahead or one after another, a tree walk yields the same rows in the
// same order, the same notes and the same status, whatever the limits; and
// it never has more requests in flight than it may.
TEST_F(CliWalkTest, TreeReadAheadIsTheTreeReadOneAfterAnother) {
    std::atomic<int> in_flight{0}, most{0};
    std::string failing;
    Serve([&](uint32_t start, uint32_t count, size_t index) {
        const int now = ++in_flight;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        const std::string id = fake_upnp::Action(index).Arg("ObjectID").value_or("");
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::hash<std::string>{}(id + std::to_string(start)) % 3000));
        Reply r = PageOf(GeneratedChildren(id), start, count);
        if (id == failing) r.status = 701;
        --in_flight;
        return r;
    });
    for (const TreeLimitCase &c : kTreeLimitCases) {
        SCOPED_TRACE(c.name);
        JoinAnswers();  // the answers to what the last case dropped read `failing`
        failing = c.failing;
        TreeResult results[2];
        for (unsigned requests : {1u, kServerInFlight}) {
            TreeOptions options = InFlight(requests);
            options.page = 3;
            options.containers = c.containers;
            options.depth = c.depth;
            Budget budget;
            budget.pages = c.pages;
            budget.objects = c.objects;
            JoinAnswers();  // the answers to what the last walk dropped
            most = 0;
            // Read ahead, the rows are taken as they come.
            std::vector<TreeRow> taken;
            if (requests > 1) options.take = [&](TreeRow &row) { taken.push_back(std::move(row)); };
            TreeResult &result = results[requests == 1 ? 0 : 1];
            result = WalkTree(Children(), "0", options, budget);
            EXPECT_EQ(result.count, requests > 1 ? taken.size() : result.rows.size());
            if (requests > 1) result.rows = std::move(taken);
            EXPECT_LE(most, int(requests));
            EXPECT_EQ(session_->Outstanding(), 0u);
        }
        EXPECT_FALSE(results[0].rows.empty());
        EXPECT_THAT(Rows(results[1]), ElementsAreArray(Rows(results[0])));
        EXPECT_THAT(results[1].notes, ElementsAreArray(results[0].notes));
        EXPECT_EQ(results[1].status, results[0].status);
    }
}

TEST_F(CliWalkTest, CancelEndsATreeWithItsWalksAhead) {
    // The root answers; then nothing does, and the second request cancels.
    Serve([this](uint32_t start, uint32_t count, size_t index) {
        if (index == 0) return PageOf(GeneratedChildren("0"), start, count);
        if (index == 1) cancel_ = true;
        Reply silent;
        silent.answer = false;
        return silent;
    });
    const Clock::time_point before = Clock::now();
    Budget budget;
    TreeOptions options = InFlight(kServerInFlight);
    options.cancel = &cancel_;
    TreeResult result = WalkTree(Children(), "0", options, budget);
    EXPECT_EQ(result.status, kStatusInterrupted);
    EXPECT_EQ(result.rows.size(), 8u);  // the root's children are kept
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(session_->Outstanding(), 0u);
}

// --- which server SERVER names -------------------------------------------------

ServerInfo At(const char *udn, const char *name, const char *address) {
    ServerInfo s;
    s.udn = udn;
    s.name = name;
    in_addr a{};
    inet_pton(AF_INET, address, &a);
    s.ipv4 = a.s_addr;
    return s;
}

TEST(CliServerQueryTest, DecidesWhenItCanAndNamesTheServersItFits) {
    const ServerInfo living = At("uuid:aaaa-1", "Living Room", "10.0.0.1");
    const ServerInfo tv = At("uuid:bbbb-2", "Living Room TV", "10.0.0.2");
    const ServerInfo kitchen = At("uuid:cccc-3", "Kitchen", "127.0.0.1");
    const std::string here = "http://127.0.0.1:8200/rootDesc.xml";
    const struct {
        const char *query;
        std::vector<std::string> urls;
        std::vector<ServerInfo> present;
        bool window_over;
        bool decided;
        std::vector<std::string> matches;  // UDNs
    } cases[] = {
        // A UDN, with or without "uuid:", or a whole name: at once.
        {"uuid:AAAA-1", {}, {tv, living}, false, true, {"uuid:aaaa-1"}},
        {"aaaa-1", {}, {living}, false, true, {"uuid:aaaa-1"}},
        {"living room", {}, {living}, false, true, {"uuid:aaaa-1"}},
        {"Living Room", {}, {tv, living}, false, true, {"uuid:aaaa-1"}},
        // A part waits for the first search's answers, then may fit several.
        {"living", {}, {living}, false, false, {"uuid:aaaa-1"}},
        {"living", {}, {living}, true, true, {"uuid:aaaa-1"}},
        {"living", {}, {living, tv}, true, true, {"uuid:aaaa-1", "uuid:bbbb-2"}},
        {"living room", {}, {tv}, false, false, {"uuid:bbbb-2"}},
        {"cellar", {}, {living, tv, kitchen}, true, false, {}},
        // A part that fits a server at a --url's host, once every --url has
        // a server there.
        {"kit", {here}, {kitchen}, false, true, {"uuid:cccc-3"}},
        {"kit", {here, "http://127.0.0.1:9000/d.xml"}, {kitchen}, false, false, {"uuid:cccc-3"}},
        {"kit", {here + ", http://127.0.0.1:9000/d.xml"}, {kitchen}, false, false, {"uuid:cccc-3"}},
        {"kit", {"http://nas.local:8200/rootDesc.xml"}, {kitchen}, false, false, {"uuid:cccc-3"}},
        {"living", {here}, {kitchen, living}, false, false, {"uuid:aaaa-1"}},
        {"i", {here}, {kitchen, living}, false, true, {"uuid:aaaa-1", "uuid:cccc-3"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.query) + " among " + std::to_string(c.present.size()));
        const ServerQuery query(c.query, c.urls);
        EXPECT_EQ(query.Decided(c.present, c.window_over), c.decided);
        std::vector<std::string> udns;
        for (const ServerInfo &s : query.Matches(c.present)) udns.push_back(s.udn);
        std::sort(udns.begin(), udns.end());
        EXPECT_THAT(udns, ElementsAreArray(c.matches));
    }
}

// --- columns ------------------------------------------------------------------

std::vector<std::string> PrintedLines(const Table &table) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    table.Print(out);
    fclose(out);
    std::vector<std::string> lines;
    std::string text(buf, len);
    free(buf);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

TEST(CliColumnsTest, WideCharactersLineUpAndLongCellsAreCutWholeCharacters) {
    UseTerminalLocale();
    Table table({{"TITLE", 6}, {"ARTIST", 0}});
    table.Add({"\u6771\u4eac", "a"});  // two wide characters: four columns
    table.Add({"Caf\u00e9", "b"});     // four characters, five bytes
    table.Add({"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "c"});  // cut at six
    table.Add({"bell\x1b[2Jx", "d"});  // an escape sequence from a server
    EXPECT_THAT(PrintedLines(table),
                ElementsAre("TITLE   ARTIST", "\u6771\u4eac    a", "Caf\u00e9    b",
                            "\u00e9\u00e9\u00e9\u00e9\u00e9\u2026  c", "bell \u2026  d"));
}

}  // namespace

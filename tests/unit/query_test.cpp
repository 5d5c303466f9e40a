// The query API through the fake stack: what each call sends, which pending
// requests an answer serves, and how requests end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client_fixture.h"
#include "fake_upnp.h"
#include "slab.h"
#include "veldir.h"

namespace {

using fake_upnp::OutArgs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using veldir_test::Handle;
using veldir_test::LogLines;
using Args = std::vector<std::pair<std::string, std::string>>;

// Makes browse, search and title search requests against two reported servers and follows each one
// to its end: answered, refused, deleted, or closed by a departing server or a stop. Actions are
// recorded by the fake stack in call order from index 0, and a test answers one by that index, at
// a time of its choosing. The outcome is read from the application log, from PendingRequestIDs and
// from `summaries`, which the See callbacks fill. SetUp starts the client and empties the log, so
// each test sees only its own lines.
const UPNPAPI_HANDLE kA = Handle(1);
const UPNPAPI_HANDLE kB = Handle(2);
constexpr char kUdnA[] = "uuid:a";
constexpr char kUdnB[] = "uuid:b";
char kUser[] = "user";

// The summaries the application was handed, in call order, with the address
// it saw (valid only during the call; compared, never read afterwards).
struct Seen {
    uintptr_t requestID;
    const BrowseResult *address;
    // A plain copy of the structure: its numbers can be read after the call, but the records its
    // list points to may be gone by then.
    BrowseResult copy;
};
std::vector<Seen> summaries;

// Logs the call through the shared callback, then keeps the summary. An answer with an error has
// none, so `summaries` counts successful deliveries only.
void SeeBrowse(int status, uintptr_t requestID, const char *udn, const char *objectID,
               BrowseResult *result, void *userData) {
    veldir_test::OnBrowse(status, requestID, udn, objectID, result, userData);
    if (result != nullptr) summaries.push_back({requestID, result, *result});
}
void SeeSearch(int status, uintptr_t requestID, const char *udn, const char *objectID,
               BrowseResult *result, void *userData) {
    veldir_test::OnSearch(status, requestID, udn, objectID, result, userData);
    if (result != nullptr) summaries.push_back({requestID, result, *result});
}

class QueryTest : public veldir_test::ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        summaries.clear();
        // The synchronous stop lets a test stop the client and start it again without completing a
        // shutdown in between.
        ASSERT_EQ(Start(0, 1, SeeBrowse, SeeSearch), 0);
        Report(kA, kUdnA);
        Report(kB, kUdnB);
        // Removes the lines that announced the two servers.
        veldir_test::AppLog::Get().Clear();
    }

    // Answers action index as a server with nothing to show would.
    static int Answer(size_t index, int totalMatches = 0) {
        // No records, a returned count of 0 and the given total. The status is 0, so the callback
        // still receives a summary.
        return fake_upnp::Respond(index, 0, fake_upnp::Answer("", 0, totalMatches));
    }
    // Builds the line expected in the log; for request 1 on the first server and object "1" it is
    // "browse 0 id=1 uuid:a 1 result user".
    static std::string Line(const char *kind, int status, uintptr_t id, const char *udn,
                            const char *object, bool result) {
        return std::string(kind) + " " + std::to_string(status) + " id=" + std::to_string(id) +
               " " + udn + " " + object + (result ? " result" : " no-result") + " user";
    }
};

// --- what is sent ------------------------------------------------------------

struct FlagCase {
    int flags;
    const char *browseFlag;
    const char *start;
    const char *count;
    const char *sort;
};
// Metadata, value 4, overrides both sort bits and sends zeros for the paging. Among the sort bits
// the title wins: 3 = 1 + 2 sorts like 2. -1 has every bit set and so ends as a metadata browse.
constexpr FlagCase kFlagCases[] = {
    {0, "BrowseDirectChildren", "5", "25", ""},
    {1, "BrowseDirectChildren", "5", "25", "+upnp:originalTrackNumber"},
    {2, "BrowseDirectChildren", "5", "25", "+dc:title"},
    {3, "BrowseDirectChildren", "5", "25", "+dc:title"},
    {4, "BrowseMetadata", "0", "0", ""},
    {5, "BrowseMetadata", "0", "0", ""},
    {6, "BrowseMetadata", "0", "0", ""},
    {7, "BrowseMetadata", "0", "0", ""},
    {8, "BrowseDirectChildren", "5", "25", ""},  // other bits are ignored
    {-1, "BrowseMetadata", "0", "0", ""},
};

TEST_F(QueryTest, BrowseSendsWhatItsFlagsChoose) {
    for (const FlagCase &c : kFlagCases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags);
        size_t index = fake_upnp::ActionCount();
        // The paging 5 and 25 is nonzero, so the "0" and "0" of a metadata browse can only come
        // from the flag.
        ASSERT_EQ(veldir_browse_ex(40 + index, kUdnA, "1$7", 5, 25, c.flags, kUser), 0);
        fake_upnp::ActionCall call = fake_upnp::Action(index);
        EXPECT_EQ(call.device, kA);
        EXPECT_EQ(call.action, "Browse");
        EXPECT_EQ(call.args, (Args{{"ObjectID", "1$7"},
                                   {"BrowseFlag", c.browseFlag},
                                   {"Filter", "*"},
                                   {"StartingIndex", c.start},
                                   {"RequestedCount", c.count},
                                   {"SortCriteria", c.sort}}));
        // A metadata browse sent "0" and "0", which serves any paging; the
        // request kept the application's numbers all the same.
        ASSERT_EQ(Answer(index), 0);
        ASSERT_EQ(summaries.size(), 1u);
        // The summary takes its starting index from the action that was sent, not from the
        // request: a metadata browse asked for with 5 reports 0.
        EXPECT_EQ(summaries[0].copy.startingIndex, c.flags & BROWSE_METADATA ? 0 : 5);
        summaries.clear();
    }
    EXPECT_THAT(PendingRequestIDs(), IsEmpty());
}

struct PagingCase {
    uint32_t start;
    uint32_t count;
    const char *startText;
    const char *countText;
};
// Values on both sides of the signed range: as signed numbers 2147483648 would go out as
// "-2147483648" and 4294967295 as "-1".
constexpr PagingCase kPagingCases[] = {
    {0, 0, "0", "0"},
    {1, 1, "1", "1"},
    {2147483647, 2147483648u, "2147483647", "2147483648"},
    {4294967295u, 4294967295u, "4294967295", "4294967295"},
    {4294967294u, 0, "4294967294", "0"},
};

// Every 32-bit value goes out in full, and its answer comes back to the
// request it belongs to: the summary carries the same 32 bits.
TEST_F(QueryTest, PagingIsSentInFullAndTheAnswerFindsItsRequest) {
    // The three calls build their actions separately, so each goes through the whole table.
    const std::pair<const char *, std::function<int(uint32_t, uint32_t)>> calls[] = {
        {"browse",
         [](uint32_t s, uint32_t c) { return veldir_browse_ex(1, kUdnA, "0", s, c, 0, kUser); }},
        {"search",
         [](uint32_t s, uint32_t c) {
             return veldir_search(2, kUdnA, "0", SEARCH_TYPE_VIDEO, "x", s, c, kUser);
         }},
        {"title search",
         [](uint32_t s, uint32_t c) {
             return veldir_music_title_search(3, kUdnA, "0", "t", nullptr, nullptr, s, c, kUser);
         }},
    };
    for (const auto &[name, call] : calls) {
        for (const PagingCase &c : kPagingCases) {
            SCOPED_TRACE(testing::Message() << name << " " << c.startText << "/" << c.countText);
            size_t index = fake_upnp::ActionCount();
            ASSERT_EQ(call(c.start, c.count), 0);
            EXPECT_EQ(fake_upnp::Action(index).Arg("StartingIndex"), c.startText);
            EXPECT_EQ(fake_upnp::Action(index).Arg("RequestedCount"), c.countText);
            ASSERT_EQ(Answer(index), 0);
            ASSERT_EQ(summaries.size(), 1u);
            // The casts compare the 32 bits alone, so 4294967295 is still equal when the field
            // shows it as -1.
            EXPECT_EQ(static_cast<uint32_t>(summaries[0].copy.startingIndex), c.start);
            EXPECT_EQ(static_cast<uint32_t>(summaries[0].copy.requestedCount), c.count);
            // Must hold before the next round, which uses the same identifier again and could
            // otherwise be refused as a duplicate.
            EXPECT_THAT(PendingRequestIDs(), IsEmpty());
            summaries.clear();
        }
    }
}

// --- which requests are equal --------------------------------------------------

struct DuplicateCase {
    const char *name;
    std::function<int()> call;
    bool accepted;
};

TEST_F(QueryTest, AnEqualPendingRequestIsRefusedBeforeAnythingIsSent) {
    // Builds a call to be made later. The lambda copies its arguments, because they are gone by
    // the time the loop runs it.
    auto browse = [](uintptr_t id, const char *udn, const char *object, uint32_t s, uint32_t c) {
        return [=] { return veldir_browse_ex(id, udn, object, s, c, 0, kUser); };
    };
    // A zero in the new request matches any paging; a registered zero only zero.
    const DuplicateCase cases[] = {
        {"(0,0)", browse(7, kUdnA, "1", 0, 0), false},
        {"(0,20)", browse(7, kUdnA, "1", 0, 20), false},
        {"(10,0)", browse(7, kUdnA, "1", 10, 0), false},
        {"(10,20)", browse(7, kUdnA, "1", 10, 20), false},
        {"a search with the same values",
         [] { return veldir_search(7, kUdnA, "1", SEARCH_TYPE_VIDEO, "x", 10, 20, kUser); }, false},
        {"(30,20)", browse(7, kUdnA, "1", 30, 20), true},
        {"(0,50)", browse(7, kUdnA, "1", 0, 50), true},
        {"another identifier", browse(8, kUdnA, "1", 10, 20), true},
        {"another object", browse(7, kUdnA, "10", 10, 20), true},
        {"another server", browse(7, kUdnB, "1", 10, 20), true},
    };
    for (const DuplicateCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Registered anew each round, since the end of the loop deletes whatever is pending.
        ASSERT_EQ(veldir_browse_ex(7, kUdnA, "1", 10, 20, 0, kUser), 0);
        size_t actions = fake_upnp::ActionCount();
        EXPECT_EQ(c.call(), c.accepted ? 0 : -1);
        // A refused request must not reach the stack: its answer would have no request of its own.
        EXPECT_EQ(fake_upnp::ActionCount(), actions + (c.accepted ? 1 : 0));
        EXPECT_EQ(PendingRequestIDs().size(), c.accepted ? 2u : 1u);
        while (!PendingRequestIDs().empty()) veldir_delete_request(PendingRequestIDs()[0]);
    }
}

// --- which requests an answer serves -----------------------------------------

TEST_F(QueryTest, OneBrowseAnswerServesEveryEqualRequestInCreationOrder) {
    ASSERT_EQ(veldir_browse_ex(1, kUdnA, "1", 5, 10, 0, kUser), 0);
    ASSERT_EQ(veldir_browse_ex(2, kUdnA, "1", 15, 10, 0, kUser), 0);  // other paging
    ASSERT_EQ(veldir_browse_ex(3, kUdnA, "1", 5, 10, 0, kUser), 0);
    ASSERT_EQ(veldir_browse_ex(4, kUdnB, "1", 5, 10, 0, kUser), 0);  // other server
    ASSERT_EQ(veldir_browse_ex(5, kUdnA, "1", 5, 10, BROWSE_SORT_TITLE, kUser), 0);

    ASSERT_EQ(Answer(2, 42), 0);  // the action of request 3
    EXPECT_THAT(LogLines(), ElementsAre(Line("browse", 0, 1, kUdnA, "1", true),
                                        Line("browse", 0, 3, kUdnA, "1", true),
                                        Line("browse", 0, 5, kUdnA, "1", true)));
    ASSERT_EQ(summaries.size(), 3u);
    // All three callbacks are handed the same summary, so none of them may treat it as its own.
    EXPECT_EQ(summaries[1].address, summaries[0].address);
    EXPECT_EQ(summaries[2].address, summaries[0].address);
    EXPECT_EQ(summaries[0].copy.totalMatches, 42);
    EXPECT_THAT(PendingRequestIDs(), ElementsAre(2u, 4u));

    // The actions of the requests already served find nothing to serve.
    ASSERT_EQ(Answer(0), 0);
    // These actions belong to requests 1 and 5. A late answer is accepted with 0 and causes no
    // second callback.
    ASSERT_EQ(Answer(4), 0);
    EXPECT_EQ(LogLines().size(), 3u);
}

// A metadata browse sends "0" and "0": its answer serves every request for
// that server and object, whatever their paging.
TEST_F(QueryTest, AnAnswerWithoutPagingServesEveryPagingOfTheObject) {
    ASSERT_EQ(veldir_browse_ex(1, kUdnA, "1", 5, 10, 0, kUser), 0);
    ASSERT_EQ(veldir_search(2, kUdnA, "1", SEARCH_TYPE_VIDEO, "x", 15, 0, kUser), 0);
    ASSERT_EQ(veldir_browse_ex(3, kUdnA, "1", 0, 0, BROWSE_METADATA, kUser), 0);
    ASSERT_EQ(veldir_browse_ex(4, kUdnA, "2", 0, 0, BROWSE_METADATA, kUser), 0);
    // Answers request 3, whose zeros fit the (5,10) of request 1 and the (15,0) of request 2.
    // Request 4 names another object and stays pending.
    ASSERT_EQ(Answer(2), 0);
    EXPECT_THAT(LogLines(), ElementsAre(Line("browse", 0, 1, kUdnA, "1", true),
                                        Line("browse", 0, 2, kUdnA, "1", true),
                                        Line("browse", 0, 3, kUdnA, "1", true)));
    EXPECT_THAT(PendingRequestIDs(), ElementsAre(4u));
}

TEST_F(QueryTest, ASearchAnswerServesOnlyItsOwnIdentifier) {
    // Two identifiers that differ only above bit 31 where the pointer is wide
    // enough: an identifier cut to 32 bits would serve the wrong one.
    const uintptr_t low = 7;
    // With 64-bit pointers this is 4294967303, whose low 32 bits are 7 like the other identifier.
    // Where pointers have 32 bits, 8 merely differs.
    const uintptr_t high = sizeof(uintptr_t) > 4 ? (uintptr_t{1} << 32 | 7) : 8;
    ASSERT_EQ(veldir_search(low, kUdnA, "1", SEARCH_TYPE_AUDIO_ANY, "x", 0, 10, kUser), 0);
    // Identical to the first search except for the identifier; a duplicate check on 32 bits would
    // already refuse it here.
    ASSERT_EQ(veldir_search(high, kUdnA, "1", SEARCH_TYPE_AUDIO_ANY, "x", 0, 10, kUser), 0);

    ASSERT_EQ(Answer(1), 0);
    EXPECT_THAT(LogLines(), ElementsAre(Line("search", 0, high, kUdnA, "1", true)));
    EXPECT_THAT(PendingRequestIDs(), ElementsAre(low));
    ASSERT_EQ(Answer(0), 0);
    EXPECT_THAT(LogLines(), ElementsAre(Line("search", 0, high, kUdnA, "1", true),
                                        Line("search", 0, low, kUdnA, "1", true)));
}

// The request list records no kind: a browse answer serves an equal search
// request, through browse_result.
TEST_F(QueryTest, ABrowseAnswerServesAnEqualSearchRequest) {
    ASSERT_EQ(veldir_search(5, kUdnA, "1", SEARCH_TYPE_PHOTO, "x", 0, 10, kUser), 0);
    ASSERT_EQ(veldir_browse_ex(6, kUdnA, "1", 0, 10, 0, kUser), 0);
    // Action 1 is the browse. It serves the search made before it as well, so the search's own
    // answer below finds nothing pending.
    ASSERT_EQ(Answer(1), 0);
    EXPECT_THAT(LogLines(), ElementsAre(Line("browse", 0, 5, kUdnA, "1", true),
                                        Line("browse", 0, 6, kUdnA, "1", true)));
    ASSERT_EQ(Answer(0), 0);
    EXPECT_EQ(LogLines().size(), 2u);
}

// Covers positive and negative codes. Each must reach the application unchanged, come back as the
// return value of the delivery and still end the request.
TEST_F(QueryTest, ANonzeroStatusPassesThroughWithoutASummary) {
    const int statuses[] = {701, 708, UPNPAPI_E_TIMEOUT, UPNPAPI_E_SHUTDOWN, 1};
    for (int status : statuses) {
        SCOPED_TRACE(status);
        veldir_test::AppLog::Get().Clear();
        size_t index = fake_upnp::ActionCount();
        // The two requests have equal server, object and paging. A browse answer may also serve an
        // equal search request, as the test above shows, so the search is answered first to keep
        // the two apart.
        ASSERT_EQ(veldir_browse_ex(1, kUdnA, "1", 0, 10, 0, kUser), 0);
        ASSERT_EQ(veldir_search(2, kUdnA, "1", SEARCH_TYPE_VIDEO, "x", 0, 10, kUser), 0);
        // A full answer beside the error status is not read.
        EXPECT_EQ(fake_upnp::Respond(index + 1, status, fake_upnp::Answer("x", 2, 2)), status);
        EXPECT_EQ(fake_upnp::Respond(index, status, fake_upnp::Answer("x", 2, 2)), status);
        EXPECT_THAT(LogLines(), ElementsAre(Line("search", status, 2, kUdnA, "1", false),
                                            Line("browse", status, 1, kUdnA, "1", false)));
        EXPECT_THAT(PendingRequestIDs(), IsEmpty());
    }
    EXPECT_THAT(summaries, IsEmpty());
}

// --- how requests end ----------------------------------------------------------

TEST_F(QueryTest, ARefusedActionLeavesNothingRegisteredSoTheRequestCanBeMadeAgain) {
    const std::pair<const char *, std::function<int()>> calls[] = {
        {"browse", [] { return veldir_browse_ex(1, kUdnA, "1", 0, 10, 0, kUser); }},
        {"search",
         [] { return veldir_search(1, kUdnA, "1", SEARCH_TYPE_MUSIC_ALBUM, "x", 0, 10, kUser); }},
        {"title search",
         [] { return veldir_music_title_search(1, kUdnA, "1", "t", "a", "b", 0, 10, kUser); }},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        size_t live = slab_live_blocks();
        // Stays in force until it is set back to 0 below.
        fake_upnp::SetActionResult(UPNPAPI_ERR_RESOURCES);
        EXPECT_EQ(call(), -1);
        EXPECT_THAT(PendingRequestIDs(), IsEmpty());
        EXPECT_EQ(slab_live_blocks(), live) << veldir_test::LiveBlocks();
        fake_upnp::SetActionResult(0);
        // The same identifier and paging again: a request left over from the refused attempt would
        // make this a duplicate and return -1.
        EXPECT_EQ(call(), 0);
        EXPECT_THAT(PendingRequestIDs(), ElementsAre(1u));
        // Clears the way for the next kind of call, which uses the same values.
        veldir_delete_request(1);
    }
    EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(QueryTest, DeletingARequestTakesTheOldestWithItsIdentifierAndSilencesItsAnswer) {
    EXPECT_EQ(veldir_delete_request(9), -1);
    ASSERT_EQ(veldir_browse_ex(9, kUdnA, "old", 0, 10, 0, kUser), 0);
    // The same identifier twice is allowed because the objects differ, so an identifier alone does
    // not name one request.
    ASSERT_EQ(veldir_browse_ex(9, kUdnA, "new", 0, 10, 0, kUser), 0);
    EXPECT_EQ(veldir_delete_request(9), 0);
    ASSERT_EQ(Answer(0), 0);
    EXPECT_THAT(LogLines(), IsEmpty());
    // The answer for "new" still arrives, which shows that the deletion took "old" only.
    ASSERT_EQ(Answer(1), 0);
    EXPECT_THAT(LogLines(), ElementsAre(Line("browse", 0, 9, kUdnA, "new", true)));
    // A served request is gone, so there is nothing left to delete.
    EXPECT_EQ(veldir_delete_request(9), -1);
}

// Request 4 is made before request 3, so the log order 1, 2, 3 is that of the departing server's
// own requests, with the other server's skipped. The answers, status -1 without a summary, come
// before the removal is announced.
TEST_F(QueryTest, ADepartingServerAnswersItsPendingRequestsAndItsLateAnswersReachNobody) {
    ASSERT_EQ(veldir_browse_ex(1, kUdnA, "1", 0, 10, 0, kUser), 0);
    ASSERT_EQ(veldir_search(2, kUdnA, "2", SEARCH_TYPE_VIDEO, "x", 0, 10, kUser), 0);
    ASSERT_EQ(veldir_browse_ex(4, kUdnB, "1", 0, 10, 0, kUser), 0);
    ASSERT_EQ(veldir_browse_ex(3, kUdnA, "3", 0, 10, 0, kUser), 0);

    fake_upnp::RemoveDevice(kA);
    // A search request, too, is answered through browse_result.
    EXPECT_THAT(LogLines(),
                ElementsAre(Line("browse", -1, 1, kUdnA, "1", false),
                            Line("browse", -1, 2, kUdnA, "2", false),
                            Line("browse", -1, 3, kUdnA, "3", false), "removed uuid:a ctx"));
    EXPECT_THAT(PendingRequestIDs(), ElementsAre(4u));
    EXPECT_EQ(MEDIA_DEVICE_get_udn_by_handle(kA), nullptr);

    // Actions 0, 1 and 3 belonged to the removed server.
    EXPECT_EQ(Answer(0), 0);
    EXPECT_EQ(fake_upnp::Respond(1, 0, fake_upnp::Answer("x", 1, 1)), 0);
    // The delivery returns 0 and not 701, because no request was there to receive the error.
    EXPECT_EQ(fake_upnp::Respond(3, 701, {}), 0);
    // Still the three answers and the removal.
    EXPECT_EQ(LogLines().size(), 4u);
    EXPECT_EQ(veldir_browse_ex(5, kUdnA, "1", 0, 10, 0, kUser), -1);
}

// A stack may answer inside UpnpapiCliActionAsync: the request is registered
// before the action goes out, and the requester touches nothing afterwards.
TEST_F(QueryTest, AnAnswerDeliveredBeforeTheActionCallReturnsIsServed) {
    struct Early {
        int status;
        OutArgs out;
    };
    const Early answers[] = {{0, fake_upnp::Answer("", 0, 3)}, {708, {}}};
    for (const Early &early : answers) {
        SCOPED_TRACE(early.status);
        veldir_test::AppLog::Get().Clear();
        // Runs inside the requesting call, so the request may be served and released before that
        // call returns. The lambda refers to `early`, so it must be taken out again before the
        // round ends.
        fake_upnp::SetOnAction([&](size_t index) {
            EXPECT_EQ(fake_upnp::Respond(index, early.status, early.out), early.status);
        });
        // Returns 0 even when the early answer is an error: the request was made, and its failure
        // is reported through the callback.
        EXPECT_EQ(veldir_browse_ex(1, kUdnA, "1", 0, 10, 0, kUser), 0);
        EXPECT_EQ(veldir_search(2, kUdnA, "1", SEARCH_TYPE_AUDIO_TITLE, "x", 0, 10, kUser), 0);
        EXPECT_EQ(veldir_music_title_search(3, kUdnA, "1", "t", nullptr, "", 0, 10, kUser), 0);
        fake_upnp::SetOnAction(nullptr);
        bool good = early.status == 0;
        // A title search is answered through the search callback, hence "search" for request 3.
        EXPECT_THAT(LogLines(), ElementsAre(Line("browse", early.status, 1, kUdnA, "1", good),
                                            Line("search", early.status, 2, kUdnA, "1", good),
                                            Line("search", early.status, 3, kUdnA, "1", good)));
        EXPECT_THAT(PendingRequestIDs(), IsEmpty());
    }
}

// No lock is held while the application runs: a result callback may ask
// again at once, and the request it answers is already gone.
TEST_F(QueryTest, AResultCallbackMayMakeTheSameRequestAgain) {
    // Starts as neither 0 nor -1, so a 0 afterwards also shows that the callback ran.
    int again = 1;
    veldir_test::AppLog::Get().on_result = [&](int, uintptr_t id) {
        again = veldir_browse_ex(id, kUdnA, "1", 0, 10, 0, kUser);
    };
    ASSERT_EQ(veldir_browse_ex(1, kUdnA, "1", 0, 10, 0, kUser), 0);
    // Answered only once: every answer makes the same request again, so one request is always left
    // pending.
    ASSERT_EQ(Answer(0), 0);
    // The log outlives this test, while the lambda refers to the local variable `again`.
    veldir_test::AppLog::Get().on_result = nullptr;
    EXPECT_EQ(again, 0);
    EXPECT_THAT(PendingRequestIDs(), ElementsAre(1u));
}

// Each call is refused before anything is sent or registered. UDNs are compared with regard to
// case, so "UUID:A" does not find uuid:a.
TEST_F(QueryTest, RequestsThatCannotBeMadeAreRefusedAndRegisterNothing) {
    const std::pair<const char *, std::function<int()>> calls[] = {
        {"unknown server", [] { return veldir_browse_ex(1, "uuid:c", "1", 0, 0, 0, kUser); }},
        {"no server", [] { return veldir_browse_ex(1, nullptr, "1", 0, 0, 0, kUser); }},
        {"no object", [] { return veldir_browse_ex(1, kUdnA, nullptr, 0, 0, 0, kUser); }},
        {"a UDN differing in case",
         [] { return veldir_browse_ex(1, "UUID:A", "1", 0, 0, 0, kUser); }},
        {"search without container",
         [] { return veldir_search(1, kUdnA, nullptr, SEARCH_TYPE_VIDEO, "x", 0, 0, kUser); }},
        {"search without text",
         [] { return veldir_search(1, kUdnA, "1", SEARCH_TYPE_VIDEO, nullptr, 0, 0, kUser); }},
        {"title search without title",
         [] { return veldir_music_title_search(1, kUdnA, "1", nullptr, "a", "b", 0, 0, kUser); }},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(), -1);
    }
    EXPECT_EQ(fake_upnp::ActionCount(), 0u);
    EXPECT_THAT(PendingRequestIDs(), IsEmpty());
}

TEST_F(QueryTest, AQueryNeedsTheClientRunningAndItsResultCallback) {
    auto browse = [] { return veldir_browse_ex(1, kUdnA, "1", 0, 0, 0, kUser); };
    auto search = [] { return veldir_search(2, kUdnA, "1", SEARCH_TYPE_VIDEO, "x", 0, 0, kUser); };
    auto title = [] {
        return veldir_music_title_search(3, kUdnA, "1", "t", nullptr, nullptr, 0, 0, kUser);
    };
    // The servers are still known after this stop, so the three refusals come from the client not
    // running.
    veldir_deinit(nullptr);
    EXPECT_EQ(browse(), -1);
    EXPECT_EQ(search(), -1);
    EXPECT_EQ(title(), -1);

    // Without a search callback both kinds of search are refused, while a browse is still taken.
    // The servers are not reported again: their registration outlasts the stop.
    ASSERT_EQ(Start(0, 1, SeeBrowse, nullptr), 0);
    EXPECT_EQ(search(), -1);
    EXPECT_EQ(title(), -1);
    EXPECT_EQ(browse(), 0);
    // The stop answers what is still pending.
    veldir_deinit(nullptr);
    EXPECT_THAT(PendingRequestIDs(), IsEmpty());

    // The reverse case: the browse with identifier 4 is refused and leaves nothing behind, so only
    // the two searches, 2 and 3, are pending at the end.
    ASSERT_EQ(Start(0, 1, nullptr, SeeSearch), 0);
    EXPECT_EQ(veldir_browse_ex(4, kUdnA, "1", 0, 0, 0, kUser), -1);
    EXPECT_EQ(search(), 0);
    EXPECT_EQ(title(), 0);
    EXPECT_THAT(PendingRequestIDs(), ElementsAre(2u, 3u));
}

}  // namespace

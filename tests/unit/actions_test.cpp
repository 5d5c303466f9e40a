// The ContentDirectory actions: their argument lists and contexts, and the
// response callbacks' handling of every kind of answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client_fixture.h"
#include "exhaustion.h"
#include "fake_upnp.h"
#include "slab.h"
#include "veldir.h"
#include "veldir_request.h"

namespace {

using fake_upnp::OutArgs;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using veldir_test::ClientTest;
using veldir_test::Handle;
using veldir_test::LogLines;
using Args = std::vector<std::pair<std::string, std::string>>;

const UPNPAPI_HANDLE kServer = Handle(1);
constexpr char kUdn[] = "uuid:server-1";
// A writable array because it is passed as user data, a plain void pointer; its text ends the log
// line expected for an answer.
char kUser[] = "user";

// The texts a context holds, "field=value" for each one set, in field order.
std::vector<std::string> ContextTexts(const ACTION_CONTEXT *c) {
    // A null field is left out while an empty one shows as "sortCriteria=", so the tests can tell
    // unset from empty. The order here is the one the expected lists must use: searchCriteria
    // follows sortCriteria, although the action sends SearchCriteria second.
    const std::pair<const char *, const char *> fields[] = {
        {"objectID", c->objectID},           {"containerID", c->containerID},
        {"browseFlag", c->browseFlag},       {"filter", c->filter},
        {"startingIndex", c->startingIndex}, {"requestedCount", c->requestedCount},
        {"sortCriteria", c->sortCriteria},   {"searchCriteria", c->searchCriteria},
        {"updateID", c->updateID},           {"result", c->result},
        {"totalMatches", c->totalMatches},   {"numberReturned", c->numberReturned}};
    std::vector<std::string> set;
    for (const auto &[name, value] : fields)
        if (value != nullptr) set.push_back(std::string(name) + "=" + value);
    return set;
}

// Walks from the head, so the entries come out in the order they will be sent; a null list gives
// an empty vector.
std::vector<std::pair<std::string, std::string>> ListOf(const ACTION_ARG *list) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (; list != nullptr; list = list->next)
        entries.emplace_back(veldir_test::Text(list->name), veldir_test::Text(list->value));
    return entries;
}

class ActionsTest : public ClientTest {};

// --- argument lists and contexts --------------------------------------------

struct SendCase {
    // A row holds a request and what the stack must have been given for it.
    const char *name;
    // Kept as a function so that the request goes out only when the loop reaches its row, after
    // the action count has been read.
    std::function<int()> send;
    const char *action;
    UpnpapiActionCb callback;
    Args args;
    // 0 in the browse rows, since browse_request takes no ID.
    uintptr_t requestID;
    // In the order of ContextTexts, with unset fields missing: a browse row names no containerID,
    // a search row no objectID.
    std::vector<std::string> context;
};

// With 64-bit pointers this is 0xFFFFFFFFFFFFFFFA, so an ID squeezed through 32 bits on its way
// into the context would compare unequal.
const uintptr_t kWideID = ~uintptr_t{0} - 5;  // every bit of the pointer width in use

// Null optional values are replaced by defaults: "BrowseDirectChildren" for the flag, "*" for the
// filter, "0" for both paging values and an empty sort order. An empty string counts as a value
// given and goes out empty. The rows with null and with empty texts hold these two cases apart.
const SendCase kSendCases[] = {
    {"browse with only the required values",
     [] { return browse_request(kServer, "0", nullptr, nullptr, nullptr, nullptr, nullptr); },
     "Browse",
     BrowseActionCallback,
     {{"ObjectID", "0"},
      {"BrowseFlag", "BrowseDirectChildren"},
      {"Filter", "*"},
      {"StartingIndex", "0"},
      {"RequestedCount", "0"},
      {"SortCriteria", ""}},
     0,
     {"objectID=0", "browseFlag=BrowseDirectChildren", "filter=*", "startingIndex=0",
      "requestedCount=0", "sortCriteria="}},
    {"browse with every value",
     [] {
         // 4294967295 is the largest unsigned 32-bit number. The paging values are texts at this
         // level, and it must arrive digit for digit, not as -1 or clipped.
         return browse_request(kServer, "1$7$0", "BrowseMetadata", "dc:title,res", "10",
                               "4294967295", "+dc:title");
     },
     "Browse",
     BrowseActionCallback,
     {{"ObjectID", "1$7$0"},
      {"BrowseFlag", "BrowseMetadata"},
      {"Filter", "dc:title,res"},
      {"StartingIndex", "10"},
      {"RequestedCount", "4294967295"},
      {"SortCriteria", "+dc:title"}},
     0,
     {"objectID=1$7$0", "browseFlag=BrowseMetadata", "filter=dc:title,res", "startingIndex=10",
      "requestedCount=4294967295", "sortCriteria=+dc:title"}},
    {"browse with empty texts, which take no default",
     [] { return browse_request(kServer, "", "", "", "", "", ""); },
     "Browse",
     BrowseActionCallback,
     {{"ObjectID", ""},
      {"BrowseFlag", ""},
      {"Filter", ""},
      {"StartingIndex", ""},
      {"RequestedCount", ""},
      {"SortCriteria", ""}},
     0,
     {"objectID=", "browseFlag=", "filter=", "startingIndex=", "requestedCount=", "sortCriteria="}},
    {"search with only the required values",
     [] {
         // The criteria are the second last parameter here but the second argument in the list, so
         // this row would show the two orders being mixed up.
         return search_request(kServer, 0, "0", nullptr, nullptr, nullptr, "@id exists true",
                               nullptr);
     },
     "Search",
     SearchActionCallback,
     {{"ContainerID", "0"},
      {"SearchCriteria", "@id exists true"},
      {"Filter", "*"},
      {"StartingIndex", "0"},
      {"RequestedCount", "0"},
      {"SortCriteria", ""}},
     0,
     {"containerID=0", "filter=*", "startingIndex=0", "requestedCount=0",
      "sortCriteria=", "searchCriteria=@id exists true"}},
    {"search with every value, XML text sent as it is",
     [] {
         // The entities must reach both the argument and the context with the same bytes; escaping
         // them again would turn "&quot;" into "&amp;quot;".
         return search_request(kServer, kWideID, "1$7", "*", "4294967295", "20",
                               "dc:title contains &quot;a&amp;b&quot;", "-dc:date");
     },
     "Search",
     SearchActionCallback,
     {{"ContainerID", "1$7"},
      {"SearchCriteria", "dc:title contains &quot;a&amp;b&quot;"},
      {"Filter", "*"},
      {"StartingIndex", "4294967295"},
      {"RequestedCount", "20"},
      {"SortCriteria", "-dc:date"}},
     kWideID,
     {"containerID=1$7", "filter=*", "startingIndex=4294967295", "requestedCount=20",
      "sortCriteria=-dc:date", "searchCriteria=dc:title contains &quot;a&amp;b&quot;"}},
    {"search with empty texts",
     [] { return search_request(kServer, 3, "", "", "", "", "", ""); },
     "Search",
     SearchActionCallback,
     {{"ContainerID", ""},
      {"SearchCriteria", ""},
      {"Filter", ""},
      {"StartingIndex", ""},
      {"RequestedCount", ""},
      {"SortCriteria", ""}},
     3,
     {"containerID=", "filter=", "startingIndex=", "requestedCount=", "sortCriteria=",
      "searchCriteria="}},
};

TEST_F(ActionsTest, SendsTheArgumentsInTheServiceOrderAndKeepsTheirCopiesInTheContext) {
    for (const SendCase &c : kSendCases) {
        SCOPED_TRACE(c.name);
        // The next action gets the present count as its index. The ASSERTs below keep
        // Action(index) from being asked for a call that was not made.
        size_t index = fake_upnp::ActionCount();
        ASSERT_EQ(c.send(), 0);
        ASSERT_EQ(fake_upnp::ActionCount(), index + 1);
        fake_upnp::ActionCall call = fake_upnp::Action(index);
        EXPECT_EQ(call.device, kServer);
        EXPECT_EQ(call.action, c.action);
        EXPECT_EQ(call.args, c.args);
        EXPECT_EQ(call.callback, c.callback);
        // The context has to be examined before Respond, whose callback releases it.
        const auto *context = static_cast<const ACTION_CONTEXT *>(call.context);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->requestID, c.requestID);
        EXPECT_EQ(ContextTexts(context), c.context);
        // No server has this handle: the answer releases the context and
        // reaches nobody.
        EXPECT_EQ(fake_upnp::Respond(index, UPNPAPI_E_SHUTDOWN, {}), 0);
    }
    EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(ActionsTest, RefusesAMissingRequiredValueWithoutAllocatingOrSending) {
    // Apart from the missing value, a row supplies the other required ones, so the refusal can
    // only come from the one it names.
    const std::pair<const char *, std::function<int()>> cases[] = {
        {"browse without handle",
         [] { return browse_request(nullptr, "0", nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"browse without objectID",
         [] { return browse_request(kServer, nullptr, "a", "b", "c", "d", "e"); }},
        {"search without handle",
         [] { return search_request(nullptr, 1, "0", nullptr, nullptr, nullptr, "x", nullptr); }},
        {"search without containerID",
         [] { return search_request(kServer, 1, nullptr, "a", "b", "c", "x", "e"); }},
        {"search without criteria",
         [] { return search_request(kServer, 1, "0", "a", "b", "c", nullptr, "e"); }},
    };
    for (const auto &[name, send] : cases) {
        SCOPED_TRACE(name);
        // Counts calls, not live blocks: a request that allocated, then noticed the missing value
        // and freed everything would leave the live blocks equal but raise this count.
        unsigned long calls = slab_alloc_calls();
        EXPECT_EQ(send(), -1);
        EXPECT_EQ(slab_alloc_calls(), calls);
    }
    EXPECT_EQ(fake_upnp::ActionCount(), 0u);
}

TEST_F(ActionsTest, AnActionTheStackRefusesIsReleasedAndNeverAnswered) {
    fake_upnp::SetActionResult(UPNPAPI_ERR_RESOURCES);
    // A refused action gets no callback, so the request functions themselves must free the context
    // and list they built. Both results are compared with this one starting count.
    size_t live = slab_live_blocks();
    EXPECT_EQ(browse_request(kServer, "0", nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(search_request(kServer, 1, "0", nullptr, nullptr, nullptr, "x", nullptr), -1);
    EXPECT_EQ(slab_live_blocks(), live) << veldir_test::LiveBlocks();
    ASSERT_EQ(fake_upnp::ActionCount(), 2u);
    // The stack was handed the whole list before it refused.
    EXPECT_EQ(fake_upnp::Action(1).args.size(), 6u);
    EXPECT_THAT(fake_upnp::Unanswered(), IsEmpty());
}

// Whatever copy fails, of a context field or of a list entry, the action is
// abandoned whole: a context missing a value could not be matched to its
// request, and a list missing an argument would ask for something else.
TEST_F(ActionsTest, AnyAllocationThatFailsAbandonsTheActionAndReleasesEverything) {
    const std::pair<const char *, std::function<int()>> sends[] = {
        {"browse", [] { return browse_request(kServer, "0", nullptr, "*", "0", "10", nullptr); }},
        {"search", [] { return search_request(kServer, 1, "0", "*", "0", "10", "x", ""); }},
    };
    for (const auto &[name, send] : sends) {
        SCOPED_TRACE(name);
        size_t actions = 0;
        int returned = 0;
        veldir_test::Scenario action;
        // Runs with nothing injected do send an action, so the count is read afresh before each
        // run; it is also the index of the action that run may send.
        action.prepare = [&] { actions = fake_upnp::ActionCount(); };
        action.run = [&] { returned = send(); };
        // Allows two outcomes. With no failure, on the counting run and the one past the last
        // call, the action was sent and has to be answered here, because only the answer releases
        // its context and the sweep checks for leaks right afterwards. With a failure the request
        // returns -1 and the action count has not moved. An ASSERT leaves only this lambda; the
        // sweep notices the failure by itself.
        action.check = [&](const veldir_test::Injected &injected) {
            if (!injected.Any()) {
                ASSERT_EQ(returned, 0);
                ASSERT_EQ(fake_upnp::Respond(actions, UPNPAPI_E_SHUTDOWN, {}), 0);
                return;
            }
            EXPECT_EQ(returned, -1);
            EXPECT_EQ(fake_upnp::ActionCount(), actions);
        };
        // A context and six entries, each with copies.
        EXPECT_GT(veldir_test::Exhaust(action), 12u);
    }
}

TEST_F(ActionsTest, AddActionArgAppendsCopiesAtTheTail) {
    // Without a list head to append to, nothing is created.
    EXPECT_EQ(AddActionArg(nullptr, "a", "1"), nullptr);

    ACTION_ARG *list = nullptr;
    char name[] = "ObjectID";
    ACTION_ARG *first = AddActionArg(&list, name, "0");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(list, first);
    // A different address shows that the name was copied, so the caller's buffer need not outlive
    // the call.
    EXPECT_NE(first->name, name);
    AddActionArg(&list, "Empty", "");
    // A null value still makes an entry in its place; it is read back below as an empty text.
    AddActionArg(&list, "Null", nullptr);
    ACTION_ARG *fourth = AddActionArg(&list, "Fourth", "4");
    // Three steps from the head reach the fourth entry, so appending neither lost nor reordered
    // the earlier ones.
    EXPECT_EQ(list->next->next->next, fourth);
    EXPECT_EQ(fourth->next, nullptr);
    EXPECT_THAT(ListOf(list), ElementsAre(std::pair<std::string, std::string>{"ObjectID", "0"},
                                          std::pair<std::string, std::string>{"Empty", ""},
                                          std::pair<std::string, std::string>{"Null", ""},
                                          std::pair<std::string, std::string>{"Fourth", "4"}));
    FreeActionArgs(list);
    // Both release functions accept null, so callers need no test of their own.
    FreeActionArgs(nullptr);
    FreeActionContext(nullptr);
}

TEST_F(ActionsTest, AddActionArgKeepsAnEntryWhoseCopyFailedAndLosesNoneWhoseRecordFailed) {
    ACTION_ARG *list = nullptr;
    AddActionArg(&list, "Kept", "1");
    // The 0 asks for a single failure. Call 1, the entry, succeeds, call 2 fails, and call 3, the
    // copy of the value, succeeds again, which is why "2" can be read below.
    slab_fail_nth(2, 0);  // the entry, then the copy of its name
    ACTION_ARG *entry = AddActionArg(&list, "Lost", "2");
    slab_fail_reset();
    // A returned entry may thus be incomplete: a caller that needs all of it has to look at name
    // and value, not only at the return value.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, nullptr);
    EXPECT_STREQ(entry->value, "2");
    EXPECT_EQ(list->next, entry);

    // Now the entry itself fails. The result is null and the list must still end at the previous
    // entry, which FreeActionArgs then releases despite its null name.
    slab_fail_nth(1, 0);
    EXPECT_EQ(AddActionArg(&list, "None", "3"), nullptr);
    slab_fail_reset();
    EXPECT_EQ(entry->next, nullptr);
    FreeActionArgs(list);
}

// --- the response callbacks' failure table -----------------------------------

// What the application's result callback saw of one answer.
struct Seen {
    int status;
    uintptr_t requestID;
    // Whether a result was passed at all; without it, a null result could not be told from one
    // full of zeros.
    bool summary;
    // A copy of the struct alone, so its numbers can be compared after the callback has returned.
    // The list pointer is only compared with null, not followed.
    BrowseResult copy;
};
// Global because the callbacks are plain functions and their user data is already taken by the
// log. It has to be cleared before each answer.
std::vector<Seen> seen;

void Record(int status, uintptr_t requestID, BrowseResult *result) {
    seen.push_back(
        {status, requestID, result != nullptr, result != nullptr ? *result : BrowseResult{}});
}
// Forwards to the fixture's callback, which writes the log line, and then records the numbers, so
// one answer can be checked both ways.
void SeeBrowse(int status, uintptr_t requestID, const char *udn, const char *objectID,
               BrowseResult *result, void *userData) {
    veldir_test::OnBrowse(status, requestID, udn, objectID, result, userData);
    Record(status, requestID, result);
}
// Separate from SeeBrowse so that the log line starts with "search" and shows which of the two
// callbacks was reached.
void SeeSearch(int status, uintptr_t requestID, const char *udn, const char *objectID,
               BrowseResult *result, void *userData) {
    veldir_test::OnSearch(status, requestID, udn, objectID, result, userData);
    Record(status, requestID, result);
}

// Becomes null, Handle(99) or kServer when the answer is given. The first two both leave the
// application uncalled, but the callback returns -1 for a null handle and 0 for an unknown one.
enum class To { kNoHandle, kUnknownHandle, kTheServer };

struct AnswerCase {
    const char *name;
    To handle;
    // When false the callback is handed null, and the test releases the real context itself.
    bool context;
    int status;
    OutArgs returned;      // empty: no list at all
    unsigned long failAt;  // the allocation of the callback that fails; 0: none
    // What the callback returns to the stack, kept apart from `reported`: an unknown handle
    // returns 0 though nobody is told anything.
    int returns;
    // Without a value the answer reached no request, and the request must still be pending
    // afterwards.
    std::optional<int> reported;          // the status the application sees, if any
    std::optional<BrowseResult> summary;  // list left out of the comparison
};

// Used only in rows whose outcome is settled by the handle, the context, the status or a failed
// allocation, so none of them expects a summary.
const OutArgs kGood = fake_upnp::Answer("ignored", 0, 3);

// A non-zero status is returned and reported unchanged, as 701 is, while a zero status with an
// unusable answer becomes -1. A missing count reads as 0, and with 0 returned the Result is not
// parsed, so even "x" succeeds. When a count comes twice the last wins: 5, then 7, gives 7. The 10
// and 20 ending a summary are the request's own paging, not the 99 and 98 a server may echo.
// NumberReturned stays 1 although the only item, lacking a title, is dropped and the list is null.
const AnswerCase kAnswerCases[] = {
    {"no handle", To::kNoHandle, true, 0, kGood, 0, -1, std::nullopt, std::nullopt},
    {"a handle no present server has", To::kUnknownHandle, true, 0, kGood, 0, 0, std::nullopt,
     std::nullopt},
    {"no context", To::kTheServer, false, 0, kGood, 0, -1, std::nullopt, std::nullopt},
    {"a UPnP error", To::kTheServer, true, 701, kGood, 0, 701, 701, std::nullopt},
    {"a transport error",
     To::kTheServer,
     true,
     UPNPAPI_E_TIMEOUT,
     {},
     0,
     UPNPAPI_E_TIMEOUT,
     UPNPAPI_E_TIMEOUT,
     std::nullopt},
    {"no out-arguments", To::kTheServer, true, 0, {}, 0, -1, -1, std::nullopt},
    {"no memory for the reply", To::kTheServer, true, 0, kGood, 1, -1, -1, std::nullopt},
    {"no memory for a copy of a value", To::kTheServer, true, 0, kGood, 2, -1, -1, std::nullopt},
    {"an entry without a name first",
     To::kTheServer,
     true,
     0,
     {{std::nullopt, "x"}, {"NumberReturned", "0"}, {"TotalMatches", "0"}},
     0,
     -1,
     -1,
     std::nullopt},
    {"an entry without a name last",
     To::kTheServer,
     true,
     0,
     {{"NumberReturned", "0"}, {"TotalMatches", "0"}, {std::nullopt, std::nullopt}},
     0,
     -1,
     -1,
     std::nullopt},
    {"NumberReturned 2 without a Result",
     To::kTheServer,
     true,
     0,
     {{"NumberReturned", "2"}, {"TotalMatches", "2"}},
     0,
     -1,
     -1,
     std::nullopt},
    {"a Result without a value",
     To::kTheServer,
     true,
     0,
     {{"Result", std::nullopt}, {"NumberReturned", "1"}, {"TotalMatches", "1"}},
     0,
     -1,
     -1,
     std::nullopt},
    {"NumberReturned 0, Result not read",
     To::kTheServer,
     true,
     0,
     {{"Result", "&lt;not a document"}, {"NumberReturned", "0"}, {"TotalMatches", "9"}},
     0,
     0,
     0,
     BrowseResult{nullptr, 0, 9, 10, 20}},
    {"no counts at all",
     To::kTheServer,
     true,
     0,
     {{"Result", "x"}, {"UpdateID", std::nullopt}, {"Other", "5"}},
     0,
     0,
     0,
     BrowseResult{nullptr, 0, 0, 10, 20}},
    {"TotalMatches twice",
     To::kTheServer,
     true,
     0,
     {{"NumberReturned", "0"}, {"TotalMatches", "5"}, {"TotalMatches", "7"}},
     0,
     0,
     0,
     BrowseResult{nullptr, 0, 7, 10, 20}},
    {"a document whose only item has no title",
     To::kTheServer,
     true,
     0,
     {{"Result",
       "&lt;DIDL-Lite&gt;&lt;item id=\"5\" parentID=\"0\" restricted=\"1\"&gt;&lt;upnp:class&gt;"
       "object.item&lt;/upnp:class&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;"},
      {"NumberReturned", "1"},
      {"TotalMatches", "4"}},
     0,
     0,
     0,
     BrowseResult{nullptr, 1, 4, 10, 20}},
    {"the paging echoed otherwise",
     To::kTheServer,
     true,
     0,
     {{"StartingIndex", "99"},
      {"RequestedCount", "98"},
      {"NumberReturned", "0"},
      {"TotalMatches", "0"}},
     0,
     0,
     0,
     BrowseResult{nullptr, 0, 0, 10, 20}},
};

struct Kind {
    const char *name;
    veldir_result_cb browse;
    veldir_result_cb search;
    // Runs after the server was reported, because the request names it by its UDN.
    std::function<int()> request;
};

// Both requests share ID 7, object "1$7", paging 10 and 20 and the user data, so one table of
// answers serves both. The callback of the other kind is null.
const Kind kKinds[] = {
    {"browse", SeeBrowse, nullptr,
     [] { return veldir_browse_ex(7, kUdn, "1$7", 10, 20, 0, kUser); }},
    {"search", nullptr, SeeSearch,
     [] { return veldir_search(7, kUdn, "1$7", SEARCH_TYPE_AUDIO_TITLE, "x", 10, 20, kUser); }},
};

TEST_F(ActionsTest, EveryKindOfAnswerIsReportedOnceAndReleased) {
    for (const Kind &kind : kKinds) {
        // Ends the client still running, on the second pass the browse one, before Start installs
        // the callbacks of this kind.
        veldir_deinit(nullptr);
        ASSERT_EQ(Start(0, 1, kind.browse, kind.search), 0);
        Report(kServer, kUdn);
        for (const AnswerCase &c : kAnswerCases) {
            SCOPED_TRACE(testing::Message() << kind.name << ": " << c.name);
            // Both records outlive a row, and the checks below expect exactly one entry from this
            // answer.
            seen.clear();
            veldir_test::AppLog::Get().Clear();
            // Taken before the request, so the final comparison covers what the request allocated
            // as well as what the callback did.
            size_t live = slab_live_blocks();
            size_t index = fake_upnp::ActionCount();
            ASSERT_EQ(kind.request(), 0);
            // Fetched before answering, since a row without a context still has to release this
            // one.
            void *context = fake_upnp::Action(index).context;
            UPNPAPI_HANDLE handle = c.handle == To::kTheServer       ? kServer
                                    : c.handle == To::kUnknownHandle ? Handle(99)
                                                                     : nullptr;
            // Armed only now, so that the request's own allocations do not count: 1 is the reply
            // the callback builds, 2 the first copy of a value.
            if (c.failAt != 0) slab_fail_nth(c.failAt, 0);
            int returned = fake_upnp::RespondAs(index, handle, c.context ? context : nullptr,
                                                c.status, c.returned);
            // Disarmed before the checks, so a failure that was not used up cannot hit the release
            // calls or the next row.
            slab_fail_reset();
            EXPECT_EQ(returned, c.returns);

            if (c.reported) {
                ASSERT_EQ(seen.size(), 1u);
                EXPECT_EQ(seen[0].status, *c.reported);
                EXPECT_EQ(seen[0].requestID, 7u);
                EXPECT_EQ(seen[0].summary, c.summary.has_value());
                if (c.summary) {
                    // Holds for the row with NumberReturned 1 too, whose only item is dropped.
                    EXPECT_EQ(seen[0].copy.list, nullptr);
                    EXPECT_EQ(seen[0].copy.numberReturned, c.summary->numberReturned);
                    EXPECT_EQ(seen[0].copy.totalMatches, c.summary->totalMatches);
                    EXPECT_EQ(seen[0].copy.startingIndex, c.summary->startingIndex);
                    EXPECT_EQ(seen[0].copy.requestedCount, c.summary->requestedCount);
                }
                // The row with error 701 expects "browse 701 id=7 uuid:server-1 1$7 no-result
                // user".
                EXPECT_THAT(LogLines(),
                            ElementsAre(std::string(kind.name) + " " + std::to_string(*c.reported) +
                                        " id=7 " + kUdn + " 1$7 " +
                                        (c.summary ? "result" : "no-result") + " user"));
                // An answered request is gone, so there is nothing left to delete under its ID.
                EXPECT_EQ(veldir_delete_request(7), -1);
            } else {
                // Nothing reached the request: it is still pending.
                EXPECT_TRUE(seen.empty());
                // Deleting is a check and a clean-up in one: it releases the pending request
                // before the leak check and frees ID 7 for the next row.
                EXPECT_EQ(veldir_delete_request(7), 0);
            }
            // The callback released the context it was handed, and all it made.
            if (!c.context) FreeActionContext(static_cast<ACTION_CONTEXT *>(context));
            // Measured from before the request, so neither its record nor its context may remain,
            // whether it was answered or deleted.
            EXPECT_EQ(slab_live_blocks(), live) << veldir_test::LiveBlocks();
        }
        // The server is reported anew for each kind, so it is withdrawn here.
        DeviceRemoved(kServer);
    }
}

}  // namespace

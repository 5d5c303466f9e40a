// The whole exchange with every allocation failing in turn (exhaustion.h):
// the client starts, a server appears, a browse, a search and a title search
// go out and are answered (two of them with a 50-object document), the server
// leaves and the client stops. For every k, failing the k-th allocation once,
// or from there on, must crash nothing, leak nothing, and leave each request
// either refused at its call or answered exactly once.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>

#include "cases.h"
#include "client_fixture.h"
#include "exhaustion.h"
#include "fake_upnp.h"
#include "veldir.h"

namespace {

using veldir_test::Handle;

const UPNPAPI_HANDLE kServer = Handle(1);
constexpr char kUdn[] = "uuid:oom";
constexpr int kRequests = 3;

// Answers per request identifier (1 to kRequests), from the stack's threads.
std::mutex answers_mutex;
int answers[kRequests + 1];

void Count(int, uintptr_t requestID, const char *, const char *, BrowseResult *, void *) {
    std::lock_guard<std::mutex> lock(answers_mutex);
    if (requestID >= 1 && requestID <= kRequests) ++answers[requestID];
}
void Added(const char *, const char *, const char *, uintptr_t, void *) {}
void Removed(const char *, void *) {}

// The out-arguments that the captured minidlna answer carries, with its five
// tracks repeated ten times.
fake_upnp::OutArgs FiftyObjects() {
    std::string http =
        veldir_test::ReadCase("servers/minidlna/soap/20-browse-children-album-rock.http");
    size_t start = http.find("<Result>") + 8;
    std::string result = http.substr(start, http.find("</Result>") - start);
    size_t first = result.find("&lt;item ");
    size_t end = result.rfind("&lt;/DIDL-Lite&gt;");
    std::string items = result.substr(first, end - first);
    std::string document = result.substr(0, first);
    for (int i = 0; i < 10; ++i) document += items;
    document += result.substr(end);
    return fake_upnp::Answer(document, 50, 50);
}

struct Outcome {
    int returned[kRequests + 1];
    int answered[kRequests + 1];
    size_t pending;  // requests left once every action was answered
};

size_t PendingRequests() {
    size_t pending = 0;
    veldir_lock();
    for (MEDIA_REQUEST *r = veldir_client.request_list; r != nullptr; r = r->next) ++pending;
    veldir_unlock();
    return pending;
}

// One run of the exchange. Every accepted action is answered, as a stack
// would (on the calling thread: the sweep runs the exchange some 20,000
// times); the server's departure answers whatever is still pending.
Outcome RunExchange(const fake_upnp::OutArgs &fifty) {
    fake_upnp::Reset();
    {
        std::lock_guard<std::mutex> lock(answers_mutex);
        for (int &a : answers) a = 0;
    }
    Outcome outcome{};
    veldir_init_ex(Added, Removed, Count, Count, nullptr, 0, 1, nullptr);
    fake_upnp::Description desc;
    desc.udn = kUdn;
    UPNPAPI_DEVICE_DESC record = desc.Record();
    fake_upnp::AddDevice(kServer, &record);

    outcome.returned[1] = veldir_browse_ex(1, kUdn, "1$7$0", 0, 50, BROWSE_SORT_TRACK, nullptr);
    outcome.returned[2] =
        veldir_search(2, kUdn, "0", SEARCH_TYPE_AUDIO_ANY, "Tom \"&\" <Jerry>", 0, 50, nullptr);
    outcome.returned[3] = veldir_music_title_search(3, kUdn, "0", "Tom & Jerry", "Ann \\ Band",
                                                    "Rock", 0, 0, nullptr);
    for (size_t index : fake_upnp::Unanswered()) {
        bool title = fake_upnp::Action(index).Arg("RequestedCount") == "0";
        fake_upnp::Respond(index, 0, title ? fake_upnp::Answer("", 0, 0) : fifty);
    }
    outcome.pending = PendingRequests();
    fake_upnp::RemoveDevice(kServer);
    veldir_deinit(nullptr);

    std::lock_guard<std::mutex> lock(answers_mutex);
    for (int i = 1; i <= kRequests; ++i) outcome.answered[i] = answers[i];
    return outcome;
}

// What is wrong with one run, or "" when nothing is.
std::string Check(const Outcome &outcome) {
    std::ostringstream problems;
    for (int i = 1; i <= kRequests; ++i) {
        bool refused = outcome.returned[i] == -1 && outcome.answered[i] == 0;
        bool answered = outcome.returned[i] == 0 && outcome.answered[i] == 1;
        if (!refused && !answered)
            problems << " request " << i << " returned " << outcome.returned[i]
                     << " and was answered " << outcome.answered[i] << " times;";
    }
    // The answer of an action reaches its request, also when it cannot be
    // read: the server's departure must not be what answers it.
    if (outcome.pending != 0) problems << " " << outcome.pending << " requests left unanswered;";
    return problems.str();
}

class ExchangeOomTest : public veldir_test::LeakChecked {
  protected:
    // Fails allocation k of the exchange, once or from k on, for every k of
    // part `part` of `parts` (the sweep is split so that each process stays
    // well within its time limit under the sanitizers).
    void Sweep(bool persistent, unsigned long part, unsigned long parts) {
        const fake_upnp::OutArgs fifty = FiftyObjects();
        Outcome outcome{};
        veldir_test::Scenario exchange;
        exchange.run = [&] { outcome = RunExchange(fifty); };
        exchange.check = [&](const veldir_test::Injected &injected) {
            const std::string problems = Check(outcome);
            EXPECT_EQ(problems, "");
            if (!injected.Any()) {
                for (int i = 1; i <= kRequests; ++i) EXPECT_EQ(outcome.returned[i], 0);
            }
            if (!problems.empty()) {
                for (uintptr_t id = 1; id <= kRequests; ++id) veldir_delete_request(id);
            }
        };
        veldir_test::Sweep sweep;
        sweep.transient = !persistent;
        sweep.persistent = persistent;
        sweep.part = part;
        sweep.parts = parts;
        EXPECT_GT(veldir_test::Exhaust(exchange, sweep), 1000u) << "the answers were not read";
    }
};

TEST_F(ExchangeOomTest, EachOfTheFirstHalfFailingOnceLeavesEveryRequestRefusedOrAnsweredOnce) {
    Sweep(false, 0, 2);
}
TEST_F(ExchangeOomTest, EachOfTheSecondHalfFailingOnceLeavesEveryRequestRefusedOrAnsweredOnce) {
    Sweep(false, 1, 2);
}
TEST_F(ExchangeOomTest, FailingFromEachOfTheFirstHalfOnLeavesEveryRequestRefusedOrAnsweredOnce) {
    Sweep(true, 0, 2);
}
TEST_F(ExchangeOomTest, FailingFromEachOfTheSecondHalfOnLeavesEveryRequestRefusedOrAnsweredOnce) {
    Sweep(true, 1, 2);
}

}  // namespace

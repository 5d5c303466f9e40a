// Whole exchanges captured from real servers, replayed through the library:
// the application's call must send the captured request, and the captured
// answer, delivered on a thread of the fake stack, must reach the
// application's callback as records, after which nothing is left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cases.h"
#include "client_fixture.h"
#include "fake_upnp.h"
#include "slab.h"
#include "veldir.h"

namespace {

using fake_upnp::OutArgs;
using ::testing::ElementsAreArray;
using veldir_test::Handle;
using Args = std::vector<std::pair<std::string, std::string>>;

// Replays captured SOAP exchanges against the library in both directions. ReadRequest and
// ReadAnswer cut the captured text into arguments through ChildrenOf; the test then runs a case's
// call, compares what the fake stack recorded with the captured request, and hands back the
// captured answer on another thread. See turns what the callback receives into lines of text in
// `seen`, which that thread shares with the test under seen_mutex. The client must be started and
// the server reported, as SetUp does, before a case can run.
const UPNPAPI_HANDLE kServer = Handle(1);
constexpr char kUdn[] = "uuid:captured";
char kUser[] = "user";

// The children of the element that starts at `from` ("<u:Browse ...>"): each
// "<Name>value</Name>", the value exactly as it stands in the XML.
Args ChildrenOf(const std::string &xml, size_t from) {
    // The whole text between '<' and '>' is taken as the name and used again to find the closing
    // tag, so the children must carry no attributes. Markup inside a value does no harm while it
    // is escaped, because then no raw '<' comes before the closing tag.
    Args children;
    size_t at = xml.find('>', from) + 1;
    for (;;) {
        at = xml.find('<', at);
        // A closing tag where a child could begin is the parent's own, so the list is complete. A
        // parent without children gives an empty list.
        if (at == std::string::npos || xml.compare(at, 2, "</") == 0) break;
        size_t name_end = xml.find('>', at);
        std::string name = xml.substr(at + 1, name_end - at - 1);
        size_t close = xml.find("</" + name + ">", name_end);
        children.emplace_back(name, xml.substr(name_end + 1, close - name_end - 1));
        // Steps over "</", the name and ">": for ObjectID that is 8 + 3 = 11 characters, which
        // leaves `at` just behind the closing tag.
        at = close + name.size() + 3;
    }
    return children;
}

struct Request {
    std::string action;
    Args args;
};
// The action name runs from behind the three characters of "<u:" to the first space, so the
// element must have an attribute, such as its namespace, after the name: "<u:Browse xmlns:u=..."
// gives "Browse".
Request ReadRequest(const std::string &xml) {
    size_t start = xml.find("<u:");
    size_t name_end = xml.find(' ', start);
    return {xml.substr(start + 3, name_end - start - 3), ChildrenOf(xml, start)};
}

// What a stack hands the response callback for a captured HTTP answer: the
// out-arguments of a 200, or the errorCode of a fault.
struct Answer {
    // Stays 0 for a 200. For a fault it holds the errorCode, and the other fields keep their empty
    // defaults.
    int status = 0;
    OutArgs out;
    int numberReturned = 0;
    int totalMatches = 0;
};
Answer ReadAnswer(const std::string &http) {
    Answer answer;
    if (http.compare(0, 12, "HTTP/1.1 200") != 0) {
        size_t code = http.find("<errorCode>");
        // 11 is the length of "<errorCode>", and atoi stops at the next '<', so
        // "<errorCode>701</errorCode>" gives 701.
        answer.status = std::atoi(http.c_str() + code + 11);
        return answer;
    }
    for (const auto &[name, value] : ChildrenOf(http, http.find("<u:"))) {
        answer.out.push_back({name, value});
        // The two counts are also kept as numbers for the test's own check; the library still gets
        // them as text among the out-arguments.
        if (name == "NumberReturned") answer.numberReturned = std::atoi(value.c_str());
        if (name == "TotalMatches") answer.totalMatches = std::atoi(value.c_str());
    }
    return answer;
}

// What the application's callback saw: one line for the call, one per record.
std::mutex seen_mutex;
std::vector<std::string> seen;
std::thread::id callback_thread;

// Writes everything down as text during the call, because the records are released afterwards and
// the test looks only once the callback has returned. The call's line comes first and the records
// follow in list order.
void See(const char *kind, int status, uintptr_t requestID, const char *objectID,
         BrowseResult *result, void *userData) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    callback_thread = std::this_thread::get_id();
    std::string line = std::string(kind) + " " + std::to_string(status) +
                       " id=" + std::to_string(requestID) + " " + objectID + " " +
                       veldir_test::Label(userData);
    if (result != nullptr)
        line += " returned=" + std::to_string(result->numberReturned) +
                " total=" + std::to_string(result->totalMatches);
    seen.push_back(line);
    // An error brings no result, so the loop has nothing to walk and only the call's line is
    // written, as in "browse 701 id=7 no-such-object-id user".
    for (BrowseResultObject *e = result != nullptr ? result->list : nullptr; e; e = e->next) {
        // The same pointer is read first as the common MEDIA_OBJECT, for the title, and then as
        // the fuller record that e->type names. The type must be checked before the second cast.
        const auto *object = static_cast<const MEDIA_OBJECT *>(e->object);
        std::string record = std::to_string(e->type) + " " + object->title;
        if (e->type == BRO_TYPE_CONTAINER) {
            const auto *c = static_cast<const MEDIA_CONTAINER *>(e->object);
            record += " (" + veldir_test::Text(c->childCount) + ")";
        } else if (e->type == BRO_TYPE_MUSIC_TRACK) {
            const auto *t = static_cast<const MEDIA_MUSIC_TRACK *>(e->object);
            // A track may come without resources; the null is then passed on to Text instead of
            // being followed.
            record += " #" + veldir_test::Text(t->originalTrackNumber) + " by " +
                      veldir_test::Text(t->artist) + " on " + veldir_test::Text(t->album) + " at " +
                      veldir_test::Text(object->resources ? object->resources->url : nullptr);
        }
        seen.push_back(record);
    }
}
void SeeBrowse(int status, uintptr_t requestID, const char *, const char *objectID,
               BrowseResult *result, void *userData) {
    See("browse", status, requestID, objectID, result, userData);
}
void SeeSearch(int status, uintptr_t requestID, const char *, const char *objectID,
               BrowseResult *result, void *userData) {
    See("search", status, requestID, objectID, result, userData);
}

struct ExchangeCase {
    const char *capture;  // tests/cases/servers/<capture>.{request.xml,http}
    std::function<int()> call;
    // The exact lines See must produce, the call's line first.
    std::vector<std::string> seen;
};

// rygel names each resource by a base64 text of the item's id.
std::string Rygel(const char *id) {
    return std::string("http://127.0.0.2:49160/MediaExport/i/") + id + "/res/primary_http.mp3";
}

// The lines expected for the same five tracks from any of the servers; only the call's line and
// the URLs differ. `urls` must hold at least five entries in track order. The titles are written
// decoded, so a level of escaping left over or removed too often shows as a difference.
std::vector<std::string> AlbumRock(const std::string &head, const std::vector<std::string> &urls) {
    const char *titles[] = {"Intro & Overture", "Less <than> More", "She said \"Hello\"",
                            "Don't Stop", "Tom & Jerry"};
    std::vector<std::string> lines{head};
    for (int i = 0; i < 5; ++i)
        lines.push_back(std::string("4 ") + titles[i] + " #" + std::to_string(i + 1) +
                        " by Ann & The Band on Rock & Roll <Live> at " + urls[i]);
    return lines;
}

// The cases run in this order within one started client, each with its own request identifier. The
// last one is a fault, so it expects the call's line and no records.
const ExchangeCase kCases[] = {
    {"minidlna/soap/08-browse-children-0",
     [] { return veldir_browse_ex(1, kUdn, "0", 0, 0, 0, kUser); },
     {"browse 0 id=1 0 user returned=4 total=4", "2 Browse Folders (4)", "2 Music (7)",
      "2 Pictures (5)", "2 Video (3)"}},
    {"minidlna/soap/20-browse-children-album-rock",
     [] { return veldir_browse_ex(2, kUdn, "1$7$0", 0, 0, 0, kUser); },
     AlbumRock(
         "browse 0 id=2 1$7$0 user returned=5 total=5",
         {"http://127.0.0.2:8200/MediaItems/25.mp3", "http://127.0.0.2:8200/MediaItems/31.mp3",
          "http://127.0.0.2:8200/MediaItems/32.mp3", "http://127.0.0.2:8200/MediaItems/33.mp3",
          "http://127.0.0.2:8200/MediaItems/34.mp3"})},
    {"gerbera/soap/20-browse-children-album-rock",
     [] { return veldir_browse_ex(3, kUdn, "18", 0, 0, 0, kUser); },
     AlbumRock("browse 0 id=3 18 user returned=5 total=5",
               {"http://127.0.0.2:49152/content/media/object_id/53/res_id/0/ext/file.mp3",
                "http://127.0.0.2:49152/content/media/object_id/44/res_id/0/ext/file.mp3",
                "http://127.0.0.2:49152/content/media/object_id/19/res_id/0/ext/file.mp3",
                "http://127.0.0.2:49152/content/media/object_id/62/res_id/0/ext/file.mp3",
                "http://127.0.0.2:49152/content/media/object_id/71/res_id/0/ext/file.mp3"})},
    {"rygel/soap/20-browse-children-album-rock",
     [] {
         return veldir_browse_ex(4, kUdn, "virtual-container:192a8eb81ecd13a9ca32e3fca1d00818", 0,
                                 0, 0, kUser);
     },
     AlbumRock("browse 0 id=4 virtual-container:192a8eb81ecd13a9ca32e3fca1d00818 user returned=5 "
               "total=5",
               {Rygel("dmlydHVhbC1pZDoxOTJhOGViODFlY2QxM2E5Y2EzMmUzZmNhMWQwMDgxODowY2IyZDgzNTVkMDQz"
                      "OTNjNzQ4MjU4YTNjMTc4MzU1Mg%3D%3D"),
                Rygel("dmlydHVhbC1pZDoxOTJhOGViODFlY2QxM2E5Y2EzMmUzZmNhMWQwMDgxODplNGIzOTFkOWMxZDY2"
                      "ZDkxNjZmYTFhMDEzZDNmOTc3ZQ%3D%3D"),
                Rygel("dmlydHVhbC1pZDoxOTJhOGViODFlY2QxM2E5Y2EzMmUzZmNhMWQwMDgxODoyOGQ2YWU1NWQ2ZjEy"
                      "MjQ3NmIyNzdhYzhiYjdhMGEyYw%3D%3D"),
                Rygel("dmlydHVhbC1pZDoxOTJhOGViODFlY2QxM2E5Y2EzMmUzZmNhMWQwMDgxODpmOTZiMmI5YjBlOGFm"
                      "MGI0NzkxOTc2OGU4ODlhYmU3OA%3D%3D"),
                Rygel("dmlydHVhbC1pZDoxOTJhOGViODFlY2QxM2E5Y2EzMmUzZmNhMWQwMDgxODo1YTMyZTFhMzdlMmUz"
                      "NWUxNmQxNzNmOTE3ZjJmNzRjNg%3D%3D")})},
    {"minidlna/soap/40-search-audio-title-Tom",
     [] { return veldir_search(5, kUdn, "0", SEARCH_TYPE_AUDIO_TITLE, "Tom", 0, 0, kUser); },
     {"search 0 id=5 0 user returned=1 total=1",
      "4 Tom & Jerry #5 by Ann & The Band on Rock & Roll <Live> at "
      "http://127.0.0.2:8200/MediaItems/34.mp3"}},
    {"rygel/soap/40-search-audio-title-Tom",
     [] { return veldir_search(6, kUdn, "0", SEARCH_TYPE_AUDIO_TITLE, "Tom", 0, 0, kUser); },
     {"search 0 id=6 0 user returned=1 total=1",
      "4 Tom & Jerry #5 by Ann & The Band on Rock & Roll <Live> at " +
          Rygel("NWEzMmUxYTM3ZTJlMzVlMTZkMTczZjkxN2YyZjc0YzY%3D")}},
    {"minidlna/soap/76-err-browse-children-unknown-id",
     [] { return veldir_browse_ex(7, kUdn, "no-such-object-id", 0, 0, 0, kUser); },
     {"browse 701 id=7 no-such-object-id user"}},
};

class ExchangeTest : public veldir_test::ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        seen.clear();
        // The second 0 selects the asynchronous stop; both result callbacks are set because the
        // cases browse and search.
        ASSERT_EQ(Start(0, 0, SeeBrowse, SeeSearch), 0);
        // The server is reported from a thread other than the test's, and the join makes sure it
        // is registered before the first call looks up its UDN.
        std::thread([] { Report(kServer, kUdn); }).join();
    }
};

// Each round takes its baselines, makes the call, checks what was sent, delivers the answer and
// then checks what is left. The baselines must come before the call, which itself registers a
// request and adds an action.
TEST_F(ExchangeTest, ACapturedAnswerReachesTheApplicationAsRecordsAndIsThenReleased) {
    for (const ExchangeCase &c : kCases) {
        SCOPED_TRACE(c.capture);
        const std::string base = std::string("servers/") + c.capture;
        const Request request = ReadRequest(veldir_test::ReadCase(base + ".request.xml"));
        const Answer answer = ReadAnswer(veldir_test::ReadCase(base + ".http"));
        seen.clear();
        size_t live = slab_live_blocks();
        size_t index = fake_upnp::ActionCount();

        // Stops the test on failure, because without a sent action there is nothing at `index` to
        // read or answer.
        ASSERT_EQ(c.call(), 0);
        fake_upnp::ActionCall call = fake_upnp::Action(index);
        EXPECT_EQ(call.action, request.action);
        // Order counts as well as content, since both sides are lists of name and value pairs.
        EXPECT_EQ(call.args, request.args);

        EXPECT_EQ(fake_upnp::RespondOnThread(index, answer.status, answer.out),
                  answer.status == 0 ? 0 : answer.status);
        // Taken only now because See locks the same mutex on the answering thread; holding it
        // during the delivery would block the callback.
        std::lock_guard<std::mutex> lock(seen_mutex);
        EXPECT_NE(callback_thread, std::this_thread::get_id());
        EXPECT_THAT(seen, ElementsAreArray(c.seen));
        // The counts are the answer's own.
        if (answer.status == 0) {
            // One line for the call plus one for each record: four returned containers make five
            // lines.
            EXPECT_EQ(seen.size(), size_t(answer.numberReturned) + 1);
            EXPECT_NE(seen[0].find(" returned=" + std::to_string(answer.numberReturned) +
                                   " total=" + std::to_string(answer.totalMatches)),
                      std::string::npos);
        }
        // The baseline dates from before the call, so this covers the request as well as whatever
        // was built from the answer.
        EXPECT_EQ(slab_live_blocks(), live) << veldir_test::LiveBlocks();
        EXPECT_THAT(PendingRequestIDs(), ::testing::IsEmpty());
    }
}

}  // namespace

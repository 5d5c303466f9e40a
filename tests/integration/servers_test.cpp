// libveldir.so.1 on the real stack against minidlna, gerbera and rygel, each
// serving a library that the test generates, inside this process's private
// network namespace (ctest runs the program through tests/netns-run.sh).
// The records are checked against the library's manifest.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "library_session.h"
#include "server_fixture.h"
#include "servers.h"
#include "test_support.h"
#include "veldir.h"

namespace veldir_it {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The paging tests count on this number. Pages of 7 give starts 0, 7, 14, 21, 28 and 35, so six
// pages with 5 tracks in the last. The album tests write the ten tracks per album as a literal, so
// a new value here has to keep the albums at ten.
constexpr int kTracks = 40;  // four albums of ten; the second one FLAC
constexpr auto kDiscovery = 30s;
constexpr auto kAnswer = 30s;
// The status of an action that the stack stopped before its answer came
// (UPNPAPI_E_SHUTDOWN of the platform's stack).
constexpr int kStackShutdown = -206;

// The library and one running server of each kind, shared by the tests of a
// process; tests that stop, freeze or restart a server start their own.
struct Shared {
    // Declared before servers on purpose: members are destroyed in reverse order, so every server
    // stops before the folder it serves is removed.
    std::unique_ptr<MediaLibrary> library;
    // Not empty means that generating has failed once. Library then hands out the same error
    // instead of trying again for each test.
    std::string library_error;
    std::map<ServerKind, std::unique_ptr<MediaServer>> servers;
    // One slot per kind, so that a kind that failed to start fails its own tests at once while the
    // other kinds go on.
    std::map<ServerKind, std::string> errors;
};
// A function-local static is built at the first call and destroyed when the process exits. That
// exit is what ends the shared servers and removes the library, as no test does it.
Shared &State() {
    static Shared s;
    return s;
}
// One client session for the whole process. Tests start it, mostly through Connect, and
// ServerTest::TearDown stops it, so each test sees a client that it started itself.
LibrarySession &Session() {
    static LibrarySession session;
    return session;
}

// Generates on the first call only. Later calls return the same library, or nullptr with the
// remembered error. The error is written on every path, and is empty on success.
const MediaLibrary *Library(std::string *error) {
    Shared &s = State();
    if (!s.library && s.library_error.empty()) {
        s.library = MediaLibrary::Generate(kTracks, &s.library_error);
        // A failure without a message would leave both fields empty and make the next call
        // generate all over again, so some text is put in.
        if (!s.library && s.library_error.empty()) s.library_error = "no library";
    }
    *error = s.library_error;
    return s.library.get();
}

// The same pattern as Library, per kind. Looking a kind up with [] creates an empty entry, which
// reads as "not tried yet". The pointer stays owned by State, so callers must not delete it, and a
// test that stops or freezes this server would spoil it for the tests after it.
MediaServer *SharedServer(ServerKind kind, std::string *error) {
    Shared &s = State();
    if (!s.servers[kind] && s.errors[kind].empty()) {
        // The library's error goes into this kind's slot. When the library is fine the slot is
        // written empty and is free for Start to fill; when it is not, no server is started.
        const MediaLibrary *library = Library(&s.errors[kind]);
        if (library) s.servers[kind] = MediaServer::Start(kind, *library, &s.errors[kind]);
    }
    *error = s.errors[kind];
    return s.servers[kind].get();
}

std::string Lower(std::string s) {
    // Works byte by byte. The cast matters because tolower is undefined for negative values, which
    // the bytes of UTF-8 letters are where char is signed. In the C locale those bytes stay as
    // they are, so only ASCII letters are folded.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The track number of originalTrackNumber: "7", or "7/10" as gerbera passes
// the ID3 TRCK frame on. -1 when it is neither.
int TrackNumber(const std::optional<std::string> &text) {
    // Checked before strtol, which would itself accept leading blanks and a sign: " 7" and "-7"
    // both give -1 here.
    if (!text || text->empty() || !std::isdigit(static_cast<unsigned char>((*text)[0]))) return -1;
    char *end = nullptr;
    long n = std::strtol(text->c_str(), &end, 10);
    // Keeps the later cast to int in range. On overflow strtol returns LONG_MAX, which ends here
    // too.
    if (n > 100000) return -1;
    if (*end == '\0') return static_cast<int>(n);
    // Only a slash with something after it may follow the number: "7/" and "7 of 10" are both
    // refused.
    if (*end != '/' || end[1] == '\0') return -1;
    // The total has to be digits to its end but is not used: "7/10" gives 7, "7/x" gives -1.
    for (const char *c = end + 1; *c != '\0'; ++c)
        if (!std::isdigit(static_cast<unsigned char>(*c))) return -1;
    return static_cast<int>(n);
}

// "H:MM:SS.fff" or "HH:MM:SS.f" in seconds; -1 when it is not a duration.
double Seconds(const std::optional<std::string> &text) {
    if (!text) return -1;
    int h = 0, m = 0;
    double s = 0;
    // All three fields have to be read, so "3:25" gives -1 while "0:03:25.500" gives 0 + 180 +
    // 25.5 = 205.5. Since -1 is far from any real length, a missing duration fails the EXPECT_NEAR
    // checks of the callers.
    if (sscanf(text->c_str(), "%d:%d:%lf", &h, &m, &s) != 3) return -1;
    return h * 3600 + m * 60 + s;
}

std::string MimeOf(const std::optional<std::string> &protocol_info) {
    if (!protocol_info) return "";
    // "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3..." - the third field.
    size_t a = protocol_info->find(':');
    // Fewer than two colons means that there is no third field, and the result is empty.
    if (a == std::string::npos) return "";
    a = protocol_info->find(':', a + 1);
    if (a == std::string::npos) return "";
    size_t b = protocol_info->find(':', a + 1);
    // In "http-get:*:audio/mpeg:*" the second colon is at 10 and the third at 21, so 21 - 10 - 1 =
    // 10 characters are taken from index 11: "audio/mpeg". Without a third colon the rest of the
    // text is the type.
    return protocol_info->substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

// A record without a title still takes a place in the result, so sizes agree with the records and
// the gap shows up in failure messages.
std::vector<std::string> Titles(const std::vector<Record> &records) {
    std::vector<std::string> out;
    for (const auto &r : records) out.push_back(r.title.value_or("(none)"));
    return out;
}

// For comparisons where order does not count but repeats do: a title returned twice makes the sets
// differ, which a plain set would hide.
std::multiset<std::string> TitleSet(const std::vector<Record> &records) {
    // Kept in a variable because begin and end must come from the same vector; two calls of Titles
    // would give iterators into two different ones.
    auto t = Titles(records);
    return {t.begin(), t.end()};
}

class ServerTest : public ServerKindTest {
  protected:
    void SetUp() override {
        ServerKindTest::SetUp();
        // A skip in the base class's SetUp only returns from that function. Without this line a
        // kind that cannot run here would still have a library generated for it.
        if (IsSkipped()) return;
        std::string error;
        library_ = Library(&error);
        // A fatal failure in SetUp keeps googletest from running the test body, so the tests may
        // use library_ without checking it.
        ASSERT_NE(library_, nullptr) << error;
    }

    void TearDown() override {
        // googletest runs TearDown also after a failed or skipped SetUp and after a fatal failure
        // in the body, so the shared session is stopped however the test ended.
        Session().Stop();
        ServerKindTest::TearDown();
    }

    // The shared server, started on first use.
    MediaServer *Server() {
        std::string error;
        MediaServer *server = SharedServer(GetParam(), &error);
        // Fatal assertions need a function that returns void, so this one only records the
        // failure. The callers end the test with their own ASSERT_NE.
        EXPECT_NE(server, nullptr) << error;
        return server;
    }

    // Starts the client and waits until the server is announced: through
    // SSDP (stack_option 1 lets the stack use the loopback interface, where
    // minidlna and rygel serve), through the server's description URL, or
    // both.
    std::optional<DeviceEvent> Connect(const MediaServer &server, bool ssdp, bool url) {
        // Option 1 goes with ssdp and option 0 without it. With 0 a server on the loopback
        // interface is out of the stack's reach unless its URL is given.
        if (!Session().Start(ssdp ? 1 : 0)) {
            ADD_FAILURE() << "veldir_init_ex refused to start";
            return std::nullopt;
        }
        if (url) veldir_set_additional_search_urls(server.description_url().c_str());
        // Waits for this one UDN. The shared servers of the other kinds may be running in the same
        // namespace, and their announcements must not count.
        auto event = Session().WaitForDevice(server.udn(), true, kDiscovery);
        if (!event)
            ADD_FAILURE() << server.traits().name << " (" << server.udn()
                          << ") was not announced in time";
        return event;
    }

    // A connected shared server, or nullptr with the failure recorded.
    MediaServer *Ready() {
        // Connects over both ways at once, since the tests that use it are about browsing and
        // searching and not about how the server was found. The failure is recorded by Server or
        // Connect, so a caller only has to check for nullptr.
        MediaServer *server = Server();
        if (server == nullptr || !Connect(*server, true, true)) return nullptr;
        return server;
    }

    Answer MustBrowse(const MediaServer &server, const std::string &id, uint32_t start,
                      uint32_t count, int flags) {
        // Sends one Browse and blocks until its answer or the time limit. A missing answer is a
        // recorded failure that does not end the test; the caller then gets an empty Answer and
        // goes on with its own checks.
        auto answer = Session().BrowseAndWait(server.udn(), id, start, count, flags, kAnswer);
        EXPECT_TRUE(answer.has_value()) << "no answer to Browse " << id;
        return answer.value_or(Answer{});
    }

    // Walks from the root through containers with these titles, as an
    // application would, through the library.
    std::string FindThroughLibrary(const MediaServer &server,
                                   const std::vector<std::string> &titles) {
        // The object ID of the root is "0". Each title costs one Browse of the container found so
        // far, with count 0 for all its children, so an album path of three titles takes three
        // requests.
        std::string id = "0";
        for (const auto &title : titles) {
            Answer a = MustBrowse(server, id, 0, 0, 0);
            std::string next;
            // Only containers count, so an item that shares the title is passed over. When several
            // containers match, the last one is taken.
            for (const auto &r : a.records)
                if (r.type == BRO_TYPE_CONTAINER && r.title == title) next = r.id.value_or("");
            EXPECT_FALSE(next.empty()) << "no container \"" << title << "\" in " << id << "; found "
                                       << ::testing::PrintToString(Titles(a.records));
            // Stops here since the next round would ask for an object with an empty ID. Callers
            // test the result with empty().
            if (next.empty()) return "";
            id = next;
        }
        return id;
    }

    // Every field the manifest knows, for one music track record.
    void ExpectTrackMatchesManifest(const Record &r) {
        // The ASSERTs below leave only this function, and the caller goes on with its next record.
        // The trace names the track to which a failure belongs.
        SCOPED_TRACE("track " + r.title.value_or("(no title)"));
        EXPECT_EQ(r.type, BRO_TYPE_MUSIC_TRACK);
        // The title is the key into the manifest, so it must come back byte for byte, with markup
        // unescaped and UTF-8 intact. A title damaged on the way is found nowhere and fails here.
        const json *f = library_->ByTitle(r.title.value_or(""));
        ASSERT_NE(f, nullptr) << "a title the library does not hold";
        EXPECT_EQ(r.upnpClass, f->at("class").get<std::string>());
        EXPECT_EQ(r.artist, f->at("artist").get<std::string>());
        EXPECT_EQ(r.album, f->at("album").get<std::string>());
        EXPECT_EQ(TrackNumber(r.originalTrackNumber), f->at("track").get<int>())
            << r.originalTrackNumber.value_or("(none)");
        EXPECT_TRUE(r.id && !r.id->empty());
        EXPECT_TRUE(r.parentID.has_value());
        // Fatal, because front() on an empty vector is undefined.
        ASSERT_FALSE(r.resources.empty());
        const Resource &res = r.resources.front();
        EXPECT_NEAR(Seconds(res.duration), f->at("duration").get<double>(), 0.1)
            << "duration " << res.duration.value_or("(none)");
        // rfind with position 0 can only match at the very start, so a result of 0 means "begins
        // with". The same idiom is used for URLs and classes in the other tests.
        EXPECT_EQ(MimeOf(res.protocolInfo).rfind("audio/", 0), 0u)
            << res.protocolInfo.value_or("(none)");
        EXPECT_TRUE(res.url && res.url->rfind("http://", 0) == 0) << res.url.value_or("(none)");
        // The size is checked only when the server sends one. It arrives as text and is compared
        // as text with the manifest's number.
        if (res.size) {
            EXPECT_EQ(*res.size, std::to_string(f->at("size").get<long>()));
        }
    }

    // The manifest's title of an untagged file as this server writes it.
    std::string ServerTitle(const json &f, const MediaServer &server) {
        std::string title = f.at("title").get<std::string>();
        if (!server.traits().untagged_title_keeps_extension) return title;
        std::string path = f.at("path").get<std::string>();
        // The extension is cut from the path with its dot: title "Clip" with path "a/Clip.mp4"
        // becomes "Clip.mp4". The path must hold a dot, since substr throws when rfind finds none.
        return title + path.substr(path.rfind('.'));
    }

    const MediaLibrary *library_ = nullptr;
};

// --- discovery ---------------------------------------------------------------

TEST_P(ServerTest, IsAnnouncedBySsdp) {
    MediaServer *server = Server();
    ASSERT_NE(server, nullptr);
    // No URL is given, so the announcement can only have come through SSDP.
    auto added = Connect(*server, true, false);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->name, server->friendly_name());
    in_addr expected{};
    inet_pton(AF_INET, server->address().c_str(), &expected);
    EXPECT_EQ(added->address, static_cast<uintptr_t>(expected.s_addr));
    // An icon is optional. Where there is one, its URL is fetched as it stands, which fails if it
    // was left relative or escaped.
    if (added->icon) {
        // The best icon, absolute and unescaped, and it answers.
        std::string origin = "http://" + server->address() + ":" + std::to_string(server->port());
        // The slash after the origin matters: without it port 80 would also match a URL at port
        // 8080.
        EXPECT_EQ(added->icon->rfind(origin + "/", 0), 0u) << *added->icon;
        std::string error;
        auto icon = HttpGet(*added->icon, &error);
        ASSERT_TRUE(icon) << error;
        EXPECT_EQ(icon->status, 200);
    }
    // Announced once, however many NOTIFYs and M-SEARCH answers came; again
    // only after a departure (rygel says byebye for everything once it has
    // started, then alive again).
    std::this_thread::sleep_for(1s);
    std::string events;
    // Follows the events of this server as a switch. An "added" is only right while absent and a
    // "removed" only while present: added, removed, added passes, while a second added in a row
    // fails. The server has to be present at the end.
    bool present = false;
    for (const auto &d : Session().Devices()) {
        if (d.udn != server->udn()) continue;
        events += std::string(d.added ? "added \"" + d.name + "\"\n" : "removed\n");
        EXPECT_NE(d.added, present) << events;
        present = d.added;
    }
    EXPECT_TRUE(present) << events;
}

TEST_P(ServerTest, IsFoundThroughAnAdditionalSearchUrl) {
    MediaServer *server = Server();
    ASSERT_NE(server, nullptr);
    // Without stack_option the stack stays off the loopback interface, where
    // minidlna's and rygel's SSDP is; gerbera's veth pair is kept from
    // multicast meanwhile: only the URL can find them.
    std::string error;
    ASSERT_TRUE(server->KeepSsdpFromTheStack(true, &error)) << error;
    auto added = Connect(*server, false, true);
    // Undone before the assertion on added. That one leaves the test when it fails, and the shared
    // server would stay hidden from the later tests.
    EXPECT_TRUE(server->KeepSsdpFromTheStack(false, &error)) << error;
    ASSERT_TRUE(added);
    EXPECT_EQ(added->name, server->friendly_name());
    in_addr expected{};
    inet_pton(AF_INET, server->address().c_str(), &expected);
    EXPECT_EQ(added->address, static_cast<uintptr_t>(expected.s_addr));
    // The server found this way answers like any other.
    Answer root = MustBrowse(*server, "0", 0, 0, 0);
    EXPECT_EQ(root.status, 0);
    // Compares the number of children only; BrowsesTheRoot checks their titles.
    EXPECT_EQ(root.records.size(), server->traits().root_titles.size());
}

TEST_P(ServerTest, IsAnnouncedByItsNotifyWhenItStartsAndAgainAfterARestart) {
    // The client runs first and its M-SEARCHes are over before the server
    // starts: only the server's own NOTIFY can announce it. It then comes
    // back with the same UDN on another port.
    std::string error;
    ASSERT_TRUE(PrepareNetwork(GetParam(), &error)) << error;
    ASSERT_TRUE(Session().Start(1));
    std::this_thread::sleep_for(4s);
    auto first = MediaServer::Start(GetParam(), *library_, &error);
    ASSERT_NE(first, nullptr) << error;
    const std::string udn = first->udn();
    ASSERT_TRUE(Session().WaitForDevice(udn, true, kDiscovery)) << Session().Timeline();
    EXPECT_EQ(MustBrowse(*first, "0", 0, 0, 0).status, 0);

    // The server is stopped but the object is kept, because its port is compared with the new one
    // further down.
    first->Stop();
    ASSERT_TRUE(Session().WaitForDevice(udn, false, kDiscovery)) << Session().Timeline();
    // Marks the point after the departure. The event list already holds an "added" for this UDN,
    // and the wait below must be met by a later one.
    long gone = Session().seq();
    auto again = MediaServer::Start(GetParam(), *library_, &error, std::chrono::seconds(240), udn);
    ASSERT_NE(again, nullptr) << error;
    // With the old port a Browse could succeed on a stale control URL, and the last part of the
    // test would prove nothing.
    ASSERT_NE(again->port(), first->port());
    ASSERT_TRUE(Session().WaitForDevice(udn, true, kDiscovery, gone))
        << "not announced again; events:\n"
        << Session().Timeline();
    // Asked at its new port.
    Answer root = MustBrowse(*again, "0", 0, 0, 0);
    EXPECT_EQ(root.status, 0);
    EXPECT_EQ(root.records.size(), again->traits().root_titles.size());
}

// --- browsing ----------------------------------------------------------------

TEST_P(ServerTest, BrowsesTheRoot) {
    MediaServer *server = Ready();
    ASSERT_NE(server, nullptr);
    Answer a = MustBrowse(*server, "0", 0, 0, 0);
    ASSERT_EQ(a.status, 0);
    // A Browse with count 0 asks for all children, which is why the number returned and the total
    // must both equal the number of records below.
    ASSERT_TRUE(a.has_result);
    EXPECT_EQ(a.udn, server->udn());
    EXPECT_EQ(a.object_id, "0");
    const auto &expected = server->traits().root_titles;
    // The order of the root's children is left open by the traits, so they are compared as
    // multisets.
    EXPECT_EQ(TitleSet(a.records), std::multiset<std::string>(expected.begin(), expected.end()));
    EXPECT_EQ(a.number_returned, static_cast<int>(a.records.size()));
    EXPECT_EQ(a.total_matches, static_cast<int>(a.records.size()));
    EXPECT_EQ(a.starting_index, 0);
    EXPECT_EQ(a.requested_count, 0);
    for (const auto &r : a.records) {
        SCOPED_TRACE(r.title.value_or("(no title)"));
        EXPECT_EQ(r.type, BRO_TYPE_CONTAINER);
        EXPECT_EQ(r.parentID, "0");
        EXPECT_TRUE(r.childCount.has_value());
        EXPECT_EQ(r.upnpClass.value_or("").rfind("object.container", 0), 0u);
    }
}

TEST_P(ServerTest, PagesThroughEveryTrackSortedByTitle) {
    MediaServer *server = Ready();
    ASSERT_NE(server, nullptr);
    std::string all = FindThroughLibrary(*server, server->traits().all_audio);
    ASSERT_FALSE(all.empty());

    // The whole list in a single answer. It is checked against the manifest first and then serves
    // as the reference for the paged walk.
    Answer whole = MustBrowse(*server, all, 0, kTracks, BROWSE_SORT_TITLE);
    ASSERT_EQ(whole.status, 0);
    ASSERT_EQ(whole.records.size(), static_cast<size_t>(kTracks));
    std::multiset<std::string> expected;
    for (const json *f : library_->Files("object.item.audioItem"))
        expected.insert(f->at("title").get<std::string>());
    // Compares every title with its count, so a missing, doubled or foreign track shows up before
    // the fields are checked one by one.
    EXPECT_EQ(TitleSet(whole.records), expected);
    for (const auto &r : whole.records) ExpectTrackMatchesManifest(r);

    // The servers' collations differ beyond ASCII; titles that are plain
    // ASCII letters must come in order, ignoring case.
    std::vector<std::string> ascii;
    for (const auto &t : Titles(whole.records))
        if (std::all_of(t.begin(), t.end(),
                        [](unsigned char c) { return std::isalnum(c) || c == ' '; }))
            ascii.push_back(Lower(t));
    // Holds only titles made of ASCII letters, digits and spaces. One like "Don't Stop" is left
    // out for its apostrophe, just as the accented ones are.
    EXPECT_TRUE(std::is_sorted(ascii.begin(), ascii.end())) << ::testing::PrintToString(ascii);

    // Pages of 7, advanced by what came back, give the same sequence.
    std::vector<std::string> paged;
    // Read after the large Browse, so that only the connections opened during the paged walk are
    // counted.
    long opens = TcpActiveOpens();
    int pages = 0;
    // There is no step in the loop header: start moves by the number of records that came back.
    // The fatal check for an empty page below keeps this from running forever.
    for (uint32_t start = 0; start < static_cast<uint32_t>(kTracks);) {
        Answer page = MustBrowse(*server, all, start, 7, BROWSE_SORT_TITLE);
        ASSERT_EQ(page.status, 0) << "page at " << start;
        EXPECT_EQ(page.starting_index, static_cast<int>(start));
        EXPECT_EQ(page.requested_count, 7);
        EXPECT_EQ(page.number_returned, static_cast<int>(page.records.size()));
        EXPECT_EQ(page.total_matches, kTracks);
        ASSERT_FALSE(page.records.empty()) << "empty page at " << start;
        // Every page has to be full except the last: at start 35 it is min(7, 40 - 35) = 5. The
        // difference is unsigned but cannot wrap, as the loop condition keeps start below kTracks.
        EXPECT_EQ(page.records.size(), std::min<size_t>(7, kTracks - start));
        for (const auto &r : page.records) paged.push_back(r.id.value_or(""));
        start += static_cast<uint32_t>(page.records.size());
        ++pages;
    }
    // One connection for the walk where the server keeps it open, at most
    // one per page where it closes it.
    long opened = TcpActiveOpens() - opens;
    // For the six pages the limit is 1 where connections are kept and 6 where they are not. A
    // limit of 1 allows for a first connection; none is needed if one is still open from before.
    EXPECT_LE(opened, server->traits().keeps_connections ? 1 : pages);
    std::vector<std::string> whole_ids;
    for (const auto &r : whole.records) whole_ids.push_back(r.id.value_or(""));
    // IDs are compared in order, so a track skipped, repeated or moved at a page border fails even
    // if the titles would look right.
    EXPECT_EQ(paged, whole_ids);
}

// Albums chosen for their hazards: markup in the name, an apostrophe and FLAC
// tracks, UTF-8.
const char *const kAlbums[] = {"Rock & Roll <Live>", "Night's Edge", "Café Müller Sessions"};

// Three titles from the root down: the first audio container, the child that holds the albums, and
// the album itself. Only the first entry of all_audio is used, since the album branch hangs
// directly below it.
std::vector<std::string> AlbumPath(const MediaServer &server, const std::string &album) {
    return {server.traits().all_audio.front(), server.traits().albums, album};
}

TEST_P(ServerTest, PagesThroughAnAlbumSortedByTrackNumber) {
    MediaServer *server = Ready();
    ASSERT_NE(server, nullptr);
    for (const char *album : kAlbums) {
        SCOPED_TRACE(album);
        std::string id = FindThroughLibrary(*server, AlbumPath(*server, album));
        ASSERT_FALSE(id.empty());
        std::vector<Record> tracks;
        // Pages of 4 over ten tracks start at 0, 4 and 8 and bring 4, 4 and 2 records.
        for (uint32_t start = 0; start < 10;) {
            Answer page = MustBrowse(*server, id, start, 4, BROWSE_SORT_TRACK);
            ASSERT_EQ(page.status, 0);
            ASSERT_FALSE(page.records.empty());
            EXPECT_EQ(page.total_matches, 10);
            tracks.insert(tracks.end(), page.records.begin(), page.records.end());
            start += static_cast<uint32_t>(page.records.size());
        }
        ASSERT_EQ(tracks.size(), 10u);
        for (size_t i = 0; i < tracks.size(); ++i) {
            // Tracks are numbered from 1, so index 0 must hold track 1. As all ten positions are
            // checked, this also proves that the order held across the page borders.
            EXPECT_EQ(TrackNumber(tracks[i].originalTrackNumber), static_cast<int>(i + 1));
            EXPECT_EQ(tracks[i].album, album);
            ExpectTrackMatchesManifest(tracks[i]);
        }
    }
}

TEST_P(ServerTest, ReadsTheMetadataOfAContainerATrackAPhotoAndAVideo) {
    MediaServer *server = Ready();
    ASSERT_NE(server, nullptr);
    // Uses the album with markup in its name, so both the search for the container and the title
    // in its metadata go through unescaping.
    std::string album = FindThroughLibrary(*server, AlbumPath(*server, kAlbums[0]));
    ASSERT_FALSE(album.empty());
    Answer meta = MustBrowse(*server, album, 0, 0, BROWSE_METADATA);
    ASSERT_EQ(meta.status, 0);
    ASSERT_EQ(meta.records.size(), 1u);
    EXPECT_EQ(meta.records[0].type, BRO_TYPE_CONTAINER);
    EXPECT_EQ(meta.records[0].id, album);
    EXPECT_EQ(meta.records[0].title, kAlbums[0]);
    EXPECT_EQ(meta.records[0].childCount, "10");

    // One child, sorted by track number, is the album's first track. The title expected below
    // depends on this sort.
    Answer children = MustBrowse(*server, album, 0, 1, BROWSE_SORT_TRACK);
    ASSERT_EQ(children.records.size(), 1u);
    Answer track = MustBrowse(*server, children.records[0].id.value_or(""), 0, 0, BROWSE_METADATA);
    ASSERT_EQ(track.status, 0);
    ASSERT_EQ(track.records.size(), 1u);
    EXPECT_EQ(track.records[0].title, "Intro & Overture");
    ExpectTrackMatchesManifest(track.records[0]);

    // The path is a reference to the vector in the server's traits, not a copy. Several types are
    // allowed per kind, since the servers may give the same file a more general or a more specific
    // class.
    struct Kind {
        const std::vector<std::string> &path;
        const char *class_prefix;
        std::vector<int> types;
    };
    const Kind kinds[] = {
        {server->traits().all_photos,
         "object.item.imageItem",
         {BRO_TYPE_PHOTO, BRO_TYPE_IMAGE_ITEM}},
        {server->traits().all_videos,
         "object.item.videoItem",
         {BRO_TYPE_VIDEO_ITEM, BRO_TYPE_MOVIE}},
    };
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.class_prefix);
        std::string container = FindThroughLibrary(*server, kind.path);
        ASSERT_FALSE(container.empty());
        Answer items = MustBrowse(*server, container, 0, 0, 0);
        auto files = library_->Files(kind.class_prefix);
        // Equal counts, together with each file being found by its title below, leave no room for
        // an extra item.
        ASSERT_EQ(items.records.size(), files.size());
        for (const json *f : files) {
            std::string title = ServerTitle(*f, *server);
            SCOPED_TRACE(title);
            auto it = std::find_if(items.records.begin(), items.records.end(),
                                   [&](const Record &r) { return r.title == title; });
            // Fatal, because the iterator is dereferenced on the next line.
            ASSERT_NE(it, items.records.end());
            Answer one = MustBrowse(*server, it->id.value_or(""), 0, 0, BROWSE_METADATA);
            ASSERT_EQ(one.records.size(), 1u);
            const Record &r = one.records[0];
            EXPECT_NE(std::find(kind.types.begin(), kind.types.end(), r.type), kind.types.end())
                << "type " << r.type;
            if (std::string(kind.class_prefix) == "object.item.imageItem") {
                EXPECT_EQ(r.upnpClass, server->traits().photo_class);
            }
            ASSERT_FALSE(r.resources.empty());
            // The first resource is the original; later ones are thumbnails.
            EXPECT_EQ(r.resources.front().resolution, f->at("resolution").get<std::string>());
            // The key is always read and may be null for a file without a duration, such as a
            // photo. Then there is nothing to compare.
            if (!f->at("duration").is_null()) {
                EXPECT_NEAR(Seconds(r.resources.front().duration), f->at("duration").get<double>(),
                            0.2);
            }
        }
    }
}

TEST_P(ServerTest, AnswersAnUnknownObjectWithTheServersFault) {
    MediaServer *server = Ready();
    ASSERT_NE(server, nullptr);
    // Asks once for the children and once for the metadata, as both ways must report the fault.
    // The cast gives the braced list a single element type.
    for (int flags : {0, static_cast<int>(BROWSE_METADATA)}) {
        Answer a = MustBrowse(*server, "987654321", 0, 0, flags);
        EXPECT_EQ(a.status, server->traits().unknown_object_error) << "flags " << flags;
        EXPECT_FALSE(a.has_result);
        // The answer still names the object that was asked for, so that an application can tell
        // which request failed.
        EXPECT_EQ(a.object_id, "987654321");
    }
}

// --- searching ---------------------------------------------------------------

struct SearchCase {
    uint8_t type;
    const char *text;
    const char *expect_class;  // manifest class prefix, or "album" / "artist"
};
// Texts that no server's case folding can widen.
const SearchCase kSearches[] = {
    {SEARCH_TYPE_MUSIC_ALBUM, "Edge", "album"},
    {SEARCH_TYPE_MUSIC_ARTIST, "Brothers", "artist"},
    {SEARCH_TYPE_AUDIO_TITLE, "River", "object.item.audioItem"},
    {SEARCH_TYPE_AUDIO_ANY, "Zoë", "object.item.audioItem"},
    {SEARCH_TYPE_VIDEO, "Clip", "object.item.videoItem"},
    {SEARCH_TYPE_PHOTO, "Schnee", "object.item.imageItem"},
};

bool Contains(const json &value, const std::string &text) {
    // A value that is not a string, such as null for a missing tag, matches nothing. Both sides
    // are lowered, so ASCII case is ignored, while an accented letter has to be in the same case.
    return value.is_string() &&
           Lower(value.get<std::string>()).find(Lower(text)) != std::string::npos;
}

TEST_P(ServerTest, SearchesEveryMediaType) {
    MediaServer *server = Ready();
    ASSERT_NE(server, nullptr);
    for (const SearchCase &c : kSearches) {
        SCOPED_TRACE(std::string("type ") + std::to_string(c.type) + " \"" + c.text + "\"");
        // The server is shared, so a crash here would also take it away from every later test of
        // this kind.
        if (c.type == SEARCH_TYPE_MUSIC_ALBUM && server->traits().crashes_on_album_search) continue;
        uintptr_t id = Session().Search(server->udn(), "0", c.type, c.text, 0, 100);
        // An ID of 0 means that the request was not sent, and there would be no answer to wait
        // for.
        ASSERT_NE(id, 0u);
        auto a = Session().WaitForAnswer(id, kAnswer);
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->search);
        EXPECT_EQ(a->object_id, "0");
        if (!server->traits().has_search) {
            // gerbera 1.1.0 has no Search action and faults with 501.
            EXPECT_EQ(a->status, 501);
            EXPECT_FALSE(a->has_result);
            continue;
        }
        ASSERT_EQ(a->status, 0);
        std::multiset<std::string> expected;
        std::string what = c.expect_class;
        if (what == "album" || what == "artist") {
            // The two manifest lists differ in shape: an entry of "albums" is an object with the
            // name under "album", while an entry of "artists" is the name itself.
            for (const auto &entry : library_->manifest()[what == "album" ? "albums" : "artists"]) {
                const json &name = what == "album" ? entry["album"] : entry;
                if (Contains(name, c.text)) expected.insert(name.get<std::string>());
            }
        } else {
            for (const json *f : library_->Files(what)) {
                bool hit = Contains(f->at("title"), c.text);
                // This type also looks at the artist and the album, so "Zoë" may hit a track whose
                // title does not hold it. Expected results are still collected by title.
                if (c.type == SEARCH_TYPE_AUDIO_ANY)
                    hit = hit || Contains(f->at("artist"), c.text) ||
                          Contains(f->at("album"), c.text);
                if (hit) expected.insert(f->at("title").get<std::string>());
            }
        }
        // Two empty sets would compare equal, so a text that matches nothing in the library must
        // fail here instead of passing unnoticed.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(TitleSet(a->records), expected);
        EXPECT_EQ(a->number_returned, static_cast<int>(a->records.size()));
        // The class check depends on the kind of search. The last branch relies on the audio types
        // being numbered up to SEARCH_TYPE_AUDIO_ANY; photos and videos lie above it and are
        // compared by title only.
        for (const auto &r : a->records) {
            if (c.type == SEARCH_TYPE_MUSIC_ALBUM)
                EXPECT_EQ(r.upnpClass, "object.container.album.musicAlbum");
            else if (c.type == SEARCH_TYPE_MUSIC_ARTIST)
                EXPECT_EQ(r.upnpClass, "object.container.person.musicArtist");
            else if (c.type <= SEARCH_TYPE_AUDIO_ANY)
                ExpectTrackMatchesManifest(r);
        }
    }
}

// One exact search and the single track it must find. A nullptr for artist or album leaves that
// condition out.
struct TitleCase {
    const char *title;
    const char *artist;
    const char *album;
    bool needs_markup_match;  // holds '&' or '<', which minidlna cannot match
};
// The markup flag covers the whole row and not just the title: the fifth title holds neither '&'
// nor '<', but its artist "Ann & The Band" does.
const TitleCase kTitles[] = {
    {"Don't Stop", nullptr, nullptr, false},
    {"東京の夜", nullptr, nullptr, false},
    {"Frozen River 11", "The O'Neill Brothers", "Night's Edge", false},
    {"Blue Morning 13", nullptr, "Night's Edge", false},
    {"Café Ünïcødé ☕", "Ann & The Band", nullptr, true},
    {"Intro & Overture", nullptr, nullptr, true},
    {"Less <than> More", "Ann & The Band", "Rock & Roll <Live>", true},
};

TEST_P(ServerTest, FindsTracksByExactTitle) {
    MediaServer *server = Ready();
    ASSERT_NE(server, nullptr);
    for (const TitleCase &c : kTitles) {
        SCOPED_TRACE(c.title);
        if (c.needs_markup_match && !server->traits().exact_match_of_markup) continue;
        uintptr_t id = Session().TitleSearch(server->udn(), "0", c.title, c.artist, c.album, 0, 10);
        ASSERT_NE(id, 0u);
        auto a = Session().WaitForAnswer(id, kAnswer);
        ASSERT_TRUE(a);
        if (!server->traits().has_search) {
            EXPECT_EQ(a->status, 501);
            continue;
        }
        ASSERT_EQ(a->status, 0);
        // Ten would be allowed, so exactly one record shows that the match was exact and not by
        // substring.
        ASSERT_EQ(a->records.size(), 1u) << ::testing::PrintToString(Titles(a->records));
        EXPECT_EQ(a->records[0].title, c.title);
        ExpectTrackMatchesManifest(a->records[0]);
    }
    if (!server->traits().has_search) return;
    // A title with another artist finds nothing.
    uintptr_t id =
        Session().TitleSearch(server->udn(), "0", "Don't Stop", "Plain Artist", nullptr, 0, 10);
    auto none = Session().WaitForAnswer(id, kAnswer);
    ASSERT_TRUE(none);
    // Status 0 with no records: finding nothing is a success with an empty result, not an error.
    EXPECT_EQ(none->status, 0);
    EXPECT_TRUE(none->records.empty());
}

// --- departure ---------------------------------------------------------------

TEST_P(ServerTest, ReportsTheDepartureOfAStoppedServerAndAnswersItsRequests) {
    std::string error;
    // A server of its own, since this test stops it and the shared one has to live on.
    auto server = MediaServer::Start(GetParam(), *library_, &error);
    ASSERT_NE(server, nullptr) << error;
    ASSERT_TRUE(Connect(*server, true, false));
    Answer first = MustBrowse(*server, "0", 0, 0, 0);
    ASSERT_EQ(first.status, 0);

    // Requests that the server will never answer: its answers are held back
    // in the loopback queue, while its byebye still goes out.
    if (!server->HoldAnswers(&error)) GTEST_SKIP() << error;
    std::vector<uintptr_t> pending = {
        Session().Browse(server->udn(), "0", 0, 0, 0),
        Session().Browse(server->udn(), "0", 0, 0, BROWSE_METADATA),
    };
    if (server->traits().has_search)
        pending.push_back(
            Session().Search(server->udn(), "0", SEARCH_TYPE_AUDIO_TITLE, "River", 0, 10));
    for (uintptr_t id : pending) ASSERT_NE(id, 0u);
    // Gives a leaking answer time to arrive. Without this check a request could already be
    // complete before the departure, and the rest would test nothing.
    std::this_thread::sleep_for(500ms);
    for (uintptr_t id : pending) {
        // A limit of 0 ms only looks at what has already arrived. The message below may use early
        // although it can be empty, since googletest evaluates it only when the check fails, that
        // is when early holds an answer.
        auto early = Session().WaitForAnswer(id, 0ms);
        EXPECT_FALSE(early) << "answered with status " << early->status
                            << " although held back; events:\n"
                            << Session().Timeline();
    }

    server->Stop();
    auto removed = Session().WaitForDevice(server->udn(), false, kDiscovery);
    ASSERT_TRUE(removed) << "the departure was not reported";
    for (uintptr_t id : pending) {
        // No waiting here: the removal has been seen, and by then every pending request must have
        // been answered.
        auto a = Session().WaitForAnswer(id, 0ms);
        ASSERT_TRUE(a) << "request " << id << " was not answered";
        // A departure ends requests with -1, whereas stopping the client ends them with
        // kStackShutdown.
        EXPECT_EQ(a->status, -1);
        EXPECT_FALSE(a->has_result);
        EXPECT_LT(a->seq, removed->seq) << "answered after device_removed";
    }
    // Once each, and nothing more for the departed server.
    std::this_thread::sleep_for(1s);
    for (uintptr_t id : pending) {
        int count = 0;
        // The comparison adds 1 for each answer with this ID, so both a lost and a doubled
        // callback show up as a count other than 1.
        for (const auto &a : Session().Answers()) count += a.request_id == id;
        EXPECT_EQ(count, 1) << "request " << id;
    }
    server->ReleaseAnswers();
    // A server that has left is no longer asked.
    EXPECT_EQ(Session().Browse(server->udn(), "0", 0, 0, 0), 0u);
}

TEST_P(ServerTest, AnswersEveryPendingRequestWhenTheClientStops) {
    MediaServer *server = Ready();
    ASSERT_NE(server, nullptr);
    std::string error;
    if (!server->HoldAnswers(&error)) GTEST_SKIP() << error;
    // The held server is the shared one. The destructor releases its answers on every way out,
    // also when an ASSERT below returns early; otherwise the later tests of this kind would get no
    // answers.
    struct Release {
        MediaServer *s;
        ~Release() { s->ReleaseAnswers(); }
    } release{server};
    std::vector<uintptr_t> pending = {
        Session().Browse(server->udn(), "0", 0, 0, 0),
        Session().Browse(server->udn(), "0", 0, 5, BROWSE_SORT_TITLE),
        Session().TitleSearch(server->udn(), "0", "Don't Stop", nullptr, nullptr, 0, 10),
    };
    for (uintptr_t id : pending) ASSERT_NE(id, 0u);
    std::this_thread::sleep_for(300ms);

    // A synchronous stop answers the actions in flight with the stack's
    // shutdown status, then reports the server gone, before it returns.
    Session().Stop();
    // Looks without waiting, because the removal must have been reported before Stop returned.
    auto removed = Session().WaitForDevice(server->udn(), false, 0ms);
    ASSERT_TRUE(removed) << Session().Timeline();
    for (uintptr_t id : pending) {
        int count = 0;
        // Goes through all recorded answers rather than taking the first with this ID, so a second
        // callback is caught and its status and order are checked as well.
        for (const auto &a : Session().Answers()) {
            if (a.request_id != id) continue;
            ++count;
            EXPECT_EQ(a.status, kStackShutdown);
            EXPECT_FALSE(a.has_result);
            EXPECT_LT(a.seq, removed->seq);
        }
        EXPECT_EQ(count, 1) << "request " << id << "; events:\n" << Session().Timeline();
    }
    // Nothing calls back once the stop has returned.
    long last = Session().seq();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Session().seq(), last);
}

// --- a server that falls silent ----------------------------------------------

// A server that stops answering and announcing itself vanishes when its
// max-age has passed; it is announced again when it speaks again. minidlna
// gives its max-age as twice its notify_interval plus 10 s.
class SilentServerTest : public ServerTest {};

TEST_P(SilentServerTest, VanishesWhenItsMaxAgePassesAndComesBackWhenItSpeaks) {
    constexpr int kNotify = 5;
    // 2 * 5 + 10 = 20 seconds. The short notify interval is there to keep this wait short; the
    // default of 30 would make it 70.
    constexpr auto kMaxAge = std::chrono::seconds(2 * kNotify + 10);
    std::string error;
    auto server =
        MediaServer::Start(GetParam(), *library_, &error, std::chrono::seconds(240), "", kNotify);
    ASSERT_NE(server, nullptr) << error;
    ASSERT_TRUE(Connect(*server, true, false));
    ASSERT_EQ(MustBrowse(*server, "0", 0, 0, 0).status, 0);

    ASSERT_TRUE(server->Freeze());
    // Taken once the server is frozen, so its last announcement is older than this. The max-age
    // must therefore run out no later than 20 seconds from here, and the check below allows 2
    // more.
    auto frozen = std::chrono::steady_clock::now();
    // The kernel still accepts connections for a stopped process, so the request goes out but
    // nothing answers it. It has to be ended by the removal.
    uintptr_t pending = Session().Browse(server->udn(), "0", 0, 0, 0);
    ASSERT_NE(pending, 0u);
    auto removed = Session().WaitForDevice(server->udn(), false, kMaxAge + 10s);
    // Comes before the assertion, so that the server runs again even when the test ends there.
    server->Thaw();
    ASSERT_TRUE(removed) << "still present " << kMaxAge.count() + 10 << " s after it fell silent";
    EXPECT_LE(removed->at - frozen, kMaxAge + 2s);
    auto answer = Session().WaitForAnswer(pending, 0ms);
    ASSERT_TRUE(answer) << Session().Timeline();
    EXPECT_EQ(answer->status, -1);
    EXPECT_LT(answer->seq, removed->seq);

    // Its next NOTIFY announces it again, and it answers.
    ASSERT_TRUE(Session().WaitForDevice(server->udn(), true, 3 * std::chrono::seconds(kNotify),
                                        removed->seq))
        << Session().Timeline();
    EXPECT_EQ(MustBrowse(*server, "0", 0, 0, 0).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Silent, SilentServerTest, ::testing::Values(ServerKind::kMinidlna),
                         KindParamName);

// --- an answer at minidlna's size cap -------------------------------------

// minidlna stops an answer at about 2 MB and returns fewer objects than
// asked: the stack must take an answer that large, and paging by what came
// back must reach every track.
class LargeAnswerTest : public ServerTest {};

TEST_P(LargeAnswerTest, ReadsAnAnswerCutAtTheServersSizeCap) {
    constexpr int kMany = 3000;
    std::string error;
    // No photos and no videos, as only the number of tracks matters here. The library is declared
    // before the server, so the server is stopped before its files are removed.
    auto library = MediaLibrary::Generate(kMany, &error, 0, 0);
    ASSERT_NE(library, nullptr) << error;
    auto server = MediaServer::Start(GetParam(), *library, &error);
    ASSERT_NE(server, nullptr) << error;
    // Found by its URL alone; SSDP plays no part in this test.
    ASSERT_TRUE(Connect(*server, false, true));
    std::string all = FindThroughLibrary(*server, server->traits().all_audio);
    ASSERT_FALSE(all.empty());
    std::set<std::string> ids;
    int pages = 0;
    // Count 0 asks for everything from start on, and each round continues where the cut answer
    // ended. The bound of 50 pages ends the loop when the server sends only a few tracks at a
    // time.
    for (uint32_t start = 0; start < static_cast<uint32_t>(kMany) && pages < 50; ++pages) {
        Answer page = MustBrowse(*server, all, start, 0, 0);
        ASSERT_EQ(page.status, 0) << "page at " << start;
        ASSERT_FALSE(page.records.empty()) << "page at " << start;
        EXPECT_EQ(page.number_returned, static_cast<int>(page.records.size()));
        EXPECT_EQ(page.total_matches, kMany);
        if (start == 0) {
            // If all tracks came at once, the size cap was never reached and the test would no
            // longer cover what it is for. More tracks would then be needed.
            EXPECT_LT(page.records.size(), static_cast<size_t>(kMany)) << "not cut";
        }
        for (const auto &r : page.records) ids.insert(r.id.value_or(""));
        start += static_cast<uint32_t>(page.records.size());
    }
    // The loop ends normally once the record counts add up to 3000 or more. As the set drops
    // repeats, 3000 different IDs mean that the pages neither overlapped nor left a gap.
    EXPECT_EQ(ids.size(), static_cast<size_t>(kMany));
}

INSTANTIATE_TEST_SUITE_P(Large, LargeAnswerTest, ::testing::Values(ServerKind::kMinidlna),
                         KindParamName);

// Runs every test written for ServerTest once per kind. The tests of the two derived classes are
// suites of their own, so they run only with the kinds given to them above.
INSTANTIATE_TEST_SUITE_P(Servers, ServerTest,
                         ::testing::Values(ServerKind::kMinidlna, ServerKind::kGerbera,
                                           ServerKind::kRygel),
                         KindParamName);

}  // namespace
}  // namespace veldir_it

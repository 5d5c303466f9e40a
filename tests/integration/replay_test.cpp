// libveldir.so.1 on the real stack against replays of real servers' captured
// answers (tests/stack/replay.h), inside this process's private network
// namespace: the answers as minidlna and rygel wrote them, and the same
// answers from a server that writes numeric character references instead
// (&#34; for the quotes of the markup, &amp;#39; for a title's apostrophe),
// each browsed below its root. The records must be the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "library_session.h"
#include "replay.h"
#include "veldir.h"

namespace {

using namespace std::chrono_literals;
using stack_test::ReplayedServer;
using veldir_it::LibrarySession;
using veldir_it::Record;
using veldir_test::References;

LibrarySession &Session() {
    static LibrarySession session;
    return session;
}

std::string Show(const std::optional<std::string> &text) {
    return text ? "\"" + *text + "\"" : "-";
}

// Every field the session copies, on one line, resources on their own.
std::string Show(const Record &r) {
    std::string out = std::to_string(r.type);
    for (const auto *field :
         {&r.id, &r.parentID, &r.title, &r.creator, &r.upnpClass, &r.restricted, &r.childCount,
          &r.searchable, &r.artist, &r.album, &r.originalTrackNumber, &r.genre, &r.albumArtURI})
        out += " " + Show(*field);
    for (const veldir_it::Resource &res : r.resources)
        out += "\n  res " + Show(res.url) + " " + Show(res.protocolInfo) + " " + Show(res.size) +
               " " + Show(res.duration) + " " + Show(res.resolution);
    return out;
}

// What a walk read: a line for each answer and each record.
struct Walk {
    std::vector<std::string> lines;
    std::vector<std::string> titles;
    int answers = 0;
    int failed = 0;
};

// Depth first from each of starts, into every container the library listed,
// as an application walks a server; bounded in answers.
Walk WalkFrom(const std::string &udn, const std::vector<std::string> &starts) {
    Walk walk;
    std::vector<std::string> open(starts.rbegin(), starts.rend());
    std::set<std::string> seen;
    while (!open.empty() && walk.answers < 64) {
        const std::string id = open.back();
        open.pop_back();
        if (!seen.insert(id).second) continue;
        std::optional<veldir_it::Answer> a = Session().BrowseAndWait(udn, id, 0, 0, 0, 20s);
        ++walk.answers;
        if (!a || a->status != 0) {
            ++walk.failed;
            walk.lines.push_back(id + ": " + (a ? "status " + std::to_string(a->status) : "none"));
            continue;
        }
        walk.lines.push_back(id + ": " + std::to_string(a->records.size()) + " records");
        for (auto it = a->records.rbegin(); it != a->records.rend(); ++it)
            if (it->type == BRO_TYPE_CONTAINER && it->id) open.push_back(*it->id);
        for (const Record &r : a->records) {
            walk.lines.push_back(Show(r));
            walk.titles.push_back(r.title.value_or(""));
        }
    }
    return walk;
}

struct Replay {
    const char *server;
    const char *album;  // a container of the captures that the root does not lead to
};
void PrintTo(const Replay &r, std::ostream *out) {
    *out << r.server;
}

class ReplayTest : public ::testing::TestWithParam<Replay> {};

TEST_P(ReplayTest, NumericReferencesReadAsTheNamedEntities) {
    ReplayedServer named(GetParam().server, std::nullopt,
                         "uuid:4e616d65-6400-4000-8000-000000000001");
    ReplayedServer numeric(GetParam().server, References::kBoth,
                           "uuid:4e756d65-7269-4300-8000-000000000002");
    ASSERT_TRUE(Session().Start(1));
    veldir_set_additional_search_urls(
        (named.description_url() + " " + numeric.description_url()).c_str());
    ASSERT_TRUE(Session().WaitForDevice(named.udn(), true, 30s)) << Session().Timeline();
    ASSERT_TRUE(Session().WaitForDevice(numeric.udn(), true, 30s)) << Session().Timeline();

    const Walk as_named = WalkFrom(named.udn(), {"0", GetParam().album});
    const Walk as_numeric = WalkFrom(numeric.udn(), {"0", GetParam().album});
    veldir_set_additional_search_urls(nullptr);

    // The root led further down, and nothing failed: the ids the library read
    // are the ones the server knows.
    EXPECT_EQ(as_named.failed, 0) << ::testing::PrintToString(as_named.lines);
    EXPECT_GT(as_named.answers, 4);
    EXPECT_EQ(as_numeric.failed, 0) << ::testing::PrintToString(as_numeric.lines);
    EXPECT_EQ(as_numeric.lines, as_named.lines);
    EXPECT_EQ(numeric.Browsed(), named.Browsed());
    EXPECT_THAT(as_numeric.titles, ::testing::Contains("Don't Stop"));
}

INSTANTIATE_TEST_SUITE_P(Servers, ReplayTest,
                         ::testing::Values(Replay{"minidlna", "1$7$0"},
                                           Replay{"rygel",
                                                  "virtual-container:"
                                                  "192a8eb81ecd13a9ca32e3fca1d00818"}),
                         [](const auto &param_info) {
                             return std::string(param_info.param.server);
                         });

}  // namespace

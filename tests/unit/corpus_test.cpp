// Real answers read without loss: every captured answer read through the
// library and compared with its golden dump (didl_dump.h).
//
// tests/cases/servers/<server>/didl/NN-name.escaped.xml: the Result values
// that minidlna 1.3.0, gerbera 1.1.0 and rygel 0.42.1 sent, still escaped,
// each with NN-name.dump beside it. ../shared/corpus/public/<path>.xml:
// samples from other projects' test suites, read in place (skipped when
// absent), each with its dump at tests/cases/public/<path>.dump; a DIDL-Lite
// document is escaped once here, as an answer carries it, and a SOAP answer
// gives its Result text as it stands.
//
// What the dumps show, among the rest:
// - gerbera reads an unknown ObjectID as the root (its 75 and 76 answers);
//   it writes a title's apostrophe as an entity, escaped again by the answer
//   ("Don't Stop"), and of two upnp:artist the first stays (the second
//   carries role="AlbumArtist");
// - minidlna's root lists three searchClass before the title: the first is
//   kept; its album container keeps dc:creator and ignores item properties;
// - cling: the class element carries a name attribute and its text is the
//   class; nested items and vendor desc blocks are not read; an item without
//   restricted is dropped; audioBook, audioBroadcast, musicVideoClip,
//   playlistItem and textItem have no record of their own; a photo whose one
//   resource has neither JPEG_TN in its URL nor a resolution has no
//   albumArtURI; an empty root is no document (result -1);
// - Sonos: an attribute written without a value is dropped;
// - async_upnp_client: a genre escaped twice on the wire is read once
//   unescaped ("Rock & Roll"); an answer without objects is no document.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cases.h"
#include "didl_dump.h"
#include "numeric_references.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using veldir_test::References;

struct Capture {
    std::string name;    // the test's name: the server or project, and the file
    std::string source;  // the answer: under tests/cases, or under ../shared when shared
    std::string golden;  // its dump, under tests/cases
    bool shared;
};
void PrintTo(const Capture &c, std::ostream *out) {
    *out << c.source;
}

std::string TestName(std::string text) {
    for (char &c : text)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return text;
}

// The folders below tests/cases/<folder>, sorted.
std::vector<std::string> Folders(const std::string &folder) {
    std::vector<std::string> out;
    for (const auto &entry : fs::directory_iterator(veldir_test::CasePath(folder)))
        if (entry.is_directory()) out.push_back(folder + "/" + entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string WithoutSuffix(const std::string &text, const std::string &suffix) {
    return text.substr(0, text.size() - suffix.size());
}

// Every answer of tests/cases/servers/<server>/didl, with the dump beside it.
std::vector<Capture> ServerCaptures() {
    std::vector<Capture> out;
    for (const std::string &server : Folders("servers")) {
        for (const std::string &file : veldir_test::ListCases(server + "/didl", ".escaped.xml")) {
            const std::string stem = WithoutSuffix(file, ".escaped.xml");
            out.push_back({TestName(server.substr(sizeof "servers/" - 1) + "_" +
                                    stem.substr(stem.rfind('/') + 1)),
                           file, stem + ".dump", false});
        }
    }
    return out;
}

// Every dump of tests/cases/public/<project>, with its sample in ../shared.
std::vector<Capture> PublicCaptures() {
    std::vector<Capture> out;
    for (const std::string &project : Folders("public")) {
        for (const std::string &dump : veldir_test::ListCases(project, ".dump")) {
            const std::string path = WithoutSuffix(dump, ".dump").substr(sizeof "public/" - 1);
            out.push_back({TestName(path), "corpus/public/" + path + ".xml", dump, true});
        }
    }
    return out;
}

// The text between <Result> and </Result> of a SOAP answer.
std::string ResultOf(const std::string &soap) {
    const size_t start = soap.find("<Result>");
    const size_t end = soap.find("</Result>");
    if (start == std::string::npos || end == std::string::npos) return "";
    return soap.substr(start + 8, end - start - 8);
}

// The Result text of a sample: a SOAP answer's as it stands, a DIDL-Lite
// document escaped once.
std::string ResultText(const std::string &sample) {
    return sample.find("<Result>") != std::string::npos ? ResultOf(sample)
                                                        : veldir_test::XmlEscape(sample);
}

class CaptureTest : public veldir_test::LeakChecked,
                    public ::testing::WithParamInterface<Capture> {};

TEST_P(CaptureTest, MatchesGoldenDump) {
    const Capture &c = GetParam();
    std::string text;
    if (c.shared) {
        VELDIR_SHARED_OR_SKIP(sample, c.source);
        text = ResultText(sample);
    } else {
        text = veldir_test::ReadCase(c.source);
    }
    ASSERT_FALSE(text.empty());
    veldir_test::ExpectGolden(veldir_test::Read(text), c.golden);
    // The same answer from a server that writes the document's own escapes as
    // numeric references ("&amp;#39;" for "&amp;apos;"), as the stack hands
    // it over: the same records.
    const std::string numeric = veldir_test::WithNumericReferences(text, References::kDocument);
    if (numeric != text) veldir_test::ExpectGolden(veldir_test::Read(numeric), c.golden);
}

INSTANTIATE_TEST_SUITE_P(Servers, CaptureTest, ::testing::ValuesIn(ServerCaptures()),
                         [](const auto &param_info) { return param_info.param.name; });
INSTANTIATE_TEST_SUITE_P(Public, CaptureTest, ::testing::ValuesIn(PublicCaptures()),
                         [](const auto &param_info) { return param_info.param.name; });

}  // namespace

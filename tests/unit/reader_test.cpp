// GetBrowseResult over the DIDL-Lite cases of tests/cases/reader, each
// compared with its golden dump, and the reader's behaviour around them.
//
// A case "name.xml" is a DIDL-Lite document as a server writes it; the runner
// escapes it once, as a SOAP answer carries it in "Result". A case
// "name.escaped.xml" is used exactly as it stands. The expected outcome is in
// "name.dump" (didl_dump.h; VELDIR_UPDATE_GOLDEN=1 writes the dumps instead).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "didl_dump.h"
#include "slab.h"
#include "test_support.h"
#include "veldir.h"
#include "veldir_request.h"
#include "veldir_xml.h"

namespace {

using veldir_test::Dump;
using veldir_test::Read;
using veldir_test::Reading;

// --- the case runner ----------------------------------------------------------

struct Case {
    // Also the name of the golden dump, so x.xml and x.escaped.xml cannot both exist: they would
    // share one dump, and GoogleTest refuses duplicate parameter names.
    std::string name;  // file name without ".xml" / ".escaped.xml"
    std::string file;  // relative to tests/cases
    // Set when the text already carries the escaping of a SOAP answer and must not be escaped
    // again.
    bool escaped;
};
// GoogleTest finds this by argument-dependent lookup and prints the path in a failure, instead of
// the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *out) {
    *out << c.file;
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const std::string &file : veldir_test::ListCases("reader", ".xml")) {
        // The 7 is the length of "reader/" (sizeof counts the terminating NUL, hence the - 1) and
        // the 4 that of ".xml". So "reader/a.escaped.xml", 20 characters, gives the 9 characters
        // "a.escaped".
        std::string stem = file.substr(sizeof "reader/" - 1, file.size() - 4 - 7);
        // Longer than 8, not equal: a stem that is just ".escaped" would leave an empty test name,
        // so it counts as an ordinary case.
        bool escaped = stem.size() > 8 && stem.compare(stem.size() - 8, 8, ".escaped") == 0;
        if (escaped) stem.resize(stem.size() - 8);
        cases.push_back({stem, file, escaped});
    }
    return cases;
}

// LeakChecked is already a GoogleTest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class ReaderCaseTest : public veldir_test::LeakChecked,
                       public ::testing::WithParamInterface<Case> {};

TEST_P(ReaderCaseTest, MatchesGoldenDump) {
    const Case &c = GetParam();
    std::string document = veldir_test::ReadCase(c.file);
    // An empty document ends the test here, before its outcome can be compared with a dump or
    // written as one.
    ASSERT_FALSE(document.empty()) << c.file;
    veldir_test::ExpectGolden(Read(c.escaped ? document : veldir_test::XmlEscape(document)),
                              "reader/" + c.name + ".dump");
}

// The stem becomes part of the test name, so a case file may use only letters, digits and
// underscores before its extension; GoogleTest rejects other names when it registers the tests.
INSTANTIATE_TEST_SUITE_P(Cases, ReaderCaseTest, ::testing::ValuesIn(Cases()),
                         [](const auto &param_info) { return param_info.param.name; });

// --- single properties by class ------------------------------------------------

// One element in an item of one class, and the field it must fill ("" when
// the class ignores it).
struct PropertyCase {
    const char *upnpClass;
    // Used literally as the tag, so "upnp:genre@id" is an element of that name and not an
    // attribute of upnp:genre.
    const char *element;
    // Spelled as the dump prints it, since the test compares it with the text before the equals
    // sign.
    const char *field;
};
void PrintTo(const PropertyCase &c, std::ostream *out) {
    *out << c.element << " in " << c.upnpClass;
}

// Many rows come in pairs, an element with a class that takes it and with a near one that does
// not. For example, upnp:album fills a field for imageItem.photo but not for its parent imageItem,
// while upnp:storageMedium is taken by imageItem and movie but not by videoItem. The tests are
// named by row index, so a row inserted in the middle renumbers those after it.
const PropertyCase kPropertyCases[] = {
    {"object.item.imageItem", "dc:date", "date"},
    {"object.item.audioItem.musicTrack", "dc:date", "date"},
    {"object.item.audioItem", "dc:date", ""},
    {"object.item", "dc:date", ""},
    {"object.item.audioItem.musicTrack", "upnp:album", "album"},
    {"object.item.imageItem.photo", "upnp:album", "album"},
    {"object.item.imageItem", "upnp:album", ""},
    {"object.item.videoItem.movie", "upnp:programTitel", "programTitle"},
    {"object.item.videoItem.movie", "upnp:programTitle", ""},
    {"object.item.videoItem", "upnp:genre@id", "genreId"},
    {"object.item.videoItem.videoBroadcast", "upnp:genre@type", "genreType"},
    {"object.item.audioItem", "upnp:genre@id", ""},
    {"object.item.audioItem.musicTrack", "upnp:storageMedium", "storageMedium"},
    {"object.item.audioItem", "upnp:storageMedium", ""},
    {"object.item.videoItem.movie", "upnp:storageMedium", "storageMedium"},
    {"object.item.videoItem", "upnp:storageMedium", ""},
    {"object.item.imageItem", "upnp:storageMedium", "storageMedium"},
    {"object.item.videoItem", "dc:date", ""},
    {"object.item.videoItem.videoBroadcast", "upnp:channelNr", "channelNr"},
    {"object.item.videoItem.movie", "upnp:channelNr", ""},
    {"object.item", "dc:creator", "creator"},
    {"object.item", "upnp:writeStatus", "writeStatus"},
    {"object.item.audioItem", "DC:DESCRIPTION", ""},
};

class PropertyTest : public veldir_test::LeakChecked,
                     public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(PropertyTest, FillsItsFieldOrNone) {
    const PropertyCase &c = GetParam();
    // The title is T and no other value is V, so a V in the dump can have come only from the
    // element under test.
    std::string doc = std::string("<DIDL-Lite><item id=\"1\" parentID=\"0\" restricted=\"1\">") +
                      "<dc:title>T</dc:title><upnp:class>" + c.upnpClass + "</upnp:class><" +
                      c.element + ">V</" + c.element + "></item></DIDL-Lite>";
    Reading r = Read(veldir_test::XmlEscape(doc));
    // Drops the first line of the dump, which holds the result code, and keeps the line of the
    // item.
    const std::string line = r.dump.substr(r.dump.find('\n') + 1);
    // The only field holding "V" is the one the element filled.
    const size_t at = line.find("=\"V\"");
    if (*c.field == '\0') {
        EXPECT_EQ(at, std::string::npos) << line;
    } else {
        ASSERT_NE(at, std::string::npos) << line;
        // Walks back from the equals sign to the space before the field name: in restricted="1"
        // date="V" the text between them is date.
        const size_t start = line.rfind(' ', at) + 1;
        EXPECT_EQ(line.substr(start, at - start), c.field) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(ByClass, PropertyTest, ::testing::ValuesIn(kPropertyCases));

// --- behaviour around the cases -------------------------------------------------

class ReaderTest : public veldir_test::LeakChecked {};

// Real attributes of upnp:genre do not reach genreId or genreType, although elements named
// upnp:genre@id and upnp:genre@type do for this class family.
TEST_F(ReaderTest, GenreAttributesFillOnlyGenre) {
    Reading r = Read(veldir_test::XmlEscape(
        "<DIDL-Lite><item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>T</dc:title>"
        "<upnp:class>object.item.videoItem</upnp:class>"
        "<upnp:genre id=\"g7\" type=\"main\">Drama</upnp:genre></item></DIDL-Lite>"));
    EXPECT_EQ(r.dump,
              "result 0\n7 id=\"1\" parentID=\"0\" title=\"T\" upnpClass=\"object.item.videoItem\" "
              "restricted=\"1\" genre=\"Drama\"\n");
}

TEST_F(ReaderTest, RefusesMissingArguments) {
    BrowseResultObject *list = nullptr;
    ACTION_CONTEXT reply = {};
    EXPECT_EQ(GetBrowseResult(nullptr, &list), -1);
    EXPECT_EQ(GetBrowseResult(&reply, &list), -1);  // no result text
    // A writable array and not a literal pointer, because a reading that gets past the argument
    // checks rewrites the text where it stands.
    char text[] = "&lt;DIDL-Lite&gt;&lt;item/&gt;&lt;/DIDL-Lite&gt;";
    reply.result = text;
    EXPECT_EQ(GetBrowseResult(&reply, nullptr), -1);
    EXPECT_EQ(list, nullptr);
    // Refused before the replacement: the text is as it was.
    EXPECT_STREQ(text, "&lt;DIDL-Lite&gt;&lt;item/&gt;&lt;/DIDL-Lite&gt;");
}

TEST_F(ReaderTest, ResultTextIsRewrittenInPlace) {
    char text[] = "&lt;DIDL-Lite&gt;&lt;item id=&quot;1&quot;/&gt;&lt;/DIDL-Lite&gt;";
    ACTION_CONTEXT reply = {};
    reply.result = text;
    BrowseResultObject *list = nullptr;
    EXPECT_EQ(GetBrowseResult(&reply, &list), 0);
    // An answer whose sole item is dropped still succeeds with 0, unlike a DIDL-Lite element with
    // nothing in it, which gives -1.
    EXPECT_EQ(list, nullptr);  // the item has no title or class
    // The parser may have cut the text into tokens; its start is unescaped.
    EXPECT_EQ(std::string(text, 10), "<DIDL-Lite");
}

// Both items have all that a record needs, so both are kept. Their one-letter ids let a test read
// the list order as a string, and their classes differ so that two record types are covered.
const char kTwoItems[] =
    "<DIDL-Lite>"
    "<item id=\"a\" parentID=\"0\" restricted=\"1\"><dc:title>A</dc:title>"
    "<upnp:class>object.item</upnp:class></item>"
    "<item id=\"b\" parentID=\"0\" restricted=\"1\"><dc:title>B</dc:title>"
    "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item>"
    "</DIDL-Lite>";

TEST_F(ReaderTest, NewElementsFollowThoseAlreadyListed) {
    BrowseResultObject *list = nullptr;
    for (int answer = 0; answer < 3; ++answer) {
        // A fresh copy for every pass, since reading rewrites it. It is destroyed at the end of
        // the pass while the list lives on, so the ids read after the loop must be the records'
        // own copies.
        std::string text = veldir_test::XmlEscape(kTwoItems);
        ACTION_CONTEXT reply = {};
        reply.result = text.data();
        ASSERT_EQ(GetBrowseResult(&reply, &list), 0);
    }
    std::string ids;
    for (const BrowseResultObject *e = list; e != nullptr; e = e->next)
        ids += static_cast<const MEDIA_OBJECT *>(e->object)->id;
    EXPECT_EQ(ids, "ababab");
    FreeBrowseResultList(list);
}

TEST_F(ReaderTest, FailedReadAppendsNothing) {
    BrowseResultObject *list = nullptr;
    std::string text = veldir_test::XmlEscape(kTwoItems);
    ACTION_CONTEXT reply = {};
    reply.result = text.data();
    ASSERT_EQ(GetBrowseResult(&reply, &list), 0);
    // The list is compared by its dump, so a change to a record already held would show as well as
    // an added one.
    const std::string before = Dump(list);
    std::string empty = "&lt;DIDL-Lite&gt;&lt;/DIDL-Lite&gt;";
    reply.result = empty.data();
    EXPECT_EQ(GetBrowseResult(&reply, &list), -1);
    EXPECT_EQ(Dump(list), before);
    FreeBrowseResultList(list);
}

TEST_F(ReaderTest, AnswersReadOnSeveralThreadsDoNotMix) {
    // Each thread reads answers whose ids name the thread.
    constexpr int kThreads = 4;
    constexpr int kAnswers = 200;
    // Sized before the threads start and not resized later, so every thread can write its own
    // element without a lock.
    std::vector<std::string> dumps(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([t, &dumps] {
            std::string doc = kTwoItems;
            for (const char *id : {"id=\"a\"", "id=\"b\""})
                doc.replace(doc.find(id), 4, "id=\"" + std::to_string(t) + "-");
            for (int i = 0; i < kAnswers; ++i) {
                Reading r = Read(veldir_test::XmlEscape(doc));
                if (i == 0) dumps[t] = r.dump;
                // Once marked, the string cannot equal a plain dump again, so a single mixed
                // answer still fails the comparison after the join.
                if (r.dump != dumps[t]) dumps[t] = "differs: " + r.dump;
            }
        });
    }
    // The dumps may be read only after this, and destroying a thread that was not joined would end
    // the program.
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        const std::string prefix = std::to_string(t) + "-";
        EXPECT_EQ(dumps[t],
                  "result 0\n1 id=\"" + prefix +
                      "a\" parentID=\"0\" title=\"A\" "
                      "upnpClass=\"object.item\" restricted=\"1\"\n"
                      "4 id=\"" +
                      prefix +
                      "b\" parentID=\"0\" title=\"B\" "
                      "upnpClass=\"object.item.audioItem.musicTrack\" restricted=\"1\"\n");
    }
}

// --- the mapping operations on their own ----------------------------------------

TEST_F(ReaderTest, MappingRefusesNullArguments) {
    XML_NODE node = {};
    char name[] = "dc:title";
    node.name = name;
    MEDIA_ITEM item = {};
    EXPECT_EQ(SetObjectProperty(nullptr, &item.base), -1);
    EXPECT_EQ(SetObjectProperty(&node, nullptr), -1);
    EXPECT_EQ(SetAudioItemProperty(&node, nullptr), -1);
    EXPECT_EQ(SetImageItemProperty(nullptr, nullptr), -1);
    EXPECT_EQ(SetVideoItemProperty(&node, nullptr), -1);
    EXPECT_EQ(SetObjectAttribute(nullptr, &item.base), -1);
    // A node without a name is refused like a missing node, even though the object is valid.
    XML_NODE unnamed = {};
    EXPECT_EQ(SetObjectProperty(&unnamed, &item.base), -1);
    EXPECT_EQ(ValidateObject(nullptr), -1);
    EXPECT_EQ(GetThumbnailURI(nullptr), nullptr);
    // None of the refused calls may have touched the item.
    EXPECT_EQ(item.base.title, nullptr);
}

TEST_F(ReaderTest, StringPropertyTakesTheNameEvenWhenItStoresNothing) {
    XML_NODE node = {};
    char name[] = "dc:title";
    char text[] = "Kept";
    node.name = name;
    char *field = nullptr;
    // 0 means that the element has another name; 1 means that the name matched, whatever became of
    // the value.
    EXPECT_EQ(SetStringProperty(&node, &field, "dc:creator"), 0);
    EXPECT_EQ(SetStringProperty(&node, &field, "dc:title"), 1);  // no text
    EXPECT_EQ(field, nullptr);
    node.text = text;
    EXPECT_EQ(SetStringProperty(&node, &field, "dc:title"), 1);
    ASSERT_STREQ(field, "Kept");
    char *first = field;
    // A repeated element is taken but the first value stays, at the same address, so the earlier
    // copy is neither replaced nor leaked.
    EXPECT_EQ(SetStringProperty(&node, &field, "dc:title"), 1);
    EXPECT_EQ(field, first);
    slab_fail_all();
    char *other = nullptr;
    EXPECT_EQ(SetStringProperty(&node, &other, "dc:title"), 1);  // copy failed
    EXPECT_EQ(other, nullptr);
    // Allocation has to work again before the next test, as the failure setting outlasts this
    // function's variables.
    slab_fail_reset();
    // The field is a slab copy that belongs to the caller, separate from the text array on the
    // stack.
    slab_cbcontext_free(field, "reader_test", __LINE__);
}

// Unlike a string property, which answers 1 even when its copy fails, a res element reports -1
// when its record cannot be allocated and leaves the object's list as it was.
TEST_F(ReaderTest, ResourceThatCannotBeCreatedIsNotTaken) {
    XML_NODE node = {};
    char name[] = "res";
    node.name = name;
    MEDIA_ITEM item = {};
    slab_fail_all();
    EXPECT_EQ(SetObjectProperty(&node, &item.base), -1);
    slab_fail_reset();
    EXPECT_EQ(item.base.resources, nullptr);
    // The exported operation appends after the resources already there.
    ASSERT_EQ(SetObjectProperty(&node, &item.base), 0);
    ASSERT_EQ(SetObjectProperty(&node, &item.base), 0);
    ASSERT_NE(item.base.resources, nullptr);
    EXPECT_NE(item.base.resources->next, nullptr);
    // The item itself is on the stack, so only what its members own is released, here the two
    // resources.
    FreeObjectMembers(&item.base);
}

}  // namespace

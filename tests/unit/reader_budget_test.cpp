// The reader's budget: a Result whose records would multiply memory fails
// whole at the exact bound, through GetBrowseResult and through the answer
// of a request, and the captured answers of real servers stay far below it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cases.h"
#include "client_fixture.h"
#include "fake_upnp.h"
#include "slab.h"
#include "test_support.h"
#include "veldir.h"
#include "veldir_request.h"
#include "veldir_xml.h"

namespace {

using veldir_test::XmlEscape;

// An item with what a record needs, and children more children named child.
std::string Item(const std::string &id, size_t children, const std::string &child = "res") {
    std::string item = "<item id=\"" + id +
                       "\" parentID=\"0\" restricted=\"1\"><dc:title>t</dc:title>"
                       "<upnp:class>object.item</upnp:class>";
    for (size_t i = 0; i < children; ++i) item += "<" + child + "/>";
    return item + "</item>";
}

std::string Didl(const std::string &objects) {
    return XmlEscape("<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">" +
                     objects + "</DIDL-Lite>");
}

// What a reading of an escaped Result came to; the records are released.
struct Outcome {
    int32_t result = 0;
    size_t objects = 0;    // appended by this reading
    size_t resources = 0;  // of those
};

// Reads text into a list that holds one element already, within budget
// (NULL: the answer's own).
Outcome ReadInto(const std::string &text, READING_BUDGET *budget = nullptr) {
    ACTION_CONTEXT reply{};
    reply.result = slab_dstrdup(text.c_str(), "test", __LINE__);
    MEDIA_CONTAINER *held =
        static_cast<MEDIA_CONTAINER *>(slab_dcalloc(1, sizeof *held, "test", __LINE__));
    BrowseResultObject *list = New_BrowseResultObject(held, BRO_TYPE_CONTAINER);
    Outcome out;
    out.result = budget != nullptr ? ReadBrowseResultWithin(&reply, &list, budget)
                                   : ReadBrowseResult(&reply, &list);
    EXPECT_EQ(list->object, held) << "what the list held stays first";
    for (BrowseResultObject *o = list->next; o != nullptr; o = o->next) {
        ++out.objects;
        for (MEDIA_RESOURCE *r = static_cast<MEDIA_OBJECT *>(o->object)->resources; r != nullptr;
             r = r->next)
            ++out.resources;
    }
    FreeBrowseResultList(list);
    slab_cbcontext_free(reply.result, "test", __LINE__);
    return out;
}

class ReaderBudgetTest : public veldir_test::LeakChecked {};

// The bound accepted, one past it refused, and then nothing of the answer
// is kept: not the good item before the one over it either.
TEST_F(ReaderBudgetTest, AnObjectPastItsResourcesOrElementsFailsTheWholeAnswer) {
    struct Case {
        const char *name;
        size_t children;
        const char *child;
        int32_t result;
    };
    // An object's own nodes: the title, the class and the children.
    const Case cases[] = {
        {"resources at the bound", kMaxResourcesPerObject, "res", 0},
        {"one resource past it", kMaxResourcesPerObject + 1, "res", VELDIR_STATUS_TOO_LARGE},
        {"elements at the bound", kMaxNodesPerObject - 2, "upnp:x", 0},
        {"one element past it", kMaxNodesPerObject - 1, "upnp:x", VELDIR_STATUS_TOO_LARGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = ReadInto(Didl(Item("good", 1) + Item("big", c.children, c.child)));
        EXPECT_EQ(out.result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(out.objects, 2u);
            EXPECT_EQ(out.resources, 1 + (std::string(c.child) == "res" ? c.children : 0));
        } else {
            EXPECT_EQ(out.objects, 0u);
        }
    }
    // The exported reading says only that it read nothing.
    ACTION_CONTEXT reply{};
    const std::string over = Didl(Item("big", kMaxResourcesPerObject + 1));
    reply.result = slab_dstrdup(over.c_str(), "test", __LINE__);
    BrowseResultObject *list = nullptr;
    EXPECT_EQ(GetBrowseResult(&reply, &list), -1);
    EXPECT_EQ(list, nullptr);
    slab_cbcontext_free(reply.result, "test", __LINE__);
}

// A reading takes what its records cost: within exactly that, it is read;
// with a byte less, it fails and keeps nothing.
TEST_F(ReaderBudgetTest, AReadingFitsABudgetOfWhatItTakesAndNotOneByteLess) {
    const std::string text =
        veldir_test::ReadCase("servers/minidlna/didl/20-browse-children-album-rock.escaped.xml");
    READING_BUDGET ample{SIZE_MAX, 0};
    const Outcome whole = ReadInto(text, &ample);
    ASSERT_EQ(whole.result, 0);
    ASSERT_GT(whole.objects, 0u);
    const size_t takes = SIZE_MAX - ample.bytesLeft;

    READING_BUDGET exact{takes, 0};
    const Outcome fits = ReadInto(text, &exact);
    EXPECT_EQ(fits.result, 0);
    EXPECT_EQ(fits.objects, whole.objects);
    EXPECT_EQ(exact.bytesLeft, 0u);

    READING_BUDGET less{takes - 1, 0};
    const Outcome over = ReadInto(text, &less);
    EXPECT_EQ(over.result, VELDIR_STATUS_TOO_LARGE);
    EXPECT_EQ(over.objects, 0u);
}

// The objects of an escaped answer repeated until they are about bytes long,
// in the answer's own DIDL-Lite element: a long walk through such objects.
std::string Repeated(const std::string &escaped, size_t bytes) {
    const size_t open = escaped.find("&gt;") + 4;
    const size_t close = escaped.rfind("&lt;/DIDL-Lite&gt;");
    const std::string objects = escaped.substr(open, close - open);
    std::string out = escaped.substr(0, open);
    while (out.size() < bytes) out += objects;
    return out + escaped.substr(close);
}

// The captured answers of minidlna, gerbera and rygel, the reader's cases,
// and the objects of each captured page repeated to 1 MiB (where the
// allocator's share of each record weighs less than in a small answer, but
// the budget's floor no longer helps) take less than half the budget of
// their size.
TEST_F(ReaderBudgetTest, RealServersAnswersTakeLessThanHalfTheirBudget) {
    std::vector<std::pair<std::string, std::string>> answers;
    for (const char *server : {"minidlna", "gerbera", "rygel"}) {
        for (const std::string &file :
             veldir_test::ListCases(std::string("servers/") + server + "/didl", ".escaped.xml")) {
            const std::string text = veldir_test::ReadCase(file);
            answers.emplace_back(file, text);
            if (text.find("&lt;item") != std::string::npos)
                answers.emplace_back(file + " repeated", Repeated(text, 1u << 20));
        }
    }
    EXPECT_GT(answers.size(), 30u);
    for (const std::string &file : veldir_test::ListCases("reader", ".xml")) {
        std::string document = veldir_test::ReadCase(file);
        bool escaped = file.size() > 12 && file.compare(file.size() - 12, 12, ".escaped.xml") == 0;
        answers.emplace_back(file, escaped ? document : XmlEscape(document));
    }
    for (const auto &[name, text] : answers) {
        SCOPED_TRACE(name);
        const READING_BUDGET full = ReadingBudget(text.size());
        READING_BUDGET budget = full;
        const Outcome out = ReadInto(text, &budget);
        EXPECT_NE(out.result, VELDIR_STATUS_TOO_LARGE);
        EXPECT_GT(budget.bytesLeft, full.bytesLeft / 2)
            << "took " << full.bytesLeft - budget.bytesLeft << " of " << full.bytesLeft;
    }
}

class ReaderBudgetAnswerTest : public veldir_test::ClientTest {};

// The application hears of an answer over the budget once, with the status,
// and nothing of the answer is left behind.
TEST_F(ReaderBudgetAnswerTest, AnAnswerOverTheBudgetReachesTheApplicationAsItsStatus) {
    ASSERT_EQ(Start(), 0);
    Report(veldir_test::Handle(1), "uuid:a");
    veldir_test::AppLog::Get().Clear();
    ASSERT_EQ(veldir_browse_ex(1, "uuid:a", "0", 0, 10, 0, nullptr), 0);
    fake_upnp::Respond(
        0, 0, fake_upnp::Answer(Didl(Item("1", 1) + Item("2", kMaxResourcesPerObject + 1)), 2, 2));
    EXPECT_EQ(veldir_test::LogLines(),
              std::vector<std::string>{"browse -205 id=1 uuid:a 0 no-result null"});
    EXPECT_TRUE(PendingRequestIDs().empty());
}

}  // namespace

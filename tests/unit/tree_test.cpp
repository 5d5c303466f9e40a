// The parse tree, built by feeding the three callbacks the reports that a
// parser would make, and its release.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "slab.h"
#include "test_support.h"
#include "veldir_xml.h"

namespace {

// One line per node, indented by its place in the tree:
//   name [depth] attr="value" ... : "text"
void DumpNodes(const XML_NODE *node, const XML_NODE *parent, int indent, std::string &out) {
    for (; node != nullptr; node = node->next) {
        out += std::string(indent * 2, ' ') + node->name + " [" + std::to_string(node->depth) + "]";
        for (const XML_ATTRIBUTE *a = node->attributes; a != nullptr; a = a->next)
            out += std::string(" ") + (a->name ? a->name : "(null)") + "=\"" +
                   (a->value ? a->value : "(null)") + "\"";
        if (node->text != nullptr) out += std::string(" : \"") + node->text + "\"";
        if (node->parent != parent) out += " (WRONG PARENT)";
        out += "\n";
        DumpNodes(node->firstChild, node, indent + 1, out);
    }
}

class TreeTest : public veldir_test::LeakChecked {
  protected:
    void TearDown() override {
        Release();
        veldir_test::LeakChecked::TearDown();
    }

    void Start(const char *name, const char *attributes = "") {
        HandleStartElement(&ctx_, name, attributes);
    }
    void End(const char *name) { HandleEndElement(&ctx_, name); }
    void Text(const char *text) { HandleElementText(&ctx_, text, static_cast<int>(strlen(text))); }
    // <name>text</name>
    void Leaf(const char *name, const char *text) {
        Start(name);
        Text(text);
        End(name);
    }

    std::string Dump() const {
        std::string out;
        DumpNodes(ctx_.nodes, nullptr, 0, out);
        return out;
    }

    void Release() {
        for (XML_NODE *n = ctx_.nodes; n != nullptr;) n = FreeXmlNode(n);
        ctx_ = {};
    }

    XML_PARSE_CONTEXT ctx_ = {};
};

TEST_F(TreeTest, RootGetsNoNodeAndItsChildrenAreTopLevel) {
    Start("DIDL-Lite", "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"");
    Start("item", "id=\"1\"");
    Leaf("dc:title", "One");
    End("item");
    Start("item", "id=\"2\"");
    End("item");
    End("DIDL-Lite");
    EXPECT_EQ(Dump(),
              "item [1] id=\"1\"\n"
              "  dc:title [2] : \"One\"\n"
              "item [1] id=\"2\"\n");
    EXPECT_EQ(ctx_.current, nullptr);
    // The root's end report lowers the count although the root raised none.
    EXPECT_EQ(ctx_.depth, -1);
}

TEST_F(TreeTest, PrefixedRootIsTheOnlyTopLevelNode) {
    Start("didl:DIDL-Lite");
    Start("item");
    End("item");
    Start("container");
    End("container");
    End("didl:DIDL-Lite");
    EXPECT_EQ(Dump(),
              "didl:DIDL-Lite [1]\n"
              "  item [2]\n"
              "  container [2]\n");
}

TEST_F(TreeTest, NoRootMakesTheOutermostElementsTopLevel) {
    Start("container");
    Leaf("dc:title", "Music");
    End("container");
    Start("item");
    End("item");
    EXPECT_EQ(Dump(),
              "container [1]\n"
              "  dc:title [2] : \"Music\"\n"
              "item [1]\n");
}

TEST_F(TreeTest, LastPieceOfTextIsKept) {
    Start("dc:title");
    Text("first piece");
    Text("second piece");
    End("dc:title");
    EXPECT_EQ(Dump(), "dc:title [1] : \"second piece\"\n");
}

TEST_F(TreeTest, TextAfterAChildGoesToTheEnclosingElement) {
    Start("item");
    Text("before");
    Leaf("dc:title", "Song");
    Text("after");
    End("item");
    EXPECT_EQ(Dump(),
              "item [1] : \"after\"\n"
              "  dc:title [2] : \"Song\"\n");
}

TEST_F(TreeTest, TextIsUnescapedOnceAndAttributesNotAtAll) {
    Start("item", "id=\"a&amp;b\"");
    Leaf("dc:title", "Tom &amp; Jerry &amp;amp; co");
    End("item");
    EXPECT_EQ(Dump(),
              "item [1] id=\"a&amp;b\"\n"
              "  dc:title [2] : \"Tom & Jerry &amp; co\"\n");
}

TEST_F(TreeTest, IgnoredReports) {
    Text("text before any element");
    HandleElementText(&ctx_, nullptr, 4);
    Start("item");
    HandleElementText(&ctx_, "zero length", 0);
    HandleElementText(&ctx_, "negative length", -1);
    HandleStartElement(&ctx_, nullptr, "id=\"1\"");
    HandleStartElement(nullptr, "item", "");
    HandleEndElement(nullptr, "item");
    HandleEndElement(&ctx_, nullptr);
    HandleElementText(nullptr, "x", 1);
    End("item");
    Text("text after the last element");
    EXPECT_EQ(Dump(), "item [1]\n");
    EXPECT_EQ(ctx_.depth, 0);
}

// An end report whose name differs from current's leaves current open but
// lowers the count, so the next element becomes current's sibling.
TEST_F(TreeTest, MismatchedEndMakesTheNextElementASibling) {
    Start("item");
    Start("dc:title");
    End("dc:creator");    // leaves dc:title open, count back to 1
    Start("upnp:class");  // count 2 == dc:title's: a sibling, not a child
    Text("object.item");
    End("upnp:class");
    Leaf("res", "http://x/1");
    End("item");
    EXPECT_EQ(Dump(),
              "item [1]\n"
              "  dc:title [2]\n"
              "  upnp:class [2] : \"object.item\"\n"
              "  res [2] : \"http://x/1\"\n");
}

TEST_F(TreeTest, MismatchedEndDeeperDownStillPlacesBesideCurrent) {
    Start("container");
    Start("item");
    Start("dc:title");
    End("dc:date");
    Start("upnp:class");
    End("upnp:class");
    End("item");
    End("container");
    EXPECT_EQ(Dump(),
              "container [1]\n"
              "  item [2]\n"
              "    dc:title [3]\n"
              "    upnp:class [3]\n");
}

TEST_F(TreeTest, OnlyCurrentIsComparedNotItsAncestors) {
    Start("item");
    Start("dc:title");
    End("item");  // not current's name: nothing closes
    EXPECT_EQ(ctx_.current->name, std::string("dc:title"));
    EXPECT_EQ(ctx_.depth, 1);
}

// Stray end tags leave no node current while the count would not reach 1:
// the next element starts a top-level node, and what it contains nests as
// usual beneath it.
TEST_F(TreeTest, ElementAfterStrayEndsBecomesTopLevel) {
    Start("item");
    End("item");
    End("item");
    End("DIDL-Lite");
    Start("item", "id=\"late\"");
    Leaf("dc:title", "Late");
    End("item");
    Start("item");
    End("item");
    EXPECT_EQ(Dump(),
              "item [1]\n"
              "item [1] id=\"late\"\n"
              "  dc:title [2] : \"Late\"\n"
              "item [1]\n");
}

TEST_F(TreeTest, AttributesInOrderAndThoseWithoutValueDropped) {
    Start("res", "protocolInfo=\"http-get:*:audio/mpeg:*\" size='123' flag duration=0:03:00");
    End("res");
    EXPECT_EQ(Dump(),
              "res [1] protocolInfo=\"http-get:*:audio/mpeg:*\" size=\"123\" "
              "duration=\"0:03:00\"\n");
}

// A start tag with many attributes of assorted lengths, empty values among
// them: the node holds every one whole and in order.
TEST_F(TreeTest, ManyAttributesAreCopiedWhole) {
    std::string attributes, expected = "res [1]";
    for (int i = 0; i < 40; ++i) {
        const std::string value(static_cast<size_t>(i % 7) * 5, static_cast<char>('a' + i % 26));
        attributes += " a" + std::to_string(i) + "=\"" + value + "\"";
        expected += " a" + std::to_string(i) + "=\"" + value + "\"";
    }
    Start("res", attributes.c_str());
    End("res");
    EXPECT_EQ(Dump(), expected + "\n");
}

TEST_F(TreeTest, FreeXmlNodeReleasesOneSubtreeAndReturnsTheNext) {
    Start("item", "id=\"1\" parentID=\"0\"");
    Leaf("dc:title", "One");
    Start("res", "size=\"1\"");
    Text("http://x/1");
    End("res");
    End("item");
    Start("item", "id=\"2\"");
    End("item");
    const size_t before = slab_live_blocks();
    XML_NODE *second = ctx_.nodes->next;
    EXPECT_EQ(FreeXmlNode(ctx_.nodes), second);
    // A node is one block with its name and its attributes: item (1),
    // dc:title and res with their texts (4).
    EXPECT_EQ(before - slab_live_blocks(), 5u);
    ctx_.nodes = second;
    EXPECT_EQ(FreeXmlNode(second), nullptr);
    ctx_.nodes = nullptr;
    EXPECT_EQ(FreeXmlNode(nullptr), nullptr);
}

TEST_F(TreeTest, DeepNestingIsBuiltAndReleasedWithoutRecursion) {
    constexpr int kDepth = 100000;
    for (int i = 0; i < kDepth; ++i) Start("container", "id=\"x\"");
    Text("innermost");
    const XML_NODE *n = ctx_.nodes;
    int levels = 0;
    for (; n != nullptr && n->firstChild != nullptr; n = n->firstChild) ++levels;
    EXPECT_EQ(levels, kDepth - 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->depth, kDepth);
    EXPECT_STREQ(n->text, "innermost");
    Release();
}

TEST_F(TreeTest, WideTreeKeepsDocumentOrder) {
    constexpr int kChildren = 50000;
    Start("item");
    for (int i = 0; i < kChildren; ++i) Leaf("res", std::to_string(i).c_str());
    End("item");
    int expected = 0;
    for (const XML_NODE *c = ctx_.nodes->firstChild; c != nullptr; c = c->next, ++expected)
        ASSERT_EQ(c->text, std::to_string(expected));
    EXPECT_EQ(expected, kChildren);
}

// --- memory running out ------------------------------------------------------

// The allocation calls of one start: MiniXML's for the split attributes (when
// there are any), then the node's block, which holds its name and attributes.
TEST_F(TreeTest, NodeThatCannotBeCreatedRaisesNoCount) {
    Start("container");
    slab_fail_nth(1, 0);  // the node of the item
    Start("item");
    slab_fail_reset();
    EXPECT_EQ(ctx_.depth, 1);
    EXPECT_EQ(ctx_.current, ctx_.nodes);
    // Its children land where the item would have been.
    Leaf("dc:title", "Orphan");
    End("item");
    End("container");
    EXPECT_EQ(Dump(),
              "container [1]\n"
              "  dc:title [2] : \"Orphan\"\n");
}

TEST_F(TreeTest, TextThatCannotBeCopiedKeepsTheEarlierText) {
    Start("dc:title");
    Text("kept");
    slab_fail_all();
    Text("lost");
    slab_fail_reset();
    End("dc:title");
    EXPECT_EQ(Dump(), "dc:title [1] : \"kept\"\n");
}

TEST_F(TreeTest, AttributesThatCannotBeSplitLeaveTheNodeWithoutThem) {
    // The first allocation of a start with attributes is MiniXML's, for the
    // split list; without it the node is made all the same.
    slab_fail_nth(1, 0);
    Start("res", "a=\"1\" b=\"2\"");
    slab_fail_reset();
    EXPECT_EQ(Dump(), "res [1]\n");
    // And when the node's own block fails, there is no node at all.
    Release();
    const unsigned long first = slab_alloc_calls();
    Start("res", "a=\"1\" b=\"2\"");
    const unsigned long calls = slab_alloc_calls() - first;
    Release();
    slab_fail_nth(calls, 0);
    Start("res", "a=\"1\" b=\"2\"");
    slab_fail_reset();
    EXPECT_EQ(ctx_.nodes, nullptr);
    EXPECT_EQ(ctx_.depth, 0);
}

}  // namespace

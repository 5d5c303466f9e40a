// ReplaceSpecialSigns: one level of the five predefined entities, in place.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_support.h"
#include "veldir.h"

namespace {

struct EntityCase {
    const char *name;
    const char *input;
    const char *expected;
};

// The name of each case is what it shows.
const EntityCase kCases[] = {
    {"empty", "", ""},
    {"no_ampersand", "plain text, nothing to do", "plain text, nothing to do"},
    {"each_entity", "&lt;&gt;&quot;&amp;&apos;", "<>\"&'"},
    {"lt_mid_text", "a&lt;b", "a<b"},
    {"gt_mid_text", "a&gt;b", "a>b"},
    {"quot_mid_text", "a&quot;b", "a\"b"},
    {"amp_mid_text", "a&amp;b", "a&b"},
    {"apos_mid_text", "a&apos;b", "a'b"},
    {"amp_alone", "&amp;", "&"},
    {"ends_with_entity", "Tom &amp; Jerry &gt;", "Tom & Jerry >"},
    {"escaped_twice_loses_one_level", "Tom &amp;amp; Jerry", "Tom &amp; Jerry"},
    {"amp_then_lt_letters_is_not_rescanned", "&amp;lt;", "&lt;"},
    {"cut_inside_name", "x &am", "x &am"},
    {"cut_after_ampersand", "x &", "x &"},
    {"missing_semicolon", "&amp &lt x", "&amp &lt x"},
    {"upper_case_names", "&AMP;&Lt;&QUOT;", "&AMP;&Lt;&QUOT;"},
    {"numeric_references_kept", "&#38;&#x26;", "&#38;&#x26;"},
    {"unknown_name_kept", "&nbsp;&eacute;", "&nbsp;&eacute;"},
    {"stray_ampersands", "&&&amp;&&", "&&&&&"},
    {"markup_of_an_answer", "&lt;item id=&quot;1&quot;&gt;R&amp;amp;B&lt;/item&gt;",
     "<item id=\"1\">R&amp;B</item>"},
    {"utf8_untouched", "Caf\xc3\xa9 &amp; cr\xc3\xa8me", "Caf\xc3\xa9 & cr\xc3\xa8me"},
};

class EntitiesTest : public veldir_test::LeakChecked,
                     public ::testing::WithParamInterface<EntityCase> {};

TEST_P(EntitiesTest, OneLevelReplacedInPlace) {
    const EntityCase &c = GetParam();
    // Bytes after the terminating NUL show that the text never grows and
    // that nothing is written past the new end.
    std::string buffer = std::string(c.input) + '\0' + "GUARD";
    const size_t original = std::string(c.input).size();
    EXPECT_EQ(ReplaceSpecialSigns(buffer.data()), 0);
    EXPECT_STREQ(buffer.c_str(), c.expected);
    EXPECT_EQ(buffer.substr(original + 1), "GUARD");
}

INSTANTIATE_TEST_SUITE_P(Cases, EntitiesTest, ::testing::ValuesIn(kCases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

class EntitiesEdgeTest : public veldir_test::LeakChecked {};

TEST_F(EntitiesEdgeTest, NullIsRefused) {
    EXPECT_EQ(ReplaceSpecialSigns(nullptr), -1);
}

TEST_F(EntitiesEdgeTest, TwoCallsUndoTwoLevels) {
    // What the reader does to an ampersand that the answer escaped twice.
    char text[] = "R&amp;amp;B";
    ASSERT_EQ(ReplaceSpecialSigns(text), 0);
    EXPECT_STREQ(text, "R&amp;B");
    ASSERT_EQ(ReplaceSpecialSigns(text), 0);
    EXPECT_STREQ(text, "R&B");
}

TEST_F(EntitiesEdgeTest, NeverReadsPastTheEnd) {
    // A text ending inside an entity name, in a heap block of exactly its
    // size, so that AddressSanitizer sees any read past the NUL.
    for (const char *tail : {"&", "&l", "&lt", "&qu", "&quot", "&amp", "&apo", "&apos"}) {
        std::string text = std::string("abc") + tail;
        char *block = new char[text.size() + 1];
        memcpy(block, text.c_str(), text.size() + 1);
        EXPECT_EQ(ReplaceSpecialSigns(block), 0);
        EXPECT_EQ(text, block);
        delete[] block;
    }
}

TEST_F(EntitiesEdgeTest, LongTextShrinksByEachEntity) {
    std::string input, expected;
    for (int i = 0; i < 10000; ++i) {
        input += "word&amp;";
        expected += "word&";
    }
    EXPECT_EQ(ReplaceSpecialSigns(input.data()), 0);
    EXPECT_EQ(std::string(input.c_str()), expected);
}

}  // namespace

// ReplaceSpecialSigns: one level of the five predefined entities, in place;
// and the decoding of the parse tree's element texts and attribute values,
// which adds numeric character references in the same pass.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "entities.h"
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

// --- element texts and attribute values ----------------------------------------

struct DecodeCase {
    const char *name;
    const char *input;
    const char *text;       // DecodeText: the characters
    const char *attribute;  // DecodeAttributeValue: XML text, named entities only
};

// The name of each case is what it shows.
const DecodeCase kDecodeCases[] = {
    {"decimal_and_hexadecimal", "&#34;a&#x22;&#X22;&#x3c;", "\"a\"\"<", "\"a\"\"<"},
    {"one_pass_nothing_twice", "&amp;#38; &#38;amp; &#38;#38;", "&#38; &amp; &#38;",
     "&amp;#38; &amp;amp; &amp;#38;"},
    {"ampersand_stays_escaped_in_attribute", "R&#38;B &#x26; &#0038;", "R&B & &",
     "R&amp;B &amp; &amp;"},
    {"named_entities_stay_in_attribute", "&lt;&gt;&quot;&amp;&apos;", "<>\"&'",
     "&lt;&gt;&quot;&amp;&apos;"},
    {"leading_zeros", "&#0000065;&#x000000000042;", "AB", "AB"},
    // Each UTF-8 length at both ends, and the smallest reference of all.
    {"utf8_edges", "&#1;&#x7F;&#x80;&#x7FF;&#x800;&#xFFFF;&#x10000;&#x10FFFF;",
     "\x01\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     "\x01\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {"beside_the_surrogates", "&#xD7FF;&#57344;", "\xED\x9F\xBF\xEE\x80\x80",
     "\xED\x9F\xBF\xEE\x80\x80"},
    {"malformed_kept", "&#;&#x;&#12 &#x4g;&#-1;&#+1;&# 1;&#12",
     "&#;&#x;&#12 &#x4g;&#-1;&#+1;&# 1;&#12", "&#;&#x;&#12 &#x4g;&#-1;&#+1;&# 1;&#12"},
    {"no_character_kept", "&#0;&#x0;&#xD800;&#xDFFF;&#x110000;&#1114112;",
     "&#0;&#x0;&#xD800;&#xDFFF;&#x110000;&#1114112;",
     "&#0;&#x0;&#xD800;&#xDFFF;&#x110000;&#1114112;"},
    {"past_the_last_code_point_without_overflow", "&#4294967361;&#x100000041;",
     "&#4294967361;&#x100000041;", "&#4294967361;&#x100000041;"},
    {"stray_ampersands", "& &&#65; &#&#65;", "& &A &#A", "& &A &#A"},
};

class DecodeTest : public veldir_test::LeakChecked,
                   public ::testing::WithParamInterface<DecodeCase> {};

// In place, with bytes after the NUL that must stay: nothing written is
// longer than what it replaces.
std::string Decoded(size_t (*decode)(char *, size_t), const char *input) {
    std::string buffer = std::string(input) + '\0' + "GUARD";
    const size_t original = strlen(input);
    const size_t length = decode(buffer.data(), original);
    EXPECT_EQ(length, strlen(buffer.c_str()));
    EXPECT_EQ(buffer.substr(original + 1), "GUARD");
    return buffer.c_str();
}

TEST_P(DecodeTest, OncePerReferenceInPlace) {
    const DecodeCase &c = GetParam();
    EXPECT_EQ(Decoded(DecodeText, c.input), c.text);
    EXPECT_EQ(Decoded(DecodeAttributeValue, c.input), c.attribute);
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(EntitiesEdgeTest, DecodingReadsNoFurtherThanTheText) {
    // Texts ending inside a reference, each in a heap block of exactly its
    // size, so that AddressSanitizer sees any read past the NUL.
    for (const char *tail : {"&#", "&#x", "&#1", "&#x1F", "&#38", "&am"}) {
        for (auto decode : {DecodeText, DecodeAttributeValue}) {
            std::string text = std::string("abc") + tail;
            char *block = new char[text.size() + 1];
            memcpy(block, text.c_str(), text.size() + 1);
            EXPECT_EQ(decode(block, text.size()), text.size());
            EXPECT_EQ(text, block);
            delete[] block;
        }
    }
}

TEST_F(EntitiesEdgeTest, LongDigitRuns) {
    // Leading zeros of any number still name the character; a long run of
    // other digits is beyond U+10FFFF and stays.
    const std::string zeros = "&#" + std::string(100000, '0') + "65;";
    EXPECT_EQ(Decoded(DecodeText, zeros.c_str()), "A");
    const std::string nines = "&#x" + std::string(100000, 'F') + ";";
    EXPECT_EQ(Decoded(DecodeText, nines.c_str()), nines);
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

// MiniXML: the tokenizer's callback logs for tricky and broken documents, one
// case group per named tolerance, the attribute splitter and the entity
// helpers. Every document is parsed from a heap block of exactly its length,
// so that an AddressSanitizer build catches a read past it.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "minixml.h"
#include "slab.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

// Control characters are escaped so that each report stays on one line of the log. Bytes from 0x80
// up pass unchanged, which keeps UTF-8 readable in the expected texts. The explicit length lets a
// document with a NUL inside be shown whole, the NUL as \x00.
std::string Quote(const char *text, size_t length) {
    std::string out = "\"";
    for (size_t i = 0; i < length; ++i) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall into the
        // branch for control characters.
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}
std::string Quote(const char *text) {
    return Quote(text, std::strlen(text));
}

// The callback log of one parse, one line per report. Each callback also
// checks what every caller relies on: NUL-terminated texts of the length
// given, names that are not empty.
struct Log {
    std::vector<std::string> lines;

    // The callbacks are plain function pointers without an object, so the log travels through the
    // context argument of the parse.
    static Log &Of(void *context) { return *static_cast<Log *>(context); }
    static void Start(void *context, const char *name, const char *attributes) {
        EXPECT_NE(name, nullptr);
        EXPECT_NE(attributes, nullptr);
        EXPECT_GT(std::strlen(name), 0u);
        // The attribute text is logged even when it is empty, which is why a bare element reads
        // as: start a "".
        Of(context).lines.push_back("start "s + name + " " + Quote(attributes));
    }
    static void End(void *context, const char *name) {
        EXPECT_GT(std::strlen(name), 0u);
        Of(context).lines.push_back("end "s + name);
    }
    static void Text(void *context, const char *text, int length) {
        EXPECT_GT(length, 0);
        // This shows two things at once: a NUL stands right after the piece, and there is none
        // inside it.
        EXPECT_EQ(std::strlen(text), static_cast<size_t>(length));
        Of(context).lines.push_back("text " + Quote(text, length));
    }
    static void CData(void *context, const char *text, int length) {
        EXPECT_GT(length, 0);
        EXPECT_EQ(std::strlen(text), static_cast<size_t>(length));
        Of(context).lines.push_back("cdata " + Quote(text, length));
    }

    // The separator goes in front of each line but the first. Testing out for emptiness is enough
    // for that, since a logged line starts with its kind and so is never empty.
    std::string Joined() const {
        std::string out;
        for (const auto &line : lines) out += (out.empty() ? "" : "\n") + line;
        return out;
    }
};

// A copy of document in a heap block of exactly its size.
std::unique_ptr<char[]> Exact(const std::string &document) {
    // An empty document still gets a block that is not null, which matters because the parser
    // answers a null document with -1 rather than 0.
    std::unique_ptr<char[]> block(new char[document.size()]);
    std::memcpy(block.get(), document.data(), document.size());
    return block;
}

struct Parsed {
    int rc;
    std::string log;
};

// Parses the document twice, by MiniXML_ParseEx() from an exact block and by
// MiniXML_ParseInPlace() from a string, and expects the same log and return value from both. With
// cdata_apart false the CDATA callback is null and the content of such sections goes to the text
// callback.
Parsed Parse(const std::string &document, bool cdata_apart = false) {
    Log log;
    auto block = Exact(document);
    int rc = MiniXML_ParseEx(&log, block.get(), document.size(), Log::Start, Log::End, Log::Text,
                             cdata_apart ? Log::CData : nullptr);
    // Parsed where it stands (a string keeps a NUL after its bytes), the
    // document reports the same.
    Log in_place;
    // Parsing in place takes a writable buffer, so it gets a copy of its own and leaves the const
    // document alone.
    std::string own = document;
    EXPECT_EQ(MiniXML_ParseInPlace(&in_place, own.data(), own.size(), Log::Start, Log::End,
                                   Log::Text, cdata_apart ? Log::CData : nullptr),
              rc);
    EXPECT_EQ(in_place.Joined(), log.Joined()) << "parsed in place";
    return {rc, log.Joined()};
}

struct Case {
    const char *name;
    // A std::string and not a C string, because some documents hold a NUL in the middle.
    std::string document;
    const char *log;
    // Stays 0 unless a case says otherwise; 1 means that the parser stopped before the end of the
    // document.
    int rc = 0;
};

// GoogleTest finds this function by its name and uses it to print a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class MiniXmlParse : public veldir_test::LeakChecked, public ::testing::WithParamInterface<Case> {};

TEST_P(MiniXmlParse, ReportsTheExpectedLog) {
    const Case &c = GetParam();
    Parsed parsed = Parse(c.document);
    EXPECT_EQ(parsed.log, c.log) << "document: " << Quote(c.document.data(), c.document.size());
    EXPECT_EQ(parsed.rc, c.rc);
}

// Every prefix of every case is a document cut off somewhere: it must parse
// without reading past its end and with sane callbacks.
TEST_P(MiniXmlParse, EveryPrefixParsesWithinItsLength) {
    const Case &c = GetParam();
    // Runs from the empty document up to and including the whole one. A cut within content returns
    // 0, as for "<a>x", and a cut within a tag returns 1, as for "<a". The checks in the Log
    // callbacks and the second parse in place apply to each prefix as well.
    for (size_t n = 0; n <= c.document.size(); ++n) {
        Parsed parsed = Parse(c.document.substr(0, n));
        EXPECT_TRUE(parsed.rc == 0 || parsed.rc == 1) << n;
    }
}

// GoogleTest builds the test name from this, so case names may hold only letters, digits and
// underscores and must not repeat within a group.
std::string CaseName(const ::testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

// The macro has to be variadic because the preprocessor splits its arguments at the commas inside
// the braces of a Case; __VA_ARGS__ puts them together again. The group becomes the prefix of the
// test names.
#define MINIXML_CASES(group, ...)                 \
    INSTANTIATE_TEST_SUITE_P(group, MiniXmlParse, \
                             ::testing::ValuesIn(std::vector<Case>{__VA_ARGS__}), CaseName)

// Attribute text is reported as it stands between the name and the end of the tag, with white
// space cut at both ends but kept inside. A ">" or "<" within quotes does not end the tag, and
// text outside the root element is reported like text within it.
MINIXML_CASES(
    Documents, Case{"Empty", "", ""},
    Case{
        "DidlItem",
        R"(<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" xmlns:dc="http://purl.org/dc/elements/1.1/">)"
        R"(<item id="1" parentID="0" restricted="1"><dc:title>Song</dc:title></item></DIDL-Lite>)",
        R"(start DIDL-Lite "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
start item "id=\"1\" parentID=\"0\" restricted=\"1\""
start dc:title ""
text "Song"
end dc:title
end item
end DIDL-Lite)"},
    Case{"QuotedValuesHoldMarkup", R"(<a t="x>y</a>" u='"<'>z</a>)",
         R"(start a "t=\"x>y</a>\" u='\"<'"
text "z"
end a)"},
    Case{"WhitespaceInsideTags", "<a\n\tx=\"1\"\r\n  y='2'\n></a\n >",
         R"(start a "x=\"1\"\r\n  y='2'"
end a)"},
    Case{"Utf8PassesThrough", "<t\xC3\xA9>caf\xC3\xA9 \xE2\x82\xAC</t\xC3\xA9>",
         "start t\xC3\xA9 \"\"\ntext \"caf\xC3\xA9 \xE2\x82\xAC\"\nend t\xC3\xA9"},
    Case{"TextOutsideElements", "lead<a/>tail", R"(text "lead"
start a ""
end a
text "tail")"},
    Case{"SiblingTexts", "<r><a>1</a><b>2</b></r>", R"(start r ""
start a ""
text "1"
end a
start b ""
text "2"
end b
end r)"},
    Case{"TextAroundAChild", "<r>x<b/>y</r>", R"(start r ""
text "x"
start b ""
end b
text "y"
end r)"});

// Input that ends while elements are open is accepted with 0, and no end is made up for them. A
// caller that needs a complete document must keep track of the open elements itself.
MINIXML_CASES(UnclosedAtEnd, Case{"OpenElementsGetNoEnd", "<a><b>x", R"(start a ""
start b ""
text "x")"},
              Case{"OnlyAStart", "<a>", R"(start a "")"},
              Case{"TrailingWhitespaceIsNotText", "<a>\n  ", R"(start a "")"});

// Neither text nor attributes are unescaped by the tokenizer. A stray "&" therefore needs no
// special treatment here, and resolving references is left to the receiver of the callbacks.
MINIXML_CASES(StrayAmpersand, Case{"InText", "<a>Tom & Jerry</a>", R"(start a ""
text "Tom & Jerry"
end a)"},
              Case{"EntitiesStayRaw", R"(<a t="x&y&amp;">&amp;&#38;&lt;</a>)",
                   R"(start a "t=\"x&y&amp;\""
text "&amp;&#38;&lt;"
end a)"});

// The tokenizer does not check the syntax of attributes; it passes the text on, and splitting it
// is the work of MiniXML_ParseAttributes().
MINIXML_CASES(UnquotedAttributes,
              Case{"PassedOnUnsplit", "<a x=1 y=two></a>", R"(start a "x=1 y=two"
end a)"},
              Case{"WithoutValue", "<a hidden x=1/>", R"(start a "hidden x=1"
end a)"});

// An empty element gives a start directly followed by an end, so callers need no separate case for
// it. The closing slash and the white space around it are cut from the attribute text, while a
// slash inside quotes belongs to the value.
MINIXML_CASES(EmptyElement, Case{"Bare", "<a/>", "start a \"\"\nend a"},
              Case{"SpaceBeforeSlash", "<a />", "start a \"\"\nend a"},
              Case{"WithAttributes", R"(<a x="1"/>)", R"(start a "x=\"1\""
end a)"},
              Case{"SlashInsideValue", R"(<a x="/" / >)", R"(start a "x=\"/\""
end a)"},
              Case{"Siblings", "<r><a/><a/></r>", R"(start r ""
start a ""
end a
start a ""
end a
end r)"});

// Ends are reported as they come, without comparing their names to the open elements, and the
// parse still returns 0. In "<a><b></a></b>" the first end is "a" although "b" is open, so a
// caller must not take an end's name as proof of which element it closes.
MINIXML_CASES(StrayEnd, Case{"AtTopLevel", "</a>", "end a"},
              Case{"MismatchedClosesTheInnermost", "<a><b></a></b>", R"(start a ""
start b ""
end a
end b)"},
              Case{"InsideAnElement", "<a></b></a>", R"(start a ""
end b
end a)"});

// Skipped markup does not divide the text around it: "x <!-- c --> y" arrives as one piece with
// both spaces. The end of a DOCTYPE is searched with regard to quotes, brackets and comments, and
// entities declared there stay unexpanded. CDATA content joins the text here, so the receiver
// cannot tell its literal "&amp;" from an escaped ampersand.
MINIXML_CASES(MarkupSkipped,
              Case{"XmlDeclaration", R"(<?xml version="1.0" encoding="UTF-8"?><a/>)",
                   "start a \"\"\nend a"},
              Case{"Comment", "<a><!-- <b> --></a>", "start a \"\"\nend a"},
              Case{"EmptyComment", "<a><!----></a>", "start a \"\"\nend a"},
              Case{"CommentSplitsText", "<a>x <!-- c --> y</a>", R"(start a ""
text "x  y"
end a)"},
              Case{"ProcessingInstructionSplitsText", "<a>x<?pi a?>y</a>", R"(start a ""
text "xy"
end a)"},
              Case{"DoctypeIsNeverExpanded", R"(<!DOCTYPE a [ <!ENTITY e "x>"> ]><a>&e;</a>)",
                   R"(start a ""
text "&e;"
end a)"},
              Case{"DoctypeWithCommentInSubset", "<!DOCTYPE a [ <!-- ] > ' --> ]><a/>",
                   "start a \"\"\nend a"},
              Case{"DoctypeSystem", R"(<!DOCTYPE a SYSTEM "a>.dtd"><a/>)", "start a \"\"\nend a"},
              Case{"CDataIsText", "<a><![CDATA[<b>&amp;]]></a>", R"(start a ""
text "<b>&amp;"
end a)"},
              Case{"CDataJoinsItsNeighbours", "<a>x<![CDATA[ y ]]>z</a>", R"(start a ""
text "x y z"
end a)"},
              Case{"WhitespaceCDataIsKept", "<r><b/><![CDATA[ ]]></r>", R"(start r ""
start b ""
end b
text " "
end r)"},
              Case{"EmptyCData", "<a><![CDATA[]]></a>", "start a \"\"\nend a"});

// White space is reported when it is all that stands between a start and its own end, since it may
// then be the element's value. Next to child elements or outside the root it counts as layout and
// is dropped. Text with other characters in it keeps its edges.
MINIXML_CASES(WhitespaceBetweenMarkup,
              Case{"WholeContentIsReported", "<a> \t\r\n</a>", R"(start a ""
text " \t\r\n"
end a)"},
              Case{"BetweenChildrenIsSkipped", "<a>\n  <b>x</b>\n  <c/>\n</a>", R"(start a ""
start b ""
text "x"
end b
start c ""
end c
end a)"},
              Case{"AroundTheRootIsSkipped", " \n<a/>\n ", "start a \"\"\nend a"},
              Case{"WholeContentAcrossAComment", "<a> <!-- c --> </a>", R"(start a ""
text "  "
end a)"},
              Case{"TextWithEdgesKeepsThem", "<a> x </a>", R"(start a ""
text " x "
end a)"});

// A NUL ends the document wherever it stands. The result is 1 when anything other than NULs
// follows and 0 when only NULs do. The s suffix is needed on these literals, as a conversion from
// a plain C string would already stop at the first NUL.
MINIXML_CASES(NulEndsInput,
              Case{"ContentAfterNul", "<a>x</a>\0<b/>"s, R"(start a ""
text "x"
end a)",
                   1},
              Case{"NulInsideText", "<a>x\0y</a>"s, R"(start a ""
text "x")",
                   1},
              Case{"NulInsideName", "<a\0b>"s, "", 1},
              Case{"OnlyNulsAfterTheEnd", "<a>x</a>\0\0"s, R"(start a ""
text "x"
end a)"});

// Whatever came before the broken markup has already been reported and is not taken back: "<a>1 <
// 2</a>" gives the start and the text "1 " and then returns 1. A caller that must not act on half
// a document has to check the return value before using what it gathered.
MINIXML_CASES(Malformed, Case{"LoneLessThan", "<", "", 1},
              Case{"LessThanAtTheEnd", "<a>text<", R"(start a ""
text "text")",
                   1},
              Case{"TruncatedName", "<a", "", 1}, Case{"TruncatedStartTag", "<a x", "", 1},
              Case{"UnterminatedDoubleQuote", R"(<a x="1>text</a>)", "", 1},
              Case{"UnterminatedSingleQuote", "<a x='1>", "", 1},
              Case{"TruncatedEndTag", "<a>text</a", R"(start a ""
text "text")",
                   1},
              Case{"UnterminatedComment", "<a><!-- x</a>", R"(start a "")", 1},
              Case{"UnterminatedCData", "<a><![CDATA[x</a>", R"(start a "")", 1},
              Case{"UnterminatedProcessingInstruction", "<?xml version", "", 1},
              Case{"UnterminatedDoctype", "<!DOCTYPE a [ <!ENTITY e 'x'>", "", 1},
              Case{"EmptyName", "<>", "", 1}, Case{"EmptyEndName", "<a></>", R"(start a "")", 1},
              Case{"SpaceBeforeName", "< a>", "", 1}, Case{"LessThanInsideTag", "<a<b>", "", 1},
              Case{"LessThanAmongAttributes", R"(<a x="1" <b>)", "", 1},
              Case{"NoSpaceBeforeAttributes", "<a/x>", "", 1},
              Case{"JunkInEndTag", "<a></a b>", R"(start a "")", 1},
              Case{"StrayLessThanInText", "<a>1 < 2</a>", R"(start a ""
text "1 ")",
                   1});

// --- bounds --------------------------------------------------------------

class MiniXmlBounds : public veldir_test::LeakChecked {};

// Nested(2, "x") gives "<a><a>x</a></a>".
std::string Nested(int depth, const std::string &inner = "") {
    std::string document;
    for (int i = 0; i < depth; ++i) document += "<a>";
    document += inner;
    for (int i = 0; i < depth; ++i) document += "</a>";
    return document;
}

struct Counts {
    int starts = 0, ends = 0;
    static void Start(void *c, const char *, const char *) { ++static_cast<Counts *>(c)->starts; }
    static void End(void *c, const char *) { ++static_cast<Counts *>(c)->ends; }
};

// The counts are added to and never reset, so calls that share one Counts add up.
int CountParse(const std::string &document, Counts *counts) {
    auto block = Exact(document);
    return MiniXML_Parse(counts, block.get(), document.size(), Counts::Start, Counts::End, nullptr);
}

TEST_F(MiniXmlBounds, NestingUpToTheBoundIsRead) {
    Counts counts;
    EXPECT_EQ(CountParse(Nested(MINIXML_MAX_DEPTH), &counts), 0);
    EXPECT_EQ(counts.starts, MINIXML_MAX_DEPTH);
    EXPECT_EQ(counts.ends, MINIXML_MAX_DEPTH);
}

TEST_F(MiniXmlBounds, NestingPastTheBoundStops) {
    // The empty element is tried as well, because it takes a level of nesting even though it gives
    // it back at once.
    for (const std::string &inner : {"<a>"s, "<a/>"s}) {
        Counts counts;
        EXPECT_EQ(CountParse(Nested(MINIXML_MAX_DEPTH, inner), &counts), 1) << inner;
        // The start that would exceed the bound is not reported, and the parse stops there, so
        // none of the ends behind it is reached.
        EXPECT_EQ(counts.starts, MINIXML_MAX_DEPTH) << inner;
        EXPECT_EQ(counts.ends, 0) << inner;
    }
    // A deep run of stray ends is no nesting at all.
    Counts counts;
    // Ends without a matching start are reported but use up no nesting, however many there are.
    std::string ends;
    for (int i = 0; i < 10 * MINIXML_MAX_DEPTH; ++i) ends += "</a>";
    EXPECT_EQ(CountParse(ends, &counts), 0);
    EXPECT_EQ(counts.ends, 10 * MINIXML_MAX_DEPTH);
}

// Every end report gives its level back, a mismatched one too, so elements
// closed before do not count against the bound.
TEST_F(MiniXmlBounds, EndsGiveTheirNestingBack) {
    // If one of these beginnings kept its level, the nesting behind it would go one past the bound
    // and the parse would return 1.
    for (const std::string &before : {"<r></r>"s, "<x></y>"s, "<r><x></y></r>"s}) {
        Counts counts;
        EXPECT_EQ(CountParse(before + Nested(MINIXML_MAX_DEPTH), &counts), 0) << before;
    }
}

TEST_F(MiniXmlBounds, OversizedNamesStop) {
    std::string longest(MINIXML_MAX_NAME, 'n');
    std::string over(MINIXML_MAX_NAME + 1, 'n');
    Counts counts;
    EXPECT_EQ(CountParse("<" + longest + "/>", &counts), 0);
    EXPECT_EQ(counts.starts, 1);
    EXPECT_EQ(CountParse("<" + over + "/>", &counts), 1);
    EXPECT_EQ(CountParse("<a></" + over + ">", &counts), 1);
    // The first call gives a start and an end, the second stops before its start, and the third
    // reports the start of "a" but refuses the long end name. That makes two starts and one end.
    EXPECT_EQ(counts.starts, 2);
    EXPECT_EQ(counts.ends, 1);
}

TEST_F(MiniXmlBounds, OversizedAttributeTextStops) {
    // The name, the equals sign and the two quotes take four characters, so the text is exactly n
    // long: for n = 10 the value has six.
    auto attributes = [](size_t n) { return "x=\"" + std::string(n - 4, 'v') + "\""; };
    Counts counts;
    EXPECT_EQ(CountParse("<a " + attributes(MINIXML_MAX_ATTRIBUTES_TEXT) + "/>", &counts), 0);
    EXPECT_EQ(CountParse("<a " + attributes(MINIXML_MAX_ATTRIBUTES_TEXT + 1) + "/>", &counts), 1);
    // Only the call at the bound reported its start; the one past it stopped before the callback.
    EXPECT_EQ(counts.starts, 1);
}

TEST_F(MiniXmlBounds, ReadsOnlyTheLengthGiven) {
    // The bytes after length would close the element and add text.
    const char document[] = "<a>x</a><b>more</b>";
    Log log;
    // The four bytes are "<a>x". The result is 0 because an element left open is no error, and the
    // text is reported although no tag follows it.
    EXPECT_EQ(MiniXML_Parse(&log, document, 4, Log::Start, Log::End, Log::Text), 0);
    EXPECT_EQ(log.Joined(), "start a \"\"\ntext \"x\"");
}

TEST_F(MiniXmlBounds, RefusesNullAndOverlongDocuments) {
    // A null document gives -1, apart from the 1 for a document that is malformed or too long.
    EXPECT_EQ(MiniXML_Parse(nullptr, nullptr, 0, Log::Start, Log::End, Log::Text), -1);
    // Pieces are reported with an int length; such a document is refused
    // before a byte of it is read.
    const char document[] = "<a/>";
    // The length passed is far more than this small array holds, so the parser has to refuse by
    // looking at the number alone.
    Counts counts;
    EXPECT_EQ(
        MiniXML_Parse(&counts, document, size_t{INT_MAX} + 1, Counts::Start, Counts::End, nullptr),
        1);
    EXPECT_EQ(counts.starts, 0);
}

TEST_F(MiniXmlBounds, CallbacksMayBeNull) {
    // The document has something for each callback: a start with an attribute, text, CDATA, an
    // empty element and a stray end. The context is null too, so a call made by mistake could not
    // go unnoticed in a log.
    const std::string document = "<a x='1'>t<![CDATA[c]]><b/></a></c>";
    auto block = Exact(document);
    EXPECT_EQ(MiniXML_Parse(nullptr, block.get(), document.size(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(
        MiniXML_ParseEx(nullptr, block.get(), document.size(), nullptr, nullptr, nullptr, nullptr),
        0);
}

// The tokenizer allocates nothing that the tracking allocator sees, so the
// library's exhaustion sweeps are not disturbed by it.
TEST_F(MiniXmlBounds, ParseMakesNoTrackedAllocation) {
    // The blocks and strings that Parse() itself needs come from the standard C++ allocation,
    // which this counter does not include.
    unsigned long before = slab_alloc_calls();
    Parse("<a x='1'>t</a>");
    EXPECT_EQ(slab_alloc_calls(), before);
}

// --- CDATA reported apart --------------------------------------------------

struct CDataCase {
    const char *name;
    const char *document;
    const char *log;
};

class MiniXmlCData : public veldir_test::LeakChecked,
                     public ::testing::WithParamInterface<CDataCase> {};

TEST_P(MiniXmlCData, GoesToItsOwnCallback) {
    // The second argument installs a CDATA callback of its own, unlike in the tests above.
    Parsed parsed = Parse(GetParam().document, true);
    EXPECT_EQ(parsed.log, GetParam().log);
    EXPECT_EQ(parsed.rc, 0);
}

// With a callback of its own a CDATA section divides the text: "x", "y" and "z" arrive as three
// reports where they were one before. White space next to a section is dropped as it is between
// other markup, and an empty section calls nothing.
INSTANTIATE_TEST_SUITE_P(
    MiniXml, MiniXmlCData,
    ::testing::Values(CDataCase{"Alone", "<a><![CDATA[<b>&amp;]]></a>", R"(start a ""
cdata "<b>&amp;"
end a)"},
                      CDataCase{"BetweenTexts", "<a>x<![CDATA[y]]>z</a>", R"(start a ""
text "x"
cdata "y"
text "z"
end a)"},
                      CDataCase{"WhitespaceAroundItIsSkipped", "<a>\n <![CDATA[y]]>\n</a>",
                                R"(start a ""
cdata "y"
end a)"},
                      CDataCase{"EmptyGivesNothing", "<a><![CDATA[]]></a>", "start a \"\"\nend a"}),
    [](const ::testing::TestParamInfo<CDataCase> &param) { return std::string(param.param.name); });

// --- attributes ------------------------------------------------------------

std::string Attributes(const char *text) {
    MINIXML_ATTRIBUTE *list = MiniXML_ParseAttributes(text);
    std::string out;
    for (MINIXML_ATTRIBUTE *a = list; a; a = a->next) {
        if (!out.empty()) out += "\n";
        out += a->name;
        // An attribute without an equals sign has a null value and is written as its name alone,
        // while "b=" has an empty value and is written with a pair of quotes.
        if (a->value) out += " " + Quote(a->value);
    }
    MiniXML_FreeAttributes(&list);
    // The list is passed by address so that freeing it can also clear the caller's pointer.
    EXPECT_EQ(list, nullptr);
    return out;
}

class MiniXmlAttributes : public veldir_test::LeakChecked {};

// The splitter accepts more than XML does. Values may be unquoted, the white space between
// attributes may be missing, a value without its closing quote runs to the end of the text, and an
// entry without a name is dropped while the ones after it are kept. References stay raw, as in the
// tokenizer.
TEST_F(MiniXmlAttributes, SplitsRawText) {
    struct {
        const char *text;
        const char *expected;
    } cases[] = {
        {R"(id="1" parentID="0")", "id \"1\"\nparentID \"0\""},
        {R"(a='x"y' b="it's")", R"(a "x\"y"
b "it's")"},
        {"a=1 b=two", "a \"1\"\nb \"two\""},
        {"a=\"1\"\n\tb=\"2\"\r\n", "a \"1\"\nb \"2\""},
        {R"(hidden a="1" alone)", "hidden\na \"1\"\nalone"},
        {R"(a = "1")", "a \"1\""},
        {R"(a="" b=)", "a \"\"\nb \"\""},
        {R"(="x" b="2")", "b \"2\""},
        {R"(a="1"b="2")", "a \"1\"\nb \"2\""},
        {R"(a="unterminated)", "a \"unterminated\""},
        {R"(a="&amp;&lt;" b='&#38;')", "a \"&amp;&lt;\"\nb \"&#38;\""},
        {R"(xmlns:dc="http://purl.org/dc/elements/1.1/")",
         "xmlns:dc \"http://purl.org/dc/elements/1.1/\""},
        {" \t\n", ""},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(Attributes(c.text), c.expected) << Quote(c.text);
    EXPECT_EQ(MiniXML_ParseAttributes(nullptr), nullptr);
}

TEST_F(MiniXmlAttributes, BoundsTheCount) {
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "a" + std::to_string(i) + "=\"" + std::to_string(i) + "\" ";
    MINIXML_ATTRIBUTE *list = MiniXML_ParseAttributes(text.c_str());
    int n = 0;
    const MINIXML_ATTRIBUTE *last = nullptr;
    for (const MINIXML_ATTRIBUTE *a = list; a; a = a->next, ++n) last = a;
    // Of the 300 attributes the first 256 are kept in their order and the others dropped, and the
    // list is returned as usual. Nothing tells the caller that it was cut.
    EXPECT_EQ(n, 256);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->name, "a255");
    EXPECT_STREQ(last->value, "255");
    MiniXML_FreeAttributes(&list);
}

TEST_F(MiniXmlAttributes, IsTaggedAndFailsCleanly) {
    MINIXML_ATTRIBUTE *list = MiniXML_ParseAttributes("a=\"1\" b");
    ASSERT_NE(list, nullptr);
    struct Seen {
        bool minixml = false;
    } seen;
    // The walk sees only blocks that are still allocated, so it has to come before the list is
    // freed. The lambda captures nothing because it is passed as a plain function pointer; its
    // result goes out through arg.
    slab_for_each_live(
        [](void *arg, const char *source, int, size_t) {
            if (std::strcmp(source, "minixml") == 0) static_cast<Seen *>(arg)->minixml = true;
        },
        &seen);
    EXPECT_TRUE(seen.minixml);
    MiniXML_FreeAttributes(&list);

    slab_fail_nth(1, 0);
    EXPECT_EQ(MiniXML_ParseAttributes("a=\"1\""), nullptr);
    // The count shows that the null result came from the injected failure and not from some other
    // cause.
    EXPECT_EQ(slab_injected_failures(), 1u);

    // Both a null argument and a pointer to an empty list must be accepted, so callers can free
    // without checking first.
    MiniXML_FreeAttributes(nullptr);
    MINIXML_ATTRIBUTE *none = nullptr;
    MiniXML_FreeAttributes(&none);
}

// --- escape and unescape -----------------------------------------------------

class MiniXmlEntities : public veldir_test::LeakChecked {};

// The text "(null)" stands for a null result, which lets the table below list it next to ordinary
// strings.
std::string Escaped(const char *text) {
    char *out = MiniXML_escape_chars(text);
    if (out == nullptr) return "(null)";
    std::string copy = out;
    slab_cbcontext_free(out, "test", __LINE__);
    return copy;
}

// A null result means that nothing had to be escaped and the caller can go on using its own text.
// Each ampersand is escaped without looking at what follows, so "&amp;" becomes "&amp;amp;" and
// comes back unchanged from one unescape.
TEST_F(MiniXmlEntities, EscapesTheFivePredefined) {
    struct {
        const char *text;
        const char *expected;
    } cases[] = {
        {"Tom & Jerry", "Tom &amp; Jerry"},
        {R"(&<>"')", "&amp;&lt;&gt;&quot;&apos;"},
        {"caf\xC3\xA9 <b>", "caf\xC3\xA9 &lt;b&gt;"},
        {"&amp;", "&amp;amp;"},
        {"plain text", "(null)"},
        {"", "(null)"},
    };
    for (const auto &c : cases) EXPECT_EQ(Escaped(c.text), c.expected) << c.text;
    EXPECT_EQ(MiniXML_escape_chars(nullptr), nullptr);
    // When memory runs out the result is null as well, so the return value alone does not tell
    // this from a text that needs no escaping.
    slab_fail_nth(1, 0);
    EXPECT_EQ(MiniXML_escape_chars("a&b"), nullptr);
}

std::string Unescaped(const char *text) {
    char *copy = slab_dstrdup(text, "test", __LINE__);
    char *before = copy;
    size_t length = std::strlen(copy);
    MiniXML_unescape_chars(&copy);
    // The pointer must stay the one that was allocated, because callers free it afterwards.
    // Working in place is possible since a reference is always longer than the UTF-8 it stands
    // for: "&#233;" takes six bytes and gives two, "&#x10FFFF;" takes ten and gives four.
    EXPECT_EQ(copy, before) << "unescaped in place";
    EXPECT_LE(std::strlen(copy), length);
    std::string out = copy;
    slab_cbcontext_free(copy, "test", __LINE__);
    return out;
}

// Numbers are Unicode code points, so "&#128;" becomes the two bytes C2 80. The x may be in either
// case and leading zeros are allowed. The result is not scanned again: "&amp;lt;" gives "&lt;" and
// not "<".
TEST_F(MiniXmlEntities, UnescapesReferencesInPlace) {
    struct {
        const char *text;
        const char *expected;
    } cases[] = {
        {"&amp;&lt;&gt;&quot;&apos;", R"(&<>"')"},
        {"Tom &amp; Jerry", "Tom & Jerry"},
        {"&#38;&#x26;&#X26;&#0065;", "&&&A"},
        {"&#233;&#x20AC;&#x1F600;&#128;&#x10FFFF;",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC2\x80\xF4\x8F\xBF\xBF"},
        {"&amp;lt;", "&lt;"},
        {"&&amp;", "&&"},
        {"no references", "no references"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(Unescaped(c.text), c.expected) << c.text;
}

// A zero would end the C string early, D800 to DFFF are surrogates and no characters, and 10FFFF
// is the highest code point. The twenty-digit number is too large for 64 bits and must not wrap
// around into a valid one. Names are case-sensitive, and the semicolon is required.
TEST_F(MiniXmlEntities, KeepsWhatIsNoReference) {
    for (const char *text :
         {"&#0;", "&#xD800;", "&#xDFFF;", "&#x110000;", "&#99999999999999999999;", "&#;", "&#x;",
          "&#12", "&amp", "&AMP;", "&foo;", "& ", "&", "a&", "&#x26", "&#-1;", "&#1a;"}) {
        EXPECT_EQ(Unescaped(text), text);
    }
    MiniXML_unescape_chars(nullptr);
    char *none = nullptr;
    MiniXML_unescape_chars(&none);
    EXPECT_EQ(none, nullptr);
}

TEST_F(MiniXmlEntities, UnescapeUndoesEscape) {
    // Each of these texts has something to escape, since the result would otherwise be null. The
    // third already looks like a reference, which shows that one unescape takes off exactly the
    // layer that one escape added.
    for (const char *text :
         {"Tom & Jerry", R"(<a href="x">it's</a>)", "&amp;&&;", "\xE2\x82\xAC & 1"}) {
        char *escaped = MiniXML_escape_chars(text);
        ASSERT_NE(escaped, nullptr);
        MiniXML_unescape_chars(&escaped);
        EXPECT_STREQ(escaped, text);
        slab_cbcontext_free(escaped, "test", __LINE__);
    }
}

}  // namespace

// MiniXML against expat on well-formed documents: the answers and device
// descriptions that real servers sent, and generated documents that use
// every construct the tokenizer has to step over. Both must report the same
// element starts and ends in the same order, the same attributes (once
// MiniXML's raw values are unescaped), and the same character data between
// markup (trimmed, since MiniXML drops whitespace-only runs by design).
#include <expat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "minixml.h"
#include "slab.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// These are the four characters XML counts as white space. Trim() and the attribute values both
// depend on this exact set, which std::isspace would widen with vertical tab and form feed.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Text of white space alone gives "", because the first loop then runs b up to e. For " a b " b
// stops at 1 and e at 4, so the result is "a b" with its inner space kept.
std::string Trim(const std::string &text) {
    size_t b = 0, e = text.size();
    while (b < e && IsSpace(text[b])) ++b;
    while (e > b && IsSpace(text[e - 1])) --e;
    return text.substr(b, e - b);
}

// MiniXML_unescape_chars() works on a slab block through a pointer to it, so the text goes into a
// slab copy first and the bytes are taken back into the string before that block is freed.
std::string Unescape(std::string text) {
    char *copy = slab_dstrdup(text.c_str(), "diff_test", __LINE__);
    MiniXML_unescape_chars(&copy);
    text = copy;
    slab_cbcontext_free(copy, "diff_test", __LINE__);
    return text;
}

// The events of one parse. Character data is gathered between element
// boundaries and written as one trimmed "text" event when not empty.
struct Events {
    // One line for each event in document order, such as "start a [id=1]", "text Song" or "end a".
    // Difference() compares these lines as plain strings.
    std::vector<std::string> list;
    // Character data seen since the last element start or end. Comments, processing instructions
    // and CDATA borders do not flush it, so it makes no difference into how many calls a parser
    // splits one run.
    std::string pending;

    void Flush() {
        // The whole run is trimmed, not its pieces: "Tom " followed by "Song" has to keep the
        // space between them.
        std::string text = Trim(pending);
        if (!text.empty()) list.push_back("text " + text);
        pending.clear();
    }
    void Start(const std::string &name,
               const std::vector<std::pair<std::string, std::string>> &attrs) {
        // The text in front of a tag has to enter the list before the tag itself, here and in
        // End().
        Flush();
        std::string line = "start " + name;
        // Attributes are written in the order the parser gave them, so a changed order counts as a
        // difference too.
        for (const auto &[n, v] : attrs) line += " [" + n + "=" + v + "]";
        list.push_back(line);
    }
    void End(const std::string &name) {
        Flush();
        list.push_back("end " + name);
    }
};

// --- MiniXML side ---------------------------------------------------------

void MiniStart(void *context, const char *name, const char *attributes) {
    std::vector<std::pair<std::string, std::string>> attrs;
    // MiniXML hands over the raw text between the element name and the end of the tag, so the
    // splitter has to run before there is anything to compare with expat's name and value pairs.
    MINIXML_ATTRIBUTE *list = MiniXML_ParseAttributes(attributes);
    for (MINIXML_ATTRIBUTE *a = list; a; a = a->next) {
        // Like expat: literal white space in a value reads as a space.
        std::string value = a->value ? a->value : "(none)";
        // White space is replaced before the references are resolved, as XML asks: a literal line
        // feed becomes a space, while one written as "&#10;" stays a line feed.
        std::replace_if(value.begin(), value.end(), IsSpace, ' ');
        attrs.emplace_back(a->name, Unescape(value));
    }
    // The names and values in attrs are copies, so the list can go before the event is written.
    MiniXML_FreeAttributes(&list);
    static_cast<Events *>(context)->Start(name, attrs);
}
void MiniEnd(void *context, const char *name) {
    static_cast<Events *>(context)->End(name);
}
void MiniText(void *context, const char *text, int length) {
    // Each piece is unescaped on its own. This relies on a reference arriving whole in one call;
    // one split over two calls would stay raw and show up as a difference.
    static_cast<Events *>(context)->pending += Unescape(std::string(text, length));
}
void MiniCData(void *context, const char *text, int length) {
    // References mean nothing inside CDATA: "&amp;" there is five literal characters, which
    // Unescape() would wrongly turn into one.
    static_cast<Events *>(context)->pending.append(text, length);
}

// The events reported before a failed parse are returned as well, so the caller has to look at rc
// before it trusts the list.
std::vector<std::string> MiniEvents(const std::string &document, int *rc) {
    Events events;
    // The block has exactly the document's size and no NUL behind it, so a memory checker can
    // notice a read past the end, which the string's own terminator would hide.
    std::unique_ptr<char[]> exact(new char[document.size()]);
    std::memcpy(exact.get(), document.data(), document.size());
    *rc = MiniXML_ParseEx(&events, exact.get(), document.size(), MiniStart, MiniEnd, MiniText,
                          MiniCData);
    // Text behind the last tag has no later element boundary that would flush it.
    events.Flush();
    return events.list;
}

// --- expat side -----------------------------------------------------------

void ExpatStart(void *context, const XML_Char *name, const XML_Char **atts) {
    std::vector<std::pair<std::string, std::string>> attrs;
    // expat passes one array with names and values in turn and a null pointer at its end, hence
    // the step of two.
    for (int i = 0; atts[i]; i += 2) attrs.emplace_back(atts[i], atts[i + 1]);
    static_cast<Events *>(context)->Start(name, attrs);
}
void ExpatEnd(void *context, const XML_Char *name) {
    static_cast<Events *>(context)->End(name);
}
void ExpatText(void *context, const XML_Char *text, int length) {
    // expat has already resolved the references and sends CDATA content through this same handler,
    // so nothing is unescaped here. It may also deliver one run in several calls, hence the
    // append.
    static_cast<Events *>(context)->pending.append(text, length);
}

// error is written only when the parse fails, so the caller must pass in an empty string and can
// then test it for emptiness.
std::vector<std::string> ExpatEvents(const std::string &document, std::string *error) {
    Events events;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &events);
    XML_SetElementHandler(parser, ExpatStart, ExpatEnd);
    XML_SetCharacterDataHandler(parser, ExpatText);
    // The last argument marks this as the final piece of input; with it, expat also refuses a
    // document whose elements are still open at the end.
    if (XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) != XML_STATUS_OK) {
        *error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                 std::to_string(XML_GetCurrentLineNumber(parser));
    }
    // The error text and its position are read from the parser, so it can be freed only after the
    // message is built.
    XML_ParserFree(parser);
    events.Flush();
    return events.list;
}

// Compares both parses of document; returns a description of the first
// difference, or "" when they agree.
std::string Difference(const std::string &document) {
    // expat goes first and acts as the judge of well-formedness. MiniXML tolerates documents that
    // expat refuses, and on those a comparison would say nothing.
    std::string error;
    std::vector<std::string> expected = ExpatEvents(document, &error);
    if (!error.empty()) return "expat refuses the document: " + error;
    int rc = 0;
    std::vector<std::string> actual = MiniEvents(document, &rc);
    if (rc != 0) return "MiniXML returned " + std::to_string(rc);
    // The common part is compared before the counts, because the first event that differs tells
    // more than two unequal totals.
    size_t n = std::min(expected.size(), actual.size());
    for (size_t i = 0; i < n; ++i) {
        if (expected[i] != actual[i])
            return "event " + std::to_string(i) + ": expat [" + expected[i] + "], MiniXML [" +
                   actual[i] + "]";
    }
    if (expected.size() != actual.size())
        return "expat has " + std::to_string(expected.size()) + " events, MiniXML " +
               std::to_string(actual.size());
    // Two empty lists would agree as well, so a document without a single element is reported
    // instead of passing unnoticed.
    if (std::count_if(expected.begin(), expected.end(),
                      [](const std::string &e) { return e.rfind("start ", 0) == 0; }) == 0)
        return "no element at all";
    return "";
}

class MiniXmlDiff : public veldir_test::LeakChecked {};

// Binary mode keeps the CR LF pairs that HttpBody() searches for. A file that cannot be opened
// reads as "".
std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The corpus files under servers/<server>/<kind>/ whose names end in suffix.
std::vector<fs::path> CorpusFiles(const std::string &kind, const std::string &suffix) {
    std::vector<fs::path> files;
    fs::path servers = fs::path(VELDIR_SHARED_DIR) / "corpus" / "servers";
    // With an error code a missing directory yields an empty iteration instead of an exception. A
    // server without this kind adds nothing, and without the corpus the list stays empty and the
    // tests skip.
    std::error_code ec;
    for (const auto &server : fs::directory_iterator(servers, ec)) {
        for (const auto &file : fs::directory_iterator(server.path() / kind, ec)) {
            const std::string name = file.path().filename().string();
            // The length is checked first, since the subtraction in the next line would wrap
            // around for a name shorter than the suffix.
            if (name.size() >= suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                files.push_back(file.path());
        }
    }
    // Directory iteration has no defined order; sorting makes failures appear in the same order on
    // every run.
    std::sort(files.begin(), files.end());
    return files;
}

// The body starts four bytes after the blank line is found: in "HTTP/1.1 200 OK\r\n\r\n<a/>" the
// match is at 15 and the body at 19. A response without a blank line gives "".
std::string HttpBody(const std::string &response) {
    size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

TEST_F(MiniXmlDiff, AgreesOnTheServersDidlAnswers) {
    std::vector<fs::path> files = CorpusFiles("didl", ".escaped.xml");
    if (files.empty()) GTEST_SKIP() << "../shared/corpus/servers is not present";
    for (const fs::path &file : files) {
        // The Result value as it stood in the answer: escaped once more.
        std::string document = Unescape(ReadFile(file));
        EXPECT_EQ(Difference(document), "") << file;
    }
}

TEST_F(MiniXmlDiff, AgreesOnTheServersSoapBodies) {
    std::vector<fs::path> files = CorpusFiles("soap", ".http");
    if (files.empty()) GTEST_SKIP() << "../shared/corpus/servers is not present";
    size_t descriptions = 0;
    for (const fs::path &file : files) {
        std::string body = HttpBody(ReadFile(file));
        if (body.find('<') == std::string::npos) continue;  // an answer without XML
        // The comparison adds 1 for a device description and 0 for other files. It stands behind
        // the skip above, so a description whose body got lost is not counted.
        descriptions += file.filename() == "01-description.http";
        EXPECT_EQ(Difference(body), "") << file;
    }
    EXPECT_EQ(descriptions, 3u);
    // Request files are passed on whole, without HttpBody().
    for (const fs::path &file : CorpusFiles("soap", ".request.xml"))
        EXPECT_EQ(Difference(ReadFile(file)), "") << file;
}

// --- generated documents --------------------------------------------------

class Generator {
  public:
    // A seed stands for a document only as long as the order of the draws stays the same. Adding,
    // removing or moving a draw anywhere in the class changes what the seeds produce.
    explicit Generator(unsigned seed) : random_(seed) {}

    std::string Document() {
        std::string doc;
        if (Chance(50))
            doc += Pick({R"(<?xml version="1.0"?>)", R"(<?xml version='1.0' encoding="UTF-8" ?>)"});
        // White space may follow the XML declaration but not precede it, as expat would refuse a
        // declaration that is not at the very start.
        doc += Space();
        if (Chance(30)) doc += "<!-- prolog " + Text(false) + " -->" + Space();
        // Nothing declared here may change what the document reports: a
        // DTD is skipped, never read.
        if (Chance(20))
            doc += Pick({"<!DOCTYPE root>", R"(<!DOCTYPE root SYSTEM "r>.dtd">)",
                         "<!DOCTYPE root [\n <!ELEMENT a ANY>\n <!-- ] > ' -->\n <!ATTLIST a b "
                         "CDATA #IMPLIED>\n <!ENTITY e \"x > ]\">\n]>"}) +
                   Space();
        Element(doc, 0);
        doc += Space();
        if (Chance(30)) doc += "<?tail end?>" + Space();
        return doc;
    }

  private:
    bool Chance(int percent) { return static_cast<int>(random_() % 100) < percent; }
    // Gives 0 to n - 1, so n must not be 0; Below(6) yields at most five pieces.
    size_t Below(size_t n) { return random_() % n; }
    // An option listed twice is drawn twice as often: Space() returns "" in two of seven draws.
    std::string Pick(std::initializer_list<const char *> options) {
        return *(options.begin() + Below(options.size()));
    }
    std::string Space() { return Pick({"", "", " ", "\n", "\n  ", "\t", "\r\n"}); }

    // Prefixes such as "dc:" are used without being declared. That is accepted because
    // XML_ParserCreate() makes a parser that does no namespace processing.
    std::string Name() {
        return Pick({"item", "container", "dc:title", "upnp:class", "res", "a", "b", "x-y.z_1",
                     "DIDL-Lite",
                     "t\xC3\xAF"
                     "tle",
                     "upnp:albumArtURI", "_u", "n1"});
    }

    // Character data, or the text of a comment, a CDATA section or a
    // processing instruction, which never holds "--" or "?>".
    std::string Text(bool markup_allowed) {
        std::string text;
        size_t pieces = Below(6);
        for (size_t i = 0; i < pieces; ++i) {
            if (markup_allowed) {
                // A bare "&" or "<" is left out because expat would refuse it, and so is "]",
                // which could otherwise grow into a forbidden "]]>". A lone ">" is legal in
                // character data.
                text += Pick({"Song",        " ",
                              "Tom ",        "&amp;",
                              "&lt;",        "&gt;",
                              "&quot;",      "&apos;",
                              "&#38;",       "&#x20AC;",
                              "&#233;",      "\n",
                              "\t",          ">",
                              "\"",          "'",
                              "caf\xC3\xA9", "1 / 2",
                              "=",           "http://127.0.0.1:8200/x.mp3?a=1&amp;b=2"});
            } else {
                text += Pick({"c", " ", "<b>", "&", "'", "\"", "]", ">", "-", "x-y"});
                // The added "x" keeps two hyphens apart, so "-" drawn twice gives "-x-x". It also
                // keeps a comment's text from ending in a hyphen right before "-->".
                if (!text.empty() && text.back() == '-') text += "x";
            }
        }
        return text;
    }

    std::string CDataText() {
        std::string text = Text(false) + Pick({"", "&amp;", "<a>", "]"});
        // Pieces can join into "]]>", which would close the section early; a space makes it "]]
        // >". A single "]" at the end stays, so "<![CDATA[]]]>" checks that the content is read as
        // "]".
        for (size_t at; (at = text.find("]]>")) != std::string::npos;) text.insert(at + 2, " ");
        return text;
    }

    std::string AttributeValue(char quote) {
        std::string value;
        size_t pieces = Below(5);
        for (size_t i = 0; i < pieces; ++i) {
            // Line feeds and tabs are used but no "\r\n": expat reads that pair in a value as one
            // space, while MiniStart() would make two of it.
            value +=
                Pick({"1", "0$1$2", " ", "&amp;", "&lt;", "&gt;", "&quot;", "&#38;", "&#x10000;",
                      ">", "/", "=", "http-get:*:audio/mpeg:*", "\n", "\t", "caf\xC3\xA9"});
        }
        // Only the quote character that does not delimit the value may appear in it unescaped.
        value += Pick({"", quote == '"' ? "'" : "\""});
        return value;
    }

    std::string Attributes() {
        std::string text;
        std::vector<std::string> used;
        size_t count = Below(5);
        for (size_t i = 0; i < count; ++i) {
            std::string name = Pick({"id", "parentID", "restricted", "protocolInfo", "size",
                                     "xmlns:dc", "dlna:profileID", "a-b", "role"});
            // A repeated attribute name makes a document ill-formed, so the repeat is dropped and
            // count is only an upper limit.
            if (std::find(used.begin(), used.end(), name) != used.end()) continue;
            used.push_back(name);
            char quote = Chance(70) ? '"' : '\'';
            // The white space in front is required, both after the element name and between two
            // attributes.
            text += Pick({" ", "\n", "\t", "  "}) + name + Pick({"=", "=", " = ", "\n="}) + quote +
                    AttributeValue(quote) + quote;
        }
        return text;
    }

    void Element(std::string &doc, int depth) {
        std::string name = Name();
        std::string attributes = Attributes();
        if (Chance(15)) {
            doc += "<" + name + attributes + Pick({"/>", " />", "\n/>"});
            return;
        }
        doc += "<" + name + attributes + Pick({">", ">", " >", "\n>"});
        // Wide near the root, narrow further down: deep but small documents.
        size_t children = depth < 3 ? Below(5) : depth < 10 ? Below(3) : 0;
        // Content is written before, between and after the children, hence one round more than
        // there are children. Elements at depth 10 get none, which ends the recursion at eleven
        // nested elements.
        for (size_t i = 0; i <= children; ++i) {
            switch (Below(8)) {
                case 0:
                    doc += "<!--" + Text(false) + "-->";
                    break;
                case 1:
                    doc += "<![CDATA[" + CDataText() + "]]>";
                    break;
                case 2:
                    doc += "<?pi " + Text(false) + "?>";
                    break;
                case 3:
                    // Space() may give "\r\n", which expat reports as "\n". Here it stands alone
                    // between two tags and is trimmed away on both sides; next to other text it
                    // would make them differ.
                    doc += Space();
                    break;
                default:
                    doc += Text(true);
            }
            if (i < children) Element(doc, depth + 1);
        }
        doc += "</" + name + Pick({">", ">", " >", "\n>"});
    }

    std::mt19937 random_;
};

TEST_F(MiniXmlDiff, AgreesOnGeneratedDocuments) {
    size_t bytes = 0;
    for (unsigned seed = 1; seed <= 2000; ++seed) {
        std::string document = Generator(seed).Document();
        bytes += document.size();
        std::string difference = Difference(document);
        // The first failing seed ends the test, and the message carries both the seed and the
        // document needed to repeat it.
        ASSERT_EQ(difference, "") << "seed " << seed << "\n" << document;
    }
    // The documents must average more than 200 bytes, so that a change to the generator cannot
    // quietly reduce this test to comparing trivial ones.
    EXPECT_GT(bytes, 2000u * 200) << "the documents are too small to say much";
}

}  // namespace

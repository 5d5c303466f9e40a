// SOAP: the envelope as real servers accepted it, the escaping rule for
// values that are XML text already, and the reading of the three servers'
// answers and of the answers real servers never give but others do.
#include <gtest/gtest.h>

#include <regex>

#include "numeric_references.h"
#include "soap.h"
#include "stack_data.h"
#include "text.h"

namespace vupnp {
namespace {

using stack_test::HttpBody;
using stack_test::HttpStatus;
using veldir_test::ListCases;
using veldir_test::ReadCase;
using veldir_test::References;

// Owns the strings behind an ACTION_ARG list. The list holds bare pointers into names, values and
// itself, so it is good only until one of the three vectors changes or the Args goes away. names
// and values run in parallel: Link walks by the size of names and reads values at the same index,
// so both must have the same length.
struct Args {
    std::vector<std::string> names, values;
    std::vector<ACTION_ARG> list;
    const ACTION_ARG *Link() {
        // The whole list is rebuilt on each call, at its full size before any address is taken:
        // growing it element by element could move it and leave the next pointers dangling.
        list.assign(names.size(), ACTION_ARG{});
        for (size_t i = 0; i < list.size(); ++i) {
            // The last element gets a null next, which ends the list. With three names the links
            // run 0 to 1, 1 to 2, and 2 to null.
            list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
            list[i].name = names[i].data();
            list[i].value = values[i].data();
        }
        // No arguments at all is a null list, not a pointer to an empty element.
        return list.empty() ? nullptr : list.data();
    }
};

// The bodies the servers were sent (and answered) are what the stack sends
// for the same arguments, byte for byte.
TEST(Envelope, TheRequestsTheServersAnswered) {
    // Group 1 is the action name, group 2 the service type and group 3 everything between the
    // tags; the backreference makes the end tag carry the same name. The raw string needs its own
    // delimiter because the pattern itself contains a parenthesis followed by a quote. The dot
    // matches no line break, so the action element has to stand on one line.
    static const std::regex action(R"re(<u:([A-Za-z]+) xmlns:u="([^"]+)">(.*)</u:\1>)re");
    // An argument value may be empty but holds no '<', so the value group stops exactly at its end
    // tag.
    static const std::regex arg(R"re(<([A-Za-z]+)>([^<]*)</\1>)re");
    int checked = 0;
    for (const char *server : {"minidlna", "gerbera", "rygel"}) {
        for (const std::string &file :
             ListCases(std::string("servers/") + server + "/soap", ".request.xml")) {
            SCOPED_TRACE(file);
            std::string sent = ReadCase(file);
            std::smatch m;
            ASSERT_TRUE(std::regex_search(sent, m, action));
            Args args;
            // The iterator below keeps positions in this string, so it has to be a named copy that
            // outlives the loop; iterating over a temporary would leave them dangling.
            std::string inner = m[3].str();
            for (auto it = std::sregex_iterator(inner.begin(), inner.end(), arg);
                 it != std::sregex_iterator(); ++it) {
                args.names.push_back((*it)[1].str());
                // The value is taken as it stood on the wire, references still escaped.
                // BuildEnvelope therefore has to pass it through untouched for the comparison
                // below to hold.
                args.values.push_back((*it)[2].str());
            }
            // The service type is the second group and the action name the first, so the groups go
            // in reversed order.
            std::optional<std::string> built = BuildEnvelope(m[2].str(), m[1].str(), args.Link());
            ASSERT_TRUE(built);
            EXPECT_EQ(*built, sent);
            ++checked;
        }
    }
    // With an empty or misplaced case directory the loops would run zero times and pass; the floor
    // turns that into a failure.
    EXPECT_GE(checked, 30);
}

TEST(Envelope, ValuesAreXmlTextAndOnlyWhatBreaksTheEnvelopeIsEscaped) {
    struct Case {
        const char *value;
        const char *sent;
    };
    // An '&' stays only where it opens a complete reference: one of XML's five names, or a number
    // that stands for an XML character. So &#x1F600; is kept, while &#x; has no digits, &#12 no
    // semicolon, and &#0; and &#xD800; name no character, and each of these has its '&' escaped.
    // &nbsp; is HTML's and not among the five. Quotes pass as they are, since in element text they
    // end nothing.
    const Case cases[] = {
        // Criteria carry their quotes as &quot;: escaping them again makes
        // minidlna and rygel answer 708.
        {"dc:title = &quot;Tom &amp; Jerry&quot;", "dc:title = &quot;Tom &amp; Jerry&quot;"},
        {"&apos;&lt;&gt;&#39;&#x26;&#x1F600;", "&apos;&lt;&gt;&#39;&#x26;&#x1F600;"},
        {"a & b", "a &amp; b"},
        {"a < b > c", "a &lt; b &gt; c"},
        {"&nbsp;", "&amp;nbsp;"},
        {"&#;&#x;&#12", "&amp;#;&amp;#x;&amp;#12"},
        {"&#0;&#xD800;", "&amp;#0;&amp;#xD800;"},
        {"&", "&amp;"},
        {"64$1$2", "64$1$2"},
        {"\"quoted\" 'single'", "\"quoted\" 'single'"},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // AppendEnvelopeValue adds to what the string holds, so each case starts from an empty
        // one.
        std::string out;
        AppendEnvelopeValue(out, c.value);
        EXPECT_EQ(out, c.sent);
    }
}

TEST(Envelope, NamesThatWouldBreakItAreRefused) {
    // The accepted call comes first with the same service type and arguments, so each refusal
    // after it can only come from the one part that was changed.
    Args ok;
    ok.names = {"ObjectID"};
    ok.values = {"0"};
    EXPECT_TRUE(
        BuildEnvelope("urn:schemas-upnp-org:service:ContentDirectory:1", "Browse", ok.Link()));
    EXPECT_FALSE(
        BuildEnvelope("urn:schemas-upnp-org:service:ContentDirectory:1", "Bro wse", ok.Link()));
    EXPECT_FALSE(BuildEnvelope("urn:schemas-upnp-org:service:ContentDirectory:1", "", ok.Link()));
    // The service type is written into a quoted xmlns attribute, where a quote would end the value
    // early.
    EXPECT_FALSE(BuildEnvelope("urn:\"x", "Browse", ok.Link()));
    // These are argument names, which become element names: a blank, markup, a leading digit,
    // nothing at all, and a slash. The value beside them is harmless, so the name alone decides.
    for (const char *bad : {"a b", "<x>", "1abc", "", "x/y"}) {
        Args a;
        a.names = {bad};
        a.values = {"v"};
        EXPECT_FALSE(BuildEnvelope("urn:x", "Browse", a.Link())) << bad;
    }
    Args many;
    // The bound is inclusive, so this makes kMaxArguments + 1 arguments. Their names are valid and
    // distinct, A0, A1 and so on, which leaves the count as the only ground for refusal.
    for (size_t i = 0; i <= kMaxArguments; ++i) {
        many.names.push_back("A" + std::to_string(i));
        many.values.push_back("v");
    }
    EXPECT_FALSE(BuildEnvelope("urn:x", "Browse", many.Link()));
}

// Gives the first argument of exactly this name, case included, or null when there is none, which
// keeps a missing argument apart from an empty one. The pointer leads into reply.args and lasts
// only as long as the reply stays unchanged.
const std::string *Find(const ActionReply &reply, const std::string &name) {
    for (const auto &[n, v] : reply.args)
        if (n == name) return &v;
    return nullptr;
}

// The search goes on one character after the last hit, so overlapping hits count: "aa" stands
// twice in "aaa". The tag openings counted below cannot overlap themselves.
size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Every answer of the three servers: Result delivered still escaped, exactly
// as it stood in the answer, and as many objects in it as NumberReturned says.
TEST(ActionResponse, TheThreeServersAnswers) {
    // An answer expected to be a fault: its path below servers/ and the UPnP error code that must
    // come back as the reply's status, in place of the HTTP status. Captures not listed are
    // expected to succeed.
    struct Fault {
        const char *file;
        int code;
    };
    const Fault faults[] = {
        {"gerbera/soap/40-search-audio-title-Tom.http", 501},  // no Search
        {"gerbera/soap/78-err-search-bad-criteria-garbage.http", 501},
        {"gerbera/soap/83-err-unknown-action.http", 501},
        {"minidlna/soap/75-err-browse-meta-unknown-id.http", 701},
        {"minidlna/soap/76-err-browse-children-unknown-id.http", 701},
        {"minidlna/soap/78-err-search-bad-criteria-garbage.http", 708},
        {"minidlna/soap/83-err-unknown-action.http", 401},
        {"rygel/soap/75-err-browse-meta-unknown-id.http", 701},
        {"rygel/soap/76-err-browse-children-unknown-id.http", 701},
        {"rygel/soap/78-err-search-bad-criteria-garbage.http", 708},
        {"rygel/soap/83-err-unknown-action.http", 401},
    };
    int answers = 0;
    for (const char *server : {"minidlna", "gerbera", "rygel"}) {
        for (const std::string &file :
             ListCases(std::string("servers/") + server + "/soap", ".http")) {
            std::string name = file.substr(file.rfind('/') + 1);
            // rfind with position 0 can match only at the start, so this is a prefix test.
            if (name.rfind("01-", 0) == 0 || name.rfind("03-", 0) == 0) continue;  // not actions
            SCOPED_TRACE(file);
            std::string raw = ReadCase(file);
            ActionReply reply = ReadActionResponse(HttpStatus(raw), HttpBody(raw));
            // The stack reads the body where it stands, which it then spends.
            std::string body(HttpBody(raw));
            // Reading in place uses up the buffer, so it gets a copy of its own and raw stays
            // whole. Both ways of reading are compared before the fault check, so they have to
            // agree on faults as well as on answers.
            ActionReply in_place = ReadActionResponseInPlace(HttpStatus(raw), body);
            EXPECT_EQ(in_place.status, reply.status);
            EXPECT_EQ(in_place.args, reply.args);
            // Zero stands for a file that is not in the table, and is also the status of a
            // successful action.
            int fault = 0;
            for (const Fault &f : faults)
                if (file == std::string("servers/") + f.file) fault = f.code;
            if (fault != 0) {
                EXPECT_EQ(reply.status, fault);
                // A fault delivers its code and no arguments, and is left out of the count of
                // answers.
                EXPECT_TRUE(reply.args.empty());
                continue;
            }
            ASSERT_EQ(reply.status, 0);
            const std::string *result = Find(reply, "Result");
            const std::string *returned = Find(reply, "NumberReturned");
            // The pointers are dereferenced below, so a missing argument has to end the test here.
            ASSERT_TRUE(result && returned && Find(reply, "TotalMatches") &&
                        Find(reply, "UpdateID"));
            EXPECT_EQ(reply.args[0].first, "Result");
            // Five characters is the length of ".http": NAME.http under soap pairs with
            // NAME.escaped.xml under didl.
            std::string didl = "servers/" + std::string(server) + "/didl/" +
                               name.substr(0, name.size() - 5) + ".escaped.xml";
            EXPECT_EQ(*result, ReadCase(didl));
            // The text is still escaped, so a bare '<' would mean that a level of escaping had
            // been taken off.
            EXPECT_EQ(result->find('<'), std::string::npos);
            // The blank after the name keeps out longer element names, and end tags do not match
            // because of their slash. Items and containers together must make NumberReturned.
            EXPECT_EQ(Count(*result, "&lt;item ") + Count(*result, "&lt;container "),
                      std::stoul(*returned));
            ++answers;
        }
    }
    // Twelve action captures for each of three servers, less the eleven faults in the table,
    // leaves 25. Adding a capture or a fault row means changing this sum, here and in the next
    // test.
    EXPECT_EQ(answers, 3 * 12 - 11);
}

// The search resumes behind the inserted text, so a replacement that contains what it replaces,
// such as '&' by "&amp;", is not replaced again. from must not be empty: it would be found at
// every position and the loop would not end.
std::string Replaced(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The same answers from a server that escapes with numeric references
// (&quot; and a bare '"' as &#34;, &amp; as &#38;, '\'' as &#39;): the same
// Result is delivered, in the five entities, so that a quote the server left
// bare comes as &quot;.
TEST(ActionResponse, TheThreeServersAnswersWithNumericReferences) {
    int answers = 0;
    for (const char *server : {"minidlna", "gerbera", "rygel"}) {
        for (const std::string &file :
             ListCases(std::string("servers/") + server + "/didl", ".escaped.xml")) {
            SCOPED_TRACE(file);
            const std::string name = file.substr(file.rfind('/') + 1);
            // Twelve characters is the length of ".escaped.xml". Starting from the didl files
            // picks out the successful answers, so no table of faults is needed here.
            const std::string raw = ReadCase(std::string("servers/") + server + "/soap/" +
                                             name.substr(0, name.size() - 12) + ".http");
            const std::string body =
                veldir_test::BodyWithNumericReferences(HttpBody(raw), References::kAnswer);
            // Had the rewriting changed nothing, this would only repeat the previous test.
            ASSERT_NE(body, HttpBody(raw));
            ActionReply reply = ReadActionResponse(HttpStatus(raw), body);
            ASSERT_EQ(reply.status, 0);
            const std::string *result = Find(reply, "Result");
            ASSERT_TRUE(result);
            // A bare quote and &quot; both went out as &#34; and cannot be told apart afterwards,
            // so the expected text has its bare quotes named too. Apostrophes need no such step,
            // as &#39; is delivered as a bare one.
            EXPECT_EQ(*result, Replaced(ReadCase(file), "\"", "&quot;"));
            ++answers;
        }
    }
    EXPECT_EQ(answers, 3 * 12 - 11);  // every answer that is no fault
}

// Each reference wherever it stands: at the start of a value and after text,
// at its end and before more. An '&' that starts no reference is escaped
// where a numeric reference stands in the value too, and left as it is where
// none does (one level of replacement leaves it either way).
TEST(ActionResponse, EachReferenceWhereverItStands) {
    struct Case {
        const char *written, *delivered;
    };
    // A decoded character is written as a named reference only where it would be markup or a
    // double quote: &#34; gives &quot;, while &#39; gives a bare apostrophe and &#35; a bare '#'.
    // &#233; becomes the two UTF-8 bytes C3 A9. The two rows with &AMP; differ only in the &#34;
    // at the end: without it the text passes unchanged, with it each stray '&' before it is
    // escaped as well.
    const Case cases[] = {
        {"&lt;", "&lt;"},
        {"&gt;", "&gt;"},
        {"&amp;", "&amp;"},
        {"&quot;", "&quot;"},
        {"&apos;", "&apos;"},
        {"&#34;", "&quot;"},
        {"&#x3C;", "&lt;"},
        {"&#38;", "&amp;"},
        {"&#39;", "'"},
        {"&#233;", "\xC3\xA9"},
        {"&#0;", "&amp;#0;"},
        {"&#xD800;", "&amp;#xD800;"},
        {"&#12", "&amp;#12"},
        {"#&#35;", "##"},
        {"&", "&"},
        {"&AMP; & &amp", "&AMP; & &amp"},
        {"&AMP; & &amp &#34;", "&amp;AMP; &amp; &amp;amp &quot;"},
        // Left as written, the '&' would make "&amp;" with the 'a' decoded.
        {"&&#97;mp;", "&amp;amp;"},
    };
    for (const Case &c : cases) {
        // The padding shifts the reference through offsets 0 to 19, so code that takes several
        // bytes at a time meets it at each place in a block and across its edge. With the three
        // tails each row runs 60 times.
        for (size_t before = 0; before < 20; ++before) {
            // The tails put the reference at the very end, before one plain character, and before
            // another reference with a long run of text behind it. The last one shows that reading
            // goes on correctly after the first reference.
            for (const std::string after : {"", "y", "&lt;zzzzzzzzzzzzzzzz"}) {
                const std::string pad(before, 'x');
                std::string out;
                AppendNamedReferences(out, pad + c.written + after);
                EXPECT_EQ(out, pad + c.delivered + after) << c.written << " after " << before;
            }
        }
    }
}

// The out-arguments as delivered: the status, then one line each, a newline
// or backslash of a value written "\n" or "\\".
std::string Delivered(const ActionReply &reply) {
    std::string out = "status " + std::to_string(reply.status) + "\n";
    for (const auto &[name, value] : reply.args) {
        out += name + "=";
        // Each argument has to stay on one line of the golden file. Doubling the backslash keeps a
        // real line break, written as backslash and n, apart from a value that holds those two
        // characters itself.
        for (char c : value) out += c == '\n' ? "\\n" : c == '\\' ? "\\\\" : std::string(1, c);
        out += "\n";
    }
    return out;
}

// Answers written with numeric references (tests/cases/soap/NAME.http), each
// with its golden NAME.delivered: a reference is delivered as its character,
// in the five entities, and one that stands for no character as written,
// with its '&' escaped, so that one level of replacement gives what the
// server meant. References of the document itself stay for the library.
TEST(ActionResponse, CharacterReferencesAreDeliveredAsCharacters) {
    const std::vector<std::string> files = ListCases("soap", ".http");
    // Without this, a missing directory would pass with nothing compared.
    ASSERT_FALSE(files.empty());
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        const std::string raw = ReadCase(file);
        // The status line is part of the golden text, so a fault can be recorded in the same way
        // as an answer. The five characters cut off are ".http".
        veldir_test::ExpectGoldenText(Delivered(ReadActionResponse(HttpStatus(raw), HttpBody(raw))),
                                      file.substr(0, file.size() - 5) + ".delivered");
    }
}

// Answers of other servers, each as its body and what is delivered.
TEST(ActionResponse, HabitsOfOtherServers) {
    // Opens the envelope and body that most cases share; the string below closes them, so a case
    // that leaves it out is an answer cut short.
    const std::string env =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>";
    const std::string end = "</s:Body></s:Envelope>";
    struct Case {
        const char *name;
        long http;
        // A std::string and not a C string, because one body contains NUL bytes and its length has
        // to be carried along.
        std::string body;
        // Zero for success. A numeric errorCode in a fault wins whatever the HTTP status, as 709
        // does with HTTP 200. Without one, a failed HTTP status gives UPNPAPI_E_HTTP, and a 200
        // whose body has no usable response gives UPNPAPI_E_MALFORMED.
        int status;
        // Compared as a sequence, so the order in the answer counts too. Prefixes are gone and
        // standard names have their standard spelling, while a vendor's name stays as written.
        std::vector<std::pair<std::string, std::string>> args;
    };
    // Whatever form Result takes, it is delivered with one level of escaping. Inside CDATA and raw
    // markup "&amp;" is part of the DIDL text, so its own '&' is escaped and it comes as
    // "&amp;amp;". Raw markup is written out anew, which turns <res/> into a start and an end tag.
    // The row with NUL bytes gives its length, 9, because a C string would end at the first NUL;
    // the ninth byte is the literal's own terminator.
    const std::vector<Case> cases = {
        {"no prefixes at all",
         200,
         "<Envelope><Body><BrowseResponse><Result>&lt;DIDL-Lite/&gt;</Result><NumberReturned>0</"
         "NumberReturned>"
         "</BrowseResponse></Body></Envelope>",
         0,
         {{"Result", "&lt;DIDL-Lite/&gt;"}, {"NumberReturned", "0"}}},
        {"prefixed out-arguments",
         200,
         env +
             "<u:BrowseResponse "
             "xmlns:u=\"urn:x\"><u:Result>a&amp;b</u:Result><u:TotalMatches>3</u:TotalMatches>"
             "</u:BrowseResponse>" +
             end,
         0,
         {{"Result", "a&amp;b"}, {"TotalMatches", "3"}}},
        {"standard names in another case",
         200,
         env +
             "<u:SearchResponse><RESULT>x</RESULT><numberreturned>1</"
             "numberreturned><TOTALMATCHES>1</TOTALMATCHES>"
             "<updateid>5</updateid><X_Vendor>v</X_Vendor></u:SearchResponse>" +
             end,
         0,
         {{"Result", "x"},
          {"NumberReturned", "1"},
          {"TotalMatches", "1"},
          {"UpdateID", "5"},
          {"X_Vendor", "v"}}},
        {"a CDATA Result is delivered escaped",
         200,
         env +
             "<u:BrowseResponse><Result><![CDATA[<DIDL-Lite><item id=\"1\"><dc:title>Tom &amp; "
             "Jerry</dc:title>"
             "</item></DIDL-Lite>]]></Result></u:BrowseResponse>" +
             end,
         0,
         {{"Result",
           "&lt;DIDL-Lite&gt;&lt;item id=&quot;1&quot;&gt;&lt;dc:title&gt;Tom &amp;amp; Jerry"
           "&lt;/dc:title&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;"}}},
        {"a Result of raw DIDL-Lite markup is delivered escaped",
         200,
         env +
             "<u:BrowseResponse><Result><DIDL-Lite xmlns=\"urn:d\"><item id=\"1\" parentID=\"0\">"
             "<dc:title>Tom &amp; Jerry</dc:title><res/></item></DIDL-Lite></Result>"
             "<NumberReturned>1</NumberReturned></u:BrowseResponse>" +
             end,
         0,
         {{"Result",
           "&lt;DIDL-Lite xmlns=&quot;urn:d&quot;&gt;&lt;item id=&quot;1&quot; "
           "parentID=&quot;0&quot;&gt;"
           "&lt;dc:title&gt;Tom &amp;amp; "
           "Jerry&lt;/dc:title&gt;&lt;res&gt;&lt;/res&gt;&lt;/item&gt;"
           "&lt;/DIDL-Lite&gt;"},
          {"NumberReturned", "1"}}},
        {"text and CDATA mixed",
         200,
         env + "<u:BrowseResponse><Result>a&amp;<![CDATA[<b>&]]>c</Result></u:BrowseResponse>" +
             end,
         0,
         {{"Result", "a&amp;&lt;b&gt;&amp;c"}}},
        {"trailing whitespace and NUL bytes",
         200,
         env + "<u:BrowseResponse><Result>r</Result></u:BrowseResponse>" + end +
             std::string("\r\n  \0\0\0\n", 9),
         0,
         {{"Result", "r"}}},
        {"a byte order mark",
         200,
         "\xEF\xBB\xBF" + env + "<u:BrowseResponse><Result>r</Result></u:BrowseResponse>" + end,
         0,
         {{"Result", "r"}}},
        {"an element name ending in a colon is taken whole",
         200,
         env + "<u:BrowseResponse><x:>v</x:></u:BrowseResponse>" + end,
         0,
         {{"x:", "v"}}},
        {"empty values",
         200,
         env + "<u:BrowseResponse><Result></Result><SortCriteria/></u:BrowseResponse>" + end,
         0,
         {{"Result", ""}, {"SortCriteria", ""}}},
        {"a fault with HTTP 200",
         200,
         env +
             "<s:Fault><faultcode>s:Client</faultcode><detail><UPnPError><errorCode>709</errorCode>"
             "</UPnPError></detail></s:Fault>" +
             end,
         709,
         {}},
        {"a fault with a prefixed, padded errorCode",
         500,
         env +
             "<s:Fault><detail><e:UPnPError xmlns:e=\"urn:x\"><e:errorCode> 710 "
             "</e:errorCode></e:UPnPError>"
             "</detail></s:Fault>" +
             end,
         710,
         {}},
        {"a fault with a CDATA errorCode",
         500,
         env +
             "<s:Fault><detail><UPnPError><errorCode><![CDATA[720]]></errorCode></UPnPError></"
             "detail></s:Fault>" +
             end,
         720,
         {}},
        {"a fault without errorCode",
         500,
         env + "<s:Fault><faultstring>x</faultstring></s:Fault>" + end,
         UPNPAPI_E_HTTP,
         {}},
        {"a 200 fault with a word for errorCode",
         200,
         env +
             "<s:Fault><detail><UPnPError><errorCode>bad</errorCode></UPnPError></detail></"
             "s:Fault>" +
             end,
         UPNPAPI_E_MALFORMED,
         {}},
        {"an error page", 500, "<html><body>Internal error</body></html>", UPNPAPI_E_HTTP, {}},
        {"not found", 404, "", UPNPAPI_E_HTTP, {}},
        {"a 200 answer cut off",
         200,
         env + "<u:BrowseResponse><Result>&lt;DIDL",
         UPNPAPI_E_MALFORMED,
         {}},
        {"a 200 answer without a response", 200, env + end, UPNPAPI_E_MALFORMED, {}},
        {"a 200 answer that is no XML", 200, "hello", UPNPAPI_E_MALFORMED, {}},
        {"an empty 200 answer", 200, "", UPNPAPI_E_MALFORMED, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ActionReply reply = ReadActionResponse(c.http, c.body);
        EXPECT_EQ(reply.status, c.status);
        // Rows that fail list no arguments, so this also checks that nothing read before the
        // failure is handed out.
        EXPECT_EQ(reply.args, c.args);
    }
}

TEST(ActionResponse, OutArgumentsAreBounded) {
    std::string body = "<Envelope><Body><BrowseResponse>";
    // One argument more than kMaxArguments, in the form without prefixes that is accepted above,
    // so the number of arguments alone decides.
    for (size_t i = 0; i <= kMaxArguments; ++i)
        body += "<A" + std::to_string(i) + ">v</A" + std::to_string(i) + ">";
    body += "</BrowseResponse></Body></Envelope>";
    EXPECT_EQ(ReadActionResponse(200, body).status, UPNPAPI_E_MALFORMED);

    // Raw markup grows when escaped; the delivered values stay bounded.
    std::string quotes(kMaxReplyValueBytes / 6 + 16, '"');
    // The x element makes this raw markup, whose quotes are each delivered as the six bytes of
    // &quot;. A sixth of the limit plus 16 quotes comes to at least 91 bytes over it, even after
    // the division rounds down, though the body itself is only about a sixth of that size.
    std::string grown = "<Envelope><Body><BrowseResponse><Result><x>" + quotes +
                        "</x></Result>"
                        "</BrowseResponse></Body></Envelope>";
    ActionReply reply = ReadActionResponse(200, grown);
    EXPECT_EQ(reply.status, UPNPAPI_E_TOO_LARGE);
    // Too large means no arguments at all, not a Result cut off at the limit.
    EXPECT_TRUE(reply.args.empty());
}

}  // namespace
}  // namespace vupnp

// The search criteria as they reach the server, through veldir_search and
// veldir_music_title_search on the fake stack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "fake_upnp.h"
#include "veldir.h"

namespace {

using ::testing::IsEmpty;
using veldir_test::Handle;

// Handle and UDN passed to Report in SetUp; the searches below address the server by this same
// UDN.
const UPNPAPI_HANDLE kServer = Handle(1);
constexpr char kUdn[] = "uuid:server-1";

// "{}" marks where the escaped text goes.
std::string Fill(std::string tmpl, const std::vector<std::string> &texts) {
    // The position moves past each inserted text, so a text that itself holds "{}" is not filled a
    // second time.
    size_t at = 0;
    for (const std::string &text : texts) {
        at = tmpl.find("{}", at);
        // Surplus texts are dropped. Callers pass three to every media template, although only the
        // SEARCH_TYPE_AUDIO_ANY one has three marks.
        if (at == std::string::npos) break;
        tmpl.replace(at, 2, text);
        at += text.size();
    }
    return tmpl;
}

// The expected criteria in the form in which it is sent: the template's own quotes are already
// written as &quot;, and a text must be escaped before Fill puts it in.
struct MediaTemplate {
    uint8_t mediaType;
    const char *tmpl;
};
// The templates written out byte for byte, double spaces included.
const MediaTemplate kMediaTemplates[] = {
    {SEARCH_TYPE_MUSIC_ALBUM,
     "upnp:class = &quot;object.container.album.musicAlbum&quot; and dc:title contains "
     "&quot;{}&quot; and @refID exists false"},
    {SEARCH_TYPE_MUSIC_ARTIST,
     "upnp:class = &quot;object.container.person.musicArtist&quot; and dc:title contains "
     "&quot;{}&quot; and @refID exists false"},
    {SEARCH_TYPE_AUDIO_TITLE,
     "upnp:class derivedfrom &quot;object.item.audioItem&quot; and @refID exists false and "
     "dc:title contains &quot;{}&quot;"},
    {SEARCH_TYPE_AUDIO_ANY,
     "upnp:class derivedfrom  &quot;object.item.audioItem&quot; and @refID exists false and "
     "(dc:title contains &quot;{}&quot; or upnp:artist contains  &quot;{}&quot; or upnp:album "
     "contains &quot;{}&quot;)"},
    {SEARCH_TYPE_VIDEO,
     "upnp:class derivedfrom &quot;object.item.videoItem&quot; and @refID exists false and "
     "dc:title contains &quot;{}&quot;"},
    {SEARCH_TYPE_PHOTO,
     "upnp:class derivedfrom &quot;object.item.imageItem.photo&quot; and @refID exists false and "
     "dc:title contains &quot;{}&quot;"},
};

// A null and an empty artist or album are separate rows, because both must lead to the same choice
// of template. The marks stand in the order title, artist, album.
struct TitleTemplate {
    const char *name;
    const char *artist;
    const char *album;
    const char *tmpl;
};
// Rows 0, 1 and 3 are also picked by index in the tests below, so a new row belongs at the end.
const TitleTemplate kTitleTemplates[] = {
    {"artist and album", "Ann", "Rock",
     "upnp:class derivedfrom  &quot;object.item.audioItem&quot; and @refID exists false and "
     "dc:title = &quot;{}&quot; and upnp:artist = &quot;{}&quot; and upnp:album = &quot;{}&quot;"},
    {"artist only", "Ann", nullptr,
     "upnp:class derivedfrom  &quot;object.item.audioItem&quot; and @refID exists false and "
     "dc:title = &quot;{}&quot; and upnp:artist = &quot;{}&quot;"},
    {"album only", nullptr, "Rock",
     "upnp:class derivedfrom  &quot;object.item.audioItem&quot; and @refID exists false and "
     "dc:title = &quot;{}&quot; and upnp:album = &quot;{}&quot;"},
    {"neither", nullptr, nullptr,
     "upnp:class derivedfrom  &quot;object.item.audioItem&quot; and @refID exists false and "
     "dc:title = &quot;{}&quot;"},
    {"an empty artist counts as none", "", "Rock",
     "upnp:class derivedfrom  &quot;object.item.audioItem&quot; and @refID exists false and "
     "dc:title = &quot;{}&quot; and upnp:album = &quot;{}&quot;"},
    {"an empty album counts as none", "Ann", "",
     "upnp:class derivedfrom  &quot;object.item.audioItem&quot; and @refID exists false and "
     "dc:title = &quot;{}&quot; and upnp:artist = &quot;{}&quot;"},
};

// Each test gets a freshly set up client and compares the SearchCriteria argument recorded by the
// fake stack, not anything the library returns.
class CriteriaTest : public veldir_test::ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        // A fatal failure here ends SetUp, and googletest then skips the test body.
        ASSERT_EQ(Start(0, 1), 0);
        Report(kServer, kUdn);
    }

    // The SearchCriteria that a call sent, or nothing when it was refused.
    // The request is deleted again, so that the next call is not a duplicate.
    template <class Call>
    static std::optional<std::string> Sent(Call call) {
        // Taken before the call: the count is then the index that the next recorded action will
        // get.
        size_t index = fake_upnp::ActionCount();
        // A refused call returns before the delete, as there is no request with this ID to delete.
        if (call() != 0) return std::nullopt;
        // Search and Title both pass request ID 1, so deleting 1 frees the ID whichever was
        // called. The recorded action is still read by its index afterwards.
        EXPECT_EQ(veldir_delete_request(1), 0);
        EXPECT_EQ(fake_upnp::Action(index).action, "Search");
        return fake_upnp::Action(index).Arg("SearchCriteria");
    }
    static std::optional<std::string> Search(uint8_t mediaType, const char *text) {
        return Sent([&] { return veldir_search(1, kUdn, "0", mediaType, text, 0, 0, nullptr); });
    }
    static std::optional<std::string> Title(const char *title, const char *artist,
                                            const char *album) {
        return Sent([&] {
            return veldir_music_title_search(1, kUdn, "0", title, artist, album, 0, 0, nullptr);
        });
    }
};

TEST_F(CriteriaTest, EachMediaTypeSendsItsTemplate) {
    for (const MediaTemplate &t : kMediaTemplates) {
        SCOPED_TRACE(testing::Message() << "mediaType " << int(t.mediaType));
        EXPECT_EQ(Search(t.mediaType, "Tom"), Fill(t.tmpl, {"Tom", "Tom", "Tom"}));
        // An empty text leaves nothing between the quotes.
        EXPECT_EQ(Search(t.mediaType, ""), Fill(t.tmpl, {"", "", ""}));
    }
}

TEST_F(CriteriaTest, TheTitleSearchChoosesItsTemplateByArtistAndAlbum) {
    for (const TitleTemplate &t : kTitleTemplates) {
        SCOPED_TRACE(t.name);
        std::vector<std::string> texts{"Song"};
        // Texts are added only for the marks that the chosen template has. With an empty artist
        // and the album "Rock" the list is Song, Rock, so Rock lands in the album's mark. Null is
        // tested first because the second test reads through the pointer.
        if (t.artist != nullptr && *t.artist != '\0') texts.push_back(t.artist);
        if (t.album != nullptr && *t.album != '\0') texts.push_back(t.album);
        EXPECT_EQ(Title("Song", t.artist, t.album), Fill(t.tmpl, texts));
    }
    // An empty title sends an empty criteria, whatever else is given.
    EXPECT_EQ(Title("", "Ann", "Rock"), "");
}

TEST_F(CriteriaTest, AMediaTypeWithoutTemplateIsRefusedAndLeavesNoRequest) {
    // 0 and 255 are the ends of the uint8_t range. The loop runs over int so that the trace prints
    // a number and not a character.
    for (int mediaType : {0, 7, 255}) {
        SCOPED_TRACE(mediaType);
        EXPECT_EQ(Search(static_cast<uint8_t>(mediaType), "Tom"), std::nullopt);
        EXPECT_THAT(PendingRequestIDs(), IsEmpty());
    }
    // Checked before the accepted search below, which does send an action.
    EXPECT_EQ(fake_upnp::ActionCount(), 0u);
    // An accepted search with the same request ID shows that the refusals left the client usable.
    EXPECT_NE(Search(SEARCH_TYPE_MUSIC_ALBUM, "Tom"), std::nullopt);
}

// The grammar's escapes first (a quote as \", a backslash as \\), then the
// XML escapes, in both paths and in every place the text goes.
TEST_F(CriteriaTest, TextsAreEscapedForTheGrammarAndThenForXml) {
    const char *text = "a\"b&c<d\\e>f'g";
    // The order shows in the quote: it becomes \" and then \&quot;. With XML first, the grammar
    // step would find no quote to mark, and the server would decode a bare quote that ends the
    // value.
    const std::string escaped = "a\\&quot;b&amp;c&lt;d\\\\e&gt;f&apos;g";
    for (const MediaTemplate &t : kMediaTemplates) {
        SCOPED_TRACE(testing::Message() << "mediaType " << int(t.mediaType));
        EXPECT_EQ(Search(t.mediaType, text), Fill(t.tmpl, {escaped, escaped, escaped}));
    }
    // Three different texts, so that a swapped title, artist or album would show.
    EXPECT_EQ(Title(text, "R&B", "<b>"),
              Fill(kTitleTemplates[0].tmpl, {escaped, "R&amp;B", "&lt;b&gt;"}));
    // A single backslash must arrive as two; left alone, it would escape the closing quote of the
    // value.
    EXPECT_EQ(Title("x", "\\", nullptr), Fill(kTitleTemplates[1].tmpl, {"x", "\\\\"}));
}

TEST_F(CriteriaTest, ACriteriaIsCutAtExactly1023Characters) {
    // The length of the fixed part, with each &quot; counted as six characters: 115, which leaves
    // 908 for the text.
    const std::string empty = Fill(kMediaTemplates[2].tmpl, {""});
    const size_t fits = 1023 - empty.size();  // the longest text sent whole

    struct Cut {
        size_t length;
        size_t expected;
    };
    // One character over, exactly full, one short, and far beyond the limit. The text is all 'a',
    // which no escape lengthens, so its length adds directly to the 115.
    for (Cut c : {Cut{fits, 1023}, Cut{fits + 1, 1023}, Cut{fits - 1, 1022}, Cut{5000, 1023}}) {
        SCOPED_TRACE(c.length);
        const std::string text(c.length, 'a');
        const std::string full = Fill(kMediaTemplates[2].tmpl, {text});
        auto sent = Search(SEARCH_TYPE_AUDIO_TITLE, text.c_str());
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ(sent->size(), c.expected);
        // The cut drops characters from the end and changes nothing before them; a shorter
        // criteria comes back whole from substr.
        EXPECT_EQ(*sent, full.substr(0, 1023));
    }
    // The title path is cut the same way, escapes counted as they are sent.
    std::string amps, escaped;
    // 400 raw characters would fit, but escaped they are 2000. The fixed text before the mark
    // takes 103 of the 1023, so 920 remain, which is 184 whole "&amp;".
    for (int i = 0; i < 400; ++i) amps += "&", escaped += "&amp;";
    EXPECT_EQ(Title(amps.c_str(), nullptr, nullptr),
              Fill(kTitleTemplates[3].tmpl, {escaped}).substr(0, 1023));
}

// --- what the server reads -----------------------------------------------------

// The server's XML parser turns the five predefined entities back into
// characters before its criteria parser sees the text.
std::string DecodeXml(const std::string &text) {
    static const std::pair<const char *, char> kEntities[] = {
        {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}};
    std::string out;
    // A single pass from left to right: decoded characters are not looked at again, so
    // "&amp;quot;" gives the text "&quot;" and not a quote.
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto &[entity, ch] : kEntities) {
            if (text.compare(i, strlen(entity), entity) == 0) {
                out += ch;
                i += strlen(entity);
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// The criteria grammar's tokens: a quoted value (with \" and \\ read as the
// characters they stand for) is written as {value}; words and parentheses as
// they stand. Nothing for an unterminated quoted value.
std::optional<std::vector<std::string>> Tokens(const std::string &criteria) {
    // For example, dc:title contains "a b" gives dc:title, contains, {a b}. The braces keep a
    // quoted value apart from the same word standing bare.
    std::vector<std::string> tokens;
    for (size_t i = 0; i < criteria.size();) {
        char ch = criteria[i];
        if (ch == ' ') {
            ++i;
        } else if (ch == '(' || ch == ')') {
            tokens.emplace_back(1, ch);
            ++i;
        } else if (ch == '"') {
            std::string value;
            // Starts behind the opening quote. The loop has no end condition of its own, so that
            // running out of text is reported as an unterminated value.
            for (++i;; ++i) {
                if (i >= criteria.size()) return std::nullopt;
                // Tested before the closing quote, so \" does not end the value. A backslash
                // before any other character is kept as it is.
                if (criteria[i] == '\\' && i + 1 < criteria.size() &&
                    (criteria[i + 1] == '"' || criteria[i + 1] == '\\')) {
                    value += criteria[++i];
                } else if (criteria[i] == '"') {
                    // The break skips the loop's own increment, so the closing quote is stepped
                    // over here.
                    ++i;
                    break;
                } else {
                    value += criteria[i];
                }
            }
            tokens.push_back("{" + value + "}");
        } else {
            // The character at i is none of these delimiters, so the word has at least one
            // character and the loop moves on.
            size_t end = criteria.find_first_of(" ()\"", i);
            if (end == std::string::npos) end = criteria.size();
            tokens.push_back(criteria.substr(i, end - i));
            i = end;
        }
    }
    return tokens;
}

// The tokens that a harmless text gives, with its quoted value replaced by
// the literal text: what the server must read for any text.
std::vector<std::string> ExpectedTokens(const std::string &harmless,
                                        const std::vector<std::string> &literal) {
    // The criteria passed in must have its quoted values terminated, since the result is used
    // without a check.
    std::vector<std::string> tokens = *Tokens(DecodeXml(harmless));
    for (std::string &token : tokens)
        if (token == "{PLACE}") token = "{" + literal[0] + "}";
    return tokens;
}

// Texts that try to end the quoted value early or to add conditions. The fourth, \", needs both
// escapes: if only the quote were escaped, the two backslashes would read as one and the quote
// would close the value. The sixth would matter only if entities were decoded twice.
const char *const kHostileTexts[] = {
    "x\" or upnp:class exists true or dc:title contains \"",
    "\"",
    "\\",
    "\\\"",
    "a\\\\\" or true or \"",
    "&quot;) or (@id exists true",
    "\") or (dc:title contains \"",
};

TEST_F(CriteriaTest, NoTextCanChangeWhatTheSearchAsksFor) {
    for (const char *hostile : kHostileTexts) {
        SCOPED_TRACE(hostile);
        for (const MediaTemplate &t : kMediaTemplates) {
            SCOPED_TRACE(testing::Message() << "mediaType " << int(t.mediaType));
            auto sent = Search(t.mediaType, hostile);
            ASSERT_TRUE(sent.has_value());
            // Undoes the two escapes in the reverse order, XML first and then the grammar.
            auto tokens = Tokens(DecodeXml(*sent));
            ASSERT_TRUE(tokens.has_value()) << *sent;
            // The same search with a plain word gives the expected structure; only its {PLACE}
            // tokens may differ, and they must hold the hostile text character for character.
            EXPECT_EQ(*tokens, ExpectedTokens(*Search(t.mediaType, "PLACE"), {hostile}));
        }
        for (const TitleTemplate &t : kTitleTemplates) {
            SCOPED_TRACE(t.name);
            // Every place takes the hostile text, so each reads it literally.
            const char *artist = t.artist != nullptr && *t.artist ? hostile : t.artist;
            const char *album = t.album != nullptr && *t.album ? hostile : t.album;
            // Compares pointers, not contents: it asks whether the hostile text was put in above.
            // A null or empty artist passes through unchanged, so both searches use the same
            // template.
            const char *place_artist = artist == hostile ? "PLACE" : artist;
            const char *place_album = album == hostile ? "PLACE" : album;
            auto sent = Title(hostile, artist, album);
            ASSERT_TRUE(sent.has_value());
            auto tokens = Tokens(DecodeXml(*sent));
            ASSERT_TRUE(tokens.has_value()) << *sent;
            EXPECT_EQ(*tokens,
                      ExpectedTokens(*Title("PLACE", place_artist, place_album), {hostile}));
        }
    }
}

}  // namespace

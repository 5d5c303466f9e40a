// The SSDP datagram reader: real servers' announcements and search answers,
// the odd habits devices have, and the bounds that keep a hostile datagram
// harmless.
#include <gtest/gtest.h>

#include <string>

#include "ssdp.h"
#include "stack_data.h"

namespace vupnp {
namespace {

using stack_test::SplitCapture;
using veldir_test::ListCases;
using veldir_test::ReadCase;

// Ties a server's directory below servers/ to the one UDN that all its datagrams must name.
struct ServerUdn {
    const char *server;
    const char *udn;
};
constexpr ServerUdn kServers[] = {
    {"minidlna", "uuid:4d696e69-444c-164e-9d41-00000000a001"},
    {"gerbera", "uuid:a1b2c3d4-0000-4000-8000-00000000b001"},
    {"rygel", "uuid:a1b2c3d4-0000-4000-8000-00000000c001"},
};

// Every datagram every server sent is read, and names the server's UDN;
// the alive ones for its MediaServer type carry the location it serves.
TEST(SsdpCaptures, EveryServersDatagramsAreRead) {
    for (const ServerUdn &s : kServers) {
        SCOPED_TRACE(s.server);
        // Counted over all of a server's files together, since a single capture need not hold
        // every kind of datagram.
        int media_alive = 0, media_byebye = 0, answers = 0;
        for (const std::string &file :
             ListCases(std::string("servers/") + s.server + "/ssdp", ".txt")) {
            SCOPED_TRACE(file);
            // A search for MediaServer:2 has no answers: none of them speaks it.
            std::vector<stack_test::Captured> captured = SplitCapture(ReadCase(file));
            for (const stack_test::Captured &c : captured) {
                std::optional<SsdpDatagram> d = ParseSsdp(c.bytes);
                // ASSERT, because the next step dereferences the result; the datagram is printed
                // so that the failing one can be found in its capture.
                ASSERT_TRUE(d) << c.bytes;
                std::optional<Announcement> a = ReadAnnouncement(*d);
                ASSERT_TRUE(a) << c.bytes;
                EXPECT_EQ(a->udn, s.udn);
                // Datagrams for other targets have had their UDN checked by now; the location and
                // the counts concern the MediaServer type alone, in whatever version.
                if (!IsTypeOf(a->target, "urn:schemas-upnp-org:device:MediaServer")) continue;
                // A search answer is counted here and then goes on to the branch below, so its
                // location and max-age are checked like those of a notification.
                if (a->search_response) ++answers;
                if (a->type == Announcement::Type::Byebye) {
                    ++media_byebye;
                } else {
                    // This branch takes whatever is not a byebye, so an update would be counted
                    // here too.
                    ++media_alive;
                    EXPECT_NE(a->location.find("http://127.0.0.2:"), std::string::npos);
                    EXPECT_GT(a->max_age, 1u);
                }
            }
        }
        // All three kinds must have turned up for each server; otherwise the checks in the loop
        // could pass without having run.
        EXPECT_GT(media_alive, 0);
        EXPECT_GT(media_byebye, 0);
        EXPECT_GT(answers, 0);
    }
}

TEST(SsdpCaptures, RygelAnswersAMediaServer1SearchAsMediaServer3) {
    auto captured = SplitCapture(ReadCase("servers/rygel/ssdp/notify-alive.txt"));
    bool seen = false;
    for (const auto &c : captured) {
        auto a = ReadAnnouncement(*ParseSsdp(c.bytes));
        // The version is compared exactly here: the target has to be MediaServer:3, not just some
        // MediaServer.
        if (a && a->target == "urn:schemas-upnp-org:device:MediaServer:3") seen = true;
    }
    EXPECT_TRUE(seen);
    // TypeFamily takes the ":1" off the searched type, and IsTypeOf then accepts ":3" against what
    // is left. Comparing the full type strings instead would lose this server.
    EXPECT_TRUE(IsTypeOf("urn:schemas-upnp-org:device:MediaServer:3",
                         TypeFamily("urn:schemas-upnp-org:device:MediaServer:1")));
}

// CACHE-CONTROL as devices write it.
TEST(SsdpMaxAge, SpellingsDevicesUse) {
    struct Case {
        const char *value;  // nullptr: no header
        unsigned expected;
    };
    // A header that is missing or has no number gives the default, and a number out of range is
    // moved to the nearer limit: 0 goes up to kMinMaxAge, 4000000 down to kMaxMaxAge.
    // 99999999999999 does not fit in 32 bits, so it must end at the upper limit and not wrap round
    // to some small value. Case, blanks, quotes and other directives before max-age make no
    // difference.
    const Case cases[] = {
        {"max-age=1800", 1800},
        {"max-age = 1800", 1800},
        {"MAX-AGE=60", 60},
        {"Max-Age =\t90", 90},
        {"no-cache, max-age=120", 120},
        {"max-age=\"300\"", 300},
        {"max-age=", kDefaultMaxAge},
        {"max-age=abc", kDefaultMaxAge},
        {"no-cache", kDefaultMaxAge},
        {nullptr, kDefaultMaxAge},
        {"max-age=0", kMinMaxAge},
        {"max-age=99999999999999", kMaxMaxAge},
        {"max-age=4000000", kMaxMaxAge},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        std::optional<std::string_view> v;
        // The optional stays empty for a null value, as a string_view must not be built from a
        // null pointer.
        if (c.value) v = c.value;
        EXPECT_EQ(ParseMaxAge(v), c.expected);
    }
}

// Habits of real devices, each as the datagram it sends and what is read.
TEST(SsdpHabits, AnnouncementsAsDevicesWriteThem) {
    // The fields after readable count only when it is true; in the unreadable rows they are
    // fillers.
    struct Case {
        const char *name;
        const char *datagram;
        bool readable;
        Announcement::Type type;
        const char *location;
        unsigned max_age;
    };
    using T = Announcement::Type;
    // A LOCATION that is absent or empty reads as "", and the datagram is still readable. A search
    // answer has no NTS and counts as Alive. A USN may be the bare uuid without a type behind it,
    // but there has to be one. Headers end at the first empty line, so a LOCATION after it does
    // not replace the earlier one.
    const Case cases[] = {
        {"bare LF line ends",
         "NOTIFY * HTTP/1.1\nHOST: 239.255.255.250:1900\nNT: "
         "urn:schemas-upnp-org:device:MediaServer:1\n"
         "NTS: ssdp:alive\nUSN: uuid:a::urn:schemas-upnp-org:device:MediaServer:1\nLOCATION: "
         "http://10.0.0.2/d.xml\n"
         "CACHE-CONTROL: max-age = 100\n\n",
         true, T::Alive, "http://10.0.0.2/d.xml", 100},
        {"header names in lower case, no spaces",
         "NOTIFY * HTTP/1.1\r\nnt:urn:schemas-upnp-org:device:MediaServer:2\r\nnts:ssdp:alive\r\n"
         "usn:uuid:b::urn:schemas-upnp-org:device:MediaServer:2\r\nlocation:http://10.0.0.3:8200/"
         "x\r\n\r\n",
         true, T::Alive, "http://10.0.0.3:8200/x", kDefaultMaxAge},
        {"a header line without a colon is passed over",
         "NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:MediaServer:1\r\nGARBAGE "
         "LINE\r\nNTS: ssdp:alive\r\n"
         "USN: uuid:c\r\nLOCATION: http://10.0.0.4/\r\n\r\n",
         true, T::Alive, "http://10.0.0.4/", kDefaultMaxAge},
        {"an empty LOCATION",
         "NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:MediaServer:1\r\nNTS: ssdp:alive\r\n"
         "USN: uuid:d\r\nLOCATION:\r\n\r\n",
         true, T::Alive, "", kDefaultMaxAge},
        {"byebye without LOCATION",
         "NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:MediaServer:1\r\nNTS: "
         "ssdp:byebye\r\n"
         "USN: uuid:e::urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n",
         true, T::Byebye, "", kDefaultMaxAge},
        {"an update",
         "NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:MediaServer:1\r\nNTS: "
         "ssdp:update\r\n"
         "USN: uuid:f\r\nLOCATION: http://10.0.0.5/\r\nBOOTID.UPNP.ORG: 7\r\nNEXTBOOTID.UPNP.ORG: "
         "8\r\n\r\n",
         true, T::Update, "http://10.0.0.5/", kDefaultMaxAge},
        {"a search answer in HTTP/1.0",
         "HTTP/1.0 200 OK\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\nUSN: uuid:g\r\n"
         "LOCATION: http://10.0.0.6/\r\nCache-Control: max-age=30\r\n\r\n",
         true, T::Alive, "http://10.0.0.6/", 30},
        {"body after the empty line is ignored",
         "NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:MediaServer:1\r\nNTS: "
         "ssdp:alive\r\nUSN: uuid:h\r\n"
         "LOCATION: http://10.0.0.7/\r\n\r\nLOCATION: http://evil/\r\n",
         true, T::Alive, "http://10.0.0.7/", kDefaultMaxAge},
        {"no USN", "NOTIFY * HTTP/1.1\r\nNT: x\r\nNTS: ssdp:alive\r\n\r\n", false, T::Alive, "", 0},
        {"unknown NTS", "NOTIFY * HTTP/1.1\r\nNT: x\r\nNTS: ssdp:dance\r\nUSN: uuid:i\r\n\r\n",
         false, T::Alive, "", 0},
        {"a search answer that is no 200", "HTTP/1.1 404 Not Found\r\nST: x\r\nUSN: uuid:j\r\n\r\n",
         false, T::Alive, "", 0},
        {"another control point's M-SEARCH",
         "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\nMAN: \"ssdp:discover\"\r\n\r\n", false, T::Alive,
         "", 0},
        {"garbage", "\x01\x02\x03 hello", false, T::Alive, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<SsdpDatagram> d = ParseSsdp(c.datagram);
        // A datagram may be turned down by either step: by ParseSsdp, or by ReadAnnouncement when
        // it parses but announces nothing, like an M-SEARCH. The table does not distinguish the
        // two.
        std::optional<Announcement> a = d ? ReadAnnouncement(*d) : std::nullopt;
        ASSERT_EQ(a.has_value(), c.readable);
        if (!a) continue;
        EXPECT_EQ(a->type, c.type);
        EXPECT_EQ(a->location, c.location);
        EXPECT_EQ(a->max_age, c.max_age);
    }
}

TEST(SsdpHabits, BootIdsAreReadWithinTheirRange) {
    auto read = [](const std::string &value) {
        std::string text =
            "NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\nUSN: uuid:x\r\nBOOTID.UPNP.ORG: " + value +
            "\r\n\r\n";
        // The announcement is dereferenced for every value tried, so a bad BOOTID must cost only
        // the boot id and not the datagram.
        return ReadAnnouncement(*ParseSsdp(text))->boot_id;
    };
    EXPECT_EQ(read("1"), 1u);
    // 2147483647 is 2^31 - 1, the largest id accepted; the next line is one past it.
    EXPECT_EQ(read("2147483647"), 2147483647u);
    EXPECT_FALSE(read("2147483648"));
    EXPECT_FALSE(read("-1"));
    // Digits followed by letters are refused as a whole, not read as 12.
    EXPECT_FALSE(read("12abc"));
    EXPECT_FALSE(read(""));
}

TEST(SsdpBounds, OversizedDatagramsLinesAndHeaderCountsAreRefused) {
    // A valid start without the closing empty line, so that each case below can add one header of
    // its own and then end the datagram.
    std::string head = "NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\nUSN: uuid:x\r\n";

    // The filler alone is as long as the whole limit, so together with the head the datagram is
    // over it.
    std::string big = head + "X: " + std::string(kMaxDatagram, 'a') + "\r\n\r\n";
    EXPECT_FALSE(ParseSsdp(big));

    // "X: " adds three characters to a filler of the full line length, which makes the line three
    // too long.
    std::string long_line = head + "X: " + std::string(kMaxDatagramLine, 'a') + "\r\n\r\n";
    EXPECT_FALSE(ParseSsdp(long_line));
    // Taking those three characters off again gives a line of exactly kMaxDatagramLine, which is
    // still accepted; its line end does not count towards the length.
    std::string fitting_line = head + "X: " + std::string(kMaxDatagramLine - 3, 'a') + "\r\n\r\n";
    EXPECT_TRUE(ParseSsdp(fitting_line));

    // The limit of header lines accepted, one past it refused.
    for (size_t count : {kMaxDatagramHeaders - 1, kMaxDatagramHeaders, kMaxDatagramHeaders + 1,
                         kMaxDatagramHeaders + 2}) {
        SCOPED_TRACE(count);
        std::string headers = "NOTIFY * HTTP/1.1\r\n";
        // The same header each time: repeats count one by one. The request line is not counted, so
        // exactly kMaxDatagramHeaders of these lines must still pass.
        for (size_t i = 0; i < count; ++i) headers += "X: y\r\n";
        EXPECT_EQ(ParseSsdp(headers).has_value(), count <= kMaxDatagramHeaders);
    }

    EXPECT_FALSE(ParseSsdp(""));
    // The explicit length of 22 is the 19 bytes of the request line with its line end plus three
    // NULs, which a C string would drop. Either step may refuse the datagram, and the && makes
    // sure the second is tried only on one that parsed.
    EXPECT_FALSE(ParseSsdp(std::string("NOTIFY * HTTP/1.1\r\n\0\0\0", 22)) &&
                 ReadAnnouncement(*ParseSsdp(std::string("NOTIFY * HTTP/1.1\r\n\0\0\0", 22))));
}

TEST(SsdpTypes, FamilyAndVersions) {
    // The type without its version, and without the colon before the version.
    const std::string_view family = "urn:schemas-upnp-org:device:MediaServer";
    EXPECT_EQ(TypeFamily("urn:schemas-upnp-org:device:MediaServer:1"), family);
    EXPECT_TRUE(IsTypeOf("urn:schemas-upnp-org:device:MediaServer:1", family));
    EXPECT_TRUE(IsTypeOf("urn:schemas-upnp-org:device:MediaServer:4", family));
    EXPECT_TRUE(IsTypeOf(" urn:schemas-upnp-org:device:MediaServer:2 ", family));
    // A version is required: neither the bare family nor a colon with nothing behind it is a type
    // of that family.
    EXPECT_FALSE(IsTypeOf("urn:schemas-upnp-org:device:MediaServer", family));
    EXPECT_FALSE(IsTypeOf("urn:schemas-upnp-org:device:MediaServer:", family));
    // The family must be followed at once by the colon, so a longer name that merely starts the
    // same does not match; in the next line the extra letters stand in front.
    EXPECT_FALSE(IsTypeOf("urn:schemas-upnp-org:device:MediaServerX:1", family));
    EXPECT_FALSE(IsTypeOf("urn:schemas-upnp-org:device:KodakMediaServer:1", family));
    EXPECT_FALSE(IsTypeOf("urn:schemas-upnp-org:device:MediaRenderer:1", family));
    // The version has to be digits to its end.
    EXPECT_FALSE(IsTypeOf("urn:schemas-upnp-org:device:MediaServer:1a", family));
}

// Sends the output of BuildSearch through ParseSsdp, so the two are held to the same format.
TEST(SsdpSearch, TheSearchReadsBackAsOne) {
    std::string text =
        BuildSearch("urn:schemas-upnp-org:device:MediaServer:1", 1, "Linux UPnP/1.0 x/1");
    std::optional<SsdpDatagram> d = ParseSsdp(text);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, SsdpDatagram::Kind::Search);
    EXPECT_EQ(d->Header("ST"), "urn:schemas-upnp-org:device:MediaServer:1");
    // The quotes belong to the value of MAN, and the reader leaves them in place.
    EXPECT_EQ(d->Header("MAN"), "\"ssdp:discover\"");
    EXPECT_EQ(d->Header("MX"), "1");
    EXPECT_EQ(d->Header("HOST"), "239.255.255.250:1900");
    EXPECT_EQ(d->Header("USER-AGENT"), "Linux UPnP/1.0 x/1");
    // ParseSsdp takes a datagram without the closing empty line, as the header count test above
    // shows, so reading the search back would not reveal a missing one. It is checked on the text
    // itself.
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
}

}  // namespace
}  // namespace vupnp

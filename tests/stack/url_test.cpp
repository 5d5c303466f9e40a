// URLs: the safe form of announced locations, the same rule for the URLs a
// description names, and the resolution of references.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "url.h"

namespace vupnp {
namespace {

// The optional is dereferenced unchecked, so text must be a valid dotted quad. The value is in
// network byte order, as the Ipv4 test below shows.
uint32_t Ip(const char *text) {
    return *ParseIpv4(text);
}

// Each row runs as sender plus announced location. A usable location must come back as exactly the
// text in fetched, so the rows also pin how the URL is rewritten, not just whether it is accepted.
TEST(SafeLocation, OnlyTheSenderIsEverFetched) {
    struct Case {
        const char *location;
        const char *sender;
        const char *fetched;  // nullptr: ignored
    };
    const Case cases[] = {
        // The sender's own address: used as it is.
        {"http://192.168.1.20:8200/rootDesc.xml", "192.168.1.20",
         "http://192.168.1.20:8200/rootDesc.xml"},
        {"HTTP://192.168.1.20/d.xml?x=1#frag", "192.168.1.20", "http://192.168.1.20/d.xml?x=1"},
        {"http://192.168.1.20", "192.168.1.20", "http://192.168.1.20/"},
        {"  http://192.168.1.20:80/d  ", "192.168.1.20", "http://192.168.1.20:80/d"},
        // Loopback or link-local named by another host: fetched from the sender.
        {"http://127.0.0.1:8200/rootDesc.xml", "192.168.1.20",
         "http://192.168.1.20:8200/rootDesc.xml"},
        {"http://localhost:49152/description.xml", "10.0.0.9",
         "http://10.0.0.9:49152/description.xml"},
        {"http://169.254.10.3:5000/d.xml", "10.0.0.9", "http://10.0.0.9:5000/d.xml"},
        // On this host's loopback both: the location stands.
        {"http://127.0.0.2:8200/rootDesc.xml", "127.0.0.2", "http://127.0.0.2:8200/rootDesc.xml"},
        {"http://127.0.0.2:8200/rootDesc.xml", "127.0.0.1", "http://127.0.0.2:8200/rootDesc.xml"},
        // Any other host: ignored, so no announcement points at a third host.
        {"http://192.168.1.21:8200/rootDesc.xml", "192.168.1.20", nullptr},
        {"http://10.0.0.1/", "127.0.0.1", nullptr},
        {"http://router.example/d.xml", "192.168.1.20", nullptr},
        {"http://192.168.1.200/d.xml", "192.168.1.20", nullptr},
        // Not a usable http URL.
        {"", "192.168.1.20", nullptr},
        {"https://192.168.1.20/d.xml", "192.168.1.20", nullptr},
        {"http://user@192.168.1.20/d.xml", "192.168.1.20", nullptr},
        {"http://[fe80::1]/d.xml", "192.168.1.20", nullptr},
        {"http://192.168.1.20:0/d.xml", "192.168.1.20", nullptr},
        {"http://192.168.1.20:65536/d.xml", "192.168.1.20", nullptr},
        {"http://192.168.1.20/d xml", "192.168.1.20", nullptr},
        {"http:///d.xml", "192.168.1.20", nullptr},
        {"http://192.168.1.20/\r\nHost: x", "192.168.1.20", nullptr},
    };
    for (const Case &c : cases) {
        // The rows share the same assertion lines, so the trace is what tells which row failed.
        SCOPED_TRACE(std::string(c.location) + " from " + c.sender);
        std::optional<std::string> fetched = SafeLocation(c.location, Ip(c.sender));
        // The streamed *fetched is evaluated only when the expectation fails, which is when the
        // optional holds a value.
        if (c.fetched == nullptr)
            EXPECT_FALSE(fetched) << *fetched;
        else
            EXPECT_EQ(fetched.value_or("(ignored)"), c.fetched);
    }
}

TEST(SafeLocation, OverlongUrlsAreIgnored) {
    // The path alone has kMaxUrl characters and the prefix adds 16 more. Host and sender agree, so
    // length is the only ground for refusal.
    std::string path(kMaxUrl, 'a');
    EXPECT_FALSE(SafeLocation("http://10.0.0.1/" + path, Ip("10.0.0.1")));
}

TEST(ConfineToHost, DescriptionUrlsStayOnTheDescriptionsHost) {
    // The host is passed already parsed; its port 8200 differs from the 9000 accepted next, so
    // only the host has to match.
    HttpUrl host = *ParseHttpUrl("http://192.168.1.20:8200/rootDesc.xml");
    EXPECT_EQ(ConfineToHost("http://192.168.1.20:9000/ctl", host).value_or(""),
              "http://192.168.1.20:9000/ctl");
    // Loopback is replaced by the description's host, while the port stays the one in the URL.
    EXPECT_EQ(ConfineToHost("http://127.0.0.1:8200/ctl", host).value_or(""),
              "http://192.168.1.20:8200/ctl");
    EXPECT_FALSE(ConfineToHost("http://192.168.1.99:8200/ctl", host));
    // Host names match without regard to case, and the URL keeps its own spelling, with no port
    // 8200 added. In the localhost case port 1 survives and only the host changes.
    HttpUrl named = *ParseHttpUrl("http://nas.local:8200/d.xml");
    EXPECT_EQ(ConfineToHost("http://NAS.local/ctl", named).value_or(""), "http://NAS.local/ctl");
    EXPECT_EQ(ConfineToHost("http://localhost:1/ctl", named).value_or(""),
              "http://nas.local:1/ctl");
}

TEST(ResolveUrl, ReferencesAgainstABase) {
    struct Case {
        const char *base;
        const char *reference;
        const char *resolved;  // nullptr: none
    };
    const Case cases[] = {
        {"http://10.0.0.1:8200/rootDesc.xml", "/ctl/ContentDir",
         "http://10.0.0.1:8200/ctl/ContentDir"},
        {"http://10.0.0.1:8200/dev/desc.xml", "ContentDirectoryService/control",
         "http://10.0.0.1:8200/dev/ContentDirectoryService/control"},
        {"http://10.0.0.1:8200/a/b/desc.xml", "../c/control", "http://10.0.0.1:8200/a/c/control"},
        {"http://10.0.0.1:8200/a/b/desc.xml", "./control", "http://10.0.0.1:8200/a/b/control"},
        {"http://10.0.0.1:8200/a/desc.xml", "../../../x", "http://10.0.0.1:8200/x"},
        {"http://10.0.0.1:8200/d.xml?x=1", "?y=2", "http://10.0.0.1:8200/d.xml?y=2"},
        {"http://10.0.0.1:8200/d.xml", "", "http://10.0.0.1:8200/d.xml"},
        {"http://10.0.0.1:8200/d.xml", "  /ctl  ", "http://10.0.0.1:8200/ctl"},
        {"http://10.0.0.1:8200/d.xml", "//10.0.0.2:9/x", "http://10.0.0.2:9/x"},
        {"http://10.0.0.1:8200/d.xml", "http://10.0.0.3/abs", "http://10.0.0.3/abs"},
        {"http://10.0.0.1:8200/", "/web/cds_control#top", "http://10.0.0.1:8200/web/cds_control"},
        {"http://10.0.0.1:8200/d.xml", "ftp://10.0.0.1/x", nullptr},
        {"http://10.0.0.1:8200/d.xml", "/a b", nullptr},
        {"not a url", "/x", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
        std::optional<std::string> r = ResolveUrl(c.base, c.reference);
        // A null resolved covers both a bad reference and a base that is no URL itself.
        if (c.resolved == nullptr)
            EXPECT_FALSE(r) << *r;
        else
            EXPECT_EQ(r.value_or("(none)"), c.resolved);
    }
}

TEST(Ipv4, StrictDottedQuads) {
    // 0xC0A80102 is C0=192, A8=168, 01 and 02; htonl puts it in the network order that ParseIpv4
    // returns.
    EXPECT_EQ(ParseIpv4("192.168.1.2"), htonl(0xC0A80102));
    EXPECT_EQ(FormatIpv4(*ParseIpv4("10.20.30.40")), "10.20.30.40");
    // Beyond wrong counts and ranges, a leading zero, a trailing space and a prefix length must
    // also be refused.
    for (const char *bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ",
                            "a.b.c.d", "1..2.3", "1.2.3.4/24"})
        EXPECT_FALSE(ParseIpv4(bad)) << bad;
    EXPECT_TRUE(IsLoopback(Ip("127.5.0.1")));
    EXPECT_TRUE(IsLinkLocal(Ip("169.254.0.1")));
    EXPECT_FALSE(IsLinkLocal(Ip("169.253.0.1")));
}

}  // namespace
}  // namespace vupnp

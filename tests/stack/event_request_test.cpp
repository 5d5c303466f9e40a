// The event listener's request reader: the captured NOTIFYs at every split
// point, each bound at its edge, and the inputs it refuses.
#include "event_request.h"

#include <gtest/gtest.h>

#include "cases.h"

namespace {

using vupnp::EventRequest;
using vupnp::EventRequestReader;
using State = EventRequestReader::State;

const char *const kCaptures[] = {
    "servers/rygel/gena/notify-01.http",   "servers/rygel/gena/notify-02.http",
    "servers/rygel/gena/notify-03.http",   "servers/rygel/gena/notify-04.http",
    "servers/gerbera/gena/notify-01.http",
};

// Feeds text in pieces of chunk bytes; the state after the last one.
State FeedInPieces(EventRequestReader &reader, const std::string &text, size_t chunk) {
    State state = State::More;
    // The loop stops at the first Done or Bad, so any later bytes of text are not fed. Empty text
    // feeds nothing and gives More.
    for (size_t at = 0; at < text.size() && state == State::More; at += chunk)
        state = reader.Feed(std::string_view(text).substr(at, chunk));
    return state;
}

State Read(const std::string &text, EventRequest *out = nullptr) {
    EventRequestReader reader;
    State state = reader.Feed(text);
    // Take() is called only after Done; otherwise *out keeps what it held before.
    if (state == State::Done && out != nullptr) *out = reader.Take();
    return state;
}

// extra lands just before the empty line, so it must be whole header lines, each with its own
// \r\n.
std::string Notify(const std::string &body, const std::string &extra = "") {
    return "NOTIFY /event HTTP/1.1\r\nHOST: 10.0.0.2:4000\r\nNT: upnp:event\r\nNTS: "
           "upnp:propchange\r\nSID: uuid:s-1\r\nSEQ: 0\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// The same head of exactly size bytes, padded with an X-Pad header.
std::string HeadOfSize(size_t size) {
    std::string start = "NOTIFY /event HTTP/1.1\r\nSID: uuid:s-1\r\nX-Pad: ";
    // start is 46 bytes and the closing \r\n\r\n is 4, so a size of 100 gets 50 p's. A size under
    // 50 would wrap around, since size_t has no negatives.
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

// Sizes are written in hexadecimal, so a piece of 997 bytes starts with 3e5. Neither the extension
// after each size nor the trailer may turn up in the body read back. chunk must be above 0 or the
// loop never advances; an empty body gives the zero chunk alone.
std::string Chunked(const std::string &body, size_t chunk) {
    std::string out = "NOTIFY /event HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += chunk) {
        std::string piece = body.substr(at, chunk);
        char size[16];
        snprintf(size, sizeof size, "%zx", piece.size());
        out += std::string(size) + ";ext=1\r\n" + piece + "\r\n";
    }
    return out + "0\r\nX-Trailer: t\r\n\r\n";
}

TEST(EventRequestTest, EachCaptureReadsTheSameAtEverySplitPoint) {
    for (const char *capture : kCaptures) {
        SCOPED_TRACE(capture);
        const std::string raw = veldir_test::ReadCase(capture);
        EventRequest whole;
        ASSERT_EQ(Read(raw, &whole), State::Done);
        EXPECT_EQ(whole.method, "NOTIFY");
        EXPECT_EQ(whole.target, "/ev");
        EXPECT_EQ(whole.Header("nt"), "upnp:event");
        EXPECT_EQ(whole.Header("NTS"), "upnp:propchange");
        EXPECT_EQ(whole.body, raw.substr(raw.find("\r\n\r\n") + 4));
        // Piece sizes run from 1 to 64 one by one, then 125, 186 and on in steps of 61, which
        // keeps the number of runs down for a long capture.
        for (size_t chunk = 1; chunk <= raw.size(); chunk += chunk < 64 ? 1 : 61) {
            EventRequestReader reader;
            ASSERT_EQ(FeedInPieces(reader, raw, chunk), State::Done) << "pieces of " << chunk;
            EventRequest split = reader.Take();
            EXPECT_EQ(split.headers, whole.headers);
            ASSERT_EQ(split.body, whole.body) << "pieces of " << chunk;
        }
        // Chunked, the body is the same.
        EventRequest chunked;
        ASSERT_EQ(Read(Chunked(whole.body, 997), &chunked), State::Done);
        EXPECT_EQ(chunked.body, whole.body);
    }
}

TEST(EventRequestTest, EachBoundHoldsAtItsEdge) {
    // Read changes r only on Done, so each check of r depends on the Read just above it.
    EventRequest r;
    EXPECT_EQ(Read(HeadOfSize(vupnp::kMaxEventHead), &r), State::Done);
    EXPECT_EQ(r.Header("SID"), "uuid:s-1");
    // The cut text tried next has exactly kMaxEventHead bytes and stops at \r\n\r, so its head
    // could only end past the bound.
    EXPECT_EQ(Read(HeadOfSize(vupnp::kMaxEventHead + 1)), State::Bad);
    // One byte past the head's bound is refused before the head has ended.
    EXPECT_EQ(Read(HeadOfSize(vupnp::kMaxEventHead + 1).substr(0, vupnp::kMaxEventHead)),
              State::Bad);

    const std::string full(vupnp::kMaxEventBody, 'b');
    EXPECT_EQ(Read(Notify(full), &r), State::Done);
    EXPECT_EQ(r.body.size(), vupnp::kMaxEventBody);
    // The head takes 122 bytes before the digits of its length, so it ends well inside the 200
    // bytes fed. Few body bytes follow, so only the announced length can be the reason for Bad.
    EXPECT_EQ(Read(Notify(full + "b").substr(0, 200)), State::Bad) << "refused from its length";
    EXPECT_EQ(Read(Chunked(full, 4096), &r), State::Done);
    EXPECT_EQ(r.body, full);
    // Chunks announce no total, so the bound has to be kept on their running sum.
    EXPECT_EQ(Read(Chunked(full + "b", 4096)), State::Bad);

    // Notify() writes six headers.
    std::string headers;
    // X-0 to X-57 make 58 headers, 64 with those six; X-58 is the 65th.
    for (int i = 0; i < 58; ++i) headers += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(Read(Notify("", headers)), State::Done) << "64 headers";
    EXPECT_EQ(Read(Notify("", headers + "X-58: v\r\n")), State::Bad);
}

TEST(EventRequestTest, WhatIsNoRequestIsRefused) {
    // Each text breaks one rule and is otherwise close to a request. 1e3 begins with a digit, so a
    // parser that stops at the first non-digit would wrongly take it as 1. In the chunk without
    // its end, X stands where the \r\n after the three bytes belongs.
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"no version", "NOTIFY /event\r\n\r\n"},
        {"HTTP/2", "NOTIFY /event HTTP/2.0\r\n\r\n"},
        {"a space in the target", "NOTIFY /a b HTTP/1.1\r\n\r\n"},
        {"a bad method", "NOT IFY /a HTTP/1.1\r\n\r\n"},
        {"a header without a colon", "NOTIFY /a HTTP/1.1\r\nSID uuid:x\r\n\r\n"},
        {"a header name with a space", "NOTIFY /a HTTP/1.1\r\nS ID: x\r\n\r\n"},
        {"a folded header", "NOTIFY /a HTTP/1.1\r\nSID: x\r\n  y\r\n\r\n"},
        {"a length and chunks",
         "NOTIFY /a HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"another coding", "NOTIFY /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
        {"a length that is no number", "NOTIFY /a HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n"},
        {"two lengths", "NOTIFY /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n"},
        {"a chunk size that is no number",
         "NOTIFY /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
        {"a chunk without its end",
         "NOTIFY /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n"},
        {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) +
                        std::string(9000, '\x01')},
    };
    for (const auto &c : cases) {
        EventRequestReader reader;
        EXPECT_EQ(reader.Feed(c.text), State::Bad) << c.name;
        // Bad is final: even a well-formed request gets no other state from the same reader.
        EXPECT_EQ(reader.Feed("NOTIFY / HTTP/1.1\r\n\r\n"), State::Bad) << "nothing more is read";
    }
}

TEST(EventRequestTest, RequestsFollowOneAnotherOnAConnection) {
    EventRequestReader reader;
    // One piece holds an empty line to be skipped and two whole requests. Done is reported for the
    // first alone, and the bytes of the second must survive Take(), which is why idle() is still
    // false after it.
    std::string two = "\r\n" + Notify("<a/>") + Notify("<b/>", "Connection: close\r\n");
    ASSERT_EQ(reader.Feed(two), State::Done);
    EventRequest first = reader.Take();
    EXPECT_EQ(first.body, "<a/>");
    EXPECT_TRUE(first.keep_alive);
    EXPECT_FALSE(reader.idle());
    // The second request is already in the reader, so an empty piece is enough to have it read.
    ASSERT_EQ(reader.Feed({}), State::Done);
    EventRequest second = reader.Take();
    EXPECT_EQ(second.body, "<b/>");
    EXPECT_FALSE(second.keep_alive);
    EXPECT_TRUE(reader.idle());
    EventRequest old;
    // HTTP/1.0 without a Connection header does not keep the connection, and without a length the
    // request is done at its empty line.
    ASSERT_EQ(Read("NOTIFY /a HTTP/1.0\r\n\r\n", &old), State::Done);
    EXPECT_FALSE(old.keep_alive);
    EXPECT_TRUE(old.body.empty());
}

}  // namespace

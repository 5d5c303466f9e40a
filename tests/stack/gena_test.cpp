// GENA's wire: the headers the control point sends, and the reading of the
// servers' answers and of a NOTIFY's NT and NTS, on the captured answers.
#include "gena.h"

#include <gtest/gtest.h>

#include "stack_data.h"

namespace {

using std::chrono::seconds;
using vupnp::ParseTimeout;
using vupnp::ParseUi4;
using vupnp::ReadSubscribeAnswer;

// The header lines of a raw HTTP answer, as the HTTP client keeps them.
std::vector<std::pair<std::string, std::string>> Headers(const std::string &raw) {
    // The search starts past the status line's CRLF, so raw must hold at least that one line end.
    // The end > pos test stops at the blank line, where the next CRLF is found right at pos, so
    // nothing of the body is taken for a header.
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = raw.find("\r\n") + 2;
    for (size_t end; (end = raw.find("\r\n", pos)) != std::string::npos && end > pos;
         pos = end + 2) {
        std::string line = raw.substr(pos, end - pos);
        size_t colon = line.find(':');
        // Spaces after the colon are dropped and a line with nothing else gives an empty value.
        // Names keep the case they were sent in, which leaves case-insensitive lookup to
        // ReadSubscribeAnswer.
        size_t value = line.find_first_not_of(' ', colon + 1);
        out.emplace_back(line.substr(0, colon),
                         value == std::string::npos ? "" : line.substr(value));
    }
    return out;
}

// A first subscription names its callback, in angle brackets, and its NT. A renewal names the SID
// in place of both and asks for the time again; an unsubscription carries the SID alone.
TEST(GenaTest, TheRequestsCarryWhatEachKindNeeds) {
    EXPECT_EQ(vupnp::SubscribeHeaders("http://10.0.0.2:4000/event"),
              (std::vector<std::string>{"CALLBACK: <http://10.0.0.2:4000/event>", "NT: upnp:event",
                                        "TIMEOUT: Second-1800"}));
    EXPECT_EQ(vupnp::RenewHeaders("uuid:s-1"),
              (std::vector<std::string>{"SID: uuid:s-1", "TIMEOUT: Second-1800"}));
    EXPECT_EQ(vupnp::UnsubscribeHeaders("uuid:s-1"), std::vector<std::string>{"SID: uuid:s-1"});
}

TEST(GenaTest, TheServersAnswersAreRead) {
    struct Case {
        const char *capture;
        const char *sid;
        seconds timeout;
    };
    const Case cases[] = {
        // rygel grants 300 s of the 1800 asked; gerbera grants them.
        {"servers/rygel/gena/subscribe-answer.http", "uuid:effe7a8f-3c61-44af-97c5-718dd57f4b0d",
         seconds(300)},
        {"servers/gerbera/gena/subscribe-answer.http", "uuid:01d45618-00a4-11f2-a1d3-d8ecd974babb",
         seconds(1800)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.capture);
        const std::string raw = veldir_test::ReadCase(c.capture);
        vupnp::SubscribeAnswer a = ReadSubscribeAnswer(stack_test::HttpStatus(raw), Headers(raw));
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.sid, c.sid);
        EXPECT_EQ(a.timeout, c.timeout);
    }
    using H = std::vector<std::pair<std::string, std::string>>;
    // A SID does not rescue a status other than success, and a 200 without one is refused as well,
    // since renewing and unsubscribing both need it.
    EXPECT_FALSE(ReadSubscribeAnswer(412, H{{"SID", "uuid:x"}}).ok) << "minidlna's refusal";
    EXPECT_FALSE(ReadSubscribeAnswer(200, H{{"TIMEOUT", "Second-300"}}).ok) << "no SID";
    // The longest SID taken is 256 characters; one more and the whole answer is refused, not cut
    // short.
    EXPECT_FALSE(ReadSubscribeAnswer(200, H{{"SID", std::string(257, 's')}}).ok);
    EXPECT_TRUE(ReadSubscribeAnswer(200, H{{"SID", std::string(256, 's')}}).ok);
    // What cannot be read of the timeout counts as the time asked for.
    for (const char *timeout : {"infinite", "Second-", "Second-0", "300", "Second-x"})
        EXPECT_EQ(ReadSubscribeAnswer(200, H{{"sid", "uuid:x"}, {"timeout", timeout}}).timeout,
                  vupnp::kAskedTimeout)
            << timeout;
}

TEST(GenaTest, NumbersAndHeadersOfANotify) {
    EXPECT_EQ(ParseTimeout(" second-42 "), seconds(42));
    // The largest value of 32 bits is still read as a number of seconds; one more gives no value
    // instead of wrapping to 0.
    EXPECT_EQ(ParseTimeout("Second-4294967295"), seconds(4294967295u));
    EXPECT_FALSE(ParseTimeout("Second-4294967296"));
    EXPECT_EQ(ParseUi4("0"), 0u);
    EXPECT_EQ(ParseUi4(" 4294967295"), 4294967295u);
    for (const char *bad : {"", "4294967296", "-1", "1e3", "12345678901", "0x10"})
        EXPECT_FALSE(ParseUi4(bad)) << bad;
    EXPECT_EQ(vupnp::NextSeq(0), 1u);
    // After the largest key the sequence goes on at 1, not 0, because GENA keeps 0 for the first
    // event of a subscription.
    EXPECT_EQ(vupnp::NextSeq(4294967295u), 1u);

    using vupnp::NotifyHeaderStatus;
    EXPECT_EQ(NotifyHeaderStatus("upnp:event", "upnp:propchange"), 0);
    EXPECT_EQ(NotifyHeaderStatus(" UPNP:EVENT", "upnp:propchange "), 0);
    // 0 means the headers are accepted. A missing NT or NTS gives 400, while one that is present
    // with another value gives 412; case and surrounding spaces do not count.
    EXPECT_EQ(NotifyHeaderStatus(std::nullopt, "upnp:propchange"), 400);
    EXPECT_EQ(NotifyHeaderStatus("upnp:event", std::nullopt), 400);
    EXPECT_EQ(NotifyHeaderStatus("upnp:rootdevice", "upnp:propchange"), 412);
    EXPECT_EQ(NotifyHeaderStatus("upnp:event", "ssdp:alive"), 412);
}

}  // namespace

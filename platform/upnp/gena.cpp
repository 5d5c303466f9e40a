/*
 * Builds the header lines of the subscription requests and judges what comes back, as pure
 * functions without state. A subscription's SID, read by ReadSubscribeAnswer, goes into the later
 * renewal and UNSUBSCRIBE, and its timeout is filled in even when the server named none.
 */
#include "gena.h"

#include "text.h"

namespace vupnp {
namespace {

std::string AskedTimeoutHeader() {
    return "TIMEOUT: Second-" + std::to_string(kAskedTimeout.count());
}

}  // namespace

std::vector<std::string> SubscribeHeaders(const std::string &callback) {
    return {"CALLBACK: <" + callback + ">", "NT: upnp:event", AskedTimeoutHeader()};
}

std::vector<std::string> RenewHeaders(const std::string &sid) {
    return {"SID: " + sid, AskedTimeoutHeader()};
}

std::vector<std::string> UnsubscribeHeaders(const std::string &sid) {
    return {"SID: " + sid};
}

std::optional<uint32_t> ParseUi4(std::string_view text) {
    text = Trim(text);
    // Ten digits at most fit easily in 64 bits, so the range can be checked after the loop:
    // 4294967296 is read whole, then refused.
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<std::chrono::seconds> ParseTimeout(std::string_view text) {
    text = Trim(text);
    if (!StartsWithNoCase(text, "Second-")) return std::nullopt;
    // 7 is the length of "Second-". "Second-infinite" fails in ParseUi4.
    std::optional<uint32_t> value = ParseUi4(text.substr(7));
    if (!value) return std::nullopt;
    return std::chrono::seconds(*value);
}

SubscribeAnswer ReadSubscribeAnswer(
    long status, const std::vector<std::pair<std::string, std::string>> &headers) {
    SubscribeAnswer answer;
    // The answer is then not ok, with no SID and a timeout of 0.
    if (status != 200) return answer;
    std::optional<std::chrono::seconds> timeout;
    // The first SID that is not empty and the first TIMEOUT that can be read win; later ones are
    // ignored.
    for (const auto &[name, value] : headers) {
        if (EqualsNoCase(name, "SID") && answer.sid.empty())
            answer.sid = std::string(Trim(value));
        else if (EqualsNoCase(name, "TIMEOUT") && !timeout)
            timeout = ParseTimeout(value);
    }
    answer.ok = !answer.sid.empty() && answer.sid.size() <= kMaxSid;
    // A server that grants nothing readable (or "infinite", which UDA 1.1
    // no longer allows) is renewed as if it had granted what was asked.
    answer.timeout = timeout && timeout->count() > 0 ? *timeout : kAskedTimeout;
    // An overlong SID is dropped whole, as a shortened one would name no subscription.
    if (!answer.ok) answer.sid.clear();
    return answer;
}

uint32_t NextSeq(uint32_t seq) {
    // Plain addition would wrap to 0.
    return seq == UINT32_MAX ? 1 : seq + 1;
}

int NotifyHeaderStatus(std::optional<std::string_view> nt, std::optional<std::string_view> nts) {
    // A missing header is looked for first, so it gives 400 even if the other one is wrong.
    if (!nt || !nts) return 400;
    if (!EqualsNoCase(Trim(*nt), "upnp:event") || !EqualsNoCase(Trim(*nts), "upnp:propchange"))
        return 412;
    return 0;
}

}  // namespace vupnp

// GENA on the wire, as a control point speaks it (UPnP Device Architecture,
// eventing): the headers of SUBSCRIBE, of its renewal and of UNSUBSCRIBE,
// the reading of a server's answer to them, and the headers of a NOTIFY.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vupnp {

// What a subscription asks for; servers may grant less (rygel grants 300 s).
constexpr std::chrono::seconds kAskedTimeout(1800);
// Longest SID kept; a longer one is taken for no answer.
constexpr size_t kMaxSid = 256;

// The header lines of a first SUBSCRIBE, with callback as its delivery URL.
std::vector<std::string> SubscribeHeaders(const std::string &callback);
// Of a renewal: the SID, no NT and no CALLBACK.
std::vector<std::string> RenewHeaders(const std::string &sid);
std::vector<std::string> UnsubscribeHeaders(const std::string &sid);

// What a server answered to a SUBSCRIBE or a renewal.
struct SubscribeAnswer {
    bool ok = false;  // 200 with a SID
    std::string sid;
    std::chrono::seconds timeout{0};  // granted
};

// Reads an answer from its status and header lines ("Name: value", any case);
// a missing or unreadable TIMEOUT counts as the time asked for, "infinite"
// too, so that the subscription is still renewed.
SubscribeAnswer ReadSubscribeAnswer(
    long status, const std::vector<std::pair<std::string, std::string>> &headers);

// "Second-300" (any case, spaces around) -> 300 s; nothing when unreadable.
std::optional<std::chrono::seconds> ParseTimeout(std::string_view text);

// A decimal ui4 (0 to 4294967295), spaces around allowed; nothing otherwise.
std::optional<uint32_t> ParseUi4(std::string_view text);

// The SEQ that follows seq: after 4294967295 comes 1, as 0 belongs to the
// initial event only.
uint32_t NextSeq(uint32_t seq);

// The status a NOTIFY's NT and NTS headers call for: 0 when both are right
// (upnp:event, upnp:propchange), 400 when one is missing, 412 when one holds
// another value.
int NotifyHeaderStatus(std::optional<std::string_view> nt, std::optional<std::string_view> nts);

}  // namespace vupnp

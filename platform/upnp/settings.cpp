#include "settings.h"

#include <atomic>
#include <mutex>

namespace vupnp {
namespace {

// Each limit with its default: a field added to UPNPAPI_LIMITS is one row.
struct Limit {
    unsigned long UPNPAPI_LIMITS::*field;
    unsigned long fallback;
};
constexpr Limit kLimits[] = {
    {&UPNPAPI_LIMITS::connect_ms, 3000},
    {&UPNPAPI_LIMITS::action_ms, 30000},
    {&UPNPAPI_LIMITS::description_ms, 5000},
    {&UPNPAPI_LIMITS::recheck_ms, 30000},
    {&UPNPAPI_LIMITS::max_answer, 32ul * 1024 * 1024},
    // Interfaces that come up later (a late DHCP lease) are looked for this
    // often.
    {&UPNPAPI_LIMITS::interface_check_ms, 30000},
    // Half the 1800 s asked for; servers that grant less are renewed sooner.
    {&UPNPAPI_LIMITS::event_renew_ms, 900000},
    {&UPNPAPI_LIMITS::event_request_ms, 5000},
};

UPNPAPI_LIMITS Defaults() {
    UPNPAPI_LIMITS l{};
    for (const Limit &row : kLimits) l.*row.field = row.fallback;
    return l;
}

// Made on first use and never destroyed, so that a stack stopping while the
// process exits still finds them.
std::mutex &SettingsMutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}
std::string &AgentSetting() {
    static std::string *s = new std::string(kDefaultAgent);
    return *s;
}
UPNPAPI_LIMITS &LimitsSetting() {
    static UPNPAPI_LIMITS *l = new UPNPAPI_LIMITS(Defaults());
    return *l;
}

std::atomic<uintptr_t> next_handle{0x5e1d0001};

}  // namespace

std::string CurrentAgent() {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    return AgentSetting();
}

void SetAgent(const char *agent) {
    std::string clean;
    if (agent != nullptr) {
        for (const char *p = agent; *p != '\0' && clean.size() < kMaxUserAgent; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c >= 0x20 && c != 0x7f) clean += static_cast<char>(c);
        }
    }
    if (clean.empty()) clean = kDefaultAgent;
    std::lock_guard<std::mutex> lock(SettingsMutex());
    AgentSetting() = std::move(clean);
}

UPNPAPI_LIMITS CurrentLimits() {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    return LimitsSetting();
}

void SetLimits(const UPNPAPI_LIMITS *limits) {
    UPNPAPI_LIMITS l = Defaults();
    if (limits != nullptr)
        for (const Limit &row : kLimits)
            if (limits->*row.field != 0) l.*row.field = limits->*row.field;
    std::lock_guard<std::mutex> lock(SettingsMutex());
    LimitsSetting() = l;
}

uintptr_t NewHandle() {
    return next_handle.fetch_add(1);
}

}  // namespace vupnp

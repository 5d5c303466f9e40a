// What the process sets for every stack it starts afterwards: the text sent
// as SERVER / USER-AGENT and the limits; and the handles, which are unique
// within the process. Each may be read and set from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "upnpapi.h"

namespace vupnp {

constexpr size_t kMaxUserAgent = 255;
constexpr const char kDefaultAgent[] = "Linux UPnP/1.0 veldir/1.0";

// The agent text as it is now.
std::string CurrentAgent();
// Keeps at most kMaxUserAgent characters of agent, control characters
// dropped; NULL or nothing left restores kDefaultAgent.
void SetAgent(const char *agent);

// The limits as they are now: every field set.
UPNPAPI_LIMITS CurrentLimits();
// Takes each field of limits that is not 0; the others, and all of them for
// NULL, take their defaults.
void SetLimits(const UPNPAPI_LIMITS *limits);

// A handle of a client or a device, never handed out before in this process.
uintptr_t NewHandle();

}  // namespace vupnp

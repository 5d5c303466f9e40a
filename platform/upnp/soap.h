// SOAP actions: the envelope the stack sends and the reading of the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "buffer_pool.h"
#include "upnpapi.h"

namespace vupnp {

// Bounds of an action: in-arguments, out-arguments, and the bytes of all
// out-argument values together (a raw-markup Result grows when escaped).
constexpr size_t kMaxArguments = 64;
constexpr size_t kMaxReplyValueBytes = 64u * 1024 * 1024;

// The envelope of action of service_type with args in order, or nothing when
// the action or an argument name is no XML name or there are too many.
// Values are XML text already and go in as they are (see AppendEnvelopeValue).
std::optional<std::string> BuildEnvelope(std::string_view service_type, std::string_view action,
                                         const ACTION_ARG *args);

struct ActionReply {
    int status = 0;  // 0, a UPnP errorCode, or UPNPAPI_E_*
    // Out-arguments in document order: local names (standard ones in their
    // standard spelling) and values as XML text whose only references are
    // the five predefined entities (AppendNamedReferences).
    std::vector<std::pair<std::string, std::string>> args;
};

// Reads the answer of an action, with the HTTP status it came with. A SOAP
// fault gives its errorCode whatever the HTTP status; a 200 answer gives the
// children of the ...Response element (any prefix or none). A value's
// character references are replaced by their characters; CDATA and raw
// markup in a value are delivered escaped. Trailing whitespace and NUL bytes
// after the envelope are ignored.
// Values are built in buffers of pool, when one is given.
ActionReply ReadActionResponse(long http_status, std::string_view body, BufferPool *pool = nullptr);
// The same on the body itself, read where it is: no copy of an answer that
// may be tens of MiB is made, and the body is spent.
ActionReply ReadActionResponseInPlace(long http_status, std::string &body,
                                      BufferPool *pool = nullptr);

}  // namespace vupnp

// http URLs as the stack meets them in announcements and descriptions:
// parsing, resolution of references, and the rule that keeps every fetch on
// the host that spoke.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vupnp {

// Longest URL the stack accepts anywhere.
constexpr size_t kMaxUrl = 2048;

struct HttpUrl {
    std::string host;  // as written (a name or a dotted quad)
    uint16_t port = 80;
    bool explicit_port = false;
    std::string path;              // path and query as written, starting with '/'
    std::optional<uint32_t> ipv4;  // the host as an address, network byte order

    // "http://host[:port]/path", the port written only when it was.
    std::string Text() const;
    std::string Authority() const;
};

// An absolute http URL, or nothing: another scheme, user info, an IPv6
// literal, a bad port, spaces or control characters, or longer than kMaxUrl.
// A fragment is dropped.
std::optional<HttpUrl> ParseHttpUrl(std::string_view text);

// A strict dotted quad ("192.168.1.2"), in network byte order.
std::optional<uint32_t> ParseIpv4(std::string_view text);
std::string FormatIpv4(uint32_t address);

bool IsLoopback(uint32_t address);
bool IsLinkLocal(uint32_t address);

// Resolves reference (absolute, "//host/...", "/path", "?query", relative
// path, or empty) against the absolute http URL base.
std::optional<std::string> ResolveUrl(std::string_view base, std::string_view reference);

// The URL to fetch for an announced LOCATION that came in a datagram from
// sender: the LOCATION itself when its host is the sender (or both are on
// this host's loopback); the same port and path on the sender when it names
// a loopback or link-local address (devices announce 127.0.0.1); nothing when
// it names any other host, so that no announcement points the control point
// at a third host.
std::optional<std::string> SafeLocation(std::string_view location, uint32_t sender);

// The same rule for a URL that a description names (control URL, URLBase),
// relative to the host the description was fetched from.
std::optional<std::string> ConfineToHost(std::string_view url, const HttpUrl &description);

}  // namespace vupnp

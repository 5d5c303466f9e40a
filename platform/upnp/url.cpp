/*
 * Takes http URLs apart, joins references to a base, and decides which host a fetch may go to.
 * ParseHttpUrl is the gate: ResolveUrl, SafeLocation and ConfineToHost return text only from a URL
 * that passed it, rebuilt by HttpUrl::Text. The last two then compare hosts and either keep the
 * URL, put the permitted host in its place or refuse it. Nothing here does a name lookup or keeps
 * state between calls. Addresses stay in network byte order and are turned to host order just to
 * look at their octets.
 */
#include "url.h"

#include <arpa/inet.h>

#include "text.h"

namespace vupnp {
namespace {

bool IsAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool HasForbiddenByte(std::string_view text) {
    for (char c : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
        // control characters; here they pass.
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return true;
    }
    return false;
}

// The scheme of a reference ("http" of "http://..."), or empty.
std::string_view SchemeOf(std::string_view reference) {
    if (reference.empty() || !IsAlpha(reference[0])) return {};
    for (size_t i = 1; i < reference.size(); ++i) {
        char c = reference[i];
        if (c == ':') return reference.substr(0, i);
        // A '/' before the first colon ends the search, so "a/b:c" is a relative path, while
        // "foo:bar" has the scheme "foo".
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return {};
    }
    return {};
}

bool IsHostChar(char c) {
    return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Removes "." and ".." segments of an absolute path; the query is kept apart.
std::string RemoveDotSegments(std::string_view path_and_query) {
    // Dots in the query are data: "/a/b/../c?x=/../y" becomes "/a/c?x=/../y".
    size_t q = path_and_query.find('?');
    std::string_view path = path_and_query.substr(0, q);
    std::string_view query =
        q == std::string_view::npos ? std::string_view{} : path_and_query.substr(q);
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        size_t slash = path.find('/', i + 1);
        std::string_view segment =
            path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        if (segment == "/." || segment == "/..") {
            if (segment == "/..") {
                // Drops the last segment kept; with nothing left to drop, ".." stays at the root.
                size_t last = out.rfind('/');
                out.resize(last == std::string::npos ? 0 : last);
            }
            // A dot segment at the end names a directory, so "/a/b/.." gives "/a/" and not "/a".
            if (slash == std::string_view::npos) out += '/';
        } else {
            out.append(segment);
        }
        if (slash == std::string_view::npos) break;
        i = slash;
    }
    if (out.empty()) out = "/";
    out.append(query);
    return out;
}

bool IsLocalName(std::string_view host) {
    return EqualsNoCase(host, "localhost");
}

// The host as a loopback or link-local one (a name for loopback counts).
bool NamesLocalOnly(const HttpUrl &url) {
    if (url.ipv4) return IsLoopback(*url.ipv4) || IsLinkLocal(*url.ipv4);
    return IsLocalName(url.host);
}

bool NamesLoopback(const HttpUrl &url) {
    return url.ipv4 ? IsLoopback(*url.ipv4) : IsLocalName(url.host);
}

}  // namespace

std::string HttpUrl::Authority() const {
    return explicit_port ? host + ":" + std::to_string(port) : host;
}

std::string HttpUrl::Text() const {
    return "http://" + Authority() + path;
}

std::optional<uint32_t> ParseIpv4(std::string_view text) {
    uint32_t value = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t start = i;
        unsigned part = 0;
        // Stops after three digits, so part cannot overflow; a fourth digit then fails the test
        // for '.' or for the end of the text.
        while (i < text.size() && IsDigit(text[i]) && i - start < 3) {
            part = part * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        if (i == start || part > 255) return std::nullopt;
        // "010" is refused because some parsers read a leading zero as octal and would reach
        // another address.
        if (i - start > 1 && text[start] == '0') return std::nullopt;
        value = (value << 8) | part;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return htonl(value);
}

std::string FormatIpv4(uint32_t address) {
    uint32_t h = ntohl(address);
    return std::to_string(h >> 24) + "." + std::to_string((h >> 16) & 255) + "." +
           std::to_string((h >> 8) & 255) + "." + std::to_string(h & 255);
}

bool IsLoopback(uint32_t address) {
    return (ntohl(address) >> 24) == 127;
}

bool IsLinkLocal(uint32_t address) {
    return (ntohl(address) >> 16) == 0xA9FE;
}

std::optional<HttpUrl> ParseHttpUrl(std::string_view text) {
    if (text.size() > kMaxUrl || HasForbiddenByte(text)) return std::nullopt;
    if (!StartsWithNoCase(text, "http://")) return std::nullopt;
    std::string_view rest = text.substr(7);
    // The fragment goes first, or a '/' or '?' inside it would be taken for the start of the path.
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

    HttpUrl url;
    size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (host.empty() || host.size() > 253) return std::nullopt;
    for (char c : host)
        if (!IsHostChar(c)) return std::nullopt;  // '@' of user info, '[' of IPv6, '%'
    url.host = std::string(host);
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        if (!port.empty()) {
            unsigned long value = 0;
            if (port.size() > 5 || !ParseSmallDecimal(port, &value) || value == 0 || value > 65535)
                return std::nullopt;
            url.port = static_cast<uint16_t>(value);
            url.explicit_port = true;
        }
    }
    if (path.empty())
        url.path = "/";
    else if (path[0] == '?')
        url.path = "/" + std::string(path);
    else
        url.path = std::string(path);
    // A host that is no strict quad leaves ipv4 empty and is treated as a name from here on.
    url.ipv4 = ParseIpv4(url.host);
    return url;
}

std::optional<std::string> ResolveUrl(std::string_view base, std::string_view reference) {
    reference = Trim(reference);
    if (reference.size() > kMaxUrl || HasForbiddenByte(reference)) return std::nullopt;
    std::optional<HttpUrl> b = ParseHttpUrl(base);
    if (!b) return std::nullopt;
    std::string_view scheme = SchemeOf(reference);
    std::string joined;
    if (!scheme.empty()) {
        joined = std::string(reference);
    } else if (reference.substr(0, 2) == "//") {
        // The base is always http, so a reference without a scheme takes that one.
        joined = "http:" + std::string(reference);
    } else {
        size_t hash = reference.find('#');
        if (hash != std::string_view::npos) reference = reference.substr(0, hash);
        std::string path;
        if (reference.empty()) {
            path = b->path;
        } else if (reference[0] == '/') {
            path = std::string(reference);
        } else if (reference[0] == '?') {
            path = b->path.substr(0, b->path.find('?')) + std::string(reference);
        } else {
            // The base's query is cut before the last '/' is sought, since it may hold slashes
            // itself. With base path "/a/b/d.xml?q=/z", the reference "c.xml" gives "/a/b/c.xml".
            std::string dir = b->path.substr(0, b->path.find('?'));
            dir.resize(dir.rfind('/') + 1);
            path = dir + std::string(reference);
        }
        joined = "http://" + b->Authority() + RemoveDotSegments(path);
    }
    // Parsing again refuses an absolute reference of another scheme, a bad host, and a joined URL
    // that has outgrown kMaxUrl.
    std::optional<HttpUrl> resolved = ParseHttpUrl(joined);
    if (!resolved) return std::nullopt;
    resolved->path = RemoveDotSegments(resolved->path);
    return resolved->Text();
}

// sender is in network byte order, as HttpUrl::ipv4 is. A host name other than localhost is
// refused even if it would resolve to the sender.
std::optional<std::string> SafeLocation(std::string_view location, uint32_t sender) {
    std::optional<HttpUrl> url = ParseHttpUrl(Trim(location));
    if (!url) return std::nullopt;
    if (url->ipv4 && *url->ipv4 == sender) return url->Text();
    // Comes before the rewrite below, so that a loopback URL heard over loopback keeps its host as
    // written.
    if (IsLoopback(sender) && NamesLoopback(*url)) return url->Text();
    if (!NamesLocalOnly(*url)) return std::nullopt;
    url->host = FormatIpv4(sender);
    url->ipv4 = sender;
    return url->Text();
}

// text must be absolute and is not trimmed, so a relative reference has to go through ResolveUrl
// first.
std::optional<std::string> ConfineToHost(std::string_view text, const HttpUrl &description) {
    std::optional<HttpUrl> url = ParseHttpUrl(text);
    if (!url) return std::nullopt;
    if (EqualsNoCase(url->host, description.host)) return url->Text();
    if (url->ipv4 && description.ipv4 && *url->ipv4 == *description.ipv4) return url->Text();
    if (NamesLoopback(*url) && NamesLoopback(description)) return url->Text();
    if (!NamesLocalOnly(*url)) return std::nullopt;
    // Just the host is replaced; the port remains the one text names, which may differ from the
    // description's.
    url->host = description.host;
    url->ipv4 = description.ipv4;
    return url->Text();
}

}  // namespace vupnp

/*
 * Reads SSDP datagrams and writes the M-SEARCH request. ParseSsdp splits a datagram into its kind
 * and headers, and ReadAnnouncement then turns a NOTIFY or a search response into the same
 * Announcement, so a caller can treat both alike. Broken framing or a missing USN refuses the
 * datagram, while a missing or unreadable optional header falls back to a default or to nothing.
 */
#include "ssdp.h"

#include "text.h"

namespace vupnp {
namespace {

// The next line of data from *pos, without its CR LF or LF; false at the end.
bool NextLine(std::string_view data, size_t *pos, std::string_view *line) {
    // For "A", CR LF, "B" the calls give "A" and move pos to 3, then "B" with pos at 4, then
    // false. The last line needs no line end.
    if (*pos >= data.size()) return false;
    size_t lf = data.find('\n', *pos);
    size_t end = lf == std::string_view::npos ? data.size() : lf;
    *line = data.substr(*pos, end - *pos);
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    *pos = lf == std::string_view::npos ? data.size() : lf + 1;
    return true;
}

std::optional<uint32_t> ParseBootId(std::optional<std::string_view> text) {
    unsigned long value = 0;
    if (!text || !ParseSmallDecimal(*text, &value)) {
        // Ten digits still fit 2^31 - 1, the largest BOOTID.
        if (!text || text->size() != 10) return std::nullopt;
        // Ten decimal digits always fit 64 bits, so the range can be checked once after the loop:
        // 2147483647 is taken and 2147483648 is not.
        unsigned long long v = 0;
        for (char c : *text) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v > 0x7FFFFFFFull) return std::nullopt;
        return static_cast<uint32_t>(v);
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<std::string_view> SsdpDatagram::Header(std::string_view name) const {
    // When a header is repeated, the first one wins.
    for (const auto &[n, v] : headers)
        if (EqualsNoCase(n, name)) return v;
    return std::nullopt;
}

std::optional<SsdpDatagram> ParseSsdp(std::string_view data) {
    if (data.empty() || data.size() > kMaxDatagram) return std::nullopt;
    size_t pos = 0;
    std::string_view line;
    if (!NextLine(data, &pos, &line) || line.size() > kMaxDatagramLine) return std::nullopt;

    SsdpDatagram datagram;
    line = Trim(line);
    // The space is part of the match, so a longer method name that merely begins the same way is
    // not accepted.
    if (StartsWithNoCase(line, "NOTIFY ")) {
        datagram.kind = SsdpDatagram::Kind::Notify;
    } else if (StartsWithNoCase(line, "M-SEARCH ")) {
        datagram.kind = SsdpDatagram::Kind::Search;
    } else if (StartsWithNoCase(line, "HTTP/1.")) {
        datagram.kind = SsdpDatagram::Kind::SearchResponse;
        size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        // "HTTP/1.1 200 OK" leaves "200". Extra spaces before the code do no harm, and the reason
        // phrase may be missing.
        std::string_view code = Trim(line.substr(space + 1)).substr(0, 3);
        unsigned long value = 0;
        if (code.size() != 3 || !ParseSmallDecimal(code, &value)) return std::nullopt;
        datagram.status = static_cast<int>(value);
    } else {
        return std::nullopt;
    }

    while (NextLine(data, &pos, &line)) {
        if (line.size() > kMaxDatagramLine) return std::nullopt;
        // A blank line ends the headers; whatever follows it is not read.
        if (Trim(line).empty()) break;
        // The first colon splits the line, so the colons of a URL in LOCATION stay in the value.
        size_t colon = line.find(':');
        // A line without a colon is passed over rather than failing the whole
        // datagram: no captured server writes one, and one bad line should
        // not hide the announcement around it.
        if (colon == std::string_view::npos) continue;
        std::string_view name = Trim(line.substr(0, colon));
        if (name.empty()) continue;
        // One header too many refuses the whole datagram instead of dropping the rest, so a caller
        // never sees a partial set.
        if (datagram.headers.size() == kMaxDatagramHeaders) return std::nullopt;
        datagram.headers.emplace_back(name, Trim(line.substr(colon + 1)));
    }
    return datagram;
}

unsigned ParseMaxAge(std::optional<std::string_view> cache_control) {
    if (!cache_control) return kDefaultMaxAge;
    std::string_view text = *cache_control;
    size_t at = FindNoCase(text, "max-age");
    if (at == std::string_view::npos) return kDefaultMaxAge;
    // Skips the 7 characters of "max-age". Spaces around the equals sign and a quote before the
    // number are accepted, so max-age = "1800" gives 1800.
    text = text.substr(at + 7);
    text = Trim(text);
    if (text.empty() || text[0] != '=') return kDefaultMaxAge;
    text = Trim(text.substr(1));
    if (!text.empty() && text[0] == '"') text.remove_prefix(1);
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return kDefaultMaxAge;
    unsigned long value = 0;
    // More than nine digits counts as the longest age without being converted.
    if (digits > 9) return kMaxMaxAge;
    ParseSmallDecimal(text.substr(0, digits), &value);
    // A readable but tiny age is raised to the minimum, not replaced by the default: max-age=0
    // gives kMinMaxAge.
    if (value < kMinMaxAge) return kMinMaxAge;
    if (value > kMaxMaxAge) return kMaxMaxAge;
    return static_cast<unsigned>(value);
}

std::optional<Announcement> ReadAnnouncement(const SsdpDatagram &datagram) {
    Announcement a;
    std::optional<std::string_view> target;
    if (datagram.kind == SsdpDatagram::Kind::Notify) {
        std::optional<std::string_view> nts = datagram.Header("NTS");
        if (!nts) return std::nullopt;
        if (EqualsNoCase(*nts, "ssdp:alive"))
            a.type = Announcement::Type::Alive;
        else if (EqualsNoCase(*nts, "ssdp:byebye"))
            a.type = Announcement::Type::Byebye;
        else if (EqualsNoCase(*nts, "ssdp:update"))
            a.type = Announcement::Type::Update;
        else
            return std::nullopt;
        target = datagram.Header("NT");
    } else if (datagram.kind == SsdpDatagram::Kind::SearchResponse) {
        if (datagram.status != 200) return std::nullopt;
        // An answer to a search proves the device is there just as ssdp:alive does;
        // search_response keeps the two apart.
        a.type = Announcement::Type::Alive;
        a.search_response = true;
        target = datagram.Header("ST");
    } else {
        return std::nullopt;
    }
    std::optional<std::string_view> usn = datagram.Header("USN");
    if (!usn || usn->empty()) return std::nullopt;
    // "uuid:X::upnp:rootdevice" gives the UDN "uuid:X". Without the separator, sep is npos and
    // substr takes the whole USN.
    size_t sep = usn->find("::");
    a.udn = std::string(Trim(usn->substr(0, sep)));
    if (a.udn.empty()) return std::nullopt;
    if (target) a.target = std::string(*target);
    // Not required here, because a byebye normally carries no LOCATION.
    if (std::optional<std::string_view> location = datagram.Header("LOCATION"))
        a.location = std::string(*location);
    a.max_age = ParseMaxAge(datagram.Header("CACHE-CONTROL"));
    a.boot_id = ParseBootId(datagram.Header("BOOTID.UPNP.ORG"));
    a.next_boot_id = ParseBootId(datagram.Header("NEXTBOOTID.UPNP.ORG"));
    return a;
}

// Cuts a numeric version off the end: "urn:schemas-upnp-org:service:ContentDirectory:3" loses
// ":3", while "upnp:rootdevice" stays whole because its last part is no number.
std::string_view TypeFamily(std::string_view type) {
    size_t colon = type.rfind(':');
    if (colon == std::string_view::npos) return type;
    std::string_view version = type.substr(colon + 1);
    unsigned long unused = 0;
    return ParseSmallDecimal(version, &unused) ? type.substr(0, colon) : type;
}

bool IsTypeOf(std::string_view type, std::string_view family) {
    type = Trim(type);
    // The size test leaves room for a colon and at least one version character, and keeps the
    // index below in range. The colon must follow family directly, so "ContentDirectory2:1" is not
    // of family "ContentDirectory".
    if (type.size() <= family.size() + 1 || type.substr(0, family.size()) != family ||
        type[family.size()] != ':')
        return false;
    unsigned long unused = 0;
    return ParseSmallDecimal(type.substr(family.size() + 1), &unused);
}

std::string BuildSearch(std::string_view target, int mx, std::string_view user_agent) {
    std::string out =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: ";
    out += std::to_string(mx);
    out += "\r\nST: ";
    // Goes in as given, so target must hold no line break, which would start another header.
    out += target;
    out += "\r\n";
    if (!user_agent.empty()) {
        out += "USER-AGENT: ";
        out += user_agent;
        out += "\r\n";
    }
    // The blank line that ends the headers is needed with or without a USER-AGENT.
    out += "\r\n";
    return out;
}

}  // namespace vupnp

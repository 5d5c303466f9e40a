// SSDP datagrams: the bounded reader of what arrives on the sockets, what an
// announcement or search answer says, and the M-SEARCH the stack sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vupnp {

// Bounds of a datagram: larger ones, longer lines or more header lines make
// the whole datagram unreadable.
constexpr size_t kMaxDatagram = 8192;
constexpr size_t kMaxDatagramLine = 1024;
constexpr size_t kMaxDatagramHeaders = 64;
// CACHE-CONTROL max-age when a device gives none, and the range kept.
constexpr unsigned kDefaultMaxAge = 1800;
constexpr unsigned kMinMaxAge = 1;
constexpr unsigned kMaxMaxAge = 86400;

struct SsdpDatagram {
    enum class Kind { Notify, SearchResponse, Search };
    Kind kind = Kind::Notify;
    int status = 0;  // of a search response
    // Views into the text given to ParseSsdp; names as written.
    std::vector<std::pair<std::string_view, std::string_view>> headers;

    // The value of the first header of that name (any case), trimmed.
    std::optional<std::string_view> Header(std::string_view name) const;
};

// Reads a datagram. Lines end in CRLF or LF; a header line without a colon
// is passed over; reading stops at the first empty line. Nothing when the
// datagram breaks a bound or its first line is none of NOTIFY, M-SEARCH or
// an HTTP status line.
std::optional<SsdpDatagram> ParseSsdp(std::string_view data);

// max-age of a CACHE-CONTROL value, whatever its case and spacing
// ("max-age = 1800", "MAX-AGE=60", "no-cache, max-age=\"90\""); the default
// when absent or unreadable; kept within [kMinMaxAge, kMaxMaxAge].
unsigned ParseMaxAge(std::optional<std::string_view> cache_control);

struct Announcement {
    enum class Type { Alive, Byebye, Update };
    Type type = Type::Alive;
    bool search_response = false;
    std::string udn;       // "uuid:..." of the USN
    std::string target;    // NT, or ST of a search response
    std::string location;  // as written; empty when absent
    unsigned max_age = kDefaultMaxAge;
    std::optional<uint32_t> boot_id;       // BOOTID.UPNP.ORG
    std::optional<uint32_t> next_boot_id;  // NEXTBOOTID.UPNP.ORG of an update
};

// What a NOTIFY or a search response announces; nothing for an M-SEARCH,
// a status other than 200, an unknown NTS, or a missing USN.
std::optional<Announcement> ReadAnnouncement(const SsdpDatagram &datagram);

// "urn:schemas-upnp-org:device:MediaServer:1" -> "urn:schemas-upnp-org:device:MediaServer".
std::string_view TypeFamily(std::string_view type);
// True when type is family followed by ":" and a version number.
bool IsTypeOf(std::string_view type, std::string_view family);

// The M-SEARCH datagram for target.
std::string BuildSearch(std::string_view target, int mx, std::string_view user_agent);

}  // namespace vupnp

// The SSDP datagram reader on arbitrary bytes, with the safe form of the
// location it announces. The first four bytes are the sender's address.
//
//   cmake --preset fuzz -B build/fuzz && cmake --build build/fuzz --target stack_ssdp_fuzz
//   build/fuzz/fuzz/stack/stack_ssdp_fuzz -max_total_time=60 fuzz/stack/corpus/stack_ssdp
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ssdp.h"
#include "text.h"
#include "url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    uint32_t sender;
    std::memcpy(&sender, data, 4);
    std::string_view text(reinterpret_cast<const char *>(data) + 4, size - 4);
    std::optional<vupnp::SsdpDatagram> d = vupnp::ParseSsdp(text);
    if (!d) return 0;
    if (text.size() > vupnp::kMaxDatagram || d->headers.size() > vupnp::kMaxDatagramHeaders)
        abort();
    std::optional<vupnp::Announcement> a = vupnp::ReadAnnouncement(*d);
    if (!a) return 0;
    if (a->udn.empty() || a->max_age < vupnp::kMinMaxAge || a->max_age > vupnp::kMaxMaxAge) abort();
    std::optional<std::string> fetched = vupnp::SafeLocation(a->location, sender);
    if (!fetched) return 0;
    // Whatever was announced, only the sender, or this host when the sender
    // is on it, is ever fetched.
    std::optional<vupnp::HttpUrl> url = vupnp::ParseHttpUrl(*fetched);
    if (!url) abort();
    bool local_both =
        vupnp::IsLoopback(sender) &&
        (url->ipv4 ? vupnp::IsLoopback(*url->ipv4) : vupnp::EqualsNoCase(url->host, "localhost"));
    if (!(url->ipv4 && *url->ipv4 == sender) && !local_both) abort();
    return 0;
}

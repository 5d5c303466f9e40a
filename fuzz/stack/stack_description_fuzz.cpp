// The description reader on arbitrary bytes: it must not crash, and a
// device it reports has a UDN and a control URL on the description's host.
//
//   build/fuzz/fuzz/stack/stack_description_fuzz -max_total_time=60
//   fuzz/stack/corpus/stack_description
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "description.h"
#include "url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view document(reinterpret_cast<const char *>(data), size);
    std::optional<vupnp::DeviceInfo> info =
        vupnp::ParseDescription(document, "http://10.0.0.5:8080/desc/root.xml",
                                "urn:schemas-upnp-org:device:MediaServer", "uuid:fuzz");
    if (!info) return 0;
    if (info->udn.empty() || info->contentDirectory.serviceType.empty()) abort();
    std::optional<vupnp::HttpUrl> control = vupnp::ParseHttpUrl(info->contentDirectory.controlURL);
    if (!control || control->host != "10.0.0.5") abort();
    // The icon is on the same host, escaped as written.
    if (info->iconURL && info->iconURL->rfind("http://10.0.0.5", 0) != 0) abort();
    return 0;
}

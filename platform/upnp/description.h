// Device descriptions: the bounded reading of a description document into
// the media server it presents.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vupnp {

// Largest description read.
constexpr size_t kMaxDescription = 256 * 1024;

struct ServiceInfo {
    std::string serviceType;
    std::string serviceId;
    std::string controlURL;                  // absolute
    std::optional<std::string> eventSubURL;  // absolute
    std::optional<std::string> SCPDURL;      // absolute
};

// Texts are unescaped and trimmed, except iconURL, which stays XML-escaped as
// written (resolved to an absolute URL). Absent elements stay empty.
struct DeviceInfo {
    std::string deviceType;
    std::string udn;
    std::optional<std::string> friendlyName;
    std::optional<std::string> manufacturer;
    std::optional<std::string> modelName;
    std::optional<std::string> modelNumber;
    std::optional<std::string> modelDescription;
    std::optional<std::string> serialNumber;
    std::optional<std::string> presentationURL;  // absolute
    std::optional<std::string> iconURL;          // absolute, still escaped
    ServiceInfo contentDirectory;
};

// Reads the description fetched from location and picks the root or
// embedded device whose deviceType is of family (any version) and which has
// a ContentDirectory service of any version; the one whose UDN is
// preferred_udn when several qualify, else the first in document order.
// URLs are resolved against URLBase (when it names the description's host)
// or location; a control URL on another host disqualifies the device.
// Tolerates a byte order mark, bytes after </root>, element names in any
// case and the tolerances of MiniXML. Nothing when no device qualifies.
std::optional<DeviceInfo> ParseDescription(std::string_view document, std::string_view location,
                                           std::string_view family,
                                           std::string_view preferred_udn = {});

}  // namespace vupnp

// The optional texts of a device, one row each: the element of the
// description that gives it, how it is read, the DeviceInfo member that
// keeps it, and the word of UPNPAPI_DEVICE_DESC that publishes it. A field
// added here is read, kept and published; the description reader and the
// published record both walk this table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "description.h"
#include "upnpapi.h"

namespace vupnp {

struct DeviceField {
    enum class Form {
        Text,  // unescaped and trimmed
        Url,   // the same, then resolved against the description's base; empty is absent
    };
    std::string_view element;  // matched in any case
    Form form;
    std::optional<std::string> DeviceInfo::*info;
    const char *UPNPAPI_DEVICE_DESC::*published;
};

inline constexpr DeviceField kDeviceFields[] = {
    {"friendlyName", DeviceField::Form::Text, &DeviceInfo::friendlyName,
     &UPNPAPI_DEVICE_DESC::friendlyName},
    {"manufacturer", DeviceField::Form::Text, &DeviceInfo::manufacturer,
     &UPNPAPI_DEVICE_DESC::manufacturer},
    {"modelName", DeviceField::Form::Text, &DeviceInfo::modelName, &UPNPAPI_DEVICE_DESC::modelName},
    {"modelNumber", DeviceField::Form::Text, &DeviceInfo::modelNumber,
     &UPNPAPI_DEVICE_DESC::modelNumber},
    {"modelDescription", DeviceField::Form::Text, &DeviceInfo::modelDescription,
     &UPNPAPI_DEVICE_DESC::modelDescription},
    {"serialNumber", DeviceField::Form::Text, &DeviceInfo::serialNumber,
     &UPNPAPI_DEVICE_DESC::serialNumber},
    // Not confined to the description's host, as the stack never fetches it.
    {"presentationURL", DeviceField::Form::Url, &DeviceInfo::presentationURL,
     &UPNPAPI_DEVICE_DESC::presentationURL},
};

}  // namespace vupnp

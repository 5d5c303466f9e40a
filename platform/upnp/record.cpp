/*
 * Moves a parsed description into a shared record and then points the record's C structs at its
 * own strings, so those pointers are good for as long as the record lives.
 */
#include "record.h"

#include <optional>

#include "device_fields.h"
#include "url.h"

namespace vupnp {

void Record::Link() {
    // An absent optional becomes a null pointer, while a present but empty one stays an empty
    // string.
    auto text = [](const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; };
    const ServiceInfo &cds = info.contentDirectory;
    service.serviceType = cds.serviceType.c_str();
    service.serviceId = cds.serviceId.c_str();
    service.controlURL = cds.controlURL.c_str();
    service.eventSubURL = text(cds.eventSubURL);
    service.SCPDURL = text(cds.SCPDURL);
    desc = UPNPAPI_DEVICE_DESC{};
    desc.location = location.c_str();
    desc.deviceType = info.deviceType.c_str();
    for (const DeviceField &f : kDeviceFields) desc.*f.published = text(info.*f.info);
    desc.controlURL = service.controlURL;
    desc.serviceType = service.serviceType;
    desc.bootId = boot_id;
    desc.udn = info.udn.c_str();
    desc.iconURL = text(info.iconURL);
    desc.port = port;
    desc.ipv4 = ipv4;
    desc.service = &service;
}

std::shared_ptr<const Record> MakeRecord(DeviceInfo info, const std::string &location,
                                         uint32_t boot_id, uint32_t peer) {
    auto r = std::make_shared<Record>();
    r->info = std::move(info);
    r->location = location;
    r->boot_id = boot_id;
    // A location that does not parse leaves the defaults of Record: port 80 and ipv4 0.
    if (std::optional<HttpUrl> url = ParseHttpUrl(location)) {
        r->port = url->port;
        r->ipv4 = url->ipv4.value_or(peer);
    }
    // Linking comes last, because assigning a string afterwards could free the buffer that desc
    // points at.
    r->Link();
    return r;
}

}  // namespace vupnp

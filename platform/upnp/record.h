// The description of a device as the stack publishes it: the texts read from
// its description, and the UPNPAPI_DEVICE_DESC and UPNPAPI_SERVICE records
// that point into them. A record is made whole and never changed after, so
// that the dispatch thread may hand it to the application while the network
// thread goes on; a changed description is a new record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "description.h"
#include "upnpapi.h"

namespace vupnp {

struct Record {
    DeviceInfo info;
    std::string location;
    uint32_t boot_id = 0;
    uint32_t ipv4 = 0;
    uint16_t port = 80;
    UPNPAPI_SERVICE service{};
    UPNPAPI_DEVICE_DESC desc{};

    Record() = default;
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;

    // Points service and desc at the texts above.
    void Link();
};

// The record of a description read from location, of a device that
// announced boot_id (0: none); peer is the address the description came from,
// used when location names a host by name.
std::shared_ptr<const Record> MakeRecord(DeviceInfo info, const std::string &location,
                                         uint32_t boot_id, uint32_t peer);

}  // namespace vupnp

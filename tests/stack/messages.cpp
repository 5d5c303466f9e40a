/*
 * Builds each message by plain concatenation: arguments go in as given, neither escaped nor
 * checked, so the caller decides whether the result is well formed.
 */
#include "messages.h"

namespace stack_test {

// USN is put together from udn and type and so agrees with NT: "uuid:1" and "upnp:rootdevice" give
// "uuid:1::upnp:rootdevice". Each header line in extra must bring its own CRLF, as only the
// closing blank line is added after it.
std::string Notify(const std::string &nts, const std::string &udn, const std::string &location,
                   const std::string &extra, const std::string &type) {
    std::string out = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: " + type +
                      "\r\nNTS: " + nts + "\r\nUSN: " + udn + "::" + type + "\r\n";
    // An empty location leaves the header out altogether, the form an ssdp:byebye takes.
    if (!location.empty()) out += "LOCATION: " + location + "\r\n";
    return out + extra + "\r\n";
}

std::string SearchAnswer(const std::string &udn, const std::string &location,
                         const std::string &extra) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + location +
           "\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\nUSN: " + udn +
           "::urn:schemas-upnp-org:device:MediaServer:1\r\n" + extra + "\r\n";
}

// extra_device lands inside the device element, before its serviceList, so it has to be whole
// elements.
std::string Description(const std::string &udn, const std::string &name, const std::string &control,
                        const std::string &extra_device) {
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
           "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>" +
           name + "</friendlyName><UDN>" + udn + "</UDN>" + extra_device +
           "<serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</"
           "serviceType>"
           "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><controlURL>" +
           control +
           "</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service></"
           "serviceList>"
           "</device></root>";
}

std::string BrowseAnswer(const std::string &inner) {
    return "<?xml version=\"1.0\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
           "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" +
           inner + "</u:BrowseResponse></s:Body></s:Envelope>";
}

}  // namespace stack_test

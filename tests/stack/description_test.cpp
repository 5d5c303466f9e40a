// Device descriptions: the three servers' own, broken ones of real devices
// (read in place from ../shared), and each habit on its own.
#include <gtest/gtest.h>

#include "description.h"
#include "stack_data.h"
#include "test_support.h"

namespace vupnp {
namespace {

// Feeds device descriptions to ParseDescription and checks which device it picks and what URLs it
// returns. The texts come from three places: recorded answers of three servers, small documents
// put together by Doc from shared fragments, and descriptions of real devices read from shared
// data. Each call also passes the location the document came from, because relative URLs and the
// host check depend on it, and kMediaServer as the wanted type. An empty optional is the expected
// answer wherever no usable media server is found, so the loops compare has_value() first and look
// into the result afterwards.
constexpr std::string_view kMediaServer = "urn:schemas-upnp-org:device:MediaServer";

// One server's expected values. A null friendly, control or icon means that value is not compared;
// udn, type and service must be set in each row, since the loop compares them without a null test.
struct Expected {
    const char *server;
    const char *location;
    const char *udn;
    const char *friendly;
    const char *type;
    const char *service;
    const char *control;
    const char *icon;
};
// The second row leaves three fields null, so for it the loop checks only the identity, the types,
// the start of the control URL and the presence of an SCPDURL. The third row has version 3 types,
// which shows that the wanted type matches whatever version follows it.
constexpr Expected kServers[] = {
    {"minidlna", "http://127.0.0.2:8200/rootDesc.xml", "uuid:4d696e69-444c-164e-9d41-00000000a001",
     "Lab minidlna", "urn:schemas-upnp-org:device:MediaServer:1",
     "urn:schemas-upnp-org:service:ContentDirectory:1", "http://127.0.0.2:8200/ctl/ContentDir",
     "http://127.0.0.2:8200/icons/lrg.png"},
    {"gerbera", "http://127.0.0.2:49152/description.xml",
     "uuid:a1b2c3d4-0000-4000-8000-00000000b001", nullptr,
     "urn:schemas-upnp-org:device:MediaServer:1", "urn:schemas-upnp-org:service:ContentDirectory:1",
     nullptr, nullptr},
    {"rygel", "http://127.0.0.2:49160/a1b2c3d4-0000-4000-8000-00000000c001.xml",
     "uuid:a1b2c3d4-0000-4000-8000-00000000c001", "Lab rygel",
     "urn:schemas-upnp-org:device:MediaServer:3", "urn:schemas-upnp-org:service:ContentDirectory:3",
     "http://127.0.0.2:49160/Control/MediaExport/RygelContentDirectory",
     "http://127.0.0.2:49160/MediaExport-120x120x24.png"},
};

TEST(Description, TheThreeServersOwn) {
    for (const Expected &e : kServers) {
        SCOPED_TRACE(e.server);
        std::string raw =
            veldir_test::ReadCase(std::string("servers/") + e.server + "/soap/01-description.http");
        std::optional<DeviceInfo> info =
            ParseDescription(stack_test::HttpBody(raw), e.location, kMediaServer);
        // The assertion must be the fatal kind, as the lines below dereference info. It ends the
        // whole test, so the servers after a failing one are not tried.
        ASSERT_TRUE(info);
        EXPECT_EQ(info->udn, e.udn);
        EXPECT_EQ(info->deviceType, e.type);
        EXPECT_EQ(info->contentDirectory.serviceType, e.service);
        // rfind with position 0 can match only at the very start, so the result 0 means the URL
        // begins with this text. The colon at the end keeps a longer last number in the host from
        // matching. This holds for rows whose exact control URL is not given, too.
        EXPECT_EQ(info->contentDirectory.controlURL.rfind("http://127.0.0.2:", 0), 0u);
        if (e.friendly) {
            EXPECT_EQ(info->friendlyName.value_or(""), e.friendly);
        }
        if (e.control) {
            EXPECT_EQ(info->contentDirectory.controlURL, e.control);
        }
        if (e.icon) {
            // A missing icon becomes an empty string here and fails the comparison, instead of an
            // empty optional being dereferenced.
            EXPECT_EQ(info->iconURL.value_or(""), e.icon);
        }
        EXPECT_TRUE(info->contentDirectory.SCPDURL);
    }
}

// A description with the parts each case changes.
std::string Doc(const std::string &device_inner, const std::string &root_extra = "",
                const std::string &prefix = "<?xml version=\"1.0\"?>\n",
                const std::string &tail = "") {
    // root_extra lands before the device element and tail after the closing root tag, so a case
    // can place URLBase in front or junk behind without writing the whole document. The prefix
    // replaces the XML declaration entirely: a case that passes its own must bring the declaration
    // along, as the byte order mark case does.
    return prefix + "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + root_extra + "<device>" +
           device_inner + "</device></root>" + tail;
}

// The URLs are paths with a leading slash, so they keep only scheme, host and port of the base:
// /cd/control does not end up under /desc/.
const std::string kCds =
    "<serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</"
    "serviceType>"
    "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><controlURL>/cd/control</"
    "controlURL>"
    "<eventSubURL>/cd/event</eventSubURL><SCPDURL>/cd/scpd.xml</SCPDURL></service></serviceList>";
// The type carries version 1 while kMediaServer has none, so a comparison of the whole strings
// would find no device in these tests.
const std::string kMs = "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>";
// The directory /desc/ and the port 8080 are there to be seen in the results: the relative control
// URL "ctl" becomes /desc/ctl on port 8080, and a URLBase that is followed shows by its other
// port.
const std::string kLocation = "http://10.0.0.5:8080/desc/root.xml";

TEST(Description, HabitsOfRealDevices) {
    struct Case {
        const char *name;
        std::string document;
        const char *udn;       // nullptr: no device
        const char *friendly;  // nullptr: not checked
        const char *control;   // nullptr: not checked
    };
    // The URL cases fix these rules. A URLBase on the location's host replaces the base, so port
    // 9999 appears and /base/ is dropped, because /cd/control starts at the root. One naming
    // loopback keeps its port, 7777, but gets the location's host, even when it stands after the
    // device. One naming a foreign host is ignored and the device stays. A control URL is treated
    // more strictly: on a foreign host it costs the whole device, while on loopback only its host
    // is exchanged. The cut-off text ends at 120 characters, inside the deviceType value, before
    // any UDN or service.
    const Case cases[] = {
        {"a UTF-8 byte order mark",
         Doc(kMs + "<UDN>uuid:1</UDN><friendlyName>A</friendlyName>" + kCds, "",
             "\xEF\xBB\xBF<?xml version=\"1.0\"?>"),
         "uuid:1", "A", "http://10.0.0.5:8080/cd/control"},
        {"an unescaped & in friendlyName",
         Doc(kMs + "<UDN>uuid:2</UDN><friendlyName>R&N:DGND3700</friendlyName>" + kCds), "uuid:2",
         "R&N:DGND3700", nullptr},
        {"escaped texts are read unescaped",
         Doc(kMs + "<UDN>uuid:3</UDN><friendlyName>Tom &amp; Jerry&#39;s &#x263A;</friendlyName>" +
             kCds),
         "uuid:3", "Tom & Jerry's \xE2\x98\xBA", nullptr},
        {"bytes after </root>",
         Doc(kMs + "<UDN>uuid:4</UDN>" + kCds, "", "", "\xEF\xBF\xBD`(<junk>"), "uuid:4", nullptr,
         nullptr},
        {"devicelist in lower case",
         Doc("<deviceType>urn:x:device:Hub:1</deviceType><UDN>uuid:root</UDN><devicelist><device>" +
             kMs + "<UDN>uuid:5</UDN>" + kCds + "</device></devicelist>"),
         "uuid:5", nullptr, nullptr},
        {"element names in another case",
         Doc("<DEVICETYPE>urn:schemas-upnp-org:device:MediaServer:1</DEVICETYPE><udn>uuid:6</udn>"
             "<ServiceList><Service><ServiceType>urn:schemas-upnp-org:service:ContentDirectory:2</"
             "ServiceType>"
             "<ControlURL>ctl</ControlURL></Service></ServiceList>"),
         "uuid:6", nullptr, "http://10.0.0.5:8080/desc/ctl"},
        {"a MediaServer without ContentDirectory",
         Doc(kMs + "<UDN>uuid:7</UDN><serviceList><service><serviceType>"
                   "urn:schemas-upnp-org:service:ConnectionManager:1</serviceType><controlURL>/c</"
                   "controlURL>"
                   "</service></serviceList>"),
         nullptr, nullptr, nullptr},
        {"a ContentDirectory without control URL",
         Doc(kMs + "<UDN>uuid:8</UDN><serviceList><service><serviceType>"
                   "urn:schemas-upnp-org:service:ContentDirectory:1</serviceType></service></"
                   "serviceList>"),
         nullptr, nullptr, nullptr},
        {"no UDN", Doc(kMs + kCds), nullptr, nullptr, nullptr},
        {"a MediaRenderer",
         Doc("<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
             "<UDN>uuid:9</UDN>" +
             kCds),
         nullptr, nullptr, nullptr},
        {"URLBase on the same host",
         Doc(kMs + "<UDN>uuid:10</UDN>" + kCds, "<URLBase>http://10.0.0.5:9999/base/</URLBase>"),
         "uuid:10", nullptr, "http://10.0.0.5:9999/cd/control"},
        {"URLBase after the device",
         Doc(kMs + "<UDN>uuid:11</UDN>" + kCds)
             .replace(Doc(kMs + "<UDN>uuid:11</UDN>" + kCds).find("</root>"), 7,
                      "<URLBase>http://127.0.0.1:7777/</URLBase></root>"),
         "uuid:11", nullptr, "http://10.0.0.5:7777/cd/control"},
        {"URLBase of another host is not followed",
         Doc(kMs + "<UDN>uuid:12</UDN>" + kCds, "<URLBase>http://10.9.9.9:1/</URLBase>"), "uuid:12",
         nullptr, "http://10.0.0.5:8080/cd/control"},
        {"a control URL on another host",
         Doc(kMs +
             "<UDN>uuid:13</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:"
             "ContentDirectory:1</serviceType><controlURL>http://10.9.9.9/c</controlURL></service>"
             "</serviceList>"),
         nullptr, nullptr, nullptr},
        {"a control URL naming loopback",
         Doc(kMs +
             "<UDN>uuid:14</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:"
             "ContentDirectory:1</serviceType><controlURL>http://127.0.0.1:8080/c</controlURL></"
             "service>"
             "</serviceList>"),
         "uuid:14", nullptr, "http://10.0.0.5:8080/c"},
        {"not a description", "<html><body>hello</body></html>", nullptr, nullptr, nullptr},
        {"empty", "", nullptr, nullptr, nullptr},
        {"cut off", Doc(kMs + "<UDN>uuid:15</UDN>" + kCds).substr(0, 120), nullptr, nullptr,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<DeviceInfo> info = ParseDescription(c.document, kLocation, kMediaServer);
        // A null udn stands for "no device", so both sides must agree before anything is read from
        // info. Cases that expect none are finished at the next line, which also keeps the null
        // udn out of the string comparison.
        ASSERT_EQ(info.has_value(), c.udn != nullptr);
        if (!info) continue;
        EXPECT_EQ(info->udn, c.udn);
        if (c.friendly) {
            EXPECT_EQ(info->friendlyName.value_or("(none)"), c.friendly);
        }
        if (c.control) {
            EXPECT_EQ(info->contentDirectory.controlURL, c.control);
        }
    }
}

TEST(Description, TheBestIconStaysEscaped) {
    // Four icons, of which the third must win. The first is larger, 512 against 120, but a JPEG;
    // the second is a PNG but only 48 wide; the fourth is a PNG with the greatest width, 99999,
    // and a height of 9. Choosing by width alone, by order alone or by type alone would each give
    // another URL.
    std::string icons =
        "<iconList>"
        "<icon><mimetype>image/jpeg</mimetype><width>512</width><height>512</height><url>/big.jpg</"
        "url></icon>"
        "<icon><mimetype>image/png</mimetype><width>48</width><height>48</height><url>/s.png</"
        "url></icon>"
        "<icon><mimetype>image/png</mimetype><width>120</width><height>120</height>"
        "<url>/icon?size=120&amp;fmt=png</url></icon>"
        "<icon><mimetype>image/png</mimetype><width>99999</width><height>9</height><url>/odd.png</"
        "url></icon>"
        "</iconList>";
    std::optional<DeviceInfo> info =
        ParseDescription(Doc(kMs + "<UDN>uuid:i</UDN>" + icons + kCds), kLocation, kMediaServer);
    ASSERT_TRUE(info);
    // The path is made absolute, yet &amp; stays as written in the document. That differs from
    // friendlyName, whose references are resolved, so code that uses iconURL must expect escaped
    // text.
    EXPECT_EQ(info->iconURL.value_or(""), "http://10.0.0.5:8080/icon?size=120&amp;fmt=png");

    // Icons are optional: without an iconList the device is still returned, with iconURL empty
    // rather than set to an empty string.
    std::optional<DeviceInfo> none =
        ParseDescription(Doc(kMs + "<UDN>uuid:j</UDN>" + kCds), kLocation, kMediaServer);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->iconURL);
}

TEST(Description, TheAnnouncedUdnIsPreferredAmongSeveral) {
    // The outer device is no media server, so its uuid:root is not a candidate. Both embedded
    // devices are complete and differ only in their UDN, which leaves document order and the
    // announced UDN to decide between them.
    std::string two =
        Doc("<deviceType>urn:x:device:Hub:1</deviceType><UDN>uuid:root</UDN><deviceList>"
            "<device>" +
            kMs + "<UDN>uuid:first</UDN>" + kCds +
            "</device>"
            "<device>" +
            kMs + "<UDN>uuid:second</UDN>" + kCds + "</device></deviceList>");
    EXPECT_EQ(ParseDescription(two, kLocation, kMediaServer)->udn, "uuid:first");
    EXPECT_EQ(ParseDescription(two, kLocation, kMediaServer, "uuid:second")->udn, "uuid:second");
    // An announced UDN that matches neither device is a preference and no filter: the result falls
    // back to the first one instead of being empty.
    EXPECT_EQ(ParseDescription(two, kLocation, kMediaServer, "uuid:other")->udn, "uuid:first");
}

TEST(Description, DeepAndHugeDocumentsAreBounded) {
    std::string deep;
    // Ten thousand elements are opened and none of them closed by its own tag. The outer device
    // has a type and a UDN but no ContentDirectory, so no result is due; the call has to come back
    // from this depth all the same.
    for (int i = 0; i < 5000; ++i) deep += "<deviceList><device>";
    EXPECT_FALSE(ParseDescription(Doc(kMs + "<UDN>uuid:d</UDN>" + deep), kLocation, kMediaServer));
    std::string nested = kMs + "<UDN>uuid:n0</UDN>";
    std::string close;
    for (int i = 1; i < 20; ++i) {
        nested += "<deviceList><device>";
        close = "</device></deviceList>" + close;
    }
    // Deeper than the devices followed: nothing found, nothing broken.
    EXPECT_FALSE(ParseDescription(
        Doc("<deviceType>urn:x:device:Hub:1</deviceType><UDN>uuid:h</UDN>" +
            nested.substr(kMs.size() + 19) + kMs + "<UDN>uuid:deep</UDN>" + kCds + close),
        kLocation, kMediaServer));
    // The filler alone is kMaxDescription characters long, so with the markup around it the
    // document exceeds the bound. Its device has the same type, UDN and service parts as the
    // accepted documents above, and they come before the filler: being complete early does not
    // help a text that is too long.
    std::string huge = Doc(kMs + "<UDN>uuid:big</UDN>" + kCds + "<x>" +
                           std::string(kMaxDescription, 'a') + "</x>");
    EXPECT_FALSE(ParseDescription(huge, kLocation, kMediaServer));
}

// Real devices' descriptions, many of them broken, read in place.
TEST(Description, RealDevicesFromOtherProjects) {
    struct Case {
        const char *file;
        const char *location;
        // An empty string is a third value beside null and a UDN: a media server must be found,
        // but its UDN is not compared.
        const char *udn;  // nullptr: no media server
        const char *control;
    };
    const Case cases[] = {
        // An OCAP host with a MediaServer:1 (ContentDirectory:3) embedded.
        {"cling/devdesc_samsung.xml", "http://10.70.128.14:8080/desc.xml",
         "uuid:13ab6681-00ea-1000-b881-00214cc35bca",
         "http://10.70.128.14:8080/ContentDirectory_SECCntURL"},
        // "KodakMediaServer" is no MediaServer type.
        {"cling/devdesc_kodak.xml", "http://10.0.0.8:5000/desc.xml", nullptr, nullptr},
        // friendlyName "R&N:DGND3700" with a bare '&'.
        {"cling/devdesc_readydlna.xml", "http://10.0.0.7:8200/rootDesc.xml",
         "uuid:4d696e69-444c-164e-9d41-000000000000", "http://10.0.0.7:8200/ctl/ContentDir"},
        // An undeclared prefix, two deviceTypes, URLBase of another address.
        {"cling/devdesc_missing_namespaces.xml", "http://10.0.0.6:49152/desc.xml",
         "uuid:898f9738-d930-4db4-a3cf-00112fda1b23", "http://10.0.0.6:49152/web/cds_control"},
        // A renderer with garbage after </root>.
        {"cling/devdesc_lg.xml", "http://10.0.0.4:1234/desc.xml", nullptr, nullptr},
        // A comment line before <root>, URLBase on its own host.
        {"cling/devdesc_unrecoverable_pms.xml", "http://192.168.1.3:5001/description/fetch",
         "uuid:be30e58c-0683-31f8-b971-267f3adf77ee",
         "http://192.168.1.3:5001/upnp/control/content_directory"},
        {"async_upnp_client/dms_device.xml", "http://192.168.1.1:8200/desc.xml", "", nullptr},
        {"async_upnp_client/dmr_device_bad_namespace.xml", "http://192.168.1.1:8200/desc.xml",
         nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // The macro declares document, which the parse below reads.
        VELDIR_SHARED_OR_SKIP(document, std::string("corpus/public/") + c.file);
        std::optional<DeviceInfo> info = ParseDescription(document, c.location, kMediaServer);
        ASSERT_EQ(info.has_value(), c.udn != nullptr);
        if (!info) continue;
        // c.udn cannot be null here: info has a value, and the assertion above tied that to a udn
        // being given. Reading its first character relies on that order.
        if (c.udn[0] != '\0') {
            EXPECT_EQ(info->udn, c.udn);
        }
        if (c.control) {
            EXPECT_EQ(info->contentDirectory.controlURL, c.control);
        }
    }
}

}  // namespace
}  // namespace vupnp

/*
 * Turns an XML device description into a DeviceInfo for a device of the wanted family that offers
 * a ContentDirectory service. ParseDescription has MiniXML drive OnStart, OnEnd and OnText, which
 * build a Tree of the known elements, linked by index and with their text in one shared string.
 * After parsing, Collect lists the devices and ReadDevice tries them in turn, finding elements
 * through Child and passing service and icon URLs through Absolute, which ties them to the host
 * the description came from. Bounds on elements, depth and text cap what a document can cost.
 */
#include "description.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "device_fields.h"
#include "minixml.h"
#include "ssdp.h"
#include "text.h"
#include "url.h"

namespace vupnp {
namespace {

// Bounds of the tree built from a description.
constexpr size_t kMaxNodes = 8192;
constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxText = 4096;
// Twice the longest document, since OnText may copy a node's text to the end of chars and leave
// the old bytes in place.
constexpr size_t kMaxChars = 2 * kMaxDescription;
constexpr int kMaxDeviceNesting = 8;

// The elements a description is read for: these and the device fields. The
// tree keeps only those (and the document element, whatever it is): the rest
// of a description is never asked for, and leaving it out spares a node, a
// name and a text apiece.
enum class Name : uint8_t {
    Other,
    Root,
    URLBase,
    Device,
    DeviceList,
    DeviceType,
    UDN,
    Field,  // a row of kDeviceFields
    IconList,
    Icon,
    Url,
    Mimetype,
    Width,
    Height,
    ServiceList,
    Service,
    ServiceType,
    ServiceId,
    ControlURL,
    EventSubURL,
    SCPDURL,
};

struct NameEntry {
    std::string_view text;  // matched in any case
    Name name;
    bool has_text;  // its character data is read
};
constexpr NameEntry kNames[] = {
    {"root", Name::Root, false},
    {"URLBase", Name::URLBase, true},
    {"device", Name::Device, false},
    {"deviceList", Name::DeviceList, false},
    {"deviceType", Name::DeviceType, true},
    {"UDN", Name::UDN, true},
    {"iconList", Name::IconList, false},
    {"icon", Name::Icon, false},
    {"url", Name::Url, true},
    {"mimetype", Name::Mimetype, true},
    {"width", Name::Width, true},
    {"height", Name::Height, true},
    {"serviceList", Name::ServiceList, false},
    {"service", Name::Service, false},
    {"serviceType", Name::ServiceType, true},
    {"serviceId", Name::ServiceId, true},
    {"controlURL", Name::ControlURL, true},
    {"eventSubURL", Name::EventSubURL, true},
    {"SCPDURL", Name::SCPDURL, true},
};

// What the tree keeps of an element.
struct Kind {
    Name name = Name::Other;
    bool has_text = false;
    uint8_t field = 0;  // of Name::Field: its row
};

// kNames is searched first, so a device field that shares an element name with one of its rows
// would not be found. nullopt means that the element is dropped, unless it is the document
// element.
std::optional<Kind> Lookup(std::string_view local) {
    for (const NameEntry &e : kNames)
        if (e.text.size() == local.size() && EqualsNoCase(e.text, local))
            return Kind{e.name, e.has_text, 0};
    for (size_t i = 0; i < std::size(kDeviceFields); ++i) {
        std::string_view text = kDeviceFields[i].element;
        if (text.size() == local.size() && EqualsNoCase(text, local))
            return Kind{Name::Field, true, static_cast<uint8_t>(i)};
    }
    return std::nullopt;
}

constexpr int32_t kNone = -1;

struct Node {
    Name name = Name::Other;
    bool has_text = false;
    uint8_t field = 0;
    uint32_t text_at = 0, text_length = 0;  // raw character data directly inside, in chars
    int32_t first = kNone, last = kNone, next = kNone;  // children, by index
};

struct Tree {
    std::vector<Node> nodes;
    std::string chars;
    std::vector<int32_t> open;  // the path from the document element; kNone for one not kept
    size_t elements = 0;
    bool root_seen = false;
    // Set when a bound is reached or a second top-level element starts. From then on the three
    // callbacks do nothing, and what was built before is still read.
    bool full = false;

    std::string_view Text(const Node &n) const {
        return std::string_view(chars).substr(n.text_at, n.text_length);
    }
};

void OnStart(void *context, const char *name, const char *) {
    Tree &t = *static_cast<Tree *>(context);
    if (t.full || t.elements >= kMaxNodes || t.open.size() >= kMaxDepth) {
        t.full = true;
        return;
    }
    if (t.open.empty() && t.root_seen) {
        t.full = true;  // a second top-level element: what follows </root> is not ours
        return;
    }
    // Dropped elements count too, so kMaxNodes bounds the elements visited and not just the nodes
    // kept.
    ++t.elements;
    std::optional<Kind> kind = Lookup(LocalName(name));
    int32_t parent = t.open.empty() ? kNone : t.open.back();
    bool is_root = t.open.empty();
    t.root_seen = true;
    // Below an element that is not kept, nothing is reached.
    if (!is_root && (!kind || parent == kNone)) {
        // The placeholder keeps open in step with the end tags, since OnEnd pops one entry per
        // element, kept or not. It also gives this element's children kNone as their parent, so
        // that the whole subtree is dropped.
        t.open.push_back(kNone);
        return;
    }
    // Nodes link by index because emplace_back may move them all; the reference to the parent is
    // taken after it for the same reason.
    int32_t index = static_cast<int32_t>(t.nodes.size());
    Node &node = t.nodes.emplace_back();
    if (kind) {
        node.name = kind->name;
        node.has_text = kind->has_text;
        node.field = kind->field;
    }
    if (parent != kNone) {
        Node &p = t.nodes[static_cast<size_t>(parent)];
        if (p.last == kNone)
            p.first = index;
        else
            t.nodes[static_cast<size_t>(p.last)].next = index;
        p.last = index;
    }
    t.open.push_back(index);
}

void OnEnd(void *context, const char *) {
    Tree &t = *static_cast<Tree *>(context);
    // Once full is set, elements open without an entry in open, so popping here would take off the
    // wrong one.
    if (t.full) return;
    if (!t.open.empty()) t.open.pop_back();
}

// Text may come in several pieces, which must lie side by side in chars for Text to return them as
// one view. A piece that would take the node past kMaxText is dropped whole.
void OnText(void *context, const char *text, int length) {
    Tree &t = *static_cast<Tree *>(context);
    if (t.full || t.open.empty() || t.open.back() == kNone || length <= 0) return;
    Node &node = t.nodes[static_cast<size_t>(t.open.back())];
    size_t bytes = static_cast<size_t>(length);
    if (!node.has_text || node.text_length + bytes > kMaxText) return;
    // node.text_length is counted as well because the text already there may have to be copied.
    if (t.chars.size() + node.text_length + bytes > kMaxChars) return;
    if (node.text_length == 0) {
        node.text_at = static_cast<uint32_t>(t.chars.size());
    } else if (node.text_at + node.text_length != t.chars.size()) {
        // Text on both sides of a kept child: the earlier part moves to the end.
        std::string earlier = t.chars.substr(node.text_at, node.text_length);
        // For example, "ab" at 0 followed by a child's "xyz" leaves 5 bytes in chars. When "cd"
        // arrives, 0 + 2 is not 5, so "ab" is written again at 5 and "cd" follows at 7; the node
        // ends with text_at 5 and text_length 4.
        node.text_at = static_cast<uint32_t>(t.chars.size());
        t.chars += earlier;
    }
    t.chars.append(text, bytes);
    node.text_length += static_cast<uint32_t>(bytes);
}

// The children of a node, in document order.
struct Children {
    const Tree &tree;
    // Must not be null, since begin reads node->first; callers check for a missing list before
    // they iterate.
    const Node *node;
    struct Iterator {
        const Tree &tree;
        int32_t at;
        const Node *operator*() const { return &tree.nodes[static_cast<size_t>(at)]; }
        Iterator &operator++() {
            at = tree.nodes[static_cast<size_t>(at)].next;
            return *this;
        }
        bool operator!=(const Iterator &other) const { return at != other.at; }
    };
    Iterator begin() const { return {tree, node->first}; }
    Iterator end() const { return {tree, kNone}; }
};

// The first match in document order wins and later duplicates are ignored. field tells the rows of
// kDeviceFields apart; nodes of other names have field 0, the default.
const Node *Child(const Tree &t, const Node *node, Name name, uint8_t field = 0) {
    for (const Node *c : Children{t, node})
        if (c->name == name && c->field == field) return c;
    return nullptr;
}

// A missing child gives nullopt, an empty one "". Trimming comes before unescaping, so whitespace
// that unescaping produces is kept.
std::optional<std::string> ChildText(const Tree &t, const Node *node, Name name,
                                     uint8_t field = 0) {
    const Node *c = Child(t, node, name, field);
    if (c == nullptr) return std::nullopt;
    return UnescapeXml(Trim(t.Text(*c)));
}

std::optional<std::string> ChildRaw(const Tree &t, const Node *node, Name name) {
    const Node *c = Child(t, node, name);
    if (c == nullptr) return std::nullopt;
    return std::string(Trim(t.Text(*c)));
}

struct Context {
    const Tree *tree = nullptr;
    std::string base;  // URLBase or the location
    HttpUrl host;      // where the description came from
};

// References resolve against base, which a URLBase may have set, but the result is checked against
// the host of the location.
std::optional<std::string> Absolute(const Context &ctx, std::string_view reference) {
    std::optional<std::string> url = ResolveUrl(ctx.base, reference);
    if (!url) return std::nullopt;
    return ConfineToHost(*url, ctx.host);
}

// 0 stands for an unknown size: a width or height that is missing, unreadable or above 4096. That
// limit keeps the product at 16,777,216 or less, which fits a 32-bit long.
long Area(const Tree &t, const Node *icon) {
    unsigned long w = 0, h = 0;
    std::optional<std::string> width = ChildText(t, icon, Name::Width);
    std::optional<std::string> height = ChildText(t, icon, Name::Height);
    if (!width || !height || !ParseSmallDecimal(*width, &w) || !ParseSmallDecimal(*height, &h))
        return 0;
    if (w > 4096 || h > 4096) return 0;
    return static_cast<long>(w * h);
}

// PNG before JPEG before anything else, then the larger picture, then the
// first written.
std::optional<std::string> BestIcon(const Context &ctx, const Node *device) {
    const Tree &t = *ctx.tree;
    const Node *list = Child(t, device, Name::IconList);
    if (list == nullptr) return std::nullopt;
    const Node *best = nullptr;
    // Both start below any real value, so that the first icon with a URL is taken even when its
    // type and size are unknown.
    int best_kind = -1;
    long best_area = -1;
    for (const Node *icon : Children{t, list}) {
        if (icon->name != Name::Icon) continue;
        std::optional<std::string> url = ChildRaw(t, icon, Name::Url);
        if (!url || url->empty()) continue;
        std::string mime = ChildText(t, icon, Name::Mimetype).value_or("");
        int kind = EqualsNoCase(mime, "image/png") ? 2 : EqualsNoCase(mime, "image/jpeg") ? 1 : 0;
        long area = Area(t, icon);
        // The strict comparison keeps the earlier of two equal icons. A 48x48 PNG (kind 2, area
        // 2304) beats a 120x120 JPEG (kind 1, area 14400) and loses to a 120x120 PNG.
        if (kind > best_kind || (kind == best_kind && area > best_area)) {
            best = icon;
            best_kind = kind;
            best_area = area;
        }
    }
    if (best == nullptr) return std::nullopt;
    // Delivered escaped, as the description wrote it: resolved in its read
    // form, then escaped again.
    std::optional<std::string> url = Absolute(ctx, UnescapeXml(*ChildRaw(t, best, Name::Url)));
    if (!url) return std::nullopt;
    std::string out;
    AppendEscaped(out, *url);
    return out;
}

// A matching service without a usable control URL is passed over and the search goes on, because
// actions are sent to that URL. The event and SCPD URLs may be missing without ruling the service
// out.
std::optional<ServiceInfo> FindContentDirectory(const Context &ctx, const Node *device) {
    const Tree &t = *ctx.tree;
    const Node *list = Child(t, device, Name::ServiceList);
    if (list == nullptr) return std::nullopt;
    for (const Node *service : Children{t, list}) {
        if (service->name != Name::Service) continue;
        std::optional<std::string> type = ChildText(t, service, Name::ServiceType);
        if (!type || !IsTypeOf(*type, "urn:schemas-upnp-org:service:ContentDirectory")) continue;
        std::optional<std::string> control = ChildText(t, service, Name::ControlURL);
        if (!control) continue;
        std::optional<std::string> control_url = Absolute(ctx, *control);
        if (!control_url) continue;
        ServiceInfo info;
        info.serviceType = *type;
        info.serviceId = ChildText(t, service, Name::ServiceId).value_or("");
        info.controlURL = *control_url;
        if (std::optional<std::string> event = ChildText(t, service, Name::EventSubURL))
            info.eventSubURL = Absolute(ctx, *event);
        if (std::optional<std::string> scpd = ChildText(t, service, Name::SCPDURL))
            info.SCPDURL = Absolute(ctx, *scpd);
        return info;
    }
    return std::nullopt;
}

// Lists a device before those embedded in it, so that the outer one is tried first. The root
// device has nesting 0; one at nesting 8 is still listed, but its own devices are not.
void Collect(const Tree &t, const Node *device, int nesting, std::vector<const Node *> *out) {
    out->push_back(device);
    if (nesting >= kMaxDeviceNesting) return;
    // Names match in any case, so that a "devicelist" or "DeviceList" is
    // followed too; every captured description writes "deviceList".
    const Node *list = Child(t, device, Name::DeviceList);
    if (list == nullptr) return;
    for (const Node *c : Children{t, list})
        if (c->name == Name::Device) Collect(t, c, nesting + 1, out);
}

// Gives nullopt unless the device is of the family, has a UDN of 1 to 256 bytes and has a usable
// ContentDirectory. The icon and the device fields are optional.
std::optional<DeviceInfo> ReadDevice(const Context &ctx, const Node *device,
                                     std::string_view family) {
    const Tree &t = *ctx.tree;
    std::optional<std::string> type = ChildText(t, device, Name::DeviceType);
    if (!type || !IsTypeOf(*type, family)) return std::nullopt;
    std::optional<std::string> udn = ChildText(t, device, Name::UDN);
    if (!udn || udn->empty() || udn->size() > 256) return std::nullopt;
    std::optional<ServiceInfo> cds = FindContentDirectory(ctx, device);
    if (!cds) return std::nullopt;
    DeviceInfo info;
    info.deviceType = *type;
    info.udn = *udn;
    for (size_t i = 0; i < std::size(kDeviceFields); ++i) {
        const DeviceField &f = kDeviceFields[i];
        std::optional<std::string> text =
            ChildText(t, device, Name::Field, static_cast<uint8_t>(i));
        // A text field is kept even when empty. A field of another form is a URL, resolved against
        // the base, and is not set when its text is missing or empty.
        if (f.form == DeviceField::Form::Text)
            info.*f.info = std::move(text);
        else if (text && !text->empty())
            info.*f.info = ResolveUrl(ctx.base, *text);
    }
    info.iconURL = BestIcon(ctx, device);
    info.contentDirectory = std::move(*cds);
    return info;
}

}  // namespace

// Gives nullopt when the document is too long, the location does not parse, the document element
// is not root, or no device qualifies.
std::optional<DeviceInfo> ParseDescription(std::string_view document, std::string_view location,
                                           std::string_view family,
                                           std::string_view preferred_udn) {
    if (document.size() > kMaxDescription) return std::nullopt;
    std::optional<HttpUrl> host = ParseHttpUrl(location);
    if (!host) return std::nullopt;
    if (document.substr(0, 3) == "\xEF\xBB\xBF") document.remove_prefix(3);

    Tree tree;
    // Room for a server's usual description without growing.
    tree.nodes.reserve(128);
    tree.chars.reserve(std::min<size_t>(document.size(), 4096));
    tree.open.reserve(16);
    MiniXML_Parse(&tree, document.data(), document.size(), OnStart, OnEnd, OnText);
    if (tree.nodes.empty() || tree.nodes.front().name != Name::Root) return std::nullopt;
    // Stays valid because no node is added after parsing; the pointers that Collect gathers rely
    // on the same.
    const Node *root = &tree.nodes.front();

    Context ctx;
    ctx.tree = &tree;
    ctx.host = *host;
    ctx.base = host->Text();
    // A URLBase that names another host is stale or hostile: the location wins.
    if (std::optional<std::string> base = ChildText(tree, root, Name::URLBase))
        if (std::optional<HttpUrl> b = ParseHttpUrl(*base); b && ConfineToHost(b->Text(), *host))
            ctx.base = *ConfineToHost(b->Text(), *host);

    const Node *root_device = Child(tree, root, Name::Device);
    if (root_device == nullptr) return std::nullopt;
    std::vector<const Node *> devices;
    Collect(tree, root_device, 0, &devices);
    std::optional<DeviceInfo> first;
    for (const Node *device : devices) {
        std::optional<DeviceInfo> info = ReadDevice(ctx, device, family);
        if (!info) continue;
        // The UDN is compared byte for byte, and only for devices that ReadDevice accepted. If the
        // preferred one is absent or was turned down, the first accepted device is returned
        // instead.
        if (preferred_udn.empty() || info->udn == preferred_udn) return info;
        if (!first) first = std::move(info);
    }
    return first;
}

}  // namespace vupnp

#include "description.h"

#include <memory>
#include <vector>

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
constexpr int kMaxDeviceNesting = 8;

struct Node {
    std::string name;  // local name as written
    std::string text;  // raw character data directly inside
    std::vector<Node *> children;
};

struct Tree {
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<Node *> open;  // the path from the document root
    Node *root = nullptr;
    bool full = false;
};

void OnStart(void *context, const char *name, const char *) {
    Tree &t = *static_cast<Tree *>(context);
    if (t.full || t.nodes.size() >= kMaxNodes || t.open.size() >= kMaxDepth) {
        t.full = true;
        return;
    }
    if (t.open.empty() && t.root != nullptr) {
        t.full = true;  // a second top-level element: what follows </root> is not ours
        return;
    }
    t.nodes.push_back(std::make_unique<Node>());
    Node *node = t.nodes.back().get();
    node->name = std::string(LocalName(name));
    if (t.open.empty())
        t.root = node;
    else
        t.open.back()->children.push_back(node);
    t.open.push_back(node);
}

void OnEnd(void *context, const char *) {
    Tree &t = *static_cast<Tree *>(context);
    if (t.full) return;
    if (!t.open.empty()) t.open.pop_back();
}

void OnText(void *context, const char *text, int length) {
    Tree &t = *static_cast<Tree *>(context);
    if (t.full || t.open.empty() || length <= 0) return;
    std::string &target = t.open.back()->text;
    if (target.size() + static_cast<size_t>(length) > kMaxText) return;
    target.append(text, static_cast<size_t>(length));
}

const Node *Child(const Node *node, std::string_view name) {
    for (const Node *c : node->children)
        if (EqualsNoCase(c->name, name)) return c;
    return nullptr;
}

std::optional<std::string> ChildText(const Node *node, std::string_view name) {
    const Node *c = Child(node, name);
    if (c == nullptr) return std::nullopt;
    return UnescapeXml(Trim(c->text));
}

std::optional<std::string> ChildRaw(const Node *node, std::string_view name) {
    const Node *c = Child(node, name);
    if (c == nullptr) return std::nullopt;
    return std::string(Trim(c->text));
}

struct Context {
    std::string base;  // URLBase or the location
    HttpUrl host;      // where the description came from
};

std::optional<std::string> Absolute(const Context &ctx, std::string_view reference) {
    std::optional<std::string> url = ResolveUrl(ctx.base, reference);
    if (!url) return std::nullopt;
    return ConfineToHost(*url, ctx.host);
}

long Area(const Node *icon) {
    unsigned long w = 0, h = 0;
    std::optional<std::string> width = ChildText(icon, "width");
    std::optional<std::string> height = ChildText(icon, "height");
    if (!width || !height || !ParseSmallDecimal(*width, &w) || !ParseSmallDecimal(*height, &h))
        return 0;
    if (w > 4096 || h > 4096) return 0;
    return static_cast<long>(w * h);
}

// PNG before JPEG before anything else, then the larger picture, then the
// first written.
std::optional<std::string> BestIcon(const Context &ctx, const Node *device) {
    const Node *list = Child(device, "iconList");
    if (list == nullptr) return std::nullopt;
    const Node *best = nullptr;
    int best_kind = -1;
    long best_area = -1;
    for (const Node *icon : list->children) {
        if (!EqualsNoCase(icon->name, "icon")) continue;
        std::optional<std::string> url = ChildRaw(icon, "url");
        if (!url || url->empty()) continue;
        std::string mime = ChildText(icon, "mimetype").value_or("");
        int kind = EqualsNoCase(mime, "image/png") ? 2 : EqualsNoCase(mime, "image/jpeg") ? 1 : 0;
        long area = Area(icon);
        if (kind > best_kind || (kind == best_kind && area > best_area)) {
            best = icon;
            best_kind = kind;
            best_area = area;
        }
    }
    if (best == nullptr) return std::nullopt;
    // Delivered escaped, as the description wrote it: resolved in its read
    // form, then escaped again.
    std::optional<std::string> url = Absolute(ctx, UnescapeXml(*ChildRaw(best, "url")));
    if (!url) return std::nullopt;
    std::string out;
    AppendEscaped(out, *url);
    return out;
}

std::optional<ServiceInfo> FindContentDirectory(const Context &ctx, const Node *device) {
    const Node *list = Child(device, "serviceList");
    if (list == nullptr) return std::nullopt;
    for (const Node *service : list->children) {
        if (!EqualsNoCase(service->name, "service")) continue;
        std::optional<std::string> type = ChildText(service, "serviceType");
        if (!type || !IsTypeOf(*type, "urn:schemas-upnp-org:service:ContentDirectory")) continue;
        std::optional<std::string> control = ChildText(service, "controlURL");
        if (!control) continue;
        std::optional<std::string> control_url = Absolute(ctx, *control);
        if (!control_url) continue;
        ServiceInfo info;
        info.serviceType = *type;
        info.serviceId = ChildText(service, "serviceId").value_or("");
        info.controlURL = *control_url;
        if (std::optional<std::string> event = ChildText(service, "eventSubURL"))
            info.eventSubURL = Absolute(ctx, *event);
        if (std::optional<std::string> scpd = ChildText(service, "SCPDURL"))
            info.SCPDURL = Absolute(ctx, *scpd);
        return info;
    }
    return std::nullopt;
}

void Collect(const Node *device, int nesting, std::vector<const Node *> *out) {
    out->push_back(device);
    if (nesting >= kMaxDeviceNesting) return;
    // Some devices write "devicelist".
    const Node *list = Child(device, "deviceList");
    if (list == nullptr) return;
    for (const Node *c : list->children)
        if (EqualsNoCase(c->name, "device")) Collect(c, nesting + 1, out);
}

std::optional<DeviceInfo> ReadDevice(const Context &ctx, const Node *device,
                                     std::string_view family) {
    std::optional<std::string> type = ChildText(device, "deviceType");
    if (!type || !IsTypeOf(*type, family)) return std::nullopt;
    std::optional<std::string> udn = ChildText(device, "UDN");
    if (!udn || udn->empty() || udn->size() > 256) return std::nullopt;
    std::optional<ServiceInfo> cds = FindContentDirectory(ctx, device);
    if (!cds) return std::nullopt;
    DeviceInfo info;
    info.deviceType = *type;
    info.udn = *udn;
    info.friendlyName = ChildText(device, "friendlyName");
    info.manufacturer = ChildText(device, "manufacturer");
    info.modelName = ChildText(device, "modelName");
    info.modelNumber = ChildText(device, "modelNumber");
    info.modelDescription = ChildText(device, "modelDescription");
    info.serialNumber = ChildText(device, "serialNumber");
    if (std::optional<std::string> presentation = ChildText(device, "presentationURL"))
        if (!presentation->empty()) info.presentationURL = ResolveUrl(ctx.base, *presentation);
    info.iconURL = BestIcon(ctx, device);
    info.contentDirectory = std::move(*cds);
    return info;
}

}  // namespace

std::optional<DeviceInfo> ParseDescription(std::string_view document, std::string_view location,
                                           std::string_view family,
                                           std::string_view preferred_udn) {
    if (document.size() > kMaxDescription) return std::nullopt;
    std::optional<HttpUrl> host = ParseHttpUrl(location);
    if (!host) return std::nullopt;
    if (document.substr(0, 3) == "\xEF\xBB\xBF") document.remove_prefix(3);

    Tree tree;
    MiniXML_Parse(&tree, document.data(), document.size(), OnStart, OnEnd, OnText);
    if (tree.root == nullptr || !EqualsNoCase(tree.root->name, "root")) return std::nullopt;

    Context ctx;
    ctx.host = *host;
    ctx.base = host->Text();
    // A URLBase that names another host is stale or hostile: the location wins.
    if (std::optional<std::string> base = ChildText(tree.root, "URLBase"))
        if (std::optional<HttpUrl> b = ParseHttpUrl(*base); b && ConfineToHost(b->Text(), *host))
            ctx.base = *ConfineToHost(b->Text(), *host);

    const Node *root_device = Child(tree.root, "device");
    if (root_device == nullptr) return std::nullopt;
    std::vector<const Node *> devices;
    Collect(root_device, 0, &devices);
    std::optional<DeviceInfo> first;
    for (const Node *device : devices) {
        std::optional<DeviceInfo> info = ReadDevice(ctx, device, family);
        if (!info) continue;
        if (preferred_udn.empty() || info->udn == preferred_udn) return info;
        if (!first) first = std::move(info);
    }
    return first;
}

}  // namespace vupnp

// The property mapping: the walks over the tables of record_layers.h that
// fill a record from the attributes and child elements of its "container"
// or "item" element.
#define VELDIR_SOURCE "veldir_xml"

#include "didl_mapping.h"

#include <stddef.h>
#include <string.h>

#include "list.h"
#include "record_layers.h"
#include "veldir_alloc.h"

using veldir_list::AppendAt;
using veldir_list::TailOf;

namespace {

// The private copy of an element's text that a field receives. The exported
// mapping operations copy it. The reader's walk owns every node it reads and
// releases it right after, so there the node's own copy (made with
// slab_dstrdup when the text was reported, and unescaped since) moves into
// the record instead: the record still owns a private copy, the tree no
// longer holds it, and an allocation and a release per property are saved.
inline char *TextFor(const XML_NODE *element) {
    return VELDIR_STRDUP(element->text);
}
inline char *TextFor(XML_NODE *element) {
    char *text = element->text;
    element->text = nullptr;
    return text;
}

// SetStringProperty for a node that the caller may take the text from
// (Node = XML_NODE) or only read (Node = const XML_NODE).
template <class Node>
int StoreStringProperty(Node *element, char **field, const char *name) {
    if (element == nullptr || element->name == nullptr || field == nullptr || name == nullptr)
        return 0;
    if (strcmp(element->name, name) != 0) return 0;
    // The first occurrence with text is kept; an empty one leaves room for a
    // later one.
    if (*field != nullptr || element->text == nullptr) return 1;
    *field = TextFor(element);
    return 1;
}

// Sets a field from an attribute: a copy of the value, NULL when it has none
// (or the copy fails, or does not fit the budget). A repeated attribute
// replaces the earlier copy.
void SetAttributeField(char **field, const char *value, READING_BUDGET *budget) {
    if (*field != nullptr) VELDIR_FREE(*field);
    *field = nullptr;
    if (value != nullptr && Charge(budget, strlen(value) + 1)) *field = VELDIR_STRDUP(value);
}

// Offers a child element, whose name is length bytes long, to the element
// rows of one layer of record; true when a row took it.
template <const auto &Layer, class Node>
bool OfferElement(Node *element, size_t length, void *record) {
    constexpr RowRange rows = RowsFrom(Layer, From::kElement);
    auto *r = static_cast<LayerRecord<Layer> *>(record);
    for (size_t i = rows.first; i < rows.end; ++i) {
        const auto &field = Layer[i];
        if (field.MayBe(element->name, length) &&
            StoreStringProperty(element, &(r->*field.member), field.name) != 0)
            return true;
    }
    return false;
}

// The same for an attribute and the attribute rows.
template <const auto &Layer>
bool OfferAttribute(const XML_ATTRIBUTE *attribute, size_t length, void *record,
                    READING_BUDGET *budget) {
    constexpr RowRange rows = RowsFrom(Layer, From::kAttribute);
    auto *r = static_cast<LayerRecord<Layer> *>(record);
    for (size_t i = rows.first; i < rows.end; ++i) {
        const auto &field = Layer[i];
        if (!field.MayBe(attribute->name, length) || strcmp(attribute->name, field.name) != 0)
            continue;
        if (field.member != nullptr)
            SetAttributeField(&(r->*field.member), attribute->value, budget);
        return true;
    }
    return false;
}

// The element's own text into the layer's text row, if it has one.
template <const auto &Layer, class Node>
void TakeText(Node *element, void *record) {
    constexpr RowRange rows = RowsFrom(Layer, From::kText);
    auto *r = static_cast<LayerRecord<Layer> *>(record);
    for (size_t i = rows.first; i < rows.end; ++i)
        if (element->text != nullptr) r->*Layer[i].member = TextFor(element);
}

// The resources of the object being read, and the budget of the reading.
struct ResourceTail {
    MEDIA_RESOURCE **tail;  // the NULL link at the end of the object's list
    size_t count;
    READING_BUDGET *budget;
};

// "res": every occurrence is its own resource, appended at the tail, which
// the caller keeps at the end of the object's resource list. false when the
// resource cannot be created, or would be one too many for the reading.
template <class Node>
bool AddResource(Node *element, ResourceTail &resources) {
    READING_BUDGET *budget = resources.budget;
    if (budget != nullptr && ++resources.count > kMaxResourcesPerObject) budget->over = 1;
    if (!Charge(budget, sizeof(MEDIA_RESOURCE))) return false;
    MEDIA_RESOURCE *resource = VELDIR_NEW(MEDIA_RESOURCE);
    if (resource == nullptr) return false;
    TakeText<kResourceLayer>(element, resource);
    for (const XML_ATTRIBUTE *a = element->attributes; a != nullptr; a = a->next)
        if (a->name != nullptr)
            OfferAttribute<kResourceLayer>(a, strlen(a->name), resource, budget);
    // The list that AddResource2Object builds, without walking it each time.
    AppendAt(resources.tail, resource);
    return true;
}

// A child element offered to one layer: its element rows and, for the
// object layer, "res".
template <const auto &Layer, class Node>
bool OfferChild(Node *child, size_t length, void *record, ResourceTail &resources) {
    if (OfferElement<Layer>(child, length, record)) return true;
    if constexpr (std::is_same_v<LayerRecord<Layer>, MEDIA_OBJECT>)
        return strcmp(child->name, "res") == 0 && AddResource(child, resources);
    return false;
}

// Reads a node's attributes and then its children into record, offering
// each to the class's layers from the base outwards until one takes it.
template <const auto &...Layers>
void MapRecord(XML_NODE *node, void *record, READING_BUDGET *budget) {
    for (const XML_ATTRIBUTE *a = node->attributes; a != nullptr; a = a->next) {
        if (a->name == nullptr) continue;
        const size_t length = strlen(a->name);
        if (length != 0)
            static_cast<void>((OfferAttribute<Layers>(a, length, record, budget) || ...));
    }
    ResourceTail resources{&static_cast<MEDIA_OBJECT *>(record)->resources, 0, budget};
    for (XML_NODE *child = node->firstChild; child != nullptr; child = child->next) {
        if (child->name == nullptr) continue;
        const size_t length = strlen(child->name);
        if (length != 0)
            static_cast<void>((OfferChild<Layers>(child, length, record, resources) || ...));
    }
}

template <const auto &...Layers>
constexpr auto MappingOf(const RecordClass<Layers...> &) {
    return MapRecord<Layers...>;
}

struct ItemMapping {
    int32_t type;
    void (*map)(XML_NODE *node, void *record, READING_BUDGET *budget);
};
constexpr auto kItemMappings = ForEachItemClass([](const auto &row) {
    return ItemMapping{row.type, MappingOf(row)};
});

// One element offered to one layer by the operations below.
template <const auto &Layer>
int SetLayerProperty(const XML_NODE *element, void *record) {
    if (element == nullptr || element->name == nullptr || record == nullptr) return -1;
    return OfferElement<Layer>(element, strlen(element->name), record) ? 0 : -1;
}

}  // namespace

void MapContainer(XML_NODE *node, MEDIA_CONTAINER *container, READING_BUDGET *budget) {
    MappingOf(kContainerClass)(node, container, budget);
}

void MapItem(XML_NODE *node, MEDIA_ITEM *item, int32_t type, READING_BUDGET *budget) {
    for (const ItemMapping &m : kItemMappings) {
        if (m.type == type) {
            m.map(node, item, budget);
            return;
        }
    }
    kItemMappings[0].map(node, item, budget);
}

int SetStringProperty(const XML_NODE *element, char **field, const char *name) {
    return StoreStringProperty(element, field, name);
}

int SetObjectProperty(const XML_NODE *element, MEDIA_OBJECT *object) {
    if (object == nullptr || element == nullptr || element->name == nullptr) return -1;
    ResourceTail resources{TailOf(&object->resources), 0, nullptr};
    return OfferChild<kObjectLayer>(element, strlen(element->name), object, resources) ? 0 : -1;
}

int SetAudioItemProperty(const XML_NODE *element, MEDIA_AUDIO_ITEM *item) {
    return SetLayerProperty<kAudioLayer>(element, item);
}

int SetImageItemProperty(const XML_NODE *element, MEDIA_IMAGE_ITEM *item) {
    return SetLayerProperty<kImageLayer>(element, item);
}

int SetVideoItemProperty(const XML_NODE *element, MEDIA_VIDEO_ITEM *item) {
    return SetLayerProperty<kVideoLayer>(element, item);
}

int SetObjectAttribute(const XML_ATTRIBUTE *attribute, MEDIA_OBJECT *object) {
    if (attribute == nullptr || attribute->name == nullptr || object == nullptr) return -1;
    return OfferAttribute<kObjectLayer>(attribute, strlen(attribute->name), object, nullptr) ? 0
                                                                                             : -1;
}

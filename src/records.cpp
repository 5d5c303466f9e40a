// The result records: the list operations, the item classes, and the
// release of every record by the layers of its class.
#define VELDIR_SOURCE "veldir_request"

#include "records.h"

#include <stddef.h>
#include <string.h>

#include <iterator>
#include <utility>

#include "list.h"
#include "record_layers.h"
#include "veldir_alloc.h"

using veldir_list::AppendAtTail;
using veldir_list::Drain;

// The application picks a record by its type code and reads the base first
// (each class's layers check that its record begins with its base).
static_assert(offsetof(MEDIA_RESOURCE, next) == 0);
static_assert(offsetof(BrowseResultObject, type) == 0);
static_assert(offsetof(BrowseResult, list) == 0);
static_assert(sizeof(MEDIA_RESOURCE) == 12 * sizeof(void *));
static_assert(sizeof(MEDIA_OBJECT) == 8 * sizeof(void *));

BrowseResultObject *New_BrowseResultObject(void *object, int32_t type) {
    if (object == nullptr || type == 0) return nullptr;
    BrowseResultObject *element = VELDIR_NEW(BrowseResultObject);
    if (element == nullptr) return nullptr;
    element->type = type;
    element->object = object;
    return element;
}

int Add2BRO_List(BrowseResultObject *element, BrowseResultObject **head) {
    if (element == nullptr || head == nullptr) return -1;
    AppendAtTail(head, element);
    return 0;
}

int AddResource2Object(MEDIA_OBJECT *object, MEDIA_RESOURCE *resource) {
    if (object == nullptr || resource == nullptr) return -1;
    AppendAtTail(&object->resources, resource);
    return 0;
}

namespace {

// Releases the string of row I of a layer and leaves the field NULL. A
// dropped row has no field.
template <const auto &Layer, size_t I>
void ReleaseField(LayerRecord<Layer> *record) {
    if constexpr (Layer[I].member != nullptr) {
        char *&text = record->*Layer[I].member;
        if (text != nullptr) {
            VELDIR_FREE(text);
            text = nullptr;
        }
    }
}

// Releases the strings of one layer's fields, row by row, each row known at
// compile time; the object layer also gives back its resources.
template <const auto &Layer>
void ReleaseLayer(void *record) {
    auto *r = static_cast<LayerRecord<Layer> *>(record);
    [r]<size_t... I>(std::index_sequence<I...>) {
        (ReleaseField<Layer, I>(r), ...);
    }
    (std::make_index_sequence<std::size(Layer)>());
    if constexpr (std::is_same_v<LayerRecord<Layer>, MEDIA_OBJECT>) {
        Drain(r->resources, FreeResource);
        r->resources = nullptr;
    }
}

// What a record of a class owns, from the base layer outwards.
template <const auto &...Layers>
void ReleaseLayers(void *record) {
    (ReleaseLayer<Layers>(record), ...);
}
template <const auto &...Layers>
constexpr auto ReleaseOf(const RecordClass<Layers...> &) {
    return ReleaseLayers<Layers...>;
}

// An item's, and then the record itself when freeRecord is nonzero.
template <const auto &...Layers>
void ReleaseItem(MEDIA_ITEM *item, int freeRecord) {
    ReleaseLayers<Layers...>(item);
    if (freeRecord != 0) VELDIR_FREE(item);
}

template <const auto &...Layers>
constexpr ITEM_CLASS ItemClassOf(const RecordClass<Layers...> &row) {
    return {row.upnpClass, row.type, row.size, ReleaseItem<Layers...>};
}

constexpr auto kItemClasses = ForEachItemClass([](const auto &row) { return ItemClassOf(row); });

}  // namespace

const ITEM_CLASS *FindItemClass(const char *upnpClass) {
    if (upnpClass == nullptr) return nullptr;
    for (const ITEM_CLASS &c : kItemClasses)
        if (strcmp(c.upnpClass, upnpClass) == 0) return &c;
    return nullptr;
}

const ITEM_CLASS &ItemLayout(const char *upnpClass) {
    const ITEM_CLASS *c = FindItemClass(upnpClass);
    return c != nullptr ? *c : kItemClasses[0];
}

void FreeResource(MEDIA_RESOURCE *resource) {
    if (resource == nullptr) return;
    ReleaseLayer<kResourceLayer>(resource);
    VELDIR_FREE(resource);
}

void FreeObjectMembers(MEDIA_OBJECT *object) {
    if (object != nullptr) ReleaseLayer<kObjectLayer>(object);
}

void FreeItem(MEDIA_ITEM *item, int freeRecord) {
    // The class decides which fields the record has; an unknown or missing
    // class is a plain item, which is what the reader created for it.
    if (item != nullptr) ItemLayout(item->base.upnpClass).release(item, freeRecord);
}

void FreeContainer(MEDIA_CONTAINER *container) {
    if (container == nullptr) return;
    ReleaseOf(kContainerClass)(container);
    VELDIR_FREE(container);
}

void FreeBrowseResultList(BrowseResultObject *list) {
    Drain(list, [](BrowseResultObject *element) {
        if (element->type == BRO_TYPE_CONTAINER)
            FreeContainer(static_cast<MEDIA_CONTAINER *>(element->object));
        else
            FreeItem(static_cast<MEDIA_ITEM *>(element->object), 1);
        VELDIR_FREE(element);
    });
}

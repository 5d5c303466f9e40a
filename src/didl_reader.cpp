// The DIDL-Lite reader: GetBrowseResult reads each "container" and "item"
// of an answer's document into a record of the layout its class chooses,
// gives image items a thumbnail, and lists the records that hold every
// mandatory property.
#define VELDIR_SOURCE "veldir_xml"

#include "didl_reader.h"

#include <stdlib.h>
#include <string.h>

#include "didl_mapping.h"
#include "entities.h"
#include "list.h"
#include "minixml.h"
#include "nbase.h"
#include "records.h"
#include "veldir_alloc.h"

// The platform's parse without a copy of the document, when it has one: a
// device's own platform library may predate it, and still serves, through
// the parse with a copy.
extern "C" int MiniXML_ParseInPlace(void *context, char *document, size_t length,
                                    MiniXML_StartElementCb start, MiniXML_EndElementCb end,
                                    MiniXML_TextCb text, MiniXML_CDataCb cdata)
    __attribute__((weak));

using veldir_list::AppendAt;
using veldir_list::Drain;
using veldir_list::Find;
using veldir_list::TailOf;

namespace {

// Wraps an accepted record and appends it at *tail, the NULL link at the end
// of the result list, so that the append does not walk the list.
bool Append(void *record, int32_t type, BrowseResultObject **&tail, READING_BUDGET *budget) {
    if (!Charge(budget, sizeof(BrowseResultObject))) return false;
    BrowseResultObject *element = New_BrowseResultObject(record, type);
    if (element == nullptr) return false;
    AppendAt(tail, element);
    return true;
}

void ReadContainer(XML_NODE *node, BrowseResultObject **&tail, READING_BUDGET *budget) {
    if (!Charge(budget, sizeof(MEDIA_CONTAINER))) return;
    MEDIA_CONTAINER *container = VELDIR_NEW(MEDIA_CONTAINER);
    if (container == nullptr) return;
    MapContainer(node, container, budget);
    if (ValidateObject(&container->base) != 0 ||
        !Append(container, BRO_TYPE_CONTAINER, tail, budget))
        FreeContainer(container);
}

// The first "upnp:class" child with text: the one whose text the mapping
// stores, so it also chooses the layout.
const XML_NODE *ClassNode(const XML_NODE *node) {
    return Find(static_cast<const XML_NODE *>(node->firstChild), [](const XML_NODE *child) {
        return child->name != nullptr && child->text != nullptr &&
               strcmp(child->name, "upnp:class") == 0;
    });
}

void ReadItem(XML_NODE *node, BrowseResultObject **&tail, READING_BUDGET *budget) {
    const XML_NODE *classNode = ClassNode(node);
    // Held by the class node until the mapping moves it into the record.
    const char *classText = classNode != nullptr ? classNode->text : nullptr;
    const ITEM_CLASS &layout = ItemLayout(classText);
    const int32_t type = layout.type;
    if (!Charge(budget, layout.size)) return;
    auto *item = static_cast<MEDIA_ITEM *>(slab_dcalloc(1, layout.size, VELDIR_SOURCE, __LINE__));
    if (item == nullptr) return;

    MapItem(node, item, type, budget);

    if (type == BRO_TYPE_IMAGE_ITEM || type == BRO_TYPE_PHOTO) {
        auto *image = reinterpret_cast<MEDIA_IMAGE_ITEM *>(item);
        if (image->albumArtURI == nullptr) {
            image->albumArtURI = GetThumbnailURI(&item->base);
            if (image->albumArtURI != nullptr) Charge(budget, strlen(image->albumArtURI) + 1);
        }
    }

    // upnpClass must name the layout the record was created with, or the
    // release would read fields the record does not have. The mapping stores
    // the class node's own text (no copy that could fail and let a later
    // "upnp:class" child fill the field instead), so the two agree; a record
    // whose class differed all the same would be rejected here.
    const bool classKept = classText != nullptr && item->base.upnpClass != nullptr &&
                           strcmp(item->base.upnpClass, classText) == 0;
    if (!classKept || ValidateObject(&item->base) != 0 || !Append(item, type, tail, budget)) {
        // Released by the layout it was created with, which is what FreeItem
        // chooses whenever the class is kept, and is right even when it is not.
        layout.release(item, 1);
    }
}

// Top-level nodes of other names are skipped; names are compared whole, so a
// prefixed "container" or "item" is another name.
void ReadNode(XML_NODE *node, BrowseResultObject **&tail, READING_BUDGET *budget) {
    if (strcmp(node->name, "container") == 0)
        ReadContainer(node, tail, budget);
    else if (strcmp(node->name, "item") == 0)
        ReadItem(node, tail, budget);
}

}  // namespace

void ReadTopLevelNodes(XML_PARSE_CONTEXT *ctx) {
    Drain(ctx->nodes, [ctx](XML_NODE *node) {
        // Once the reading is over its budget it fails: nothing more is read.
        if (!Over(ctx->budget)) ReadNode(node, ctx->resultTail, ctx->budget);
        FreeXmlNode(node);
    });
    ctx->nodes = nullptr;
    ctx->lastNode = nullptr;
}

namespace {

// The largest width and height of a thumbnail: the DLNA thumbnail profiles,
// JPEG_TN and PNG_TN, are at most 160 x 160 pixels.
constexpr int kThumbnailSide = 160;

}  // namespace

int ValidateObject(const MEDIA_OBJECT *object) {
    if (object == nullptr) return -1;
    if (object->id == nullptr || object->parentID == nullptr || object->title == nullptr ||
        object->upnpClass == nullptr || object->restricted == nullptr)
        return -1;
    return 0;
}

char *GetThumbnailURI(const MEDIA_OBJECT *object) {
    if (object == nullptr) return nullptr;
    for (const MEDIA_RESOURCE *r = object->resources; r != nullptr; r = r->next) {
        if (r->url == nullptr) continue;
        bool thumbnail = strnstr(r->url, "JPEG_TN", strlen(r->url)) != nullptr;
        if (!thumbnail && r->resolution != nullptr) {
            // "WIDTHxHEIGHT" with a lowercase x. atoi stops at the x just as it
            // would at the end of a copy cut there, so no copy is needed.
            const char *x = strchr(r->resolution, 'x');
            if (x != nullptr)
                thumbnail = atoi(r->resolution) <= kThumbnailSide && atoi(x + 1) <= kThumbnailSide;
        }
        if (thumbnail) return VELDIR_STRDUP(r->url);
    }
    return nullptr;
}

int32_t ReadBrowseResult(ACTION_CONTEXT *reply, BrowseResultObject **head) {
    if (reply == nullptr || reply->result == nullptr) return -1;
    READING_BUDGET budget = ReadingBudget(strlen(reply->result));
    return ReadBrowseResultWithin(reply, head, &budget);
}

int32_t ReadBrowseResultWithin(ACTION_CONTEXT *reply, BrowseResultObject **head,
                               READING_BUDGET *budget) {
    if (reply == nullptr || head == nullptr || budget == nullptr) return -1;
    // The answer carries the document escaped (minidlna, gerbera and rygel
    // all send it so, never as CDATA); this makes its markup markup.
    if (reply->result == nullptr) return -1;
    const size_t length = ReplaceEntities(reply->result, strlen(reply->result));

    // The top-level nodes are read while the parser runs, each as soon as the
    // parser has left it (TopLevelNodesComplete, didl_tree.cpp), and released at once: a
    // reading holds the records and one object's nodes, not the whole tree,
    // and stays in the cache however long the answer is.
    BrowseResultObject **const first = TailOf(head);
    XML_PARSE_CONTEXT context = {};
    context.resultTail = first;
    context.budget = budget;
    // Whatever the parser reported is read, also when it stopped early. The
    // text is the reply's own and rewritten already: parsed where it is, no
    // copy of a document that may be tens of MiB is made.
    if (MiniXML_ParseInPlace != nullptr)
        MiniXML_ParseInPlace(&context, reply->result, length, HandleStartElement, HandleEndElement,
                             HandleElementText, nullptr);
    else
        MiniXML_Parse(&context, reply->result, length, HandleStartElement, HandleEndElement,
                      HandleElementText);
    // Those still open when the parser stopped.
    ReadTopLevelNodes(&context);
    RetireChunk(context.chunk);
    if (Over(budget)) {
        // Whole or not at all: what this reading appended goes.
        FreeBrowseResultList(*first);
        *first = nullptr;
        return VELDIR_STATUS_TOO_LARGE;
    }
    return context.topLevelNodes == 0 ? -1 : 0;
}

int32_t GetBrowseResult(ACTION_CONTEXT *reply, BrowseResultObject **head) {
    return ReadBrowseResult(reply, head) == 0 ? 0 : -1;
}

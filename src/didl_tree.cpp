// The parse tree: the callbacks that build it from MiniXML's reports, the
// chunks that GetBrowseResult's nodes are cut from, and its release.
#define VELDIR_SOURCE "veldir_xml"

#include "didl_tree.h"

#include <string.h>

#include "didl_reader.h"
#include "entities.h"
#include "list.h"
#include "minixml.h"
#include "veldir_alloc.h"

using veldir_list::AppendAfterLast;
using veldir_list::AppendAt;
using veldir_list::TailOf;

namespace {

XML_PARSE_CONTEXT *Context(void *parseContext) {
    return static_cast<XML_PARSE_CONTEXT *>(parseContext);
}

// Called when current has left the top-level nodes built so far: nothing
// can change them any more. Every later element either starts a top-level
// node of its own or is placed through current, and text goes to current,
// so reading them now gives what reading the finished tree would give
// (ReadTopLevelNodes, didl_reader.cpp).
void TopLevelNodesComplete(XML_PARSE_CONTEXT *ctx) {
    if (ctx->resultTail != nullptr) ReadTopLevelNodes(ctx);
}

void AppendTopLevel(XML_PARSE_CONTEXT *ctx, XML_NODE *node) {
    TopLevelNodesComplete(ctx);
    AppendAfterLast(ctx->nodes, ctx->lastNode, node);
    if (ctx->topLevelNodes < INT32_MAX) ++ctx->topLevelNodes;
}

void AppendChild(XML_NODE *parent, XML_NODE *node) {
    node->parent = parent;
    AppendAfterLast(parent->firstChild, parent->lastChild, node);
}

// A node is one piece: the XML_NODE, then its attribute records, then the
// copies of the element name and of each attribute's name and value. Building
// a tree costs mostly allocations, and this makes it one per element (and
// one per piece of text) instead of one per record and per string. The
// copies are still the tree's own, released with the node.
constexpr size_t kAlign = alignof(XML_ATTRIBUTE);
constexpr size_t RoundUp(size_t n) {
    return (n + kAlign - 1) / kAlign * kAlign;
}
static_assert(sizeof(XML_NODE) % kAlign == 0 && sizeof(XML_ATTRIBUTE) % kAlign == 0);

bool Kept(const MINIXML_ATTRIBUTE *a) {
    return a->name != nullptr && a->value != nullptr;
}

}  // namespace

// GetBrowseResult releases each object's nodes as soon as it has read them,
// so its nodes are cut one after another from a chunk, and the chunk is cut
// again from its start once none of them is left: a reading then allocates a
// chunk now and then instead of a block per element. The chunk is a block of
// the allocator, so leak checks and injected failures still see it. A chunk
// that is no longer cut from is released with the last node cut from it,
// which bounds what a document whose nodes stay open can hold. Texts are
// blocks of their own, because records take them over.
struct XML_NODE_CHUNK {
    size_t used;   // bytes cut from the start of bytes
    size_t live;   // nodes cut and not released
    bool current;  // the context still cuts from it
    // About 8 KiB: the nodes of one object take 0.4 to 2 KiB in the answers
    // of minidlna, gerbera and rygel, so one chunk, cut again from its start
    // for every object, nearly always holds them, and an object with more
    // moves on to a fresh chunk. The 64 bytes less leave room for the chunk's
    // own fields and the allocator's header, so that the whole block comes
    // to about 8 KiB.
    alignas(kAlign) char bytes[8192 - 64];
};

namespace {

// A zeroed piece of bytes from the context's chunk (a new chunk when it has
// too little room left), or NULL when memory runs out. bytes fits a chunk.
char *CutFromChunk(XML_NODE_CHUNK *&current, size_t bytes, XML_NODE_CHUNK *&from) {
    XML_NODE_CHUNK *c = current;
    if (c == nullptr || sizeof c->bytes - c->used < bytes) {
        auto *fresh = static_cast<XML_NODE_CHUNK *>(
            slab_dcalloc(1, sizeof(XML_NODE_CHUNK), VELDIR_SOURCE, __LINE__));
        if (fresh == nullptr) return nullptr;
        if (c != nullptr) {
            c->current = false;
            if (c->live == 0) VELDIR_FREE(c);
        }
        fresh->current = true;
        current = c = fresh;
    }
    char *piece = c->bytes + c->used;
    memset(piece, 0, bytes);
    c->used += bytes;
    ++c->live;
    from = c;
    return piece;
}

void ReleaseNodeMemory(XML_NODE *node) {
    XML_NODE_CHUNK *c = node->chunk;
    if (c == nullptr) {
        VELDIR_FREE(node);
        return;
    }
    if (--c->live != 0) return;
    if (c->current)
        c->used = 0;
    else
        VELDIR_FREE(c);
}

}  // namespace

void RetireChunk(XML_NODE_CHUNK *&current) {
    if (current == nullptr) return;
    current->current = false;
    if (current->live == 0) VELDIR_FREE(current);
    current = nullptr;
}

namespace {

// The node for an element with the attributes MiniXML split from its start
// tag (an attribute without a value gets no record), or NULL when memory
// runs out; with references, the values are decoded (DecodeAttributeValue).
// With chunk, a node that fits is cut from it.
XML_NODE *NewNode(const char *name, const MINIXML_ATTRIBUTE *list, bool references,
                  XML_NODE_CHUNK **chunk) {
    size_t records = 0, strings = strlen(name) + 1;
    for (const MINIXML_ATTRIBUTE *a = list; a != nullptr; a = a->next) {
        if (!Kept(a)) continue;
        ++records;
        strings += strlen(a->name) + 1 + strlen(a->value) + 1;
    }
    const size_t head = sizeof(XML_NODE) + records * sizeof(XML_ATTRIBUTE);
    const size_t bytes = RoundUp(RoundUp(head) + strings);
    XML_NODE_CHUNK *owner = nullptr;
    char *block;
    if (chunk != nullptr && bytes <= sizeof(XML_NODE_CHUNK::bytes))
        block = CutFromChunk(*chunk, bytes, owner);
    else
        block = static_cast<char *>(slab_dcalloc(1, bytes, VELDIR_SOURCE, __LINE__));
    if (block == nullptr) return nullptr;

    auto *node = reinterpret_cast<XML_NODE *>(block);
    node->chunk = owner;
    auto *attribute = reinterpret_cast<XML_ATTRIBUTE *>(block + sizeof(XML_NODE));
    char *text = block + RoundUp(head);
    auto copy = [&text](const char *from) {
        const size_t size = strlen(from) + 1;
        memcpy(text, from, size);
        char *to = text;
        text += size;
        return to;
    };
    node->name = copy(name);
    XML_ATTRIBUTE **tail = &node->attributes;
    for (const MINIXML_ATTRIBUTE *a = list; a != nullptr; a = a->next) {
        if (!Kept(a)) continue;
        attribute->name = copy(a->name);
        // MiniXML gives the value raw; decoding never lengthens it, so it
        // stays within the room counted for the raw copy.
        attribute->value = copy(a->value);
        if (references)
            DecodeAttributeValue(attribute->value,
                                 static_cast<size_t>(text - attribute->value) - 1);
        AppendAt(tail, attribute);
        ++attribute;
    }
    return node;
}

}  // namespace

void HandleStartElement(void *parseContext, const char *name, const char *attributeText) {
    XML_PARSE_CONTEXT *ctx = Context(parseContext);
    if (ctx == nullptr || name == nullptr || Over(ctx->budget)) return;
    // The first byte sorts out nearly every element before the comparison.
    if (name[0] == 'D' && strcmp(name, "DIDL-Lite") == 0) return;

    // Split first, so that the node can be made in one piece with them; the
    // list is given back whatever happens next.
    MINIXML_ATTRIBUTE *list = nullptr;
    if (attributeText != nullptr && attributeText[0] != '\0')
        list = MiniXML_ParseAttributes(attributeText);
    // One look at the whole tag spares the values of nearly every element a
    // look of their own: a value without an '&' has nothing to decode.
    const bool references = list != nullptr && strchr(attributeText, '&') != nullptr;
    XML_NODE *node =
        NewNode(name, list, references, ctx->resultTail != nullptr ? &ctx->chunk : nullptr);
    MiniXML_FreeAttributes(&list);
    if (node == nullptr) return;

    // Stray end tags can drive the counter down without bound; it saturates
    // instead of overflowing.
    if (ctx->depth < INT32_MAX) ctx->depth += 1;
    XML_NODE *current = ctx->current;
    if (ctx->depth == 1) {
        AppendTopLevel(ctx, node);
    } else if (current == nullptr) {
        // More end reports than nodes (stray end tags, content after the
        // root, a node that could not be created): there is nothing to attach
        // to, so the element starts a new top-level node and the count starts
        // again from there, so that what follows nests normally.
        ctx->depth = 1;
        AppendTopLevel(ctx, node);
    } else if (ctx->depth == current->depth) {
        // Only after an end report that did not close current. current is not
        // top-level here (a top-level node has depth 1), so it has a parent,
        // whose chain of children is the chain that runs through current.
        AppendChild(current->parent, node);
    } else {
        AppendChild(current, node);
    }
    node->depth = ctx->depth;
    ctx->current = node;
    // An object's nodes wait in the tree until the object is read.
    if (node->parent == nullptr)
        ctx->objectNodes = 0;
    else if (ctx->budget != nullptr && ++ctx->objectNodes > int32_t(kMaxNodesPerObject))
        ctx->budget->over = 1;
}

void HandleEndElement(void *parseContext, const char *name) {
    XML_PARSE_CONTEXT *ctx = Context(parseContext);
    if (ctx == nullptr || name == nullptr) return;
    if (ctx->current != nullptr && ctx->current->name[0] == name[0] &&
        strcmp(ctx->current->name, name) == 0) {
        ctx->current = ctx->current->parent;
        if (ctx->current == nullptr) TopLevelNodesComplete(ctx);
    }
    if (ctx->depth > INT32_MIN) ctx->depth -= 1;
}

void HandleElementText(void *parseContext, const char *text, int length) {
    XML_PARSE_CONTEXT *ctx = Context(parseContext);
    if (ctx == nullptr || text == nullptr || length < 1 || ctx->current == nullptr) return;
    // length is the text's own, up to its NUL.
    const size_t size = static_cast<size_t>(length);
    // Charged as a record's: most texts move into one.
    if (!Charge(ctx->budget, size + 1)) return;
    auto *copy = static_cast<char *>(slab_dcalloc(1, size + 1, VELDIR_SOURCE, __LINE__));
    if (copy == nullptr) return;
    memcpy(copy, text, size);
    DecodeText(copy, size);
    // The parser may report one element's text in pieces; the last one stays.
    if (ctx->current->text != nullptr) VELDIR_FREE(ctx->current->text);
    ctx->current->text = copy;
}

XML_NODE *FreeXmlNode(XML_NODE *node) {
    if (node == nullptr) return nullptr;
    XML_NODE *following = node->next;
    // The subtree is released as a queue threaded through the nodes' own next
    // links: each node hands its children to the end of the queue before it is
    // released. No recursion and no extra memory, however deep the nesting.
    node->next = nullptr;
    XML_NODE *queue = node;
    XML_NODE **tail = &node->next;
    while (queue != nullptr) {
        XML_NODE *n = queue;
        *tail = n->firstChild;
        tail = TailOf(tail);
        queue = n->next;
        // The attribute records, the name and the attribute strings live in
        // the node's piece (NewNode).
        if (n->text != nullptr) VELDIR_FREE(n->text);
        ReleaseNodeMemory(n);
    }
    return following;
}

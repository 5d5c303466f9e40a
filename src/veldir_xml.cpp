// The DIDL-Lite reader: entity replacement, the parse tree and the property
// mapping.
#define VELDIR_SOURCE "veldir_xml"

#include "veldir_xml.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

#include "minixml.h"
#include "nbase.h"
#include "list.h"
#include "veldir_alloc.h"
#include "veldir_request.h"

using veldir_list::AppendAfterLast;
using veldir_list::AppendAt;
using veldir_list::Drain;
using veldir_list::Find;
using veldir_list::TailOf;

// ---------------------------------------------------------------------------
// Entity replacement
// ---------------------------------------------------------------------------

namespace {

struct Entity {
    const char *text;
    size_t length;
    char character;
};

// Compared in this order; none is a prefix of another.
constexpr Entity kEntities[] = {
    {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&amp;", 5, '&'}, {"&apos;", 6, '\''},
};

// Whether the text at an '&' spells the whole entity. Like strncmp over the
// entity's length, the comparison stops at the first byte that differs, so
// it never reads past the text's NUL; done inline, because an escaped answer
// holds an entity every few bytes.
inline bool SpellsEntity(const char *text, const Entity &e) {
    for (size_t i = 1; i < e.length; ++i)
        if (text[i] != e.text[i]) return false;
    return true;
}

// The bytes of a word that are '&', each marked by its top bit (the zero-byte
// test on the word XORed with '&' in every byte). A borrow can mark a byte
// above a marked one as well, never one below it: the lowest mark is exact.
inline uint64_t Ampersands(uint64_t word) {
    const uint64_t x = word ^ 0x2626262626262626ULL;
    return (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
}

// How many bytes of the eight that start at text come before the first '&'
// (8 when there is none). Where the word is little-endian its lowest mark is
// the first '&' in memory; elsewhere the bytes are looked at one by one.
inline size_t PlainBytes(const char *text) {
    uint64_t word;
    memcpy(&word, text, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint64_t marks = Ampersands(word);
    return marks == 0 ? 8 : static_cast<size_t>(__builtin_ctzll(marks)) / 8;
#else
    size_t n = 0;
    while (n < 8 && text[n] != '&') ++n;
    return n;
#endif
}

}  // namespace

size_t ReplaceEntities(char *text, size_t length) {
    // Every entity starts with '&': a text without one is left untouched, and
    // the bytes before the first one stay where they are.
    char *read = static_cast<char *>(memchr(text, '&', length));
    if (read == nullptr) return length;
    const char *const end = text + length;
    char *write = read;
    for (;;) {
        // read is at an '&'.
        char replaced = '&';
        size_t consumed = 1;
        for (const Entity &e : kEntities) {
            if (SpellsEntity(read, e)) {
                replaced = e.character;
                consumed = e.length;
                break;
            }
        }
        *write++ = replaced;
        read += consumed;
        // The plain bytes up to the next '&'. In an escaped answer they come
        // in runs of a few bytes, too short for a call to pay. Once write
        // trails read by eight bytes or more, eight are copied at a time: the
        // store lands wholly on bytes already read, and write then moves only
        // past the plain ones.
        while (read - write >= 8 && end - read >= 8) {
            const size_t plain = PlainBytes(read);
            memcpy(write, read, 8);
            write += plain;
            read += plain;
            if (plain < 8) break;
        }
        char c;
        while ((c = *read) != '&' && c != '\0') {
            *write++ = c;
            ++read;
        }
        if (c == '\0') break;
    }
    *write = '\0';
    return static_cast<size_t>(write - text);
}

int32_t ReplaceSpecialSigns(char *text) {
    if (text == nullptr) return -1;
    ReplaceEntities(text, strlen(text));
    return 0;
}

// ---------------------------------------------------------------------------
// Parse tree
// ---------------------------------------------------------------------------

namespace {

XML_PARSE_CONTEXT *Context(void *parseContext) {
    return static_cast<XML_PARSE_CONTEXT *>(parseContext);
}

// Reads a "container" or "item" node into the list that ends at *tail.
void ReadNode(XML_NODE *node, BrowseResultObject **&tail);

// Reads and releases the top-level nodes built so far.
void ReadTopLevelNodes(XML_PARSE_CONTEXT *ctx) {
    Drain(ctx->nodes, [ctx](XML_NODE *node) {
        ReadNode(node, ctx->resultTail);
        FreeXmlNode(node);
    });
    ctx->nodes = nullptr;
    ctx->lastNode = nullptr;
}

// Called when current has left the top-level nodes built so far: nothing
// can change them any more. Every later element either starts a top-level
// node of its own or is placed through current, and text goes to current,
// so reading them now gives what reading the finished tree would give.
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

// Called once the context cuts no more nodes: the chunk goes with its last
// node, which is now unless some are still held.
void RetireChunk(XML_NODE_CHUNK *&current) {
    if (current == nullptr) return;
    current->current = false;
    if (current->live == 0) VELDIR_FREE(current);
    current = nullptr;
}

// The node for an element with the attributes MiniXML split from its start
// tag (an attribute without a value gets no record), or NULL when memory
// runs out. With chunk, a node that fits is cut from it.
XML_NODE *NewNode(const char *name, const MINIXML_ATTRIBUTE *list, XML_NODE_CHUNK **chunk) {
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
        attribute->value = copy(a->value);
        AppendAt(tail, attribute);
        ++attribute;
    }
    return node;
}

}  // namespace

void HandleStartElement(void *parseContext, const char *name, const char *attributeText) {
    XML_PARSE_CONTEXT *ctx = Context(parseContext);
    if (ctx == nullptr || name == nullptr) return;
    // The first byte sorts out nearly every element before the comparison.
    if (name[0] == 'D' && strcmp(name, "DIDL-Lite") == 0) return;

    // Split first, so that the node can be made in one piece with them; the
    // list is given back whatever happens next.
    MINIXML_ATTRIBUTE *list = nullptr;
    if (attributeText != nullptr && attributeText[0] != '\0')
        list = MiniXML_ParseAttributes(attributeText);
    XML_NODE *node = NewNode(name, list, ctx->resultTail != nullptr ? &ctx->chunk : nullptr);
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
    auto *copy = static_cast<char *>(slab_dcalloc(1, size + 1, VELDIR_SOURCE, __LINE__));
    if (copy == nullptr) return;
    memcpy(copy, text, size);
    ReplaceEntities(copy, size);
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

// ---------------------------------------------------------------------------
// Property mapping
// ---------------------------------------------------------------------------

namespace {

template <class R>
struct Property {
    constexpr Property(const char *n, char *R::*f) : name(n), field(f), length(Length(n)) {}
    const char *name;
    char *R::*field;
    size_t length;

    static constexpr size_t Length(const char *text) {
        size_t n = 0;
        while (text[n] != '\0') ++n;
        return n;
    }
    // Whether a name of this length can be this entry's: the length and the
    // last byte are compared first, so that the comparison of the whole name
    // is made for nearly no entry but the one that matches. The tables are
    // still walked in their order and the first equal name still wins.
    bool MayBe(const char *other, size_t otherLength) const {
        return otherLength == length && other[length - 1] == name[length - 1];
    }
};

// The string properties of each layer, compared in this order; the first
// match takes the element.
constexpr Property<MEDIA_OBJECT> kObjectProperties[] = {
    {"dc:title", &MEDIA_OBJECT::title},
    {"upnp:class", &MEDIA_OBJECT::upnpClass},
    {"dc:creator", &MEDIA_OBJECT::creator},
    {"upnp:writeStatus", &MEDIA_OBJECT::writeStatus},
};

constexpr Property<MEDIA_CONTAINER> kContainerProperties[] = {
    {"upnp:searchClass", &MEDIA_CONTAINER::searchClass},
    {"upnp:createClass", &MEDIA_CONTAINER::createClass},
};

constexpr Property<MEDIA_AUDIO_ITEM> kAudioProperties[] = {
    {"upnp:genre", &MEDIA_AUDIO_ITEM::genre},
    {"dc:description", &MEDIA_AUDIO_ITEM::description},
    {"upnp:longDescription", &MEDIA_AUDIO_ITEM::longDescription},
    {"dc:publisher", &MEDIA_AUDIO_ITEM::publisher},
    {"dc:language", &MEDIA_AUDIO_ITEM::language},
    {"dc:relation", &MEDIA_AUDIO_ITEM::relation},
    {"dc:rights", &MEDIA_AUDIO_ITEM::rights},
};

constexpr Property<MEDIA_MUSIC_TRACK> kMusicTrackProperties[] = {
    {"upnp:artist", &MEDIA_MUSIC_TRACK::artist},
    {"upnp:album", &MEDIA_MUSIC_TRACK::album},
    {"upnp:originalTrackNumber", &MEDIA_MUSIC_TRACK::originalTrackNumber},
    {"upnp:playlist", &MEDIA_MUSIC_TRACK::playlist},
    {"upnp:storageMedium", &MEDIA_MUSIC_TRACK::storageMedium},
    {"dc:contributor", &MEDIA_MUSIC_TRACK::contributor},
    {"dc:date", &MEDIA_MUSIC_TRACK::date},
    {"upnp:albumArtURI", &MEDIA_MUSIC_TRACK::albumArtURI},
};

constexpr Property<MEDIA_IMAGE_ITEM> kImageProperties[] = {
    {"upnp:longDescription", &MEDIA_IMAGE_ITEM::longDescription},
    {"upnp:storageMedium", &MEDIA_IMAGE_ITEM::storageMedium},
    {"upnp:rating", &MEDIA_IMAGE_ITEM::rating},
    {"dc:description", &MEDIA_IMAGE_ITEM::description},
    {"dc:publisher", &MEDIA_IMAGE_ITEM::publisher},
    {"dc:date", &MEDIA_IMAGE_ITEM::date},
    {"dc:rights", &MEDIA_IMAGE_ITEM::rights},
    {"upnp:albumArtURI", &MEDIA_IMAGE_ITEM::albumArtURI},
};

constexpr Property<MEDIA_PHOTO> kPhotoProperties[] = {
    {"upnp:album", &MEDIA_PHOTO::album},
};

// "upnp:genre@id" and "upnp:genre@type" are element names like the others;
// the attributes of a "upnp:genre" element are not read.
constexpr Property<MEDIA_VIDEO_ITEM> kVideoProperties[] = {
    {"upnp:genre", &MEDIA_VIDEO_ITEM::genre},
    {"upnp:genre@id", &MEDIA_VIDEO_ITEM::genreId},
    {"upnp:genre@type", &MEDIA_VIDEO_ITEM::genreType},
    {"upnp:longDescription", &MEDIA_VIDEO_ITEM::longDescription},
    {"upnp:producer", &MEDIA_VIDEO_ITEM::producer},
    {"upnp:rating", &MEDIA_VIDEO_ITEM::rating},
    {"upnp:actor", &MEDIA_VIDEO_ITEM::actor},
    {"upnp:director", &MEDIA_VIDEO_ITEM::director},
    {"dc:description", &MEDIA_VIDEO_ITEM::description},
    {"dc:publisher", &MEDIA_VIDEO_ITEM::publisher},
    {"dc:language", &MEDIA_VIDEO_ITEM::language},
    {"dc:relation", &MEDIA_VIDEO_ITEM::relation},
    {"upnp:playbackCount", &MEDIA_VIDEO_ITEM::playbackCount},
    {"upnp:lastPlaybackTime", &MEDIA_VIDEO_ITEM::lastPlaybackTime},
    {"upnp:lastPlaybackPosition", &MEDIA_VIDEO_ITEM::lastPlaybackPosition},
    {"upnp:recordedDayOfWeek", &MEDIA_VIDEO_ITEM::recordedDayOfWeek},
    {"upnp:srsRecordScheduleID", &MEDIA_VIDEO_ITEM::srsRecordScheduleID},
    {"upnp:albumArtURI", &MEDIA_VIDEO_ITEM::albumArtURI},
};

constexpr Property<MEDIA_MOVIE> kMovieProperties[] = {
    {"upnp:storageMedium", &MEDIA_MOVIE::storageMedium},
    {"upnp:DVDRegionCode", &MEDIA_MOVIE::DVDRegionCode},
    {"upnp:channelName", &MEDIA_MOVIE::channelName},
    {"upnp:scheduledStartTime", &MEDIA_MOVIE::scheduledStartTime},
    {"upnp:scheduledEndTime", &MEDIA_MOVIE::scheduledEndTime},
    // The element name as the servers this reader was built for write it.
    {"upnp:programTitel", &MEDIA_MOVIE::programTitle},
    {"upnp:seriesTitle", &MEDIA_MOVIE::seriesTitle},
    {"upnp:episodeCount", &MEDIA_MOVIE::episodeCount},
    {"upnp:episodeNr", &MEDIA_MOVIE::episodeNr},
};

constexpr Property<MEDIA_VIDEO_BROADCAST> kBroadcastProperties[] = {
    {"upnp:icon", &MEDIA_VIDEO_BROADCAST::icon},
    {"upnp:region", &MEDIA_VIDEO_BROADCAST::region},
    {"upnp:channelNr", &MEDIA_VIDEO_BROADCAST::channelNr},
    {"upnp:signalStrength", &MEDIA_VIDEO_BROADCAST::signalStrength},
    {"upnp:signalLocked", &MEDIA_VIDEO_BROADCAST::signalLocked},
    {"upnp:tuned", &MEDIA_VIDEO_BROADCAST::tuned},
    {"upnp:recordable", &MEDIA_VIDEO_BROADCAST::recordable},
    {"upnp:callSign", &MEDIA_VIDEO_BROADCAST::callSign},
    {"upnp:price", &MEDIA_VIDEO_BROADCAST::price},
    {"upnp:payPerView", &MEDIA_VIDEO_BROADCAST::payPerView},
};

// Attributes of the "container" and "item" elements.
constexpr Property<MEDIA_OBJECT> kObjectAttributes[] = {
    {"id", &MEDIA_OBJECT::id},
    {"parentID", &MEDIA_OBJECT::parentID},
    {"restricted", &MEDIA_OBJECT::restricted},
};
constexpr Property<MEDIA_CONTAINER> kContainerAttributes[] = {
    {"searchable", &MEDIA_CONTAINER::searchable},
    {"childCount", &MEDIA_CONTAINER::childCount},
};
constexpr Property<MEDIA_ITEM> kItemAttributes[] = {
    {"refID", &MEDIA_ITEM::refID},
};

// Attributes of "res". "importURI" is recognised first and deliberately
// dropped (null field): it names where a client may upload a replacement, not
// something to play, and url already holds the element's text, the URI that
// the application plays.
constexpr Property<MEDIA_RESOURCE> kResourceAttributes[] = {
    {"importURI", nullptr},
    {"protocolInfo", &MEDIA_RESOURCE::protocolInfo},
    {"size", &MEDIA_RESOURCE::size},
    {"duration", &MEDIA_RESOURCE::duration},
    {"bitrate", &MEDIA_RESOURCE::bitrate},
    {"sampleFrequency", &MEDIA_RESOURCE::sampleFrequency},
    {"bitsPerSample", &MEDIA_RESOURCE::bitsPerSample},
    {"nrAudioChannels", &MEDIA_RESOURCE::nrAudioChannels},
    {"resolution", &MEDIA_RESOURCE::resolution},
    {"colorDepth", &MEDIA_RESOURCE::colorDepth},
    {"protection", &MEDIA_RESOURCE::protection},
};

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

// Offers the element to one layer's table; true when an entry took it.
template <class Node, class R, size_t N>
bool ApplyProperties(Node *element, R *record, const Property<R> (&table)[N]) {
    const size_t length = strlen(element->name);
    if (length == 0) return false;
    for (const Property<R> &p : table)
        if (p.MayBe(element->name, length) &&
            StoreStringProperty(element, &(record->*p.field), p.name) != 0)
            return true;
    return false;
}

// Sets a field from an attribute: a copy of the value, NULL when it has none
// (or the copy fails). A repeated attribute replaces the earlier copy.
void SetAttributeField(char **field, const char *value) {
    if (*field != nullptr) VELDIR_FREE(*field);
    *field = value != nullptr ? VELDIR_STRDUP(value) : nullptr;
}

// Offers one attribute to a table; true when its name is in it.
template <class R, size_t N>
bool ApplyAttribute(const XML_ATTRIBUTE *attribute, R *record, const Property<R> (&table)[N]) {
    const size_t length = strlen(attribute->name);
    if (length == 0) return false;
    for (const Property<R> &p : table) {
        if (!p.MayBe(attribute->name, length) || strcmp(attribute->name, p.name) != 0) continue;
        if (p.field != nullptr) SetAttributeField(&(record->*p.field), attribute->value);
        return true;
    }
    return false;
}

// "res": every occurrence is its own resource, appended at *tail, which the
// caller keeps at the end of the object's resource list.
template <class Node>
int AddResource(Node *element, MEDIA_RESOURCE **&tail) {
    MEDIA_RESOURCE *resource = VELDIR_NEW(MEDIA_RESOURCE);
    if (resource == nullptr) return -1;
    if (element->text != nullptr) resource->url = TextFor(element);
    for (const XML_ATTRIBUTE *a = element->attributes; a != nullptr; a = a->next)
        if (a->name != nullptr) ApplyAttribute(a, resource, kResourceAttributes);
    // The list that AddResource2Object builds, without walking it each time.
    AppendAt(tail, resource);
    return 0;
}

// SetObjectProperty with the end of the object's resource list kept by the
// caller.
template <class Node>
int OfferObjectProperty(Node *element, MEDIA_OBJECT *object, MEDIA_RESOURCE **&tail) {
    if (object == nullptr || element == nullptr || element->name == nullptr) return -1;
    if (ApplyProperties(element, object, kObjectProperties)) return 0;
    if (strcmp(element->name, "res") != 0) return -1;
    return AddResource(element, tail);
}

}  // namespace

int SetStringProperty(const XML_NODE *element, char **field, const char *name) {
    return StoreStringProperty(element, field, name);
}

int SetObjectProperty(const XML_NODE *element, MEDIA_OBJECT *object) {
    if (object == nullptr) return -1;
    MEDIA_RESOURCE **tail = TailOf(&object->resources);
    return OfferObjectProperty(element, object, tail);
}

int SetAudioItemProperty(const XML_NODE *element, MEDIA_AUDIO_ITEM *item) {
    if (element == nullptr || element->name == nullptr || item == nullptr) return -1;
    return ApplyProperties(element, item, kAudioProperties) ? 0 : -1;
}

int SetImageItemProperty(const XML_NODE *element, MEDIA_IMAGE_ITEM *item) {
    if (element == nullptr || element->name == nullptr || item == nullptr) return -1;
    return ApplyProperties(element, item, kImageProperties) ? 0 : -1;
}

int SetVideoItemProperty(const XML_NODE *element, MEDIA_VIDEO_ITEM *item) {
    if (element == nullptr || element->name == nullptr || item == nullptr) return -1;
    return ApplyProperties(element, item, kVideoProperties) ? 0 : -1;
}

int SetObjectAttribute(const XML_ATTRIBUTE *attribute, MEDIA_OBJECT *object) {
    if (attribute == nullptr || attribute->name == nullptr || object == nullptr) return -1;
    return ApplyAttribute(attribute, object, kObjectAttributes) ? 0 : -1;
}

// ---------------------------------------------------------------------------
// The reader
// ---------------------------------------------------------------------------

namespace {

// One step of the offer of an item's child; true when it took the child.
// The reader's own nodes: a step that takes the child takes its text too.
using Offer = bool (*)(XML_NODE *child, MEDIA_ITEM *item, MEDIA_RESOURCE **&resources);

bool OfferObject(XML_NODE *child, MEDIA_ITEM *item, MEDIA_RESOURCE **&resources) {
    return OfferObjectProperty(child, &item->base, resources) == 0;
}
// A layer's table applied to the record viewed as that layer's record R.
template <class R, size_t N, const Property<R> (&table)[N]>
bool OfferLayer(XML_NODE *child, MEDIA_ITEM *item, MEDIA_RESOURCE **&) {
    return ApplyProperties(child, reinterpret_cast<R *>(item), table);
}
constexpr Offer OfferAudio =
    OfferLayer<MEDIA_AUDIO_ITEM, std::size(kAudioProperties), kAudioProperties>;
constexpr Offer OfferMusicTrack =
    OfferLayer<MEDIA_MUSIC_TRACK, std::size(kMusicTrackProperties), kMusicTrackProperties>;
constexpr Offer OfferImage =
    OfferLayer<MEDIA_IMAGE_ITEM, std::size(kImageProperties), kImageProperties>;
constexpr Offer OfferPhoto = OfferLayer<MEDIA_PHOTO, std::size(kPhotoProperties), kPhotoProperties>;
constexpr Offer OfferVideo =
    OfferLayer<MEDIA_VIDEO_ITEM, std::size(kVideoProperties), kVideoProperties>;
constexpr Offer OfferMovie = OfferLayer<MEDIA_MOVIE, std::size(kMovieProperties), kMovieProperties>;
constexpr Offer OfferBroadcast =
    OfferLayer<MEDIA_VIDEO_BROADCAST, std::size(kBroadcastProperties), kBroadcastProperties>;

// The steps an item's child is offered to, by the record's type code, from
// the base layer outwards; the first that takes the child ends the offer.
struct OfferOrder {
    int32_t type;
    Offer steps[3];
};
constexpr OfferOrder kOfferOrders[] = {
    {BRO_TYPE_ITEM, {OfferObject, nullptr, nullptr}},
    {BRO_TYPE_AUDIO_ITEM, {OfferObject, OfferAudio, nullptr}},
    {BRO_TYPE_MUSIC_TRACK, {OfferObject, OfferAudio, OfferMusicTrack}},
    {BRO_TYPE_IMAGE_ITEM, {OfferObject, OfferImage, nullptr}},
    {BRO_TYPE_PHOTO, {OfferObject, OfferImage, OfferPhoto}},
    {BRO_TYPE_VIDEO_ITEM, {OfferObject, OfferVideo, nullptr}},
    {BRO_TYPE_MOVIE, {OfferObject, OfferVideo, OfferMovie}},
    {BRO_TYPE_VIDEO_BROADCAST, {OfferObject, OfferVideo, OfferBroadcast}},
};

const OfferOrder &OfferOrderOf(int32_t type) {
    for (const OfferOrder &o : kOfferOrders)
        if (o.type == type) return o;
    return kOfferOrders[0];
}

// Attributes of a "container" or "item" node: the common ones first, then
// those of the record's kind.
template <class R, size_t N>
void ReadAttributes(const XML_NODE *node, R *record, MEDIA_OBJECT *object,
                    const Property<R> (&own)[N]) {
    for (const XML_ATTRIBUTE *a = node->attributes; a != nullptr; a = a->next) {
        if (a->name == nullptr) continue;
        if (SetObjectAttribute(a, object) == 0) continue;
        ApplyAttribute(a, record, own);
    }
}

// Wraps an accepted record and appends it at *tail, the NULL link at the end
// of the result list, so that the append does not walk the list.
bool Append(void *record, int32_t type, BrowseResultObject **&tail) {
    BrowseResultObject *element = New_BrowseResultObject(record, type);
    if (element == nullptr) return false;
    AppendAt(tail, element);
    return true;
}

void ReadContainer(XML_NODE *node, BrowseResultObject **&tail) {
    MEDIA_CONTAINER *container = VELDIR_NEW(MEDIA_CONTAINER);
    if (container == nullptr) return;
    ReadAttributes(node, container, &container->base, kContainerAttributes);
    MEDIA_RESOURCE **resources = &container->base.resources;
    for (XML_NODE *child = node->firstChild; child != nullptr; child = child->next) {
        if (child->name == nullptr) continue;
        if (OfferObjectProperty(child, &container->base, resources) == 0) continue;
        ApplyProperties(child, container, kContainerProperties);
    }
    if (ValidateObject(&container->base) != 0 || !Append(container, BRO_TYPE_CONTAINER, tail))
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

void ReadItem(XML_NODE *node, BrowseResultObject **&tail) {
    const XML_NODE *classNode = ClassNode(node);
    // Held by the class node until the mapping moves it into the record.
    const char *classText = classNode != nullptr ? classNode->text : nullptr;
    const ITEM_CLASS *layout = FindItemClass(classText);
    const int32_t type = layout != nullptr ? layout->type : BRO_TYPE_ITEM;
    const size_t size = layout != nullptr ? layout->size : sizeof(MEDIA_ITEM);
    auto *item = static_cast<MEDIA_ITEM *>(slab_dcalloc(1, size, VELDIR_SOURCE, __LINE__));
    if (item == nullptr) return;

    ReadAttributes(node, item, &item->base, kItemAttributes);
    const OfferOrder &order = OfferOrderOf(type);
    MEDIA_RESOURCE **resources = &item->base.resources;
    for (XML_NODE *child = node->firstChild; child != nullptr; child = child->next) {
        if (child->name == nullptr) continue;
        for (Offer step : order.steps)
            if (step == nullptr || step(child, item, resources)) break;
    }

    if (type == BRO_TYPE_IMAGE_ITEM || type == BRO_TYPE_PHOTO) {
        auto *image = reinterpret_cast<MEDIA_IMAGE_ITEM *>(item);
        if (image->albumArtURI == nullptr) image->albumArtURI = GetThumbnailURI(&item->base);
    }

    // upnpClass must name the layout the record was created with, or the
    // release would read fields the record does not have. The mapping stores
    // the class node's own text (no copy that could fail and let a later
    // "upnp:class" child fill the field instead), so the two agree; a record
    // whose class differed all the same would be rejected here.
    const bool classKept = classText != nullptr && item->base.upnpClass != nullptr &&
                           strcmp(item->base.upnpClass, classText) == 0;
    if (!classKept || ValidateObject(&item->base) != 0 || !Append(item, type, tail)) {
        // Released by the layout it was created with, which is what FreeItem
        // chooses whenever the class is kept, and is right even when it is not.
        if (layout != nullptr)
            layout->release(item, 1);
        else
            FreePlainItem(item, 1);
    }
}

// Top-level nodes of other names are skipped; names are compared whole, so a
// prefixed "container" or "item" is another name.
void ReadNode(XML_NODE *node, BrowseResultObject **&tail) {
    if (strcmp(node->name, "container") == 0)
        ReadContainer(node, tail);
    else if (strcmp(node->name, "item") == 0)
        ReadItem(node, tail);
}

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
            if (x != nullptr) thumbnail = atoi(r->resolution) < 161 && atoi(x + 1) < 161;
        }
        if (thumbnail) return VELDIR_STRDUP(r->url);
    }
    return nullptr;
}

int32_t GetBrowseResult(ACTION_CONTEXT *reply, BrowseResultObject **head) {
    if (reply == nullptr || head == nullptr) return -1;
    // The answer carries the document escaped; this makes its markup markup.
    if (reply->result == nullptr) return -1;
    const size_t length = ReplaceEntities(reply->result, strlen(reply->result));

    // The top-level nodes are read while the parser runs, each as soon as the
    // parser has left it (TopLevelNodesComplete), and released at once: a
    // reading holds the records and one object's nodes, not the whole tree,
    // and stays in the cache however long the answer is.
    XML_PARSE_CONTEXT context = {};
    context.resultTail = TailOf(head);
    // Whatever the parser reported is read, also when it stopped early.
    MiniXML_Parse(&context, reply->result, length, HandleStartElement, HandleEndElement,
                  HandleElementText);
    // Those still open when the parser stopped.
    ReadTopLevelNodes(&context);
    RetireChunk(context.chunk);
    return context.topLevelNodes == 0 ? -1 : 0;
}

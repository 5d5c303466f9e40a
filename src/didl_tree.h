// The parse tree of a DIDL-Lite document, built by MiniXML's callbacks.
#pragma once

#include <stdint.h>

#include "reading_budget.h"
#include "veldir.h"

// The tree's records are made by the callbacks below. A node is one block
// that also holds its attribute records and the copies of its name and of
// the attributes' names and values; its text is a block of its own.
// A chunk that GetBrowseResult's nodes are cut from (didl_tree.cpp).
struct XML_NODE_CHUNK;

struct XML_ATTRIBUTE {
    XML_ATTRIBUTE *next;
    char *name;
    char *value;
};

struct XML_NODE {
    XML_NODE *next;
    XML_NODE *parent;
    XML_NODE *firstChild;
    XML_ATTRIBUTE *attributes;
    char *name;
    char *text;
    int32_t depth;
    // The last of the children so far, so that building a tree costs time in
    // proportion to its size.
    XML_NODE *lastChild;
    // The chunk the node was cut from, or NULL when it is a block of its own.
    XML_NODE_CHUNK *chunk;
};

struct XML_PARSE_CONTEXT {
    XML_NODE *nodes;
    XML_NODE *current;
    int32_t depth;
    XML_NODE *lastNode;  // the last top-level node so far
    // Set by GetBrowseResult to the NULL link at the end of its result list.
    // Then each top-level node is read into the list and released as soon as
    // the parser has left it, and `nodes` holds only the nodes not read yet.
    // NULL: the whole tree is kept.
    BrowseResultObject **resultTail;
    int32_t topLevelNodes;  // top-level nodes created, read ones included
    // While resultTail is set, nodes are cut from this chunk, since they are
    // released within one object's reading; NULL: none yet.
    XML_NODE_CHUNK *chunk;
    // Set by GetBrowseResult: what the reading may still build; NULL: no
    // bound. Once it is over, nothing more is built or read.
    READING_BUDGET *budget;
    int32_t objectNodes;  // the nodes of the top-level node being built, but it
};

// Callbacks handed to MiniXML_Parse.
void HandleStartElement(void *parseContext, const char *name, const char *attributeText);
void HandleEndElement(void *parseContext, const char *name);
void HandleElementText(void *parseContext, const char *text, int length);

// Releases a node built by the callbacks with its subtree; returns the
// node's next.
XML_NODE *FreeXmlNode(XML_NODE *node);

// Called once the context cuts no more nodes from *current: the chunk goes
// with its last node, which is now unless some are still held; *current is
// left NULL.
void RetireChunk(XML_NODE_CHUNK *&current);

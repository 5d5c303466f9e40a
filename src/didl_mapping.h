// The property mapping: which DIDL-Lite attribute or child element fills
// which field of a result record.
#pragma once

#include <stdint.h>

#include "didl_tree.h"
#include "veldir.h"

// Reads the attributes and children of a "container" node, or of an "item"
// node into a record of the layout of the item class with this type code.
// The reader's own nodes: a child whose text is stored gives it up. What
// the record takes is charged to budget (the node's texts were, by the tree).
void MapContainer(XML_NODE *node, MEDIA_CONTAINER *container, READING_BUDGET *budget);
void MapItem(XML_NODE *node, MEDIA_ITEM *item, int32_t type, READING_BUDGET *budget);

// The mapping of one element or attribute, on nodes the caller keeps.
int SetStringProperty(const XML_NODE *element, char **field, const char *name);
int SetObjectProperty(const XML_NODE *element, MEDIA_OBJECT *object);
int SetAudioItemProperty(const XML_NODE *element, MEDIA_AUDIO_ITEM *item);
int SetImageItemProperty(const XML_NODE *element, MEDIA_IMAGE_ITEM *item);
int SetVideoItemProperty(const XML_NODE *element, MEDIA_VIDEO_ITEM *item);
int SetObjectAttribute(const XML_ATTRIBUTE *attribute, MEDIA_OBJECT *object);

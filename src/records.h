// The result records: the item classes and the release of every record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "veldir.h"

// Releases a whole result list with its records. NULL does nothing.
void FreeBrowseResultList(BrowseResultObject *list);

// The release of each layer of the record nesting. NULL does nothing.
void FreeObjectMembers(MEDIA_OBJECT *object);
void FreeResource(MEDIA_RESOURCE *resource);
void FreePlainItem(MEDIA_ITEM *item, int freeRecord);
void FreeAudioItem(MEDIA_AUDIO_ITEM *item, int freeRecord);
void FreeImageItem(MEDIA_IMAGE_ITEM *item, int freeRecord);
void FreeVideoItem(MEDIA_VIDEO_ITEM *item, int freeRecord);

// The item classes that have a record of their own: the class string, the
// type code, the record's size and its release. Compared whole and
// case-sensitively, in this order; any other class is a plain MEDIA_ITEM.
struct ITEM_CLASS {
    const char *upnpClass;
    int32_t type;
    size_t size;
    void (*release)(MEDIA_ITEM *item, int freeRecord);
};
// The entry for upnpClass, or NULL when it names no listed class (or is NULL).
const ITEM_CLASS *FindItemClass(const char *upnpClass);

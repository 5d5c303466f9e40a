// The result records: the item classes and the release of every record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "veldir.h"

// Releases a whole result list with its records. NULL does nothing.
void FreeBrowseResultList(BrowseResultObject *list);

// What an object owns, its resources included, leaving the fields NULL;
// and a resource with its record. NULL does nothing.
void FreeObjectMembers(MEDIA_OBJECT *object);
void FreeResource(MEDIA_RESOURCE *resource);

// An item class that has a record of its own (record_layers.h): the class
// text, the type code, the record's size and its release, which is FreeItem's
// for an item of the class.
struct ITEM_CLASS {
    const char *upnpClass;
    int32_t type;
    size_t size;
    void (*release)(MEDIA_ITEM *item, int freeRecord);
};
// The entry for upnpClass, or NULL when it names no listed class (or is NULL).
const ITEM_CLASS *FindItemClass(const char *upnpClass);
// The same, with the plain item's entry for any other class and for NULL.
const ITEM_CLASS &ItemLayout(const char *upnpClass);

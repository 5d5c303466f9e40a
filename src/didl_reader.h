// The DIDL-Lite reader: GetBrowseResult's reading of records from the tree.
#pragma once

#include "didl_tree.h"
#include "veldir.h"

// Reads and releases the top-level nodes built so far into the list that
// ends at ctx->resultTail; called by the tree whenever they are complete.
void ReadTopLevelNodes(XML_PARSE_CONTEXT *ctx);

// 0 when the record holds every mandatory property, else -1 (also for NULL).
int ValidateObject(const MEDIA_OBJECT *object);
// A copy of the url of the object's first thumbnail resource, or NULL.
char *GetThumbnailURI(const MEDIA_OBJECT *object);

// The DIDL-Lite reader: GetBrowseResult's reading of records from the tree.
#pragma once

#include "didl_tree.h"
#include "reading_budget.h"
#include "veldir.h"

// GetBrowseResult's reading, with the reason it failed: -1, no document;
// VELDIR_STATUS_TOO_LARGE, its records would have passed the reading's
// budget (reading_budget.h). Nothing is appended then.
int32_t ReadBrowseResult(ACTION_CONTEXT *reply, BrowseResultObject **head);
// The same within budget, which is left with what the reading did not take:
// ReadBrowseResult with the budget of the answer's size.
int32_t ReadBrowseResultWithin(ACTION_CONTEXT *reply, BrowseResultObject **head,
                               READING_BUDGET *budget);

// Reads and releases the top-level nodes built so far into the list that
// ends at ctx->resultTail; called by the tree whenever they are complete.
void ReadTopLevelNodes(XML_PARSE_CONTEXT *ctx);

// 0 when the record holds every mandatory property, else -1 (also for NULL).
int ValidateObject(const MEDIA_OBJECT *object);
// A copy of the url of the object's first thumbnail resource, or NULL.
char *GetThumbnailURI(const MEDIA_OBJECT *object);

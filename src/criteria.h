// The search criteria that veldir_search and veldir_music_title_search send.
#pragma once

#include <stdint.h>

// The criteria for a media type and a text, or NULL for a media type without
// a template or when memory runs out. Owned by the caller (VELDIR_FREE).
char *BuildSearchCriteria(uint8_t mediaType, const char *text);
// The criteria for an exact title, narrowed by artist and album when they
// are present; empty for an empty title, NULL for a missing one or when
// memory runs out. Owned by the caller (VELDIR_FREE).
char *BuildTitleCriteria(const char *title, const char *artist, const char *album);
// The text to insert for text, escaped; any copy made is left in *slot for
// the caller to release.
const char *EscapeSearchText(const char *text, char **slot);

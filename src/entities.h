// Entity replacement, the exported ReplaceSpecialSigns on a text whose
// length is known.
#pragma once

#include <stddef.h>

// Replaces the five predefined entities of text in place, one level (its
// NUL at text[length]); returns the length of the replaced text.
size_t ReplaceEntities(char *text, size_t length);

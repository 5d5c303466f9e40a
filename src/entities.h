// Reference replacement: the exported ReplaceSpecialSigns on a text whose
// length is known, and the decoding of the parse tree's texts and attribute
// values.
#pragma once

#include <stddef.h>

// Each of these rewrites text in place (its NUL at text[length]) and returns
// the new length; the text never grows. Every reference is read once, left to
// right, and what replaces it is never read again. A numeric reference that
// stands for no character (no digit, no ';', NUL, a surrogate, beyond
// U+10FFFF) stays as written, as does an '&' that starts no reference.

// The five predefined entities, one level: the Result text of an answer.
size_t ReplaceEntities(char *text, size_t length);

// The five predefined entities and numeric character references (decimal and
// hexadecimal, written as UTF-8): an element's text, as its characters.
size_t DecodeText(char *text, size_t length);

// Numeric character references only, one for '&' written "&amp;": an
// attribute value stays XML text whose only references are the five
// predefined entities, which is how an ObjectID goes back to the server.
size_t DecodeAttributeValue(char *text, size_t length);

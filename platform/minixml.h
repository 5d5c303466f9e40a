/*
 * A small, fast, tolerant XML tokenizer and the text helpers around it.
 *
 * MiniXML does not validate. It reports what it can read and never crashes,
 * loops, or reads past the length it is given. Tolerances, each with a name
 * so that tests and callers can refer to them:
 *   - unclosed-at-end: elements still open when the input ends get no end
 *     report; the parse simply stops.
 *   - stray-ampersand: character data and attribute values are reported raw;
 *     an '&' that starts no entity is kept as it is.
 *   - unquoted-attributes: the raw attribute text is passed on unsplit;
 *     MiniXML_ParseAttributes accepts unquoted values up to whitespace.
 *   - empty-element: <a/> is reported as a start and then an end.
 *   - stray-end: an end tag that does not match the innermost open element
 *     is reported with the name written in it, and still closes that
 *     element (so every end report lowers the nesting by one); one with no
 *     element open is reported too. The caller decides what it means.
 *   - markup-skipped: comments, processing instructions and DOCTYPE are
 *     skipped and never expanded; a CDATA section is reported as text.
 *     Character data that skipped markup splits reaches the text callback
 *     in one piece.
 *   - whitespace-between-markup: character data that is only whitespace is
 *     reported only when it is the whole content of an element (between a
 *     start tag and the next end tag); elsewhere it is skipped.
 *   - nul-ends-input: a NUL byte ends the input as if length stopped there;
 *     the parse returns 1 unless only NUL bytes follow it.
 * Malformed markup (a tag, comment, CDATA section, processing instruction or
 * declaration cut off or not closed, a '<' that starts no tag, an empty
 * name) stops the parse, after the character data read before it has been
 * reported. Nesting deeper than MINIXML_MAX_DEPTH stops the parse.
 */
#ifndef VELDIR_PLATFORM_MINIXML_H
#define VELDIR_PLATFORM_MINIXML_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MINIXML_MAX_DEPTH 256
/* Longest element name, and longest raw attribute text, that is reported;
 * a longer one stops the parse. */
#define MINIXML_MAX_NAME 1024
#define MINIXML_MAX_ATTRIBUTES_TEXT (64 * 1024)

/* An element starts. attributes is the raw text between the name and the end
 * of the start tag ("" when there is none); not split, not unescaped. */
typedef void (*MiniXML_StartElementCb)(void *context, const char *name, const char *attributes);
/* An element ends; name is that of its start report. */
typedef void (*MiniXML_EndElementCb)(void *context, const char *name);
/* Character data, raw (entities not replaced), NUL-terminated, length bytes.
 * One element's text may come in several pieces. */
typedef void (*MiniXML_TextCb)(void *context, const char *text, int length);

/* Parses length bytes of document (which need not be NUL-terminated),
 * calling the callbacks in document order before it returns; any callback
 * may be NULL. The texts handed to a callback are valid only during that
 * call. Returns 0 when the whole input was read, 1 when it stopped early
 * (malformed input, the nesting bound, an oversized name, a document longer
 * than INT_MAX bytes), -1 for a NULL document. The parse works on one
 * private copy of the document, made with the system's allocator rather
 * than the tracking one and released before it returns, so a failure
 * injected into the tracking allocator never reaches it. */
int MiniXML_Parse(void *context, const char *document, size_t length, MiniXML_StartElementCb start,
                  MiniXML_EndElementCb end, MiniXML_TextCb text);

/* The same, with CDATA sections reported apart: their content goes to cdata
 * (raw, NUL-terminated) instead of text, so that a caller can tell markup-free
 * text from text that still needs escaping. With cdata NULL this is
 * MiniXML_Parse. */
typedef void (*MiniXML_CDataCb)(void *context, const char *text, int length);
int MiniXML_ParseEx(void *context, const char *document, size_t length,
                    MiniXML_StartElementCb start, MiniXML_EndElementCb end, MiniXML_TextCb text,
                    MiniXML_CDataCb cdata);

/* MiniXML_ParseEx on the caller's own block, with no copy: document holds
 * length bytes and a NUL after them, and is written to as it is read (NULs
 * end the names and texts reported), so that its text is no longer the
 * document afterwards. For a caller that is done with the document once it
 * is parsed, and whose document is large: the copy would double it. */
int MiniXML_ParseInPlace(void *context, char *document, size_t length, MiniXML_StartElementCb start,
                         MiniXML_EndElementCb end, MiniXML_TextCb text, MiniXML_CDataCb cdata);

/* One attribute. name and value are NUL-terminated; value is NULL for an
 * attribute written without one. Values are raw (no entity replaced). */
typedef struct MINIXML_ATTRIBUTE {
    struct MINIXML_ATTRIBUTE *next;
    size_t reserved; /* MiniXML's own */
    char *name;
    char *value;
} MINIXML_ATTRIBUTE;

/* Splits raw attribute text (double or single quotes, unquoted values up to
 * white space, white space of any kind around names and '=') into a list in
 * document order, or NULL when there is none or memory runs out. A value
 * without a name ("=x") is skipped; an unterminated quote runs to the end
 * of the text. Only the first 256 attributes are split. The list, its
 * records and their texts are one tracked block (tag "minixml"): release it
 * with MiniXML_FreeAttributes, given the head that this call returned. */
MINIXML_ATTRIBUTE *MiniXML_ParseAttributes(const char *text);

/* Releases *head's list and sets *head to NULL. NULL does nothing. */
void MiniXML_FreeAttributes(MINIXML_ATTRIBUTE **head);

/* Returns a new copy of text with '&', '<', '>', '"' and '\'' replaced by
 * their entities, owned by the caller (release with slab_cbcontext_free), or
 * NULL when text holds none of them (or is NULL, or memory runs out). */
char *MiniXML_escape_chars(const char *text);

/* Replaces the five predefined entities and numeric character references
 * (decimal and hexadecimal, written as UTF-8) of *text in place. The result
 * is never longer; *text may be replaced by another block, which the caller
 * then releases. Malformed references are kept as they are. */
void MiniXML_unescape_chars(char **text);

#ifdef __cplusplus
}
#endif

#endif /* VELDIR_PLATFORM_MINIXML_H */

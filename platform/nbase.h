/*
 * Single functions of the platform's utility libraries.
 */
#ifndef VELDIR_PLATFORM_NBASE_H
#define VELDIR_PLATFORM_NBASE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A debug handle (>= 0) for the named module; the same name gives the same
 * handle. Negative for a NULL name. */
int debug_gethandle(const char *module);

/* The host's name. The text is the platform's and stays valid. */
const char *nbase_hostname(void);

/* The first occurrence of find that lies wholly within the first length bytes
 * of text (stopping at text's NUL), or NULL. An empty find matches at text. */
char *strnstr(const char *text, const char *find, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* VELDIR_PLATFORM_NBASE_H */

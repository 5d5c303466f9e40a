/*
 * The tracking allocator. Every block carries the tag of the code that asked
 * for it (a source name and a line), and the allocator keeps counts of the
 * live blocks and bytes, so that a test can prove that nothing leaked and
 * name what did. Thread-safe.
 *
 * For tests it can be told to fail allocations, to exercise the paths taken
 * when memory runs out.
 */
#ifndef VELDIR_PLATFORM_SLAB_H
#define VELDIR_PLATFORM_SLAB_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A zero-filled block of count * size bytes, or NULL when memory runs out
 * (or a failure is injected). source and line tag the block; source must be
 * a text that outlives the block (a string literal). */
void *slab_dcalloc(size_t count, size_t size, const char *source, int line);

/* A private copy of text, or NULL when memory runs out. text is not NULL. */
char *slab_dstrdup(const char *text, const char *source, int line);

/* Releases a block of slab_dcalloc, slab_dstrdup or MiniXML. NULL does
 * nothing. Anything else (a block released already, memory of another
 * allocator) stops the process with a message naming source and line,
 * rather than corrupting the list of live blocks. */
void slab_cbcontext_free(void *block, const char *source, int line);

/* --- for tests ---------------------------------------------------------- */

/* Live blocks and bytes (bytes as asked for, without the allocator's own). */
size_t slab_live_blocks(void);
size_t slab_live_bytes(void);

/* Allocation calls made since the start of the process (failed ones too). */
unsigned long slab_alloc_calls(void);

/* Writes one line per tag that has live blocks: "source:line blocks bytes".
 * Returns the number of live blocks listed. */
size_t slab_dump_live(FILE *out);

/* Calls fn once for every live block. The allocator's lock is held: fn must
 * not allocate or release. */
void slab_for_each_live(void (*fn)(void *arg, const char *source, int line, size_t size),
                        void *arg);

/* Makes the n-th allocation call from now (n >= 1) fail; with persistent,
 * also every call after it. n == 0 cancels. */
void slab_fail_nth(unsigned long n, int persistent);
/* Makes every allocation fail until slab_fail_reset. */
void slab_fail_all(void);
/* Cancels every injected failure. */
void slab_fail_reset(void);
/* Allocation calls that failed through injection since the last reset. */
unsigned long slab_injected_failures(void);
/* The tag of the first injected failure since the last reset, written as
 * "source:line" into buf (empty when none). */
void slab_first_failure_tag(char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* VELDIR_PLATFORM_SLAB_H */

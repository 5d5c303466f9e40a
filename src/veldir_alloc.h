// Every allocation, copy and release of the library goes through the
// tracking allocator, tagged with the calling source and line. Each source
// file defines VELDIR_SOURCE ("veldir", "veldir_request" or "veldir_xml")
// before including this header.
#pragma once

#include "slab.h"

#ifndef VELDIR_SOURCE
#error "define VELDIR_SOURCE before including veldir_alloc.h"
#endif

#define VELDIR_NEW(T) static_cast<T *>(slab_dcalloc(1, sizeof(T), VELDIR_SOURCE, __LINE__))
#define VELDIR_STRDUP(text) slab_dstrdup((text), VELDIR_SOURCE, __LINE__)
#define VELDIR_FREE(block) slab_cbcontext_free((block), VELDIR_SOURCE, __LINE__)

// Every allocation, copy and release of the library goes through the
// tracking allocator, tagged with the calling source and line. Each source
// file defines VELDIR_SOURCE before including this header, one of three
// names by the side of the library it belongs to: "veldir" for the client,
// the server and request registries and the criteria (client, servers,
// requests, criteria); "veldir_request" for the actions and the records
// (actions, records); "veldir_xml" for the DIDL-Lite reader (entities,
// didl_tree, didl_mapping, didl_reader).
#pragma once

#include "slab.h"

#ifndef VELDIR_SOURCE
#error "define VELDIR_SOURCE before including veldir_alloc.h"
#endif

#define VELDIR_NEW(T) static_cast<T *>(slab_dcalloc(1, sizeof(T), VELDIR_SOURCE, __LINE__))
#define VELDIR_CHARS(count) static_cast<char *>(slab_dcalloc(1, (count), VELDIR_SOURCE, __LINE__))
#define VELDIR_STRDUP(text) slab_dstrdup((text), VELDIR_SOURCE, __LINE__)
#define VELDIR_FREE(block) slab_cbcontext_free((block), VELDIR_SOURCE, __LINE__)

// The private interface of the DIDL-Lite side of the library, whose sources
// tag their allocations "veldir_xml": entities.h (entity replacement),
// didl_tree.h (the parse tree), didl_mapping.h (the property mapping) and
// didl_reader.h (the reader). For the tests and tools that look at that side
// whole; the sources include what they use.
#pragma once

#include "didl_mapping.h"
#include "didl_reader.h"
#include "didl_tree.h"
#include "entities.h"

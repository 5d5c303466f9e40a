// The DIDL-Lite reader: entity replacement, the parse tree and the property
// mapping.
#define VELDIR_SOURCE "veldir_xml"

#include "veldir_xml.h"

#include "veldir_alloc.h"

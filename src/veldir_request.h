// The private interface of the request side of the library, whose sources
// tag their allocations "veldir_request": actions.h (the ContentDirectory
// actions and their answers) and records.h (the result records and their
// release). For the tests and tools that look at that side whole; the
// sources include what they use.
#pragma once

#include "actions.h"
#include "records.h"

// The golden dumps of result lists: the stable text form of the records read
// from an answer, and their comparison with a dump checked in under
// tests/cases. The reader's cases and the servers' and other projects'
// captures are compared this way.
#pragma once

#include <stdint.h>

#include <string>

#include "veldir.h"

namespace veldir_test {

// One line per object: its type code and every non-NULL field in record
// order; one indented line per resource.
std::string Dump(const BrowseResultObject *list);

// One answer's Result text (escaped, as the stack delivers it) read into
// records, checked for what their release relies on, and released.
struct Reading {
    int32_t result;
    std::string dump;  // "result <code>", then the records' dump
};
Reading Read(const std::string &resultText);

// Compares the dump with the golden file tests/cases/<golden>
// (ExpectGoldenText, cases.h).
void ExpectGolden(const Reading &reading, const std::string &golden);

}  // namespace veldir_test

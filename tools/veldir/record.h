// Copies of the library's result records that outlive the result callback.
//
// A record handed to a result callback is valid only during that call, so the
// client copies every non-NULL field (with the field's name in the public
// header) and every resource into a Record of its own before it returns.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veldir.h"

namespace veldir_cli {

// One non-NULL text field: its name as in include/veldir.h, and its value.
using Field = std::pair<const char *, std::string>;

struct Resource {
    std::vector<Field> fields;  // "url" first when present, then the attributes

    const std::string *Get(std::string_view name) const;
};

struct Record {
    int type = 0;               // BRO_TYPE_*
    std::vector<Field> fields;  // base record first, then each layer in header order
    std::vector<Resource> resources;

    const std::string *Get(std::string_view name) const;
    std::string_view Text(std::string_view name) const;  // "" when absent
    bool IsContainer() const { return type == BRO_TYPE_CONTAINER; }
};

// The record kind's name in the client's output ("music_track"), or
// "unknown" for a code the library does not define.
const char *TypeName(int type);

// Copies one element of a result list. An element with an unknown type code
// keeps the code and gets no fields, since its layout is not known.
Record CopyRecord(const BrowseResultObject &element);

// Copies a whole result list, in order.
std::vector<Record> CopyList(const BrowseResultObject *head);

}  // namespace veldir_cli

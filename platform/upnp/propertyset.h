// The property set of a ContentDirectory NOTIFY: what changed, read from
// SystemUpdateID, ContainerUpdateIDs and, of ContentDirectory:3, LastChange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vupnp {

// One container and its update id, as ContainerUpdateIDs writes them
// ("id,value,id,value"; a comma inside an id escaped with a backslash).
using ContainerUpdate = std::pair<std::string, std::string>;

struct PropertySet {
    bool changed = false;  // SystemUpdateID, ContainerUpdateIDs or LastChange was there
    std::optional<uint32_t> system_update_id;
    // The pairs of ContainerUpdateIDs, then the containers LastChange's
    // entries name that it does not (each objMod its object, each objAdd and
    // objDel the parent), each once with the highest updateID given.
    std::vector<ContainerUpdate> containers;
};

// Reads a NOTIFY body: a propertyset element (any prefix) of property
// elements, each holding variables. Nothing when the body is no well-formed
// property set. A variable whose value cannot be read still counts as a
// change; LastChange's highest updateID stands for SystemUpdateID when the
// set has none (it is the SystemUpdateID of that change).
std::optional<PropertySet> ReadPropertySet(std::string_view body);

// The pairs of a ContainerUpdateIDs value; an id without its value is left
// out.
std::vector<ContainerUpdate> SplitContainerUpdateIds(std::string_view text);
// The value again from pairs.
std::string JoinContainerUpdateIds(const std::vector<ContainerUpdate> &pairs);

}  // namespace vupnp

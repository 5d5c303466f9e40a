// What the application has yet to hear of one device's content, between the
// network thread, which merges each change a NOTIFY brings, and the dispatch
// thread, which takes them all at once when it makes the callback. At most
// one callback per device waits on the dispatch thread: while one waits,
// later changes join it, so that a flood of NOTIFYs and a slow application
// cannot pile up callbacks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "propertyset.h"

namespace vupnp {

// Longest ContainerUpdateIDs text a notice carries. Changes that would make
// it longer replace it with the newest change's own containers.
constexpr size_t kMaxContainerText = 64 * 1024;

// One notice as the application gets it.
struct ContentNotice {
    uint32_t system_update_id = 0;  // the latest heard; 0 until one is
    std::string containers;         // ContainerUpdateIDs text; "" when none
};

class ContentBox {
  public:
    // The network thread: joins a change; true when no callback waits for
    // it yet, so that the caller has one made.
    bool Merge(std::optional<uint32_t> system_update_id,
               const std::vector<ContainerUpdate> &containers);
    // The dispatch thread: what has changed since the last Take.
    ContentNotice Take();

  private:
    // Joins one container; false when the text would pass its bound.
    bool Add(const ContainerUpdate &pair);
    size_t Grown(const std::vector<ContainerUpdate> &containers) const;

    std::mutex mu_;
    bool waiting_ = false;
    uint32_t system_update_id_ = 0;
    std::vector<ContainerUpdate> containers_;  // in the order first named
    std::map<std::string, size_t> index_;      // of containers_, by id
    size_t text_bytes_ = 0;                    // of containers_ as joined
};

}  // namespace vupnp

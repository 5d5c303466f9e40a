// `veldir watch`: the content changes a server reports through the
// library's device notices, one line each, for a person or as JSON Lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace veldir_cli {

struct ContainerChange {
    std::string id;         // unescaped
    std::string update_id;  // as the server wrote it
};

struct ContentChange {
    std::chrono::system_clock::time_point time;  // when the library told it
    std::string udn;
    uint32_t system_update_id = 0;
    std::vector<ContainerChange> containers;
};

// The containers of a ContainerUpdateIDs text ("id,value,id,value", a comma
// or backslash inside an id escaped with a backslash); an id without its
// value is left out.
std::vector<ContainerChange> ParseContainerUpdates(std::string_view text);

// "2026-12-25 20:42:49  SystemUpdateID 92  0=92, music=88" (or "no
// containers named"), local time, the ids made safe for a terminal.
std::string ChangeLine(const ContentChange &change);
// {"event": "changed", "time": "2026-12-25T19:42:49.123Z", "udn",
//  "systemUpdateID": 92, "containers": [{"id": "0", "updateID": 92}, ...]};
// an update id that is no number stays text.
nlohmann::ordered_json ChangeJson(const ContentChange &change);

// The server left (added false) or came back: "2026-12-25 20:42:49  left the
// network", or {"event": "removed" or "added", "time", "udn"}.
std::string PresenceLine(bool added, std::chrono::system_clock::time_point time);
nlohmann::ordered_json PresenceJson(bool added, const std::string &udn,
                                    std::chrono::system_clock::time_point time);

}  // namespace veldir_cli

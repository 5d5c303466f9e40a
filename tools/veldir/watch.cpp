/*
 * Turns a server's content and presence notices into either a line of text for a person or a JSON
 * object. Raw container text goes through ParseContainerUpdates first, and the resulting pairs
 * travel in a ContentChange to ChangeLine or ChangeJson. Both forms build their times on Format,
 * local for text and UTC for JSON. Nothing here prints or keeps state between calls; the caller
 * writes out what is returned.
 */
#include "watch.h"

#include <ctime>

#include "output.h"

namespace veldir_cli {
namespace {

// "2026-12-25 20:42:49" in local time, or "2026-12-25T19:42:49" in UTC.
std::string Format(std::chrono::system_clock::time_point at, bool utc) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
    if (utc)
        gmtime_r(&seconds, &parts);
    else
        localtime_r(&seconds, &parts);
    char text[64];
    const size_t n = utc ? strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts)
                         : strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(text, n);
}

std::string JsonTime(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // Format stops at whole seconds, so only the remainder is needed here: 1500123 ms leaves 123,
    // written as ".123" before the "Z".
    const auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count() % 1000;
    char fraction[8];
    snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms));
    return Format(at, true) + fraction + "Z";
}

std::string LocalTime(std::chrono::system_clock::time_point at) {
    return Format(at, false);
}

bool IsNumber(const std::string &text) {
    // The length and digit tests come first because stoull throws on empty or oversized text. Ten
    // digits can still exceed 32 bits: 4294967295 passes, 4294967296 does not.
    return !text.empty() && text.size() <= 10 &&
           text.find_first_not_of("0123456789") == std::string::npos &&
           std::stoull(text) <= UINT32_MAX;
}

}  // namespace

std::vector<ContainerChange> ParseContainerUpdates(std::string_view text) {
    // Starts with one empty field so that back() is valid from the first character.
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < text.size(); ++i) {
        // An escaped character is taken literally, so "a\,b,5" yields "a,b" and "5". A backslash
        // at the very end stays as itself.
        if (text[i] == '\\' && i + 1 < text.size())
            fields.back() += text[++i];
        else if (text[i] == ',')
            fields.emplace_back();
        else
            fields.back() += text[i];
    }
    std::vector<ContainerChange> out;
    for (size_t i = 0; i + 1 < fields.size(); i += 2)
        out.push_back({std::move(fields[i]), std::move(fields[i + 1])});
    return out;
}

std::string ChangeLine(const ContentChange &change) {
    std::string line = LocalTime(change.time) + "  SystemUpdateID " +
                       std::to_string(change.system_update_id) + "  ";
    if (change.containers.empty()) return line + "no containers named";
    for (size_t i = 0; i < change.containers.size(); ++i)
        line += (i == 0 ? "" : ", ") + Printable(change.containers[i].id) + "=" +
                Printable(change.containers[i].update_id);
    return line;
}

nlohmann::ordered_json ChangeJson(const ContentChange &change) {
    nlohmann::ordered_json line;
    line["event"] = "changed";
    line["time"] = JsonTime(change.time);
    line["udn"] = change.udn;
    line["systemUpdateID"] = change.system_update_id;
    // Set before the loop so that a change naming no containers still carries an empty array.
    line["containers"] = nlohmann::ordered_json::array();
    for (const ContainerChange &c : change.containers) {
        nlohmann::ordered_json entry;
        entry["id"] = c.id;
        if (IsNumber(c.update_id))
            entry["updateID"] = std::stoul(c.update_id);
        else
            entry["updateID"] = c.update_id;
        line["containers"].push_back(std::move(entry));
    }
    return line;
}

std::string PresenceLine(bool added, std::chrono::system_clock::time_point time) {
    return LocalTime(time) + (added ? "  back on the network" : "  left the network");
}

nlohmann::ordered_json PresenceJson(bool added, const std::string &udn,
                                    std::chrono::system_clock::time_point time) {
    nlohmann::ordered_json line;
    line["event"] = added ? "added" : "removed";
    line["time"] = JsonTime(time);
    line["udn"] = udn;
    return line;
}

}  // namespace veldir_cli

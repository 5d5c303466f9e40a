#include "stack_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace stack_test {

static const std::string kDataDir = std::string(VELDIR_SOURCE_DIR) + "/tests/stack/data/";

std::string ReadData(const std::string &relative) {
    std::ifstream in(kDataDir + relative, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read tests/stack/data/" << relative;
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> ListData(const std::string &folder, const std::string &suffix) {
    std::vector<std::string> out;
    for (const auto &entry : std::filesystem::directory_iterator(kDataDir + folder)) {
        std::string name = entry.path().filename().string();
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(folder + "/" + name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Captured> SplitCapture(const std::string &text) {
    static const std::regex header(R"(=== \+[0-9.]+ s from ([0-9.:]+) \(([0-9]+) bytes\)[^\n]*\n)");
    std::vector<Captured> out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), header);
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        size_t at = static_cast<size_t>(it->position() + it->length());
        size_t length = std::stoul((*it)[2].str());
        out.push_back({(*it)[1].str(), text.substr(at, length)});
    }
    return out;
}

std::string HttpBody(const std::string &raw) {
    size_t at = raw.find("\r\n\r\n");
    if (at != std::string::npos) return raw.substr(at + 4);
    at = raw.find("\n\n");
    return at == std::string::npos ? std::string() : raw.substr(at + 2);
}

long HttpStatus(const std::string &raw) {
    size_t space = raw.find(' ');
    return space == std::string::npos ? 0 : std::stol(raw.substr(space + 1, 3));
}

}  // namespace stack_test

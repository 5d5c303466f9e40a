#include "cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace veldir_test {

namespace fs = std::filesystem;

namespace {

const fs::path kCases = fs::path(VELDIR_SOURCE_DIR) / "tests/cases";

bool EndsWith(const std::string &text, const std::string &suffix) {
    // The size test comes first because the subtraction would wrap for a shorter text.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// same-bytes.txt: path read -> path kept, both relative to tests/cases.
const std::map<std::string, std::string> &SameBytes() {
    static const std::map<std::string, std::string> index = [] {
        std::map<std::string, std::string> out;
        std::ifstream in(kCases / "same-bytes.txt");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream words(line);
            std::string read, kept;
            // Words split at whitespace, so paths cannot contain spaces. A line with one word is
            // skipped, and a repeated first path takes the last entry.
            if (words >> read >> kept) out[read] = kept;
        }
        return out;
    }();
    return index;
}

}  // namespace

fs::path CasePath(const std::string &relative) {
    auto it = SameBytes().find(relative);
    return kCases / (it != SameBytes().end() ? it->second : relative);
}

std::string ReadCase(const std::string &relative) {
    std::ifstream in(CasePath(relative), std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read tests/cases/" << relative;
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> ListCases(const std::string &folder, const std::string &suffix) {
    std::vector<std::string> out;
    // With an error code, a missing folder gives an empty range instead of throwing.
    std::error_code none;  // a folder may hold only files kept elsewhere
    for (const auto &entry : fs::directory_iterator(kCases / folder, none)) {
        const std::string name = entry.path().filename().string();
        if (EndsWith(name, suffix)) out.push_back(folder + "/" + name);
    }
    for (const auto &[read, kept] : SameBytes()) {
        // Only direct children match, so folder needs no trailing slash.
        if (fs::path(read).parent_path() == fs::path(folder) && EndsWith(read, suffix))
            out.push_back(read);
    }
    // Directory order is unspecified.
    std::sort(out.begin(), out.end());
    return out;
}

void ExpectGoldenText(const std::string &text, const std::string &golden) {
    const fs::path path = CasePath(golden);
    if (const char *update = std::getenv("VELDIR_UPDATE_GOLDEN"); update && *update == '1') {
        // For an indexed golden this overwrites the shared file, changing every path mapped to it.
        std::ofstream(path, std::ios::binary) << text;
        GTEST_SKIP() << "wrote " << path;
    }
    ASSERT_TRUE(fs::exists(path)) << path << " is missing";
    EXPECT_EQ(text, ReadCase(golden)) << "against " << golden;
}

}  // namespace veldir_test

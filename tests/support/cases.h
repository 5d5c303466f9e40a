// The data files of tests/cases: the captures of real servers, the reader's
// cases and the golden dumps. A file whose bytes another file there holds
// already is kept once and named in tests/cases/same-bytes.txt; these read and
// list it as if it stood in its folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace veldir_test {

// The file that holds the bytes of tests/cases/<relative>: that file itself,
// or the one same-bytes.txt names for it.
std::filesystem::path CasePath(const std::string &relative);

// The bytes of tests/cases/<relative>; fails the test when there is no such file.
std::string ReadCase(const std::string &relative);

// The files of tests/cases/<folder> whose names end in suffix, those kept
// elsewhere included, sorted, as paths relative to tests/cases.
std::vector<std::string> ListCases(const std::string &folder, const std::string &suffix);

// Compares text with the golden file tests/cases/<golden>. With
// VELDIR_UPDATE_GOLDEN=1 in the environment it writes the file instead, and
// skips the test (review the files before committing them).
void ExpectGoldenText(const std::string &text, const std::string &golden);

}  // namespace veldir_test

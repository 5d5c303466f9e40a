// Shared helpers of the library's tests: leak checks through the tracking
// allocator, and reading files of the corpus beside the repository.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

#include "xml_escape.h"

namespace veldir_test {

// Live blocks of the tracking allocator, listed by tag, for failure messages.
std::string LiveBlocks();

// Checks at the end of every test that the test released all it allocated.
class LeakChecked : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

  private:
    size_t blocks_at_start_ = 0;
};

// A file of the repository (path relative to its root).
std::string ReadRepoFile(const std::string &relative);
// A file of ../shared (path relative to it), or nothing when it is absent;
// tests that need it skip with a message saying so.
std::optional<std::string> ReadSharedFile(const std::string &relative);

}  // namespace veldir_test

#define VELDIR_SHARED_OR_SKIP(var, relative)                                         \
    auto var##_opt = ::veldir_test::ReadSharedFile(relative);                        \
    if (!var##_opt) GTEST_SKIP() << "../shared/" << (relative) << " is not present"; \
    std::string var = *var##_opt

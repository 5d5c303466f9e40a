// The fixture of the tests that run on one kind of real server, and the
// name each such test takes from its kind ("Servers/ServerTest.X/rygel").
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "servers.h"
#include "test_support.h"

namespace veldir_it {

// Skipped, with the line that ctest reads, where servers of this kind cannot
// run here. A fixture that derives from it returns from its own SetUp when
// IsSkipped().
class ServerKindTest : public veldir_test::LeakChecked,
                       public ::testing::WithParamInterface<ServerKind> {
  protected:
    void SetUp() override {
        LeakChecked::SetUp();
        std::string why = WhyNotRunnable(GetParam());
        if (!why.empty()) {
            printf("veldir-integration: %s, so its tests are skipped\n", why.c_str());
            GTEST_SKIP() << why;
        }
    }
};

inline std::string KindParamName(const ::testing::TestParamInfo<ServerKind> &param) {
    return KindName(param.param);
}

}  // namespace veldir_it

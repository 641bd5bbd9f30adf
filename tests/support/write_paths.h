// Tests that run once on each asynchronous write path of the platform (the completion ring and
// the I/O thread). Derive the suite from CBothWritePathsTest and instantiate it with
//   INSTANTIATE_TEST_SUITE_P(BothPaths, Suite, test::BothWritePaths(), test::WritePathName);
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace zyr {
namespace test {

class CBothWritePathsTest : public ::testing::TestWithParam<platform::EAsyncWritePath> {
 protected:
  void SetUp() override {
    if (!platform::SelectThisThreadAsyncWritePath(GetParam()))
      GTEST_SKIP() << "this asynchronous write path is not available here (io_uring refused)";
  }
};

inline auto BothWritePaths() {
  return ::testing::Values(platform::EAsyncWritePath::kIoUring,
                           platform::EAsyncWritePath::kIoThread);
}

inline std::string WritePathName(const ::testing::TestParamInfo<platform::EAsyncWritePath>& info) {
  return info.param == platform::EAsyncWritePath::kIoUring ? "IoUring" : "IoThread";
}

}  // namespace test
}  // namespace zyr

#pragma once
// Points the runtime search at the CPU library the setup script installs.
#include <cstdlib>
#include <filesystem>

namespace bnk::test {

inline bool use_test_runtime() {
    if (!std::filesystem::is_regular_file(BNK_TEST_ORT)) return false;
    ::setenv("ORT_DYLIB_PATH", BNK_TEST_ORT, 1);
    return true;
}

}  // namespace bnk::test

#define NEED_RUNTIME() \
    if (!bnk::test::use_test_runtime()) GTEST_SKIP() << "ONNX Runtime is not installed (scripts/setup installs it)"

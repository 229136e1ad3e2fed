#pragma once
// Shared by the settings tests: a capturing logger installed once for the whole
// binary, and a scratch folder per test with HOME and XDG_CONFIG_HOME pointed into it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/log_core.hpp"

namespace bnk::settings::test {

struct LogRecord {
    bnk::log::Level level;
    std::string target;
    std::string message;
};

// Records logged since the last clear_log().
std::vector<LogRecord> logged();
void clear_log();

std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path root;  // holds home/ and dir
    std::filesystem::path dir;   // an empty folder for the test's files
};

}  // namespace bnk::settings::test

#pragma once
// Collects the process's log records for tests (installed once per test program).
#include <string>
#include <vector>

namespace bnk::test {

struct LogLine {
    std::string level;  // "WARN", "INFO", ...
    std::string target;
    std::string message;
};

// Installs the collecting logger at debug level (first call) and clears what it holds.
void capture_logs();
std::vector<LogLine> logged();
// Messages that start with `prefix`, in order.
std::vector<std::string> logged_starting(const std::string& prefix);

}  // namespace bnk::test

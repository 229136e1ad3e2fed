/*
 * Keeps log records in one list behind a mutex, outside the logger object, so the test's functions
 * can read it after the logger has been handed over to the log core.
 */
#include "log_capture.hpp"

#include <memory>
#include <mutex>

#include "log/log_core.hpp"

namespace bnk::test {

namespace {

std::mutex g_m;
std::vector<LogLine> g_lines;

class Collector final : public log::Logger {
public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(log::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard g(g_m);
        g_lines.push_back({std::string(log::level_name(level)), std::string(target), std::string(message)});
    }
    void flush() override {}
};

}  // namespace

void capture_logs() {
    // The static local makes the install run once; later calls only clear the list.
    static const bool installed = log::install(std::make_unique<Collector>(), log::Level::Debug);
    (void)installed;
    std::lock_guard g(g_m);
    g_lines.clear();
}

std::vector<LogLine> logged() {
    std::lock_guard g(g_m);
    // Returns a copy, so callers can walk it while other threads go on logging.
    return g_lines;
}

std::vector<std::string> logged_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : logged())
        if (l.message.starts_with(prefix)) out.push_back(l.message);
    return out;
}

}  // namespace bnk::test

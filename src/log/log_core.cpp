#include "log/log_core.hpp"

#include <atomic>

namespace bnk::log {

std::atomic<std::uint8_t> g_max_level{0};

namespace {
std::atomic<Logger*> g_logger{nullptr};
}

bool install(std::unique_ptr<Logger> logger, Level max_level) {
    Logger* expected = nullptr;
    Logger* raw = logger.get();
    if (!g_logger.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) return false;
    logger.release();  // lives until the process ends
    g_max_level.store(static_cast<std::uint8_t>(max_level), std::memory_order_release);
    return true;
}

Logger* installed() { return g_logger.load(std::memory_order_acquire); }

bool enabled(Level level, std::string_view target) {
    if (!level_passes(level)) return false;
    Logger* l = installed();
    return l && l->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (Logger* l = installed()) l->log(level, target, message);
}

void flush() {
    if (Logger* l = installed()) l->flush();
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        default: return "OFF";
    }
}

}  // namespace bnk::log

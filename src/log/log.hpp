#pragma once
// The process-wide logging facility: a record has a level, a target (the module path
// under brannock_lib, written verbatim) and a message.
//
//   bnk::log::info("brannock_lib::engine::stream", "engine: started on {}", name);
//
// Records go nowhere until init_file_logging (crash/logging.hpp) or init_console_logging
// has installed the logger.
#include <fmt/core.h>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace bnk::log {

// Most severe first; Off drops everything.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Records more verbose than this are dropped before they reach the logger.
extern std::atomic<std::uint8_t> g_max_level;

inline bool level_passes(Level level) {
    return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// The installed logger's decision on level and target alone.
bool enabled(Level level, std::string_view target);

// Hands one record to the installed logger (no-op when none is installed).
void write(Level level, std::string_view target, std::string_view message);

// Waits until a file write in progress has finished.
void flush();

template <class... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!level_passes(level)) return;
    write(level, target, fmt::vformat(f, fmt::make_format_args(args...)));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace bnk::log

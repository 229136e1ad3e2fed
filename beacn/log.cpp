/*
 * Keeps one process-wide log sink behind a mutex and hands each message to it.
 */
#include "beacn/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace beacn {
namespace {
std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}
// Read or replaced only with sink_mutex() held.
std::shared_ptr<LogSink>& sink_slot() {
    static std::shared_ptr<LogSink> s;
    return s;
}
const char* level_text(LogLevel l) {
    switch (l) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Trace: return "TRACE";
    }
    return "?";
}
}  // namespace

void set_log_sink(LogSink sink) {
    auto p = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(sink_mutex());
    sink_slot() = std::move(p);
}

LogSink stderr_log_sink() {
    return [](LogLevel l, std::string_view target, std::string_view text) {
        // The line is built first and written with one call, rather than pieced together from
        // several writes.
        std::string line = std::string(level_text(l)) + " " + std::string(target) + ": " + std::string(text) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    };
}

void log(LogLevel level, std::string_view target, std::string_view text) {
    std::shared_ptr<LogSink> s;
    {
        std::lock_guard lock(sink_mutex());
        // The sink runs after the lock is released, so it may itself call log(); the copied
        // pointer keeps it alive if another thread replaces it meanwhile.
        s = sink_slot();
    }
    if (s) (*s)(level, target, text);
}

}  // namespace beacn

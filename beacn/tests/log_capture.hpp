/*
 * Takes over the library's log sink and stores the lines under a lock, so a test can read what
 * another thread logs. Keep one alive at a time, as its end clears the sink.
 */
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "beacn/log.hpp"

// Collects the library's log lines while in scope.
class LogCapture {
public:
    struct Line {
        beacn::LogLevel level;
        std::string target;
        std::string text;
    };
    LogCapture() {
        beacn::set_log_sink([this](beacn::LogLevel l, std::string_view t, std::string_view s) {
            std::lock_guard lock(m_);
            // The views are copied, since their text may not outlive the call.
            lines_.push_back(Line{l, std::string(t), std::string(s)});
        });
    }
    ~LogCapture() { beacn::set_log_sink({}); }
    std::vector<Line> lines() const {
        std::lock_guard lock(m_);
        // A copy, so callers loop without holding the lock.
        return lines_;
    }
    std::vector<std::string> texts(beacn::LogLevel level) const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.level == level) out.push_back(l.text);
        return out;
    }
    // Matches the whole line, not a part of it.
    bool has(const std::string& text) const {
        for (const auto& l : lines())
            if (l.text == text) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(m_);
        lines_.clear();
    }

private:
    mutable std::mutex m_;
    std::vector<Line> lines_;
};

#pragma once
// The installed logger behind bnk::log (log/log.hpp). Exactly one logger is
// installed per process; the first installation wins.
#include <memory>
#include <string_view>

#include "log/log.hpp"

namespace bnk::log {

class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(Level level, std::string_view target, std::string_view message) = 0;
    virtual void flush() = 0;
};

// Installs `logger` and sets the maximum level, unless a logger is already installed:
// then `logger` is dropped and the maximum level stays. Returns whether it took effect.
bool install(std::unique_ptr<Logger> logger, Level max_level);

// The installed logger, or null. Stays valid until the process ends.
Logger* installed();

// Level names as lines show them: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

}  // namespace bnk::log

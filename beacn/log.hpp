#pragma once
// A small log hook so the library needs no logging framework of its own.
// Nothing is written unless the user installs a sink.
#include <functional>
#include <string_view>

namespace beacn {

enum class LogLevel : unsigned char { Error, Warn, Info, Debug, Trace };

using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view text)>;

// Installs the sink (an empty function switches logging off). Thread-safe.
void set_log_sink(LogSink sink);
// A sink that writes "LEVEL target: text" lines to standard error.
LogSink stderr_log_sink();

void log(LogLevel level, std::string_view target, std::string_view text);

}  // namespace beacn

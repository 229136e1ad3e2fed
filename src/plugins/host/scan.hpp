#pragma once
// Scan mode: examines one plug-in file (or the internal list) and writes one line.
#include "plugins/host/rack.hpp"

#include <string>

namespace bnk::plugins::host {

enum class ScanKind { Internal, Vst3, Clap, NotScannable };

ScanKind classify_scan_path(const std::string& path);

// Writes the scan line through `emit`; the exit code is 0, or kExitScanError after a
// "scanError" line.
int run_scan(const std::string& path, const EmitLine& emit);

}  // namespace bnk::plugins::host

#pragma once
// Scan progress (ScanStatus), the standard plug-in folders of this system and the
// catalogue of every scanned plug-in class.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugins/config.hpp"

namespace bnk::json {
class Writer;
class TreeWriter;
}

namespace bnk::plugins {

struct ScanStatus {
    bool running = false;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::optional<std::string> current;
    std::uint64_t scanned = 0;
    std::uint64_t found = 0;
    std::uint64_t blocked = 0;
    bool operator==(const ScanStatus&) const = default;
};

// The object the scan commands answer and the plug-in state carries.
void write_scan_status(json::Writer& w, const ScanStatus& s);
void write_scan_status(json::TreeWriter& w, const ScanStatus& s);

// The standard VST3 folders (~/.vst3, /usr/lib/vst3, /usr/local/lib/vst3 and their lib64
// forms), then the folders of $CLAP_PATH and the standard CLAP folders (~/.clap,
// /usr/lib/clap, ...); the home ones only when the home folder is known.
std::vector<std::string> default_plugin_folders();

// Every class of every entry, sorted stably by vendor, then name (lower-cased first,
// then bytewise).
std::vector<ScannedClass> build_catalog(const std::vector<CacheEntry>& entries);

}  // namespace bnk::plugins

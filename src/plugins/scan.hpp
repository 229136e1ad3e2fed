#pragma once
// Scanning plug-in folders into the scan cache, one short-lived host child per file.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plugins/mod.hpp"

namespace bnk::plugins {

// What one scan child made of a file.
struct ScanOutcome {
    enum class Kind { Classes, Error, Crash, Hang };
    Kind kind = Kind::Classes;
    std::vector<ScannedClass> classes;
    std::vector<Skipped> skipped;
    std::string text;  // the error or crash text
};

// The file whose size and time decide whether a cache entry is reused: a VST3 bundle's
// module for this machine's architecture, otherwise the path itself.
std::filesystem::path measured_file(const std::string& path);
// Appends the VST3 and CLAP candidates under `folder` (it and six levels below it): a
// ".vst3" entry is taken whole, a ".clap" folder is searched, a ".clap" file taken.
void collect_plugin_files(const std::filesystem::path& folder, int depth, std::vector<std::string>& out);
// Lets a host child describe one file; it is killed when it has not answered in `limit`.
ScanOutcome scan_plugin_file(const std::filesystem::path& host_exe, const std::string& path,
                             std::chrono::milliseconds limit);
// The scan thread's body: every file in order, then the cache, the blocklist and the
// final events.
void update_scan_cache(std::vector<std::string> files, const std::shared_ptr<PluginManager>& m, bool full, bool retry);
// Stores the status and sends it as "plugins:scan".
void publish_scan_status(PluginManager& m, const ScanStatus& s);
nlohmann::json scan_status_value(const ScanStatus& s);

}  // namespace bnk::plugins

#pragma once
// The plug-in configuration (plugins.json: the three racks, extra folders, the
// blocklist, the next slot key) and the scan cache (plugin-cache.json): the records,
// their strict readers (one bad member and the whole file counts as unusable), their
// writers, and the normalisation that every configuration passes before use.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/host/protocol.hpp"

namespace bnk::json {
class Writer;
class TreeWriter;
}  // namespace bnk::json

namespace bnk::plugins {

inline constexpr std::string_view kPluginsLog = "brannock_lib::plugins";
inline constexpr const char* kPluginsFile = "plugins.json";
inline constexpr const char* kCacheFile = "plugin-cache.json";

inline constexpr std::size_t kRacks = 3;
inline constexpr std::size_t kMaxSlots = 8;
// Rack index to name: 0 micPre, 1 micPost, 2 speakers.
inline constexpr std::array<std::string_view, kRacks> kRackNames = {"micPre", "micPost", "speakers"};

struct Slot {
    std::uint32_t key = 0;
    std::string kind;
    std::string path;
    std::string uid;
    std::string name;
    std::string vendor;
    bool bypass = false;
    std::string fold = "sum";
    std::optional<std::string> state;
    std::optional<std::string> disabled;
    bool operator==(const Slot&) const = default;
};

struct Rack {
    bool bypass = false;
    std::string mode = "same";
    float budgetMs = 2.0f;
    std::vector<Slot> slots;
    bool operator==(const Rack&) const = default;
};

struct Racks {
    Rack micPre;
    Rack micPost;
    Rack speakers;
    Rack& at(std::size_t index) { return index == 0 ? micPre : index == 1 ? micPost : speakers; }
    const Rack& at(std::size_t index) const { return index == 0 ? micPre : index == 1 ? micPost : speakers; }
    bool operator==(const Racks&) const = default;
};

struct Blocked {
    std::string path;
    std::string reason;
    std::string at;
    bool operator==(const Blocked&) const = default;
};

struct PluginsConfig {
    std::uint32_t version = 1;
    Racks racks;
    std::vector<std::string> folders;
    std::vector<Blocked> blocklist;
    std::uint32_t nextKey = 1;
    bool operator==(const PluginsConfig&) const = default;
};

using ScannedClass = host::ScannedClass;
using Skipped = host::Skipped;

struct CacheEntry {
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
    std::vector<ScannedClass> classes;
    std::vector<Skipped> skipped;
    std::optional<std::string> error;
};

struct ScanCache {
    std::vector<CacheEntry> entries;
    std::optional<std::string> scannedAt;
};

// ---- reading ---------------------------------------------------------------------

// The configuration in plugins.json text, or the first fault that makes it unusable.
Result<PluginsConfig> parse_plugins_config(std::string_view text);
Result<ScanCache> parse_scan_cache(std::string_view text);
// One class of a scan child's answer (every member present and of its type).
Result<ScannedClass> read_scanned_class(const nlohmann::json& value);
// A scene's or snapshot's slot list (the same slot reader).
Result<std::vector<Slot>> slot_list_from_value(const nlohmann::json& value);

// Never fails: defaults when the file is missing or unusable. An unusable file is first
// renamed to "plugins.json.corrupt-<UTC stamp>", so that the next save cannot erase
// the user's racks.
PluginsConfig load_plugins_config(const std::filesystem::path& data_folder);
// Never fails: the empty cache when the file is missing or unusable.
ScanCache load_scan_cache(const std::filesystem::path& data_folder);

// ---- writing ---------------------------------------------------------------------

// A slot list as a value (state and disabled left out when absent).
nlohmann::json slot_list_to_value(const std::vector<Slot>& slots);

// The member value "blocklist": each entry's path, reason and time.
void write_blocklist(json::Writer& w, const std::vector<Blocked>& blocklist);
void write_blocklist(json::TreeWriter& w, const std::vector<Blocked>& blocklist);
// plugins.json and plugin-cache.json in their file form.
std::string plugins_config_text(const PluginsConfig& config);
std::string scan_cache_text(const ScanCache& cache);

// ---- normalisation ---------------------------------------------------------------

// Known modes and budgets in range, at most eight slots with kind, path, a known fold
// and keys unique over all racks, nextKey above every key, no blank or repeated
// neighbouring folders. In place; never fails.
void normalize_plugins_config(PluginsConfig& config);

// budgetMs × 1000 as whole microseconds, saturating (negative and NaN give 0).
std::uint32_t budget_us(float budget_ms);

}  // namespace bnk::plugins

#pragma once
// The render cache: per step, the key of its last run and that run's report, kept in
// ".work/cache.json". A step whose key is unchanged and whose files are still there is
// reused. Any problem with the file only means the steps run again.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::sing::render {

inline constexpr int kRenderCacheVersion = 1;
inline constexpr std::string_view kCacheFile = "cache.json";

struct RenderCacheEntry {
    std::string key;
    nlohmann::json report;
};

struct Cache {
    std::map<std::string, RenderCacheEntry> steps;  // byte-wise order of the step id
};

// The cache of a work folder; empty when the file is missing or unusable.
Cache read_render_cache(const std::filesystem::path& work);
// The cache from the file's text, or nothing when it is not a usable cache.
std::optional<Cache> parse_render_cache(std::string_view text);
// The file's text: pretty, two spaces, no newline at the end.
std::string render_cache_text(const Cache& cache);
// Writes the whole cache through "cache.json.tmp"; failures are dropped.
void write_render_cache(const Cache& cache, const std::filesystem::path& work);

// A copy of the stored report when the key matches and every output is a regular file.
std::optional<nlohmann::json> render_cache_lookup(const Cache& cache, std::string_view step, std::string_view key,
                                                  std::span<const std::filesystem::path> outputs);

// "<path>|<bytes>|<last write in ms since 1970>", with 0|0 when unreadable.
std::string file_fingerprint(const std::filesystem::path& path);
// 64-bit FNV-1a of the key text as 16 lowercase hex digits.
std::string render_step_key(std::string_view text);

// The output files of a step in the work folder.
std::vector<std::filesystem::path> step_outputs(const std::filesystem::path& work, std::string_view step);

}  // namespace bnk::sing::render

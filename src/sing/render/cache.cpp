#include "sing/render/cache.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "json/tree.hpp"
#include "json/writer.hpp"
#include "settings_files/files.hpp"
#include "sing/render/work.hpp"

namespace fs = std::filesystem;

namespace bnk::sing::render {

std::string render_step_key(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

std::string file_fingerprint(const fs::path& path) {
    std::uint64_t bytes = 0;
    std::uint64_t ms = 0;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec) {
        const auto written = fs::last_write_time(path, ec);
        if (!ec) {
            bytes = size;
            const auto sys = std::chrono::file_clock::to_sys(written);
            const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
            ms = since > 0 ? static_cast<std::uint64_t>(since) : 0;
        }
    }
    return settings::path_text(path) + "|" + std::to_string(bytes) + "|" + std::to_string(ms);
}

std::vector<fs::path> step_outputs(const fs::path& work, std::string_view step) {
    if (step == "clean") return {work / "clean.wav"};
    if (step == "tune") return {work / "tuned.wav"};
    if (step == "vocal") return {work / "vocal.wav"};
    if (step == "space") return {work / "space.wav"};
    if (step == "mix") return {work / "mix-pre.wav", work / "before-pre.wav"};
    if (step == "master") return {work / "mix.wav", work / "before.wav"};
    return {};
}

std::optional<Cache> parse_render_cache(std::string_view text) {
    if (!json::is_valid_utf8(text) || json::nesting_fault(text)) return std::nullopt;
    // The value tree keeps the last of repeated members, so repeats that make the file
    // unusable ("steps" at the top, "key" or "report" in an entry) are caught while parsing.
    std::vector<std::set<std::string>> open;  // keys seen per open container
    bool repeated = false;
    const auto cb = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
            case E::object_start:
            case E::array_start: open.emplace_back(); break;
            case E::object_end:
            case E::array_end:
                if (!open.empty()) open.pop_back();
                break;
            case E::key:
                if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) {
                    const std::size_t level = open.size();
                    const auto& k = parsed.get_ref<const std::string&>();
                    if ((level == 1 && k == "steps") || (level == 3 && (k == "key" || k == "report"))) repeated = true;
                }
                break;
            case E::value: break;
        }
        return true;
    };
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), cb, false);
    if (doc.is_discarded() || repeated || !doc.is_object()) return std::nullopt;
    const auto steps = doc.find("steps");
    if (steps == doc.end() || !steps->is_object()) return std::nullopt;
    Cache cache;
    for (auto& [id, entry] : steps->items()) {
        if (!entry.is_object()) return std::nullopt;
        const auto key = entry.find("key");
        const auto report = entry.find("report");
        if (key == entry.end() || !key->is_string() || report == entry.end()) return std::nullopt;
        cache.steps[id] = RenderCacheEntry{key->get<std::string>(), *report};
    }
    return cache;
}

Cache read_render_cache(const fs::path& work) {
    std::ifstream in(work / kCacheFile, std::ios::binary);
    if (!in) return {};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return {};
    auto cache = parse_render_cache(text);
    return cache ? std::move(*cache) : Cache{};
}

std::string render_cache_text(const Cache& cache) {
    // Entries keep "key" before "report", so the entry objects are written by hand.
    std::string out = "{\n  \"steps\": {";
    bool first = true;
    for (const auto& [id, entry] : cache.steps) {
        out += first ? "\n    " : ",\n    ";
        first = false;
        json::append_quoted(out, id);
        out += ": {\n      \"key\": ";
        json::append_quoted(out, entry.key);
        out += ",\n      \"report\": ";
        std::string report = json::dump(entry.report, json::Layout::Pretty);
        // Indent the nested value's lines to its depth.
        for (std::size_t i = 0; i < report.size(); ++i) {
            out += report[i];
            if (report[i] == '\n') out += "      ";
        }
        out += "\n    }";
    }
    out += first ? "}\n}" : "\n  }\n}";
    return out;
}

void write_render_cache(const Cache& cache, const fs::path& work) {
    const fs::path tmp = work / "cache.json.tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << render_cache_text(cache);
        out.flush();
        if (!out) return;
    }
    std::error_code ec;
    fs::rename(tmp, work / kCacheFile, ec);
}

std::optional<nlohmann::json> render_cache_lookup(const Cache& cache, std::string_view step, std::string_view key,
                                                  std::span<const fs::path> outputs) {
    const auto it = cache.steps.find(std::string(step));
    if (it == cache.steps.end() || it->second.key != key) return std::nullopt;
    for (const auto& p : outputs)
        if (!is_plain_file(p)) return std::nullopt;
    return it->second.report;
}

}  // namespace bnk::sing::render

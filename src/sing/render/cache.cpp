/*
 * Decides whether a render step may be skipped, and keeps what it reported last time. Text and a
 * file's state are reduced to short strings; render_cache_lookup compares a key with the stored
 * one and checks the files a step should have left. Reading goes from file to text to Cache, with
 * the record descriptors naming the members the JSON reader demands, and writing goes back through
 * a temporary file. Failures on either path are swallowed: the caller gets an empty cache or the
 * old file stays.
 */
#include "sing/render/cache.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "json/reader_map.hpp"
#include "json/tree.hpp"
#include "settings_files/files.hpp"
#include "sing/render/work.hpp"

namespace fs = std::filesystem;

namespace bnk::sing::render {

std::string render_step_key(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    // Bytes are taken as unsigned: a negative char would be sign-extended in the XOR and give
    // another hash for text beyond ASCII.
    for (const unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    // Sixteen digits and the terminator; the zero padding keeps the length the same for small
    // values.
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
            // Both values are set only after both calls succeed, so a failure of the time alone
            // also gives 0|0. A 2048-byte file written 1.5 s after the epoch ends in |2048|1500.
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
    // An unknown step has no outputs, and render_cache_lookup with an empty list then rests on the
    // key alone.
    return {};
}

// An entry needs both members; the steps are a map of them. Read from the text, where a
// repeated "steps", "key" or "report" makes the file unusable and a repeated step id
// keeps the later entry.
const json::RecordDesc<RenderCacheEntry>& record_descriptor(std::type_identity<RenderCacheEntry>) {
    static const json::FieldDesc<RenderCacheEntry> fields[] = {
        json::field<&RenderCacheEntry::key>("key", json::Presence::Required),
        json::field<&RenderCacheEntry::report>("report", json::Presence::Required),
    };
    static const json::RecordDesc<RenderCacheEntry> desc{"struct RenderCacheEntry", "",
                                                         [] { return RenderCacheEntry{}; }, fields,
                                                         json::Forms::ObjectOnly};
    return desc;
}

const json::RecordDesc<Cache>& record_descriptor(std::type_identity<Cache>) {
    static const json::FieldDesc<Cache> fields[] = {
        json::field<&Cache::steps>("steps", json::Presence::Required),
    };
    static const json::RecordDesc<Cache> desc{"struct Cache", "", [] { return Cache{}; }, fields,
                                              json::Forms::ObjectOnly};
    return desc;
}

std::optional<Cache> parse_render_cache(std::string_view text) {
    if (!json::is_valid_utf8(text) || json::nesting_fault(text)) return std::nullopt;
    auto cache = json::read_text_document<Cache>(text, [](json::TextReader& r) { return json::Codec<Cache>::text(r); });
    if (!cache) return std::nullopt;
    return std::move(*cache);
}

Cache read_render_cache(const fs::path& work) {
    std::ifstream in(work / kCacheFile, std::ios::binary);
    if (!in) return {};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return {};
    auto cache = parse_render_cache(text);
    return cache ? std::move(*cache) : Cache{};
}

std::string render_cache_text(const Cache& cache) { return json::record_text(cache, json::Layout::Pretty, 512); }

void write_render_cache(const Cache& cache, const fs::path& work) {
    const fs::path tmp = work / "cache.json.tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << render_cache_text(cache);
        // Buffered bytes may fail only when they reach the file, so the flush comes before the
        // check. On failure the rename is not reached and the previous cache stays in place.
        out.flush();
        if (!out) return;
    }
    // The stream is closed by the end of its block, before the rename. The error code overload
    // keeps a failed rename from throwing.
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

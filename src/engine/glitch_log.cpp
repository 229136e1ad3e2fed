#include "engine/glitch_log.hpp"

#include <chrono>

#include "platform/clock.hpp"

namespace bnk::engine::glitch {

namespace {
std::array<std::atomic<std::uint64_t>, kSources * kKinds> g_counts{};
std::array<std::atomic<std::uint64_t>, kRingEntries> g_ring{};
std::atomic<std::uint64_t> g_writes{0};
}  // namespace

std::string_view source_label(std::uint8_t source) {
    static constexpr std::array<std::string_view, kSources> labels = {
        "Microphone input", "Virtual mic output", "Monitor output", "Virtual speakers input", "Speakers output"};
    return source < kSources ? labels[source] : std::string_view{};
}

std::string_view kind_label(std::uint8_t kind) {
    static constexpr std::array<std::string_view, kKinds> labels = {"discontinuity", "underrun", "overflow",
                                                                     "late",          "overrun",  "pluginMiss"};
    return kind < kKinds ? labels[kind] : std::string_view{};
}

void record_glitch(std::uint8_t source, std::uint8_t kind) noexcept {
    if (source >= kSources || kind >= kKinds) return;
    g_counts[source * kKinds + kind].fetch_add(1, std::memory_order_relaxed);
    const auto since = platform::clock().system_now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    const std::uint64_t t = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    const std::uint64_t word = (t << 12) | 0x800u | (static_cast<std::uint64_t>(source) << 4) | kind;
    const std::uint64_t at = g_writes.fetch_add(1, std::memory_order_relaxed) % kRingEntries;
    g_ring[at].store(word, std::memory_order_relaxed);
}

std::uint64_t glitch_count(std::uint8_t source, std::uint8_t kind) noexcept {
    if (source >= kSources || kind >= kKinds) return 0;
    return g_counts[source * kKinds + kind].load(std::memory_order_relaxed);
}

std::uint64_t glitch_writes() noexcept { return g_writes.load(std::memory_order_relaxed); }

bool decode_glitch(std::uint64_t word, GlitchEntry& out) noexcept {
    if ((word & 0x800u) == 0) return false;
    out.unix_ms = word >> 12;
    out.source = static_cast<std::uint8_t>((word >> 4) & 0x7Fu);
    out.kind = static_cast<std::uint8_t>(word & 0xFu);
    return true;
}

std::vector<GlitchEntry> glitch_entries() {
    const std::uint64_t writes = glitch_writes();
    const std::uint64_t n = writes < kRingEntries ? writes : kRingEntries;
    std::vector<GlitchEntry> out;
    out.reserve(n);
    for (std::uint64_t i = writes - n; i < writes; ++i) {
        GlitchEntry e;
        if (decode_glitch(g_ring[i % kRingEntries].load(std::memory_order_relaxed), e)) out.push_back(e);
    }
    return out;
}

}  // namespace bnk::engine::glitch

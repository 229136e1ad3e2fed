#pragma once
// The process-wide glitch log: one counter per source and kind, and a ring of the most
// recent glitches with their times. Recording is a few atomic operations, so the audio
// threads call it straight from their block cycle.
#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

namespace bnk::engine::glitch {

inline constexpr std::uint8_t kSources = 5;
inline constexpr std::uint8_t kKinds = 6;
inline constexpr std::size_t kRingEntries = 2048;

// Sources: 0 "Microphone input", 1 "Virtual mic output", 2 "Monitor output",
// 3 "Virtual speakers input", 4 "Speakers output".
inline constexpr std::uint8_t kSourceInput = 0;
// Kinds: 0 "discontinuity", 1 "underrun", 2 "overflow", 3 "late", 4 "overrun", 5 "pluginMiss".
inline constexpr std::uint8_t kDiscontinuity = 0, kOverrun = 4, kPluginMiss = 5;

std::string_view source_label(std::uint8_t source);
std::string_view kind_label(std::uint8_t kind);

// Counts the glitch and stores (ms since the Unix epoch << 12) | 0x800 | (source << 4) | kind
// in the ring. Out-of-range sources or kinds are ignored. Lock- and allocation-free.
void record_glitch(std::uint8_t source, std::uint8_t kind) noexcept;

std::uint64_t glitch_count(std::uint8_t source, std::uint8_t kind) noexcept;
// Entries ever written (the ring holds the newest kRingEntries of them).
std::uint64_t glitch_writes() noexcept;

struct GlitchEntry {
    std::uint64_t unix_ms = 0;
    std::uint8_t source = 0;
    std::uint8_t kind = 0;
};
// The ring's valid entries, oldest first (a snapshot; not for the audio threads).
std::vector<GlitchEntry> glitch_entries();
// Decodes one ring word; false for an empty slot.
bool decode_glitch(std::uint64_t word, GlitchEntry& out) noexcept;

}  // namespace bnk::engine::glitch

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
inline constexpr std::uint8_t kSourceInput = 0, kSourceOutput = 1, kSourceMonitor = 2;
// Kinds: 0 "discontinuity", 1 "underrun", 2 "overflow", 3 "late", 4 "overrun", 5 "pluginMiss".
inline constexpr std::uint8_t kDiscontinuity = 0, kUnderrun = 1, kOverflow = 2, kLate = 3, kOverrun = 4,
                              kPluginMiss = 5;

std::string_view source_label(std::uint8_t source);
std::string_view kind_label(std::uint8_t kind);

// Slot word, from the top: 44 bits of ms since the Unix epoch, 8 bits of the ring lap
// the slot was written in (event number / kRingEntries, low bits), the written bit 0x800,
// 7 bits of source, 4 of kind. The lap lets a reader tell a slot whose writer has taken
// its number but not stored yet (it still holds the previous lap) from a fresh one.
std::uint64_t encode_glitch(std::uint64_t unix_ms, std::uint64_t event_number, std::uint8_t source,
                            std::uint8_t kind) noexcept;

// Counts the glitch, takes the next event number, then stores the slot word. Out-of-range
// sources or kinds are ignored. Lock- and allocation-free.
void record_glitch(std::uint8_t source, std::uint8_t kind) noexcept;
// The time an entry recorded now gets: ms since the Unix epoch (0 before it).
std::uint64_t glitch_now_ms() noexcept;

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
// Decodes one ring word; false for an empty slot or a source or kind out of range.
bool decode_glitch(std::uint64_t word, GlitchEntry& out) noexcept;
// The lap bits a word carries.
std::uint8_t glitch_lap(std::uint64_t word) noexcept;

struct GlitchRead {
    std::vector<GlitchEntry> events;  // ring order
    std::uint64_t cursor = 0;         // read up to here next time
    std::uint64_t skipped = 0;        // overwritten before they were read
};
// The events after `last`: at most the newest kRingEntries (the rest count as skipped).
// A slot still holding an older lap (its writer is between taking its number and
// storing) ends the read there, so the next read picks it up; a slot already holding a
// newer lap was overwritten and counts as skipped.
GlitchRead read_glitches_since(std::uint64_t last);

namespace detail {
// The ring's raw slots and cursor, for tests that stage a half-written slot.
std::atomic<std::uint64_t>& ring_slot(std::size_t index) noexcept;
std::atomic<std::uint64_t>& cursor() noexcept;
}  // namespace detail

}  // namespace bnk::engine::glitch

/*
 * Glitches from several threads are counted in a flat table and logged as single 64-bit words in a
 * fixed ring, without locks. A writer takes a global event number first and stores its word
 * second; the number picks both the slot and the lap stamped into the word. Readers walk event
 * numbers rather than slots and compare laps to tell a finished word from a pending or overwritten
 * one. A reader carries the returned cursor into its next call.
 */
#include "engine/glitch_log.hpp"

#include <chrono>

#include "platform/clock.hpp"

namespace bnk::engine::glitch {

namespace {
// One row of kKinds counters per source: source 2, kind 3 sits at 2 * 6 + 3 = 15 of 30.
std::array<std::atomic<std::uint64_t>, kSources * kKinds> g_counts{};
std::array<std::atomic<std::uint64_t>, kRingEntries> g_ring{};
// Both the total so far and the number the next event will take.
std::atomic<std::uint64_t> g_writes{0};

// Kind fills bits 0-3, source 4-10, this flag bit 11, the lap 12-19 and the time 20-63; the shifts
// must stay in step with the literals in encode_glitch and decode_glitch.
constexpr std::uint64_t kWritten = 0x800u;
constexpr unsigned kLapShift = 12;
constexpr unsigned kTimeShift = 20;
constexpr std::uint64_t kTimeMask = (std::uint64_t{1} << 44) - 1;

// Event 5000 is on lap 2 (slot 904). The value repeats after 256 laps, which is 524288 events.
std::uint8_t lap_of(std::uint64_t event_number) noexcept {
    return static_cast<std::uint8_t>((event_number / kRingEntries) & 0xFFu);
}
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

std::uint64_t encode_glitch(std::uint64_t unix_ms, std::uint64_t event_number, std::uint8_t source,
                            std::uint8_t kind) noexcept {
    // The masks keep an oversized field from spilling into its neighbour, above all source into
    // the written bit.
    return ((unix_ms & kTimeMask) << kTimeShift) | (static_cast<std::uint64_t>(lap_of(event_number)) << kLapShift) |
           kWritten | (static_cast<std::uint64_t>(source & 0x7Fu) << 4) | (kind & 0xFu);
}

std::uint64_t glitch_now_ms() noexcept {
    const auto since = platform::clock().system_now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void record_glitch(std::uint8_t source, std::uint8_t kind) noexcept {
    if (source >= kSources || kind >= kKinds) return;
    const std::uint64_t t = glitch_now_ms();
    g_counts[source * kKinds + kind].fetch_add(1, std::memory_order_relaxed);
    // The atomic increment gives concurrent writers different numbers, so two of them meet in one
    // slot only when they are whole laps apart.
    const std::uint64_t n = g_writes.fetch_add(1, std::memory_order_acq_rel);
    // The release store pairs with the acquire load in read_glitches_since.
    g_ring[n % kRingEntries].store(encode_glitch(t, n, source, kind), std::memory_order_release);
}

std::uint64_t glitch_count(std::uint8_t source, std::uint8_t kind) noexcept {
    if (source >= kSources || kind >= kKinds) return 0;
    return g_counts[source * kKinds + kind].load(std::memory_order_relaxed);
}

std::uint64_t glitch_writes() noexcept { return g_writes.load(std::memory_order_acquire); }

bool decode_glitch(std::uint64_t word, GlitchEntry& out) noexcept {
    // The ring starts as zeros, so this bit separates an empty slot from a real event with time,
    // source and kind all 0.
    if ((word & kWritten) == 0) return false;
    const auto source = static_cast<std::uint8_t>((word >> 4) & 0x7Fu);
    const auto kind = static_cast<std::uint8_t>(word & 0xFu);
    if (source >= kSources || kind >= kKinds) return false;
    out.unix_ms = (word >> kTimeShift) & kTimeMask;
    out.source = source;
    out.kind = kind;
    return true;
}

std::uint8_t glitch_lap(std::uint64_t word) noexcept { return static_cast<std::uint8_t>((word >> kLapShift) & 0xFFu); }

GlitchRead read_glitches_since(std::uint64_t last) {
    GlitchRead r;
    const std::uint64_t end = glitch_writes();
    // A cursor beyond the end is pulled back to it, which keeps the unsigned subtraction below
    // from wrapping.
    const std::uint64_t from = last < end ? last : end;
    std::uint64_t start = from;
    // With last 100 and end 3000, 2900 events are due: reading starts at 952 and 852 count as
    // skipped.
    if (end - from > kRingEntries) {
        start = end - kRingEntries;
        r.skipped = end - from - kRingEntries;
    }
    r.events.reserve(static_cast<std::size_t>(end - start));
    r.cursor = end;
    for (std::uint64_t n = start; n < end; ++n) {
        const std::uint64_t word = g_ring[n % kRingEntries].load(std::memory_order_acquire);
        const std::uint8_t want = lap_of(n);
        const std::uint8_t have = glitch_lap(word);
        if ((word & kWritten) == 0 || have != want) {
            // Laps are compared modulo 256: a small step ahead means overwritten, anything
            // else means the writer has not stored yet.
            const std::uint8_t ahead = static_cast<std::uint8_t>(have - want);
            // Wanting lap 3, a slot with lap 4 is 1 ahead and lost, while lap 2 gives 255 and is
            // pending. Wanting 255 and finding 0 also gives 1.
            if ((word & kWritten) != 0 && ahead > 0 && ahead < 128) {
                ++r.skipped;
                continue;
            }
            // Stopping here, even if later slots are ready, keeps events in order and lets the
            // next call resume at this one.
            r.cursor = n;
            break;
        }
        GlitchEntry e;
        if (decode_glitch(word, e)) r.events.push_back(e);
    }
    return r;
}

std::vector<GlitchEntry> glitch_entries() {
    const std::uint64_t writes = glitch_writes();
    const std::uint64_t n = writes < kRingEntries ? writes : kRingEntries;
    // Events recorded after the load above are included too; if that makes more than a full ring,
    // the read drops the oldest.
    return read_glitches_since(writes - n).events;
}

namespace detail {
std::atomic<std::uint64_t>& ring_slot(std::size_t index) noexcept { return g_ring[index % kRingEntries]; }
std::atomic<std::uint64_t>& cursor() noexcept { return g_writes; }
}  // namespace detail

}  // namespace bnk::engine::glitch

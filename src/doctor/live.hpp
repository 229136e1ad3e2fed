#pragma once
// The live half of the doctor: the glitch counters per stream and kind since the last
// reset, a one-hour timeline in 15-second buckets, the latest glitches, and the
// safety-buffer auto-tune that runs on the same events. All fields here are guarded by
// the doctor lock of DoctorState; these functions are the pure steps.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/glitch_log.hpp"
#include "headset/finding.hpp"

namespace bnk::json {
class Writer;
}

namespace bnk::doctor {

using engine::glitch::GlitchEntry;

inline constexpr std::size_t kCounters = engine::glitch::kSources * engine::glitch::kKinds;
inline constexpr std::size_t kRecentCap = 50;
inline constexpr std::size_t kTimelinePoints = 240;
inline constexpr std::uint32_t kSafetyMaxMs = 40;

std::string_view source_name(std::uint8_t source);  // "mic", "virtualMic", ...

struct GlitchCounts {
    std::uint8_t source = 0;
    std::array<std::uint64_t, engine::glitch::kKinds> counts{};
    std::uint64_t total = 0;
    bool operator==(const GlitchCounts&) const = default;
};
void write_glitch_counts(json::Writer& w, const GlitchCounts& c);

struct TimelineBucket {
    std::uint64_t start = 0;  // Unix seconds, a multiple of 15
    std::uint32_t count = 0;
};

struct SafetyChange {
    std::uint64_t atMs = 0;
    std::uint32_t fromMs = 0;
    std::uint32_t toMs = 0;
    std::string reason;
    bool operator==(const SafetyChange&) const = default;
};

struct AutoTuneView {
    bool enabled = true;
    std::uint32_t safetyMs = 0;
    std::uint32_t maxMs = kSafetyMaxMs;
    std::optional<std::uint64_t> cleanForS;
    std::uint64_t windowCount = 0;
    std::optional<SafetyChange> lastChange;
    // The clean time the next lowering waits for (s): a few minutes for what the tuning
    // raised after a burst, else 30 minutes; none while there is nothing to lower.
    std::optional<std::uint64_t> lowerAfterS;
};

struct TimelinePoint {
    std::int64_t t = 0;
    float glitches = 0.0f;
};

// The mic chain's guard resets (engine/dsp/chain_guard.hpp) as the watch took them in.
struct ChainResetFields {
    std::uint64_t silent = 0, broken = 0;  // the guard's counts at the last look
    std::uint64_t baseline = 0;            // both together at the last reset of the counters
    std::optional<std::uint64_t> lastAtMs;
};
struct ChainResetView {
    std::uint64_t count = 0;  // since the counters were reset
    std::optional<std::uint64_t> lastAtMs;
    bool operator==(const ChainResetView&) const = default;
};
// New resets since the last look, by cause.
struct ChainResetNews {
    std::uint64_t silent = 0, broken = 0;
    bool any() const { return silent + broken > 0; }
};
// Takes in the guard's counts now; a reset seen counts as made at `now_ms`.
ChainResetNews chain_resets_absorb(ChainResetFields& f, std::uint64_t silent, std::uint64_t broken,
                                   std::uint64_t now_ms);
ChainResetView chain_resets_view(const ChainResetFields& f);
// The user's sentence for the journal, or empty when nothing new happened.
std::string chain_reset_message(const ChainResetNews& n);

// Samples from the microphone that were not numbers, replaced by silence where the
// capture took them in (engine/dsp/chain_guard.hpp), as the watch took them in.
struct ReplacedFields {
    std::uint64_t seen = 0;      // the capture's count at the last look
    std::uint64_t baseline = 0;  // the count at the last reset of the counters
    std::optional<std::uint64_t> lastAtMs;
};
// Takes in the capture's count now; returns the samples replaced since the last look,
// which count as replaced at `now_ms`.
std::uint64_t replaced_absorb(ReplacedFields& f, std::uint64_t count, std::uint64_t now_ms);
// The samples replaced since the counters were reset, and when the newest was seen.
ChainResetView replaced_view(const ReplacedFields& f);

struct LiveCounters {
    std::array<GlitchCounts, engine::glitch::kSources> sources{};
    std::uint64_t total = 0;
    std::uint64_t lastMinute = 0;
    std::uint64_t lastHour = 0;
    std::uint64_t sinceMs = 0;
    std::vector<TimelinePoint> timeline;
    std::vector<GlitchEntry> recent;  // newest first
    std::uint64_t lost = 0;
    AutoTuneView autoTune;
    // While the audio threads run at normal priority: why, and what to do (their dropouts
    // under load are counted above).
    std::optional<headset::Finding> realtime;
    ChainResetView chainResets;
    ChainResetView replacedSamples;
};
std::string live_counters_json(const LiveCounters& l);

// The tuning's fields.
struct TuneFields {
    std::deque<std::uint64_t> window;  // atMs of recent dropouts, oldest first
    std::optional<std::uint64_t> lastDropout;
    std::optional<std::uint64_t> runningSince;
    std::optional<std::uint64_t> lastChangeTime;
    std::optional<std::uint64_t> lastNoticeTime;
    std::optional<SafetyChange> lastChange;
    // What of the buffer the tuning raised after bursts of dropouts and has not given back
    // yet (ms): given back once the burst has gone, a step every kBurstQuietMs clean.
    std::uint32_t burstMs = 0;
};

// The clean time before a lowering: of what a burst raised, and of a size kept from before.
inline constexpr std::uint64_t kBurstQuietMs = 120'000;
inline constexpr std::uint64_t kQuietMs = 1'800'000;

struct TuneAction {
    enum class Kind { None, Raise, Lower, Notice };
    Kind kind = Kind::None;
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    std::uint64_t count = 0;
    // A lowering: the clean minutes it waited for.
    std::uint32_t quietMinutes = 0;
    bool operator==(const TuneAction&) const = default;
};
// "{n} dropouts in a minute" for a raise, "{n} minutes without dropouts" for a lowering.
std::string tune_reason(const TuneAction& a);

// A dropout: an output of the program's (the virtual mic, the monitor) ran dry because
// the program was late with its audio, which a larger safety buffer would have saved. The
// sound server's own losses (told as discontinuities), late wakes, trims, a block over
// time and plug-in misses are not: more buffer saves none of them.
bool is_dropout(const GlitchEntry& e);
TuneAction tune_step(TuneFields& t, std::span<const GlitchEntry> events, std::uint64_t now_ms, bool running,
                     std::uint32_t safety_ms, bool auto_tune);
AutoTuneView tune_view(TuneFields& t, std::uint64_t now_ms, std::uint32_t safety_ms, bool auto_tune);

// Why the safety buffer has its size, and when the auto-tune lowers it next if no dropout
// comes first (Unix ms, rounded up to the minute; only while the chain runs): shown beside
// every latency figure, since the buffer is part of them.
struct SafetyNote {
    std::uint32_t safetyMs = 0;  // the size it explains
    std::optional<std::string> reason;
    std::optional<std::uint64_t> downAtMs;
    bool operator==(const SafetyNote&) const = default;
};
SafetyNote safety_note(const TuneFields& t, std::uint32_t safety_ms, bool auto_tune);

// The live view's fields.
struct LiveFields {
    std::array<std::uint64_t, kCounters> baseline{};
    std::uint64_t cursor = 0;
    std::uint64_t lost = 0;
    std::uint64_t sinceMs = 0;
    std::deque<TimelineBucket> timeline;
    std::deque<GlitchEntry> recent;
    ChainResetFields resets;
    ReplacedFields replaced;
};

// The 30 counters now, source by source and kind by kind.
std::array<std::uint64_t, kCounters> doctor_new_live_counters();
// Buckets and keeps the new events, then trims to the last hour and the newest 50.
void live_absorb(LiveFields& f, std::span<const GlitchEntry> events, std::uint64_t now_ms);
// The view from the fields and the counters read just before.
LiveCounters live_view(LiveFields& f, TuneFields& t, const std::array<std::uint64_t, kCounters>& counters,
                       std::uint64_t now_ms, std::uint32_t safety_ms, bool auto_tune);

}  // namespace bnk::doctor

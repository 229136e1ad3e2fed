/*
 * Counts sound glitches for the live view and decides when the safety buffer should grow or
 * shrink. State lives in the field structs the caller passes in, and times come in as arguments;
 * only doctor_new_live_counters reads the engine's counters. Events go through live_absorb for the
 * timeline and recent list, and through tune_step for the tuning. live_view then joins both with
 * the counters, and live_counters_json writes the result. tune_step returns an action without
 * applying it, and sets lastChangeTime but not lastChange, which tune_view and safety_note read.
 */
#include "doctor/live.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "json/writer.hpp"

namespace bnk::doctor {

namespace glitch = engine::glitch;

namespace {
constexpr std::uint64_t kWindowMs = 60'000;
// Measured from the last change in either direction, so a raise also waits this long after a
// lowering.
constexpr std::uint64_t kRaiseGapMs = 30'000;
constexpr std::uint32_t kStepMs = 10;

// Stops at zero, so a clock set back or a counter that fell gives 0 rather than a huge number:
// minus(3, 5) is 0.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Looks only at the front, so it relies on the times being roughly in order. A dropout exactly
// 60,000 ms old still counts.
void trim_window(TuneFields& t, std::uint64_t now_ms) {
    while (!t.window.empty() && t.window.front() + kWindowMs < now_ms) t.window.pop_front();
}

// The clean time the next lowering of `safety_ms` waits for.
std::uint64_t quiet_needed(const TuneFields& t, std::uint32_t safety_ms) {
    // Any part of the size that came from a recent raise earns the burst wait; otherwise the long
    // wait holds. The smaller value is used because burstMs can lag behind a size that was changed
    // elsewhere.
    return std::min(t.burstMs, safety_ms) > 0 ? kBurstQuietMs : kQuietMs;
}
}  // namespace

std::string_view source_name(std::uint8_t source) {
    // Indexed by the engine's source number, so the names must keep that order. An unknown source
    // gives an empty name.
    static constexpr std::array<std::string_view, glitch::kSources> names = {"mic", "virtualMic", "monitor",
                                                                             "speakersIn", "speakersOut"};
    return source < glitch::kSources ? names[source] : std::string_view{};
}

void write_glitch_counts(json::Writer& w, const GlitchCounts& c) {
    w.begin_object();
    w.key("source").str(source_name(c.source));
    w.key("label").str(glitch::source_label(c.source));
    // Each kind becomes a key of its own, named by kind_label, beside the fixed keys.
    for (std::uint8_t k = 0; k < glitch::kKinds; ++k) w.key(glitch::kind_label(k)).u64(c.counts[k]);
    w.key("total").u64(c.total);
    w.end_object();
}

namespace {
void write_change(json::Writer& w, const std::optional<SafetyChange>& c) {
    if (!c) {
        w.null();
        return;
    }
    w.begin_object();
    w.key("atMs").u64(c->atMs);
    w.key("fromMs").u64(c->fromMs);
    w.key("toMs").u64(c->toMs);
    w.key("reason").str(c->reason);
    w.end_object();
}

// Used for the chain resets and the replaced samples alike, as both are shown as a count and a
// last time.
void write_count_since(json::Writer& w, const ChainResetView& v) {
    w.begin_object();
    w.key("count").u64(v.count);
    w.key("lastAtMs");
    if (v.lastAtMs) w.u64(*v.lastAtMs);
    else w.null();
    w.end_object();
}
}  // namespace

// Values that are not there are written as null and not left out, so the set of keys stays the
// same.
std::string live_counters_json(const LiveCounters& l) {
    json::Writer w(json::Layout::Compact, 8192);
    w.begin_object();
    w.key("sources").begin_array();
    for (const auto& s : l.sources) write_glitch_counts(w, s);
    w.end_array();
    w.key("total").u64(l.total);
    w.key("lastMinute").u64(l.lastMinute);
    w.key("lastHour").u64(l.lastHour);
    w.key("sinceMs").u64(l.sinceMs);
    w.key("timeline").begin_array();
    for (const auto& p : l.timeline) {
        w.begin_object();
        w.key("t").i64(p.t);
        w.key("glitches").f32(p.glitches);
        w.end_object();
    }
    w.end_array();
    w.key("recent").begin_array();
    for (const auto& e : l.recent) {
        w.begin_object();
        w.key("atMs").u64(e.unix_ms);
        w.key("source").str(source_name(e.source));
        w.key("kind").str(glitch::kind_label(e.kind));
        w.end_object();
    }
    w.end_array();
    w.key("lost").u64(l.lost);
    w.key("autoTune").begin_object();
    w.key("enabled").boolean(l.autoTune.enabled);
    w.key("safetyMs").u64(l.autoTune.safetyMs);
    w.key("maxMs").u64(l.autoTune.maxMs);
    w.key("cleanForS");
    if (l.autoTune.cleanForS) w.u64(*l.autoTune.cleanForS);
    else w.null();
    w.key("windowCount").u64(l.autoTune.windowCount);
    w.key("lastChange");
    write_change(w, l.autoTune.lastChange);
    w.key("lowerAfterS");
    if (l.autoTune.lowerAfterS) w.u64(*l.autoTune.lowerAfterS);
    else w.null();
    w.end_object();
    w.key("realtime");
    if (l.realtime) headset::write_finding(w, *l.realtime);
    else w.null();
    w.key("chainResets");
    write_count_since(w, l.chainResets);
    w.key("replacedSamples");
    write_count_since(w, l.replacedSamples);
    w.end_object();
    return w.take();
}

// The two counts are running totals, and the news is their growth since the last call. The highest
// total seen is kept: after 4, a total of 6 gives 2, and a later 3 gives 0 and leaves 6 in place.
ChainResetNews chain_resets_absorb(ChainResetFields& f, std::uint64_t silent, std::uint64_t broken,
                                   std::uint64_t now_ms) {
    const ChainResetNews n{minus(silent, f.silent), minus(broken, f.broken)};
    f.silent = std::max(f.silent, silent);
    f.broken = std::max(f.broken, broken);
    if (n.any()) f.lastAtMs = now_ms;
    return n;
}

ChainResetView chain_resets_view(const ChainResetFields& f) {
    // One baseline covers the sum of both causes, so it must be taken from that sum.
    return {minus(f.silent + f.broken, f.baseline), f.lastAtMs};
}

std::uint64_t replaced_absorb(ReplacedFields& f, std::uint64_t count, std::uint64_t now_ms) {
    const std::uint64_t fresh = minus(count, f.seen);
    f.seen = std::max(f.seen, count);
    if (fresh > 0) f.lastAtMs = now_ms;
    return fresh;
}

ChainResetView replaced_view(const ReplacedFields& f) { return {minus(f.seen, f.baseline), f.lastAtMs}; }

// Broken sound wins when both happened, so one message is given. No news gives an empty text.
std::string chain_reset_message(const ChainResetNews& n) {
    if (n.broken)
        return "Your mic's processing produced broken sound, so Brannock reset the chain's filters and effects. "
               "Your voice is back with your settings unchanged.";
    if (n.silent)
        return "Your voice went silent in the mic chain while your mic was hearing you, so Brannock reset the "
               "chain's filters and effects. Your voice is back with your settings unchanged.";
    return {};
}

// Only an underrun on the output or monitor side moves the tuning; other glitches are counted for
// the view alone.
bool is_dropout(const GlitchEntry& e) {
    return (e.source == glitch::kSourceOutput || e.source == glitch::kSourceMonitor) && e.kind == glitch::kUnderrun;
}

std::string tune_reason(const TuneAction& a) {
    if (a.kind == TuneAction::Kind::Lower) return fmt::format("{} minutes without dropouts", a.quietMinutes);
    return fmt::format("{} dropouts in a minute", a.count);
}

// Takes in the new dropouts, then gives at most one action: a raise or a notice at three or more
// dropouts in the window, otherwise perhaps a lowering. An empty action means leave the size
// alone. The size passed in is trusted as the current one, so the caller must hand in what is
// really set.
TuneAction tune_step(TuneFields& t, std::span<const GlitchEntry> events, std::uint64_t now_ms, bool running,
                     std::uint32_t safety_ms, bool auto_tune) {
    for (const auto& e : events) {
        if (!is_dropout(e)) continue;
        t.window.push_back(e.unix_ms);
        // Events may come out of time order, so the latest time is kept and not the last one
        // handed in.
        t.lastDropout = t.lastDropout ? std::max(*t.lastDropout, e.unix_ms) : e.unix_ms;
    }
    // A stopped chain starts over: old dropouts cannot trigger a raise in the next run, and the
    // clean time counts from its start. burstMs and lastChangeTime are kept.
    if (!running) {
        t.runningSince.reset();
        t.window.clear();
        return {};
    }
    if (!t.runningSince) t.runningSince = now_ms;
    // A size set otherwise since (pinned, chosen, or a change that did not take) keeps only
    // what is left of the tuning's raise in it.
    t.burstMs = std::min(t.burstMs, safety_ms);
    trim_window(t, now_ms);
    const std::uint64_t n = t.window.size();
    if (n >= 3) {
        if (auto_tune && safety_ms < kSafetyMaxMs) {
            // Returns with the window kept, so these dropouts still count on a later step if they
            // are recent enough.
            if (t.lastChangeTime && minus(now_ms, *t.lastChangeTime) < kRaiseGapMs) return {};
            t.lastChangeTime = now_ms;
            // The same dropouts must not cause a second raise; three new ones are needed.
            t.window.clear();
            // Capping before the step is added keeps the result at 40 or less: 12 becomes 22, and
            // 35 becomes 40.
            const std::uint32_t to = std::min<std::uint32_t>(safety_ms, 30) + kStepMs;
            // Remembers how much of the size is owed to dropouts, which quiet_needed uses to
            // choose the wait.
            t.burstMs += to - safety_ms;
            return {TuneAction::Kind::Raise, safety_ms, to, n};
        }
        // Reached when the size may not be raised, with tuning off or at the limit. The window
        // stays full, so this gap is what keeps the notice from repeating at every step.
        if (t.lastNoticeTime && minus(now_ms, *t.lastNoticeTime) < kQuietMs) return {};
        t.lastNoticeTime = now_ms;
        return {TuneAction::Kind::Notice, safety_ms, safety_ms, n};
    }
    if (auto_tune && safety_ms > 0) {
        // What a burst raised goes back once the burst has gone, a step every few clean
        // minutes; a size kept from before waits for 30.
        const std::uint64_t quiet = quiet_needed(t, safety_ms);
        // A dropout from an earlier run is older than runningSince, so the later of the two times
        // starts the clean period.
        const std::uint64_t clean_since = std::max(t.lastDropout.value_or(0), *t.runningSince);
        // Both waits must be over, so each lowering step needs a full quiet period after the one
        // before.
        if (minus(now_ms, clean_since) >= quiet && (!t.lastChangeTime || minus(now_ms, *t.lastChangeTime) >= quiet)) {
            t.lastChangeTime = now_ms;
            // A size under one step goes to 0 without wrapping: 25 becomes 15, and 7 becomes 0.
            const std::uint32_t to = safety_ms < kStepMs ? 0 : safety_ms - kStepMs;
            // The raised part is given back first. With 10 of 30 ms raised, the step to 20 leaves
            // none, and the next step needs the long wait.
            t.burstMs -= std::min(t.burstMs, safety_ms - to);
            TuneAction a{TuneAction::Kind::Lower, safety_ms, to, 0};
            a.quietMinutes = static_cast<std::uint32_t>(quiet / 60'000);
            return a;
        }
    }
    return {};
}

// The window is trimmed here too, so its count falls with time even when no step runs; that is why
// the fields are not const.
AutoTuneView tune_view(TuneFields& t, std::uint64_t now_ms, std::uint32_t safety_ms, bool auto_tune) {
    AutoTuneView v;
    v.enabled = auto_tune;
    v.safetyMs = safety_ms;
    if (t.runningSince)
        v.cleanForS = minus(now_ms, std::max(t.lastDropout.value_or(0), *t.runningSince)) / 1000;
    trim_window(t, now_ms);
    v.windowCount = t.window.size();
    v.lastChange = t.lastChange;
    // This is the full wait a lowering needs, not the time left of it.
    if (auto_tune && safety_ms > 0) v.lowerAfterS = quiet_needed(t, safety_ms) / 1000;
    return v;
}

SafetyNote safety_note(const TuneFields& t, std::uint32_t safety_ms, bool auto_tune) {
    SafetyNote n;
    n.safetyMs = safety_ms;
    if (safety_ms == 0) return n;
    if (!auto_tune) {
        n.reason = "pinned on the Health page";
        return n;
    }
    // The last change explains the size only if it led to the present one; otherwise the text
    // below is used.
    if (t.lastChange && t.lastChange->toMs == safety_ms) {
        const auto& c = *t.lastChange;
        n.reason = c.toMs > c.fromMs ? fmt::format("auto-tune raised it from {} ms after {}", c.fromMs, c.reason)
                                     : fmt::format("auto-tune lowered it from {} ms after {}", c.fromMs, c.reason);
    } else {
        n.reason = "auto-tune raised it after dropouts before this start";
    }
    // The lowering waits for its quiet minutes of a running chain, and as long after the
    // last change (tune_step).
    if (t.runningSince) {
        const std::uint64_t quiet_from = std::max(t.lastDropout.value_or(0), *t.runningSince);
        // The same two waits as in tune_step, joined: the later start plus the quiet time.
        const std::uint64_t at = std::max(quiet_from, t.lastChangeTime.value_or(0)) + quiet_needed(t, safety_ms);
        // Rounded up to a whole minute, so the time shown is not too early: 120,001 becomes
        // 180,000, and 120,000 stays.
        n.downAtMs = (at + 59'999) / 60'000 * 60'000;
    }
    return n;
}

// Laid out source by source, with the kinds side by side; live_view and its baseline use the same
// index.
std::array<std::uint64_t, kCounters> doctor_new_live_counters() {
    std::array<std::uint64_t, kCounters> out{};
    for (std::uint8_t s = 0; s < glitch::kSources; ++s)
        for (std::uint8_t k = 0; k < glitch::kKinds; ++k) out[s * glitch::kKinds + k] = glitch::glitch_count(s, k);
    return out;
}

void live_absorb(LiveFields& f, std::span<const GlitchEntry> events, std::uint64_t now_ms) {
    for (const auto& e : events) {
        // The start of the event's 15-second bucket, in seconds: 47,000 ms falls into the one
        // starting at 45.
        const std::uint64_t start = e.unix_ms / 15'000 * 15;
        // Only the newest bucket is compared, so a late event can open a second bucket with a
        // start already used.
        if (!f.timeline.empty() && f.timeline.back().start == start) ++f.timeline.back().count;
        else f.timeline.push_back({start, 1});
        f.recent.push_back(e);
    }
    const std::uint64_t now_s = now_ms / 1000;
    while (!f.timeline.empty() && f.timeline.front().start + 3600 < now_s) f.timeline.pop_front();
    while (f.recent.size() > kRecentCap) f.recent.pop_front();
}

LiveCounters live_view(LiveFields& f, TuneFields& t, const std::array<std::uint64_t, kCounters>& counters,
                       std::uint64_t now_ms, std::uint32_t safety_ms, bool auto_tune) {
    LiveCounters l;
    for (std::uint8_t s = 0; s < glitch::kSources; ++s) {
        auto& row = l.sources[s];
        row.source = s;
        for (std::uint8_t k = 0; k < glitch::kKinds; ++k) {
            const std::size_t i = s * glitch::kKinds + k;
            // The counters are not reset themselves; subtracting the baseline gives the count
            // since then.
            row.counts[k] = minus(counters[i], f.baseline[i]);
            row.total += row.counts[k];
        }
        l.total += row.total;
    }
    // Counted from the recent events, so it cannot exceed the number kept there. Events before
    // sinceMs are left out.
    for (const auto& e : f.recent)
        if (e.unix_ms + 60'000 >= now_ms && e.unix_ms >= f.sinceMs) ++l.lastMinute;
    const std::uint64_t now_s = now_ms / 1000;
    for (const auto& b : f.timeline)
        if (b.start + 3600 >= now_s) l.lastHour += b.count;
    l.sinceMs = f.sinceMs;
    l.lost = f.lost;
    const auto q = static_cast<std::int64_t>(now_ms / 15'000);
    l.timeline.resize(kTimelinePoints);
    // Puts the current bucket at index 239, as 239 times 15 is 3585. At 7,200,000 ms the first
    // point is 3615 and index 239 is 7200. Signed, so a small clock value does not wrap.
    const std::int64_t first = q * 15 - 3585;
    for (std::size_t i = 0; i < kTimelinePoints; ++i) l.timeline[i].t = first + static_cast<std::int64_t>(i) * 15;
    // Each point shows the first bucket (oldest first) with its start.
    std::array<bool, kTimelinePoints> taken{};
    for (const auto& b : f.timeline) {
        const std::int64_t off = static_cast<std::int64_t>(b.start) - first;
        // Leaves out a bucket older than the first point. With the first at 3615, a start of 3645
        // is 30 seconds in and lands on index 2.
        if (off < 0 || off % 15 != 0) continue;
        const auto i = static_cast<std::size_t>(off / 15);
        // A start past the last point, as after the clock was set back, is left out too.
        if (i >= kTimelinePoints || taken[i]) continue;
        taken[i] = true;
        l.timeline[i].glitches = static_cast<float>(b.count);
    }
    // Stored oldest first, shown newest first.
    l.recent.assign(f.recent.rbegin(), f.recent.rend());
    l.autoTune = tune_view(t, now_ms, safety_ms, auto_tune);
    l.chainResets = chain_resets_view(f.resets);
    l.replacedSamples = replaced_view(f.replaced);
    return l;
}

}  // namespace bnk::doctor

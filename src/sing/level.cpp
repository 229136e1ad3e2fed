// The level check's end on the recorder thread: the loudest line of a 5 s capture sets
// the mic's level through the parameter-change path.
#include <fmt/format.h>

#include <algorithm>
#include <cfenv>
#include <cmath>

#include "assistant/gaincal.hpp"
#include "engine/metering/analysis.hpp"
#include "sing/recorder.hpp"

namespace bnk::sing {

namespace {

constexpr float kCaptureSeconds = 5.0f;
constexpr std::string_view kNoSound = "No sound came from the mic: is it started and unmuted?";
constexpr std::string_view kAlmostNothing = "Almost nothing was heard: is the right mic selected and unmuted?";

// Progress is full and no time is left, so a failed check reads as ended, just as a finished one
// does.
LevelView failed_view(std::string_view message) {
    LevelView v;
    v.state = "failed";
    v.message = std::string(message);
    v.progress = 1.0f;
    v.secondsLeft = 0.0f;
    return v;
}

// The level at index (n − 1) × q of the sorted levels, the index rounded half away from zero.
float level_at(const std::vector<float>& sorted, float q) {
    // The list must not be empty, since size() − 1 would wrap; the caller returns before this on
    // an empty capture. With 500 levels, q = 0.99 gives 494.01 and so index 494, leaving the five
    // loudest blocks above it; q = 0.5 gives 249.5 and so index 250.
    const float idx = static_cast<float>(sorted.size() - 1) * q;
    const auto i = static_cast<std::size_t>(std::round(idx));
    return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

// Ties go to the even number, so 4.5 reads "4" and 5.5 reads "6".
std::string whole_db_text(float v) {
    const double r = std::nearbyint(static_cast<double>(v));  // ties to even in the default mode
    return fmt::format("{}", static_cast<long long>(r));
}

LevelView finish_level_check(std::span<const float> capture, const SingLinks& links) {
    const float trim_before = links.trim_db ? links.trim_db().value_or(0.0f) : 0.0f;
    const std::optional<MicHardware> hw = links.mic_hardware ? links.mic_hardware() : std::nullopt;
    // Tells whether the hardware link exists, not whether it returned a mic: with the link set and
    // no mic reported, the trim can still be changed below.
    const bool service = static_cast<bool>(links.mic_hardware);
    // Block peaks in dBFS, one per 480 samples (a last partial block counts).
    std::vector<float> levels;
    levels.reserve(capture.size() / kTapFrames + 1);
    float largest = 0.0f;
    for (std::size_t at = 0; at < capture.size(); at += kTapFrames) {
        float peak = 0.0f;
        const std::size_t end = std::min(capture.size(), at + kTapFrames);
        // Samples that are NaN or infinite are passed over, so a single one cannot spoil its block
        // or the clipping test.
        for (std::size_t i = at; i < end; ++i)
            if (std::isfinite(capture[i])) peak = std::max(peak, std::fabs(capture[i]));
        largest = std::max(largest, peak);
        // The floor keeps the logarithm finite: a block of pure silence counts as −200 dBFS.
        levels.push_back(20.0f * std::log10(std::max(peak, 1e-10f)));
    }
    if (levels.empty()) return failed_view(kAlmostNothing);
    std::sort(levels.begin(), levels.end());
    const float loud = level_at(levels, 0.99f);
    const float typical = level_at(levels, 0.5f);
    // Both early returns come before any change_param call, so a failed check leaves the mic's
    // settings as they were.
    if (loud < -60.0f) return failed_view(kAlmostNothing);
    // Judged by the single largest sample, not by the 99% level, which would pass over a clip
    // lasting only a few blocks. −0.5 dBFS is about 0.944 of full scale.
    const bool clipped = 20.0f * std::log10(std::max(largest, 1e-10f)) >= -0.5f;

    assistant::MicGainInfo mic;
    if (hw) {
        mic.micGain = hw->gainStep;
        mic.connected = hw->present;
        mic.writesAllowed = hw->writesAllowed;
    }
    const assistant::GainCalResult plan =
        assistant::gaincal_advice_text(typical, typical, loud, clipped, mic, trim_before);

    // A refused change is collected here and does not end the check, so the trim is still tried
    // after the mic gain was refused.
    std::vector<std::string> failures;
    if (service && links.change_param) {
        if (plan.hardware && plan.hardware->proposed != plan.hardware->current) {
            if (auto st = links.change_param("mic.micGain", plan.hardware->proposed,
                                             "Sing mode level check: loudest line to -12 dBFS");
                !st)
                failures.push_back(st.error());
        }
        // Smaller trim moves are left out: from −1.0 to −1.4 dB nothing is sent, from −1.0 to −1.5
        // dB it is.
        if (std::fabs(plan.trimDb - trim_before) >= 0.5f) {
            if (auto st = links.change_param("gain.trimDb", plan.trimDb, "Sing mode level check"); !st)
                failures.push_back(st.error());
        }
    }

    // Positive means the voice needs turning up. Clipping is tested first and wins whatever this
    // says; after that exactly 3 or −3 still counts as good, and exactly 12 as a little quiet.
    const float change = plan.neededDb;
    LevelView v;
    v.state = "done";
    if (clipped) {
        v.message = "Too loud: your loudest line clipped. It was turned down; sing it once more to check.";
        v.verdict = "clipped";
    } else if (change > 12.0f) {
        v.message = "Quite quiet: it was turned up by " + whole_db_text(change) +
                    " dB. Turning up the gain on your mic or interface gives a cleaner sound.";
        v.verdict = "quiet";
    } else if (change > 3.0f) {
        v.message = "A little quiet: it was turned up by " + whole_db_text(change) + " dB. You're set.";
        v.verdict = "quiet";
    } else if (change < -3.0f) {
        v.message = "A little loud: it was turned down by " + whole_db_text(-change) + " dB. You're set.";
        v.verdict = "loud";
    } else {
        v.message = "Good level. You're set.";
        v.verdict = "good";
    }
    // The state stays "done" and the verdict stands; the reasons are only added to the message.
    if (!failures.empty()) {
        std::string joined;
        for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
        v.message = fmt::format("{} (Not everything could be changed: {})", v.message, joined);
    }
    v.peakDb = plan.loudPeakDb;
    v.changeDb = change;
    v.progress = 1.0f;
    v.secondsLeft = 0.0f;
    return v;
}

// Each call moves a pending check one step on. It works from a copy of the slot, so the session's
// mutex is not held during the capture tap calls or while the result is worked out.
void SingRecorder::level_check_step() {
    SingSession& s = *session_;
    std::optional<SingSession::LevelSlot> slot;
    {
        std::lock_guard g(s.m);
        slot = s.level_slot;
    }
    if (!slot) return;
    std::optional<std::vector<float>> samples = engine::take_capture_tap(slot->capture);
    if (!samples) {
        // The filled share of the capture: at 0.4, (1 − 0.4) × 5 leaves 3 seconds to show.
        const float p = engine::capture_tap_fill(slot->capture);
        const bool late = seconds_since(slot->started, s.clock().steady_now()) > 10.0f;
        if (late) engine::cancel_capture_tap(slot->capture);
        {
            std::lock_guard g(s.m);
            // The mutex was free in between, so cancel_running may have cleared the slot or
            // another check may have taken it; this step's progress or failure must not land on
            // that one.
            if (!s.level_slot || s.level_slot->capture != slot->capture) return;
            if (late) {
                s.level_slot.reset();
                s.level = failed_view(kNoSound);
            } else if (s.level) {
                s.level->progress = p;
                s.level->secondsLeft = std::max((1.0f - p) * kCaptureSeconds, 0.0f);
                return;
            } else {
                return;
            }
        }
        s.emit_state(true);
        return;
    }
    {
        std::lock_guard g(s.m);
        // Only the slot this step started from is cleared, so a newer check keeps its own.
        if (s.level_slot && s.level_slot->capture == slot->capture) s.level_slot.reset();
    }
    LevelView v = finish_level_check(*samples, s.links());
    {
        std::lock_guard g(s.m);
        s.level = std::move(v);
    }
    s.emit_state(true);
}

}  // namespace bnk::sing

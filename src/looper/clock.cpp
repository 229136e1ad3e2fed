/*
 * Turns the engine's capture time, the tempo and the loop anchor into MIDI clock bytes sent at
 * their due moment. looper_clock_thread takes a fresh reading on each pass, ClockCore::turn picks
 * a message, a frame position and a due time from it, and ClockCore::sent moves the grid on. turn
 * itself changes just the origin estimate and the clock length, so a step that ends in Sleep is
 * worked out anew on the next pass. sent must follow a successful send, or the grid would stand
 * still.
 */
#include "looper/clock.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "log/log.hpp"
#include "engine/engine_shared.hpp"
#include "engine/looper/node.hpp"
#include "looper/mod.hpp"
#include "platform/clock.hpp"
#include "platform/midi_out.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BNK_PAUSE() _mm_pause()
#else
#define BNK_PAUSE() std::this_thread::yield()
#endif

namespace bnk::looper {

namespace {
constexpr double kRate = 48'000.0;
constexpr std::string_view kClockLog = "brannock_lib::looper::clock";
}  // namespace

// The closure shares ownership of the meters and the looper, so both live as long as the source
// does.
ClockSource clock_source(std::shared_ptr<engine::looper::LooperMeters> meters, std::shared_ptr<LooperShared> looper,
                         float offset_ms) {
    return [meters = std::move(meters), looper = std::move(looper), offset_ms] {
        ClockReading r;
        if (looper) {
            std::shared_ptr<engine::looper::LoopPlayerStatus> node;
            {
                // The copied pointer keeps the status alive if apply_settings resets rt.node
                // meanwhile, so it can be read after the lock is released.
                std::lock_guard g(looper->runtime_m);
                node = looper->rt.node;
            }
            if (node) {
                const auto a = node->loop_origin.load();
                if (a >= 0) r.anchor = static_cast<std::uint64_t>(a);
            }
            if (node && node->tempo.load() > 0.0f) {
                r.tempo = node->tempo.load();
            } else {
                // output_latency_ms takes this same lock itself, so the guard has to end with this
                // branch.
                std::lock_guard g(looper->engine->lock);
                r.tempo = looper->engine->core.params.music.tempo;
            }
            r.delay_us = (static_cast<double>(output_latency_ms(*looper->engine)) + offset_ms) * 1000.0;
        } else {
            r.tempo = 120.0f;
            r.delay_us = offset_ms * 1000.0;
        }
        if (meters && meters->running.load()) {
            auto p = meters->capture_pair();
            if (p && p->second != 0) r.pair = p;
        }
        return r;
    };
}

ClockStep ClockCore::turn(const ClockReading& r, double now) {
    ClockStep step;
    // The origin estimate: the earliest over about the last second.
    if (r.pair && r.pair != last_pair_) {
        // Each new pair gives the time of frame 0: (48000, 5000000) gives 5000000 - 1000000 =
        // 4000000 µs. A pair taken late gives a larger value, so the smallest one is the best
        // estimate.
        const double t = static_cast<double>(r.pair->second);
        const double v = t - static_cast<double>(r.pair->first) * 1e6 / kRate;
        if (std::max(t - window_start_, 0.0) < 1e6) {
            origin_ = have_origin_ ? std::min(origin_, v) : v;
            window_min_ = window_min_ ? std::min(*window_min_, v) : v;
        } else {
            // When the window closes, the estimate restarts from that window's own minimum. It can
            // therefore rise as the two clocks drift apart, which a plain running minimum could
            // not.
            origin_ = window_min_ ? std::min(*window_min_, v) : v;
            window_min_.reset();
            window_start_ = t;
        }
        have_origin_ = true;
        last_pair_ = r.pair;
    }
    if (!have_origin_) return step;  // Wait
    const double h = (now - origin_) * kRate / 1e6;
    const double tempo = std::clamp(static_cast<double>(r.tempo), 20.0, 400.0);
    // Frames per Timing Clock: 60 / 120 / 24 * 48000 = 1000 at tempo 120. The clamp above rules
    // out a division by zero.
    const double f = 60.0 / tempo / 24.0 * kRate;
    f_ = f;
    // h is the frame captured at this moment; g is the frame whose delayed due time is this
    // moment.
    const double g = h - r.delay_us * kRate / 1e6;
    auto grid = [&] {
        const double c = *last_clock_;
        // Up to two clocks behind, the next clock simply follows. Further back, the missed ones
        // are skipped instead of sent in a burst: c = 0, f = 1000 and g = 3500 give 4000, still on
        // the grid.
        if (g <= c + 2 * f) return c + f;
        return c + std::ceil((g - c) / f) * f;
    };
    if (r.anchor && started_ && start_anchor_ == r.anchor && last_clock_) {
        step.message = kTimingClock;
        step.position = grid();
    } else if (r.anchor) {
        const double a = static_cast<double>(*r.anchor);
        step.message = kStart;
        step.position = h <= a + f ? a : a + std::ceil((h - a) / (24 * f)) * 24 * f;
        step.anchor = r.anchor;
    } else if (started_) {
        step.message = kStop;
        step.position = h;
    } else if (!last_clock_) {
        step.message = kTimingClock;
        step.position = h;
    } else {
        step.message = kTimingClock;
        step.position = grid();
    }
    step.due_us = origin_ + step.position * 1e6 / kRate + r.delay_us;
    // The sleep ends about 2 ms early and lasts at most 3 ms, so a new tempo or anchor is soon
    // noticed: 2600 µs ahead sleeps 600, 10000 ahead sleeps 3000. Inside 2.5 ms the thread spins
    // instead.
    if (step.due_us - now > 2500.0) {
        step.kind = ClockStep::Kind::Sleep;
        step.sleep_us = std::min(step.due_us - now - 2000.0, 3000.0);
    } else {
        step.kind = ClockStep::Kind::Send;
    }
    return step;
}

void ClockCore::sent(const ClockStep& step) {
    if (step.message == kStart) {
        started_ = true;
        start_anchor_ = step.anchor;
        // One clock before the Start, so that the first Timing Clock falls on the Start's own
        // position.
        last_clock_ = step.position - f_;
    } else if (step.message == kTimingClock) {
        last_clock_ = step.position;
    } else if (step.message == kStop) {
        started_ = false;
    }
}

void looper_clock_thread(std::unique_ptr<platform::MidiOutConnection> connection, ClockSource source,
                         std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ErrorText> error,
                         platform::Clock& clock) {
    auto now_us = [&clock] { return static_cast<double>(clock.steady_now().time_since_epoch().count()) / 1000.0; };
    ClockCore core;
    while (!stop->load()) {
        const ClockReading r = source();
        const ClockStep step = core.turn(r, now_us());
        if (step.kind == ClockStep::Kind::Wait) {
            clock.sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (step.kind == ClockStep::Kind::Sleep) {
            clock.sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(step.sleep_us)));
            continue;
        }
        while (now_us() < step.due_us && !stop->load()) BNK_PAUSE();
        // The spin also ends on a stop request, and then the pending message must not go out.
        if (stop->load()) break;
        const std::uint8_t msg = step.message;
        if (auto st = connection->send(std::span<const std::uint8_t>(&msg, 1)); !st) {
            log::warn(kClockLog, "midi clock: {}", st.error());
            error->set(st.error());
            return;
        }
        core.sent(step);
    }
    if (core.started()) {
        const std::uint8_t msg = kStop;
        (void)connection->send(std::span<const std::uint8_t>(&msg, 1));
    }
}

}  // namespace bnk::looper

// Delay line, reverb and the monitor effects block.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp2/signals.hpp"
#include "engine/dsp/delay_line.hpp"
#include "engine/dsp/monitor_fx.hpp"
#include "engine/dsp/reverb.hpp"

namespace bnk::engine::dsp {
namespace {

TEST(DelayLine, TempoDelayPerNoteValue) {
    // Expected lengths at 48 kHz. A beat at 120 bpm is 24000 samples, and divisions 0 to 4 take 1,
    // 1/2, 3/4, 1/3 and 1/4 of it. An unknown division such as 99 acts as 1. Tempo is held to 40
    // to 240 bpm: 20 bpm gives 36000, the half beat at 40, and 300 bpm gives 6000, the half beat
    // at 240.
    struct Case { float tempo; std::uint8_t division; std::int64_t samples; };
    for (const Case c : {Case{120.0f, 1, 12000}, Case{20.0f, 1, 36000}, Case{300.0f, 1, 6000},
                         Case{120.0f, 0, 24000}, Case{120.0f, 2, 18000}, Case{120.0f, 3, 8000},
                         Case{120.0f, 4, 6000}, Case{120.0f, 99, 12000}}) {
        EXPECT_EQ(echo_tempo_delay(c.tempo, c.division), c.samples) << c.tempo << " " << int(c.division);
        DelayLine d(0.3f, 4000.0f, 0.5f, c.tempo, c.division);
        // The constructor takes its delay at once; only later changes crossfade.
        EXPECT_EQ(d.current_delay(), c.samples);
        EXPECT_EQ(d.fade_remaining(), 0u);
        EXPECT_EQ(d.mix().current, 0.5f);  // the mix starts at its target
    }
}

TEST(DelayLine, SettingsAreClamped) {
    DelayLine d(0.3f, 4000.0f, 0.5f, 120.0f, 1);
    // Coefficient of a one-pole low-pass at 48 kHz: 500 Hz gives about 0.063 and 12000 Hz about
    // 0.792.
    const auto coeff = [](double fc) { return static_cast<float>(1.0 - std::exp(-2.0 * 3.141592653589793 * fc / 48000.0)); };
    // Feedback, tone and delay all lie outside their ranges here, low or high, and the next call
    // tries the opposite ends. The feedback limit of 0.9 keeps the loop gain below one, so repeats
    // die away.
    d.set_params(1.5f, 100.0f, 0.5f, 0);
    EXPECT_EQ(d.feedback(), 0.9f);
    EXPECT_NEAR(d.tone_coeff(), coeff(500.0), 1e-6);
    EXPECT_EQ(d.target_delay(), 1);
    d.set_params(-0.2f, 20000.0f, 0.5f, 500000);
    EXPECT_EQ(d.feedback(), 0.0f);
    EXPECT_NEAR(d.tone_coeff(), coeff(12000.0), 1e-6);
    EXPECT_EQ(d.target_delay(), DelayLine::kMaxDelay);
}

TEST(DelayLine, FirstRepeatIsUnfilteredAndLaterOnesAreNot) {
    DelayLine d(0.5f, 4000.0f, 1.0f, 120.0f, 1);
    d.set_params(0.5f, 4000.0f, 1.0f, 100);
    // The change from 12000 to 100 has just started a crossfade longer than this test's first
    // repeat. A full 1.0 at sample 100 is possible only because clear() also ends the fade and
    // settles on the new delay.
    d.clear();
    std::vector<float> y(400);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = d.process_sample(i == 0 ? 1.0f : 0.0f);
    EXPECT_EQ(y[100], 1.0f);
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(y[i], 0.0f);
    // The second repeat passed the low-pass and high-pass once: smeared and smaller.
    EXPECT_LT(std::fabs(y[200]), 0.5f);
    // The filters spread the second repeat around sample 200, so its presence is checked over
    // samples 195 to 254.
    EXPECT_GT(testing::peak(y.data() + 195, 60), 0.0f);
}

TEST(DelayLine, DelayChangesCrossfadeAndRestartFromTheOldTarget) {
    DelayLine d(0.0f, 4000.0f, 1.0f, 120.0f, 1);  // 12000
    d.set_params(0.0f, 4000.0f, 1.0f, 6000);
    EXPECT_EQ(d.fade_remaining(), DelayLine::kFadeLength);
    // 600 samples are less than the fade length, so the old delay still counts as the current one.
    for (int i = 0; i < 600; ++i) d.process_sample(0.0f);
    EXPECT_EQ(d.current_delay(), 12000);
    d.set_params(0.0f, 4000.0f, 1.0f, 3000);  // mid-fade: fades from 6000 now
    EXPECT_EQ(d.current_delay(), 6000);
    EXPECT_EQ(d.target_delay(), 3000);
    EXPECT_EQ(d.fade_remaining(), DelayLine::kFadeLength);
    // A restarted fade needs its full length again, whatever part of the first one had already
    // passed.
    for (std::uint32_t i = 0; i < DelayLine::kFadeLength; ++i) d.process_sample(0.0f);
    EXPECT_EQ(d.current_delay(), 3000);
    EXPECT_EQ(d.fade_remaining(), 0u);
    // The same delay again starts nothing.
    d.set_params(0.0f, 4000.0f, 1.0f, 3000);
    EXPECT_EQ(d.fade_remaining(), 0u);
}

TEST(DelayLine, ClearSilencesTheBuffer) {
    DelayLine d(0.9f, 4000.0f, 1.0f, 240.0f, 4);  // 3000 samples
    // More samples than the delay is long, so the buffer is full and already holds fed-back
    // repeats.
    for (int i = 0; i < 5000; ++i) d.process_sample(0.5f);
    d.clear();
    // 10000 samples make more than three trips round the 3000-sample delay, so any leftover would
    // come out.
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(d.process_sample(0.0f), 0.0f);
}

TEST(Reverb, LengthsFollowTheRoomSize) {
    // The tunings are given for 44.1 kHz and stretched to 48 kHz. Room size scales the combs from
    // 0.5 to 1.5: comb 0 in the smallest room is 1116 * 0.5 * 1.0884 = 607 samples, comb 7 in the
    // largest 2640. The allpasses ignore the room size, as 556 becomes 605 at size 0 and 225
    // becomes 245 at size 1.
    const double base = 48000.0 / 44100.0;
    Reverb small(0.0f, 1.0f, 0.5f, 0.3f);
    Reverb large(1.0f, 1.0f, 0.5f, 0.3f);
    EXPECT_EQ(small.comb_length(0), static_cast<std::size_t>(std::llround(1116 * 0.5 * base)));
    EXPECT_EQ(large.comb_length(7), static_cast<std::size_t>(std::llround(1617 * 1.5 * base)));
    EXPECT_EQ(small.allpass_length(0), static_cast<std::size_t>(std::llround(556 * base)));
    EXPECT_EQ(large.allpass_length(3), static_cast<std::size_t>(std::llround(225 * base)));
    // The damping setting is scaled by 0.4 before it reaches the combs: 0.5 becomes 0.2.
    EXPECT_FLOAT_EQ(small.comb_damping(0), 0.2f);
    // Out-of-range room sizes act as the limits.
    Reverb beyond(3.0f, 1.0f, 0.5f, 0.3f);
    EXPECT_EQ(beyond.comb_length(7), large.comb_length(7));
}

TEST(Reverb, CombsFallSixtyDecibelsInTheDecayTime) {
    for (float decay : {0.0f, 0.05f, 2.0f}) {
        Reverb r(0.5f, decay, 0.0f, 1.0f);
        // Decay times under 0.05 s act as 0.05 s, which also keeps the exponent below from
        // dividing by zero.
        const double d = std::max(decay, 0.05f);
        for (std::size_t k = 0; k < Reverb::kCombs; ++k) {
            const double len = static_cast<double>(r.comb_length(k));
            // Longer combs make fewer passes and so lose more in each. With a 2 s decay, a comb of
            // 960 samples makes 100 passes at 0.6 dB each, a feedback of 10^-0.03 = 0.933.
            EXPECT_NEAR(r.comb_feedback(k), std::pow(10.0, -3.0 * len / (d * 48000.0)), 1e-6) << decay;
            // Feedback per pass, to the power of the passes in the decay time: -60 dB.
            EXPECT_NEAR(20.0 * std::log10(std::pow(r.comb_feedback(k), d * 48000.0 / len)), -60.0, 0.01);
        }
    }
}

TEST(Reverb, SizeChangeKeepsTheTailAndClearEndsIt) {
    Reverb r(0.5f, 2.0f, 0.3f, 0.0f);  // wet 0 still builds a tail
    for (int i = 0; i < 2000; ++i) r.process_sample(i < 100 ? 0.5f : 0.0f);
    // The new size changes the comb lengths while they hold sound. The input is silent from here
    // on, so whatever the next loop hears is the old tail.
    r.set_params(0.9f, 2.0f, 0.3f, 0.0f);
    float after = 0.0f;
    for (int i = 0; i < 2000; ++i) after = std::max(after, std::fabs(r.process_sample(0.0f)));
    EXPECT_GT(after, 1e-3f);
    r.clear();
    // Runs well past the longest comb, 2640 samples at full room size, so every stored sample
    // would have been read.
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(r.process_sample(0.0f), 0.0f);
}

TEST(Reverb, BlockAndSampleProcessingAgree) {
    // Two instances with the same settings, because the filters keep state and one instance could
    // not hear the same signal twice from rest.
    Reverb a(0.7f, 1.2f, 0.4f, 0.5f), b(0.7f, 1.2f, 0.4f, 0.5f);
    const std::vector<float> x = testing::voice_tone(180.0f, 4800);
    std::vector<float> ya(x.size()), yb(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) ya[i] = a.process_sample(x[i]);
    for (std::size_t pos = 0; pos < x.size(); pos += 480) b.process_block(x.data() + pos, yb.data() + pos, 480);
    EXPECT_EQ(ya, yb);
}

TEST(LinearRamp, GlidesOver480SamplesAndLandsExactly) {
    LinearRamp r;
    r.jump(0.0f);
    r.set_target(1.0f);
    float v = 0.0f;
    // 479 steps must still fall short and the 480th must be exactly 1.0. Adding 1/480 over and
    // over would gather rounding errors, so the last step has to set the target itself.
    for (int i = 0; i < 479; ++i) v = r.next();
    EXPECT_LT(v, 1.0f);
    EXPECT_EQ(r.next(), 1.0f);
    EXPECT_EQ(r.next(), 1.0f);
    r.set_target(1.0f);  // same target: nothing starts
    EXPECT_EQ(r.remaining, 0u);
}

// ---- monitor effects ------------------------------------------------------------------

MonitorFxParams on_params() {
    MonitorFxParams p;
    p.enabled = true;
    p.reverb_on = true;
    p.delay_on = true;
    p.free = true;
    p.time_ms = 100.0f;
    p.wet_to = 2;
    return p;
}

// Wet output of a block over a signal, block by block (silence where nothing was produced).
std::vector<float> run_monitor(MonitorFxBlock& m, const std::vector<float>& x, bool run = true) {
    std::vector<float> out(x.size(), 0.0f);
    for (std::size_t pos = 0; pos + 480 <= x.size(); pos += 480) {
        m.process(x.data() + pos, 480, run, out.data() + pos, 480);
    }
    return out;
}

TEST(MonitorFx, EchoLengths) {
    // Tempo cases leave the time at 0 because it is ignored there. 300 bpm acts as 240 (12000
    // samples a beat) and 10 bpm as 40 (72000). Free times are held to 20 ms to 1 s, so 5 ms gives
    // 960 samples and 5000 ms gives 48000.
    struct Case { bool free; float time_ms; float tempo; std::uint8_t division; std::int64_t samples; };
    for (const Case c : {Case{false, 0, 120.0f, 2, 18000}, Case{false, 0, 300.0f, 0, 12000},
                         Case{false, 0, 10.0f, 0, 72000}, Case{true, 5.0f, 120.0f, 1, 960},
                         Case{true, 5000.0f, 120.0f, 1, 48000}}) {
        MonitorFxParams p = on_params();
        p.free = c.free;
        p.time_ms = c.time_ms;
        p.tempo = c.tempo;
        p.division = c.division;
        EXPECT_EQ(monitor_echo_samples(p), c.samples);
        MonitorFxBlock m(p);
        EXPECT_EQ(m.delay().current_delay(), c.samples);  // starts at its length, no crossfade
        EXPECT_EQ(m.delay().fade_remaining(), 0u);
    }
}

TEST(MonitorFx, OutOfRangeSettingsActAsTheirLimits) {
    const std::vector<float> x = testing::voice_tone(220.0f, 48000);
    // In each pair, a lies beyond a limit and b exactly on it; equal output to the bit shows that
    // a was clamped.
    struct Case { const char* what; MonitorFxParams a, b; };
    std::vector<Case> cases;
    auto with = [](auto f) { MonitorFxParams p = on_params(); f(p); return p; };
    cases.push_back({"pre-delay", with([](auto& p) { p.pre_delay_ms = 500.0f; }), with([](auto& p) { p.pre_delay_ms = 150.0f; })});
    cases.push_back({"low cut", with([](auto& p) { p.low_cut_hz = 5000.0f; }), with([](auto& p) { p.low_cut_hz = 1000.0f; })});
    // Free timing has to be off here, or the tempo would not matter and the pair would match
    // whatever the limit.
    cases.push_back({"tempo high", with([](auto& p) { p.free = false; p.tempo = 300.0f; }), with([](auto& p) { p.free = false; p.tempo = 240.0f; })});
    cases.push_back({"free time", with([](auto& p) { p.time_ms = 5.0f; }), with([](auto& p) { p.time_ms = 20.0f; })});
    cases.push_back({"reverb mix", with([](auto& p) { p.reverb_mix = 3.0f; }), with([](auto& p) { p.reverb_mix = 1.0f; })});
    for (const Case& c : cases) {
        MonitorFxBlock a(c.a), b(c.b);
        EXPECT_EQ(run_monitor(a, x), run_monitor(b, x)) << c.what;
    }
    MonitorFxBlock pre(with([](auto& p) { p.pre_delay_ms = 500.0f; }));
    // 150 ms at 48 samples per millisecond.
    EXPECT_EQ(pre.pre_delay_length(), 7200u);
}

TEST(MonitorFx, PreDelayShiftsTheReverb) {
    auto params = [](float pre) {
        MonitorFxParams p = on_params();
        // Without the echo the output is the reverb alone, the part the pre-delay moves.
        p.delay_on = false;
        p.pre_delay_ms = pre;
        return p;
    };
    MonitorFxBlock none(params(0.0f)), late(params(20.0f));
    std::vector<float> x(480 * 12, 0.0f);
    x[480] = 1.0f;  // after one block, so the send and level glides are done
    const std::vector<float> a = run_monitor(none, x);
    const std::vector<float> b = run_monitor(late, x);
    // 20 ms are 960 samples. The late reverb has to be the same numbers moved by that much, not
    // just a similar sound.
    for (std::size_t k = 480; k + 960 < x.size(); ++k) ASSERT_EQ(b[k + 960], a[k]) << k;
    // The impulse at 480 plus the pre-delay of 960 means nothing may sound before sample 1440.
    for (std::size_t k = 0; k < 480 + 960; ++k) ASSERT_EQ(b[k], 0.0f) << k;
}

TEST(MonitorFx, RestingBlockProducesNothing) {
    MonitorFxParams p = on_params();
    // Three separate reasons to rest: the caller does not run the block, the effects are disabled,
    // or both are off. Each case gets a new block, so no tail can keep it running.
    for (const auto& [run, enabled, reverb, delay] : {std::tuple{false, true, true, true},
                                                        std::tuple{true, false, true, true},
                                                        std::tuple{true, true, false, false}}) {
        p.enabled = enabled;
        p.reverb_on = reverb;
        p.delay_on = delay;
        MonitorFxBlock m(p);
        // 7.0 is a marker: a resting block has to leave the output buffer as it found it.
        std::vector<float> in(480, 0.5f), out(480, 7.0f);
        EXPECT_FALSE(m.process(in.data(), 480, run, out.data(), 480));
        EXPECT_EQ(out[0], 7.0f);
        EXPECT_FALSE(m.active());
    }
}

TEST(MonitorFx, TailRingsOutThenRestsAfterThreeSilentBlocks) {
    MonitorFxBlock m(on_params());
    const std::vector<float> x = testing::voice_tone(220.0f, 480 * 20);
    std::vector<float> out(480);
    // 20 blocks are twice the 100 ms echo time, so both echo and reverb are sounding at the
    // switch-off.
    for (std::size_t pos = 0; pos < x.size(); pos += 480) ASSERT_TRUE(m.process(x.data() + pos, 480, true, out.data(), 480));
    EXPECT_GT(testing::peak(out.data(), 480), 1e-3f);

    // Switched off: the tail keeps sounding, then three quiet blocks put the block to rest.
    const std::vector<float> silence(480, 0.0f);
    std::vector<float> peaks;
    // Only blocks that produced output add a peak; the loop ends at the first call that returns
    // false, or after 20 s of audio.
    for (int i = 0; i < 2000 && m.process(silence.data(), 480, false, out.data(), 480); ++i) {
        peaks.push_back(testing::peak(out.data(), 480));
    }
    // Has to stop the test on failure, because the indexes below subtract up to 4 from the size
    // and would wrap round.
    ASSERT_GE(peaks.size(), 4u);
    ASSERT_LT(peaks.size(), 2000u);
    // The quiet count needs three blocks in a row below 1e-5. Peaks ending in 2e-5, 9e-6, 8e-6,
    // 7e-6 fit: the fourth from the end is still loud, and the next call rests.
    EXPECT_GE(peaks[peaks.size() - 4], 1e-5f);
    for (std::size_t i = peaks.size() - 3; i < peaks.size(); ++i) EXPECT_LT(peaks[i], 1e-5f);
    EXPECT_GT(peaks.front(), 1e-3f);  // the tail is there right after switching off
    EXPECT_FALSE(m.active());
    std::vector<float> untouched(480, 3.0f);
    EXPECT_FALSE(m.process(silence.data(), 480, false, untouched.data(), 480));
    EXPECT_EQ(untouched[0], 3.0f);
    // Back on, it starts clean: silence in gives silence out.
    EXPECT_TRUE(m.process(silence.data(), 480, true, out.data(), 480));
    EXPECT_EQ(testing::peak(out.data(), 480), 0.0f);
}

TEST(MonitorFx, EchoTurnedOffFadesOverOneBlockAndClears) {
    MonitorFxParams p = on_params();
    p.reverb_on = false;
    // No feedback leaves a single repeat, which starts at sample 4800.
    p.feedback = 0.0f;
    p.time_ms = 100.0f;  // 4800 samples
    MonitorFxBlock m(p);
    const std::vector<float> x = testing::voice_tone(220.0f, 480 * 20);
    const std::vector<float> out = run_monitor(m, x);
    EXPECT_GT(testing::peak(out.data() + 4800 + 480, 480), 1e-3f);
    p.delay_on = false;
    p.reverb_on = true;  // keeps the block running, silently
    // With no reverb mix, any sound after the switch can only come from the echo.
    p.reverb_mix = 0.0f;
    m.apply_params(p);
    std::vector<float> o(480);
    const std::vector<float> silence(480, 0.0f);
    // This block may still sound while the echo fades, so its level is not checked.
    ASSERT_TRUE(m.process(silence.data(), 480, true, o.data(), 480));  // fading block
    // 20 blocks are 9600 samples, twice the echo length. The line was full of voice at the switch,
    // so without clearing it those samples would come back here.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(m.process(silence.data(), 480, true, o.data(), 480));
        ASSERT_EQ(testing::peak(o.data(), 480), 0.0f) << i;  // no echo left, nothing into the reverb
    }
}

TEST(MonitorFx, ShortBuffersAndLongInputsUseAtMost480Samples) {
    MonitorFxBlock m(on_params());
    std::vector<float> in(960, 0.5f), out(960, 9.0f);
    ASSERT_TRUE(m.process(in.data(), 960, true, out.data(), 960));
    // The marker just past the first 480 samples must survive, though both buffers hold 960.
    EXPECT_EQ(out[480], 9.0f);
    std::vector<float> small(100, 9.0f);
    // With less room in the output than one block, the call still has to run and report that it
    // produced sound.
    ASSERT_TRUE(m.process(in.data(), 960, true, small.data(), 100));
}

TEST(MonitorFx, ApplyParamsTakesSwitchesWithoutASetUp) {
    MonitorFxParams p = on_params();
    MonitorFxBlock m(p);
    p.wet_to = 1;
    p.delay_on = false;
    m.apply_params(p);
    EXPECT_EQ(m.params().wet_to, 1);
    EXPECT_FALSE(m.params().delay_on);
    // Delay time counts only while free-timed.
    p.free = false;
    m.apply_params(p);
    // The target is read rather than the current delay, since no audio runs in this test and a
    // crossfade would never finish.
    const std::int64_t tempo_len = m.delay().target_delay();
    EXPECT_EQ(tempo_len, 12000);
    // With free timing off, a new time in milliseconds must not move the echo away from its tempo
    // length of 12000, half a beat at 120 bpm.
    p.time_ms = 300.0f;
    m.apply_params(p);
    EXPECT_EQ(m.delay().target_delay(), tempo_len);
}

}  // namespace
}  // namespace bnk::engine::dsp

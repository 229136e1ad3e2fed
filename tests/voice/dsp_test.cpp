// The voice effects block and its stages: shifter, robot, radio, megaphone, vocoder,
// ambience, the stage fades, push-to-voice and the dry-path compensation.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "alloc_counter.hpp"
#include "dsp2/signals.hpp"
#include "engine/dsp/mod.hpp"
#include "engine/dsp/voice/mod.hpp"
#include "engine/params/dsp_params.hpp"

namespace bnk::engine::dsp {
namespace {

using testing::peak;
using testing::rms;
using testing::sine;
using testing::zero_cross_hz;

// One block, 10 ms at 48 kHz. Many expected values below rest on it: a fade of 480 samples ends
// with one block and a fade of 1440 with three.
constexpr std::size_t N = 480;

// Voice effects on with every stage off.
VoiceParams bare() {
    VoiceParams p;
    p.enabled = true;
    return p;
}

// Runs whole blocks of `in` through the block, optionally with added voices.
std::vector<float> run(VoiceFx& fx, const std::vector<float>& in, const std::vector<float>* added = nullptr) {
    // The effects work in place, so the input is copied first and stays available for comparison.
    // A rest shorter than one block is left unprocessed, so callers pass multiples of N. The state
    // stays in `fx`, which lets a second run continue where the first ended.
    std::vector<float> out(in);
    VoiceTimings t;
    for (std::size_t pos = 0; pos + N <= out.size(); pos += N) {
        // Stays an empty span when there are no added voices.
        std::span<const float> a;
        if (added) a = std::span<const float>(added->data() + pos, N);
        fx.process(std::span<float>(out.data() + pos, N), a, 0.0f, false, t);
    }
    return out;
}

// Gives the largest absolute difference. One side is widened to double before subtracting, so
// small differences are not rounded away in float.
double max_diff(const float* a, const float* b, std::size_t n) {
    double d = 0.0;
    for (std::size_t i = 0; i < n; ++i) d = std::max(d, std::fabs(static_cast<double>(a[i]) - b[i]));
    return d;
}

// ---- pitch and formant shifter ----

TEST(VoicePitch, RatiosFromSemitones) {
    // The ratio is 2 to the power of semitones / 12, limited to one octave either way: 13 and 40
    // give 2 just as 12 does, and -5 gives 2^(-5/12), about 0.749.
    const struct { float st; float ratio; } rows[] = {
        {0.0f, 1.0f}, {12.0f, 2.0f}, {13.0f, 2.0f}, {40.0f, 2.0f}, {-12.0f, 0.5f}, {-13.0f, 0.5f}, {-5.0f, 0.7491535f},
    };
    for (const auto& r : rows) EXPECT_NEAR(voice_shift_ratio(r.st), r.ratio, 1e-6f) << r.st;
}

TEST(VoicePitch, UnityIsTheInputLate1023Samples) {
    VoicePitchShifter s;
    std::vector<float> x = sine(440.0f, 48000, 0.5f);
    std::vector<float> y = x;
    for (std::size_t pos = 0; pos + N <= y.size(); pos += N) s.process(std::span<float>(y.data() + pos, N));
    // Before the delay has passed, the output must be exactly zero, not merely quiet.
    EXPECT_EQ(peak(y.data(), 1023), 0.0f);
    // After the window has filled the output follows the input 1023 samples later.
    EXPECT_LT(max_diff(y.data() + 4000, x.data() + 4000 - 1023, 40000), 0.02);
}

TEST(VoicePitch, SilenceStaysSilent) {
    VoicePitchShifter s;
    // Both ratios are moved away from 1 so the shifting itself is at work; it must not add
    // anything of its own to silence.
    s.set_ratios(voice_shift_ratio(7.0f), voice_shift_ratio(-3.0f));
    std::vector<float> y(9600, 0.0f);
    for (std::size_t pos = 0; pos < y.size(); pos += N) s.process(std::span<float>(y.data() + pos, N));
    EXPECT_EQ(peak(y.data(), y.size()), 0.0f);
}

TEST(VoicePitch, OctaveUpDoublesAndFormantAloneKeepsThePitch) {
    // Columns are pitch, formant and the expected frequency of a 220 Hz tone: an octave up is 440,
    // an octave down 110, a formant shift alone leaves 220, and seven semitones give 220 * 1.498 =
    // 329.6.
    const struct { float pitch, formant; double hz; } rows[] = {{12.0f, 12.0f, 440.0}, {-12.0f, -12.0f, 110.0},
                                                              {0.0f, 5.0f, 220.0}, {7.0f, 0.0f, 329.6}};
    for (const auto& r : rows) {
        VoicePitchShifter s;
        s.set_ratios(voice_shift_ratio(r.pitch), voice_shift_ratio(r.formant));
        std::vector<float> y = sine(220.0f, 48000, 0.4f);
        for (std::size_t pos = 0; pos + N <= y.size(); pos += N) s.process(std::span<float>(y.data() + pos, N));
        // The first 9600 samples are skipped so the start-up does not disturb the count of zero
        // crossings. The tolerance is 2 percent, for example 8.8 Hz at 440.
        EXPECT_NEAR(zero_cross_hz(y.data() + 9600, 28800), r.hz, r.hz * 0.02) << r.pitch << " " << r.formant;
        // Guards against an output that has the right frequency but has almost vanished.
        EXPECT_GT(rms(y.data() + 9600, 28800), 0.05);
    }
}

TEST(VoicePitch, ClearingRestartsWithSilence) {
    VoicePitchShifter s;
    // 4800 samples are well beyond the 1023 of the delay, so the shifter holds plenty of tone when
    // it is cleared.
    std::vector<float> y = sine(300.0f, 4800, 0.5f);
    for (std::size_t pos = 0; pos < y.size(); pos += N) s.process(std::span<float>(y.data() + pos, N));
    s.clear();
    EXPECT_TRUE(s.idle());
    y = sine(300.0f, 960, 0.5f);
    // Two blocks are 960 samples, still inside the 1023 of delay, so anything heard here could
    // only be left over from before the clearing.
    s.process(std::span<float>(y.data(), N));
    s.process(std::span<float>(y.data() + N, N));
    EXPECT_EQ(peak(y.data(), 960), 0.0f);
}

// ---- the block ----

TEST(VoiceBlock, PassesDryPlusAddedVoicesWhenNothingIsOn) {
    const std::vector<float> in = sine(200.0f, 4800, 0.3f);
    const std::vector<float> added = sine(300.0f, 4800, 0.1f);
    std::vector<float> sum(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) sum[i] = in[i] + added[i];
    // Effects off and effects on with no stage running must give the same result: the voice plus
    // the added voices, with no delay.
    for (bool enabled : {false, true}) {
        VoiceParams p = bare();
        p.enabled = enabled;
        VoiceFx fx(p);
        const std::vector<float> out = run(fx, in, &added);
        EXPECT_LT(max_diff(out.data(), sum.data(), out.size()), 1e-6) << enabled;
        EXPECT_EQ(fx.dry_delay(), 0u);
    }
}

TEST(VoiceBlock, DelaysLineUpWithPitchAndNeuralLatency) {
    // The dry path waits for pitch and neural together, 1023 + 960 = 1983, while the added voices
    // wait just for the neural part. Both are capped at 16384, which the 19200 row exceeds. In the
    // last row the neural stage is off, so its stated latency is ignored.
    const struct { bool pitch, neural; std::uint32_t latency; std::size_t dry, added; } rows[] = {
        {true, false, 0, 1023, 0}, {false, true, 960, 960, 960}, {true, true, 960, 1983, 960},
        {true, true, 19200, 16384, 16384}, {false, false, 960, 0, 0},
    };
    for (const auto& r : rows) {
        VoiceParams p = bare();
        p.pitch = r.pitch;
        p.neural = r.neural;
        p.neuralLatency = r.latency;
        VoiceFx fx(p);
        EXPECT_EQ(fx.dry_delay(), r.dry);
        EXPECT_EQ(fx.added_delay(), r.added);
    }
    // Pitch at unity: the dry path is delayed by the same 1023 samples, so a block mixed
    // half wet keeps the voice coherent (no comb notch: the level stays).
    VoiceParams p = bare();
    p.pitch = true;
    VoiceFx fx(p);
    const std::vector<float> in = sine(500.0f, 48000, 0.4f);
    const std::vector<float> out = run(fx, in);
    // The first 6000 samples are left out to get past the start-up; from there output sample i
    // must match input sample i - 1023.
    EXPECT_LT(max_diff(out.data() + 6000, in.data() + 6000 - 1023, 30000), 0.02);
}

TEST(VoiceBlock, PushToVoiceFadesTheWetInAndOutOver480Samples) {
    VoiceParams p = bare();
    p.pushToVoice = true;
    p.robot = true;  // a wet voice that differs from the dry one
    p.robotCarrierHz = 100.0f;
    VoiceFx fx(p);
    // The key is up when the block is built, so the mix starts at 0 and does not have to fade down
    // first.
    EXPECT_EQ(fx.wet_mix(), 0.0f);
    // A constant input makes the two voices easy to tell apart: the dry one stays at 0.5 while the
    // robot turns it into a wave.
    const std::vector<float> dc(N * 4, 0.5f);
    std::vector<float> out = run(fx, std::vector<float>(dc.begin(), dc.begin() + N));
    EXPECT_LT(max_diff(out.data(), dc.data(), N), 1e-6);  // key up: the dry voice
    p.held = true;
    fx.apply_params(p);
    // With a step of 1/480 for each sample, one block carries the mix from 0 to 1, and one more
    // brings it back after the release.
    EXPECT_FLOAT_EQ(fx.wet_mix_step(), 1.0f / 480.0f);
    out = run(fx, std::vector<float>(dc.begin(), dc.begin() + N));
    EXPECT_FLOAT_EQ(fx.wet_mix(), 1.0f);
    p.held = false;
    fx.apply_params(p);
    out = run(fx, std::vector<float>(dc.begin(), dc.begin() + N));
    EXPECT_EQ(fx.wet_mix(), 0.0f);
    // The last sample of the fade-out block is already the plain dry voice.
    EXPECT_FLOAT_EQ(out[N - 1], 0.5f);
}

TEST(VoiceBlock, SwitchingOffFadesOver1440ThenResets) {
    VoiceParams p = bare();
    p.echo = true;
    p.echoMix = 1.0f;
    VoiceFx fx(p);
    std::vector<float> in = sine(400.0f, N * 20, 0.3f);
    // Twenty blocks of tone put sound into the echo's memory, which the reset has to remove.
    run(fx, in);
    p.enabled = false;
    fx.apply_params(p);
    // The fade takes three blocks. After two of them the mix is 1 - 960/1440, a third; after the
    // third it is 0, and the reset can follow without a click.
    EXPECT_FLOAT_EQ(fx.wet_mix_step(), 1.0f / 1440.0f);
    run(fx, std::vector<float>(in.begin(), in.begin() + 2 * N));
    EXPECT_GT(fx.wet_mix(), 0.0f);
    run(fx, std::vector<float>(in.begin(), in.begin() + N));
    EXPECT_EQ(fx.wet_mix(), 0.0f);
    // Reset: the echo starts from silence when the effects come back.
    p.enabled = true;
    fx.apply_params(p);
    std::vector<float> silence(N * 60, 0.0f);
    const std::vector<float> out = run(fx, silence);
    // The input is silent and the echo is fully mixed in, so any sound in these 28800 samples
    // would come from before the switch-off.
    EXPECT_EQ(peak(out.data(), out.size()), 0.0f);
}

// With pitch on there is no fade. The mix and the dry delay are checked before another block runs,
// so apply_params itself must have cleared them.
TEST(VoiceBlock, SwitchingOffWithPitchOnClearsAtOnce) {
    VoiceParams p = bare();
    p.pitch = true;
    p.pitchSemitones = 5.0f;
    VoiceFx fx(p);
    const std::vector<float> in = sine(300.0f, N * 10, 0.3f);
    run(fx, in);
    p.enabled = false;
    fx.apply_params(p);
    EXPECT_EQ(fx.wet_mix(), 0.0f);
    EXPECT_EQ(fx.dry_delay(), 0u);
    const std::vector<float> next(in.begin(), in.begin() + N);
    // The new block must come out without the 1023 samples of delay and without remains of the old
    // tone.
    const std::vector<float> out = run(fx, next);
    EXPECT_LT(max_diff(out.data(), next.data(), N), 1e-6);  // the undelayed dry voice
}

TEST(VoiceBlock, AStageSwitchedOffFadesThenRestartsSilent) {
    VoiceParams p = bare();
    p.reverb = true;
    p.reverbWet = 1.0f;
    VoiceFx fx(p);
    run(fx, sine(300.0f, N * 20, 0.5f));
    p.reverb = false;
    fx.apply_params(p);
    // The stage fades on its own ramp while the block stays enabled: still above 0 after 960
    // samples and at 0 after 1440. The input is silent, so what the stage still puts out is its
    // tail.
    run(fx, std::vector<float>(N * 2, 0.0f));
    EXPECT_GT(fx.stage_ramp(VoiceFx::ReverbStage), 0.0f);
    run(fx, std::vector<float>(N, 0.0f));
    EXPECT_EQ(fx.stage_ramp(VoiceFx::ReverbStage), 0.0f);
    p.reverb = true;
    fx.apply_params(p);
    // The stage must be cleared once its fade has ended; otherwise the reverb would resume with
    // the tone from before.
    const std::vector<float> out = run(fx, std::vector<float>(N * 4, 0.0f));
    EXPECT_EQ(peak(out.data(), out.size()), 0.0f);  // no old tail
}

TEST(VoiceBlock, EchoTimeFollowsTempoAndDivision) {
    // At 120 bpm a beat is 24000 samples, and divisions 1, 2 and 3 take a half, three quarters and
    // a third of it. At 20 bpm half a beat would be 72000, but the result is 36000, the value for
    // 40 bpm, so the delay is limited for slow tempos.
    const struct { float bpm; std::uint8_t division; std::int64_t samples; } rows[] = {
        {120.0f, 1, 12000}, {120.0f, 2, 18000}, {120.0f, 3, 8000}, {20.0f, 1, 36000}, {300.0f, 0, 12000},
    };
    for (const auto& r : rows) {
        VoiceParams p = bare();
        p.tempoBpm = r.bpm;
        p.echoDivision = r.division;
        EXPECT_EQ(voice_echo_delay(p), r.samples) << r.bpm << " " << int(r.division);
        VoiceFx fx(p);
        // The echo is given its delay when the block is built, without a call to apply_params.
        EXPECT_EQ(fx.echo().target_delay(), r.samples);
    }
}

// ---- robot, radio, megaphone ----

TEST(VoiceRobot, MixAndCarrierLimits) {
    // The second column is the carrier after limiting: 0 is raised to 1 Hz and 30000 is lowered to
    // 21600, which is 0.45 of the 48 kHz sample rate.
    const struct { float hz; float inc; } rows[] = {{0.0f, 1.0f}, {60.0f, 60.0f}, {30000.0f, 21600.0f}};
    for (const auto& r : rows) {
        VoiceParams p = bare();
        p.robot = true;
        p.robotCarrierHz = r.hz;
        VoiceFx fx(p);
        // The increment is the phase step in radians for each sample, 2 pi times the frequency
        // over the sample rate.
        EXPECT_NEAR(fx.robot_increment(), 2.0f * std::numbers::pi_v<float> * r.inc / 48000.0f, 1e-7f);
    }
    VoiceParams p = bare();
    p.robot = true;
    p.robotMix = 0.0f;
    VoiceFx dry(p);
    const std::vector<float> in = sine(200.0f, N * 4, 0.5f);
    std::vector<float> out = run(dry, in);
    EXPECT_LT(max_diff(out.data(), in.data(), in.size()), 1e-6);
    p.robotMix = 1.0f;
    VoiceFx ring(p);
    // A constant input multiplied by the carrier leaves the carrier itself, scaled to 0.5, so its
    // shape can be checked directly.
    const std::vector<float> dc(N * 4, 0.5f);
    out = run(ring, dc);
    // The carrier was not set, so this also pins its default of 60 Hz and a start at phase 0. One
    // period is 800 samples; steps of 97 land on different points of it.
    for (std::size_t i = 0; i < out.size(); i += 97)
        EXPECT_NEAR(out[i], 0.5f * std::sin(2.0 * std::numbers::pi * 60.0 * static_cast<double>(i) / 48000.0), 2e-4);
    // A mix change glides linearly over exactly 480 samples.
    p.robotMix = 0.0f;
    ring.apply_params(p);
    // The new mix is a target at first. The 480 samples still to go are used up by one block,
    // after which the value is exactly 0.
    EXPECT_EQ(ring.robot_mix().remaining, 480u);
    run(ring, std::vector<float>(N, 0.0f));
    EXPECT_EQ(ring.robot_mix().current, 0.0f);
}

TEST(VoiceRadio, CornersAndDrive) {
    // The upper corner is given below the lower one, and the drive is beyond its limit. The corner
    // is moved to 10 Hz above the lower one, 5010, and 60 dB is held at 48 dB, a factor of about
    // 251.
    Radio r(5000.0f, 3000.0f, 60.0f, 1.0f);
    EXPECT_FLOAT_EQ(r.low_corner(), 5000.0f);
    EXPECT_FLOAT_EQ(r.high_corner(), 5010.0f);
    EXPECT_NEAR(r.drive().current, std::pow(10.0f, 48.0f / 20.0f), 1e-2f);
    r.set_params(300.0f, 3400.0f, -6.0f, 1.0f);
    // A negative drive is raised to 0 dB, a factor of 1. The target is read here because the
    // current value still has to glide there.
    EXPECT_EQ(r.drive().target, 1.0f);
    // The band: a 1 kHz tone passes, 60 Hz and 12 kHz are cut.
    for (const auto& [hz, pass] : std::vector<std::pair<float, bool>>{{1000.0f, true}, {60.0f, false}, {12000.0f, false}}) {
        // A new filter for each tone, so the ringing of one does not count towards the next.
        Radio band(300.0f, 3400.0f, 0.0f, 1.0f);
        std::vector<float> x = sine(hz, 9600, 0.1f);
        band.process(std::span<float>(x.data(), x.size()));
        // Measures the second half, after the filters have settled, and divides by the level of
        // the input sine, so 1 means unchanged.
        const double level = rms(x.data() + 4800, 4800) / (0.1 / std::sqrt(2.0));
        if (pass) EXPECT_GT(level, 0.7) << hz;
        else EXPECT_LT(level, 0.1) << hz;
    }
}

TEST(VoiceMegaphone, SilenceStaysSilentAndRoomDividesTheWet) {
    // Full drive into silence: neither the gain nor the room may produce sound by themselves.
    Megaphone m(16.0f, 1.0f, 1.0f);
    std::vector<float> x(4800, 0.0f);
    m.process(std::span<float>(x.data(), x.size()));
    EXPECT_EQ(peak(x.data(), x.size()), 0.0f);
    // One impulse: the direct part is divided by 1 + 0.6 room, the reflections follow at
    // 293, 466 and 686 samples.
    for (float room : {0.0f, 1.0f}) {
        Megaphone a(0.0f, room, 1.0f);
        std::vector<float> imp(1024, 0.0f);
        imp[0] = 0.01f;
        a.process(std::span<float>(imp.data(), imp.size()));
        // The same impulse without a room is the reference, so the test does not depend on how the
        // filters shape it.
        Megaphone b(0.0f, 0.0f, 1.0f);
        std::vector<float> ref(1024, 0.0f);
        ref[0] = 0.01f;
        b.process(std::span<float>(ref.data(), ref.size()));
        // With room 1 the direct part is the reference divided by 1.6; with room 0 it is equal to
        // the reference.
        EXPECT_NEAR(imp[0], ref[0] / (1.0f + 0.6f * room), 1e-7f);
        // Sample 293 is where the first reflection arrives. Without a room it matches the
        // reference; with one it must differ from the reference that has merely been divided.
        if (room == 0.0f) EXPECT_NEAR(imp[293], ref[293], 1e-9f);
        else EXPECT_GT(std::fabs(imp[293] - ref[293] / 1.6f), 1e-6f);
    }
}

// ---- vocoder ----

TEST(VoiceVocoder, CarrierNotes) {
    // Carrier 1 holds a single note and leaves the other two places at 0. The octave is limited: 5
    // moves 48 up by one octave to 60, and -5 moves it down by two to 24. Carrier 2 holds three
    // notes on root 48, and the scale picks the upper two. Scale 40 still gives a chord.
    const struct { std::uint8_t carrier; std::int32_t octave; std::uint8_t scale; std::array<float, 3> notes; } rows[] = {
        {1, 0, 0, {48, 0, 0}},  {1, 5, 0, {60, 0, 0}},  {1, -5, 0, {24, 0, 0}}, {2, 0, 0, {48, 52, 55}},
        {2, 0, 1, {48, 51, 55}}, {2, 0, 3, {48, 50, 52}}, {2, 0, 9, {48, 52, 57}}, {2, 0, 40, {48, 53, 55}},
    };
    for (const auto& r : rows) {
        VocoderSettings s;
        s.carrier = r.carrier;
        s.octave = r.octave;
        s.scale = r.scale;
        Vocoder v(s);
        EXPECT_EQ(v.carrier_notes(), r.notes) << int(r.carrier) << " " << r.octave << " " << int(r.scale);
    }
}

TEST(VoiceVocoder, FollowJumpsFarAndGlidesNear) {
    Vocoder v(VocoderSettings{});
    std::vector<float> x(N, 0.0f);
    v.process(std::span<float>(x.data(), N), 78.0f, true);  // 30 semitones away
    EXPECT_FLOAT_EQ(v.follow_note(), 78.0f);
    // Five semitones is near enough to glide, so after one block the note is on its way between 78
    // and 83.
    v.process(std::span<float>(x.data(), N), 83.0f, true);
    EXPECT_GT(v.follow_note(), 78.0f);
    EXPECT_LT(v.follow_note(), 83.0f);
    const float held = v.follow_note();
    // The voiced flag is false, so the 60 passed along must be ignored; the comparison is exact
    // because not even a small glide is allowed.
    v.process(std::span<float>(x.data(), N), 60.0f, false);  // unvoiced: stays
    EXPECT_EQ(v.follow_note(), held);
}

TEST(VoiceVocoder, SilentVoiceGivesSilenceWhateverTheNoise) {
    VocoderSettings s;
    // Noise at its highest setting would be heard at once if it were not shaped by the level of
    // the voice.
    s.noise = 1.0f;
    s.mix = 1.0f;
    s.carrier = 2;
    Vocoder v(s);
    std::vector<float> x(N * 10, 0.0f);
    for (std::size_t pos = 0; pos < x.size(); pos += N) v.process(std::span<float>(x.data() + pos, N), 0.0f, false);
    EXPECT_EQ(peak(x.data(), x.size()), 0.0f);
}

TEST(VoiceVocoder, AppCarrierWaitsFor960Samples) {
    auto ring = rt::make_sample_ring(48000);
    // The feed takes over the reading end of the ring; the test keeps the writing end, whose size
    // shows how many samples are still unread.
    AppCarrierFeed feed(std::move(ring.consumer));
    std::vector<float> out(N);
    const std::vector<float> tone = sine(440.0f, 480, 0.5f);
    ring.producer.push(std::span<const float>(tone.data(), N));
    // 480 samples are too few to start. They must also stay in the ring: if this read used them
    // up, the next push would bring the total to just 480 again and not to the 960 that starts
    // playback.
    feed.read(out);
    EXPECT_EQ(peak(out.data(), N), 0.0f);
    EXPECT_FALSE(feed.primed());
    ring.producer.push(std::span<const float>(tone.data(), N));
    feed.read(out);
    EXPECT_TRUE(feed.primed());
    EXPECT_GT(peak(out.data(), N), 0.4f);
    // A backlog beyond the block plus 1440 samples is skipped down to 1440.
    for (int i = 0; i < 10; ++i) ring.producer.push(std::span<const float>(tone.data(), N));
    // 480 samples were left over and ten pushes add 4800, making 5280. That is above 480 + 1440,
    // so the oldest are dropped until 1440 remain, and this read takes 480 of them, leaving 960.
    feed.read(out);
    EXPECT_EQ(ring.producer.size(), 1440u - N);
    // Emptying drops the samples and the primed state too, so playback has to wait for 960 samples
    // again.
    feed.empty();
    EXPECT_EQ(ring.producer.size(), 0u);
    EXPECT_FALSE(feed.primed());
}

TEST(VoiceVocoder, AppCarrierWithoutAFeedIsSilentInTheBlock) {
    VoiceParams p = bare();
    p.vocoder = true;
    p.vocoderCarrier = 3;
    // At full mix the dry voice is not heard either, so a carrier with no samples must give
    // complete silence.
    p.vocoderMix = 1.0f;
    VoiceFx fx(p);
    const std::vector<float> out = run(fx, sine(300.0f, N * 10, 0.5f));
    EXPECT_EQ(peak(out.data(), out.size()), 0.0f);
}

// ---- ambience ----

TEST(VoiceAmbience, GainRampsWithinOneBlockAndShortClipsLoop) {
    VoiceParams p = bare();
    p.ambience = true;
    p.ambienceGain = std::pow(10.0f, -24.0f / 20.0f);
    VoiceFx fx(p);
    // -24 dB as a factor: 10^(-24/20) is about 0.0631.
    EXPECT_NEAR(fx.ambience_target(), 0.0630957f, 1e-6f);
    // One full-scale sample followed by nine zeros: each pass leaves a single spike whose height
    // shows the gain at that moment.
    AmbienceClip clip{"tick", {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
    fx.set_ambience(&clip);
    std::vector<float> out = run(fx, std::vector<float>(N, 0.0f));
    // The clip is 10 samples long, so it plays 48 times; the gain rises from 0 to target.
    int ticks = 0;
    // Spikes fall on samples 0, 10, 20 and so on up to 470. The gain at sample i is the target
    // times (i + 1) / 480, so the first spike is 1/480 of the target and the last is 471/480.
    for (std::size_t i = 0; i < N; ++i)
        if (out[i] != 0.0f) {
            ++ticks;
            EXPECT_NEAR(out[i], 0.0630957f * static_cast<float>(i + 1) / 480.0f, 1e-6f);
        }
    EXPECT_EQ(ticks, 48);
    out = run(fx, std::vector<float>(N, 0.0f));
    // 480 is a multiple of the clip length, so the second block starts on a spike again, now at
    // full gain.
    EXPECT_NEAR(out[0], 0.0630957f, 1e-6f);
    // Without a clip the gain simply takes the target; off, the stage adds nothing.
    p.ambience = false;
    fx.apply_params(p);
    EXPECT_EQ(fx.ambience_target(), 0.0f);
    // Silent from the first sample after the switch-off: there is no ramp down.
    out = run(fx, std::vector<float>(N, 0.0f));
    EXPECT_EQ(peak(out.data(), N), 0.0f);
}

// ---- the chain ----

engine::DspParams plain_chain() {
    // Starts from the parameters the engine builds by default and then switches off the processing
    // around the voice effects, so the chain hands its input through and differences can be blamed
    // on the voice stage.
    engine::DspParams p = engine::build_dsp_params(engine::EngineParams{});
    p.chain.denoise_on = p.chain.hpf_on = p.chain.gate_on = p.chain.auto_gain = false;
    p.chain.comp_on = p.chain.deesser_on = p.chain.limiter_on = false;
    p.chain.gain_db = 0.0f;
    for (auto& b : p.eq) b.enabled = false;
    p.enhance.exciter_on = p.enhance.bass_on = false;
    return p;
}

TEST(VoiceChain, TapHoldsTheVoiceWithoutEffects) {
    engine::DspParams p = plain_chain();
    p.voice.enabled = true;
    p.voice.robot = true;
    p.voice.robotMix = 1.0f;
    MicChain chain(p);
    chain.set_tap(true);
    const std::vector<float> in = sine(300.0f, N * 4, 0.4f);
    std::vector<float> out(in.size());
    ChainReport rep;
    for (std::size_t pos = 0; pos < in.size(); pos += N) {
        chain.process(rep, std::span<const float>(in.data() + pos, N), std::span<float>(out.data() + pos, N));
        // Checked for each block: the tap still equals the input while the output, with the robot
        // fully mixed in, clearly does not.
        EXPECT_LT(max_diff(chain.tap().data(), in.data() + pos, N), 1e-6);
        EXPECT_GT(max_diff(out.data() + pos, in.data() + pos, N), 0.05);
    }
    EXPECT_GT(rep.voiceUs + 1, 0u);
    // Effects off and faded: the tap is the final output again.
    p.voice.enabled = false;
    chain.apply_params(p);
    // Six blocks are 2880 samples, twice the 1440 of the switch-off fade, so the effects have
    // faded out before the checks.
    for (int b = 0; b < 6; ++b) chain.process(rep, std::span<const float>(in.data(), N), std::span<float>(out.data(), N));
    EXPECT_EQ(chain.voice().wet_mix(), 0.0f);
    EXPECT_LT(max_diff(chain.tap().data(), out.data(), N), 1e-9);
    EXPECT_LT(max_diff(out.data(), in.data(), N), 1e-6);
}

// Runs the voice stages and the tune together on a chain and counts heap allocations, which have
// no fixed upper time and do not belong in audio processing.
TEST(VoiceChain, EveryEffectOnAllocatesNothing) {
    engine::DspParams p = plain_chain();
    // A reference into `p`, so changes made through it later reach the chain when `p` is applied
    // again.
    VoiceParams& v = p.voice;
    v.enabled = v.pitch = v.robot = v.radio = v.reverb = v.megaphone = v.vocoder = v.echo = v.ambience = true;
    v.pitchSemitones = 4.0f;
    v.formantSemitones = -2.0f;
    p.tune.enabled = true;
    p.tune.harmony_active = true;
    p.tune.voices[0].enabled = true;
    MicChain chain(p);
    // The clip is 1000 samples long, which is not a multiple of the block, so its end falls in the
    // middle of blocks.
    AmbienceClip clip{"bed", sine(100.0f, 1000, 0.1f)};
    chain.voice().set_ambience(&clip);
    const std::vector<float> in = testing::voice_tone(220.0f, N * 40);
    std::vector<float> out(N);
    ChainReport rep;
    // One block runs before counting starts, so one-time work at the start is not counted.
    chain.process(rep, std::span<const float>(in.data(), N), std::span<float>(out.data(), N));
    alloc_count::start_counting();
    for (std::size_t pos = N; pos < in.size(); pos += N) {
        chain.process(rep, std::span<const float>(in.data() + pos, N), std::span<float>(out.data(), N));
        // Halfway through, the parameters change while counting is on. This covers apply_params,
        // the glide of the robot mix and the fade of the echo as well as steady running.
        if (pos == N * 20) {
            v.robotMix = 0.5f;
            v.echo = false;
            chain.apply_params(p);
        }
    }
    // Counting ends before the checks, because the test framework may allocate while it evaluates
    // them.
    alloc_count::stop_counting();
    EXPECT_EQ(alloc_count::allocations(), 0u);
    // A run without allocations would mean little if the output had turned into infinity or NaN.
    EXPECT_TRUE(std::isfinite(rms(out.data(), N)));
}

}  // namespace
}  // namespace bnk::engine::dsp

// The tune block and the monitor effects in their places in the microphone chain.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp2/signals.hpp"
#include "engine/dsp/mod.hpp"
#include "engine/params/dsp_params.hpp"

namespace bnk::engine::dsp {
namespace {

// Equal temperament around note 69 at 440 Hz: note 57 gives 440 * 2^-1 = 220 Hz. Fractions are
// cents, so 61.4 lies 40 cents above note 61.
float hz_of(float midi) { return 440.0f * std::exp2((midi - 69.0f) / 12.0f); }

// Every part-one stage off, so the chain passes the voice as it is.
engine::DspParams plain() {
    engine::DspParams p = engine::build_dsp_params(engine::EngineParams{});
    p.chain.denoise_on = p.chain.hpf_on = p.chain.gate_on = p.chain.auto_gain = false;
    p.chain.comp_on = p.chain.deesser_on = p.chain.limiter_on = false;
    p.chain.gain_db = 0.0f;
    p.chain.trim_db = 0.0f;
    for (auto& b : p.eq) b.enabled = false;
    p.enhance.exciter_on = p.enhance.bass_on = false;
    p.monitor.enabled = false;
    // The tests rely on default tune settings asking for no pitch: each one switches on just the
    // part it checks, and the tuner test applies plain() to stop the tracking again.
    p.tune = engine::TuneParams{};
    return p;
}

struct ChainRun {
    std::vector<float> out;
    std::vector<ChainReport> reports;
};
// Feeds whole blocks of 480 samples and keeps one report per block. A shorter remainder is not
// processed and stays zero in the output, so inputs compared with it need a length that is a
// multiple of 480. The chain keeps its state, so a second call continues where the first one
// ended.
ChainRun run(MicChain& chain, const std::vector<float>& in) {
    ChainRun r{std::vector<float>(in.size(), 0.0f), {}};
    for (std::size_t pos = 0; pos + 480 <= in.size(); pos += 480) {
        // A new report for each block, so no value can carry over from the block before.
        ChainReport rep;
        chain.process(rep, std::span<const float>(in.data() + pos, 480), std::span<float>(r.out.data() + pos, 480));
        r.reports.push_back(rep);
    }
    return r;
}

TEST(ChainTune, CorrectsTheVoiceAndReportsTheTuner) {
    engine::DspParams p = plain();
    p.tune.enabled = true;
    // No glide time and no humanize, so the output should sit on the target note itself.
    p.tune.speed_ms = 0.0f;
    p.tune.humanize = 0.0f;
    MicChain chain(p);
    const std::vector<float> in = testing::voice_tone(hz_of(61.4f), 48000 / 2);
    const ChainRun r = run(chain, in);
    const TuneStatus& s = r.reports.back().tuneStatus;
    EXPECT_TRUE(s.valid);
    // The semitone nearest to 61.4 is 61, so a target of 62 shows that the default scale picks the
    // note, not plain rounding.
    EXPECT_EQ(s.target, 62);
    EXPECT_NEAR(s.output_midi, 62.0f, 0.02f);
    // A separate tracker measures the audio itself, so the check does not rest on the chain's own
    // report. It reads the end of the output, after the start-up. The offset of 2048 must stay at
    // least kWindow, or the span would run past the buffer.
    PitchTracker t;
    t.push(std::span<const float>(r.out.data() + r.out.size() - 2048, PitchTracker::kWindow));
    EXPECT_NEAR(midi_note(t.detect().hz), 62.0f, 0.05f);
}

TEST(ChainTune, TunerAloneLeavesTheVoiceAlone) {
    engine::DspParams p = plain();
    p.tune.tuner = true;
    MicChain chain(p);
    const std::vector<float> in = testing::voice_tone(hz_of(57.0f), 9600);
    const ChainRun r = run(chain, in);
    // Exact equality: the tuner may only listen, and even one sample of delay would fail here.
    EXPECT_EQ(r.out, in);
    EXPECT_TRUE(r.reports.back().tuneStatus.valid);
    EXPECT_NEAR(r.reports.back().tuneStatus.midi, 57.0f, 0.02f);
    // Nothing asks for the pitch: the status stays zero.
    engine::DspParams off = plain();
    chain.apply_params(off);
    const ChainRun z = run(chain, in);
    EXPECT_FALSE(z.reports.back().tuneStatus.valid);
    EXPECT_EQ(z.reports.back().tuneUs, 0u);
}

TEST(ChainTune, HarmonyVoicesJoinTheBlockAndRunOutAfterSwitchOff) {
    engine::DspParams p = plain();
    p.tune.harmony_active = true;
    p.tune.voices[0].enabled = true;
    // The interval counts scale steps, not semitones: from 64 two steps lead over 65 to 67, while
    // two semitones would give 66.
    p.tune.voices[0].interval = 2;
    MicChain chain(p);
    const std::vector<float> in = testing::voice_tone(hz_of(64.0f), 24000);
    const ChainRun r = run(chain, in);
    EXPECT_EQ(r.reports.back().tuneStatus.harmony[0], 67);
    double diff = 0.0;
    // Skips the first quarter of a second, so the start of the added voice does not count.
    for (std::size_t k = 12000; k < in.size(); ++k) diff = std::max(diff, std::fabs(double(r.out[k]) - in[k]));
    EXPECT_GT(diff, 0.05);  // the voice was added
    p.tune.harmony_active = false;
    chain.apply_params(p);
    // Ten blocks are 100 ms, and the fade of the voices has to end within them.
    const std::vector<float> silence(480 * 10, 0.0f);
    const ChainRun tail = run(chain, silence);
    EXPECT_TRUE(tail.reports.front().tuneStatus.valid);  // still running for the fade
    EXPECT_FALSE(tail.reports.back().tuneStatus.valid);  // silent: no longer run
    EXPECT_FALSE(chain.tune().tails_sounding());
    EXPECT_EQ(tail.out.back(), 0.0f);
}

engine::DspParams monitor(std::uint8_t wet_to) {
    engine::DspParams p = plain();
    p.monitor.enabled = true;
    p.monitor.reverb_on = true;
    p.monitor.delay_on = true;
    p.monitor.free = true;
    // 50 ms are 2400 samples, or five blocks, so repeats sound well inside the 20 blocks these
    // tests feed.
    p.monitor.time_ms = 50.0f;
    p.monitor.wet_to = wet_to;
    return p;
}

TEST(ChainMonitorFx, DestinationDecidesWhetherTheBlockGetsTheWet) {
    const std::vector<float> in = testing::voice_tone(220.0f, 480 * 20);
    // "monitor": the chain's own block does not run the effects at all.
    MicChain mon(monitor(0));
    const ChainRun a = run(mon, in);
    EXPECT_EQ(a.out, in);
    EXPECT_FALSE(mon.monitor_wet_ready());
    EXPECT_EQ(a.reports.back().monitorFxUs, 0u);
    // "record": wet ready for the audio loop, the block untouched.
    MicChain rec(monitor(1));
    const ChainRun b = run(rec, in);
    EXPECT_EQ(b.out, in);
    EXPECT_TRUE(rec.monitor_wet_ready());
    // monitor_wet() is read after the last block and holds that block's wet signal only.
    EXPECT_GT(testing::peak(rec.monitor_wet().data(), 480), 1e-3f);
    // "everything": the block is the voice plus the wet.
    MicChain all(monitor(2));
    std::vector<float> out(480);
    std::vector<float> expect(480);
    for (std::size_t pos = 0; pos + 480 <= in.size(); pos += 480) {
        ChainReport rep;
        // Processed block by block rather than through run(), because each block's wet has to be
        // compared before the next call replaces it.
        all.process(rep, std::span<const float>(in.data() + pos, 480), out);
        ASSERT_TRUE(all.monitor_wet_ready());
        for (std::size_t k = 0; k < 480; ++k) ASSERT_FLOAT_EQ(out[k], in[pos + k] + all.monitor_wet()[k]);
    }
}

TEST(ChainMonitorFx, TailRunsOutAfterSwitchingOff) {
    MicChain chain(monitor(2));
    run(chain, testing::voice_tone(220.0f, 480 * 20));
    engine::DspParams off = monitor(2);
    off.monitor.enabled = false;
    chain.apply_params(off);
    const std::vector<float> silence(480, 0.0f);
    std::vector<float> out(480);
    int blocks = 0;
    // The limit of 3000 blocks, 30 seconds of audio, turns a tail that never ends into a failed
    // check instead of an endless loop.
    for (; blocks < 3000; ++blocks) {
        ChainReport rep;
        chain.process(rep, silence, out);
        if (!chain.monitor_wet_ready()) break;
    }
    // More than three blocks with wet means that the tail itself sounded, beyond the three quiet
    // blocks that put the effects to rest.
    EXPECT_GT(blocks, 3);
    EXPECT_LT(blocks, 3000);
    EXPECT_FALSE(chain.monitor_fx().active());
}

}  // namespace
}  // namespace bnk::engine::dsp

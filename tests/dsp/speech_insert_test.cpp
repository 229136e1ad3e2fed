/*
 * Drives the speech insert block by block, first alone and then inside the mic chain. Commands go
 * in through one ring and used clips come back through another, while a shared status block
 * reports ids, progress and activity. A command is only queued when pushed and takes effect in the
 * next processed block, so the tests push first, run a block, then check. Constant-level clips and
 * a constant microphone let a gain be read directly from any sample.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/dsp/mod.hpp"
#include "engine/dsp/speech_insert.hpp"

namespace bnk::engine::dsp {
namespace {

// One block is 10 ms at 48 kHz.
constexpr std::size_t kN = 480;

// The insert with both rings and the shared playback block, as the engine builds them.
struct Insert {
    // The test keeps the sending end of the command ring and the receiving end of the return ring;
    // the insert owns the opposite ends. Both sides share the status block.
    std::shared_ptr<SpeechPlayback> status = std::make_shared<SpeechPlayback>();
    rt::SpscProducer<SpeechCommand> commands;
    rt::SpscConsumer<SpeechClipRef> returns;
    std::unique_ptr<SpeechInsert> insert;
    std::vector<float> mic = std::vector<float>(kN, 0.5f);
    std::vector<float> speech = std::vector<float>(kN, 0.0f);

    explicit Insert(bool auto_mute = false) {
        auto c = rt::make_spsc_ring<SpeechCommand>(kSpeechCommandSlots);
        auto r = rt::make_spsc_ring<SpeechClipRef>(kSpeechReturnSlots);
        commands = std::move(c.producer);
        returns = std::move(r.consumer);
        status->auto_mute = auto_mute;
        insert = std::make_unique<SpeechInsert>(std::move(c.consumer), std::move(r.producer), status);
    }
    // Every sample has the value v, so a fade shows up as the output divided by v.
    static SpeechClipRef clip(std::size_t n, float v) {
        return std::make_shared<const SpeechClip>(SpeechClip{"typed speech", std::vector<float>(n, v)});
    }
    void play(std::uint32_t id, SpeechClipRef c, bool raw = false) {
        ASSERT_TRUE(commands.try_push(SpeechCommand{SpeechCommand::kPlay, std::uint8_t(raw ? 1 : 0), id, std::move(c)}));
    }
    // A default-constructed command is a stop.
    void stop() { ASSERT_TRUE(commands.try_push(SpeechCommand{})); }
    // One block of a steady microphone at 0.5.
    bool block(bool muted = false) {
        // The insert changes the microphone buffer in place, so it is refilled before each block.
        std::fill(mic.begin(), mic.end(), 0.5f);
        return insert->process(mic, speech, muted);
    }
    // Empties the ring, so the count covers only clips given back since the last call.
    std::size_t returned() {
        std::size_t n = 0;
        SpeechClipRef c;
        while (returns.try_pop(c)) ++n;
        return n;
    }
};

TEST(SpeechInsert, PlayOverPlayRetiresTheOldClipAtOnce) {
    Insert t;
    // A clip of one second cannot run out within the two blocks of this test.
    t.play(1, Insert::clip(48000, 0.1f));
    t.block();
    EXPECT_EQ(t.status->playing_id.load(), 1u);
    EXPECT_EQ(t.status->frames_played.load(), kN);
    t.play(2, Insert::clip(48000, 0.2f));
    t.block();
    EXPECT_EQ(t.status->finished_id.load(), 1u) << "replaced counts as finished";
    EXPECT_EQ(t.status->playing_id.load(), 2u);
    EXPECT_EQ(t.status->frames_played.load(), kN) << "the new clip starts at its first sample";
    EXPECT_FLOAT_EQ(t.speech[0], 0.2f) << "no fade on replacement";
    EXPECT_EQ(t.returned(), 1u) << "the old clip goes back to be freed off the audio thread";
}

TEST(SpeechInsert, StopFadesOverTenMillisecondsThenTheTailRuns) {
    Insert t;
    t.stop();  // nothing playing: no effect
    EXPECT_FALSE(t.block());
    EXPECT_FALSE(t.insert->active());

    t.play(7, Insert::clip(48000, 1.0f));
    t.block();
    t.stop();
    EXPECT_TRUE(t.block());
    // The fade gain at sample k is 1 - (k + 1) / 480: the first sample is already one step down
    // and sample 479 is exactly 0, which is checked on its own below.
    for (std::size_t k = 1; k < 479; ++k) ASSERT_LT(t.speech[k], t.speech[k - 1]) << k;
    EXPECT_NEAR(t.speech[0], 1.0f - 1.0f / 480.0f, 1e-5f);
    EXPECT_EQ(t.speech[479], 0.0f);
    EXPECT_EQ(t.status->finished_id.load(), 7u);
    EXPECT_EQ(t.status->playing_id.load(), 0u);
    EXPECT_FALSE(t.insert->playing());
    // 24 000 samples of tail: 50 more blocks active, then idle.
    for (int b = 0; b < 49; ++b) {
        t.block();
        ASSERT_TRUE(t.status->active.load()) << b;
    }
    // The 50th block uses up the tail, 50 * 480 = 24000 samples, so the status already reads idle
    // when it returns.
    t.block();
    EXPECT_FALSE(t.status->active.load());
    EXPECT_EQ(t.returned(), 1u);
}

TEST(SpeechInsert, MutedMicStaysSilentUntilTheTailEnds) {
    Insert t;  // auto-mute off: only the user's mute silences the mic
    // Two blocks long, so the clip ends exactly with the second block and the tail starts with the
    // third.
    t.play(1, Insert::clip(kN * 2, 0.3f));
    t.block(true);
    for (float v : t.mic) ASSERT_EQ(v, 0.0f) << "the mic part drops to 0 at once";
    EXPECT_FLOAT_EQ(t.speech[0], 0.3f);
    t.block(true);  // the clip ends with this block
    for (int b = 0; b < 49; ++b) {
        t.block(true);
        for (float v : t.mic) ASSERT_EQ(v, 0.0f) << "block " << b << " of the tail";
    }
    // The tail ends: the duck rises to 1 over 150 ms (the audio loop's mute takes over).
    t.block(true);
    EXPECT_FALSE(t.insert->active());
    // The duck rises by 1 / 7200 a sample, so after the first 480 samples it is at 0.0667 and the
    // microphone at 0.033. Fourteen more blocks make 15 * 480 = 7200 samples, the full rise.
    EXPECT_NEAR(t.mic[kN - 1], 0.5f * kN / 7200.0f, 1e-4f);
    for (int b = 0; b < 14; ++b) t.block(true);
    EXPECT_FLOAT_EQ(t.insert->duck_gain(), 1.0f);
}

TEST(SpeechInsert, AutoMuteFadesTheMicDownAndBack) {
    Insert t(true);
    t.play(1, Insert::clip(kN * 4, 0.3f));
    t.block();
    // The fade spans 960 samples: the first one is down by 1 / 960, and half-way, at the end of
    // this block, the gain is 0.5 and the level 0.25.
    EXPECT_NEAR(t.mic[0], 0.5f * (1.0f - 1.0f / 960.0f), 1e-5f);
    EXPECT_NEAR(t.mic[kN - 1], 0.25f, 1e-3f);
    t.block();
    EXPECT_EQ(t.mic[kN - 1], 0.0f) << "20 ms from 1 to 0";
    // Unmuted and without auto-mute the mic is left alone.
    Insert open;
    open.play(1, Insert::clip(kN * 4, 0.3f));
    open.block();
    for (float v : open.mic) ASSERT_EQ(v, 0.5f);
}

// A chain with its processing stages and the voice switched off, so the output can be compared
// with plain sums of input and speech. If the voice is found enabled later, the insert's override
// did it.
DspParams plain_chain() {
    DspParams d = engine::build_dsp_params(engine::EngineParams{});
    auto& p = d.chain;
    // p refers into d, so these writes change the returned parameters.
    p.denoise_on = p.hpf_on = p.gate_on = p.auto_gain = p.comp_on = p.deesser_on = p.limiter_on = false;
    p.gain_db = 0.0f;
    d.voice.enabled = false;
    return d;
}

TEST(SpeechInsert, ChainForcesTheVoiceOnlyForSpeechThatIsNotRaw) {
    struct Case {
        bool raw;
        bool forced;
    };
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        Insert t;
        MicChain chain(plain_chain());
        // A silent microphone leaves the speech as the only thing in the output.
        std::vector<float> in(kN, 0.0f), out(kN);
        ChainReport r;
        t.play(3, Insert::clip(kN * 10, 0.25f), c.raw);
        chain.process(r, in, out, nullptr, t.insert.get(), false);
        EXPECT_EQ(chain.voice().params().enabled, c.forced) << "raw " << c.raw;
        if (c.raw) {
            for (float v : out) ASSERT_FLOAT_EQ(v, 0.25f) << "raw speech joins after the voice, untouched";
        }
        // After the clip and its tail the override ends.
        for (int b = 0; b < 70; ++b) chain.process(r, in, out, nullptr, t.insert.get(), false);
        // The clip has 9 blocks left after the first and its tail lasts 50, so the 70 blocks above
        // run past both.
        EXPECT_FALSE(chain.voice().params().enabled);
    }
}

TEST(SpeechInsert, BypassCarriesTheSpeech) {
    Insert t;
    DspParams d = plain_chain();
    d.chain.bypass = true;
    MicChain chain(d);
    std::vector<float> in(kN, 0.1f), out(kN);
    ChainReport r;
    t.play(1, Insert::clip(kN * 2, 0.25f));
    chain.process(r, in, out, nullptr, t.insert.get(), false);
    // The microphone's 0.1 plus the clip's 0.25: in bypass the speech is still added to the input.
    EXPECT_FLOAT_EQ(out[10], 0.35f);
    // The input peak is that of the microphone without the speech, so the added clip must show as
    // a higher output peak.
    EXPECT_GT(r.peakOutDb, r.peakInDb);
}

}  // namespace
}  // namespace bnk::engine::dsp

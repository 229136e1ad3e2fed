/*
 * Drives the soundboard mixer from a single thread, which makes each result repeatable. A test
 * queues commands through MixerControl, and they take effect only when the next render call
 * applies them in order and fills its block. Clips the mixer is done with come back through the
 * return queue, and the keys now playing can be read from the shared key list. Tests therefore
 * send, render, and then look at the samples, the voices and both of those.
 */
#include <gtest/gtest.h>

#include <vector>

#include "soundboard/mixer.hpp"
#include "support/alloc_counter.hpp"

namespace bnk::soundboard {
namespace {

SharedClip clip(std::vector<float> s) { return std::make_shared<const DecodedClip>(DecodedClip{"c", std::move(s)}); }

class Mixer : public ::testing::Test {
protected:
    MixerControl control;
    // Declared after control, so it is destroyed first, while the control it was created with
    // still exists.
    std::unique_ptr<SoundboardMixer> mixer = SoundboardMixer::create(control);

    void play(std::uint32_t key, SharedClip c, float gain = 1.0f, bool loop = false) {
        ASSERT_TRUE(send_command(control, {SoundboardCommand::Play, std::uint8_t(loop), key, gain, std::move(c)}));
    }
    void send(std::uint8_t kind, std::uint32_t key = 0, float gain = 1.0f) {
        ASSERT_TRUE(send_command(control, {kind, 0, key, gain, nullptr}));
    }
    std::vector<float> render(std::size_t n) {
        // The 99s show up in the result if render leaves a sample unwritten or adds to what was
        // there.
        std::vector<float> out(n, 99.0f);
        mixer->render(out);
        return out;
    }
    // Counting empties the queue, so each call reports only the clips returned since the last one.
    std::size_t returned() {
        std::size_t n = 0;
        while (control.returns.try_pop()) ++n;
        return n;
    }
    std::vector<std::uint32_t> ids() { return SoundboardMixer::playing_ids(*control.keys); }
};

TEST_F(Mixer, PlaysMixesAndEndsAfterTheLastSample) {
    play(1, clip({0.5f, 0.25f, 0.125f}), 2.0f);
    play(2, clip({0.1f, 0.1f, 0.1f, 0.1f, 0.1f}));
    const auto out = render(4);
    // 0.5 × 2 + 0.1 = 1.1, and two frames later 0.125 × 2 + 0.1 = 0.35.
    EXPECT_FLOAT_EQ(out[0], 1.1f);
    EXPECT_FLOAT_EQ(out[2], 0.35f);
    EXPECT_FLOAT_EQ(out[3], 0.1f);  // voice 1 freed right after its last sample
    EXPECT_EQ(ids(), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(returned(), 1u);
    // A block of no frames only applies commands.
    send(SoundboardCommand::StopAll);
    EXPECT_TRUE(mixer->render({}));
    // Voices are indexed from 0, so this is key 2. The fade moves on only with frames, so after an
    // empty block it is marked as stopping but still there.
    EXPECT_TRUE(mixer->voice(1).stopping);
}

TEST_F(Mixer, RetriggerRestartsInTheSameVoiceButNotAFadingOne) {
    play(7, clip(std::vector<float>(100, 1.0f)));
    render(10);
    play(7, clip(std::vector<float>(100, 0.5f)));
    render(1);
    EXPECT_EQ(mixer->voice(0).key, 7u);
    EXPECT_EQ(mixer->voice(0).position, 1u);
    EXPECT_FALSE(mixer->voice(1).samples);
    EXPECT_EQ(returned(), 1u);  // the replaced clip

    // Both commands are applied in the same render: the stop sets voice 0 fading, so the play has
    // to take a new voice. The key list still shows 7 once.
    send(SoundboardCommand::Stop, 7);
    play(7, clip(std::vector<float>(100, 0.25f)));
    render(1);
    EXPECT_TRUE(mixer->voice(0).stopping);
    EXPECT_EQ(mixer->voice(1).key, 7u);
    EXPECT_EQ(ids(), (std::vector<std::uint32_t>{7}));
}

TEST_F(Mixer, SeventeenthKeyTakesTheOldestVoice) {
    for (std::uint32_t k = 1; k <= 16; ++k) play(k, clip(std::vector<float>(1000, 0.0f)));
    render(1);
    play(17, clip(std::vector<float>(1000, 0.0f)));
    render(1);
    EXPECT_EQ(mixer->voice(0).key, 17u);
    // The voice that is taken over gives up its clip at once, without a fade.
    EXPECT_EQ(returned(), 1u);
    EXPECT_EQ(ids().size(), 16u);
    // Voice 0 holds key 17, yet 2 comes first, so the list does not follow the voice index.
    EXPECT_EQ(ids().front(), 2u);
}

TEST_F(Mixer, StopFadesOverTwoHundredFortyFrames) {
    play(3, clip(std::vector<float>(10000, 1.0f)));
    render(10);
    send(SoundboardCommand::Stop, 3);
    const auto out = render(300);
    // The first frame after the stop is already one step down. The fade fills frames 0 to 239;
    // rounding leaves a trace in the last one, and frame 240 is exact silence.
    EXPECT_FLOAT_EQ(out[0], 1.0f - kStopFadeStep);
    EXPECT_GT(out[239], 0.0f);
    EXPECT_LT(out[239], 1e-5f);
    EXPECT_EQ(out[240], 0.0f);
    EXPECT_FALSE(mixer->voice(0).samples);
    EXPECT_TRUE(ids().empty());
}

TEST_F(Mixer, GainLoopsStopAllAndEmptyClips) {
    play(1, clip({1.0f, 2.0f}), 1.0f, true);
    play(2, clip({1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}));
    play(3, clip({}));
    // Commands apply in order, so the gain finds key 2 already playing: 1 × 0.5 plus the loop's 1
    // or 2 gives 1.5 or 2.5.
    send(SoundboardCommand::SetGain, 2, 0.5f);
    auto out = render(5);
    // The loop wraps without a gap; set gain applied only to key 2.
    EXPECT_EQ(out, (std::vector<float>{1.5f, 2.5f, 1.5f, 2.5f, 1.5f}));
    EXPECT_FALSE(mixer->voice(2).samples);  // the empty clip freed its voice
    send(SoundboardCommand::StopAll);
    render(300);
    EXPECT_TRUE(ids().empty());
    // The empty clip and the two that faded out.
    EXPECT_EQ(returned(), 3u);
}

TEST_F(Mixer, ChopKeysListUnderTheirSoundOnce) {
    play(5, clip(std::vector<float>(100, 0.0f)));
    // A chop key holds the sound's id above its low byte: (5 << 8) | 64 is 1344, plus the marker
    // bit. Listing takes it back to 5, which is already there; 9 is listed though it has no plain
    // voice.
    play(kChopKeyBit | (5u << 8) | 64u, clip(std::vector<float>(100, 0.0f)));
    play(kChopKeyBit | (9u << 8) | 70u, clip(std::vector<float>(100, 0.0f)));
    render(1);
    EXPECT_EQ(ids(), (std::vector<std::uint32_t>{5, 9}));
}

TEST_F(Mixer, QueuesAreBoundedAndAFullReturnQueueStillFrees) {
    for (std::size_t i = 0; i < kMixerQueueSlots; ++i) play(1, clip({0.0f}));
    auto full = send_command(control, {SoundboardCommand::Play, 0, 1, 1.0f, clip({0.0f})});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "The soundboard is busy; try again");
    // All 64 applied in order at the next render; the 63 replaced clips and the last
    // one, which ends in this block, fill the return queue.
    render(4);
    EXPECT_TRUE(ids().empty());
    // With the return queue full, three more clips end; their voices are freed, but the count
    // below stays at the queue's size.
    for (int round = 0; round < 3; ++round) {
        play(2, clip({0.0f}));
        render(1);
    }
    EXPECT_EQ(returned(), kMixerQueueSlots);
}

TEST_F(Mixer, RenderNeitherAllocatesNorFrees) {
    std::vector<SharedClip> keep;
    for (std::uint32_t k = 1; k <= 16; ++k) {
        keep.push_back(clip(std::vector<float>(4800, 0.01f)));
        play(k, keep.back(), 1.0f, k % 2 == 0);
    }
    // Allocated before counting starts, so only the loop is measured.
    std::vector<float> block(480);
    alloc_count::start_counting();
    // 50 blocks of 480 are 24000 frames: the odd keys end after 10 blocks and the even ones run
    // through their 4800 samples five times, so both paths are counted.
    for (int i = 0; i < 50; ++i) {
        if (i == 10) (void)send_command(control, {SoundboardCommand::Stop, 0, 3, 1.0f, nullptr});
        mixer->render(block);
    }
    alloc_count::stop_counting();
    EXPECT_EQ(alloc_count::allocations(), 0u);
}

}  // namespace
}  // namespace bnk::soundboard

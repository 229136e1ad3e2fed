// The chain's guard: a stage stuck with state that is not a number, or a voice gone
// silent from a live microphone, is reset (as a restart would) and counted; silence with
// a reason is left alone. A reset gives the state of a new build. A bad sample from the
// microphone never gets that far: it comes in as silence.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "alloc_counter.hpp"
#include "engine/dsp/chain_guard.hpp"
#include "engine/dsp/echo_filter.hpp"
#include "engine/dsp/mod.hpp"
#include "engine/dsp/rack_node.hpp"
#include "engine/dsp/speech_insert.hpp"
#include "engine/params/dsp_params.hpp"
#include "voice_path/speechlike.hpp"

namespace bnk::engine::dsp {
namespace {

constexpr std::size_t kN = 480;

DspParams defaults() { return build_dsp_params(EngineParams{}); }

bool finite(const std::vector<float>& x) {
    for (float v : x)
        if (!std::isfinite(v)) return false;
    return true;
}
bool silent(const std::vector<float>& x) {
    for (float v : x)
        if (v != 0.0f) return false;
    return true;
}
double rms(const std::vector<float>& x) {
    double s = 0.0;
    for (float v : x) s += double(v) * v;
    return std::sqrt(s / static_cast<double>(x.size()));
}

// A chain driven the way the audio loop drives it, guard included, on a talker.
struct Rig {
    explicit Rig(const DspParams& p, bool guarded = true) : chain(p), guarded(guarded) {}

    // One block of the talker; `poke` may change it first. Returns whether the guard reset.
    template <class F>
    bool block(F&& poke) {
        talker.fill(in.data(), kN);
        poke(in);
        chain.process(report, in, out, echo, speech);
        return guarded && guard.after_block(chain, out, report, speech, echo);
    }
    bool block() {
        return block([](std::vector<float>&) {});
    }

    MicChain chain;
    bool guarded;
    ChainGuard guard;
    test::SpeechLike talker{7};
    std::vector<float> in = std::vector<float>(kN), out = std::vector<float>(kN);
    ChainReport report;
    EchoLink* echo = nullptr;
    SpeechInsert* speech = nullptr;
};

// An echo canceller that lost its way: every block it hands back is silence.
struct DeadCanceller {
    std::unique_ptr<EchoLink> link = std::make_unique<EchoLink>();
    rt::SampleWriter clean;
    rt::SampleReader sent;
    DeadCanceller() {
        auto to_worker = rt::make_sample_ring(kAecRingSamples);
        auto back = rt::make_sample_ring(kAecRingSamples);
        link->mic_out = std::move(to_worker.producer);
        sent = std::move(to_worker.consumer);
        link->clean_in = std::move(back.consumer);
        clean = std::move(back.producer);
        link->stats = std::make_shared<EchoStats>();
    }
    // The worker's side of one block: takes the microphone, answers silence.
    void answer() {
        sent.skip(sent.size());
        const std::vector<float> zeros(kN, 0.0f);
        clean.push(zeros);
    }
};

// A plug-in that puts out samples that are not numbers: once, or on every block.
class BadPlugin final : public MicRackNode {
public:
    explicit BadPlugin(bool always) : always_(always) {}
    void process(std::span<float> block) noexcept override {
        if (armed_ || always_) block[100] = always_ ? INFINITY : std::nanf("");
        armed_ = false;
    }
    void arm() { armed_ = true; }

private:
    bool always_;
    bool armed_ = false;
};

TEST(ChainGuard, ASampleFromTheMicThatIsNotANumberComesInAsSilence) {
    Rig bad(defaults(), false), good(defaults(), false);
    for (int b = 0; b < 100; ++b) {
        bad.block([&](std::vector<float>& x) {
            if (b == 50) x[100] = std::nanf("");
        });
        good.block([&](std::vector<float>& x) {
            if (b == 50) x[100] = 0.0f;
        });
        ASSERT_EQ(bad.out, good.out) << "block " << b;
    }
}

// The voice through the radio effect, whose band-pass filters keep whatever reaches them.
DspParams with_radio() {
    DspParams p = defaults();
    p.voice.enabled = p.voice.radio = true;
    return p;
}

TEST(ChainGuard, AStageThatPutsOutANonNumberIsResetAtOnce) {
    // Without the guard the bad sample stays in the radio's filters for good.
    BadPlugin bare_plugin(false);
    Rig bare(with_radio(), false);
    bare.chain.set_racks(&bare_plugin, nullptr);
    for (int b = 0; b < 100; ++b) bare.block();
    bare_plugin.arm();
    for (int b = 0; b < 50; ++b) {
        bare.block();
        ASSERT_FALSE(finite(bare.out)) << "block " << b << ": the chain recovered by itself";
    }

    BadPlugin plugin(false);
    Rig rig(with_radio());
    rig.chain.set_racks(&plugin, nullptr);
    for (int b = 0; b < 100; ++b) ASSERT_FALSE(rig.block());
    const auto before = CHAIN_GUARD_RESETS.broken.load();
    plugin.arm();
    EXPECT_TRUE(rig.block());
    EXPECT_TRUE(silent(rig.out)) << "the broken block goes out as silence";
    EXPECT_EQ(CHAIN_GUARD_RESETS.broken.load(), before + 1);
    // From the next block on it is a new chain, and it follows the talker as one does.
    MicChain fresh(with_radio());
    fresh.set_racks(&plugin, nullptr);
    std::vector<float> want(kN);
    ChainReport r;
    double got_rms = 0.0, want_rms = 0.0;
    for (int b = 0; b < 400; ++b) {
        ASSERT_FALSE(rig.block());
        fresh.process(r, rig.in, want);
        ASSERT_EQ(rig.out, want) << "block " << b << " after the reset";
        got_rms += rms(rig.out);
        want_rms += rms(rig.in);
    }
    EXPECT_GT(got_rms, 0.1 * want_rms) << "the voice is back";
}

TEST(ChainGuard, AStageThatKeepsBreakingIsResetOnceEveryTwoSeconds) {
    BadPlugin plugin(true);
    Rig rig(defaults());
    rig.chain.set_racks(&plugin, nullptr);
    const auto before = CHAIN_GUARD_RESETS.broken.load();
    int reset_at = -1, count = 0;
    for (int b = 0; b < 450; ++b) {
        if (rig.block()) {
            if (reset_at >= 0) {
                EXPECT_GE(b - reset_at, 200);
            }
            reset_at = b;
            ++count;
        }
        ASSERT_TRUE(silent(rig.out)) << b;
    }
    EXPECT_EQ(count, 3);
    EXPECT_EQ(CHAIN_GUARD_RESETS.broken.load(), before + 3);
}

TEST(ChainGuard, TwoSecondsOfSilenceFromALiveMicResetTheStagesAndTheCanceller) {
    DeadCanceller dead;
    Rig rig(defaults());
    rig.echo = dead.link.get();
    const auto before = CHAIN_GUARD_RESETS.silent.load();
    int reset_at = -1;
    for (int b = 0; b < 260 && reset_at < 0; ++b) {
        if (rig.block()) reset_at = b;
        dead.answer();

    }
    // Every block is silence from the first (before the canceller's first answer the
    // hand-over falls back on the microphone 720 samples back, silence too); the moments
    // between syllables that the gate closes on by itself do not count, so the two
    // seconds take a little longer.
    EXPECT_GE(reset_at, 199);
    EXPECT_LE(reset_at, 250);
    EXPECT_EQ(CHAIN_GUARD_RESETS.silent.load(), before + 1);
    EXPECT_TRUE(dead.link->stats->reset_requested.load()) << "the canceller is asked to start over";
}

TEST(ChainGuard, SilenceWithAReasonIsLeftAlone) {
    struct Row {
        const char* what;
        void (*set)(DspParams&);
        bool quiet_mic = false;
        bool speech = false;
    } rows[] = {
        {"muted", [](DspParams& p) { p.chain.muted = true; }},
        {"a gate set above the voice", [](DspParams& p) { p.chain.gate_threshold = 0.0f; }},
        {"the vocoder on an app that plays nothing",
         [](DspParams& p) {
             p.voice.enabled = p.voice.vocoder = true;
             p.voice.vocoderCarrier = 3;
         }},
        {"a microphone that hears nothing", [](DspParams&) {}, true},
        {"typed speech muting the mic", [](DspParams&) {}, false, true},
    };
    for (const auto& r : rows) {
        DeadCanceller dead;
        DspParams p = defaults();
        r.set(p);
        Rig rig(p);
        rig.echo = dead.link.get();
        auto commands = rt::make_spsc_ring<SpeechCommand>(kSpeechCommandSlots);
        auto returns = rt::make_spsc_ring<SpeechClipRef>(kSpeechReturnSlots);
        auto status = std::make_shared<SpeechPlayback>();
        SpeechInsert insert(std::move(commands.consumer), std::move(returns.producer), status);
        if (r.speech) {
            status->auto_mute = true;
            auto clip = std::make_shared<const SpeechClip>(SpeechClip{"typed speech", std::vector<float>(48000 * 5, 0.0f)});
            ASSERT_TRUE(commands.producer.try_push(SpeechCommand{SpeechCommand::kPlay, 0, 1, clip}));
            rig.speech = &insert;
        }
        for (int b = 0; b < 400; ++b) {
            const bool reset = rig.block([&](std::vector<float>& x) {
                if (r.quiet_mic) std::fill(x.begin(), x.end(), 0.0f);
            });
            dead.answer();
            ASSERT_FALSE(reset) << r.what << ", block " << b;
        }
        EXPECT_TRUE(silent(rig.out)) << r.what << ": the row must give silence to mean anything";
    }
}

// The settings of a busy voice: every stage that keeps state, on.
DspParams busy() {
    DspParams p = defaults();
    p.eq[1].enabled = true;
    p.eq[1].gain = 6.0f;
    p.tone.presence_db = 3.0f;
    p.enhance.exciter_on = p.enhance.bass_on = true;
    p.tune.enabled = p.tune.harmony_active = p.tune.doubler.enabled = true;
    p.tune.voices[0].enabled = true;
    p.voice.enabled = p.voice.pitch = p.voice.reverb = p.voice.echo = p.voice.robot = true;
    p.voice.pitchSemitones = -3.0f;
    p.monitor.enabled = true;
    p.monitor.wet_to = 2;
    return p;
}

TEST(MicChainReset, GivesTheStateOfANewBuild) {
    const DspParams p = busy();
    MicChain used(p);
    test::SpeechLike talker(3);
    std::vector<float> in(kN), a(kN), b(kN);
    ChainReport report;
    for (int k = 0; k < 300; ++k) {
        talker.fill(in.data(), kN);
        used.process(report, in, a);
    }
    // On the audio thread: nothing allocated.
    alloc_count::start_counting();
    used.reset_state();
    alloc_count::stop_counting();
    EXPECT_EQ(alloc_count::allocations(), 0u);
    MicChain fresh(p);
    for (int k = 0; k < 300; ++k) {
        talker.fill(in.data(), kN);
        used.process(report, in, a);
        fresh.process(report, in, b);
        ASSERT_EQ(a, b) << "block " << k << " after the reset";
    }
}

TEST(EchoFilterReset, ForgetsWhatItLearnt) {
    test::SpeechLike far(11), near(12);
    EchoFilter used, fresh;
    std::vector<float> ref(kN), mic(kN), echo_line(4800, 0.0f), a(kN), b(kN);
    std::size_t at = 0;
    auto next = [&] {
        far.fill(ref.data(), kN);
        near.fill(mic.data(), kN);
        for (std::size_t i = 0; i < kN; ++i, at = (at + 1) % echo_line.size()) {
            mic[i] = 0.3f * mic[i] + 0.5f * echo_line[at];
            echo_line[at] = ref[i];
        }
    };
    for (int k = 0; k < 500; ++k) {
        next();
        a = mic;
        used.process(ref.data(), a.data());
    }
    ASSERT_GE(used.echo_delay(), 0) << "the filter should have learnt the room";
    used.reset();
    EXPECT_EQ(used.echo_delay(), -1);
    for (int k = 0; k < 200; ++k) {
        next();
        a = b = mic;
        used.process(ref.data(), a.data());
        fresh.process(ref.data(), b.data());
        ASSERT_EQ(a, b) << "block " << k << " after the reset";
    }
}

}  // namespace
}  // namespace bnk::engine::dsp

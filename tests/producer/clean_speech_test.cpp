// The fast rules on real speech in a closed loop: espeak-ng's voice through the mic
// chain, the meters as the analysis thread makes them every 50 ms, a rules pass every
// 100 ms whose changes the chain takes at once, over minutes of simulated time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "audiofile/decode.hpp"
#include "engine/capture_loop.hpp"
#include "engine/dsp/mod.hpp"
#include "engine/metering/meter_events.hpp"
#include "engine/params/dsp_params.hpp"
#include "engine/params/params.hpp"
#include "platform/voices.hpp"
#include "producer/fast_loop.hpp"

namespace bnk::producer {
namespace {

constexpr std::string_view kText =
    "Hello and welcome back to the show. Today we are talking about microphones, speech, and the things that make a "
    "voice sound clear. Thanks for listening, and see you next time.";

// The system voice saying the text, at 48 kHz; empty where no synthesiser is installed.
std::vector<float> speech_48k(std::string_view text) {
    auto wav = platform::espeak_voices()->synthesize(text, {});
    if (!wav || wav->size() <= 44) return {};
    const auto* b = reinterpret_cast<const unsigned char*>(wav->data());
    std::uint32_t rate = 0;
    std::memcpy(&rate, b + 24, 4);
    std::vector<float> pcm;
    for (std::size_t i = 44; i + 1 < wav->size(); i += 2) {
        std::int16_t v;
        std::memcpy(&v, b + i, 2);
        pcm.push_back(static_cast<float>(v) / 32768.0f);
    }
    return audiofile::resample_to_48k(pcm, rate);
}

struct Talk {
    engine::EngineParams params;
    std::vector<PendingChange> changes;
};

// The voice over and over with half a second between, over a quiet room, for `seconds`.
Talk talk(const std::vector<float>& voice, double seconds, engine::EngineParams p) {
    engine::dsp::MicChain chain(engine::build_dsp_params(p));
    engine::MeterAnalysis analysis;
    FastRules rules;
    std::vector<float> in(480), out(480);
    engine::Meters meters;
    Talk run;
    std::size_t pos = 0;
    std::uint32_t seed = 1;
    const auto blocks = static_cast<std::uint64_t>(seconds * 100.0);
    for (std::uint64_t block = 0; block < blocks; ++block) {
        for (auto& s : in) {
            seed = seed * 1103515245u + 12345u;
            const float room = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.0006f;
            s = (pos < voice.size() ? voice[pos] : 0.0f) + room;
            pos = (pos + 1) % (voice.size() + 24000);
        }
        engine::dsp::ChainReport report;
        chain.process(report, in, out);
        analysis.push_blocks(in, out);
        if (block % 5 == 4) {
            engine::MeterBlock mb;
            mb.chain = report;
            meters = analysis.tick(mb, 0, engine::RowReading{});
        }
        if (block % 10 == 9) {
            FastPassInput pass{&meters, &p, MicFacts{}, AutoFlags{false, true, true, false, false}, {}, true};
            for (auto& c : rules.pass(pass, std::chrono::milliseconds(block * 10))) {
                EXPECT_TRUE(p.set_path(c.path, c.to)) << c.path;
                run.changes.push_back(std::move(c));
            }
            chain.apply_params(engine::build_dsp_params(p));
        }
    }
    run.params = p;
    return run;
}

std::vector<double> values(const Talk& r, std::string_view path) {
    std::vector<double> out;
    for (const auto& c : r.changes)
        if (c.path == path) out.push_back(c.to.get<double>());
    return out;
}

// Clean speech: the de-esser stays where it was and the high-pass corner near its own.
// (Judged by the voice as captured, which neither can change, both climbed to their
// limits within minutes.)
TEST(CleanSpeech, HoldsTheDeEsserAndTheHighPassNearTheirStart) {
    auto voice = speech_48k(kText);
    if (voice.empty()) GTEST_SKIP() << "no speech synthesiser on this machine";
    for (auto& v : voice) v *= 0.5f;
    engine::EngineParams p;
    p.gain.mode = "manual";
    ASSERT_EQ(p.deesser.amount, 0.3f);
    const Talk r = talk(voice, 180.0, p);
    for (double a : values(r, "deesser.amount")) EXPECT_NEAR(a, 0.3, 0.05) << "the de-esser moved to " << a;
    EXPECT_NEAR(r.params.deesser.amount, 0.3, 0.05);
    const auto hpf = values(r, "hpf.frequency");
    EXPECT_LE(hpf.empty() ? p.hpf.frequency : *std::max_element(hpf.begin(), hpf.end()), p.hpf.frequency + 20.0f);
}

// Harsh speech (the same voice with its highs lifted): the de-esser is raised while the
// voice after the chain stays over the target, each step on a measure past it.
TEST(CleanSpeech, RaisesTheDeEsserOnHarshSpeechOnlyWhileItIsPastTheTarget) {
    auto voice = speech_48k(kText);
    if (voice.empty()) GTEST_SKIP() << "no speech synthesiser on this machine";
    float last = 0.0f;
    for (auto& v : voice) {
        const float x = v;
        v = 0.5f * (x - 0.9f * last);
        last = x;
    }
    engine::EngineParams p;
    p.gain.mode = "manual";
    const Talk r = talk(voice, 120.0, p);
    const auto amounts = values(r, "deesser.amount");
    ASSERT_FALSE(amounts.empty());
    EXPECT_GT(r.params.deesser.amount, 0.5f);
    double before = 0.3;
    for (std::size_t i = 0; i < amounts.size(); ++i) {
        const auto& c = *std::find_if(r.changes.begin(), r.changes.end(), [&, n = i](const PendingChange& x) mutable {
            return x.path == "deesser.amount" && n-- == 0;
        });
        float index = 0.0f;
        ASSERT_EQ(std::sscanf(c.reason.c_str(), "sibilance index %f", &index), 1) << c.reason;
        if (amounts[i] > before) EXPECT_GT(index, 0.15f) << c.reason;
        else EXPECT_LT(index, 0.08f) << c.reason;
        before = amounts[i];
    }
}

}  // namespace
}  // namespace bnk::producer

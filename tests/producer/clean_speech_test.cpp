// The fast rules on real speech in a closed loop: espeak-ng's voice through the mic
// chain, the meters as the analysis thread makes them every 50 ms, a rules pass every
// 100 ms whose changes the chain takes at once, over minutes of simulated time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>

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

// What a close mic makes of p and b: a low thump of breath where a sound bursts out of a
// closure (a block 20 dB over the quiet 30 ms before it).
void add_breath_pops(std::vector<float>& voice, float amplitude) {
    constexpr std::size_t kBlock = 240;  // 5 ms
    std::vector<double> db(voice.size() / kBlock);
    for (std::size_t b = 0; b < db.size(); ++b) {
        double sum = 0.0;
        for (std::size_t i = 0; i < kBlock; ++i) sum += static_cast<double>(voice[b * kBlock + i]) * voice[b * kBlock + i];
        db[b] = 10.0 * std::log10(sum / kBlock + 1e-12);
    }
    for (std::size_t b = 6; b < db.size(); ++b) {
        const double before = *std::max_element(db.begin() + static_cast<std::ptrdiff_t>(b - 6), db.begin() + static_cast<std::ptrdiff_t>(b));
        if (before >= -40.0 || db[b] < before + 20.0) continue;
        for (std::size_t i = 0; i < 2400 && b * kBlock + i < voice.size(); ++i) {
            const double t = static_cast<double>(i) / 48000.0;
            voice[b * kBlock + i] += static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 50.0 * t) * std::exp(-t / 0.012));
        }
        b += 20;
    }
}

struct Talk {
    engine::EngineParams params;
    std::vector<PendingChange> changes;
    std::vector<double> at_s;  // when each change came, seconds into the talk
};

// The voice over and over with half a second between, over a quiet room, for `seconds`.
Talk talk(const std::vector<float>& voice, double seconds, engine::EngineParams p,
          AutoFlags flags = AutoFlags{false, true, true, false, false}) {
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
            FastPassInput pass{&meters, &p, MicFacts{}, flags, {}, true};
            for (auto& c : rules.pass(pass, std::chrono::milliseconds(block * 10))) {
                EXPECT_TRUE(p.set_path(c.path, c.to)) << c.path;
                run.changes.push_back(std::move(c));
                run.at_s.push_back(static_cast<double>(block + 1) / 100.0);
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


// Runs of one direction in each path's changes, in order: {+1, -1} is one move out and
// one back.
std::map<std::string, std::vector<int>> runs(const Talk& r, const engine::EngineParams& start) {
    const auto before = nlohmann::json::parse(start.to_json_compact());
    std::map<std::string, double> last;
    std::map<std::string, std::vector<int>> out;
    for (const auto& c : r.changes) {
        if (!c.to.is_number()) continue;
        std::string pointer = "/" + c.path;
        std::replace(pointer.begin(), pointer.end(), '.', '/');
        auto [it, fresh] = last.try_emplace(c.path, before.at(nlohmann::json::json_pointer(pointer)).get<double>());
        const double to = c.to.get<double>();
        auto& seq = out[c.path];
        const int dir = to > it->second ? 1 : -1;
        if (seq.empty() || seq.back() != dir) seq.push_back(dir);
        it->second = to;
    }
    return out;
}

// A steady voice rich in p and b, looped for 15 minutes with every rule on: each rule
// moves, then holds. (The high-pass, eased back whenever the bursts it had cut were gone
// after the chain, went up and down every two or three minutes.)
TEST(CleanSpeech, EveryRuleSettlesOnASteadyPlosiveVoice) {
    auto voice = speech_48k("Peter Piper picked a peck of pickled peppers, bob");
    if (voice.empty()) GTEST_SKIP() << "no speech synthesiser on this machine";
    for (auto& v : voice) v *= 0.5f;
    add_breath_pops(voice, 0.4f);
    engine::EngineParams p;
    p.gain.mode = "manual";
    const Talk r = talk(voice, 900.0, p, AutoFlags{});
    ASSERT_FALSE(values(r, "hpf.frequency").empty()) << "the pops never reached the high-pass rule";
    EXPECT_GT(r.params.hpf.frequency, p.hpf.frequency);
    for (const auto& [path, seq] : runs(r, p)) {
        EXPECT_LE(std::count(seq.begin(), seq.end(), 1), 1) << path << " moved up more than once";
        EXPECT_LE(std::count(seq.begin(), seq.end(), -1), 1) << path << " moved down more than once";
    }
    // Settled well before the end: the last five minutes change nothing.
    for (std::size_t i = 0; i < r.changes.size(); ++i)
        EXPECT_LT(r.at_s[i], 600.0) << r.changes[i].path << " moved at " << r.at_s[i] << " s: " << r.changes[i].reason;
}

}  // namespace
}  // namespace bnk::producer

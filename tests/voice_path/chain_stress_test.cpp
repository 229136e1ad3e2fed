// The Voices page's changes on a running chain, at random: voice presets, the effect
// modules and their settings, Live Tune, harmony, the doubler, push-to-voice, modulators
// and typed speech, each through the engine's own paths (the parameter record, the flat
// block, the modulators, the chain, the speech insert and the guard, as the audio loop
// runs them) while a talker speaks. After every change every stage's state must still be
// numbers, nothing may be stuck at zero, the output must follow the talker, and the guard
// must never have had to step in. The sequence is seeded: a failure names its seed
// (BNK_VOICE_STRESS_SEED=<n> runs that one alone).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "engine/dsp/chain_guard.hpp"
#include "engine/dsp/mod.hpp"
#include "engine/dsp/speech_insert.hpp"
#include "engine/dsp/voice/presets.hpp"
#include "engine/modulators.hpp"
#include "engine/params/dsp_params.hpp"
#include "engine/params/params_targets.hpp"
#include "voice_path/speechlike.hpp"

namespace bnk::engine {
namespace {

constexpr std::size_t kN = 480;

std::vector<std::uint32_t> seeds() {
    if (const char* s = std::getenv("BNK_VOICE_STRESS_SEED")) return {static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10))};
    return {1, 2, 3};
}

// What the audio loop holds of one run, driven the way it drives them.
class PageRun {
public:
    explicit PageRun(std::uint32_t seed) : rng_(seed), talker_(seed) {
        auto c = rt::make_spsc_ring<SpeechCommand>(kSpeechCommandSlots);
        auto r = rt::make_spsc_ring<SpeechClipRef>(kSpeechReturnSlots);
        commands_ = std::move(c.producer);
        returns_ = std::move(r.consumer);
        speech_ = std::make_unique<dsp::SpeechInsert>(std::move(c.consumer), std::move(r.producer), status_);
        status_->auto_mute = false;
        chain_ = std::make_unique<dsp::MicChain>(build_dsp_params(params_));
    }

    // One random change of the page; returns what it did, for the failure's story.
    std::string change() {
        auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); };
        auto coin = [&] { return pick(2) == 1; };
        auto range = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); };
        static const char* const kModules[] = {"pitch", "robot", "vocoder", "megaphone", "radio", "echo", "reverb"};
        static const char* const kScales[] = {"major", "minor", "chromatic", "blues", "dorian", "majorPentatonic"};
        static const char* const kHarmony[] = {"third", "fifth", "thirdFifth", "octaveDown", "choir"};
        static const char* const kPatterns[] = {"arpUp", "arpDown", "trill", "fifths", "octaves", "steps"};
        static const char* const kCarriers[] = {"follow", "note", "chord"};
        switch (pick(16)) {
            case 0: return set("voice.enabled", coin());
            case 1: {
                const auto name = voice::BUILTIN_PRESETS[static_cast<std::size_t>(pick(voice::BUILTIN_PRESETS.size()))];
                // As the preset commands load one: the section replaced, push-to-voice's hold kept.
                Voice v = *voice::builtin_voice(name);
                sanitize_voice(v);
                v.held = params_.voice.held;
                params_.voice = std::move(v);
                return "preset " + std::string(name);
            }
            case 2: return set(std::string("voice.") + kModules[pick(7)] + ".enabled", coin());
            case 3: {
                // Any continuous setting a slider or a modulator can move, across its range.
                const auto& t = MODULATION_TARGETS[static_cast<std::size_t>(pick(MODULATION_TARGETS.size()))];
                return set(std::string(t.path), range(t.min, t.max));
            }
            case 4: return set("tune.enabled", coin());
            case 5: return set(coin() ? "tune.hard" : "tune.formant", coin());
            case 6: return set("tune.pattern.enabled", coin()) + ", " + set("tune.pattern.kind", kPatterns[pick(6)]);
            case 7: return set("music.key", pick(12)) + ", " + set("music.scale", kScales[pick(6)]);
            case 8: return set("harmony.enabled", coin());
            case 9: return set("harmony.preset", kHarmony[pick(5)]);
            case 10: return set("doubler.enabled", coin()) + ", " + set("doubler.copies", coin() ? 3 : 2);
            case 11: return set("voice.pushToVoice", coin()) + ", " + set("voice.held", coin());
            case 12: return set("voice.vocoder.carrier", kCarriers[pick(3)]);
            case 13: {
                const std::string slot = "modulators.slots." + std::to_string(pick(8)) + ".";
                static const char* const kKinds[] = {"lfo", "envelope", "step"};
                const auto& t = MODULATION_TARGETS[static_cast<std::size_t>(pick(MODULATION_TARGETS.size()))];
                return set(slot + "target", std::string(t.path)) + ", " + set(slot + "kind", kKinds[pick(3)]) + ", " +
                       set(slot + "depth", range(-1.0, 1.0)) + ", " + set(slot + "rateHz", range(0.05, 20.0)) + ", " +
                       set(slot + "enabled", coin());
            }
            case 14: {
                // Typed speech: a phrase of up to three seconds, through the voice or as is.
                status_->auto_mute = coin();
                const bool raw = coin();
                auto clip = std::make_shared<const SpeechClip>(
                    SpeechClip{"typed speech", phrase_.take(static_cast<std::size_t>(range(0.2, 3.0) * 48000))});
                (void)commands_.try_push(SpeechCommand{SpeechCommand::kPlay, std::uint8_t(raw ? 1 : 0), ++said_, clip});
                return std::string("say, raw ") + (raw ? "on" : "off") + ", mute the mic " +
                       (status_->auto_mute.load() ? "on" : "off");
            }
            default: (void)commands_.try_push(SpeechCommand{}); return "stop speaking";
        }
    }

    // Blocks until the next change, with the checks after each. Empty when all is well.
    std::string run(int blocks) {
        SpeechClipRef back;
        while (returns_.try_pop(back)) back.reset();
        const DspParams front = build_dsp_params(params_);
        double in_energy = 0.0, out_energy = 0.0;
        int voiced = 0;
        for (int b = 0; b < blocks; ++b) {
            talker_.fill(in_.data(), kN);
            const auto outcome = modulators_.run(front, b == 0, in_);
            if (outcome.update && !(chain_->params() == *outcome.block)) chain_->apply_params(*outcome.block, false);
            chain_->process(report_, in_, out_, nullptr, speech_.get(), false);
            for (float v : out_)
                if (!std::isfinite(v)) return "the chain put out a sample that is not a number";
            if (guard_.after_block(*chain_, out_, report_, speech_.get(), nullptr))
                return "the guard had to reset a chain that went silent";
            if (auto bad = stuck_state(); !bad.empty()) return bad;
            // The talker against what came out, once the change has settled (fades,
            // latencies), and not while typed speech keeps the mic down or just after (the
            // mic comes back over 150 ms and the gate opens behind it).
            since_duck_ = speech_->duck_gain() < 1.0f ? 0 : since_duck_ + 1;
            if (b < 20 || since_duck_ < 20) continue;
            double e_in = 0.0, e_out = 0.0;
            for (std::size_t i = 0; i < kN; ++i) {
                e_in += double(in_[i]) * in_[i];
                e_out += double(out_[i]) * out_[i];
            }
            if (e_in / kN < 1e-4) continue;  // under -40 dBFS: between syllables
            ++voiced;
            in_energy += e_in;
            out_energy += e_out;
        }
        if (voiced >= 10 && out_energy < 1e-3 * in_energy)
            return "the output stopped following the talker (" + std::to_string(10.0 * std::log10(out_energy / in_energy)) +
                   " dB against the input)";
        return {};
    }

private:
    std::string set(const std::string& path, const nlohmann::json& value) {
        const Status s = params_.set_path(path, value);
        return path + " = " + value.dump() + (s ? "" : " (refused)");
    }

    // A stage whose state is no longer numbers, or a gain left at zero.
    std::string stuck_state() const {
        const dsp::MicChain& c = *chain_;
        const auto& g = c.gate();
        const float values[] = {g.envelope,
                                g.gain,
                                c.auto_gain().current_db,
                                c.compressor().gain_db(),
                                c.compressor().envelope(),
                                c.limiter().block_peak(),
                                c.denoiser().smoothed_probability(),
                                c.tune().correction(),
                                c.voice().wet_mix(),
                                speech_->duck_gain()};
        for (float v : values)
            if (!std::isfinite(v)) return "a stage's state is not a number";
        for (const auto& b : c.highpass())
            if (!std::isfinite(b.s1) || !std::isfinite(b.s2)) return "the high-pass state is not a number";
        if (!(g.gain > 0.0f)) return "the gate's gain is stuck at zero";
        if (!speech_->active() && speech_->duck_gain() < 1.0f && speech_->duck_gain() == last_duck_)
            return "the typed speech's duck stays down with nothing playing";
        last_duck_ = speech_->duck_gain();
        return {};
    }

    std::mt19937 rng_;
    test::SpeechLike talker_;
    test::SpeechLike phrase_{99};
    EngineParams params_;
    std::unique_ptr<dsp::MicChain> chain_;
    ModulatorRunner modulators_;
    dsp::ChainGuard guard_;
    std::shared_ptr<SpeechPlayback> status_ = std::make_shared<SpeechPlayback>();
    rt::SpscProducer<SpeechCommand> commands_;
    rt::SpscConsumer<SpeechClipRef> returns_;
    std::unique_ptr<dsp::SpeechInsert> speech_;
    std::uint32_t said_ = 0;
    std::vector<float> in_ = std::vector<float>(kN), out_ = std::vector<float>(kN);
    dsp::ChainReport report_;
    mutable float last_duck_ = 1.0f;
    int since_duck_ = 0;
};

TEST(VoicesPageStress, EveryStageStaysAliveThroughRandomChanges) {
    for (const std::uint32_t seed : seeds()) {
        PageRun run(seed);
        std::mt19937 lengths(seed ^ 0x5eedu);
        std::deque<std::string> story;
        for (int step = 0; step < 400; ++step) {
            story.push_back(run.change());
            if (story.size() > 12) story.pop_front();
            const std::string bad = run.run(std::uniform_int_distribution<int>(30, 120)(lengths));
            if (bad.empty()) continue;
            std::string told;
            for (const auto& s : story) told += "\n  " + s;
            FAIL() << "seed " << seed << ", step " << step << ": " << bad << "\nthe last changes:" << told
                   << "\n(BNK_VOICE_STRESS_SEED=" << seed << " runs this sequence again)";
        }
    }
}

}  // namespace
}  // namespace bnk::engine

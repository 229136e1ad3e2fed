// The cabinet's impulse response and convolver, the instrument chain, and the loaders'
// bookkeeping of what plays.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "engine/instrument/conv.hpp"
#include "engine/instrument/nam.hpp"
#include "fixtures/damaged_audio.hpp"
#include "harness.hpp"
#include "instrument/models.hpp"
#include "soundboard/fixtures.hpp"

namespace {

using namespace bnk::engine::instrument;
namespace nam = bnk::test::nam;

std::vector<float> noise(std::size_t n, unsigned seed, float amp = 0.5f) { return nam::random_weights(n, amp, seed); }

TEST(ImpulseResponse, OneSampleIsTheIdentity) {
    auto conv = build_convolver({0.5f});
    ASSERT_TRUE(conv);
    EXPECT_EQ((*conv)->partitions(), 1u);
    EXPECT_EQ((*conv)->length(), 1u);
    EXPECT_EQ(*prepare_impulse_response({0.5f}), std::vector<float>{1.0f});
    const auto in = noise(3 * 480, 1);
    for (std::size_t b = 0; b < 3; ++b) {
        std::vector<float> block(in.begin() + b * 480, in.begin() + (b + 1) * 480);
        (*conv)->process(block.data());
        for (std::size_t i = 0; i < 480; ++i) ASSERT_NEAR(block[i], in[b * 480 + i], 1e-6f) << b << ":" << i;
    }
}

TEST(ImpulseResponse, SilenceIsRefused) {
    for (const auto& x : {std::vector<float>{}, std::vector<float>(1000, 0.0f), std::vector<float>(1000, 9e-7f)}) {
        auto r = build_convolver(x);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "The impulse response is silent.");
    }
}

TEST(ImpulseResponse, TrimCutAndFade) {
    // Leading near-silence (below -60 dB of the peak) goes.
    std::vector<float> x(100, 0.0005f);
    x.push_back(1.0f);
    x.push_back(-0.5f);
    auto trimmed = prepare_impulse_response(x);
    ASSERT_TRUE(trimmed);
    ASSERT_EQ(trimmed->size(), 2u);
    EXPECT_FLOAT_EQ((*trimmed)[1] / (*trimmed)[0], -0.5f);

    // Two seconds of a constant: cut to one second and faded over the last 240 samples.
    auto cut = prepare_impulse_response(std::vector<float>(96000, 0.25f));
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->size(), 48000u);
    const float level = (*cut)[0];
    EXPECT_EQ(cut->back(), 0.0f);
    for (std::size_t j = 0; j < 240; ++j) EXPECT_FLOAT_EQ((*cut)[47999 - j], level * static_cast<float>(j) / 240.0f);
    EXPECT_FLOAT_EQ((*cut)[47999 - 240], level);
    // Normalised to its loudest frequency: a constant's is its sum at 0 Hz.
    double sum = 0.0;
    for (float v : *cut) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-4);

    // Exactly one second after trimming: kept whole, not faded.
    auto whole = prepare_impulse_response(std::vector<float>(48000, 0.25f));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 48000u);
    EXPECT_FLOAT_EQ(whole->back(), whole->front());
    auto conv = build_convolver(std::vector<float>(96000, 0.25f));
    EXPECT_EQ((*conv)->partitions(), 100u);
}

TEST(ImpulseResponse, ConvolvesLikeTheDirectSum) {
    const auto raw = noise(1100, 2);  // three partitions, the last partly filled
    const auto ir = *prepare_impulse_response(raw);
    Convolver conv(ir);
    ASSERT_EQ(conv.partitions(), 3u);
    const auto in = noise(6 * 480, 3);
    std::vector<float> out(in);
    for (std::size_t b = 0; b < 6; ++b) conv.process(out.data() + b * 480);
    for (std::size_t t = 0; t < in.size(); t += 37) {
        double y = 0.0;
        for (std::size_t k = 0; k < ir.size() && k <= t; ++k) y += static_cast<double>(ir[k]) * in[t - k];
        ASSERT_NEAR(out[t], y, 1e-4) << t;
    }
}

class CabFile : public ::testing::Test {
protected:
    bnk::test::TempDir dir;
};

TEST_F(CabFile, LoadsAWavAndNamesIt) {
    const auto path = dir.path() / "4x12 V30.wav";
    std::vector<std::int16_t> pcm(1000, 0);
    pcm[10] = 16384;
    pcm[11] = -8192;
    bnk::test::write_wav_s16(path, 48000, 1, pcm);
    auto cab = load_cab_file(path);
    ASSERT_TRUE(cab) << cab.error();
    EXPECT_EQ(cab->info.name, "4x12 V30");
    EXPECT_EQ(cab->info.partitions, 3u);  // 990 samples after the trim
    EXPECT_FLOAT_EQ(cab->info.lengthMs, 990.0f * 1000.0f / 48000.0f);

    auto missing = load_cab_file(dir.path() / "none.wav");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find((dir.path() / "none.wav").string()), std::string::npos);
    const auto model = dir.path() / "amp.nam";
    std::ofstream(model) << nam::linear({1.0f}, 1, false);
    auto not_audio = load_cab_file(model);
    ASSERT_FALSE(not_audio);
    EXPECT_TRUE(not_audio.error().starts_with(model.string())) << not_audio.error();
    EXPECT_EQ(not_audio.error().find("Linear"), std::string::npos) << not_audio.error();

    const auto silent = dir.path() / "silent.wav";
    bnk::test::write_wav_s16(silent, 48000, 1, std::vector<std::int16_t>(500, 0));
    auto s = load_cab_file(silent);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "The impulse response is silent.");
}

// A damaged response is refused with the decoder's reason, as the sound import refuses
// it: never taken as the stretch of it the file holds.
TEST_F(CabFile, RefusesDamagedFiles) {
    for (const auto& f : bnk::test::write_damaged_wavs(dir.path(), "cab")) {
        SCOPED_TRACE(f.what);
        auto cab = load_cab_file(f.path);
        ASSERT_FALSE(cab) << cab->info.lengthMs << " ms";
        EXPECT_TRUE(cab.error().starts_with(bnk::test::decoder_refusal_start(f))) << cab.error();
    }
}

// ---- the chain ----

InstrumentParamBlock plain() {
    InstrumentParamBlock p;
    p.gate = false;
    return p;
}

TEST(InstrumentChain, DefaultsPassSignalUnchanged) {
    InstrumentChain chain;
    EXPECT_EQ(chain.params(), InstrumentParamBlock{});
    chain.apply(plain());
    auto x = noise(480, 4);
    const auto in = x;
    chain.process(x.data(), x.size());
    EXPECT_EQ(x, in);
}

TEST(InstrumentChain, InputGainRampsOverOneBlock) {
    InstrumentChain chain;
    auto p = plain();
    p.inputDb = -6.0f;
    chain.apply(p);
    std::vector<float> x(480, 1.0f);
    chain.process(x.data(), x.size());
    const float g = std::pow(10.0f, -6.0f / 20.0f);
    EXPECT_FLOAT_EQ(x[0], 1.0f + (g - 1.0f) / 480.0f);
    EXPECT_FLOAT_EQ(x[239], 1.0f + (g - 1.0f) * 240.0f / 480.0f);
    EXPECT_EQ(x[479], g);
    std::vector<float> y(480, 1.0f);
    chain.process(y.data(), y.size());
    for (float v : y) ASSERT_EQ(v, g);
}

TEST(InstrumentChain, GateHoldsThenCloses) {
    InstrumentChain chain;
    chain.apply(InstrumentParamBlock{});  // gate at -60 dB
    float v = 0.01f;                      // -40 dB: opens it
    for (int i = 0; i < 4800; ++i) {
        float s = v;
        chain.process(&s, 1);
    }
    ASSERT_TRUE(chain.gate_open());
    // Fully open: the gain has come as close to 1 as its steps allow.
    const float open_gain = chain.gate_gain();
    ASSERT_NEAR(open_gain, 1.0f, 1e-5f);
    // Silence: the envelope falls below the close threshold (-64 dB) after `fall` samples.
    float env = 0.0f;
    {
        // The envelope the gate followed (it had settled on 0.01 by now, to within a step).
        env = 0.01f;
    }
    const float close = std::pow(10.0f, -64.0f / 20.0f);
    std::size_t fall = 0;
    while (env >= close) {
        env += (0.0f - env) * 0.0008329749f;
        ++fall;
    }
    std::size_t i = 0;
    for (; i < fall + 2880 - 5; ++i) {
        float s = 0.0f;
        chain.process(&s, 1);
        ASSERT_GE(chain.gate_gain(), open_gain) << i;
    }
    for (; i < fall + 2880 + 5; ++i) {
        float s = 0.0f;
        chain.process(&s, 1);
    }
    EXPECT_FALSE(chain.gate_open());
    EXPECT_LT(chain.gate_gain(), open_gain);
    // At the 80 ms rate it takes a while to reach the floor.
    EXPECT_GT(chain.gate_gain(), 0.9f);
}

TEST(InstrumentChain, GateKeepsItsStateBetweenTheThresholds) {
    const float between = std::pow(10.0f, -62.0f / 20.0f);
    auto run_level = [](InstrumentChain& c, float level, int n) {
        for (int i = 0; i < n; ++i) {
            float s = (i % 2 ? level : -level);
            c.process(&s, 1);
        }
    };
    InstrumentChain closed;
    run_level(closed, between, 48000);
    EXPECT_FALSE(closed.gate_open());
    EXPECT_NEAR(closed.gate_gain(), 0.001f, 1e-4f);  // the -60 dB floor

    InstrumentChain open;
    run_level(open, 0.01f, 4800);
    run_level(open, between, 48000);
    EXPECT_TRUE(open.gate_open());
    EXPECT_NEAR(open.gate_gain(), 1.0f, 1e-5f);
}

double sine_gain(InstrumentChain& chain, double freq) {
    std::vector<float> x(480);
    double in_sq = 0.0, out_sq = 0.0;
    for (std::size_t b = 0; b < 40; ++b) {
        for (std::size_t i = 0; i < 480; ++i)
            x[i] = static_cast<float>(0.1 * std::sin(2.0 * M_PI * freq * static_cast<double>(b * 480 + i) / 48000.0));
        const auto in = x;
        chain.process(x.data(), x.size());
        if (b < 20) continue;
        for (std::size_t i = 0; i < 480; ++i) {
            in_sq += static_cast<double>(in[i]) * in[i];
            out_sq += static_cast<double>(x[i]) * x[i];
        }
    }
    return 20.0 * std::log10(std::sqrt(out_sq / in_sq));
}

TEST(InstrumentChain, ToneStackBands) {
    struct Case {
        float bass, mid, treble;
        double freq, db;
    };
    const Case cases[] = {
        {6, 0, 0, 30, 6.0},   {6, 0, 0, 5000, 0.0},  {0, 0, 6, 18000, 6.0}, {0, 0, 6, 60, 0.0},
        {0, -6, 0, 800, -6.0}, {0, -6, 0, 60, 0.0},  {-12, 0, 0, 25, -12.0},
    };
    for (const Case& c : cases) {
        InstrumentChain chain;
        auto p = plain();
        p.bassDb = c.bass;
        p.midDb = c.mid;
        p.trebleDb = c.treble;
        chain.apply(p);
        EXPECT_NEAR(sine_gain(chain, c.freq), c.db, 0.5) << c.bass << "/" << c.mid << "/" << c.treble << " at " << c.freq;
    }
}

TEST(InstrumentChain, AmpCabinetAndLevelInOrder) {
    InstrumentChain chain;
    auto p = plain();
    p.ampGain = 0.5f;
    p.levelDb = 20.0f * std::log10(3.0f);
    chain.apply(p);
    auto amp = build_nam(nam::linear({2.0f, 1.0f}, 2, false));
    ASSERT_TRUE(amp);
    EXPECT_EQ(chain.replace_model(std::move(amp->net)), nullptr);
    auto cab = build_convolver({0.5f, 0.0f, 0.0f});  // identity after normalising
    ASSERT_TRUE(cab);
    EXPECT_EQ(chain.replace_convolver(std::move(*cab)), nullptr);
    // Level ramps in over the first block; the second shows the steady gains.
    std::vector<float> x(480, 0.0f);
    chain.process(x.data(), x.size());
    x.assign(480, 0.0f);
    x[0] = 1.0f;
    chain.process(x.data(), x.size());
    EXPECT_NEAR(x[0], 2.0f * 0.5f * 3.0f, 1e-5f);
    EXPECT_NEAR(x[1], 1.0f * 0.5f * 3.0f, 1e-5f);
    EXPECT_NEAR(x[2], 0.0f, 1e-5f);
    // Switched off, the stages are left out; a short block passes the cabinet untouched.
    p.amp = false;
    chain.apply(p);
    std::vector<float> y(100, 0.0f);
    y[0] = 1.0f;
    chain.process(y.data(), y.size());
    EXPECT_NEAR(y[0], 3.0f, 1e-5f);
    // The replaced objects come back to be freed elsewhere.
    EXPECT_NE(chain.replace_model(nullptr), nullptr);
    EXPECT_NE(chain.replace_convolver(nullptr), nullptr);
    EXPECT_FALSE(chain.has_model());
}

TEST(InstrumentChain, FiguresArePeaksAroundTheChain) {
    InstrumentChain chain;
    auto p = plain();
    p.inputDb = 0.0f;
    p.levelDb = -6.0f;
    chain.apply(p);
    InstrumentFigures f;
    std::vector<float> x(480, 0.0f);
    x[100] = -0.8f;
    run_instrument_block(chain, x.data(), x.size(), f);
    EXPECT_FLOAT_EQ(f.inPeak.load(), 0.8f);
    EXPECT_LT(f.outPeak.load(), 0.8f);
}

// ---- what plays after loads ----

struct Sent {
    int models = 0, cabs = 0;
    bool busy = false;
    std::unique_ptr<AmpModel> model;
    std::unique_ptr<Convolver> cab;
};

bnk::Status send_model(void* ctx, std::unique_ptr<AmpModel> m) {
    auto* s = static_cast<Sent*>(ctx);
    if (s->busy) return bnk::fail(std::string(kLooperBusy));
    ++s->models;
    s->model = std::move(m);
    return {};
}

bnk::Status send_cab(void* ctx, std::unique_ptr<Convolver> c) {
    auto* s = static_cast<Sent*>(ctx);
    if (s->busy) return bnk::fail(std::string(kLooperBusy));
    ++s->cabs;
    s->cab = std::move(c);
    return {};
}

TEST_F(CabFile, FailedLoadsKeepWhatPlays) {
    const auto good = dir.path() / "good.nam";
    std::ofstream(good) << nam::linear({1.0f}, 1, false);
    const auto bad = dir.path() / "bad.nam";
    std::ofstream(bad) << "{";
    InstrumentState st;
    Sent sent;
    ASSERT_TRUE(load_model_into(st, good.string(), send_model, &sent));
    EXPECT_EQ(st.modelPath, good.string());
    EXPECT_EQ(sent.models, 1);

    // A failing load by path: the error is the answer, nothing changes.
    auto r = load_model_into(st, bad.string(), send_model, &sent);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(bad.string() + ": not a .nam file: ")) << r.error();
    EXPECT_EQ(st.modelPath, good.string());
    EXPECT_EQ(sent.models, 1);

    // The apply step: the error goes to the status and the good model stays.
    InstrumentSettings s;
    s.model = bad.string();
    apply_instrument_loads(st, s, send_model, send_cab, &sent);
    EXPECT_EQ(st.modelPath, good.string());
    ASSERT_TRUE(st.modelError);
    EXPECT_TRUE(st.modelError->starts_with(bad.string()));
    // A null setting leaves it loaded; an unchanged path is not loaded again.
    s.model.reset();
    apply_instrument_loads(st, s, send_model, send_cab, &sent);
    s.model = good.string();
    apply_instrument_loads(st, s, send_model, send_cab, &sent);
    EXPECT_EQ(sent.models, 1);

    // A full queue: the busy text, nothing stored.
    sent.busy = true;
    const auto other = dir.path() / "other.nam";
    std::ofstream(other) << nam::linear({0.5f}, 1, false);
    r = load_model_into(st, other.string(), send_model, &sent);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The looper is busy; try again.");
    EXPECT_EQ(st.modelPath, good.string());
    sent.busy = false;

    // Setting the path to null unloads.
    ASSERT_TRUE(load_model_into(st, std::nullopt, send_model, &sent));
    EXPECT_EQ(sent.model, nullptr);
    EXPECT_EQ(st.model, std::nullopt);
    EXPECT_EQ(st.modelError, std::nullopt);
    EXPECT_EQ(st.normGain, 1.0f);

    const auto cab = dir.path() / "cab.wav";
    bnk::test::write_wav_s16(cab, 48000, 1, std::vector<std::int16_t>{16384});
    ASSERT_TRUE(load_cab_into(st, cab.string(), send_cab, &sent));
    ASSERT_TRUE(st.cab);
    EXPECT_EQ(st.cab->name, "cab");
    EXPECT_EQ(st.cab->partitions, 1u);
    ASSERT_TRUE(load_cab_into(st, std::nullopt, send_cab, &sent));
    EXPECT_EQ(st.cab, std::nullopt);
}

}  // namespace

// Amp model files: the loader's checks and texts, and the three networks checked by hand.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>

#include "engine/instrument/mod.hpp"
#include "engine/instrument/nam.hpp"
#include "harness.hpp"
#include "instrument/models.hpp"
#include "support/alloc_counter.hpp"

namespace {

using namespace bnk::engine::instrument;
using nlohmann::json;
namespace nam = bnk::test::nam;

// The net keeps its state afterwards, so a second run on the same model continues the signal.
// Tests that need a fresh start build a new model.
std::vector<float> run(AmpModel& m, const std::vector<float>& in) {
    std::vector<float> out(in.size());
    m.process(in.data(), out.data(), in.size());
    return out;
}

// Goes through build_nam, which hands back the net in its starting state: the LSTM test below
// counts on h0 and c0 from the file being in force at the first sample. A refused text is reported
// here and gives null.
std::unique_ptr<AmpModel> built(const std::string& text) {
    auto m = build_nam(text);
    EXPECT_TRUE(m) << (m ? "" : m.error());
    return m ? std::move(m->net) : nullptr;
}

// Compares whole messages, so a change of wording in the loader has to be made here too. The cases
// start from a small valid file and break it in one place where they can, which also pins the
// order of the loader's checks.
TEST(NamLoader, EveryErrorText) {
    const nam::ArraySpec one{};
    const auto wn = [](std::vector<nam::ArraySpec> a, int extra = 0) {
        // extra moves the weight count off the right one for the last two cases. The sum is done
        // in long because extra can be -1.
        const auto n = static_cast<std::size_t>(static_cast<long>(nam::wavenet_weight_count(a)) + extra);
        return nam::wavenet(a, std::vector<float>(n, 0.1f));
    };
    // j is taken by value, so the shared base stays valid for the next case.
    auto with = [](json j, const std::string& key, json v) {
        j[key] = std::move(v);
        return j.dump();
    };
    const json base = json::parse(nam::linear({1.0f}, 1, false));
    json wn_cfg = json::parse(wn({one}));
    // Edits a copy and leaves the weights as they were. An edit such as 65 channels therefore also
    // makes the count wrong, and the case shows that shape errors are reported before weight
    // counts.
    auto wn_with = [&](std::function<void(json&)> edit) {
        json j = wn_cfg;
        edit(j);
        return j.dump();
    };
    nam::ArraySpec c2 = one;
    c2.condition = 2;
    nam::ArraySpec head2 = one;
    head2.head = 2;
    nam::ArraySpec second = one;  // fits after `one` (head 1 -> channels 1, channels 1 -> input 1)
    nam::ArraySpec misfit = one;
    // Two channels do not match the single head output of `one`. The message says array 1 because
    // arrays are counted from 0.
    misfit.channels = 2;
    nam::ArraySpec second_c2 = second;
    second_c2.condition = 2;

    struct Case {
        std::string text;
        std::string error;
    };
    // The column is where parsing stopped: the 12 characters of the first text put it at 13. A
    // version that is not a string, or a root that is not an object, reads as version "". Sizes
    // must be written as integers, so 1.0 and 3.0 count as missing. Size limits come before shape
    // rules: the LSTM with two inputs and 129 hidden units is called too big, while the one with a
    // single hidden unit gets the shape message.
    const Case cases[] = {
        {"{\"version\": ", "not a .nam file: the text is not valid JSON (line 1, column 13)"},
        {"{} x", "not a .nam file: the text is not valid JSON (line 1, column 4)"},
        {"RIFF\xff\xfe\x00\x01", "not a .nam file: the file is not text"},
        {with(base, "version", "0.6.0"),
         "this .nam file is version \"0.6.0\"; Brannock reads version 0.5 files (re-export it from a current NAM trainer)"},
        {with(base, "version", 0.5),
         "this .nam file is version \"\"; Brannock reads version 0.5 files (re-export it from a current NAM trainer)"},
        {"[1]", "this .nam file is version \"\"; Brannock reads version 0.5 files (re-export it from a current NAM trainer)"},
        {with(base, "architecture", 3), "the .nam file names no architecture"},
        {[&] { json j = base; j.erase("config"); return j.dump(); }(), "the .nam file has no config"},
        {with(base, "weights", "1 2"), "the .nam file has no weights"},
        {with(base, "architecture", "wavenet"), "the \"wavenet\" architecture is not supported (WaveNet, LSTM and Linear are)"},
        {with(base, "config", json::object()), "the model's config has no \"receptive_field\""},
        {with(base, "config", {{"receptive_field", 1.0}}), "the model's config has no \"receptive_field\""},
        {nam::linear(std::vector<float>(32, 0.1f), 32, true), "the Linear model's weights do not match its receptive field"},
        {nam::linear({}, 0, false), "the Linear model's weights do not match its receptive field"},
        {R"({"version":"0.5.2","architecture":"LSTM","config":{"input_size":1,"hidden_size":4},"weights":[]})",
         "the model's config has no \"num_layers\""},
        {R"({"version":"0.5","architecture":"LSTM","config":{"num_layers":1,"input_size":2,"hidden_size":129},"weights":[]})",
         "this LSTM is far bigger than an amp capture"},
        {R"({"version":"0.5","architecture":"LSTM","config":{"num_layers":9,"input_size":1,"hidden_size":1},"weights":[]})",
         "this LSTM is far bigger than an amp capture"},
        {R"({"version":"0.5","architecture":"LSTM","config":{"num_layers":1,"input_size":2,"hidden_size":1},"weights":[]})",
         "the LSTM must have layers, a hidden size and one input"},
        {R"({"version":"0.5","architecture":"LSTM","config":{"num_layers":0,"input_size":1,"hidden_size":1},"weights":[]})",
         "the LSTM must have layers, a hidden size and one input"},
        {nam::lstm(1, 1, std::vector<float>(13, 0.0f)), "the file has 13 weights but the model needs more"},
        {nam::lstm(1, 1, std::vector<float>(17, 0.0f)), "the file has 17 weights; the model uses 16"},
        {wn_with([](json& j) { j["config"]["head"] = json::object(); }),
         "WaveNet models with a separate head are not supported (the reference does not run them either)"},
        {wn_with([](json& j) { j["config"].erase("layers"); }), "the WaveNet config has no layers"},
        {wn_with([](json& j) { j["config"]["layers"][0].erase("dilations"); }), "a layer array has no dilations"},
        {wn_with([](json& j) { j["config"]["layers"][0]["kernel_size"] = 3.0; }), "the model's config has no \"kernel_size\""},
        {wn_with([](json& j) { j["config"]["layers"][0]["activation"] = "Swish"; }), "the activation \"Swish\" is not supported"},
        {wn_with([](json& j) { j["config"]["layers"][0]["channels"] = 65; }), "this WaveNet is far bigger than an amp capture"},
        {wn_with([](json& j) { j["config"]["layers"][0]["dilations"] = {8193}; }), "this WaveNet is far bigger than an amp capture"},
        {wn({c2}), "the first layer array must take one input"},
        {wn({one, misfit}), "layer array 1 does not fit the one before it"},
        {wn({one, second_c2}), "layer array 1 must take the input as its one condition"},
        {wn_with([](json& j) { j["config"]["layers"][0]["kernel_size"] = 0; }), "a WaveNet layer array is empty"},
        {wn_with([](json& j) { j["config"]["layers"][0]["dilations"] = json::array(); }), "a WaveNet layer array is empty"},
        {wn_with([](json& j) { j["config"]["layers"] = json::array(); }), "the WaveNet has no layer arrays"},
        {wn({head2}), "the last layer array must have one output"},
        {wn({one}, 1), "the file has 9 weights; the model uses 8"},
        {wn({one}, -1), "the file has 7 weights but the model needs more"},
    };
    for (const Case& c : cases) {
        auto r = load_nam(c.text);
        // Stops at the first file that is accepted, since there is no error to read from a result
        // that holds a model.
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(NamLoader, AcceptsWhatTheFormatAllows) {
    EXPECT_TRUE(load_nam(nam::linear(std::vector<float>(33, 0.01f), 32, true)));
    // A version with more digits, an unknown member, non-number weights as 0.
    json j = json::parse(nam::linear({2.0f}, 1, false));
    j["version"] = "0.5.4";
    j["training"] = {{"epochs", 100}};
    // Still one entry, so the count matches the receptive field of 1 and only the value is in
    // question. out starts at 1 so that the 0 below must have been written by process().
    j["weights"] = {"x"};
    auto m = load_nam(j.dump());
    ASSERT_TRUE(m) << m.error();
    float in = 1.0f, out = 1.0f;
    m->net->process(&in, &out, 1);
    EXPECT_EQ(out, 0.0f);
    // A missing activation is Tanh.
    nam::ArraySpec a{};
    json w = json::parse(nam::wavenet({a}, std::vector<float>(nam::wavenet_weight_count({a}), 0.5f)));
    w["config"]["layers"][0].erase("activation");
    EXPECT_TRUE(load_nam(w.dump()));
}

TEST(NamLoader, CostEstimates) {
    EXPECT_EQ(built(nam::linear(std::vector<float>(5, 0.1f), 5, false))->macs_per_sample(), 5u);
    // LSTM 2 layers of 3: 4·3·(3+1) + 4·3·(3+3) + 3.
    EXPECT_EQ(built(nam::lstm(2, 3, std::vector<float>(nam::lstm_weight_count(2, 3), 0.1f)))->macs_per_sample(),
              48u + 72u + 3u);
    // WaveNet: C·(in + head) + L·(C² + C'·(C·K + cond)) per array.
    nam::ArraySpec a{1, 1, 2, 2, 3, {1, 2}, "Tanh", true, false};
    nam::ArraySpec b{2, 1, 1, 2, 2, {1}, "Tanh", false, true};
    // a gives 6 + 2 · 32 = 70 and b gives 6 + 14 = 20, so 90 in all. Gating doubles C' to 4 in a.
    // Biases, activations and the final scale are not counted.
    const auto m = built(nam::wavenet({a, b}, std::vector<float>(nam::wavenet_weight_count({a, b}), 0.1f)));
    EXPECT_EQ(m->macs_per_sample(), (2u * 3 + 2 * (4 + 4 * (6 + 1))) + (2u * 3 + 1 * (4 + 2 * (4 + 1))));
}

// Weight k multiplies the sample k steps back, samples before the start count as 0, and the bias
// is the last weight. With 1, 0, -1 and bias 0.1, the impulse gives 1 + 0.1, 0 + 0.1, -1 + 0.1,
// and then the bias alone.
TEST(NamRuntime, LinearTurnsAnImpulseIntoItsKernel) {
    auto m = built(nam::linear({1.0f, 0.5f}, 2, false));
    EXPECT_EQ(run(*m, {1, 0, 0, 2}), (std::vector<float>{1.0f, 0.5f, 0.0f, 2.0f}));
    auto gain = built(nam::linear({0.25f}, 1, false));
    EXPECT_EQ(run(*gain, {1, -2, 4}), (std::vector<float>{0.25f, -0.5f, 1.0f}));
    auto biased = built(nam::linear({1.0f, 0.0f, -1.0f, 0.1f}, 3, true));
    EXPECT_EQ(run(*biased, {1, 0, 0, 0}), (std::vector<float>{1.1f, 0.1f, -0.9f, 0.1f}));
}

TEST(NamRuntime, OneLayerLstmByHand) {
    // Rows i, f, u, o over columns (x, h); bias; h0; c0; head weight; head bias.
    const std::vector<float> w{1.0f, 0.5f, 0.0f, 0.5f, 1.0f, -0.5f, 1.0f, 0.25f,
                               0.1f, 0.2f, -0.1f, 0.0f, 0.0f, 0.0f, 2.0f, 0.5f};
    auto m = built(nam::lstm(1, 1, w));
    // First sample, with x = 1 and h = c = 0: i = σ(1.1) = 0.750 and u = tanh(0.9) = 0.716, so c =
    // 0.537. With o = σ(1) = 0.731, h = 0.731 · tanh(0.537) = 0.359, and the head gives 2 · 0.359
    // + 0.5 = 1.218. The next two samples also depend on the f row, which has no effect while c is
    // 0.
    const auto out = run(*m, {1.0f, 0.0f, -0.5f});
    EXPECT_NEAR(out[0], 1.2179357f, 1e-6f);
    EXPECT_NEAR(out[1], 0.6697941f, 1e-6f);
    EXPECT_NEAR(out[2], 0.3926069f, 1e-6f);
}

std::vector<float> test_signal(std::size_t n, unsigned seed) {
    auto x = nam::random_weights(n, 0.5f, seed);
    // Adds a slow sine, with a period of about 628 samples, to the noise, so the signal has
    // content that lasts longer than one block. The sum stays within ±0.8.
    for (std::size_t i = 0; i < n; ++i) x[i] += 0.3f * std::sin(static_cast<float>(i) * 0.01f);
    return x;
}

// Same output whatever the split into calls.
void expect_split_invariant(const std::string& text, std::size_t total, std::vector<std::size_t> pieces) {
    // Two separate nets from one text, so both start from the same state. Running one net twice
    // would begin the second pass with the history of the first.
    auto whole = built(text);
    auto split = built(text);
    const auto in = test_signal(total, 7);
    const auto expect = run(*whole, in);
    std::vector<float> got(total);
    std::size_t at = 0, k = 0;
    while (at < total) {
        // Cycles through pieces and cuts the last call to what is left.
        const std::size_t n = std::min(pieces[k++ % pieces.size()], total - at);
        split->process(in.data() + at, got.data() + at, n);
        at += n;
    }
    // Exact equality, not a tolerance: where a call ends may not change the result at all, not
    // even its rounding. The assert stops at the first sample that differs, which points at the
    // boundary at fault.
    for (std::size_t i = 0; i < total; ++i) ASSERT_EQ(got[i], expect[i]) << "sample " << i;
}

TEST(NamRuntime, StateCarriesAcrossCalls) {
    // 960 samples in two calls of 480, so everything in the second half rests on the h and c kept
    // from the first.
    const std::size_t lstm_n = nam::lstm_weight_count(2, 4);
    expect_split_invariant(nam::lstm(2, 4, nam::random_weights(lstm_n, 0.5f, 3)), 960, {480});
    // Histories move every few blocks: 20000 samples cross several moves at both sizes.
    const auto arrays = nam::standard_wavenet();
    // Kernel 3 looks back 2 · d samples per layer, so each array reaches back 2 · 1023 and both
    // together 4092. That is longer than any single piece below, so the output always draws on
    // earlier calls once the signal is under way.
    const std::string wn = nam::wavenet(arrays, nam::random_weights(nam::wavenet_weight_count(arrays), 0.3f, 5));
    expect_split_invariant(wn, 20000, {480});
    expect_split_invariant(wn, 20000, {1024});
    // Uneven sizes, so block starts do not fall on a regular grid. Five rounds of 3388 samples
    // leave 3060, and the final 2048 is cut to 1720.
    expect_split_invariant(wn, 20000, {7, 1000, 333, 2048});
}

TEST(NamRuntime, SmallWaveNetByHand) {
    // One layer, kernel 2 (tap 0 one sample back), ReLU: out = 3 · relu(1.25·x[t] + 0.5·x[t-1]).
    nam::ArraySpec a{1, 1, 1, 1, 2, {1}, "ReLU", false, false};
    // rechannel; conv taps 0,1; conv bias; mixin; 1x1; 1x1 bias; head; head scale.
    auto m = built(nam::wavenet({a}, {1.0f, 0.5f, 1.0f, 0.0f, 0.25f, 2.0f, 0.0f, 1.0f, 3.0f}));
    // 1.25 is the current tap 1.0 plus the mixin 0.25. The impulse gives 3 · 1.25 and then 3 ·
    // 0.5; the -1 gives negative sums that ReLU turns to 0. The 1x1 weight of 2 does not show,
    // because no later layer reads the residual.
    EXPECT_EQ(run(*m, {1, 0, 0, -1, 0}), (std::vector<float>{3.75f, 1.5f, 0.0f, 0.0f, 0.0f}));

    // Two layers: the second sees the first's residual x + 2·z (dilation 0 runs as 1).
    // Layer 0: z0 = relu(x[t]), h1 = x + 2·z0. Layer 1 (kernel 2, dilation 1):
    // z1 = relu(h1[t] + h1[t-1]). Head sums z0 + z1.
    nam::ArraySpec b{1, 1, 1, 1, 2, {0, 0}, "ReLU", false, false};
    auto two = built(nam::wavenet({b}, {1.0f,                                  // rechannel
                                        0.0f, 1.0f, 0.0f, 0.0f, 2.0f, 0.0f,      // layer 0
                                        1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,      // layer 1
                                        1.0f, 1.0f}));
    // x = 1, 0: h1 = 3, 0; z0 = 1, 0; z1 = 3, 3.
    EXPECT_EQ(run(*two, {1, 0, 0}), (std::vector<float>{4.0f, 3.0f, 0.0f}));
}

TEST(NamRuntime, GatedLayerUsesSigmoidOfTheActivatedRows) {
    // Kernel 1, gated: rows a·x and b·x; out = tanh(a·x) · σ(tanh(b·x)).
    nam::ArraySpec a{1, 1, 1, 1, 1, {1}, "Tanh", true, false};
    auto m = built(nam::wavenet({a}, {1.0f, 0.7f, -1.3f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f}));
    const float x = 0.8f;
    // The activation runs on both rows before the sigmoid. Here that is 0.508 · σ(-0.778) = 0.160;
    // a sigmoid straight on the second row would give 0.508 · σ(-1.04) = 0.133.
    const float expect = std::tanh(0.7f * x) / (1.0f + std::exp(-std::tanh(-1.3f * x)));
    EXPECT_NEAR(run(*m, {x})[0], expect, 1e-6f);
}

TEST(NamRuntime, Activations) {
    struct Case {
        const char* name;
        float in, out;
    };
    const Case cases[] = {
        {"Tanh", 0.5f, std::tanh(0.5f)},   {"ReLU", -0.5f, 0.0f},       {"LeakyReLU", -0.5f, -0.005f},
        {"Sigmoid", 0.0f, 0.5f},           {"Hardtanh", 2.0f, 1.0f},    {"HardTanh", -3.0f, -1.0f},
        {"Fasttanh", 0.5f, 0.4617347f},    {"FastTanh", 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        nam::ArraySpec a{1, 1, 1, 1, 1, {1}, c.name, false, false};
        // Rechannel, conv tap, head and scale are 1 and the rest 0, so the output is the bare
        // activation of the input.
        auto m = built(nam::wavenet({a}, {1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f}));
        // The tolerance has to stay below 3.8e-4, the gap between tanh(0.5) = 0.46212 and the
        // Fasttanh value 0.46173. Any wider and the table could no longer tell the two apart.
        EXPECT_NEAR(run(*m, {c.in})[0], c.out, 2e-4f) << c.name;
    }
}

TEST(NamLoader, PrewarmSettlesTheState) {
    // A bias of 1 on the only layer and zeros in: after the prewarm the output is steady.
    nam::ArraySpec a{1, 1, 1, 1, 3, {4, 8}, "Tanh", false, false};
    auto w = nam::random_weights(nam::wavenet_weight_count({a}), 0.5f, 11);
    // Loaded with load_nam and not through built(), because the prewarm is what is being tested.
    auto m = load_nam(nam::wavenet({a}, w));
    ASSERT_TRUE(m) << m.error();
    const auto out = run(*m->net, std::vector<float>(4, 0.0f));
    EXPECT_EQ(out[0], out[3]);
    // The current sample plus the look-back of both layers, (3 - 1) · 4 and (3 - 1) · 8: at least
    // 25 samples before nothing from the starting state can still reach the output.
    EXPECT_GE(m->net->settle_samples(), 1u + 2 * 4 + 2 * 8);
}

TEST(NamLoader, RefusesModelsTooHeavyForTheBlock) {
    // The size limits allow this one, but its histories alone would take gigabytes.
    nam::ArraySpec huge{1, 1, 1, 8, 16, std::vector<std::size_t>(64, 8192), "Tanh", true, false};
    json j = json::parse(nam::wavenet({huge}, {}));
    j["weights"] = std::vector<float>(nam::wavenet_weight_count({huge}), 0.0f);
    auto r = load_nam(j.dump());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("this model needs ")) << r.error();
    EXPECT_NE(r.error().find("an amp model may use at most 64 MB"), std::string::npos) << r.error();
    // An LSTM at its limits is far over a block's share.
    auto big = load_nam(nam::lstm(8, 128, std::vector<float>(nam::lstm_weight_count(8, 128), 0.0f)));
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().find("multiply-adds per sample"), std::string::npos) << big.error();
}

// Hostile files of about 20 MB: what they declare is refused before it is built, and
// reading them costs at most a couple of times the file. Work done per list entry would
// show as allocations per entry; the time a load takes is in the instrument benchmark.
TEST(NamLoader, HostileFilesCostAboutTheirSize) {
    constexpr std::size_t kEntries = 10'000'000;
    const auto repeated = [](std::string_view item, std::size_t n) {
        std::string s;
        // One allocation for the whole string. Commas go between items only, so repeated("1", 3)
        // is 1,1,1.
        s.reserve(n * (item.size() + 1));
        for (std::size_t i = 0; i < n; ++i) {
            if (i) s += ',';
            s += item;
        }
        return s;
    };
    const std::string array_fields =
        R"("input_size":1,"condition_size":1,"head_size":1,"channels":1,"kernel_size":3,"activation":"Tanh")";
    struct Case {
        std::string what, text, error;
        // Limits for one load: the peak of extra memory as a multiple of the text's size, and the
        // number of allocations.
        double bytes_per_file_byte;
        std::uint64_t max_allocations;
    };
    // A weight written as "0," takes two bytes in the file and four as a float, which is where 2.1
    // comes from. At 0.01 a 20 MB file may cost about 200 KB, so the ten million dilations and the
    // unknown member cannot be stored at all. The layer arrays have 9 weights each, hence 200,000
    // · 9 + 1 zeros, and 50,000 allocations is one for every four arrays.
    const Case cases[] = {
        {"ten million dilations",
         R"({"version":"0.5.4","architecture":"WaveNet","config":{"layers":[{"dilations":[)" + repeated("1", kEntries) +
             "]," + array_fields + R"(}],"head":null},"weights":[0.5,0.5,0.5]})",
         "this WaveNet is far bigger than an amp capture", 0.01, 200},
        {"a Linear model of ten million weights",
         R"({"version":"0.5.4","architecture":"Linear","config":{"receptive_field":)" + std::to_string(kEntries) +
             R"(},"weights":[)" + repeated("0", kEntries) + "]}",
         "this model needs 115 MB of memory; an amp model may use at most 64 MB", 2.1, 200},
        {"ten million weights for one layer",
         R"({"version":"0.5.4","architecture":"WaveNet","config":{"layers":[{"dilations":[1],)" + array_fields +
             R"(}]},"weights":[)" + repeated("0", kEntries) + "]}",
         "the file has 10000000 weights; the model uses 10", 2.1, 200},
        {"an unknown member of ten million entries",
         R"({"version":"0.5.4","training":[)" + repeated("[0]", kEntries / 2) +
             R"(],"architecture":"Linear","config":{"receptive_field":1},"weights":[1]})",
         "", 0.01, 200},
        {"two hundred thousand layer arrays",
         R"({"version":"0.5.4","architecture":"WaveNet","config":{"layers":[)" +
             repeated(R"({"dilations":[1],)" + array_fields + "}", 200'000) + R"(]},"weights":[)" +
             repeated("0", 1'800'001) + "]}",
         "this model needs 6260 MB of memory; an amp model may use at most 64 MB", 2.1, 50'000},
    };
    for (const Case& c : cases) {
        // The case texts are already in memory and far bigger than some of the limits, so what was
        // live before the load is taken off the peak.
        const std::uint64_t before = bnk::alloc_count::live_bytes();
        // Only load_nam runs between start and stop, which keeps the test's own strings and
        // messages out of the count.
        bnk::alloc_count::start_counting();
        auto r = load_nam(c.text);
        bnk::alloc_count::stop_counting();
        const std::uint64_t spent = bnk::alloc_count::peak_bytes() - before;
        // An empty error marks the case that has to load.
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
        }
        EXPECT_LE(static_cast<double>(spent), c.bytes_per_file_byte * static_cast<double>(c.text.size()))
            << c.what << ": " << spent << " bytes for a file of " << c.text.size();
        EXPECT_LE(bnk::alloc_count::allocations(), c.max_allocations) << c.what;
    }
}

// GoogleTest makes a new fixture for each test, so each has its own directory and file names
// cannot clash between tests.
class ModelFile : public ::testing::Test {
protected:
    bnk::test::TempDir dir;
    std::filesystem::path write(const std::string& name, const std::string& text) {
        auto p = dir.path() / name;
        // Binary mode keeps the bytes exactly as given. The stream is a temporary that closes at
        // the end of this statement, so the file is complete before its path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

TEST_F(ModelFile, LoadsNameRateNoteAndGain) {
    json j = json::parse(nam::linear({1.0f}, 1, false));
    j["sample_rate"] = 44100;
    j["metadata"] = {{"loudness", -12.0}};
    auto m = load_model_file(write("Plexi Crunch.nam", j.dump()));
    ASSERT_TRUE(m) << m.error();
    // The JSON holds no name, so this is the file name without its extension.
    EXPECT_EQ(m->info.name, "Plexi Crunch");
    EXPECT_EQ(m->info.architecture, "Linear");
    EXPECT_EQ(m->info.sampleRate, 44100.0f);
    EXPECT_EQ(m->info.macsPerSample, 1u);
    EXPECT_EQ(m->info.note,
              "This capture was trained at 44.1 kHz; it runs at 48 kHz here, so its tone shifts a little.");
    // The gain brings the loudness to -18: from -12 that is 10^(-6/20) = 0.501. At -18, or with no
    // metadata, it is 1.
    EXPECT_NEAR(m->normGain, 0.501187f, 1e-5f);

    // Half a hertz off 48 kHz is close enough to give no note. The loudness is now written as an
    // integer, which has to be read just like -12.0.
    j["sample_rate"] = 48000.5;
    j["metadata"] = {{"loudness", -18}};
    auto same = load_model_file(write("b.nam", j.dump()));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->info.note, std::nullopt);
    EXPECT_FLOAT_EQ(same->normGain, 1.0f);
    j.erase("metadata");
    EXPECT_EQ(load_model_file(write("c.nam", j.dump()))->normGain, 1.0f);
}

TEST_F(ModelFile, RefusesWhatIsNotALocalModelFile) {
    const auto missing = dir.path() / "none.nam";
    auto r = load_model_file(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not read " + missing.string() + ": No such file or directory");
    r = load_model_file(dir.path());
    ASSERT_FALSE(r);
    // Only the start is compared; the reason after the path is left open.
    EXPECT_TRUE(r.error().starts_with("Could not read " + dir.path().string() + ": ")) << r.error();
    // Some other file: the path and the loader's text, none of the file's bytes.
    const auto wav = write("cab.nam", std::string("RIFF\x24\x00\x00\x00WAVEfmt secret", 20));
    r = load_model_file(wav);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), wav.string() + ": not a .nam file: the text is not valid JSON (line 1, column 1)");
    // Bytes that are not valid UTF-8 give the "not text" message. The file above has zero bytes
    // but is otherwise plain ASCII, so it got the JSON one.
    const auto binary = write("x.nam", std::string("\x1f\x8b\x08\xff secret", 10));
    r = load_model_file(binary);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), binary.string() + ": not a .nam file: the file is not text");
    const auto text = write("notes.nam", "secret words here");
    r = load_model_file(text);
    ASSERT_FALSE(r);
    // The exact position is left open here; what counts is that the file's words do not turn up in
    // a message a user may pass on.
    EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
    EXPECT_TRUE(r.error().starts_with(text.string() + ": not a .nam file: ")) << r.error();
}

}  // namespace

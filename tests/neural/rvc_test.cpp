// The conversion pipeline's parts: chunk layout and splice, resampler, mel front end,
// pitch decoding, the retrieval index file, and the whole pipeline on small synthetic
// encoder and pitch graphs with the built-in synthesiser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "engine/dsp/voice/neural/builtin.hpp"
#include "engine/dsp/voice/neural/onnx.hpp"
#include "engine/dsp/voice/neural/rvc/index.hpp"
#include "engine/dsp/voice/neural/rvc/mod.hpp"
#include "engine/dsp/voice/neural/rvc/signal.hpp"
#include "neural/ort.hpp"
#include "neural/synthetic.hpp"

namespace bnk::engine::voice::neural::rvc {
namespace {

namespace fs = std::filesystem;

TEST(RvcLayout, SizesFollowTheSettings) {
    // The window is chunk, history and crossfade plus 10 ms of search: 200 + 300 + 50 + 10 = 560
    // ms. That is 56 frames of 10 ms, 560 * 48 = 26880 samples at 48 kHz and 560 * 16 = 8960 at 16
    // kHz.
    auto l = RvcLayout::from_settings(200, 300, 50, std::nullopt);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->windowMs, 560u);
    EXPECT_EQ(l->frames, 56u);
    EXPECT_EQ(l->window48, 26880u);
    EXPECT_EQ(l->window16, 8960u);
    EXPECT_EQ(l->historyMs, 300u);
    // An encoder with a fixed input of 16000 samples takes 1000 ms, so more input is kept at 48
    // kHz, while the synthesiser's window stays at 560 ms.
    l = RvcLayout::from_settings(200, 300, 50, 16000);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->encoderMs, 1000u);
    EXPECT_EQ(l->input48, 48000u);
    EXPECT_EQ(l->windowMs, 560u);
    // 100 + 0 + 20 + 10 is 130 ms, which is rounded up to 140. The added 10 ms become history,
    // although none was asked for.
    l = RvcLayout::from_settings(100, 0, 20, std::nullopt);
    EXPECT_EQ(l->windowMs, 140u);
    EXPECT_EQ(l->historyMs, 10u);
    // The settings ask for 200 + 400 + 50 + 10 = 660 ms, but the encoder takes only 8320 / 16 =
    // 520. The history gives way: 520 - 260 leaves 260 ms of the 400.
    l = RvcLayout::from_settings(200, 400, 50, 8320);
    EXPECT_EQ(l->windowMs, 520u);
    EXPECT_EQ(l->historyMs, 260u);
    EXPECT_EQ(RvcLayout::from_settings(100, 15, 0, std::nullopt).error(),
              "chunkMs, extraMs and crossfadeMs must be multiples of 10 ms");
    EXPECT_EQ(RvcLayout::from_settings(0, 0, 0, std::nullopt).error(), "chunk and crossfade must be whole 10 ms blocks");
    EXPECT_EQ(RvcLayout::from_settings(200, 0, 50, 4000).error(),
              "the content encoder's fixed input of 4000 samples is not a multiple of 640");
    // 3200 samples are five times 640, so the layout accepts them. They last only 200 ms, though,
    // and it is the scheduler that finds 9600 samples too few for 9600 + 2400 + 480.
    l = RvcLayout::from_settings(200, 0, 50, 3200);
    ASSERT_TRUE(l);
    EXPECT_EQ(SolaScheduler::create(l->input48, l->chunk, l->crossfade, l->search).error(),
              "window 9600 shorter than chunk 9600 + xfade 2400 + search 480");
}

TEST(RvcSplice, CrossfadesOntoThePreviousTail) {
    // A ramp computed as i / (n - 1) has no value for n = 1, so the shortest fade needs a case of
    // its own: the single point 0. Two samples are just the ends, 0 and 1.
    auto one = SolaScheduler::create(100, 10, 1, 4);
    EXPECT_EQ(std::vector<float>(one->fade_in().begin(), one->fade_in().end()), std::vector<float>{0.0f});
    auto two = SolaScheduler::create(100, 10, 2, 4);
    EXPECT_EQ(std::vector<float>(two->fade_in().begin(), two->fade_in().end()), (std::vector<float>{0.0f, 1.0f}));
    // Without a crossfade the chunk is a plain cut from the window's tail.
    auto plain = SolaScheduler::create(40, 10, 0, 4);
    std::vector<float> conv(30), out(10);
    for (std::size_t i = 0; i < conv.size(); ++i) conv[i] = static_cast<float>(i);
    // The cut leaves room for the search behind the chunk: it starts at 30 - 10 - 4 = 16 and ends
    // with sample 25. The positions come from the length of the converted audio, 30, not from the
    // window of 40 given to create.
    plain->splice(conv, out);
    EXPECT_EQ(out[0], 16.0f);
    EXPECT_EQ(out[9], 25.0f);
    EXPECT_EQ(plain->offset(), 0u);
    // A silent window scores 0 everywhere: offset 0.
    std::vector<float> silent(30, 0.0f);
    two->splice(silent, out);
    EXPECT_EQ(two->offset(), 0u);
}

TEST(RvcResampler, KeepsThePassbandAndCutsAboveIt) {
    // The rates are reduced by their common divisor: 48000 to 16000 becomes 1 up and 3 down, and
    // 40000 to 48000 further on becomes 6 up and 5 down.
    Resampler down(48000, 16000);
    EXPECT_EQ(down.up(), 1u);
    EXPECT_EQ(down.down(), 3u);
    auto peak_of = [&](float hz) {
        std::vector<float> in(48000), out(16000);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(2.0f * std::numbers::pi_v<float> * hz * i / 48000.0f);
        down.process(in, out);
        float p = 0.0f;
        // The first and last 1000 samples are left out, because there the filter reaches past the
        // input and the level is not the steady one.
        for (std::size_t i = 1000; i < 15000; ++i) p = std::max(p, std::abs(out[i]));
        return p;
    };
    EXPECT_NEAR(peak_of(1000.0f), 1.0f, 0.01f);
    // 10 kHz lies above 8 kHz, half the output rate. Without the filter it would fold back to 6
    // kHz at full level.
    EXPECT_LT(peak_of(10000.0f), 0.01f);
    Resampler up(40000, 48000);
    EXPECT_EQ(up.up(), 6u);
    std::vector<float> ones(4000, 1.0f), out(4800);
    up.process(ones, out);
    EXPECT_NEAR(out[2400], 1.0f, 1e-4f);
    EXPECT_EQ(out[0], 1.0f);  // phase 0's centre tap lies on input sample 0
    // The outside counts as silence: at the first sample only the taps on the right see
    // the constant.
    std::vector<float> ones48(4800, 1.0f), out16(1600);
    down.process(ones48, out16);
    EXPECT_NEAR(out16[800], 1.0f, 1e-4f);
    EXPECT_LT(out16[0], 0.9f);
    Resampler same(48000, 48000);
    // Equal rates copy the input. The 7s show that the five output samples without input are
    // written as 0 and not left as they were.
    std::vector<float> longer(10, 7.0f);
    same.process(std::vector<float>(5, 1.0f), longer);
    EXPECT_EQ(longer[4], 1.0f);
    EXPECT_EQ(longer[5], 0.0f);
}

TEST(RvcMel, SilenceAndToneLandWhereTheyShould) {
    MelFrontEnd mel(8960);
    // A band without weights would give the same value whatever the input, so every band must
    // cover at least one bin of the spectrum.
    for (const auto& f : mel.filters()) EXPECT_FALSE(f.weights.empty());
    // Values lie band after band with 64 frames each, so band b at frame t is out[b * 64 + t]. The
    // 1s show that compute also clears the frames it has no input for.
    std::vector<float> out(128 * 64, 1.0f);
    ASSERT_TRUE(mel.compute(std::vector<float>(8960, 0.0f), out));
    // Silence gives a finite floor, not the logarithm of zero. It is checked at the first band and
    // frame and at the last: band 127, frame 56 of 57.
    EXPECT_NEAR(out[0], -11.512925f, 1e-5f);
    EXPECT_NEAR(out[127 * 64 + 56], -11.512925f, 1e-5f);
    EXPECT_EQ(out[57], 0.0f);  // frames past 8960 / 160 + 1 stay 0
    // The length given to the constructor is an upper limit, and longer input is refused.
    EXPECT_FALSE(mel.compute(std::vector<float>(9000, 0.0f), out));
    std::vector<float> tone(8960);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(2.0f * std::numbers::pi_v<float> * 1000.0f * i / 16000.0f);
    ASSERT_TRUE(mel.compute(tone, out));
    std::size_t best = 0;
    for (std::size_t b = 1; b < 128; ++b)
        if (out[b * 64 + 20] > out[best * 64 + 20]) best = b;
    // The band whose centre is nearest 1 kHz.
    auto centre = [](std::size_t j) {
        // The 128 centres are evenly spaced in mel, which takes 129 steps: j = -1 would be the
        // lower edge and j = 128 the upper one. The next line turns mel back into Hz.
        const double mel = 47.29340817558667 + (j + 1) * 2792.729638532732 / 129.0;
        return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
    };
    std::size_t nearest = 0;
    for (std::size_t j = 1; j < 128; ++j)
        if (std::abs(centre(j) - 1000.0) < std::abs(centre(nearest) - 1000.0)) nearest = j;
    EXPECT_EQ(best, nearest);
}

TEST(RvcPitch, DecodesAndQuantisesTheSalience) {
    std::vector<float> s(360, 0.0f);
    EXPECT_EQ(decode_f0(s), 0.0f);
    // The threshold itself still counts as unvoiced; only a salience above 0.03 gives a pitch.
    s[100] = 0.03f;
    EXPECT_EQ(decode_f0(s), 0.0f);
    s[100] = 0.0301f;
    // Bins are 20 cents apart, so bin 100 lies at 2000 cents plus the offset. With its neighbours
    // at 0 the average is the bin itself: 10 * 2^(3997.38 / 1200), about 100.6 Hz.
    EXPECT_NEAR(decode_f0(s), 10.0f * std::pow(2.0f, (2000.0f + 1997.3794f) / 1200.0f), 1e-2f);
    std::fill(s.begin(), s.end(), 0.0f);
    s[0] = 1.0f;
    s[4] = 1.0f;
    s[5] = 5.0f;  // not in bin 0's window of five: the maximum moves to bin 5
    EXPECT_GT(decode_f0(s), 0.0f);
    // The result stays within 1 to 255: unvoiced shares 1 with the lowest pitch, and anything from
    // 1100 Hz up gives 255.
    EXPECT_EQ(coarse_pitch(0.0f), 1);
    EXPECT_EQ(coarse_pitch(50.0f), 1);
    EXPECT_EQ(coarse_pitch(1100.0f), 255);
    EXPECT_EQ(coarse_pitch(2000.0f), 255);
}

// ---- the index file --------------------------------------------------------------------

struct IndexBytes {
    // The file's bytes in the order of the calls. Each call returns the object, so a chain of them
    // reads like the layout of the file.
    std::vector<std::uint8_t> b;
    // Writes as many bytes as T has, so the type at the call is the width in the file. A plain 2
    // in place of std::uint64_t{2} would write four bytes and shift everything behind it.
    template <class T>
    IndexBytes& put(T v) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        b.insert(b.end(), p, p + sizeof(T));
        return *this;
    }
    IndexBytes& cc(const char* s) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(s[i]));
        return *this;
    }
    // These fields take 4 + 8 + 8 + 8 + 1 + 4 = 33 bytes. Behind the four letters of the magic the
    // next field therefore starts at byte 37, an offset the tests of damaged files rely on.
    IndexBytes& header(std::int32_t d, std::int64_t n) {
        return put(d).put(n).put(std::int64_t{0}).put(std::int64_t{0}).put(std::uint8_t{1}).put(std::int32_t{1});
    }
};

// An index of `d` dimensions with two lists: list 0 holds `n0` vectors, list 1 one.
IndexBytes make_index(std::int32_t d, std::uint64_t n0, bool codes = false, const char* layout = "full") {
    IndexBytes x;
    x.cc("IwFl").header(d, static_cast<std::int64_t>(n0 + 1)).put(std::uint64_t{2}).put(std::uint64_t{1});
    // The centroids' size is written either in bytes or in floats: for d = 4 that is 32 or 8. The
    // data behind it is the same, and the reader has to accept both.
    x.cc("IxF2").header(d, 2).put(std::uint64_t(codes ? 2 * d * 4 : 2 * d));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < d; ++i) x.put(static_cast<float>(c * 10));
    x.put(std::uint8_t{0}).put(std::uint64_t{0});
    x.cc("ilar").put(std::uint64_t{2}).put(std::uint64_t(d * 4)).cc(layout);
    // "full" gives one size for each list: n0, 1. The other form gives pairs of list number and
    // size, (0, n0) and (1, 1), and counts the numbers, hence 4 and not 2.
    if (std::string(layout) == "full") x.put(std::uint64_t{2}).put(n0).put(std::uint64_t{1});
    else x.put(std::uint64_t{4}).put(std::uint64_t{0}).put(n0).put(std::uint64_t{1}).put(std::uint64_t{1});
    // Vector v has the value v + 1 in every dimension, so list 0 of three vectors holds 1, 2 and
    // 3. The ids of a list follow after all its vectors.
    for (std::uint64_t v = 0; v < n0; ++v) {
        for (int i = 0; i < d; ++i) x.put(static_cast<float>(v + 1));
    }
    for (std::uint64_t v = 0; v < n0; ++v) x.put(v);
    for (int i = 0; i < d; ++i) x.put(10.0f);
    x.put(std::uint64_t{99});
    return x;
}

TEST(RvcIndex, ReadsTheFlatInvertedFileLayout) {
    for (bool codes : {false, true})
        for (const char* layout : {"full", "sprs"}) {
            auto idx = RetrievalIndex::parse(make_index(4, 3, codes, layout).b);
            ASSERT_TRUE(idx) << idx.error();
            EXPECT_EQ(idx->ntotal, 4u);
            // Each pair is the first vector and the count of a list. List 1 therefore starts at
            // vector 3, whose first value is at 3 * 4 in the flat array.
            EXPECT_EQ(idx->lists, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {3, 1}}));
            EXPECT_EQ(idx->vectors[3 * 4], 10.0f);
        }
    // The blend moves a row toward its nearest stored vectors.
    auto idx = RetrievalIndex::parse(make_index(4, 3).b);
    std::vector<float> row(4, 2.0f), acc(4);
    idx->blend(row, 1.0f, acc);
    EXPECT_NEAR(row[0], 2.0f, 1e-3f);  // the stored vector 2 is at distance 0 and dominates
    row.assign(4, 1.2f);
    idx->blend(row, 0.0f, acc);
    // At rate 0 the row must stay exactly as it was, so the comparison has no tolerance.
    EXPECT_EQ(row[0], 1.2f);
}

TEST(RvcIndex, DamagedAndCraftedFilesGetTheirMessages) {
    const auto good = make_index(4, 3).b;
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string want;
    };
    // Overwrites eight bytes of a copy, so the good file stays intact for the next case. The
    // offsets hold only for make_index(4, 3) in its default form; a change to that layout moves
    // them.
    auto patched = [&](std::size_t at, std::uint64_t v) {
        auto b = good;
        std::memcpy(b.data() + at, &v, 8);
        return b;
    };
    // The short file ends two bytes into the centroids, which start at byte 98. In the case of
    // 2^61 lists, 2^61 * 4 dimensions * 4 bytes is 2^65, which wraps to 0 in 64 bits, so a size
    // computed before the counts are compared would look harmless.
    std::vector<Case> cases = {
        {{'I', 'w', 'F'}, "FAISS index: unexpected end of file reading magic at byte 0"},
        {IndexBytes().cc("IwPQ").b, "not an IVF-Flat FAISS index (fourcc IwPQ); RVC writes added_IVF\u2026_Flat_\u2026.index files"},
        {std::vector<std::uint8_t>(good.begin(), good.begin() + 100), "FAISS index: unexpected end of file reading centroids at byte 98"},
        // nlist of 2^61: the quantizer's own count check refuses it before anything is sized.
        {patched(37, 1ull << 61), "quantizer has 2 vectors of dim 4, expected 2305843009213693952 of 4"},
        // A vector count far beyond the file.
        {patched(4 + 4, 1ull << 40), "lists hold 4 vectors, header says 1099511627776"},
    };
    IndexBytes d0;
    // The file ends right after this header, so the dimension has to be checked before anything
    // more is read; otherwise the message would be about the end of the file.
    d0.cc("IwFl").header(0, 0);
    cases.push_back({d0.b, "FAISS index: implausible dimension 0"});
    for (const auto& c : cases) {
        auto r = RetrievalIndex::parse(c.bytes);
        ASSERT_FALSE(r) << c.want;
        EXPECT_EQ(r.error(), c.want);
    }
    // A list size that the bytes cannot hold (the header agreeing) ends as a short file,
    // not as an allocation.
    auto huge = patched(171, 1ull << 50);
    std::uint64_t total = (1ull << 50) + 1;
    // The header's count is raised along with list 0's size at byte 171. Otherwise the comparison
    // of the two would refuse the file before the reader came to the list's vectors at byte 187.
    std::memcpy(huge.data() + 8, &total, 8);
    auto r = RetrievalIndex::parse(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "FAISS index: unexpected end of file reading list codes at byte 187");
}

TEST(RvcIndex, FindsTheIndexBelongingToAModel) {
    const fs::path dir = fs::temp_directory_path() / ("bnk-index-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto touch = [&](const char* n) { std::ofstream(dir / n) << "x"; };
    // The files are added from the weakest match to the strongest, and each one has to win over
    // those already there. A lone index is taken whatever its name, and its extension may be in
    // capitals.
    touch("unrelated.INDEX");
    EXPECT_EQ(find_index_file(dir / "MyVoice.pth"), dir / "unrelated.INDEX");
    touch("aa.index");
    touch("added_IVF256_Flat_nprobe_1_myvoice_v2.index");
    // A name that contains the model's, in any letter case, wins over "aa.index", which comes
    // first in the alphabet.
    EXPECT_EQ(find_index_file(dir / "MyVoice.pth"), dir / "added_IVF256_Flat_nprobe_1_myvoice_v2.index");
    touch("MyVoice.index");
    EXPECT_EQ(find_index_file(dir / "MyVoice.pth"), dir / "MyVoice.index");
    EXPECT_FALSE(find_index_file("model.onnx"));
    fs::remove_all(dir);
}

// ---- the whole pipeline ----------------------------------------------------------------

TEST(RvcPipeline, MissingSharedModelsAreNamed) {
    // The folder is never created: one that does not exist gives the same message as one without
    // the model.
    const fs::path dir = fs::temp_directory_path() / ("bnk-noshared-" + std::to_string(::getpid()));
    EXPECT_EQ(find_shared_model(dir, "rmvpe", "rmvpe.onnx", "pitch extractor (RMVPE)").error(),
              "The shared pitch extractor (RMVPE) model is missing: put rmvpe.onnx (any rmvpe*.onnx) in " + dir.string());
}

// The shared folder is always an absolute one: never the folder the program was started in.
TEST(RvcPipeline, SharedModelsFolderIsNeverTheWorkingFolder) {
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    // The values are copied, since a later setenv may invalidate what getenv returned. An empty
    // optional keeps "not set" apart from "set to nothing", so that the end of the test can unset
    // the variable again.
    std::vector<Saved> saved;
    for (const char* n : {"BRANNOCK_SHARED_MODELS", "XDG_DATA_HOME", "HOME"}) {
        const char* v = std::getenv(n);
        saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    }
    struct Case {
        const char *shared, *xdg, *home;
        std::optional<std::string> want;  // none: the home folder from the user database
    };
    // The places are tried from left to right, and an empty or relative value is passed over. With
    // "models" and "/x" the second one decides; with "" and "relative" it is HOME, extended by
    // .local/share.
    const std::vector<Case> cases{
        {"/srv/models", "/x", "/h", "/srv/models"},
        {"models", "/x", "/h", "/x/Brannock/models/shared"},
        {"", "relative", "/h", "/h/.local/share/Brannock/models/shared"},
        {"", "", "", std::nullopt},
        {".", ".", ".", std::nullopt},
    };
    for (const auto& c : cases) {
        ::setenv("BRANNOCK_SHARED_MODELS", c.shared, 1);
        ::setenv("XDG_DATA_HOME", c.xdg, 1);
        ::setenv("HOME", c.home, 1);
        const auto dir = shared_models_dir();
        ASSERT_TRUE(dir) << c.shared;  // the test user has a home in the user database
        EXPECT_TRUE(dir->is_absolute()) << dir->string();
        if (c.want) EXPECT_EQ(*dir, fs::path(*c.want));
        else EXPECT_EQ(dir->filename(), "shared");
    }
    for (const auto& s : saved) {
        if (s.value) ::setenv(s.name, s.value->c_str(), 1);
        else ::unsetenv(s.name);
    }
}

TEST(RvcPipeline, RunsEndToEndOnSyntheticGraphs) {
    NEED_RUNTIME();
    const fs::path shared = bnk::test::synthetic_shared_models();
    ::setenv("BRANNOCK_SHARED_MODELS", shared.c_str(), 1);
    auto found = find_shared_model(shared, "hubert", "hubert_base_layer12_nomask_32000.onnx", "content encoder (HuBERT)");
    ASSERT_TRUE(found);
    // The file found is not the one asked for by name: the prefix "hubert" is enough, and letter
    // case counts neither in the name nor in the extension.
    EXPECT_EQ(found->filename(), "HuBERT_Base.ONNX");
    // An index of 768-dimensional vectors beside the voice.
    const fs::path index = shared / "voice.index";
    // The dimension has to be 768, the width of the synthesiser's "phone" input, because the index
    // is blended into those features.
    const auto bytes = make_index(768, 3).b;
    std::ofstream(index, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    auto builder = make_session_builder(false, 1);
    ASSERT_TRUE(builder) << builder.error();
    auto synth = builder->from_bytes(build_standin_synthesiser());
    ASSERT_TRUE(synth);
    ASSERT_TRUE(check_synthesiser_inputs(**synth));
    const RvcSettings settings{100, 0, 20, 12.0f, 0.5f, false};
    auto model = load_pipeline("standin", std::move(*synth), index, settings);
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ((*model)->frame(), 4800u);
    // The delay is the crossfade and the search: 20 ms + 10 ms, or 960 + 480 samples at 48 kHz.
    EXPECT_EQ((*model)->output_delay(), 1440u);
    EXPECT_EQ((*model)->detail(),
              "encoder window 140 ms, synth window 140 ms (10 ms history) at 40 kHz, chunk 100 ms + crossfade 20 ms, index 4 vectors");
    ASSERT_TRUE((*model)->primed_hint());
    EXPECT_GE(*(*model)->primed_hint(), 2u);
    auto stats = std::make_shared<VoiceModelStats>();
    auto controls = std::make_shared<VoiceModelControls>();
    (*model)->attach(stats, controls);
    // Attaching puts the settings into the controls: 12 semitones become 1200 cents, and the index
    // rate is taken as it is.
    EXPECT_EQ(controls->pitch_cents.load(), 1200);
    EXPECT_EQ(controls->index_rate.load(), 0.5f);
    std::vector<float> in(4800), out(4800);
    // The sine's phase runs on from chunk to chunk, so no jump at a border disturbs the pitch.
    // Each pass overwrites out, so the peak below is that of the fourth chunk alone, when the
    // history is filled.
    for (int chunk = 0; chunk < 4; ++chunk) {
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 220.0f * (chunk * 4800 + i) / 48000.0f);
        auto r = (*model)->process(in, out);
        ASSERT_TRUE(r) << r.error();
        for (float x : out) ASSERT_TRUE(std::isfinite(x));
    }
    float peak = 0.0f;
    for (float x : out) peak = std::max(peak, std::abs(x));
    EXPECT_GT(peak, 0.0f);  // the encoder's features give the sine its loudness
    for (std::size_t i = 0; i < 6; ++i) EXPECT_GT(stats->stage_us[i].load(), 0u) << i;
    fs::remove_all(shared);
}

TEST(RvcPipeline, ASynthesiserWithAnOddHopIsRefused) {
    NEED_RUNTIME();
    const fs::path shared = bnk::test::synthetic_shared_models();
    ::setenv("BRANNOCK_SHARED_MODELS", shared.c_str(), 1);
    // The standin's graph with 441 samples per frame.
    auto bytes = build_standin_synthesiser();
    const std::uint8_t hop400[] = {0x90, 0x01, 0, 0, 0, 0, 0, 0};  // 400 as little-endian int64
    // Looks for the frame size as the eight bytes it is stored in. If the built-in graph changes
    // its hop, the pattern is missing and the test stops here instead of patching something else.
    auto it = std::search(bytes.begin(), bytes.end(), std::begin(hop400), std::end(hop400));
    ASSERT_NE(it, bytes.end());
    // 441 is 0x01B9, so only the low byte really changes. The model keeps its length and still
    // opens as a session; the refusal has to come from load_pipeline, which sees 441 samples for
    // 10 ms, a rate of 44.1 kHz.
    it[0] = 0xB9;  // 441
    it[1] = 0x01;
    auto builder = make_session_builder(false, 1);
    auto synth = builder->from_bytes(bytes);
    ASSERT_TRUE(synth) << synth.error();
    auto model = load_pipeline("odd", std::move(*synth), std::nullopt, RvcSettings{100, 0, 20, 0.0f, 0.0f, false});
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(), "synthesiser hop of 441 samples per 10 ms frame is not a 32/40/48 kHz RVC model");
    fs::remove_all(shared);
}

}  // namespace
}  // namespace bnk::engine::voice::neural::rvc

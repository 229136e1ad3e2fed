// ONNX Runtime found at run time: the search and its texts, sessions from the built-in
// models run through the real library, the graph checks.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "engine/dsp/voice/neural/builtin.hpp"
#include "engine/dsp/voice/neural/onnx.hpp"
#include "neural/ort.hpp"

namespace bnk::engine::voice::neural {
namespace {

namespace fs = std::filesystem;

// Gives one test an empty home folder of its own, so that the default places of the search hold no
// library the machine's real user may have installed. The name comes from the process id, so every
// test of this run uses the same folder one after the other.
struct TempHome {
    fs::path dir = fs::temp_directory_path() / ("bnk-neural-" + std::to_string(::getpid()));
    TempHome() {
        fs::create_directories(dir);
        ::setenv("HOME", dir.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
    }
    // Also deletes what a test wrote into the folder, such as the fake library, so the next
    // TempHome starts empty.
    ~TempHome() { fs::remove_all(dir); }
};

TEST(OnnxRuntime, ThreadCountFollowsTheProcessors) {
    // Each pair is processors and expected threads: half the processors, held between 2 and 8. So
    // 6 gives 3, 3 gives 2 rather than 1, and 32 gives 8 rather than 16. The 0 matters because
    // std::thread::hardware_concurrency may return it when the count is not known.
    const std::pair<unsigned, unsigned> cases[] = {{0, 2}, {1, 2}, {3, 2}, {4, 2}, {6, 3}, {12, 6}, {32, 8}, {64, 8}};
    for (auto [n, want] : cases) EXPECT_EQ(onnx_threads_for(n), want) << n;
    EXPECT_TRUE(provider_is_directml("directml"));
    EXPECT_FALSE(provider_is_directml("DirectML"));
    EXPECT_FALSE(provider_is_directml("cpu"));
}

// A loaded library stays for the process, and the tests of this executable share one:
// the searches that must fail come before the first that succeeds.
TEST(OnnxRuntime, AMissingLibraryIsNamedWithThePlacesSearched) {
    TempHome home;
    // The folder "nowhere" is never created, so the path fails whatever else the temporary folder
    // holds.
    const fs::path missing = home.dir / "nowhere" / "libonnxruntime.so.1";
    ::setenv("ORT_DYLIB_PATH", missing.c_str(), 1);
    auto r = ensure_onnx_runtime();
    ASSERT_FALSE(r);
    // The path from ORT_DYLIB_PATH comes first in the list, and the comma after it shows that the
    // search went on to at least one more place.
    EXPECT_TRUE(r.error().starts_with("libonnxruntime.so.1 was not found (searched: " + missing.string() + ", "))
        << r.error();
    EXPECT_NE(r.error().find(" at " + missing.string() + " (see docs/VOICE.md)"), std::string::npos) << r.error();
    // Session requests answer the same text; a folder or an empty value is skipped.
    auto b = make_session_builder(false, 1);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), r.error());
    ::setenv("ORT_DYLIB_PATH", home.dir.c_str(), 1);
    EXPECT_FALSE(ensure_onnx_runtime());
    // The list of candidates still starts with the folder: passing over what is not a file is left
    // to the search itself.
    EXPECT_EQ(onnx_candidates().front(), home.dir);
    ::setenv("ORT_DYLIB_PATH", "", 1);
    // With no value set, the first place is the user's data folder. It lies under HOME because
    // TempHome has unset XDG_DATA_HOME.
    EXPECT_EQ(onnx_candidates().front(), home.dir / ".local/share/Brannock/onnxruntime/libonnxruntime.so.1");
}

TEST(OnnxRuntime, AFileThatIsNotALibraryIsRefused) {
    TempHome home;
    const fs::path fake = home.dir / "libonnxruntime.so.1";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // loader opens the file.
    std::ofstream(fake) << "not a library";
    ::setenv("ORT_DYLIB_PATH", fake.c_str(), 1);
    auto r = ensure_onnx_runtime();
    ASSERT_FALSE(r);
    // A file that exists ends the search, and its failure to load is reported with its path
    // instead of "was not found". Only the start is compared, as the rest of the text is the
    // loader's.
    EXPECT_TRUE(r.error().starts_with("Could not load " + fake.string() + ": Failed to load ONNX Runtime dylib: "))
        << r.error();
}

// A failed search must not be remembered: the same call fails first and succeeds once NEED_RUNTIME
// has pointed ORT_DYLIB_PATH at the installed library. The failing half runs before the macro, so
// it is checked even where the macro then skips the test.
TEST(OnnxRuntime, ALibraryInstalledAfterAFailedSearchIsFound) {
    TempHome home;
    ::setenv("ORT_DYLIB_PATH", (home.dir / "none.so").c_str(), 1);
    ASSERT_FALSE(ensure_onnx_runtime());
    NEED_RUNTIME();
    auto r = ensure_onnx_runtime();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, BNK_TEST_ORT);
}

TEST(OnnxSessions, TheIdentityModelCopiesAnyFrameCount) {
    NEED_RUNTIME();
    auto b = make_session_builder(false, 1);
    ASSERT_TRUE(b) << b.error();
    const auto bytes = build_identity_model();
    // Building the model twice must give the same bytes.
    EXPECT_EQ(bytes, build_identity_model());
    auto s = b->from_bytes(bytes);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ((*s)->inputs().size(), 1u);
    EXPECT_EQ((*s)->inputs()[0].name, "input");
    EXPECT_EQ((*s)->inputs()[0].dims, (std::vector<std::int64_t>{1, -1}));
    // Both lengths go through one session, so the first run's 480 frames must not fix the size for
    // the 7 that follow.
    for (std::int64_t n : {480, 7}) {
        std::vector<float> in(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) * 0.01f;
        const std::int64_t shape[] = {1, n};
        // The tensor is given a pointer to the samples, so the vector must stay alive and
        // unresized until run has returned.
        const TensorIn t{"input", Element::Float, in.data(), shape};
        const char* out[] = {"output"};
        auto r = (*s)->run(std::span<const TensorIn>(&t, 1), out);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)[0].shape(), (std::vector<std::int64_t>{1, n}));
        EXPECT_TRUE(std::equal(in.begin(), in.end(), (*r)[0].floats().begin(), (*r)[0].floats().end()));
    }
}

TEST(OnnxSessions, PortLookupsAndShapeChecksSayWhatIsWrong) {
    NEED_RUNTIME();
    auto b = make_session_builder(false, 1);
    ASSERT_TRUE(b);
    auto s = b->from_bytes(build_standin_synthesiser());
    ASSERT_TRUE(s) << s.error();
    auto phone = find_graph_port(**s, "phone", PortSide::Input);
    ASSERT_TRUE(phone);
    EXPECT_EQ(*phone, (std::vector<std::int64_t>{1, -1, 768}));
    // Port names are matched with their letter case, and the message lists the names the graph
    // does have.
    EXPECT_EQ(find_graph_port(**s, "Phone", PortSide::Input).error(),
              "the graph has no input named \"Phone\" (it has: phone, phone_lengths, pitch, pitchf, ds, rnd)");
    EXPECT_EQ(find_graph_port(**s, "phone", PortSide::Output).error(),
              "the graph has no output named \"phone\" (it has: audio)");
    // An entry without a value stands for a dynamic dimension: it accepts the graph's -1 and is
    // printed as "dyn". The refused shape differs in its last dimension, 128 against 256, and the
    // message shows both shapes whole.
    const std::optional<std::int64_t> exp[] = {1, std::nullopt, 256};
    EXPECT_TRUE(check_graph_shape("x", std::vector<std::int64_t>{1, -1, 256}, exp));
    EXPECT_EQ(check_graph_shape("x", std::vector<std::int64_t>{1, 10, 128}, exp).error(),
              "\"x\" has shape [1, 10, 128], expected [1, dyn, 256]");
    // A model file that is not there, and DirectML on a library without it.
    auto missing = open_session_from_file("/nonexistent/voice.onnx", false, 1);
    EXPECT_EQ(missing.error(), "Could not load /nonexistent/voice.onnx: File at `/nonexistent/voice.onnx` does not exist");
    auto dml = make_session_builder(true, 1);
    ASSERT_FALSE(dml);
    EXPECT_TRUE(dml.error().starts_with("DirectML is not available: ")) << dml.error();
}

TEST(OnnxSessions, TheBuiltInSynthesiserSingsThePitchCurve) {
    NEED_RUNTIME();
    auto b = make_session_builder(false, 1);
    ASSERT_TRUE(b);
    auto s = b->from_bytes(build_standin_synthesiser());
    ASSERT_TRUE(s) << s.error();
    for (float level : {0.2f, 1.5f}) {
        const std::int64_t T = 3;
        // One pitch for each of the three frames: 220 Hz, unvoiced, 440 Hz. The unvoiced frame
        // must come out silent.
        std::vector<float> phone(T * 768, level), pitchf = {220.0f, 0.0f, 440.0f}, rnd(192 * T, 0.0f);
        std::vector<std::int64_t> pitch(T, 1), len = {T}, ds = {0};
        const std::int64_t s3[] = {1, T, 768}, s1[] = {1}, s2[] = {1, T}, sr[] = {1, 192, T};
        const TensorIn in[] = {{"phone", Element::Float, phone.data(), s3}, {"phone_lengths", Element::Int64, len.data(), s1},
                               {"pitch", Element::Int64, pitch.data(), s2}, {"pitchf", Element::Float, pitchf.data(), s2},
                               {"ds", Element::Int64, ds.data(), s1},       {"rnd", Element::Float, rnd.data(), sr}};
        const char* out[] = {"audio"};
        auto r = (*s)->run(in, out);
        ASSERT_TRUE(r) << r.error();
        const auto audio = (*r)[0].floats();
        ASSERT_EQ(audio.size(), 1200u);
        // The features' level sets the loudness, capped at 0.5: level 0.2 gives 0.1, while 1.5
        // would give 0.75 and is held at 0.5.
        const double amp = std::min(0.5 * level, 0.5);
        const double step = 2.0 * std::numbers::pi / 40000.0;
        for (std::size_t i = 0; i < 1200; i += 37) {
            double want = 0.0;
            // The phase runs on across frames and its first sample is already one step in. Frame 0
            // leaves it at 400 steps of 220 Hz, the unvoiced frame adds nothing, and sample 800 is
            // one step of 440 Hz further. Restarting the phase at each frame would fail here.
            if (i < 400) want = amp * std::sin(220.0 * step * static_cast<double>(i + 1));
            else if (i >= 800) want = amp * std::sin(220.0 * step * 400.0 + 440.0 * step * static_cast<double>(i - 799));
            EXPECT_NEAR(audio[i], want, 2e-3) << "sample " << i << " level " << level;
        }
    }
}

}  // namespace
}  // namespace bnk::engine::voice::neural

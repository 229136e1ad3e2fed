// Every import of a sound the user means to hear, through its command on the simulated
// machine: the soundboard's sound, the voice ambience, the assistant's reference clip, the
// looper's cabinet and karaoke's backing track read files by one decoder and one rule.
#include <gmock/gmock.h>

#include <cmath>
#include <functional>

#include "audiofile/wav.hpp"
#include "harness.hpp"
#include "peer_tools.hpp"
#include "soundboard/fixtures.hpp"
#include "support/idle_wait.hpp"

namespace bnk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs one import: nothing when it took the file, else its refusal.
using Import = std::function<std::optional<std::string>(Backend&, const fs::path&)>;

std::optional<std::string> answered(const CallResult& r) {
    if (r.ok) return std::nullopt;
    return r.error();
}

// The reference is decoded and measured on a job of its own: its refusal is the job's.
std::optional<std::string> import_reference(Backend& b, const fs::path& file) {
    auto r = b.call("reference_import", {{"path", file.string()}});
    if (!r.ok) return r.error();
    nlohmann::json state;
    EXPECT_TRUE(eventually([&] { return (state = b.call("assistant_state").value)["job"].is_null(); }, 60s));
    if (state["jobError"].is_string()) return state["jobError"].get<std::string>();
    return std::nullopt;
}

TEST(Imports, EverySoundToBeHeardGoesByOneRule) {
    Backend b;
    const auto file = [&](const std::string& name) { return b.home() / name; };
    // Four seconds of a low-rate MP3 as libmp3lame writes it, its header counting the
    // encoder's priming and padding.
    const auto made = test_support::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                              "sine=frequency=440:duration=4:sample_rate=8000", "-c:a", "libmp3lame",
                                              "-b:a", "32k", file("low.mp3").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    write_wav_s16(file("zeros.wav"), 48000, 1, std::vector<std::int16_t>(48000, 0));
    {
        auto nan = audiofile::wav_create(file("nan.wav"), 1);
        ASSERT_TRUE(nan) << nan.error();
        ASSERT_TRUE(audiofile::wav_write_samples(*nan, std::vector<float>(48000, std::nanf(""))));
        ASSERT_TRUE(audiofile::wav_finish(std::move(*nan)));
    }
    ASSERT_TRUE(write_flac_stating_rate(file("stated-100.flac"), 8000, 100));

    const std::pair<const char*, Import> imports[] = {
        {"sound", [](Backend& be, const fs::path& f) { return answered(be.call("sound_import", {{"path", f.string()}})); }},
        {"ambience",
         [](Backend& be, const fs::path& f) { return answered(be.call("voice_ambience_import", {{"path", f.string()}})); }},
        {"reference", import_reference},
        {"cabinet",
         [](Backend& be, const fs::path& f) {
             return answered(be.call("looper_set", {{"path", "instrument.cab"}, {"value", f.string()}}));
         }},
        {"backing track",
         [](Backend& be, const fs::path& f) {
             return answered(be.call("karaoke_set", {{"path", "player.file"}, {"value", f.string()}}));
         }},
    };
    const std::string silent = " is silent: nothing to play";
    const std::string rate = " has a sample rate of 100 Hz; only 1000 to 768000 Hz can be read";
    for (const auto& [what, run] : imports) {
        SCOPED_TRACE(what);
        const bool cabinet = std::string_view(what) == "cabinet";
        const std::pair<fs::path, std::optional<std::string>> cases[] = {
            {file("low.mp3"), std::nullopt},
            // A response shapes what is heard; its own rule names it.
            {file("zeros.wav"), cabinet ? "The impulse response is silent." : file("zeros.wav").string() + silent},
            {file("nan.wav"), cabinet ? "The impulse response is silent." : file("nan.wav").string() + silent},
            {file("stated-100.flac"), file("stated-100.flac").string() + rate},
        };
        for (const auto& [path, refusal] : cases) {
            SCOPED_TRACE(path.filename().string());
            const auto got = run(b, path);
            EXPECT_EQ(got, refusal);
        }
    }
}

}  // namespace
}  // namespace bnk::test

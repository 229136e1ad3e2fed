// The mixer on a real sound server: a private PulseAudio daemon with null sinks, a
// paplay client whose volume, mute and output the mixer changes, checked on the server.
// Without the daemon's package the cases are skipped with the reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <regex>
#include <sstream>

#include "fixture.hpp"
#include "mixer/mod.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
using namespace mixer::req;
namespace fs = std::filesystem;

constexpr const char* kTestOutput = "Test Output";
constexpr const char* kToneSinkName = "Test Tone Sink";

// A 16-bit mono WAV file of a tone.
void write_tone_wav(const fs::path& path, double seconds, float level) {
    const std::uint32_t rate = 48000;
    const auto frames = static_cast<std::uint32_t>(rate * seconds);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + frames * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i)
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(
            32767.0f * level * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / rate)))));
}

// The server's description of the sink input of one process.
struct SinkInput {
    bool found = false;
    double db = 0.0;  // first channel
    bool mute = false;
    std::string sink;  // sink index
};

SinkInput sink_input_of(pid_t pid) {
    const std::string all = run_output("LC_ALL=C pactl list sink-inputs");
    std::size_t at = 0;
    SinkInput out;
    while ((at = all.find("Sink Input #", at)) != std::string::npos) {
        const std::size_t next = all.find("Sink Input #", at + 1);
        const std::string block = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next == std::string::npos ? all.size() : next;
        if (block.find("application.process.id = \"" + std::to_string(pid) + "\"") == std::string::npos) continue;
        std::smatch m;
        out.found = true;
        if (std::regex_search(block, m, std::regex(R"(Volume: [^\n]*?/\s*(-?[0-9.]+|-inf) dB)")))
            out.db = m[1] == "-inf" ? -INFINITY : std::stod(m[1]);
        out.mute = block.find("Mute: yes") != std::string::npos;
        if (std::regex_search(block, m, std::regex(R"(Sink: ([0-9]+))"))) out.sink = m[1];
    }
    return out;
}

std::string sink_index(const std::string& name) {
    std::istringstream in(run_output("LC_ALL=C pactl list short sinks"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string idx, n;
        f >> idx >> n;
        if (n == name) return idx;
    }
    return {};
}

class MixerPulse : public DaemonSuite {
protected:
    void SetUp() override {
        BNK_REQUIRE_SERVER(daemon->failure);
        audio = client(false);
        ASSERT_TRUE(audio->connected());
        mixer::MixerPaths paths{dir.path() / "mixer.json", dir.path() / "ducking.json", dir.path() / "scenes",
                                dir.path() / "ducking-restore.json", dir.path() / "channels.json"};
        st = mixer::load_mixer_state(audio, std::make_shared<platform::SystemClock>(), paths, nullptr);
    }
    void TearDown() override {
        st.reset();
        audio.reset();
    }
    // The app the mixer made of a pid's sessions, after refreshing until it shows.
    std::optional<mixer::MixerApp> app_of(pid_t pid) {
        std::optional<mixer::MixerApp> found;
        eventually([&] {
            mixer::mixer_refresh(*st);
            for (const auto& a : mixer::build_app_list(*st))
                if (std::find(a.pids.begin(), a.pids.end(), static_cast<std::uint32_t>(pid)) != a.pids.end() &&
                    a.state == "active")
                    found = a;
            return found.has_value();
        });
        return found;
    }
    std::string error_of(mixer::MixerRequest r) {
        auto reply = mixer::handle_request(*st, std::move(r), {});
        if (auto* e = std::get_if<mixer::reply::Error>(&reply)) return e->text;
        return {};
    }

    TempDir dir;
    std::shared_ptr<platform::pulse::PulseAudioSystem> audio;
    std::unique_ptr<mixer::MixerState> st;
};

TEST_F(MixerPulse, APaplayClientsVolumeMuteAndOutputChangeOnTheServer) {
    const auto wav = dir.path() / "tone.wav";
    write_tone_wav(wav, 30.0, 0.5f);
    pid_t player = spawn({find_program("paplay"), "--device=" + std::string(kToneSink), "--client-name=Player", wav});
    auto a = app_of(player);
    ASSERT_TRUE(a) << "the mixer never saw the player";
    const std::string key = a->exe;
    EXPECT_EQ(a->sessions.at(0).endpointName, kToneSinkName);

    // The server's own scale, the one its mixer shows: 0.5 is 50 %, as for a device.
    ASSERT_EQ(error_of(SetAppVolume{key, 0.5f}), "");
    EXPECT_TRUE(eventually([&] { return std::fabs(sink_input_of(player).db - (-18.06)) < 0.1; }))
        << sink_input_of(player).db;
    ASSERT_EQ(error_of(SetEndpointVolume{kTestOutput, 0.5f}), "");
    EXPECT_NE(run_output("LC_ALL=C pactl get-sink-volume bnk_test_out").find("/  50% /"), std::string::npos)
        << run_output("LC_ALL=C pactl get-sink-volume bnk_test_out");
    ASSERT_EQ(error_of(SetEndpointVolume{kTestOutput, 1.0f}), "");
    // A change made by another client reaches the mixer's next reading.
    run_output("pactl set-sink-input-volume $(pactl list short sink-inputs | head -1 | cut -f1) 25%");
    EXPECT_TRUE(eventually([&] {
        for (auto& [_, s] : st->sessions) mixer::refresh_session_levels(s);
        auto list = mixer::build_app_list(*st);
        return std::any_of(list.begin(), list.end(),
                           [&](const mixer::MixerApp& x) { return x.exe == key && std::fabs(x.volume - 0.25f) < 0.01f; });
    }));
    ASSERT_EQ(error_of(SetAppVolume{key, 0.5f}), "");
    ASSERT_EQ(error_of(SetAppMute{key, true}), "");
    EXPECT_TRUE(eventually([&] { return sink_input_of(player).mute; }));
    ASSERT_EQ(error_of(SetAppMute{key, false}), "");
    EXPECT_TRUE(eventually([&] { return !sink_input_of(player).mute; }));

    const std::string out = sink_index("bnk_test_out");
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(error_of(SetAppOutput{key, kTestOutput}), "");
    EXPECT_TRUE(eventually([&] { return sink_input_of(player).sink == out; })) << sink_input_of(player).sink;
    // The mixer sees the move and meters the stream where it plays now (a tone of 0.5 at
    // 50 %: -24 dB).
    EXPECT_TRUE(eventually(
        [&] {
            mixer::mixer_refresh(*st);
            for (auto& [_, s] : st->sessions) mixer::refresh_session_levels(s);
            for (const auto& x : mixer::build_app_list(*st))
                if (x.exe == key)
                    return x.output.target == "endpoint" && x.output.endpointName == kTestOutput &&
                           std::any_of(x.sessions.begin(), x.sessions.end(),
                                       [](const mixer::MixerAppSession& s) {
                                           return s.endpointName == kTestOutput && s.state == "active";
                                       }) &&
                           x.peakDb > -27.0f && x.peakDb < -21.0f;
            return false;
        },
        5s));
    EXPECT_TRUE(st->restartNeeded.empty());

    ASSERT_EQ(error_of(SetEndpointMute{kTestOutput, true}), "");
    EXPECT_NE(run_output("LC_ALL=C pactl get-sink-mute bnk_test_out").find("yes"), std::string::npos);
    ASSERT_EQ(error_of(SetEndpointMute{kTestOutput, false}), "");
    ASSERT_EQ(error_of(SetAppOutput{key, "default"}), "");
    stop(player);
}

// Two apps of one runtime (python here: a player under that executable's name, as a python
// program plays) get a row each from what their streams call them; the output chosen for
// one, and its volume, are what its next launch gets, while the other stays as it was.
TEST_F(MixerPulse, AppsOfOneRuntimeGetARowEachAndOnesOutputAndVolumeHoldAtItsNextLaunch) {
    const fs::path runtime = dir.path() / "python3";
    fs::copy_file(find_program("pacat"), runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::string tone = tone_file(*daemon, 120.0, 440.0, 0.3f);
    auto play = [&](const char* name) {
        return spawn({runtime.string(), "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                      "--device=" + std::string(kToneSink), std::string("--client-name=") + name, tone});
    };
    pid_t calibre = play("Calibre"), anki = play("Anki");
    const auto a = app_of(calibre), b = app_of(anki);
    ASSERT_TRUE(a && b) << "the mixer never saw both players";
    EXPECT_EQ(a->exe, "python3 (calibre)");
    EXPECT_EQ(b->exe, "python3 (anki)");
    EXPECT_EQ(a->pids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(calibre)});

    const std::string out = sink_index("bnk_test_out"), tone_sink = sink_index(kToneSink);
    ASSERT_EQ(error_of(SetAppOutput{a->exe, kTestOutput}), "");
    ASSERT_EQ(error_of(SetAppVolume{a->exe, 0.3f}), "");
    EXPECT_TRUE(eventually([&] { return sink_input_of(calibre).sink == out; })) << sink_input_of(calibre).sink;
    stop(calibre);
    calibre = play("Calibre");
    EXPECT_TRUE(eventually([&] { return sink_input_of(calibre).sink == out; }, 10s))
        << "the next launch plays on sink " << sink_input_of(calibre).sink;
    // Its volume comes back on the server's scale (30 %: 0.3 cubed, about -31.4 dB) once the
    // mixer sees it play again.
    EXPECT_TRUE(eventually(
        [&] {
            mixer::mixer_tick(*st);
            return std::fabs(sink_input_of(calibre).db - (-31.37)) < 0.2;
        },
        10s))
        << sink_input_of(calibre).db;
    EXPECT_EQ(sink_input_of(anki).sink, tone_sink);
    EXPECT_NEAR(sink_input_of(anki).db, 0.0, 0.1);
    ASSERT_EQ(error_of(SetAppOutput{a->exe, "default"}), "");
    stop(calibre);
    stop(anki);
}

}  // namespace
}  // namespace bnk::test

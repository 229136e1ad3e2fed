// The soundboard commands against the back end on the simulated machine: import,
// update, remove, play with and without the engine, the recorder and trimming.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "audiofile/wav.hpp"
#include "engine_core/engine_fixture.hpp"
#include "platform/sim/sim_clock.hpp"
#include "soundboard/fixtures.hpp"
#include "soundboard/mod.hpp"
#include "support/idle_wait.hpp"
#include "support/log_capture.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";
constexpr const char* kMic = "Microphone (USB Audio Device)";
constexpr const char* kSpeakersId = "{0.0.0.00000000}.{sim-speakers}";
constexpr const char* kPhonesId = "{0.0.0.00000000}.{sim-headset}";
constexpr const char* kPhones = "Headphones (Sim Headset)";
constexpr const char* kFeedId = "{0.0.0.00000000}.{sim-brannock-mic-feed}";

float peak(const std::vector<float>& v) {
    float p = 0.0f;
    for (float x : v) p = std::max(p, std::fabs(x));
    return p;
}

std::size_t files_in(const std::filesystem::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
}

class Soundboard : public EngineOnSim {
protected:
    void SetUp() override {
        EngineOnSim::SetUp();
        board = backend->app().try_state<soundboard::SoundboardState>();
        ASSERT_TRUE(board);
        audio->set_source(kMicId, platform::sim::silence_source());
    }
    void TearDown() override {
        board.reset();  // it holds the engine
        EngineOnSim::TearDown();
    }
    std::filesystem::path sounds() const { return backend->data_dir() / "sounds"; }
    std::filesystem::path src(const std::string& name) const { return backend->home() / name; }
    // A 48 kHz mono WAV of a constant level.
    std::filesystem::path constant_wav(const std::string& name, std::size_t frames, float level, int channels = 1) {
        std::vector<std::int16_t> s(frames * channels, static_cast<std::int16_t>(level * 32768.0f));
        write_wav_s16(src(name), 48000, static_cast<std::uint16_t>(channels), s);
        return src(name);
    }
    nlohmann::json import(const std::filesystem::path& p) {
        auto r = call("sound_import", {{"path", p.string()}});
        EXPECT_TRUE(r.ok) << r.text;
        return r.value;
    }
    std::uint32_t next_id() {
        std::lock_guard g(board->library.m);
        return board->library.lib.nextId;
    }
    // The standalone player opens its stream on its own thread: wait (real time) until
    // it streams before moving device time.
    void wait_streaming(const char* id) {
        EXPECT_TRUE(eventually([&] { return audio->running_streams(id) != 0; }, 20s));
        ASSERT_EQ(audio->running_streams(id), 1u);
    }
    std::vector<nlohmann::json> playing_events() {
        std::vector<nlohmann::json> out;
        for (const auto& e : backend->events())
            if (e.name == "soundboard:playing") out.push_back(e.value()["ids"]);
        return out;
    }
    std::shared_ptr<soundboard::SoundboardState> board;
};

TEST_F(Soundboard, ImportCopiesTheFileAndNamesTheSound) {
    {
        std::lock_guard g(board->library.m);
        board->library.lib.nextId = 7;
    }
    const auto music = sine(44100, 2, 22050, 440.0, 0.3f);
    ASSERT_TRUE(encode_audio(src("My_Great-Laugh.MP3"), "mp3", "libmp3lame", 44100, 2, music));
    auto s = import(src("My_Great-Laugh.MP3"));
    EXPECT_EQ(s["id"], 7);
    EXPECT_EQ(s["name"], "My Great Laugh");
    EXPECT_EQ(s["file"], "7-My-Great-Laugh.mp3");
    EXPECT_EQ(s["volume"], 1.0);
    EXPECT_EQ(s["hold"], false);
    EXPECT_EQ(s["loop"], false);
    EXPECT_TRUE(s["hotkey"].is_null());
    EXPECT_FALSE(s.contains("chop"));
    EXPECT_EQ(next_id(), 8u);
    EXPECT_EQ(read_bytes(sounds() / "7-My-Great-Laugh.mp3"), read_bytes(src("My_Great-Laugh.MP3")));
    EXPECT_TRUE(board->cache.contains(7));

    // Names: only separators, long stems (ASCII and two-byte letters).
    const std::pair<std::string, std::string> names[] = {
        {"__.wav", "Sound"},
        {std::string(70, 'a') + ".wav", std::string(60, 'a')},
        {[] { std::string s; for (int i = 0; i < 40; ++i) s += "é"; return s + ".wav"; }(),
         [] { std::string s; for (int i = 0; i < 30; ++i) s += "é"; return s; }()},
    };
    for (const auto& [file, want] : names) EXPECT_EQ(import(constant_wav(file, 4800, 0.1f))["name"], want) << file;

    // Mono or stereo, 120 000 frames are 2.5 s; one file imported twice is two sounds.
    const auto mono = constant_wav("m.wav", 120000, 0.1f), stereo = constant_wav("s.wav", 120000, 0.1f, 2);
    EXPECT_EQ(import(mono)["durationSecs"], 2.5);
    EXPECT_EQ(import(stereo)["durationSecs"], 2.5);
    // A file already in the folder under the next name is never overwritten: its id is skipped.
    std::ofstream(sounds() / "13-m.wav") << "mine";
    const auto again = import(mono);
    EXPECT_EQ(again["id"].get<int>(), 14);
    EXPECT_EQ(again["file"], "14-m.wav");
    EXPECT_TRUE(std::filesystem::exists(sounds() / "11-m.wav"));
    EXPECT_EQ(read_bytes(sounds() / "13-m.wav"), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));

    // The list answers the whole status, keys in order.
    auto list = call("sound_list");
    ASSERT_TRUE(list.ok);
    EXPECT_EQ(list.value["sounds"].size(), 7u);
    EXPECT_THAT(list.text, StartsWith("{\"sounds\":[{\"id\":7,\"name\":\"My Great Laugh\""));
    EXPECT_EQ(next_id(), 15u);
    EXPECT_THAT(list.text, HasSubstr("\"cacheCapBytes\":268435456,\"recorder\":{\"recording\":false,"));
    EXPECT_EQ(list.value["engineHosting"], false);
}

TEST_F(Soundboard, BadImportsChangeNothing) {
    std::filesystem::create_directories(sounds());
    std::filesystem::create_directory(src("folder.wav"));
    std::ofstream(src("x.mp3")) << std::string(5000, 'x');
    // Damaged audio, kept for good once imported: random bytes with an audio name, a WAV
    // whose header promises 3 GB, a WAV cut inside its data.
    std::vector<std::uint8_t> noise(100'000);
    std::uint32_t x = 99;
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    write_bytes(src("noise.mp3"), noise);
    auto huge = read_bytes(constant_wav("huge.wav", 32768, 0.1f));  // whole packets of the reader
    for (int i = 0; i < 4; ++i) huge[40 + i] = static_cast<std::uint8_t>(0xC0000000u >> (8 * i));
    write_bytes(src("huge.wav"), huge);
    auto cut = read_bytes(constant_wav("cut.wav", 48000, 0.1f));
    cut.resize(cut.size() - 10001);
    write_bytes(src("cut.wav"), cut);
    // 96 KB that promise hours at 48 kHz, and a rate no resampler serves.
    std::vector<std::int16_t> second(48000, 3000);
    write_wav_s16(src("slow.wav"), 1, 1, second);
    write_wav_s16(src("fast.wav"), 4'000'000'000u, 1, second);
    // Silence, as the take tools refuse it: zeros, samples that are not numbers, and a
    // level under the loudness gate.
    constant_wav("zeros.wav", 48000, 0.0f);
    ASSERT_TRUE(audiofile::write_wav_file(src("nan.wav"), 2, std::vector<float>(9600, std::nanf(""))));
    constant_wav("hiss.wav", 48000, 0.0002f);
    const auto before = next_id();
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {src("folder.wav").string(), src("folder.wav").string() + " is not a file"},
        {src("missing.wav").string(), src("missing.wav").string() + " is not a file"},
        {src("x.mp3").string(), src("x.mp3").string() + " is not audio FFmpeg can read: "},
        {src("noise.mp3").string(), src("noise.mp3").string() + " is damaged: "},
        {src("huge.wav").string(), src("huge.wav").string() + " is cut short: it ends after 65536 of the 3221225472 bytes"},
        {src("cut.wav").string(), src("cut.wav").string() + " is damaged: its data breaks off at "},
        {src("slow.wav").string(), src("slow.wav").string() + " has a sample rate of 1 Hz; only 1000 to 768000 Hz can be read"},
        {src("fast.wav").string(),
         src("fast.wav").string() + " has a sample rate of 4000000000 Hz; only 1000 to 768000 Hz can be read"},
        {src("zeros.wav").string(), src("zeros.wav").string() + " is silent: nothing to play"},
        {src("nan.wav").string(), src("nan.wav").string() + " is silent: nothing to play"},
        {src("hiss.wav").string(), src("hiss.wav").string() + " is silent: nothing to play"},
    };
    for (const auto& c : cases) {
        auto r = call("sound_import", {{"path", c.path}});
        ASSERT_FALSE(r.ok);
        EXPECT_THAT(r.error(), StartsWith(c.error));
    }
    EXPECT_EQ(next_id(), before);
    EXPECT_EQ(files_in(sounds()), 0u);
    auto r = call("sound_import", nlohmann::json::object());
    EXPECT_EQ(r.error(), "command sound_import missing required key path");

    // A quiet click of 50 ms is a sound.
    auto click = import(constant_wav("click.wav", 2400, 0.001f));
    EXPECT_EQ(click["name"], "click");
}

TEST_F(Soundboard, UpdateChecksBeforeChanging) {
    const auto id = import(constant_wav("a.wav", 4800, 0.1f))["id"];
    const auto update = [&](nlohmann::json patch, nlohmann::json extra = nlohmann::json::object()) {
        extra["id"] = id;
        extra["patch"] = std::move(patch);
        return call("sound_update", extra);
    };
    struct Case {
        nlohmann::json patch;
        nlohmann::json extra;
        std::string error;
    };
    const Case refused[] = {
        {{{"volume", 2.5}}, nlohmann::json::object(), "volume must be between 0 and 2"},
        {{{"name", "Fine"}, {"volume", -1}}, nlohmann::json::object(), "volume must be between 0 and 2"},
        {{{"name", "  "}}, nlohmann::json::object(), "The name cannot be empty"},
    };
    for (const auto& c : refused) {
        auto r = update(c.patch, c.extra);
        ASSERT_FALSE(r.ok) << c.patch;
        EXPECT_EQ(r.error(), c.error);
    }
    auto unchanged = call("sound_list").value["sounds"][0];
    EXPECT_EQ(unchanged["name"], "a");
    EXPECT_EQ(unchanged["volume"], 1.0);

    auto named = update({{"name", "  Spaced out  "}, {"volume", 0.8}, {"loop", true}});
    ASSERT_TRUE(named.ok) << named.text;
    EXPECT_EQ(named.value["name"], "Spaced out");
    EXPECT_THAT(named.text, HasSubstr("\"volume\":0.8,"));
    EXPECT_EQ(named.value["loop"], true);
    EXPECT_EQ(update({{"name", std::string(70, 'z')}}).value["name"], std::string(60, 'z'));
    auto array = update(nlohmann::json::array({nullptr, nullptr, true, nullptr}));
    ASSERT_TRUE(array.ok) << array.text;
    EXPECT_EQ(array.value["hold"], true);
    auto empty = update(nlohmann::json::object());
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value["name"], std::string(60, 'z'));
    std::ifstream f(sounds() / "library.json");
    const std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    EXPECT_THAT(text, HasSubstr("\"volume\": 0.8,"));

    // A sound's chord goes through the hotkeys: the reserved one is refused, a free one is
    // stored on the sound in its canonical text, and clearing removes it.
    EXPECT_EQ(update(nlohmann::json::object(), {{"hotkey", "ctrl+shift+m"}}).error(),
              "Ctrl+Shift+M is reserved for the microphone mute");
    auto bound = update(nlohmann::json::object(), {{"hotkey", "shift + ctrl + 1"}});
    ASSERT_TRUE(bound.ok) << bound.text;
    EXPECT_EQ(bound.value["hotkey"], "Ctrl+Shift+1");
    auto cleared = update(nlohmann::json::object(), {{"hotkey", nullptr}, {"clearHotkey", true}});
    ASSERT_TRUE(cleared.ok) << cleared.text;
    EXPECT_TRUE(cleared.value["hotkey"].is_null());

    EXPECT_EQ(call("sound_update", {{"id", 42}, {"patch", nlohmann::json::object()}}).error(), "No sound with id 42");
    EXPECT_THAT(update(nlohmann::json::array({1, 2})).error(), HasSubstr("invalid args `patch` for command `sound_update`"));
}

TEST_F(Soundboard, RemoveForgetsTheSoundItsClipAndItsFile) {
    const auto a = import(constant_wav("a.wav", 4800, 0.1f));
    const auto b = import(constant_wav("b.wav", 9600, 0.1f));
    EXPECT_EQ(call("sound_remove", {{"id", 42}}).error(), "No sound with id 42");

    const auto before = call("sound_list").value["cacheBytes"].get<std::uint64_t>();
    auto r = call("sound_remove", {{"id", b["id"]}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["sounds"].size(), 1u);
    EXPECT_EQ(r.value["cacheBytes"].get<std::uint64_t>(), before - 9600 * 4);
    EXPECT_FALSE(std::filesystem::exists(sounds() / b["file"].get<std::string>()));

    // A file deleted by hand: the removal still succeeds.
    std::filesystem::remove(sounds() / a["file"].get<std::string>());
    auto gone = call("sound_remove", {{"id", a["id"]}});
    ASSERT_TRUE(gone.ok) << gone.text;
    EXPECT_TRUE(gone.value["sounds"].empty());
}

// A library whose files are gone costs one short warning at preload, not a line per
// sound, and the list marks those sounds missing until their file is back.
TEST_F(Soundboard, AThousandsOfMissingFilesGiveOneWarningAndMissingPads) {
    const auto real = import(constant_wav("real.wav", 4800, 0.1f));
    constexpr std::uint32_t kGone = 20000;
    {
        std::lock_guard g(board->library.m);
        for (std::uint32_t i = 0; i < kGone; ++i) {
            soundboard::Sound s;
            s.id = 1000 + i;
            s.name = "gone " + std::to_string(i);
            s.file = std::to_string(s.id) + "-gone.wav";
            board->library.lib.sounds.push_back(s);
        }
    }
    capture_logs();
    soundboard::soundboard_preload(*board);
    std::vector<std::string> warnings;
    std::size_t bytes = 0;
    for (const auto& l : logged()) {
        bytes += l.message.size();
        if (l.level == "WARN") warnings.push_back(l.message);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], StartsWith("soundboard: 20000 of 20001 sounds could not be loaded: Could not open "));
    EXPECT_THAT(warnings[0], HasSubstr(" and 19995 more"));
    EXPECT_LT(warnings[0].size(), 2000u);
    EXPECT_LT(bytes, 4000u);

    auto list = call("sound_list");
    ASSERT_TRUE(list.ok) << list.text;
    const auto& missing = list.value["missing"];
    ASSERT_EQ(missing.size(), kGone);
    EXPECT_EQ(missing[0], 1000);
    EXPECT_EQ(missing[kGone - 1], 1000 + kGone - 1);
    for (const auto& id : missing) ASSERT_NE(id, real["id"]);

    // The file back: the next decode clears the mark.
    std::filesystem::copy_file(src("real.wav"), sounds() / "1000-gone.wav");
    ASSERT_TRUE(board->cache.get_or_decode(*board, 1000));
    EXPECT_EQ(call("sound_list").value["missing"].size(), kGone - 1);
}

TEST_F(Soundboard, PlaysOnTheListeningDeviceWhileTheEngineIsStopped) {
    ASSERT_TRUE(call("engine_set", {{"path", "soundboard.meVolume"}, {"value", 0.5}}).ok);
    EXPECT_FLOAT_EQ(board->me_volume->load(), 0.5f);
    const auto id = import(constant_wav("a.wav", 24000, 0.5f))["id"].get<std::uint32_t>();
    EXPECT_EQ(call("sound_play_random").value, id);
    auto listed = call("sound_list").value;
    EXPECT_EQ(listed["standaloneDevice"], "Speakers (Realtek(R) Audio)");
    wait_streaming(kSpeakersId);
    run_for(200ms);
    // The sound still plays on device time: wait (real time) for the emitter to tell it,
    // which a busy machine may schedule late.
    const auto told = [&] {
        const auto events = playing_events();
        return std::find(events.begin(), events.end(), nlohmann::json::array({id})) != events.end();
    };
    (void)bnk::test::eventually(told, 20s);
    EXPECT_NEAR(peak(audio->rendered(kSpeakersId)), 0.25f, 1e-3f);
    EXPECT_EQ(audio->running_streams(kSpeakersId), 1u);
    // What the mixer's ducking reads: sounding now, quiet once the sound is over.
    EXPECT_TRUE(soundboard::soundboard_sounding(backend->clock()));
    run_for(800ms);
    audio->clear_rendered(kSpeakersId);

    // After the sound: six empty "soundboard:playing" events, then none; the player
    // leaves the device after 300 silent callbacks.
    run_for(4000ms);
    // The emitter sleeps on device time but may run behind it on a busy machine: device
    // time goes on until it has had its rounds.
    EXPECT_TRUE(eventually(
        [&] {
            audio->advance(10ms);
            return !board->emitter_running->load();
        },
        20s));
    ASSERT_FALSE(board->emitter_running->load());
    const auto events = playing_events();
    ASSERT_GE(events.size(), 7u);
    EXPECT_TRUE(std::find(events.begin(), events.end(), nlohmann::json::array({id})) != events.end());
    // (A first round may come before the audio side took the play command.)
    std::size_t trailing = 0;
    while (trailing < events.size() && events[events.size() - 1 - trailing].empty()) ++trailing;
    EXPECT_EQ(trailing, 6u);
    EXPECT_EQ(peak(audio->rendered(kSpeakersId)), 0.0f);
    EXPECT_EQ(audio->running_streams(kSpeakersId), 0u);
    EXPECT_FALSE(soundboard::soundboard_sounding(backend->clock()));
    EXPECT_EQ(call("sound_list").value["standaloneDevice"], "Speakers (Realtek(R) Audio)");

    EXPECT_EQ(call("sound_play", {{"id", 99}}).error(), "No sound with id 99");
    EXPECT_TRUE(call("sound_stop", {{"id", 99}}).value.is_null());
}

TEST_F(Soundboard, TheEngineTakesOverPlayingVoices) {
    for (const char* path : {"denoise.enabled", "gate.enabled", "limiter.enabled", "compressor.enabled"})
        ASSERT_TRUE(call("engine_set", {{"path", path}, {"value", false}}).ok) << path;
    ASSERT_TRUE(call("engine_set", {{"path", "gain.mode"}, {"value", "manual"}}).ok);
    ASSERT_TRUE(call("engine_set", {{"path", "soundboard.meVolume"}, {"value", 0.5}}).ok);
    const auto id = import(constant_wav("long.wav", 48000 * 4, 0.4f))["id"];
    auto played = call("sound_play", {{"id", id}});
    ASSERT_TRUE(played.ok) << played.text;
    wait_streaming(kSpeakersId);
    run_for(300ms);

    ASSERT_TRUE(call("engine_set", {{"path", "monitorDevice"}, {"value", kPhones}}).ok);
    // The echo canceller would open its own reference streams on the speakers.
    ASSERT_TRUE(call("engine_set", {{"path", "aec.mode"}, {"value", "off"}}).ok);
    auto started = call("engine_start");
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_TRUE(board->engine_hosting.load());
    EXPECT_EQ(audio->running_streams(kSpeakersId), 0u);
    audio->clear_rendered(kFeedId);
    audio->clear_rendered(kPhonesId);
    run_for(500ms);
    EXPECT_NEAR(peak(audio->rendered(kFeedId)), 0.4f, 0.02f);
    EXPECT_NEAR(peak(audio->rendered(kPhonesId)), 0.2f, 0.02f);
    EXPECT_EQ(call("sound_list").value["playing"], nlohmann::json::array({id}));

    ASSERT_TRUE(call("sound_stop_all").ok);
    run_for(300ms);
    audio->clear_rendered(kFeedId);
    run_for(200ms);
    EXPECT_LT(peak(audio->rendered(kFeedId)), 1e-4f);
    ASSERT_TRUE(call("engine_stop").ok);
    EXPECT_FALSE(board->engine_hosting.load());
    // The mixer is parked again and plays standalone on the next sound.
    ASSERT_TRUE(call("sound_play", {{"id", id}}).ok);
    wait_streaming(kPhonesId);
    run_for(200ms);
    EXPECT_NEAR(peak(audio->rendered(kPhonesId)), 0.2f, 0.02f);
}

TEST_F(Soundboard, RecordsATakeAndKeepsParts) {
    EXPECT_EQ(call("sound_trim", {{"startSecs", 0}, {"endSecs", 0}, {"name", "x"}}).error(),
              "Nothing has been recorded yet");
    EXPECT_EQ(call("sound_record_stop").error(), "Not recording");
    ASSERT_TRUE(call("engine_set", {{"path", "inputDevice"}, {"value", kMic}}).ok);
    audio->set_source(kMicId, platform::sim::constant_source({0.5f}));

    auto st = call("sound_record_start", {{"maxSecs", 0.5}});
    ASSERT_TRUE(st.ok) << st.text;
    EXPECT_EQ(st.value["recording"], true);
    EXPECT_EQ(st.value["device"], kMic);
    EXPECT_EQ(st.value["maxSecs"], 0.5);
    wait_streaming(kMicId);
    EXPECT_EQ(call("sound_record_start").error(), "Already recording");
    EXPECT_EQ(call("sound_trim", {{"startSecs", 0}, {"endSecs", 0}, {"name", "x"}}).error(), "Stop the recording first");

    // The take stops by itself at its limit; the status collects it.
    run_for(1000ms);
    // The capture thread ends on its own once the take is full.
    auto status = call("sound_record_status").value;
    (void)bnk::test::eventually(
        [&] {
            if (status["recording"] != true) return true;
            status = call("sound_record_status").value;
            return false;
        },
        20s);
    EXPECT_EQ(status["recording"], false);
    EXPECT_TRUE(status["error"].is_null());
    ASSERT_TRUE(status["take"].is_object());
    EXPECT_EQ(status["take"]["durationSecs"], 0.5);
    EXPECT_NEAR(status["take"]["peakDb"].get<double>(), -6.02, 0.01);
    EXPECT_EQ(status["take"]["peaks"].size(), 240u);

    struct Case {
        double start, end;
        std::string error;
        double secs;
    };
    const Case cases[] = {
        {0.1, 0.3, "", 0.2},
        {-1, 0.25, "", 0.25},
        {0.2, 0, "", 0.3},
        {3, 5, "The selection is shorter than 1 ms", 0},
        {0.1, 0.101, "The selection is shorter than 1 ms", 0},
    };
    for (const auto& c : cases) {
        auto r = call("sound_trim", {{"startSecs", c.start}, {"endSecs", c.end}, {"name", "Cut"}});
        if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_NEAR(r.value["durationSecs"].get<double>(), c.secs, 1e-4);
        EXPECT_EQ(r.value["name"], "Cut");
    }
    EXPECT_EQ(call("sound_list").value["sounds"].size(), 3u);

    // Stopping a running take returns its summary at once.
    ASSERT_TRUE(call("sound_record_start", {{"maxSecs", -4}}).ok);
    EXPECT_EQ(call("sound_record_status").value["maxSecs"], 30.0);
    wait_streaming(kMicId);
    run_for(200ms);
    auto take = call("sound_record_stop");
    ASSERT_TRUE(take.ok) << take.text;
    EXPECT_GT(take.value["durationSecs"].get<double>(), 0.1);
    EXPECT_LT(take.value["durationSecs"].get<double>(), 0.5);
}

// The control APIs' state part is the listing without its sounds, the recorder's members
// but the take in place of the recorder, numbers as the listing's text reads back: with
// waveforms, a missing file and a take running, and after it.
TEST_F(Soundboard, StatePartIsTheListingWithoutItsSounds) {
    const auto listed_part = [&] {
        auto v = nlohmann::json::parse(soundboard::soundboard_list_sounds(*board));
        nlohmann::json out = nlohmann::json::object();
        for (auto it = v.begin(); it != v.end(); ++it)
            if (it.key() != "sounds" && it.key() != "recorder") out[it.key()] = it.value();
        for (const char* k : {"recording", "device", "seconds", "maxSecs", "error"}) out[k] = v["recorder"][k];
        return out;
    };
    const auto same = [&](const char* when) {
        const auto part = soundboard::soundboard_state_part(*board);
        const auto want = listed_part();
        EXPECT_EQ(part, want) << when;
        EXPECT_EQ(part.dump(), want.dump()) << when;
    };
    import(constant_wav("a.wav", 4800, 0.1f));
    import(constant_wav("b.wav", 9600, 0.3f));
    {
        std::lock_guard g(board->library.m);
        soundboard::Sound s;
        s.id = 900;
        s.name = "gone";
        s.file = "900-gone.wav";
        board->library.lib.sounds.push_back(s);
    }
    soundboard::soundboard_preload(*board);
    same("idle");
    ASSERT_TRUE(call("engine_set", {{"path", "inputDevice"}, {"value", kMic}}).ok);
    ASSERT_TRUE(call("sound_record_start", {{"maxSecs", 0.7}}).ok);
    wait_streaming(kMicId);
    run_for(130ms);
    same("recording");
    ASSERT_TRUE(call("sound_record_stop").ok);
    same("after the take");
}

TEST_F(Soundboard, RecorderNeedsAnInputDevice) {
    ASSERT_TRUE(call("engine_set", {{"path", "inputDevice"}, {"value", nullptr}}).ok);
    EXPECT_EQ(call("sound_record_start").error(), "Choose an input device on the Chain page first");
}

// A machine without outputs: a play still succeeds (the command stays queued) and
// the status has no device to name.
TEST(SoundboardNoOutput, PlaySucceedsWithoutADevice) {
    Backend backend;
    auto board = backend.app().try_state<soundboard::SoundboardState>();
    ASSERT_TRUE(board);
    std::vector<std::int16_t> s(4800, 1000);
    write_wav_s16(backend.home() / "a.wav", 48000, 1, s);
    auto imported = backend.call("sound_import", {{"path", (backend.home() / "a.wav").string()}});
    ASSERT_TRUE(imported.ok) << imported.text;
    auto played = backend.call("sound_play", {{"id", imported.value["id"]}});
    ASSERT_TRUE(played.ok) << played.text;
    auto list = backend.call("sound_list").value;
    EXPECT_TRUE(list["standaloneDevice"].is_null());
    EXPECT_EQ(soundboard::soundboard_pick_device(*board).error(),
              "No output device to play sounds on (pick your headphones in Audio setup)");
    backend.clock().advance(1s);
}

}  // namespace
}  // namespace bnk::test

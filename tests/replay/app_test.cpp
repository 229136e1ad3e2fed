// The replay commands against the back end on the simulated machine: the buffer fed by
// the running mic chain, saves, "what I just said" on the soundboard and the headphones,
// the saved replays' commands and their refusals, and the looper's and the instrument's
// tracks of a recording.
#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "engine_core/engine_fixture.hpp"
#include "platform/sim/sim_platform.hpp"
#include "replay/mod.hpp"
#include "replay/wav.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";
constexpr const char* kMic = "Microphone (USB Audio Device)";
constexpr const char* kPhones = "Headphones (Sim Headset)";

class ReplayApp : public EngineOnSim {
protected:
    void SetUp() override {
        EngineOnSim::SetUp();
        ASSERT_TRUE(call("engine_set", {{"path", "inputDevice"}, {"value", kMic}}).ok);
        ASSERT_TRUE(call("engine_set", {{"path", "monitorDevice"}, {"value", kPhones}}).ok);
    }
    fs::path replays() const { return backend->home() / "Music" / "Brannock" / "Replays"; }
    platform::sim::SimDesktop& desktop() {
        return dynamic_cast<platform::sim::SimPlatform&>(engine->platform()).sim_desktop();
    }
    nlohmann::json state() { return call("replay_state").value; }
    // Lets time run until the headphone slot is free again.
    void until_idle() {
        ASSERT_TRUE(run_until([&] { return state()["playing"].is_null(); }));
    }
    // Moves device time until `done` holds; the threads involved answer in their own
    // time, so the limit is generous wall-clock time.
    bool run_until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            run_for(50ms);
        }
        return true;
    }
    void start_chain(std::shared_ptr<platform::sim::SignalSource> mic) {
        audio->set_source(kMicId, std::move(mic));
        auto st = call("engine_start");
        ASSERT_TRUE(st.ok) << st.text;
        run_for(3000ms);
    }
};

TEST_F(ReplayApp, SavesAndKeepsWhatWasJustSaid) {
    start_chain(platform::sim::sine_source(300.0, 0.3f));
    // The worker marks the mic live on its next pass; a busy machine may take a moment.
    EXPECT_TRUE(run_until([&] { return state()["buffer"]["micLive"] == true; }));
    auto st = state();
    EXPECT_EQ(st["buffer"]["active"], true);
    EXPECT_EQ(st["buffer"]["micLive"], true);
    EXPECT_EQ(st["replaysDir"], replays().string());
    EXPECT_TRUE(st["recording"].is_null());

    backend->clear_events();
    auto saved = call("replay_save");
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.value["kind"], "replay");
    const fs::path mix = saved.value["path"].get<std::string>();
    const std::string name = mix.stem().string();
    EXPECT_EQ(mix.parent_path(), replays());
    EXPECT_THAT(saved.value["message"].get<std::string>(), StartsWith("Saved the last "));
    EXPECT_THAT(saved.value["message"].get<std::string>(), EndsWith(" s as \"" + name + ".wav\""));
    EXPECT_TRUE(fs::exists(replays() / (name + " stems") / "desktop.wav"));
    bool announced = false;
    for (const auto& e : backend->events())
        announced = announced || (e.name == "replay:state" && e.value()["lastSaved"]["path"] == mix.string());
    EXPECT_TRUE(announced);

    auto list = call("replay_list");
    ASSERT_TRUE(list.ok) << list.text;
    ASSERT_EQ(list.value.size(), 1u);
    EXPECT_EQ(list.value[0]["name"], name);
    EXPECT_EQ(list.value[0]["stems"], true);
    auto peaks = call("replay_peaks", {{"name", name + ".wav"}});
    ASSERT_TRUE(peaks.ok) << peaks.text;
    EXPECT_EQ(peaks.value["peaks"].size(), 240u);
    EXPECT_GT(peaks.value["peaks"][230].get<double>(), 0.005);  // the processed voice, at the end
    EXPECT_NEAR(peaks.value["durationS"].get<double>(), list.value[0]["durationS"].get<double>(), 1e-6);

    // "What I just said" becomes a sound, then plays on the headphones.
    auto sound = call("replay_to_soundboard");
    ASSERT_TRUE(sound.ok) << sound.text;
    EXPECT_THAT(sound.value["name"].get<std::string>(), StartsWith("Replay "));
    EXPECT_EQ(sound.value["volume"], 1.0);
    st = state();
    EXPECT_EQ(st["lastSaved"]["kind"], "sound");
    EXPECT_THAT(st["lastSaved"]["message"].get<std::string>(), EndsWith("s) is on the soundboard"));
    EXPECT_TRUE(st["lastSaved"]["path"].is_null());

    auto back = call("replay_play_back");
    ASSERT_TRUE(back.ok) << back.text;
    EXPECT_EQ(back.value["playing"], "What I just said");
    EXPECT_EQ(call("replay_play", {{"name", name}}).error(),
              "Something is already playing on your headphones; stop it first.");
    EXPECT_TRUE(call("replay_stop_playback").ok);
    until_idle();
    auto play = call("replay_play", {{"name", name}});
    ASSERT_TRUE(play.ok) << play.text;
    EXPECT_EQ(play.value["playing"], name);
    until_idle();  // the saved replay ends by itself
    EXPECT_TRUE(state()["error"].is_null());

    // A part of the replay as a sound.
    EXPECT_EQ(call("replay_trim_to_sound", {{"name", name}, {"startS", 0}, {"endS", 0.04}, {"soundName", "x"}}).error(),
              fmt::format("Pick a part of the replay between 0 and {:.1f} s, at least 0.05 s long",
                          list.value[0]["durationS"].get<float>()));
    auto part = call("replay_trim_to_sound", {{"name", name}, {"startS", 0.5}, {"endS", 1.0}, {"soundName", " Hello "}});
    ASSERT_TRUE(part.ok) << part.text;
    EXPECT_EQ(part.value["name"], "Hello");
    EXPECT_EQ(part.value["durationSecs"], 0.5);
    EXPECT_EQ(state()["lastSaved"]["message"], "\"Hello\" (0.5 s) is on the soundboard");

    // Opening shows folders only; deleting takes the stems along.
    desktop().clear_calls();
    auto opened = call("replay_open", {{"which", "replay:" + name}});
    ASSERT_TRUE(opened.ok) << opened.text;
    EXPECT_TRUE(opened.value.is_null());
    EXPECT_THAT(desktop().calls(), Contains("folder " + (replays() / (name + " stems")).string()));
    EXPECT_TRUE(call("replay_open", {{"which", "recordings"}}).ok);
    EXPECT_TRUE(fs::is_directory(backend->home() / "Music" / "Brannock" / "Recordings"));
    auto gone = call("replay_delete", {{"name", name}});
    ASSERT_TRUE(gone.ok) << gone.text;
    EXPECT_EQ(gone.value, nlohmann::json::array());
    EXPECT_FALSE(fs::exists(replays() / (name + " stems")));

    auto dismissed = call("replay_dismiss");
    ASSERT_TRUE(dismissed.ok);
    EXPECT_TRUE(dismissed.value["lastSaved"].is_null());
}

// Plays and stops racing from several callers: each play either starts or is refused as
// busy, and no start ever lands on a slot whose thread still runs.
TEST_F(ReplayApp, PlaysInQuickSuccessionNeverOverlap) {
    start_chain(platform::sim::sine_source(300.0, 0.3f));
    ASSERT_TRUE(call("replay_play_back").ok);
    ASSERT_TRUE(call("replay_stop_playback").ok);
    until_idle();
    const std::string busy = "Something is already playing on your headphones; stop it first.";
    std::atomic<int> started{0}, other{0};
    std::string other_text;
    std::mutex other_m;
    while_time_moves(*audio, [&] {
        std::vector<std::thread> callers;
        for (int c = 0; c < 4; ++c)
            callers.emplace_back([&] {
                for (int i = 0; i < 25; ++i) {
                    auto r = backend->call("replay_play_back", nlohmann::json::object(), std::chrono::seconds(20));
                    if (r.ok) ++started;
                    else if (r.error() != busy) {
                        ++other;
                        std::lock_guard g(other_m);
                        other_text = r.error();
                    }
                    backend->call("replay_stop_playback", nlohmann::json::object(), std::chrono::seconds(20));
                }
            });
        for (auto& t : callers) t.join();
    });
    EXPECT_GT(started.load(), 0);
    EXPECT_EQ(other.load(), 0) << other_text;
    until_idle();
    EXPECT_TRUE(call("replay_play_back").ok);
}

// A recording plans the looper's track while the looper is on and the instrument's while
// its input runs; the instrument's file carries what its device played.
TEST_F(ReplayApp, RecordingsTakeTheLooperAndTheInstrumentWhileTheyRun) {
    const std::string inst_id = "{0.0.1.00000000}.{sim-instrument}";
    audio->add_endpoint(platform::sim::SimEndpointSetup::microphone(inst_id, "Instrument (Sim Interface)"));
    audio->set_source(inst_id, platform::sim::sine_source(220.0, 0.3f));
    start_chain(platform::sim::sine_source(300.0, 0.3f));
    // The looper's and the instrument's tracks among the session's.
    auto record = [&](int ms) -> std::vector<std::string> {
        auto started = call("record_start");
        EXPECT_TRUE(started.ok) << started.text;
        std::vector<std::string> ids;
        if (!started.ok) return ids;
        for (const auto& t : started.value["recording"]["tracks"])
            if (t["id"] == "looper" || t["id"] == "instrument") ids.push_back(t["id"]);
        run_for(std::chrono::milliseconds(ms));
        EXPECT_TRUE(call("record_stop").ok);
        EXPECT_TRUE(run_until([&] { return state()["mixing"] == false; }));
        return ids;
    };
    EXPECT_EQ(record(500), std::vector<std::string>{});

    for (const auto& [path, value] : {std::pair<const char*, nlohmann::json>{"enabled", true},
                                      {"instrument.device", "Instrument (Sim Interface)"},
                                      {"instrument.amp", false},
                                      {"instrument.cabOn", false},
                                      {"instrument.gate", false},
                                      {"instrument.enabled", true}}) {
        auto r = call("looper_set", {{"path", path}, {"value", value}});
        ASSERT_TRUE(r.ok) << path << ": " << r.text;
    }
    ASSERT_TRUE(run_until([&] { return call("looper_state").value["instrument"]["running"] == true; }))
        << call("looper_state").text;
    EXPECT_EQ(record(3000), (std::vector<std::string>{"looper", "instrument"}));

    const fs::path folder = state()["lastSession"]["folder"].get<std::string>();
    auto wav = replay::wav_open_reader(folder / "instrument.wav");
    ASSERT_TRUE(wav.has_value()) << wav.error();
    std::vector<float> samples(wav->total_frames());
    samples.resize(wav->read_frames(samples));
    ASSERT_GT(samples.size(), 48000u);
    double sum = 0.0;
    for (float v : samples) sum += static_cast<double>(v) * v;
    EXPECT_GT(std::sqrt(sum / static_cast<double>(samples.size())), 0.02) << "the instrument track is silent";
    EXPECT_TRUE(fs::exists(folder / "looper.wav"));

    // The instrument switched off: its track goes, the looper's stays.
    ASSERT_TRUE(call("looper_set", {{"path", "instrument.enabled"}, {"value", false}}).ok);
    ASSERT_TRUE(run_until([&] { return call("looper_state").value["instrument"]["running"] == false; }));
    EXPECT_EQ(record(500), (std::vector<std::string>{"looper"}));
}

// The voice tracks are the mic chain's: a recording started while the chain is stopped
// starts it and says so, and "mic.wav" and "mic raw.wav" carry the mic; when the chain
// cannot start, nothing is recorded and the start says why.
TEST_F(ReplayApp, ARecordingStartsTheStoppedMicChain) {
    // RMS of a finished track.
    const auto rms = [](const fs::path& file) {
        auto wav = replay::wav_open_reader(file);
        EXPECT_TRUE(wav.has_value()) << wav.error();
        if (!wav) return 0.0;
        std::vector<float> samples(wav->total_frames());
        samples.resize(wav->read_frames(samples));
        double sum = 0.0;
        for (float v : samples) sum += static_cast<double>(v) * v;
        return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
    };
    audio->set_source(kMicId, platform::sim::sine_source(300.0, 0.3f));
    ASSERT_TRUE(call("replay_set", {{"path", "recordRawMic"}, {"value", true}}).ok);
    ASSERT_EQ(call("engine_status").value["running"], false);
    auto started = call("record_start");
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_EQ(call("engine_status").value["running"], true);
    // The recording says it started the chain, in its answer and while it runs.
    EXPECT_EQ(started.value["recording"]["micChainStarted"], true);
    ASSERT_TRUE(run_until([&] { return state()["recording"]["elapsedS"].get<double>() >= 2.0; }));
    EXPECT_EQ(state()["recording"]["micChainStarted"], true);
    ASSERT_TRUE(call("record_stop").ok);
    ASSERT_TRUE(run_until([&] { return state()["mixing"] == false && !state()["lastSession"].is_null(); }));
    const fs::path folder = state()["lastSession"]["folder"].get<std::string>();
    for (const char* track : {"mic.wav", "mic raw.wav"}) EXPECT_GT(rms(folder / track), 0.02) << track << " is silent";
    // With the chain running already, a recording has nothing of the kind to say.
    auto again = call("record_start");
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(again.value["recording"]["micChainStarted"], false);
    ASSERT_TRUE(call("record_stop").ok);
    ASSERT_TRUE(run_until([&] { return state()["mixing"] == false; }));

    // No mic to start: the start is refused with the chain's reason.
    ASSERT_TRUE(call("engine_stop").ok);
    audio->remove_endpoint(kMicId);
    auto refused = call("record_start");
    ASSERT_FALSE(refused.ok);
    EXPECT_THAT(refused.error(), StartsWith("Your mic could not start: "));
    EXPECT_TRUE(state()["recording"].is_null());
}

TEST_F(ReplayApp, SilenceSwitchesAndBadInputAreAnsweredPlainly) {
    start_chain(platform::sim::silence_source());
    const std::string nothing = "Nothing was said in the last 10 seconds (is the chain running and the mic unmuted?)";
    EXPECT_EQ(call("replay_to_soundboard").error(), nothing);
    EXPECT_EQ(call("replay_play_back").error(), nothing);
    EXPECT_EQ(state()["error"], nothing);
    EXPECT_TRUE(call("replay_dismiss").value["error"].is_null());

    struct Case {
        std::string command;
        nlohmann::json args;
        std::string error;
    };
    std::vector<Case> cases = {
        {"replay_delete", {{"name", "../secret"}}, "Not a replay name"},
        {"replay_peaks", {{"name", "a:b"}}, "Not a replay name"},
        {"replay_play", {{"name", "nope"}}, "There is no replay called \"nope\""},
        {"replay_open", {{"which", "Replays"}}, "Unknown folder \"Replays\""},
        {"replay_open", {{"which", "recording:.."}}, "Not a recording name"},
        {"replay_tag_app", {{"exe", "x.exe"}, {"list", "Track"}, {"on", true}}, "Tag an app as \"track\" or \"music\""},
        {"replay_set", {{"path", "seconds"}, {"value", 150}}, "seconds must be between 30 and 120 seconds"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args).error(), c.error) << c.command;
    EXPECT_THAT(call("replay_set", {{"path", "seconds"}}).error(), HasSubstr("value"));

    auto off = call("replay_set", {{"path", "enabled"}, {"value", false}});
    ASSERT_TRUE(off.ok) << off.text;
    EXPECT_EQ(off.value["settings"]["enabled"], false);
    EXPECT_TRUE(fs::exists(backend->data_dir() / "replay.json"));
    run_for(500ms);
    EXPECT_EQ(state()["buffer"]["memoryBytes"], 0);
    EXPECT_EQ(call("replay_save").error(), "Turn the replay buffer on first (Record page).");
    EXPECT_EQ(state()["error"], "Turn the replay buffer on first (Record page).");
}


TEST_F(ReplayApp, AppsPlayingIntoSessionsAreListedForTagging) {
    // Tagged programs that do not run are listed when they are on the machine only: the
    // default music players that are not (Apple Music, foobar2000, ...) are left out.
    desktop().set_installed_programs({"discord.exe", "spotify.exe"});
    audio->add_process(4100, "C:\\Users\\me\\AppData\\Roaming\\Spotify\\Spotify.exe");
    audio->play(4100, platform::sim::sine_source(440.0, 0.2f), std::nullopt, "Spotify Premium");
    auto tagged = call("replay_tag_app", {{"exe", " Discord.EXE "}, {"list", "track"}, {"on", true}});
    ASSERT_TRUE(tagged.ok) << tagged.text;
    // The mixer's thread sees sessions in its own time: wait on the wall clock, generously.
    auto until = [&](const std::function<bool(const nlohmann::json&)>& done) {
        nlohmann::json apps;
        const auto end = std::chrono::steady_clock::now() + 30s;
        do {
            run_for(100ms);
            apps = state()["apps"];
        } while (!done(apps) && std::chrono::steady_clock::now() < end);
        return apps;
    };
    nlohmann::json apps = until([](const nlohmann::json& a) { return !a.empty() && a[0]["running"] == true; });
    ASSERT_GE(apps.size(), 2u) << apps.dump();
    // The player runs, so it comes first under its session's name; "spotify.exe" is music by default.
    EXPECT_EQ(apps[0], (nlohmann::json{{"exe", "spotify.exe"}, {"name", "Spotify Premium"}, {"running", true},
                                       {"track", false}, {"music", true}}));
    const auto discord = std::find_if(apps.begin(), apps.end(), [](const auto& a) { return a["exe"] == "discord.exe"; });
    ASSERT_NE(discord, apps.end());
    EXPECT_EQ((*discord)["name"], "Discord");
    EXPECT_EQ((*discord)["running"], false);
    EXPECT_EQ((*discord)["track"], true);
    EXPECT_EQ(std::count_if(apps.begin(), apps.end(), [](const auto& a) { return a["running"] == false; }), 1) << apps.dump();

    // The player quits: once the mixer sees its session gone it is listed from the settings only.
    audio->exit_process(4100);
    apps = until([](const nlohmann::json& a) {
        for (const auto& e : a)
            if (e["exe"] == "spotify.exe") return e["running"] == false;
        return false;
    });
    const auto spotify = std::find_if(apps.begin(), apps.end(), [](const auto& a) { return a["exe"] == "spotify.exe"; });
    ASSERT_NE(spotify, apps.end());
    EXPECT_EQ((*spotify)["running"], false) << apps.dump();
    EXPECT_EQ((*spotify)["name"], "Spotify");
}

}  // namespace
}  // namespace bnk::test

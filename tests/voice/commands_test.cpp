// The voice commands through the dispatcher on the simulated machine: presets, stepping,
// ambience import and choice, the status, and the hotkey commands.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <thread>

#include "dsp2/signals.hpp"
#include "engine/dsp/voice/neural/builtin.hpp"
#include "engine/dsp/voice/commands.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "harness.hpp"
#include "platform/sim/sim_platform.hpp"
#include "replay/wav.hpp"
#include "shell/app.hpp"
#include "support/idle_wait.hpp"

namespace bnk::engine::voice {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Backend;

// Keeps the order of the list, so a comparison with the result checks the order as well as the
// names. Each entry must be an object with a string under `name`: the entries are const, so a
// missing key is not added, and converting another type to a string throws.
std::vector<std::string> names_of(const json& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p["name"]);
    return out;
}

// Asks the engine again on each call, so a test sees the state that is in force after a command
// and not just what the command answered.
json params(Backend& b) { return b.call("engine_params").value; }

// One backend serves the whole test, so the steps build on each other: the presets saved and
// loaded early on decide what the later load, delete and list calls must answer.
TEST(VoicePresetCommands, ListSaveLoadDelete) {
    Backend b;
    auto r = b.call("voice_preset_list");
    ASSERT_TRUE(r.ok) << r.error();
    // The vector comparison pins the order too, which the step command depends on: Clean is the
    // first place and Vocoder the last.
    EXPECT_EQ(names_of(r.value),
              (std::vector<std::string>{"Clean", "Deep", "Chipmunk", "Robot", "Radio", "Cave", "Megaphone", "Vocoder"}));
    // Pins the shape of an entry: a field added to the listing or dropped from it fails here.
    EXPECT_EQ(r.value[0].size(), 4u);
    EXPECT_TRUE(r.value[0]["voice"].is_object());

    // Saving under a built-in name (with spaces) stores the live voice as that built-in.
    ASSERT_TRUE(b.call("engine_set", {{"path", "voice.robot.enabled"}, {"value", true}}).ok);
    // The robot was switched on just before, which marks the live voice so it can be recognised in
    // the stored one. The padding is cut off before the name is matched, so "  Deep " becomes
    // "Deep" and counts as built-in.
    r = b.call("voice_preset_save", {{"name", "  Deep "}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value["name"], "Deep");
    EXPECT_EQ(r.value["builtIn"], true);
    // The time itself changes from run to run, so just its form is checked: ten characters of
    // date, a T at index 10, eight of time and one closing character make 20.
    EXPECT_EQ(r.value["savedAt"].get<std::string>().size(), 20u);
    EXPECT_EQ(r.value["savedAt"].get<std::string>()[10], 'T');
    EXPECT_EQ(r.value["voice"]["robot"]["enabled"], true);
    // Saving also makes the preset the current one: the name is written into the stored voice and,
    // as the next line shows, into the live parameters.
    EXPECT_EQ(r.value["voice"]["preset"], "Deep");
    EXPECT_EQ(params(b)["voice"]["preset"], "Deep");

    // A name of spaces gets the same error as an empty one, because what counts is the name after
    // trimming.
    for (const std::string bad : {"", "   "}) {
        r = b.call("voice_preset_save", {{"name", bad}});
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error(), "profile name is empty");
    }
    r = b.call("voice_preset_save", {{"name", "My Voice"}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["builtIn"], false);

    // Loading answers the new parameters and tells the front-end.
    b.clear_events();
    // Events were cleared first, since the earlier set and save calls could have left an
    // engine:params event that would satisfy the wait below.
    r = b.call("voice_preset_load", {{"name", "Radio"}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value["voice"]["radio"]["enabled"], true);
    // The live voice had the robot on until now. Loading replaces the whole voice and does not
    // merge into it, so the robot must be off again.
    EXPECT_EQ(r.value["voice"]["robot"]["enabled"], false);
    EXPECT_EQ(r.value["voice"]["preset"], "Radio");
    EXPECT_TRUE(b.wait_event("engine:params"));
    // A failed load must change nothing; the parameters read afterwards still name Radio.
    r = b.call("voice_preset_load", {{"name", "nobody"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "No voice preset named \"nobody\"");
    EXPECT_EQ(params(b)["voice"]["preset"], "Radio");

    r = b.call("voice_preset_delete", {{"name", "My Voice"}});
    ASSERT_TRUE(r.ok) << r.error();
    // The delete command answers the remaining list: the eight built-ins, with My Voice gone.
    EXPECT_EQ(r.value.size(), 8u);
    EXPECT_FALSE(fs::exists(b.data_dir() / "voices" / "My Voice.json"));
    // Built-ins stay, however the name is padded; the listing still holds all eight.
    const std::pair<std::string, std::string> builtins[] = {{"Cave", "Cave"}, {" Robot ", "Robot"}, {"Vocoder", "Vocoder"}};
    // `name` is what is sent and `shown` is what the error must quote, which is the trimmed form:
    // " Robot " is reported as "Robot".
    for (const auto& [name, shown] : builtins) {
        r = b.call("voice_preset_delete", {{"name", name}});
        ASSERT_FALSE(r.ok) << name;
        EXPECT_EQ(r.error(), "\"" + shown + "\" is one of Brannock's built-in voices and cannot be deleted; save your "
                             "own under another name.");
    }
    // This test did not save a Robot preset, so the file shows that built-ins lie in the voices
    // folder as files too, and that the refused delete left this one in place.
    EXPECT_TRUE(fs::exists(b.data_dir() / "voices" / "Robot.json"));
    EXPECT_EQ(b.call("voice_preset_list").value.size(), 8u);
    r = b.call("voice_preset_delete", {{"name", "Nobody"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "No voice preset named \"Nobody\"");
    // A missing argument is told apart from an unknown name: the error speaks of the key, not of a
    // preset.
    r = b.call("voice_preset_delete", {});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "command voice_preset_delete missing required key name");
}

TEST(VoicePresetCommands, StepMovesOnePlaceAtMostAndWraps) {
    Backend b;
    // The rows run in order on one backend, each starting from the preset the row before left. By
    // place in the list of eight the walk is: none, 0, 1, 0, 7, 0, 0.
    const struct { json delta; std::string preset; } steps[] = {
        {1, "Clean"},       // no current preset: +1 gives the first
        {5, "Deep"},        // any positive delta: one forward
        {-3, "Clean"},      // any negative delta: one back
        {-1, "Vocoder"},    // wraps from the first to the last
        {1, "Clean"},       // and back again
        {0, "Clean"},       // 0 reloads the current one
    };
    for (const auto& s : steps) {
        auto r = b.call("voice_preset_step", {{"delta", s.delta}});
        ASSERT_TRUE(r.ok) << r.error();
        EXPECT_EQ(r.value["voice"]["preset"], s.preset) << s.delta;
    }
    // A fraction, a whole number one above the largest signed 32-bit value, and a number sent as
    // text. All three are refused as arguments, so no step is taken and Clean stays current.
    for (const json& bad : {json(1.5), json(2147483648LL), json("1")}) {
        auto r = b.call("voice_preset_step", {{"delta", bad}});
        ASSERT_FALSE(r.ok);
        EXPECT_NE(r.error().find("invalid args `delta` for command `voice_preset_step`"), std::string::npos) << r.error();
    }
    EXPECT_EQ(params(b)["voice"]["preset"], "Clean");
    // A listed preset whose file name differs from its stored name is stepped to by its file.
    std::ofstream(b.data_dir() / "voices" / "other.json")
        << R"({"name":"Clean2","savedAt":"","voice":{"enabled":true,"pushToVoice":false,"pitch":{},"robot":{},)"
           R"("radio":{},"reverb":{},"ambience":{},"neural":{}}})";
    // The list now has nine entries. Clean is at place 0, so one step back wraps to place 8, which
    // is Clean2. Building the file name from the preset name would look for Clean2.json, which
    // does not exist.
    auto r = b.call("voice_preset_step", {{"delta", -1}});  // it sorts last
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value["voice"]["preset"], "Clean2");
    // Going forward from the last place wraps to the first, so the position of Clean2 is found as
    // well although no file bears that name.
    r = b.call("voice_preset_step", {{"delta", 1}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value["voice"]["preset"], "Clean");
}

// GoogleTest builds a new fixture for each test, so every test starts with its own backend and an
// import in one cannot show up in another.
class Ambience : public ::testing::Test {
protected:
    // Writes a 220 Hz tone into the home folder and returns its path, ready to be imported. The
    // default 0.2 s is 9600 samples at 48 kHz. The name is used as given, extension included,
    // which lets tests choose its case.
    fs::path wav(const std::string& name, float seconds = 0.2f) {
        const fs::path p = b.home() / name;
        const auto tone = engine::dsp::testing::sine(220.0f, static_cast<std::size_t>(48000 * seconds), 0.3f);
        // A fatal ASSERT returns without a value, so it cannot be used in a function that returns
        // a path.
        EXPECT_TRUE(replay::write_wav_file(p, 1, tone));
        return p;
    }
    Backend b;
};

TEST_F(Ambience, ImportListAndRefusals) {
    auto r = b.call("voice_ambience_list");
    ASSERT_TRUE(r.ok);
    // With nothing imported the answer is an empty array, not null or an error.
    EXPECT_EQ(r.value, json::array());

    // The extension is matched without regard to case, and the stored file keeps the spelling it
    // came with.
    r = b.call("voice_ambience_import", {{"path", wav("rain.WAV").string()}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value, "rain.WAV");
    const fs::path folder = b.data_dir() / "ambience";
    EXPECT_TRUE(fs::exists(folder / "rain.WAV"));
    // Importing the file that already lies there copies nothing and answers its name.
    r = b.call("voice_ambience_import", {{"path", (folder / ".." / "ambience" / "rain.WAV").string()}});
    // The path goes through `..`, so it names the stored file without being the same text as its
    // plain path. A comparison of the two strings would miss that and try to copy the file onto
    // itself.
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value, "rain.WAV");

    // A WAV whose data stops before its header says is refused with the reason.
    {
        const fs::path cut = wav("cut.wav");
        // Cutting the end leaves the header intact, so the file still announces more data than it
        // holds.
        fs::resize_file(cut, fs::file_size(cut) - 1000);
        r = b.call("voice_ambience_import", {{"path", cut.string()}});
        ASSERT_FALSE(r.ok);
        // Just the start of the message is pinned; the reason after it may be worded freely.
        EXPECT_THAT(r.error(), ::testing::StartsWith(cut.string() + " is "));
        EXPECT_FALSE(fs::exists(folder / "cut.wav"));
    }
    // 96 KB at 1 sample a second would be hours at 48 kHz: refused before decoding.
    {
        const fs::path slow = b.home() / "slow.wav";
        // 24000 samples at 1 Hz would last 24000 seconds, or 6 hours 40 minutes. Resampled to 48
        // kHz that is 1.152 billion samples from a file of 96 KB.
        EXPECT_TRUE(replay::write_wav_file(slow, 1, std::vector<float>(24000, 0.1f)));
        // Opening for both reading and writing keeps the existing content; opening for output
        // alone would empty the file.
        std::fstream f(slow, std::ios::in | std::ios::out | std::ios::binary);
        // In a WAV file whose format chunk comes first, the sample rate is a little-endian 32-bit
        // number at byte 24. The four bytes written there make it 1. Their count is passed
        // explicitly because the string holds zero bytes, at which a length taken from the text
        // would stop.
        f.seekp(24);
        f.write("\x01\x00\x00\x00", 4);
        // Closing flushes the change to disk, which must happen before the import reads the file.
        f.close();
        r = b.call("voice_ambience_import", {{"path", slow.string()}});
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error(), slow.string() + " has a sample rate of 1 Hz; only 1000 to 768000 Hz can be read");
        EXPECT_FALSE(fs::exists(folder / "slow.wav"));
    }
    // An accepted extension over content that is not audio: the name passes and the content has to
    // be what fails. The temporary stream closes at the end of the statement, so the text is on
    // disk before the import.
    std::ofstream(b.home() / "notes.mp3") << "just some text, not audio";
    r = b.call("voice_ambience_import", {{"path", (b.home() / "notes.mp3").string()}});
    ASSERT_FALSE(r.ok);
    EXPECT_FALSE(fs::exists(folder / "notes.mp3"));
    // The reverse case: real WAV data under an extension that is not on the list. The extension
    // alone is enough to refuse it.
    fs::copy_file(wav("tone.wav"), b.home() / "tone.mp4");
    r = b.call("voice_ambience_import", {{"path", (b.home() / "tone.mp4").string()}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "Only wav / mp3 / flac / ogg / m4a / aiff files can be imported here");
    r = b.call("voice_ambience_import", {{"path", b.home().string()}});
    ASSERT_FALSE(r.ok);
    // Two entries the listing must leave out: a file with another extension, and a directory whose
    // name ends like an audio file.
    std::ofstream(folder / "readme.txt") << "x";
    fs::create_directories(folder / "dir.wav");
    r = b.call("voice_ambience_list");
    EXPECT_EQ(r.value, json::array({"rain.WAV"}));
    // The three entries are rain.WAV, readme.txt and dir.wav, so none of the refused imports left
    // a partial or temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
}

TEST_F(Ambience, ChoosingAFileLoadsItAndAMissingOneIsRefused) {
    ASSERT_TRUE(b.call("voice_ambience_import", {{"path", wav("cafe.wav").string()}}).ok);
    auto r = b.call("engine_set", {{"path", "voice.ambience.file"}, {"value", "cafe.wav"}});
    ASSERT_TRUE(r.ok) << r.error();
    // The status is read once, without waiting: the clip is already loaded when engine_set
    // answers.
    auto s = b.call("voice_status");
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.value["ambienceLoaded"], "cafe.wav");
    r = b.call("engine_set", {{"path", "voice.ambience.file"}, {"value", "gone.wav"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "Ambience file \"gone.wav\" is not in the ambience folder");
    // Names that lead out of the ambience folder are refused as well, whether relative or
    // absolute.
    for (const std::string name : {"../cafe.wav", "/etc/passwd"})
        EXPECT_FALSE(b.call("engine_set", {{"path", "voice.ambience.file"}, {"value", name}}).ok) << name;
    // After the three refusals both the setting and the loaded clip are still the earlier ones, so
    // a failed change does not leave the two disagreeing.
    EXPECT_EQ(params(b)["voice"]["ambience"]["file"], "cafe.wav");
    EXPECT_EQ(b.call("voice_status").value["ambienceLoaded"], "cafe.wav");
    // Null is the way to choose no file, and it unloads the clip.
    ASSERT_TRUE(b.call("engine_set", {{"path", "voice.ambience.file"}, {"value", nullptr}}).ok);
    EXPECT_TRUE(b.call("voice_status").value["ambienceLoaded"].is_null());
}

TEST(VoiceStatus, LatenciesFollowTheSwitches) {
    Backend b;
    auto s = b.call("voice_status");
    ASSERT_TRUE(s.ok);
    // Compared as raw text, because parsing would lose the order of the keys. The text also pins
    // that zero is written as 0.0.
    EXPECT_EQ(s.text, R"({"neuralState":"off","neuralParkedReason":null,"stageLatencyMs":0.0,"pitchLatencyMs":0.0,)"
                      R"("neuralLatencyMs":0.0,"held":false,"neural":null,"neuralError":null,"neuralAvailable":true,)"
                      R"("ambienceLoaded":null,"tuneLatencyMs":0.0})");
    ASSERT_TRUE(b.call("engine_set", {{"path", "voice.pitch.enabled"}, {"value", true}}).ok);
    ASSERT_TRUE(b.call("engine_set", {{"path", "tune.enabled"}, {"value", true}}).ok);
    s = b.call("voice_status");
    EXPECT_EQ(s.value["pitchLatencyMs"], 0.0);  // the voice effects are off
    // The tune latency depends on its own switch and is reported while the voice effects are off.
    EXPECT_EQ(s.value["tuneLatencyMs"], 15.0);
    ASSERT_TRUE(b.call("engine_set", {{"path", "voice.enabled"}, {"value", true}}).ok);
    s = b.call("voice_status");
    // The pitch shifter is 1023 samples late, and 1023 / 48 samples per millisecond is 21.3125 ms.
    EXPECT_EQ(s.value["pitchLatencyMs"], 21.3125);
    // The stage total covers the voice stages without the tune latency; with it the sum would be
    // 36.3125.
    EXPECT_EQ(s.value["stageLatencyMs"], 21.3125);
    // The state snapshot's tree is the status text parsed, without the text.
    auto& engine = *b.app().try_state<EngineShared>();
    // The tree and the text are produced by two functions that must agree, so a field changed in
    // just one of them fails here. Nothing is set between the calls, so all three answers describe
    // the same state.
    const json tree = voice_status_value(engine);
    EXPECT_EQ(tree, json::parse(voice_status_json(engine)));
    EXPECT_EQ(tree, s.value);
}

TEST(VoiceModels, ListImportAndTheIdentityFile) {
    Backend b;
    auto r = b.call("voice_model_list");
    ASSERT_TRUE(r.ok) << r.error();
    // The identity voice is offered before anything has been imported or created.
    EXPECT_EQ(r.value, json::array({"identity"}));
    const fs::path models = b.data_dir() / "models";
    const fs::path picked = b.data_dir() / "picked";
    // A directory with a model's extension, for the refusal further down.
    fs::create_directories(picked / "x.onnx");
    // Real model bytes are needed because the import looks at the content and not just at the
    // name.
    const auto model = bnk::engine::voice::neural::build_identity_model();
    auto write = [](const fs::path& p, const void* data, std::size_t n) {
        std::ofstream(p, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    };
    for (const char* n : {"b.onnx", "A.onnx", "c.ONNX", "voice.onnx"}) write(picked / n, model.data(), model.size());
    // Text files: an index to go beside voice.onnx, two wrong extensions, and one right extension
    // over content that is not a model.
    for (const char* n : {"voice.index", "Voice.PTH", "voice.bin", "random.onnx"}) std::ofstream(picked / n) << "model";
    // Three bytes short, so the start looks like a model and the damage shows only at the end.
    write(picked / "cut.onnx", model.data(), model.size() - 3);
    // Importing copies the model and its index; the list shows models only, in byte order.
    r = b.call("voice_model_import", {{"path", (picked / "voice.onnx").string()}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value, "voice.onnx");
    // The index is found by sharing the name voice with the picked model and lying next to it. The
    // answer names just the model.
    EXPECT_TRUE(fs::exists(models / "voice.index"));
    for (const char* n : {"b.onnx", "A.onnx", "c.ONNX"}) ASSERT_TRUE(b.call("voice_model_import", {{"path", (picked / n).string()}}).ok);
    r = b.call("voice_model_create_identity");
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value, "identity.onnx");
    const auto first = fs::file_size(models / "identity.onnx");
    // Creating the file a second time is not an error: the same name comes back and the size is
    // unchanged.
    EXPECT_EQ(b.call("voice_model_create_identity").value, "identity.onnx");
    EXPECT_EQ(fs::file_size(models / "identity.onnx"), first);
    // The built-in entry stands first, outside the sorting; identity.onnx is a separate entry for
    // the file just created. Byte order puts capital A before b, and voice.index is left out.
    EXPECT_EQ(b.call("voice_model_list").value,
              json::array({"identity", "A.onnx", "b.onnx", "c.ONNX", "identity.onnx", "voice.onnx"}));
    // Re-importing a file of the folder copies nothing and answers its name.
    EXPECT_EQ(b.call("voice_model_import", {{"path", (models / "b.onnx").string()}}).value, "b.onnx");
    // Each path is paired with its exact error. The rows fail for different reasons: first the
    // extension, in either case, then not being a file, then the content.
    const std::pair<std::string, std::string> refusals[] = {
        {(picked / "Voice.PTH").string(),
         "This is a PyTorch checkpoint (.pth). Export it to ONNX first; the exact command is in docs/VOICE.md"},
        {(picked / "voice.bin").string(), "Only onnx files can be imported here"},
        {(picked / "x.onnx").string(), (picked / "x.onnx").string() + " is not a file"},
        // Only a real model is copied in.
        {(picked / "random.onnx").string(), "random.onnx is not an ONNX model"},
        {(picked / "cut.onnx").string(), "cut.onnx is not an ONNX model"},
    };
    for (const auto& [path, want] : refusals) {
        r = b.call("voice_model_import", {{"path", path}});
        ASSERT_FALSE(r.ok) << path;
        EXPECT_EQ(r.error(), want);
    }
    EXPECT_FALSE(fs::exists(models / "random.onnx"));
    EXPECT_FALSE(fs::exists(models / "cut.onnx"));
}

TEST(VoiceStatus, TheIdentityVoiceShowsItsLatencyOnceLoaded) {
    Backend b;
    ASSERT_TRUE(b.call("engine_set", {{"path", "voice.enabled"}, {"value", true}}).ok);
    ASSERT_TRUE(b.call("engine_set", {{"path", "voice.neural.model"}, {"value", "identity"}}).ok);
    ASSERT_TRUE(b.call("engine_set", {{"path", "voice.neural.enabled"}, {"value", true}}).ok);
    // Declared outside the lambda so it keeps the last polled status. The result of the wait is
    // dropped because the assertion below checks the state itself and prints the whole status when
    // loading did not finish in time.
    json s;
    (void)bnk::test::eventually(
        [&] {
            s = b.call("voice_status").value;
            return s["neuralState"] == "loaded";
        },
        std::chrono::seconds(30));
    // Fatal, since the fields read below mean nothing unless a model is loaded.
    ASSERT_EQ(s["neuralState"], "loaded") << s.dump();
    EXPECT_EQ(s["neuralLatencyMs"], 20.0);
    // Pitch is off, so the 20 ms of the neural stage, which is 960 samples at 48 kHz, make up the
    // whole total.
    EXPECT_EQ(s["stageLatencyMs"], 20.0);
    EXPECT_EQ(s["neural"]["name"], "identity");
    EXPECT_EQ(s["neural"]["provider"], "identity");
    EXPECT_EQ(s["neural"]["latencyMs"], 20.0);
    EXPECT_EQ(s["neural"]["frameMs"], 10.0);
    EXPECT_EQ(s["neural"]["budgetMs"], 20.0);
    EXPECT_EQ(s["neural"]["stages"], json::array());
    // A model that is not there: the change stands, the status says why nothing plays.
    ASSERT_TRUE(b.call("engine_set", {{"path", "voice.neural.model"}, {"value", "gone.onnx"}}).ok);
    (void)bnk::test::eventually(
        [&] {
            // The earlier voice may still be reported for a while after the setting was accepted,
            // so this is polled too.
            s = b.call("voice_status").value;
            return s["neuralState"] == "off";
        },
        std::chrono::seconds(30));
    EXPECT_EQ(s["neuralState"], "off");
    // This differs from the ambience file, where a missing name is refused by engine_set itself.
    EXPECT_EQ(s["neuralError"], "Model \"gone.onnx\" is not in the models folder");
    EXPECT_TRUE(s["neural"].is_null());
}

// The push-to-talk switch against the running hotkey manager: a chord held on the
// simulated desktop keeps the microphone open.
TEST(HotkeyCommands, PushToTalkMutesUnlessHeld) {
    Backend b;
    // The cast is to a reference, so it throws if the engine runs on another platform instead of
    // carrying on with a null pointer.
    auto& keys = dynamic_cast<platform::sim::SimPlatform&>(b.app().try_state<EngineShared>()->platform()).sim_shortcuts();
    ASSERT_TRUE(b.call("hotkey_set", {{"action", {{"action", "pushToTalk"}}}, {"shortcut", "F9"}}).ok);
    // All four combinations: the microphone is muted exactly when the switch is on and the key is
    // not held.
    const struct { bool enabled, held, muted; } rows[] = {
        {true, false, true}, {true, true, false}, {false, false, false}, {false, true, false}};
    for (const auto& row : rows) {
        // The key moves before the command is sent, so the command has to take the current state
        // of the chord into account and cannot rely on a later press or release.
        ASSERT_TRUE(row.held ? keys.press("F9") : keys.release("F9"));
        auto r = b.call("hotkey_push_to_talk", {{"enabled", row.enabled}});
        ASSERT_TRUE(r.ok) << r.error();
        EXPECT_EQ(r.value["pushToTalkEnabled"], row.enabled);
        EXPECT_EQ(params(b)["muted"], row.muted) << row.enabled << row.held;
    }
    // The last row left F9 held. With the key up, a successful switch-on would mute, so an unmuted
    // microphone after the failed command really shows that nothing was applied.
    keys.release("F9");
    // A failed save of hotkeys.json leaves the mute alone.
    std::filesystem::create_directories(b.data_dir() / "hotkeys.json.tmp");
    // A directory now occupies the name of the temporary file, so it cannot be opened for writing
    // and the save fails.
    auto r = b.call("hotkey_push_to_talk", {{"enabled", true}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error().starts_with("Could not write ")) << r.error();
    EXPECT_EQ(params(b)["muted"], false);

    // The action has to be an object, as in the F9 binding above; this bare string is rejected
    // while the arguments are read.
    r = b.call("hotkey_set", {{"action", "pushToVoice"}});
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.error().find("invalid args `action`"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace bnk::engine::voice

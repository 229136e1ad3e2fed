// The virtual microphones on a simulated machine: the file and its normalisation, the
// buses and notes, the reconciler's slots and captures, the state and the commands.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "engine/engine.hpp"
#include "engine/metering/metering.hpp"
#include "engine/output/karaoke.hpp"
#include "engine/rectap.hpp"
#include "harness.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"
#include "platform/sim/sim_platform.hpp"
#include "routing/mod.hpp"
#include "support/log_capture.hpp"
#include "vmics/mod.hpp"

namespace bnk::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Binary mode keeps the bytes as given, so the byte order marks and line ends in the test texts
// land unchanged. The stream is a temporary that closes at the end of the statement, so the text
// is on disk before the caller loads it.
void write_file(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// ---- the file ----

TEST(VmicsConfigFile, LoadsLenientlyAndNormalises) {
    // One file text and what loading it must give. `check` looks at the loaded config, while
    // `warning` is matched against the log afterwards.
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const vmics::VmicsConfig&)> check;
        const char* warning;  // a substring of the one expected warning, or none
    };
    const vmics::VmicsConfig defaults = vmics::default_vmics_config();
    // Builds one stream output with ten apps, app0.exe to app9.exe, two past the limit of eight.
    // The doubled braces in the format string come out as single JSON braces.
    std::string ten = R"({"outputs":[{"id":"stream","apps":[)";
    for (int i = 0; i < 10; ++i) ten += (i ? "," : "") + fmt::format(R"({{"exe":"app{}.exe"}})", i);
    ten += "]}]}";
    // The rows go from damage that loses the whole file (a wrong root, a second object after the
    // first) to damage that loses one entry or one key. Two rows expect no warning although values
    // change: too many apps and out-of-range levels are cut down quietly.
    const std::vector<Case> cases = {
        {"bom", "\xEF\xBB\xBF\xEF\xBB\xBF{\"mixMinus\":false}",
         [&](const auto& c) {
             // Both byte order marks have to be skipped, not just the first. The file names no
             // outputs, so these come from the defaults while its own mixMinus is kept.
             EXPECT_FALSE(c.mixMinus);
             EXPECT_EQ(c.outputs, defaults.outputs);
         },
         nullptr},
        {"bad stream output",
         R"({"outputs":[{"id":"main","voice":"clean"},{"id":"stream","voiceDb":"loud"},{"id":"chat","enabled":true}],"mixMinus":false})",
         [&](const auto& c) {
             // One unreadable level costs the whole stream entry, which falls back to its default.
             // The entries before and after it and the later mixMinus key still count.
             EXPECT_EQ(c.outputs[0].voice, "clean");
             EXPECT_EQ(c.outputs[1], vmics::default_output_config("stream"));
             EXPECT_TRUE(c.outputs[2].enabled);
             EXPECT_TRUE(c.outputs[2].soundboard);  // the per-key default, not chat's default output
             EXPECT_FALSE(c.mixMinus);
         },
         "dropped unreadable entries: outputs[1]"},
        {"array root", "[]", [&](const auto& c) { EXPECT_EQ(c, defaults); }, "does not hold a JSON object"},
        {"two objects", "{} {}", [&](const auto& c) { EXPECT_EQ(c, defaults); }, "not valid JSON"},
        {"mixMinus a number", R"({"mixMinus":1})", [&](const auto& c) { EXPECT_TRUE(c.mixMinus); }, "mixMinus"},
        {"ten apps", ten, [&](const auto& c) { EXPECT_EQ(c.outputs[1].apps.size(), 8u); }, nullptr},
        {"array form", R"({"outputs":[["chat",true,"raw","guest01",30,false,0,[["Discord.EXE ",9]]]]})",
         [&](const auto& c) {
             // The array form gives the fields by position instead of by key. Levels are brought
             // into range, 30 to 12 for the voice and 9 to 6 for the app, and "Discord.EXE " is
             // trimmed and lowercased. The mic keeps its spelling "guest01".
             const auto& chat = c.outputs[2];
             EXPECT_TRUE(chat.enabled);
             EXPECT_EQ(chat.voice, "raw");
             EXPECT_EQ(chat.mic, "guest01");
             EXPECT_EQ(chat.voiceDb, 12.0f);
             ASSERT_EQ(chat.apps.size(), 1u);
             EXPECT_EQ(chat.apps[0], (vmics::AppSend{"discord.exe", 6.0f}));
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, so the path that starts a warning belongs to this case
        // alone and the search below can't pick up another case's line.
        TempDir dir;
        capture_logs();
        write_file(dir.path() / "vmics.json", c.text);
        const auto cfg = vmics::load_vmics_config(dir.path() / "vmics.json");
        // This has to be an ASSERT: the checks index outputs 0 to 2, so a shorter list must end
        // the test before they run.
        ASSERT_EQ(cfg.outputs.size(), 3u);
        EXPECT_TRUE(cfg.outputs[0].enabled);
        c.check(cfg);
        const auto warns = logged_starting((dir.path() / "vmics.json").string());
        if (c.warning) {
            ASSERT_EQ(warns.size(), 1u);
            EXPECT_NE(warns[0].find(c.warning), std::string::npos) << warns[0];
        } else {
            EXPECT_TRUE(warns.empty());
        }
    }
    // No path at all is a valid input and gives the defaults.
    EXPECT_EQ(vmics::load_vmics_config(std::nullopt), vmics::default_vmics_config());
}

TEST(VmicsConfigFile, NormalisesOutputsAndApps) {
    // Starts from outputs that are out of order, with main twice, an unknown "party" and no
    // stream. Normalising must return main, stream and chat in that order, with the missing one
    // filled in from its default.
    vmics::VmicsConfig c;
    c.outputs = {vmics::default_output_config("chat"), vmics::default_output_config("main"),
                 vmics::default_output_config("main"), vmics::default_output_config("party")};
    c.outputs[1].enabled = false;
    // Voice names are matched with their case, so "Clean" isn't "clean" and falls back to
    // "processed".
    c.outputs[1].voice = "Clean";
    // The guests end at guest4, so this choice is out of range and becomes "all".
    c.outputs[1].mic = "guest5";
    // NaN compares false with both ends of a range, so a plain clamp would let it through. It has
    // to be caught on its own and becomes 0 dB.
    c.outputs[1].soundboardDb = std::numeric_limits<float>::quiet_NaN();
    c.outputs[1].looperDb = -100.0f;
    // The first two entries are the same app once trimmed and lowercased. The first one stays,
    // with its 10 dB cut to 6, and the second is dropped along with its 0 dB. The path is dropped
    // too, and the rest keep their order.
    c.outputs[1].apps = {{" Discord.EXE ", 10.0f}, {"discord.exe", 0.0f}, {"C:\\x\\a.exe", 0.0f}, {"a.ex", 0.0f},
                         {".exe", 0.0f}, {"game", 0.0f}};
    c.outputs[0].mic = "guest+2";
    vmics::normalize_vmics_config(c);
    ASSERT_EQ(c.outputs.size(), 3u);
    EXPECT_EQ(c.outputs[0].id, "main");
    EXPECT_EQ(c.outputs[1], vmics::default_output_config("stream"));
    EXPECT_EQ(c.outputs[2].id, "chat");
    EXPECT_EQ(c.outputs[2].mic, "guest+2");
    // The first of the two main entries is the one that survives: its edited values show up here
    // in normalised form, where the second would have brought plain defaults.
    const auto& m = c.outputs[0];
    EXPECT_TRUE(m.enabled);
    EXPECT_EQ(m.voice, "processed");
    EXPECT_EQ(m.mic, "all");
    EXPECT_EQ(m.soundboardDb, 0.0f);
    EXPECT_EQ(m.looperDb, -40.0f);
    // A Linux file name ("game") is an app as much as "discord.exe"; a path is not.
    EXPECT_EQ(m.apps, (std::vector<vmics::AppSend>{{"discord.exe", 6.0f}, {"a.ex", 0.0f}, {".exe", 0.0f}, {"game", 0.0f}}));
    // The result is the guest's number plus one, so guest 2 gives 3 and guest 1 gives 2. A plus
    // sign or a leading zero is accepted in the number, but "guest" with no number is no choice at
    // all.
    EXPECT_EQ(vmics::parse_mic_choice("guest+2"), 3);
    EXPECT_EQ(vmics::parse_mic_choice("guest01"), 2);
    EXPECT_EQ(vmics::parse_mic_choice("guest"), std::nullopt);
}

TEST(VmicsConfigFile, SavesPrettyThroughTheTemporarySibling) {
    TempDir dir;
    // The folder "sub" doesn't exist yet, so saving has to create it before it can write the file.
    const auto path = dir.path() / "sub" / "vmics.json";
    ASSERT_TRUE(vmics::save_vmics_config(path, vmics::default_vmics_config()).has_value());
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(text.starts_with("{\n  \"outputs\": [\n    {\n      \"id\": \"main\""));
    // The sibling must be gone after a save that succeeded, since it takes the place of the real
    // file.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub" / "vmics.json.tmp"));
    EXPECT_EQ(vmics::load_vmics_config(path), vmics::default_vmics_config());
    // Saving without a path counts as success, so a setup with no file can still change its
    // settings.
    EXPECT_TRUE(vmics::save_vmics_config(std::nullopt, vmics::default_vmics_config()).has_value());
}

// ---- buses and notes ----

TEST(VmicsBuses, GainsNotesAndTheUnitySnap) {
    // Main and stream are live and chat is not. No app has a slot and nobody records from a mic,
    // so the first build shows what the defaults alone produce.
    vmics::ConfigCopy c{vmics::default_vmics_config().outputs, true};
    std::array<std::optional<std::string>, vmics::kMaxApps> slots{};
    const std::array<bool, 3> live{true, true, false};
    auto b = vmics::build_bus_settings(c, slots, {}, live, {});
    EXPECT_EQ(b.buses[0], engine::VmixBus{});  // exactly the pass-through record
    EXPECT_FALSE(b.buses[1].enabled);          // stream is off by default
    EXPECT_TRUE(b.notes.empty());

    auto& stream = c.outputs[1];
    stream.enabled = true;
    stream.voice = "off";
    stream.voiceDb = 6.0f;
    // Three apps for three outcomes: discord.exe is left out because it records this mic,
    // spotify.exe because it is on the guard's list, and game.exe is mixed because it holds a
    // slot.
    stream.apps = {{"discord.exe", -6.0f}, {"spotify.exe", 0.0f}, {"game.exe", 0.0f}};
    c.outputs[2].mic = "guest5";
    slots[3] = "game.exe";
    dmca::DmcaGuardList guard{{"spotify.exe"}, true, true, false, false, false};
    // The third argument says who records each mic, here discord.exe from stream. That is what
    // triggers mix-minus.
    b = vmics::build_bus_settings(c, slots, {{"stream", {"discord.exe"}}}, live, guard);
    EXPECT_TRUE(b.buses[1].enabled);
    // Off wins over the level: 6 dB would be a gain of about 2, yet the voice stays at 0.
    EXPECT_EQ(b.buses[1].voice_gain, 0.0f);
    EXPECT_EQ(b.buses[1].voice_source, 0);
    // An app's gain sits at the index of its slot, not at its place in the output's list. The game
    // is third in the list but holds slot 3, and its 0 dB is a gain of exactly 1.
    EXPECT_FLOAT_EQ(b.buses[1].app_gains[3], 1.0f);
    // guest5 is no valid choice, so the bus gets mic 0 instead of an index one past the last
    // guest.
    EXPECT_EQ(b.buses[2].mic, 0);
    ASSERT_EQ(b.notes.size(), 2u);
    EXPECT_EQ(b.notes[0].note, "Discord records from Stream Mic, so its own sound is left out of it (mix-minus).");
    EXPECT_EQ(b.notes[1].note, "DMCA guard: Spotify is music, so it is kept off Stream Mic.");
}

// ---- the module on a simulated machine ----

// A capture whose ring the test fills; `ended` and `error` are the test's to set.
class FakeCapture final : public engine::LoopbackCapture {
public:
    // The two ends of one ring are split up: the writer stays public for the test, and the reader
    // is lent out through reader(). That hands out a reference, so the capture has to outlive
    // whoever reads from it.
    FakeCapture() {
        auto r = rt::make_sample_ring(1920);
        writer = std::move(r.producer);
        reader_ = std::move(r.consumer);
    }
    rt::SampleReader& reader() override { return reader_; }
    // Stopping just leaves a mark, so a test can ask later whether the module let go of this
    // capture.
    void stop() override { stopped = true; }
    bool ended() const override { return ended_flag; }
    std::optional<std::string> error() const override { return err; }
    rt::SampleWriter writer;
    bool stopped = false;
    bool ended_flag = false;
    std::optional<std::string> err;

private:
    rt::SampleReader reader_;
};

// Holds one simulated machine with the engine and routing state around the module. The captures
// and the engine restart are replaced by recorders, so a test can count what the module asked for
// without any real audio.
class VmicsOnSim : public ::testing::Test {
protected:
    void SetUp() override {
        capture_logs();
        // The devices go in before the engine and routing are created, so whatever lists them
        // later finds the full set.
        platform::sim::add_standard_endpoints(audio());
        engine = engine::EngineShared::create(platform, engine::EngineParams{});
        routing = std::make_shared<routing::RoutingState>(platform, home.path() / "routing.json",
                                                          std::vector<routing::AppRule>{});
        routing->engine_devices = [] { return routing::EngineDevices{}; };
        make();
    }
    // Loads the module's state from the file in the home folder and puts the recorders in place. A
    // test can call it again to act out a new run: the engine, the routing and the counters carry
    // on, and just the module's state is new.
    void make() {
        s = vmics::vmics_load_state(engine, routing, home.path() / "vmics.json");
        s->start_capture = [this](std::uint32_t pid, const std::string& name)
            -> Result<std::shared_ptr<engine::LoopbackCapture>> {
            // The attempt is noted before it can be refused, so `starts` counts all the tries and
            // `captures` those that opened. The retry tests rely on this difference.
            starts.push_back({pid, name});
            if (refuse) return fail(std::string("the capture would not open"));
            auto c = std::make_shared<FakeCapture>();
            captures.push_back(c);
            return std::shared_ptr<engine::LoopbackCapture>(c);
        };
        // Counts the request and reports success, but restarts nothing. A test that needs the
        // engine to come back has to call run_engine itself.
        s->restart_engine = [this]() -> Status {
            ++restarts;
            return {};
        };
    }
    // The engine as if it ran: its app-source queue, the hook's plan and its report.
    void run_engine(std::vector<engine::VirtualMicOutput> outputs = {}) {
        // Each run gets a new queue, and the old receiver is replaced along with any messages
        // still in it. The sender goes into the engine before the hook reports the start, so
        // sources offered from then on reach this receiver.
        auto ch = engine::make_app_source_channel();
        receiver = std::move(ch.receiver);
        {
            std::lock_guard g(engine->app_source_m);
            engine->app_sources = std::move(ch.sender);
        }
        vmics::VmicsEngineHook hook(s);
        auto plan = hook.plan("");
        ASSERT_TRUE(plan.has_value());
        // Keeps the reading end of the buses from the plan. What the module publishes later can
        // then be read as the audio thread would, with update() first and front() after it.
        buses = std::move(plan->buses);
        hook.started(outputs);
    }
    // Empties the queue, so each call returns just the messages sent since the one before. An
    // empty result means the reconciler sent nothing in between.
    std::vector<engine::AppSourceMessage> taken() {
        std::vector<engine::AppSourceMessage> out;
        engine::AppSourceMessage m;
        while (receiver.queue.try_pop(m)) out.push_back(std::move(m));
        return out;
    }
    // The process has to exist before its stream, and the stream is a playing one. Callers need a
    // vmics_refresh afterwards before the reconciler can find the app.
    void play(std::uint32_t pid, const std::string& image) {
        audio().add_process(pid, image);
        audio().play(pid, platform::sim::sine_source(440.0, 0.3), std::nullopt, {}, platform::Flow::Render);
    }
    platform::sim::SimAudio& audio() { return platform->sim_audio(); }
    // A slot's own note (the state shows it only while the engine really runs).
    std::optional<std::string> slot_note(std::size_t k) {
        // The slots are guarded by runtime_m, so a caller must not hold it already. An empty slot
        // and a slot without a note both give nullopt.
        std::lock_guard g(s->runtime_m);
        return s->app_slots[k] ? s->app_slots[k]->note : std::nullopt;
    }

    TempDir home;
    // Declared after `home` because it is built from that folder's path, and members are built in
    // the order they are declared.
    HomeGuard guard{home.path()};
    std::shared_ptr<platform::sim::SimPlatform> platform = std::make_shared<platform::sim::SimPlatform>(true);
    std::shared_ptr<engine::EngineShared> engine;
    std::shared_ptr<routing::RoutingState> routing;
    std::shared_ptr<vmics::VmicsShared> s;
    std::vector<std::pair<std::uint32_t, std::string>> starts;
    std::vector<std::shared_ptr<FakeCapture>> captures;
    bool refuse = false;
    int restarts = 0;
    engine::AppSourceReceiver receiver;
    rt::TripleReader<engine::VmixBuses> buses;
};

TEST_F(VmicsOnSim, EndpointsOfTheStandardMachine) {
    // The state is built from what the last refresh saw, so the devices have to be read first.
    vmics::vmics_refresh(*s);
    const auto st = vmics::build_vmics_state(*s);
    ASSERT_EQ(st.outputs.size(), 3u);
    // The stream feed of the own driver has no capture side here: stream takes cable A.
    EXPECT_EQ(st.outputs[1].backend, "vbcable");
    EXPECT_EQ(st.outputs[1].capture, "CABLE-A Output (VB-Audio Cable A)");
    EXPECT_EQ(st.outputs[2].backend, "none");
    // This machine is not one Brannock adds its own devices to: a start brings no Chat Mic.
    EXPECT_EQ(st.notice,
              "Brannock's own extra mics are missing from the sound server, so Stream Mic uses \"CABLE-A Input (VB-Audio "
              "Cable A)\". Chat Mic has no device: this system has no device to carry it, so no app can record it.");
    // The karaoke backing is offered at the end of the list although this test starts no process
    // of that name.
    EXPECT_EQ(st.apps.back().exe, "brannock-karaoke.exe");
    EXPECT_EQ(st.apps.back().name, "Karaoke backing");
}

// What the notice offers for a missing mic is what brings it on that system: a start of
// Brannock on a sound server it adds its own devices to, nothing where it adds none.
TEST(VmicsNotice, OffersARestartOnlyWhereAStartAddsTheDevices) {
    // The backend follows from the render name: a name means "vbcable", none means "none". The
    // capture name stays empty in all the rows, so the notice can't depend on it.
    const auto row = [](const char* id, const char* label, std::optional<std::string> render) {
        return routing::VmicEndpoint{id, label, render ? "vbcable" : "none", render, std::nullopt, 0};
    };
    const std::vector<routing::VmicEndpoint> main_only = {row("main", "Microphone", "Brannock Microphone (Input)"),
                                                          row("stream", "Stream Mic", std::nullopt),
                                                          row("chat", "Chat Mic", std::nullopt)};
    const std::vector<routing::VmicEndpoint> chat_missing = {row("main", "Microphone", "Brannock Microphone (Input)"),
                                                             row("stream", "Stream Mic", "CABLE-A Input"),
                                                             row("chat", "Chat Mic", std::nullopt)};
    const std::string one = "Only one virtual microphone exists on this PC, so only the Microphone output is available.";
    const std::string cable = "Brannock's own extra mics are missing from the sound server, so Stream Mic uses \"CABLE-A "
                              "Input\". Chat Mic has no device: ";
    struct Case {
        const char* what;
        const std::vector<routing::VmicEndpoint>& endpoints;
        // The same endpoints appear once with each value, which shows that the flag changes the
        // advice at the end and not the account of what is missing.
        bool added_at_start;
        std::string notice;
    };
    const Case cases[] = {
        {"none on the sound server", main_only, true,
         one + " Brannock adds \"Brannock Stream Mic\" and \"Brannock Chat Mic\" to the sound server when it starts; "
               "starting Brannock again brings them back."},
        {"none on a machine Brannock adds nothing to", main_only, false, one},
        {"chat missing on the sound server", chat_missing, true,
         cable + "starting Brannock again adds Brannock's Stream Mic and Chat Mic to the sound server."},
        {"chat missing on a machine Brannock adds nothing to", chat_missing, false,
         cable + "this system has no device to carry it, so no app can record it."},
    };
    for (const auto& c : cases) EXPECT_EQ(vmics::build_vmics_notice(c.endpoints, c.added_at_start), c.notice) << c.what;
}

TEST_F(VmicsOnSim, CommandsRefuseBadInputWithTheirTexts) {
    const json t = true, f = false, txt = "loud", clean = "Clean", two = 2, high = 12.5;
    struct Case {
        std::string id, path;
        json value;
        std::string error;
    };
    // Each row breaks one rule, and 12.5 lies just over the top of the voice range. The last three
    // paths are real names in the file, but this command doesn't set them: mixMinus belongs to the
    // whole config, and apps have their own command.
    const std::vector<Case> cases = {
        {"party", "enabled", t, "There is no virtual mic called \"party\" (use main, stream or chat)."},
        {"main", "enabled", f, "The Microphone output is always on; set its voice to Off to silence it."},
        {"stream", "voice", clean, "Stream Mic: the voice must be processed, clean, raw or off (not \"Clean\")"},
        {"chat", "mic", two, "mic must be all, host or guest1 to guest4"},
        {"chat", "voiceDb", high, "voiceDb must be between -40 and 12 dB"},
        {"chat", "voiceDb", txt, "voiceDb must be a number of dB"},
        {"stream", "soundboard", txt, "soundboard must be true or false"},
        {"stream", "mixMinus", f, "Unknown virtual mic setting \"mixMinus\""},
        {"stream", "id", txt, "Unknown virtual mic setting \"id\""},
        {"stream", "apps", json::array(), "Unknown virtual mic setting \"apps\""},
    };
    for (const auto& c : cases) {
        auto r = vmics::set_vmic_value(*s, c.id, c.path, c.value);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error(), c.error);
    }
    struct AppCase {
        std::string id, exe;
        std::optional<double> db;
        std::string error;
    };
    // The rows also fix the order of the checks: the app name first, then the level, then the
    // output. That is why "party" with a path complains about the path, and with 7 dB about the
    // level. The name is quoted as trimmed and lowercased.
    const std::vector<AppCase> apps = {
        {"party", "C:\\Games\\x.exe", std::nullopt, "\"c:\\games\\x.exe\" is not an app's file name like \"spotify\""},
        {"chat", "..", std::nullopt, "\"..\" is not an app's file name like \"spotify\""},
        {"chat", "  ", std::nullopt, "\"\" is not an app's file name like \"spotify\""},
        {"party", "spotify.exe", 7.0, "An app's level must be between -40 and 6 dB"},
        {"party", "spotify.exe", std::nullopt, "There is no virtual mic called \"party\" (use main, stream or chat)."},
    };
    for (const auto& c : apps) {
        auto r = vmics::set_vmic_app(*s, c.id, c.exe, true, c.db);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
    // The names alternate between a0.exe, a1, a2.exe and so on up to a7, which fills the list to
    // its limit of eight. The ninth must be refused with the list left as it was.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(vmics::set_vmic_app(*s, "stream", fmt::format("a{}", i) + (i % 2 ? "" : ".exe"), true, {}));  // Linux and Windows names
    auto ninth = vmics::set_vmic_app(*s, "stream", "a8.exe", true, {});
    ASSERT_FALSE(ninth.has_value());
    EXPECT_EQ(ninth.error(), "One virtual mic can mix up to 8 apps; remove one first.");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "vmics.json.tmp"));
    // Neither the refused commands nor the apps added to a stream output that is off may restart
    // the engine.
    EXPECT_EQ(restarts, 0);
}

TEST_F(VmicsOnSim, ChangesAreSavedAndEnablingRestartsOnlyOnce) {
    auto st = vmics::set_vmic_app(*s, "stream", "  Spotify.EXE ", true, {});
    ASSERT_TRUE(st.has_value()) << st.error();
    ASSERT_EQ(st->outputs[1].apps.size(), 1u);
    EXPECT_EQ(st->outputs[1].apps[0].exe, "spotify.exe");
    EXPECT_EQ(st->outputs[1].apps[0].name, "Spotify");
    // Adding an app that is already there changes its level instead of adding a second entry; the
    // saved list further down holds it once, at -3 dB.
    ASSERT_TRUE(vmics::set_vmic_app(*s, "stream", "spotify.exe", true, -3.0));
    ASSERT_TRUE(vmics::set_vmic_value(*s, "stream", "enabled", json(true)));
    EXPECT_EQ(restarts, 1);
    // A whole number in the JSON is as good a level as a fraction.
    ASSERT_TRUE(vmics::set_vmic_value(*s, "stream", "voiceDb", json(-6)));
    EXPECT_EQ(restarts, 1);  // a level goes live through the buses
    ASSERT_TRUE(vmics::set_vmics_mix_minus(*s, false));
    make();  // a new run reads the file
    const auto c = vmics::vmics_config_snapshot(*s);
    EXPECT_FALSE(c.mixMinus);
    EXPECT_TRUE(c.outputs[1].enabled);
    EXPECT_EQ(c.outputs[1].voiceDb, -6.0f);
    EXPECT_EQ(c.outputs[1].apps, (std::vector<vmics::AppSend>{{"spotify.exe", -3.0f}}));

    // Presets: streamer keeps stream's apps; two calls disables stream (a restart); reset twice restarts once.
    auto p = vmics::apply_vmics_preset(*s, "streamer");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->outputs[1].apps.size(), 1u);
    EXPECT_TRUE(p->outputs[2].config.enabled);
    ASSERT_TRUE(vmics::apply_vmics_preset(*s, "twoCalls"));
    EXPECT_EQ(vmics::vmics_config_snapshot(*s).outputs[0].voice, "clean");
    EXPECT_TRUE(vmics::vmics_config_snapshot(*s).outputs[1].apps.empty());
    // Taken after the two-calls preset, so the first reset still has outputs to switch and the
    // second finds nothing changed. Two calls may therefore add just one restart.
    const int before = restarts;
    ASSERT_TRUE(vmics::apply_vmics_preset(*s, "reset"));
    ASSERT_TRUE(vmics::apply_vmics_preset(*s, "reset"));
    EXPECT_EQ(restarts, before + 1);
    // Preset names are matched with their case.
    auto bad = vmics::apply_vmics_preset(*s, "Reset");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Unknown preset \"Reset\"");
}

TEST_F(VmicsOnSim, ASaveFailureChangesNothing) {
    // The state was loaded in SetUp, before this folder existed, so only the save runs into it.
    std::filesystem::create_directories(home.path() / "vmics.json");  // a folder where the file goes
    auto r = vmics::set_vmics_mix_minus(*s, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Could not replace")) << r.error();
    // The new value must not take effect in memory unless it was saved; otherwise the running mix
    // and the file would disagree until the next start.
    EXPECT_TRUE(vmics::vmics_config_snapshot(*s).mixMinus);
}

TEST_F(VmicsOnSim, SlotsCapturesAndTheirFailures) {
    ASSERT_TRUE(vmics::set_vmic_app(*s, "main", "game.exe", true, -6.0));
    ASSERT_TRUE(vmics::set_vmic_app(*s, "main", "spotify.exe", true, {}));
    // Without a running engine nothing is captured and nothing is published.
    vmics::vmics_refresh(*s);
    // The first app takes slot 0 and the second slot 1, but without an app-source queue to feed
    // the reconciler has to leave both alone.
    vmics::vmics_reconcile(*s);
    EXPECT_TRUE(starts.empty());

    // The process is known by its full path while the config holds a file name. The match is made
    // on the file name, which is also what the capture is started with.
    play(4100, "C:\\Games\\game.exe");
    vmics::vmics_refresh(*s);
    run_engine();
    vmics::vmics_reconcile(*s);
    // Just the game is captured: spotify.exe has its slot but no process, so there is nothing to
    // open.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], (std::pair<std::uint32_t, std::string>{4100, "game.exe"}));
    auto msgs = taken();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].slot, 0u);
    ASSERT_TRUE(msgs[0].source.has_value());
    ASSERT_TRUE(buses.update());
    // -6 dB as a gain is 10^(-6/20), about 0.501.
    EXPECT_NEAR(buses.front()[0].app_gains[0], 0.501f, 0.001f);

    auto st = vmics::build_vmics_state(*s);
    const auto& apps = st.outputs[0].apps;
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_TRUE(apps[0].captured);
    EXPECT_FALSE(apps[0].note.has_value());
    EXPECT_FALSE(apps[1].captured);
    EXPECT_EQ(slot_note(1), "Spotify is not playing anything yet.");

    // A capture that ended leaves its error as the note and is started again.
    captures[0]->ended_flag = true;
    captures[0]->err = "the app went away";
    // The reconciler drops the ended capture and tries again in the same run. This refusal makes
    // that second try fail, so the note ends up with the newer error and not with "the app went
    // away".
    refuse = true;
    vmics::vmics_reconcile(*s);
    EXPECT_TRUE(captures[0]->stopped);
    EXPECT_EQ(starts.size(), 2u);
    EXPECT_EQ(slot_note(0), "the capture would not open");
    EXPECT_TRUE(logged_starting("vmics: could not capture game.exe").size() == 1);
    // No new attempt within 5 s, one after.
    vmics::vmics_reconcile(*s);
    EXPECT_EQ(starts.size(), 2u);
    // The wait is measured on the simulated clock, so moving it by exactly 5 s is enough and the
    // test doesn't sleep.
    platform->sim_clock()->advance(5s);
    refuse = false;
    vmics::vmics_reconcile(*s);
    EXPECT_EQ(starts.size(), 3u);

    // The engine stops: the captures end with it.
    vmics::VmicsEngineHook(s).stopped();
    // The last capture is the one from the third attempt. The refused second attempt never added
    // one to the list.
    EXPECT_TRUE(captures.back()->stopped);
}

// Karaoke's side of the mix, as the karaoke module lends it.
struct FakeKaraoke final : vmics::KaraokeFeedHook {
    std::string backing;
    bool fed = false;
    // An empty `backing` matches no app, not even an empty name. Clearing it is how the test makes
    // karaoke let go of the app.
    bool is_backing_app(std::string_view exe) override { return !backing.empty() && exe == backing; }
    void set_vmic_fed(bool f) override { fed = f; }
};

TEST_F(VmicsOnSim, TheBackingSlotTakesTheSpeakersKaraokeBus) {
    auto k = std::make_shared<FakeKaraoke>();
    k->backing = "brannock-karaoke.exe";
    vmics::set_karaoke_hook(*s, k);
    ASSERT_TRUE(vmics::set_vmic_app(*s, "main", "brannock-karaoke.exe", true, {}));
    run_engine();
    (void)taken();

    // No speakers chain: the slot stays silent with its note, and is tried on every run.
    vmics::vmics_reconcile(*s);
    EXPECT_EQ(slot_note(0), std::string(vmics::kKaraokeBusUnavailable));
    EXPECT_FALSE(k->fed);
    EXPECT_TRUE(taken().empty());
    EXPECT_TRUE(starts.empty());  // never a capture for the backing

    // The chain runs: the slot reads a ring that the bus fills with what it plays.
    auto bus = engine::output::create_karaoke_bus();
    // The clock hasn't moved since the silent run, so this also shows that the backing slot
    // doesn't wait the 5 s a failed capture does.
    vmics::vmics_reconcile(*s);
    EXPECT_TRUE(k->fed);
    EXPECT_FALSE(slot_note(0).has_value());
    // The slot starts afresh (emptied, then given the ring).
    auto msgs = taken();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_FALSE(msgs[0].source.has_value());
    // Drops the message that emptied the slot, so index 0 below is the one that carries the ring.
    msgs.erase(msgs.begin());
    ASSERT_TRUE(msgs[0].source.has_value());
    auto shared = engine::output::karaoke_bus_slots().shared;
    shared->mode.store(2);
    std::vector<float> l(480, 0.25f), r(480, 0.25f);
    bus->process(l, r);
    bus->process(l, r);
    // Each process call puts one block into the ring, so two calls make two blocks.
    EXPECT_EQ(msgs[0].source->size(), 2 * engine::output::kKaraokeBlockSamples);
    vmics::vmics_reconcile(*s);
    EXPECT_TRUE(taken().empty());  // a fed slot stays as it is

    // The speakers chain restarts: the new bus gets a new feed, and the slot its ring.
    engine::output::withdraw_karaoke_bus();
    bus = engine::output::create_karaoke_bus();
    vmics::vmics_reconcile(*s);
    EXPECT_TRUE(k->fed);
    msgs = taken();
    // Unlike the first feed, this one comes without an emptying message: the slot was already fed
    // and just changes its ring.
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_TRUE(msgs[0].source.has_value());
    bus->process(l, r);
    // One block and not three: the new ring starts empty and nothing moves over from the old one.
    EXPECT_EQ(msgs[0].source->size(), engine::output::kKaraokeBlockSamples);

    // Karaoke stops taking that app: the feed is detached and the flag cleared.
    k->backing.clear();
    vmics::vmics_reconcile(*s);
    EXPECT_FALSE(k->fed);
    bus->process(l, r);
    // Still one block after another process call, so the bus no longer writes to the detached
    // ring.
    EXPECT_EQ(msgs[0].source->size(), engine::output::kKaraokeBlockSamples);
    shared->mode.store(0);
    // The bus slots are reached through a free function and not through this fixture, so they
    // would outlive the test. The mode and the bus are put back for the tests that follow.
    engine::output::withdraw_karaoke_bus();
    vmics::set_karaoke_hook(*s, nullptr);
}

TEST_F(VmicsOnSim, AFullAppSourceQueueRetriesAfterFiveSeconds) {
    ASSERT_TRUE(vmics::set_vmic_app(*s, "main", "game.exe", true, {}));
    play(4100, "game.exe");
    vmics::vmics_refresh(*s);
    run_engine();
    // Fill the queue so the audio thread appears to take nothing.
    while (engine::engine_add_app_source(*engine, 7, std::nullopt)) {
    }
    vmics::vmics_reconcile(*s);
    ASSERT_EQ(captures.size(), 1u);
    // The capture had opened before the queue turned its source away. It has to be stopped, or it
    // would go on running with nobody reading it.
    EXPECT_TRUE(captures[0]->stopped);
    EXPECT_EQ(slot_note(0), "the audio thread is not taking app sources right now");
    EXPECT_FALSE(vmics::build_vmics_state(*s).outputs[0].apps[0].captured);
    // Makes room in the queue again, so the missing attempt below can be down to the waiting time
    // alone.
    taken();
    vmics::vmics_reconcile(*s);
    EXPECT_EQ(starts.size(), 1u);
    platform->sim_clock()->advance(5s);
    vmics::vmics_reconcile(*s);
    EXPECT_EQ(starts.size(), 2u);
}

TEST_F(VmicsOnSim, NineAppsWaitForASlotAndKeepTheirSlots) {
    // Six apps on main and three on stream make nine different ones for eight slots. m0.exe is
    // then sent to stream as well but shares its slot, so it doesn't count twice.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(vmics::set_vmic_app(*s, "main", fmt::format("m{}.exe", i), true, {}));
    ASSERT_TRUE(vmics::set_vmic_value(*s, "stream", "enabled", json(true)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(vmics::set_vmic_app(*s, "stream", fmt::format("s{}.exe", i), true, {}));
    ASSERT_TRUE(vmics::set_vmic_app(*s, "stream", "m0.exe", true, {}));
    vmics::vmics_refresh(*s);
    // Index 1 is stream. Its output has to be reported as rendering for the app notes of that mic
    // to be shown.
    engine::VirtualMicOutput stream_out{1, "CABLE-A Input (VB-Audio Cable A)", std::make_shared<engine::ErrorSlot>(), 20.0f};
    run_engine({stream_out});
    vmics::vmics_reconcile(*s);
    auto st = vmics::build_vmics_state(*s);
    const auto& stream_apps = st.outputs[1].apps;
    ASSERT_EQ(stream_apps.size(), 4u);
    EXPECT_EQ(stream_apps[2].note, "Brannock mixes up to 8 different apps at once; S2 is waiting for a free slot.");
    {
        // The inner scope releases the lock before the next command, which assigns the slots again
        // and needs them itself. m0 to m5 hold slots 0 to 5, s0 and s1 hold 6 and 7, and s2 is
        // left waiting.
        std::lock_guard g(s->runtime_m);
        EXPECT_EQ(s->slot_table[0], "m0.exe");
        EXPECT_EQ(s->slot_table[7], "s1.exe");
    }
    // m3 leaves: s2 takes its slot, the others stay where they are.
    ASSERT_TRUE(vmics::set_vmic_app(*s, "main", "m3.exe", false, {}));
    std::lock_guard g(s->runtime_m);
    // The command alone hands out the freed slot; no reconcile runs in between. Slots must not
    // shift, because running captures and bus gains go by the slot's index.
    EXPECT_EQ(s->slot_table[3], "s2.exe");
    EXPECT_EQ(s->slot_table[7], "s1.exe");
}

TEST_F(VmicsOnSim, AnAppIsInTheMixOnlyOfOutputsThatAreMixed) {
    // One app in all three mixes shares one slot: the capture that serves the main mix
    // must not make an off, device-less or failed output show it as mixed.
    for (const char* id : {"main", "stream", "chat"}) ASSERT_TRUE(vmics::set_vmic_app(*s, id, "game.exe", true, {}));
    play(4100, "C:\\Games\\game.exe");
    vmics::vmics_refresh(*s);
    auto ok = std::make_shared<engine::ErrorSlot>();
    auto broken = std::make_shared<engine::ErrorSlot>();
    // A text in the error slot is what marks a render as failed.
    broken->text = "the device went away";
    struct Case {
        const char* name;
        bool stream_on, chat_on;
        std::vector<engine::VirtualMicOutput> rendered;
        // The expected `captured` flag for main, stream and chat. Main is true in each row
        // although it is never in the rendered list, so it doesn't depend on such an entry.
        std::array<bool, 3> captured;
    };
    // The last two rows both have stream on and listed as rendered. One is ruled out by the text
    // in its error slot, the other by the 0 in its last field although its error slot is empty.
    const std::vector<Case> cases = {
        {"stream and chat off", false, false, {}, {true, false, false}},
        {"stream rendering, chat without a device", true, true, {{1, "CABLE-A Input", ok, 10.0f}}, {true, true, false}},
        {"stream's render failed", true, false, {{1, "CABLE-A Input", broken, 10.0f}}, {true, false, false}},
        {"stream on but not opened", true, false, {{1, "CABLE-A Input", ok, 0.0f}}, {true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The outputs are switched before run_engine, so the plan made there already sees this
        // case's choice.
        ASSERT_TRUE(vmics::set_vmic_value(*s, "stream", "enabled", json(c.stream_on)));
        ASSERT_TRUE(vmics::set_vmic_value(*s, "chat", "enabled", json(c.chat_on)));
        run_engine(c.rendered);
        vmics::vmics_reconcile(*s);
        const auto st = vmics::build_vmics_state(*s);
        for (std::size_t n = 0; n < 3; ++n) {
            ASSERT_EQ(st.outputs[n].apps.size(), 1u);
            EXPECT_EQ(st.outputs[n].apps[0].captured, c.captured[n]) << st.outputs[n].label;
        }
        // Ends the captures of this case, so the next row starts from a stopped engine and can't
        // pass on what the last one left behind.
        vmics::VmicsEngineHook(s).stopped();
    }
    // The engine gone: nothing is in any mix.
    const auto stopped = vmics::build_vmics_state(*s);
    for (const auto& o : stopped.outputs) EXPECT_FALSE(o.apps[0].captured) << o.label;
}

TEST_F(VmicsOnSim, SendingAnAppToAMicRoutesItsRecordingAndIsRemembered) {
    // The app records from a microphone instead of playing something: sending it to a virtual mic
    // changes its capture device, so that is the kind of stream it needs.
    audio().add_process(5200, "C:\\Apps\\discord.exe");
    audio().play(5200, platform::sim::sine_source(300, 0.2), "{0.0.1.00000000}.{sim-usb-mic}", {},
                 platform::Flow::Capture);
    // Reads back what the machine stored for the process. Without a policy, after a failed call or
    // with no choice stored it gives nullopt; otherwise the stored interface path is turned into
    // an endpoint id, so it can be looked up by name.
    auto routed_to = [&]() -> std::optional<std::string> {
        auto policy = audio().app_endpoint_policy();
        if (!policy) return std::nullopt;
        auto r = (*policy)->persisted_default_endpoint(5200, platform::Flow::Capture, platform::Role::Console);
        if (!r || !*r) return std::nullopt;
        return platform::endpoint_id_of_interface_path(**r, platform::Flow::Capture);
    };
    auto st = vmics::send_app_to_vmic(*s, "Discord.exe", "stream");
    ASSERT_TRUE(st.has_value()) << st.error();
    const auto stream_capture = st->outputs[1].capture;
    ASSERT_TRUE(stream_capture.has_value());
    ASSERT_TRUE(routed_to().has_value());
    // The state gives the capture device by name and the policy gives an id, so the two can be
    // compared only through this map.
    auto names = routing::map_endpoint_ids_to_names(audio());
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(names->at(*routed_to()), *stream_capture);
    auto rules = routing::routing_rules_copy(*routing);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].exe, "discord.exe");
    // The rule names the virtual mic and not the device behind it, so it doesn't tie the app to
    // the cable that carries the stream mic here. The app name is stored in lowercase although it
    // was given as "Discord.exe".
    EXPECT_EQ(rules[0].target, "vmic:stream");

    // Back to the system default: the choice is cleared and forgotten.
    ASSERT_TRUE(vmics::send_app_to_vmic(*s, "discord.exe", "default"));
    EXPECT_EQ(routed_to(), std::nullopt);
    EXPECT_TRUE(routing::routing_rules_copy(*routing).empty());

    struct Refused {
        const char* exe;
        const char* id;
        std::string error;
    };
    // Three different reasons: no such mic, a mic without a device, and an app that isn't running.
    // The last one uses main, which has a device, so the missing process is the sole cause.
    const Refused refused[] = {
        {"discord.exe", "party", "There is no virtual mic called \"party\"."},
        {"discord.exe", "chat", "The Chat Mic has no device: this system has no device to carry it, so no app can record it"},
        {"zoom.exe", "main", "zoom.exe is not running; start it and try again (Brannock remembers the choice once it has been set)."},
    };
    for (const auto& r : refused) {
        auto e = vmics::send_app_to_vmic(*s, r.exe, r.id);
        ASSERT_FALSE(e.has_value()) << r.id;
        EXPECT_EQ(e.error(), r.error);
    }
}

TEST_F(VmicsOnSim, EmitsWhileRunningOnlyWhenSomethingChangesWhileIdle) {
    std::vector<std::string> sent;
    {
        // The emitter has its own lock, apart from runtime_m, and is set under it.
        std::lock_guard g(s->emitter_m);
        s->emitter = [&](std::string p) { sent.push_back(std::move(p)); };
    }
    // The first tick sends the state even though the engine is idle, because nothing has been sent
    // yet that it could match.
    vmics::vmics_tick(*s);
    ASSERT_EQ(sent.size(), 1u);
    const auto first = json::parse(sent[0]);
    EXPECT_EQ(first["outputs"][0]["peakDb"], -100.0);
    EXPECT_EQ(first["presets"].size(), 3u);
    // Four ticks over 2 s with the engine idle and nothing changed must stay silent.
    for (int i = 0; i < 4; ++i) {
        platform->sim_clock()->advance(500ms);
        vmics::vmics_tick(*s);
    }
    EXPECT_EQ(sent.size(), 1u);
    ASSERT_TRUE(vmics::set_vmics_mix_minus(*s, false));  // the change emits
    EXPECT_EQ(sent.size(), 2u);
}

}  // namespace
}  // namespace bnk::test

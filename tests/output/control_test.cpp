// The speakers chain's control layer without audio: settings by path with their events
// and saves, the status record, the voices status and its sentences, unmask batches,
// the meter holds, the karaoke bus, the auto-switch follower and A/B snapshots.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <string>

#include "engine/output/compare.hpp"
#include "engine/output/control.hpp"
#include "engine/output/follower.hpp"
#include "engine/output/karaoke.hpp"
#include "engine/output/metering.hpp"
#include "engine/output/modes.hpp"
#include "engine/output/set_path.hpp"
#include "engine/output/voices.hpp"
#include "platform/app_names.hpp"
#include "events.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/support.hpp"

namespace bnk::engine::output {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using settings::test::read_bytes;
using settings::test::write_bytes;

// The rows share one OutputParams, so their order matters: an accepted row sets the stage for
// later ones. With source " Speakers", output " Speakers" is refused but " speakers" passes, as
// the names are compared with case; after that the source cannot become " speakers".
TEST(OutputPaths, EachPathChecksItsValueAndARefusalChangesNothing) {
    struct Case {
        const char* path;
        json value;
        const char* error;  // empty: accepted
    } cases[] = {
        {"sourceDevice", " Speakers", ""},
        {"sourceDevice", 5, "sourceDevice needs a device name or null"},
        {"outputDevice", " Speakers", "The output cannot be the source device itself (that would be a feedback loop)"},
        {"outputDevice", " speakers", ""},
        {"sourceDevice", " speakers", "The source and the output cannot be the same device (that would be a feedback loop)"},
        {"autoSwitchEnabled", 1, "autoSwitchEnabled needs true or false"},
        {"autoSwitch", json::array({{{"exe", " CS2.EXE "}, {"mode", " Game: Footsteps "}}}), ""},
        {"autoSwitch", json::array({{{"exe", "C:\\Games\\cs2.exe"}, {"mode", "x"}}}),
         "autoSwitch[0].exe must be a plain file name such as cs2"},
        {"autoSwitch", json::array({{{"exe", "Discord.exe"}, {"mode", "a"}}, {{"exe", "discord.exe"}, {"mode", "b"}}}),
         "autoSwitch: discord.exe appears twice"},
        {"autoSwitch", json::array({{{"exe", "a.exe"}, {"mode", "  "}}}), "autoSwitch[0].mode: Mode name is empty"},
        {"autoSwitch", "x", "autoSwitch needs an array of {exe, mode}"},
        {"chain.trimDb", 12.5, "chain.trimDb must be between -24 and 12 (got 12.5)"},
        {"chain.limiter.enabled", true, ""},
        {"chain", true, "Unknown parameter chain"},
        {"hpcal.enabled", true, ""},
        {"hpcal.enabled.x", true, "Unknown parameter hpcal.enabled.x"},
        {"voices.targetLufs", -35, "voices.targetLufs must be between -30 and -12 (got -35)"},
        {"voices.ceilingDb", -6, ""},
        {"voices", true, "Unknown parameter voices"},
        {"voices.", true, "Unknown parameter voices."},
        {"mode", "Music", "Unknown parameter mode"},
        {"unmask.highHz", 4000, ""},
        {"unmask.lowHz", 3500,
         "unmask.lowHz: the band needs its top at least a third of an octave above its bottom (3500 .. 4000 Hz)"},
        {"unmask.lowHz", 3200, ""},
        {"unmask.depth", 3, "Unknown parameter unmask.depth"},
        {"sourceDevice", "   ", ""},
    };
    OutputParams p;
    for (const auto& c : cases) {
        const OutputParams before = p;
        auto r = apply_output_path(p, c.path, c.value);
        if (*c.error) {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error(), c.error) << c.path;
            EXPECT_EQ(p, before) << c.path;
        } else {
            EXPECT_TRUE(r) << c.path << ": " << r.error();
        }
    }
    EXPECT_FALSE(p.sourceDevice) << "blanks clear the source";
    EXPECT_EQ(p.outputDevice, " speakers");
    // The executable is trimmed and lower-cased, the mode name only trimmed: " CS2.EXE " became
    // cs2.exe, while " Game: Footsteps " kept its capitals. The refused lists that followed did
    // not disturb this rule.
    EXPECT_EQ(p.autoSwitch, (std::vector<AutoRule>{{"cs2.exe", "Game: Footsteps"}}));
    // The band's top is at 4000 Hz here. A bottom of 3500 gives a ratio of about 1.14 and was
    // refused; 3200 gives 1.25 and was accepted.
    EXPECT_EQ(p.unmask.lowHz, 3200.0f);
    EXPECT_TRUE(p.hpcal.enabled);
    std::vector<json> many;
    // The names a0.exe to a64.exe all differ, so it is the count that is refused and not a
    // repeated name.
    for (int i = 0; i < 65; ++i) many.push_back({{"exe", fmt::format("a{}.exe", i)}, {"mode", "M"}});
    EXPECT_EQ(apply_output_path(p, "autoSwitch", json(many)).error(), "autoSwitch: at most 64 rules");
    many.pop_back();
    EXPECT_TRUE(apply_output_path(p, "autoSwitch", json(many)));
}

// gtest builds a new fixture for each test, so each one starts from an engine with default
// settings. The base class supplies `root`, under which the saved file is looked for.
class OutputSettings : public settings::test::ScratchDir {
protected:
    fs::path output_json() const { return root / "home" / ".config" / "Brannock" / "output.json"; }
    std::shared_ptr<OutputEngine> engine = std::make_shared<OutputEngine>(OutputParams{});
};

// An accepted path does three things besides answering with the full settings: it changes the
// engine, writes the file and sends output:params. When the status record changes too,
// output:status goes out ahead of it.
TEST_F(OutputSettings, ChangesAreSavedAnnouncedAndAnsweredWithTheSettings) {
    test::Events events(*engine);
    auto p = set_output_setting(engine, "chain.limiter.enabled", true);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->chain.limiter.enabled);
    EXPECT_EQ(events.names(), std::vector<std::string>{"output:params"}) << "a stopped chain shows nothing new";
    EXPECT_EQ(events.last("output:params")["chain"]["limiter"]["enabled"], true);
    EXPECT_NE(read_bytes(output_json()).find("\"enabled\": true"), std::string::npos);

    events.clear();
    ASSERT_TRUE(set_output_setting(engine, "autoSwitchEnabled", false));
    EXPECT_EQ(events.names(), (std::vector<std::string>{"output:status", "output:params"}));

    events.clear();
    auto bad = set_output_setting(engine, "voices.targetLufs", -35);
    EXPECT_FALSE(bad);
    EXPECT_TRUE(events.names().empty());

    // Levelling on: the voices status is refreshed; without per-app routing it says so.
    events.clear();
    ASSERT_TRUE(set_output_setting(engine, "voices.enabled", true));
    EXPECT_EQ(events.names(), (std::vector<std::string>{"output:status", "output:params"}));
    EXPECT_TRUE(events.last("output:status")["voices"]["note"].get<std::string>().starts_with("Level voices cannot see"));

    // A file that cannot be written: the change stands and is answered.
    fs::remove(output_json());
    // A directory at the file's own path makes the write fail. The file has to go first, because
    // create_directories cannot replace it.
    fs::create_directories(output_json());
    auto kept = set_output_setting(engine, "chain.trimDb", -3);
    ASSERT_TRUE(kept) << kept.error();
    // The engine's settings count, and the file follows them: a failed save is logged and does not
    // turn the accepted change into an error.
    EXPECT_EQ(output_params_snapshot(*engine).chain.trimDb, -3.0f);
    bool warned = false;
    for (const auto& r : settings::test::logged()) warned |= r.message.starts_with("output: could not save settings: ");
    EXPECT_TRUE(warned);
}

// set_output_settings is all or nothing: the members are checked in order, each against the ones
// before it, and one failure discards the whole batch along with its save and its event.
TEST_F(OutputSettings, SeveralMembersAtOnceAreOneChangeOrNone) {
    test::Events events(*engine);
    using Change = std::pair<std::string, json>;
    // The band moves up in one step: its top first, then its bottom.
    const std::vector<Change> band{{"unmask.highHz", 6000}, {"unmask.lowHz", 3000}, {"unmask.depthDb", 9}};
    auto p = set_output_settings(engine, band);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->unmask.lowHz, 3000.0f);
    EXPECT_EQ(p->unmask.highHz, 6000.0f);
    EXPECT_EQ(events.names(), std::vector<std::string>{"output:params"}) << "one announcement for the batch";
    EXPECT_EQ(events.last("output:params")["unmask"]["depthDb"], 9.0);

    // A refused member leaves the earlier ones unapplied and sends nothing.
    events.clear();
    const std::string saved = read_bytes(output_json());
    // The first member is valid by itself, the second is out of range. A depth still at 9 and not
    // 3 shows that nothing was applied along the way.
    const std::vector<Change> refused{{"unmask.depthDb", 3}, {"unmask.attackMs", 9999}};
    EXPECT_FALSE(set_output_settings(engine, refused));
    EXPECT_EQ(output_params_snapshot(*engine).unmask.depthDb, 9.0f);
    EXPECT_TRUE(events.names().empty());
    EXPECT_EQ(read_bytes(output_json()), saved);
}

TEST_F(OutputSettings, NoEventsBeforeTheFrontEndExists) {
    // No recorder is attached in this test. Changing and saving must work all the same, as neither
    // may depend on someone listening.
    ASSERT_TRUE(set_output_setting(engine, "chain.bypass", true));
    EXPECT_TRUE(output_params_snapshot(*engine).chain.bypass);
    EXPECT_TRUE(fs::exists(output_json()));
}

TEST(OutputStatusRecord, KeysComeInTheirOrderWithTheFiguresOfTheState) {
    OutputEngine e(OutputParams{});
    e.params.sourceDevice = "Brannock Speakers (Brannock Virtual Audio)";
    e.params.chain.limiter.enabled = true;
    e.xruns = 7;
    // Although a capture period is set and the limiter is on, both latency figures below stay 0
    // because the chain is stopped; the xruns count is reported as it stands.
    e.capture_period_ms = 10.0f;
    e.autoswitch.last_switch = std::make_pair(std::string("Music"), std::string("spotify.exe"));
    auto s = output_status_snapshot(e);
    EXPECT_EQ(s.sourceKind, "driver");
    EXPECT_EQ(s.latencyMs, 0.0f);
    EXPECT_EQ(s.chainLatencyMs, 0.0f) << "0 while stopped";
    EXPECT_EQ(s.xruns, 7u) << "the last value stays after a stop";
    const std::string text = output_status_json(s);
    // Checked as text because parsing into json sorts the keys and would hide their order.
    EXPECT_TRUE(text.starts_with("{\"running\":false,\"sourceDevice\":\"Brannock Speakers (Brannock Virtual Audio)\","
                                 "\"outputDevice\":null,\"virtualSourcePresent\":false,\"sourceKind\":\"driver\","
                                 "\"sampleRate\":48000,\"blockSize\":480,\"latencyMs\":0.0,"))
        << text;
    const json j = json::parse(text);
    EXPECT_EQ(j["lastAutoSwitch"], "Music");
    EXPECT_EQ(j["lastAutoSwitchExe"], "spotify.exe");
    EXPECT_EQ(j["voices"], json::parse(R"({"enabled":false,"live":false,"apps":[],"shared":[],"note":null})"));
    EXPECT_EQ(j["autoSwitchPausedS"], 0.0);

    // The driver is recognised by the start of its name, so a suffix such as " X" does not matter,
    // but its loopback side is told apart and counts as other. For the cables the letter matters:
    // CABLE-A Input matches, CABLE Input does not.
    for (auto [name, kind] : {std::pair{"Brannock Speakers (Loopback) (Brannock Virtual Audio)", "other"},
                              {"Brannock Speakers", "driver"}, {"Brannock Speakers X", "driver"},
                              {"CABLE-A Input (VB-Audio Cable A)", "vbcable"},
                              {"CABLE Input (VB-Audio Virtual Cable)", "other"}})
        EXPECT_EQ(output_source_kind(name), kind) << name;
}

// Each path is checked against the band as it stands, so the order within a batch decides whether
// it passes. From a band of 2000 to 3000 Hz, a bottom of 3500 is refused until the top has gone to
// 6000.
TEST(UnmaskBatch, WideningMovesGoFirst) {
    OutputEngine e(OutputParams{});
    e.params.unmask.lowHz = 2000.0f;
    e.params.unmask.highHz = 3000.0f;
    std::vector<std::pair<std::string, json>> batch{
        {"unmask.lowHz", 3500}, {"unmask.depthDb", 3}, {"unmask.highHz", 6000}, {"unmask.enabled", true}};
    order_unmask_batch(e, batch);
    EXPECT_EQ(batch[0].first, "unmask.highHz");
    EXPECT_EQ(batch[1].first, "unmask.lowHz");
    EXPECT_EQ(batch[2].first, "unmask.depthDb");
    for (const auto& [path, value] : batch) ASSERT_TRUE(apply_output_path(e.params, path, value)) << path;
    EXPECT_EQ(e.params.unmask.lowHz, 3500.0f);
}

TEST(VoicesStatus, NamesWhoIsLevelledAndWhoPlaysPast) {
    const std::string src = "Brannock Speakers";
    auto session = [](std::string exe, std::string state, std::string endpoint, std::string display = "") {
        SessionInfo s;
        s.exe = std::move(exe);
        s.state = std::move(state);
        s.endpointName = std::move(endpoint);
        // The id is derived from the endpoint's name, so a case can give the source as either one:
        // endpoint x has the id {id-x}.
        s.endpointId = "{id-" + s.endpointName + "}";
        s.displayName = std::move(display);
        return s;
    };
    // One routed call app and a music player on the source.
    auto st = build_voices_status({session("discord.exe", "active", src), session("spotify.exe", "active", src)}, true, src);
    EXPECT_TRUE(st.live);
    EXPECT_EQ(*st.note,
              "Levelling Discord: quiet callers come up, loud ones go down. Spotify also plays through \"Brannock "
              "Speakers\" and is levelled with the call; send it elsewhere if that bothers you.");

    // Two call apps elsewhere: one plural sentence naming the first one's endpoint.
    st = build_voices_status({session("zoom.exe", "active", "Headset"), session("teams.exe", "inactive", "Speakers")}, true,
                             src);
    EXPECT_FALSE(st.live);
    ASSERT_EQ(st.apps.size(), 2u);
    // Sorting also decides the wording: the app given second comes first here, so the note quotes
    // its endpoint, "Speakers", and not "Headset".
    EXPECT_EQ(st.apps[0].exe, "teams.exe") << "sorted by exe";
    EXPECT_EQ(*st.note,
              "Teams and Zoom play straight to \"Speakers\", so Brannock cannot level them. Route them through \"Brannock "
              "Speakers\" (one click below).");

    // Inactive on the source still counts as routed; expired and system sounds never count.
    auto sys = session("", "active", src);
    sys.exe = "audiodg.exe";
    sys.systemSounds = true;
    // Three sessions, three outcomes: the inactive one is listed as routed but not playing, the
    // expired one is dropped, and the system-sounds one stays out of `shared` although it is
    // active on the source.
    st = build_voices_status({session("slack.exe", "inactive", src), session("mumble.exe", "expired", src), sys}, true, src);
    EXPECT_TRUE(st.live);
    ASSERT_EQ(st.apps.size(), 1u);
    EXPECT_FALSE(st.apps[0].playing);
    EXPECT_TRUE(st.shared.empty());

    // The id matches as well as the name; a session's own display name wins unless it is "@".
    st = build_voices_status({session("discord.exe", "active", src, "@res"), session("skype.exe", "active", "x", "Skype!")},
                             false, std::string("{id-x}"));
    EXPECT_EQ(st.apps[0].name, "Discord");
    EXPECT_EQ(st.apps[1].name, "Skype!");
    // The source was given as an id this time, and it is the endpoint's id that matches, not its
    // name. The chain is passed as not running, so the note below asks for a start before anything
    // else.
    EXPECT_TRUE(st.apps[1].routed);
    EXPECT_TRUE(st.note->starts_with("Level voices works inside the speakers chain: start it on"));
    // Brannock Speakers is Brannock's own sound-server device: a source to pick, nothing to install.
    EXPECT_EQ(*build_voices_status({}, true, std::nullopt).note,
              "Level voices works inside the speakers chain: pick a source on Speakers \u203A Modes (Brannock Speakers, "
              "which Brannock adds to the sound server, or any playback device), then route your call app to it.");
    EXPECT_TRUE(build_voices_status({}, true, src).note->starts_with("No call app is playing."));
    EXPECT_EQ(join_names({"a", "b", "c"}), "a, b and c");
    // The lookup is case-sensitive, so names have to be lower-cased first, as route_call_app does
    // for its caller.
    EXPECT_FALSE(is_call_app("Discord.exe"));
    EXPECT_TRUE(is_call_app("ts3client_win64.exe"));
}

// An app known only by its executable has one label everywhere (the voices status, the
// replay's app list, the mixer's messages): never an empty one.
TEST(AppLabels, OneLabelForAnExecutable) {
    // The suffix .exe goes once and only in lower case, then the first letter is raised: x.exe.exe
    // gives X.exe. A bare .exe is kept, as removing it would leave nothing, and a first byte that
    // is not valid UTF-8 passes through unchanged. Some literals are split because a hex escape
    // takes every hex digit after it: without the break, the c of "clair" would become part of the
    // escape before it.
    const std::pair<std::string, std::string> cases[] = {
        {"spotify.exe", "Spotify"},      {"vlc", "Vlc"},
        {".exe", ".exe"},                {"", ""},
        {"brannock-karaoke.exe", "Karaoke backing"}, {"Spotify.EXE", "Spotify.EXE"},
        {"x.exe.exe", "X.exe"},          {"\xC3\xA9" "clair.exe", "\xC3\x89" "clair"},
        // The full mapping: one letter may become two.
        {"\xC3\x9Ftudio.exe", "SStudio"}, {"\xFF" "bad.exe", "\xFF" "bad"},
    };
    for (const auto& [exe, label] : cases) {
        EXPECT_EQ(platform::app_label_from_exe(exe), label) << exe;
        EXPECT_EQ(app_display_name(exe, "", false), label) << exe;
        // A display name that starts with "@" refers to a resource and is no readable name, so the
        // executable's label is used.
        EXPECT_EQ(app_display_name(exe, "@%SystemRoot%\\x.dll,-1", false), label) << exe;
    }
}

TEST(VoicesStatus, RefreshStoresOnlyChangesAndRoutingNeedsItsNeighbours) {
    OutputEngine e(OutputParams{});
    test::Events events(e);
    refresh_voices_status(e);
    EXPECT_TRUE(events.names().empty()) << "off and unchanged";

    e.params.voices.enabled = true;
    e.params.sourceDevice = "Brannock Speakers";
    int lists = 0;
    {
        // The inner block gives the lock back before the refresh needs the hook. The lambda counts
        // through a reference, so `lists` must live as long as the hook can be called.
        std::lock_guard g(e.hooks_m);
        e.neighbours.list_sessions = [&]() -> Result<std::vector<SessionInfo>> {
            ++lists;
            SessionInfo s;
            s.exe = "discord.exe";
            s.state = "active";
            s.endpointName = "Headset";
            return std::vector<SessionInfo>{s};
        };
    }
    refresh_voices_status(e);
    refresh_voices_status(e);
    // Both calls listed the sessions, yet one event went out: the second result equalled the
    // stored one.
    EXPECT_EQ(lists, 2);
    EXPECT_EQ(events.count("output:status"), 1u);
    EXPECT_EQ(e.voices.apps.size(), 1u);

    // The name is checked before the hook: this is refused as no call app even though no router is
    // set, which is what the next call reports.
    EXPECT_EQ(route_call_app(e, "Notepad.exe").error(),
              "notepad.exe is not a call app Brannock knows (Discord, Teams, Zoom, Slack and the like).");
    EXPECT_EQ(route_call_app(e, " Discord.EXE ").error(), "The Speakers mixer is not running yet.");
    std::string routed;
    {
        std::lock_guard g(e.hooks_m);
        e.neighbours.route_app = [&](const std::string& exe, const std::string& device) -> Status {
            routed = exe + " -> " + device;
            return {};
        };
    }
    EXPECT_TRUE(route_call_app(e, " Discord.EXE "));
    EXPECT_EQ(routed, "discord.exe -> Brannock Speakers");
    e.params.sourceDevice.reset();
    EXPECT_EQ(route_call_app(e, "discord.exe").error(), "Pick the speakers chain's source first (Speakers \u203A Modes).");
}

TEST(MeterHoldsTest, PeaksFallLoudTimeRisesAndFallsThreeTimesFaster) {
    MeterHolds h;
    OutputMeterFrame f{};
    auto m = h.emit(f, {}, 0, 0.1);
    EXPECT_EQ(m.peakOut, -100.0f);
    EXPECT_EQ(m.lufsShort, -100.0f);
    f.peakOut = -3.0f;
    f.limiterGrDb = 1.5f;
    f.stageUs[2] = 100;
    m = h.emit(f, {-14.0f, -100.0f, -2.0f}, 3, 0.1);
    EXPECT_EQ(m.peakOut, -3.0f);
    EXPECT_EQ(m.truePeakOut, -2.0f);
    EXPECT_EQ(m.limiterGrDb, m.gainReductionDb);
    // A single emit moved the figure from 0 to 30, three tenths of the way to 100, so stage times
    // are smoothed and not shown raw.
    EXPECT_FLOAT_EQ(m.stageUs[2], 30.0f);
    EXPECT_EQ(m.xruns, 3u);
    f.peakOut = -200.0f;
    f.peakIn = std::nanf("");
    m = h.emit(f, {-14.0f, -100.0f, -100.0f}, 3, 0.1);
    // The hold fell from -3 to -5 in 0.1 s, a rate of 20 dB per second, though the frame itself
    // dropped to -200 at once.
    EXPECT_EQ(m.peakOut, -5.0f);
    // Two emits at -14 have gone before, so these make 100 steps of 0.1 s, which is 10 s. The
    // tolerance covers the rounding of repeated sums.
    for (int i = 0; i < 98; ++i) m = h.emit(f, {-14.0f, -100.0f, -100.0f}, 3, 0.1);
    EXPECT_NEAR(m.sustainedLoudS, 10.0f, 0.01f);
    // Three seconds at -20 take off nine, leaving 1. The ten emits after them would take off three
    // more, but the count stops at 0.
    for (int i = 0; i < 30; ++i) m = h.emit(f, {-20.0f, -100.0f, -100.0f}, 3, 0.1);
    EXPECT_NEAR(m.sustainedLoudS, 1.0f, 0.01f);
    for (int i = 0; i < 10; ++i) m = h.emit(f, {-20.0f, -100.0f, -100.0f}, 3, 0.1);
    EXPECT_EQ(m.sustainedLoudS, 0.0f);

    const std::string text = output_meters_json(m);
    // peakIn was fed a NaN in the later frames. It comes out as the floor, -100, and not as null.
    EXPECT_TRUE(text.starts_with("{\"peakIn\":-100.0,\"rmsIn\":")) << text;
    EXPECT_EQ(json::parse(text)["stageUs"].size(), 9u);
}

// One thread plays both sides: process() is the chain, and the pushes into `returned` stand for
// the worker. Nothing here takes blocks out of `sent`, which is what makes it overflow later.
TEST(KaraokeBusTest, FadesInReplacesCountsUnderrunsAndDropsStaleBlocks) {
    auto bus = create_karaoke_bus();
    auto& slots = karaoke_bus_slots();
    std::shared_ptr<KaraokeBusShared> shared;
    {
        // The pointer is copied under the lock; holding a copy lets the test read the record after
        // the bus is withdrawn.
        std::lock_guard g(slots.shared_m);
        shared = slots.shared;
    }
    ASSERT_TRUE(shared->speakers_present);
    // The record lives for the process: start its counters afresh.
    shared->mode = 0;
    shared->underruns = 0;
    shared->send_drops = 0;
    shared->overflow_drops = 0;
    // Reads the slot on each use, so it must not be called once withdraw_karaoke_bus has emptied
    // it.
    auto ends = [&]() -> KaraokeWorkerEnds& { return *slots.ends; };
    std::vector<float> l(480, 1.0f), r(480, 1.0f);

    // Off: nothing happens.
    bus->process(l, r);
    EXPECT_EQ(l[0], 1.0f);
    EXPECT_EQ(ends().sent.size(), 0u);

    // Replace mode, a block waiting: crossfaded in over one block.
    shared->run_id = 41;
    shared->mode = 1;
    KaraokeBlock ret;
    ret.samples.fill(0.5f);
    ret.run_id = 41;
    KaraokeBlock stale = ret;
    stale.run_id = 40;
    ASSERT_TRUE(ends().returned.try_push(stale));
    // This call sees the new run, throws the block of run 40 away and, with nothing left to play,
    // counts an underrun. ack_run_id then shows that run 41 has been taken up.
    bus->process(l, r);
    EXPECT_EQ(shared->underruns, 1u) << "the stale block was dropped when the run changed";
    EXPECT_EQ(shared->ack_run_id, 41u);
    ASSERT_TRUE(ends().returned.try_push(ret));
    std::fill(l.begin(), l.end(), 1.0f);
    bus->process(l, r);
    EXPECT_FLOAT_EQ(l[479], 0.5f);
    EXPECT_EQ(ends().sent.size(), 2u);
    EXPECT_EQ(shared->return_peak, 0.5f);

    // Late worker: silence in replace mode, counted; the send queue overflows into drops.
    std::fill(l.begin(), l.end(), 1.0f);
    bus->process(l, r);
    EXPECT_EQ(l[100], 0.0f);
    EXPECT_EQ(shared->underruns, 2u);
    for (int i = 0; i < 100; ++i) bus->process(l, r);
    EXPECT_GT(shared->send_drops, 0u);

    // A new run starts afresh; after its underrun one extra block is given back, and the
    // queue holds at most target depth + 4 blocks.
    shared->run_id = 42;
    ret.run_id = 42;
    bus->process(l, r);
    EXPECT_EQ(shared->ack_run_id, 42u);
    // The result is ignored on purpose: the queue may be full before twenty are in, and the test
    // just needs more blocks than the allowed depth.
    for (int i = 0; i < 20; ++i) (void)ends().returned.try_push(ret);
    bus->process(l, r);
    EXPECT_LE(ends().returned.size(), shared->target_depth + 4u);
    EXPECT_GT(shared->overflow_drops, 0u);

    // Off again: one block fades out, then the chain's audio alone.
    shared->mode = 0;
    std::fill(l.begin(), l.end(), 1.0f);
    bus->process(l, r);
    EXPECT_NEAR(l[479], 1.0f, 1e-5f);
    withdraw_karaoke_bus();
    EXPECT_FALSE(shared->speakers_present);
    EXPECT_FALSE(slots.ends);
}

// The follower on a simulated machine: a scripted foreground window and clock.
class Follower : public settings::test::ScratchDir {
protected:
    // The engine gets the same simulated machine that the test scripts, so the clock and the
    // window in front are under its control. The process paths mix upper and lower case while the
    // rules are in lower case, so a match needs the name normalised. "Nope" is a mode that does
    // not exist.
    void SetUp() override {
        ScratchDir::SetUp();
        machine = std::make_shared<platform::sim::SimPlatform>(true);
        machine->sim_audio().add_process(400, "C:\\Games\\CS2.EXE");
        machine->sim_audio().add_process(401, "C:\\Windows\\notepad.exe");
        engine = std::make_shared<OutputEngine>(OutputParams{});
        engine->platform = machine;
        engine->params.autoSwitch = {{"cs2.exe", "Game: Footsteps"}, {"notepad.exe", "Nope"}};
    }
    // One look, `ms` after the previous one.
    void look(int ms) {
        // Time moves first, so the tick sees the later clock. The tick number matters too: the
        // refresh of the voices status is spaced by it.
        machine->sim_clock()->advance(std::chrono::milliseconds(ms));
        follower_tick(*engine, ++tick);
    }
    std::shared_ptr<platform::sim::SimPlatform> machine;
    std::shared_ptr<OutputEngine> engine;
    std::uint64_t tick = 0;
};

TEST_F(Follower, ARuleFiresAfterThreeSecondsInFrontAndLeavingCancels) {
    auto exe = foreground_exe_name(*machine);
    ASSERT_TRUE(exe);
    EXPECT_FALSE(*exe);
    machine->sim_foreground().set_foreground(400);
    EXPECT_EQ(*foreground_exe_name(*machine), "cs2.exe");

    test::Events events(*engine);
    // The first look just starts the wait. Five more bring it to 2.5 s, and the seventh look makes
    // it 3 s, when the mode changes.
    look(500);
    EXPECT_EQ(engine->autoswitch.pending, "Game: Footsteps");
    for (int i = 0; i < 5; ++i) look(500);
    EXPECT_EQ(engine->params.mode, "Flat") << "2.5 s is not enough";
    look(500);
    EXPECT_EQ(engine->params.mode, "Game: Footsteps");
    EXPECT_EQ(engine->params.chain, *builtin_mode_chain("Game: Footsteps"));
    EXPECT_EQ(engine->autoswitch.last_switch, std::make_pair(std::string("Game: Footsteps"), std::string("cs2.exe")));
    EXPECT_FALSE(engine->autoswitch.paused_until) << "its own switches do not pause";
    EXPECT_EQ(events.names(), (std::vector<std::string>{"output:params", "output:status"}));

    // Already in that mode: nothing more.
    events.clear();
    for (int i = 0; i < 8; ++i) look(500);
    EXPECT_TRUE(events.names().empty());

    // Another app with a rule, then leaving after 2 s: no switch.
    {
        // The mode is written directly and not through load_output_mode, which would pause the
        // follower for 60 s and hide what is tested next.
        std::lock_guard g(engine->lock);
        engine->params.mode = "Flat";
    }
    for (int i = 0; i < 4; ++i) look(500);
    machine->sim_foreground().set_foreground(std::nullopt);
    look(500);
    EXPECT_FALSE(engine->autoswitch.pending);
    for (int i = 0; i < 8; ++i) look(500);
    EXPECT_EQ(engine->params.mode, "Flat");
}

TEST_F(Follower, PausesMissingModesAndDesktopsThatCannotTell) {
    // A manual load pauses for 60 s.
    ASSERT_TRUE(load_output_mode(*engine, "Music"));
    machine->sim_foreground().set_foreground(400);
    // 100 looks of 0.5 s make 50 s, so 10 of the 60 are left.
    for (int i = 0; i < 100; ++i) look(500);
    EXPECT_EQ(engine->params.mode, "Music");
    EXPECT_NEAR(output_status_snapshot(*engine).autoSwitchPausedS, 10.0, 0.01);
    // 14 s more cover the last 10 of the pause and the 3 s wait that starts once it is over.
    for (int i = 0; i < 28; ++i) look(500);
    EXPECT_EQ(output_status_snapshot(*engine).autoSwitchPausedS, 0.0);
    EXPECT_EQ(engine->params.mode, "Game: Footsteps");

    // A rule naming a missing mode warns once per debounce cycle.
    machine->sim_foreground().set_foreground(401);
    settings::test::clear_log();
    // Seven seconds hold two waits of 3 s, and each ends in one warning since the mode cannot be
    // loaded.
    for (int i = 0; i < 14; ++i) look(500);
    int warnings = 0;
    for (const auto& r : settings::test::logged())
        warnings += r.message == "output: auto-switch rule points at a missing mode: No output mode named \"Nope\"";
    EXPECT_EQ(warnings, 2);
    EXPECT_EQ(engine->params.mode, "Game: Footsteps");

    // Off: no decisions, but the voices status still refreshes every fourth look.
    int lists = 0;
    {
        std::lock_guard g(engine->lock);
        engine->params.autoSwitchEnabled = false;
        engine->params.voices.enabled = true;
    }
    {
        std::lock_guard g(engine->hooks_m);
        engine->neighbours.list_sessions = [&]() -> Result<std::vector<SessionInfo>> {
            ++lists;
            return std::vector<SessionInfo>{};
        };
    }
    const auto queries = machine->sim_foreground().queries();
    // Restarting the count makes these looks 1 to 8, so two refreshes fall among them.
    tick = 0;
    for (int i = 0; i < 8; ++i) look(500);
    EXPECT_EQ(lists, 2);
    EXPECT_EQ(machine->sim_foreground().queries(), queries);

    // A desktop that cannot tell: the status says so.
    {
        std::lock_guard g(engine->lock);
        engine->params.autoSwitchEnabled = true;
    }
    machine->sim_foreground().set_unavailable("the window in front cannot be read in a Wayland session");
    look(500);
    EXPECT_EQ(output_status_snapshot(*engine).autoSwitchNote,
              "Auto-switch cannot see which app is in front: the window in front cannot be read in a Wayland session.");
    machine->sim_foreground().set_unavailable("");
    look(500);
    EXPECT_FALSE(output_status_snapshot(*engine).autoSwitchNote);
}

// Applying a snapshot is not a mode load: the chain changes while the mode's name stays and the
// follower is not paused. Its values pass the same range checks as single paths, with the target's
// name put before the message.
TEST_F(OutputSettings, SnapshotsGoBackIntoTheirTargetsWithinTheirRanges) {
    CompareHost host{engine, {}, {}};
    {
        std::lock_guard g(engine->lock);
        engine->params.mode = "Music";
    }
    auto chain = default_output_chain_settings();
    chain.trimDb = -6.0f;
    ASSERT_TRUE(apply_compare_snapshot(host, {CompareTarget::Kind::Speakers}, chain.to_value()));
    EXPECT_EQ(engine->params.chain.trimDb, -6.0f);
    EXPECT_EQ(engine->params.mode, "Music");
    EXPECT_FALSE(engine->autoswitch.paused_until);

    json loud = chain.to_value();
    loud["limiter"]["ceiling"] = 6.0;
    EXPECT_EQ(apply_compare_snapshot(host, {CompareTarget::Kind::Speakers}, loud).error(),
              "Speakers chain: chain.limiter.ceiling must be between -12 and 0 (got 6)");
    EXPECT_EQ(engine->params.chain.trimDb, -6.0f);
    auto unreadable = apply_compare_snapshot(host, {CompareTarget::Kind::Speakers}, json{{"trimDb", "x"}});
    EXPECT_TRUE(unreadable.error().starts_with("Speakers chain: ")) << unreadable.error();

    {
        std::lock_guard g(engine->lock);
        engine->params.mode.reset();
    }
    ASSERT_TRUE(apply_compare_snapshot(host, {CompareTarget::Kind::Speakers}, chain.to_value()));
    EXPECT_EQ(engine->params.mode, "");

    EXPECT_TRUE(apply_compare_snapshot(host, {CompareTarget::Kind::HeadphoneCalibration}, json{{"enabled", true}}));
    EXPECT_TRUE(engine->params.hpcal.enabled);
    EXPECT_EQ(apply_compare_snapshot(host, {CompareTarget::Kind::Rack, {}, 2}, json::object()).error(),
              "Plugins are not available");

    // Mic sections: only those of the target, flattened by path.
    std::vector<std::pair<std::string, json>> seen;
    host.mic_set_paths = [&](std::vector<std::pair<std::string, json>> pairs) -> Status {
        seen = std::move(pairs);
        return {};
    };
    CompareTarget mic{CompareTarget::Kind::MicSections, {"gate", "eq"}, 0};
    ASSERT_TRUE(apply_compare_snapshot(host, mic, json{{"gate", {{"enabled", true}}}, {"eq", json::array({{{"gain", 1}}})},
                                                       {"other", 1}}));
    // Object keys and array indexes are joined with dots, so the gain of the first eq entry
    // becomes eq.0.gain. The order follows the target's list, gate before eq, and not the sorted
    // keys of the json; `other` is not in the list and is left out.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, json>>{{"gate.enabled", true}, {"eq.0.gain", 1}}));
}

}  // namespace
}  // namespace bnk::engine::output

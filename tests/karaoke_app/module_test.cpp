// The karaoke module against fake neighbours: what a start asks of the mixer and the
// worker, the refusals, the setter's texts, the file's lenient load and the summaries.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <cstdlib>
#include <set>

#include "engine/dsp/karaoke/models.hpp"
#include "harness.hpp"
#include "engine/dsp/voice/neural/onnx.hpp"
#include "karaoke/mod.hpp"
#include "karaoke/settings.hpp"
#include "engine/metering/analysis.hpp"
#include "musicbus/state.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace bnk;
using namespace bnk::karaoke;
using nlohmann::json;

// A folder of the test's own: named after gtest's seed, which is the start time in
// milliseconds, two runs started together shared (and emptied) one folder.
struct TempFolder {
    test::TempDir dir;
    // Copied out of dir, which has to stay declared above it: members are initialised in
    // declaration order.
    std::filesystem::path path = dir.path();
};

// Totals are samples at 48 kHz, so the expected columns agree: 12416 / 48 = 258.67 ms. Raising the
// setting from 250 to 500 ms adds 250 * 48 = 12000 samples, 12416 to 24416, while at 100 ms the
// total stops at 8576, which is 178.67 ms and still above the 170 ms minimum.
TEST(KaraokeLatency, TableOfStarts) {
    const ModelTiming centre{4096, 1024, 1, 0, 0.0f};
    struct Case {
        std::optional<ModelTiming> model;
        std::uint32_t setting;
        bool app;
        std::uint64_t total;
        float latency, min;
    } cases[] = {
        {centre, 250, true, 12416, 258.67f, 170},
        {std::nullopt, 250, false, 5504, 114.67f, 160},
        {centre, 500, true, 24416, 508.67f, 170},
        {centre, 100, true, 8576, 178.67f, 170},  // the model's own need wins over the setting
        {ModelTiming{4096, 1024, 8, 2, 30.0f}, 250, false, 8576, 178.67f, 400},
    };
    for (const auto& c : cases) {
        const LatencyPlan p = plan_latency(c.model, c.setting, c.app);
        EXPECT_EQ(p.total, c.total) << c.setting;
        EXPECT_NEAR(p.latency_ms, c.latency, 0.01) << c.setting;
        EXPECT_EQ(p.min_latency_ms, c.min) << c.setting;
        // The delay has to be a whole number of 480-sample blocks, 10 ms each at 48 kHz.
        EXPECT_EQ(p.delay % 480, 0u);
    }
}

// A lower-case ".exe" is cut when something stands before it, and then the first letter is raised,
// so "vlc" becomes "Vlc". An upper-case suffix, a bare ".exe" and an empty name come back
// unchanged. The module's own program has a fixed label.
TEST(KaraokeLabels, AppLabelAndKeyRecord) {
    const std::pair<const char*, const char*> labels[] = {{"brannock-karaoke.exe", "Karaoke backing"},
                                                         {"spotify.exe", "Spotify"},
                                                         {"vlc", "Vlc"},
                                                         {"Spotify.EXE", "Spotify.EXE"},
                                                         {".exe", ".exe"},
                                                         {"", ""}};
    for (const auto& [in, out] : labels) EXPECT_EQ(app_label_from_exe(in), out) << in;
    // The tonic wraps at twelve: 13 - 12 = 1, which is C#.
    const KeyRecord k = key_record(13, "minor", "file");
    EXPECT_EQ(k.name, "C# minor");
    EXPECT_EQ(k.tonic, 1);
}

// Loading has no error to return: a bad value costs that one setting, and a text that is not JSON
// at all gives the defaults. Numbers out of range are pulled to the nearest bound, while values of
// the wrong kind fall back.
TEST(KaraokeSettingsFile, LenientLoadClampsAndDrops) {
    TempFolder dir;
    const auto path = dir.path / "karaoke.json";
    EXPECT_EQ(load_karaoke_settings(path), KaraokeSettings{});
    EXPECT_FALSE(std::filesystem::exists(path));  // loading never writes
    struct Case {
        std::string text;
        std::function<void(const KaraokeSettings&)> check;
    } cases[] = {
        {"\xEF\xBB\xBF{\"latencyMs\": 1000, \"transpose\": -20, \"bleed\": 250}",
         [](const KaraokeSettings& s) {
             // The byte order mark in front of the text does not stop the parse. Each number lands
             // on its nearest bound: 1000 on 500, -20 on -12 and 250 on 100.
             EXPECT_EQ(s.latencyMs, 500u);
             EXPECT_EQ(s.transpose, -12);
             EXPECT_EQ(s.bleed, 100.0f);
         }},
        {"{\"latencyMs\": 250.5, \"transpose\": 2.0, \"isolate\": false}",
         [](const KaraokeSettings& s) {
             EXPECT_EQ(s.latencyMs, 250u);
             // A number written with a decimal point is not taken for a whole one, so 2.0 leaves
             // transpose at 0 instead of giving 2.
             EXPECT_EQ(s.transpose, 0);
             EXPECT_FALSE(s.isolate);  // the rest of the file stays
         }},
        {"{\"model\": \"demucs\", \"provider\": \"cuda\", \"source\": \"x\", \"app\": \" Spotify.EXE \", \"version\": 7}",
         [](const KaraokeSettings& s) {
             // Unknown names fall back one by one, so the app in the same file still counts.
             EXPECT_EQ(s.model, "center");
             EXPECT_EQ(s.provider, "cpu");  // the default here: no DirectML on this system
             EXPECT_EQ(s.source, "app");
             // The app name is trimmed and lower-cased on load, as the setter does, so it can be
             // compared with the mixer's exe names.
             EXPECT_EQ(s.app, "spotify.exe");
             EXPECT_EQ(s.version, 1u);
         }},
        {"{\"app\": \"C:\\\\Apps\\\\spotify.exe\", \"player\": {\"tempo\": \"fast\", \"loopOn\": true}}",
         [](const KaraokeSettings& s) {
             // A path is no app name, so the app becomes none. Inside player the bad tempo falls
             // back to 100 while loopOn beside it is kept.
             EXPECT_FALSE(s.app);
             EXPECT_TRUE(s.player.loopOn);
             EXPECT_EQ(s.player.tempo, 100.0f);
         }},
        {"{\"player\": \"x\", \"score\": {\"toleranceCents\": 5}}",
         [](const KaraokeSettings& s) {
             // A player that is no object gives the whole default group, and score is still read:
             // its 5 cents rise to the lower bound of 10.
             EXPECT_EQ(s.player, PlayerSettings{});
             EXPECT_EQ(s.score.toleranceCents, 10.0f);
         }},
        {"not json", [](const KaraokeSettings& s) { EXPECT_EQ(s, KaraokeSettings{}); }},
    };
    for (const auto& c : cases) {
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before the load. Opening it empties the file, so nothing of the previous case is left.
        std::ofstream(path, std::ios::binary) << c.text;
        SCOPED_TRACE(c.text);
        c.check(load_karaoke_settings(path));
    }
}

TEST(KaraokeSettingsFile, SaveWritesTheFourteenKeysAndReadsBack) {
    TempFolder dir;
    // The folder "sub" does not exist yet, so saving has to create it.
    const auto path = dir.path / "sub" / "karaoke.json";
    KaraokeSettings s;
    s.app = "vlc.exe";
    s.bleed = 12.5f;
    ASSERT_TRUE(save_karaoke_settings(path, s));
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // A float with no fraction keeps its ".0", and the space after the colon shows the indented
    // layout. The file ends without a newline.
    EXPECT_NE(text.find("\"tempo\": 100.0"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    // Counts top-level keys, so player and score are one each however many settings they hold.
    EXPECT_EQ(json::parse(text).size(), 14u);
    EXPECT_EQ(load_karaoke_settings(path), s);
}

TEST(KaraokeSetter, ValuesAndTheirTexts) {
    // Ranges are checked before rounding: 99.9 would round to 100 but is refused. App names are
    // checked after trimming and lower-casing, which is why the refused path is quoted in lower
    // case and "BRANNOCK.EXE" is recognised. Dotted paths reach into player and score; the bare
    // group name is unknown.
    struct Case {
        const char* path;
        json value;
        std::string error;  // empty: accepted
    } cases[] = {
        {"transpose", 2.5, "transpose must be a whole number of semitones"},
        {"transpose", 13, "transpose must be between -12 and 12 semitones"},
        {"transpose", -12, ""},
        {"latencyMs", 99.9, "latencyMs must be between 100 and 500 ms"},
        {"latencyMs", "x", "latencyMs must be a number"},
        {"waveformStem", 3.0, "waveformStem must be a whole number"},
        {"waveformStem", 16, "waveformStem must be between 0 and 15"},
        {"waveformStem", 15, ""},
        {"app", "C:\\x\\spotify.exe", "\"c:\\x\\spotify.exe\" is not an app name (expected something like \"spotify\")"},
        {"app", "BRANNOCK.EXE", "Brannock cannot do karaoke on itself"},
        {"app", 5, "app must be text or null"},
        {"model", "Center", "model must be one of center, spleeter, waveform (not \"Center\")"},
        {"model", 1, "model must be one of center, spleeter, waveform"},
        {"bleed", true, "bleed must be a number"},
        {"acapella", 1, "acapella must be true or false"},
        {"player.levelDb", -41, "player.levelDb must be between -40 and 12 dB"},
        {"score.toleranceCents", 101, "score.toleranceCents must be between 10 and 100 cents"},
        {"version", 1, "Unknown karaoke setting \"version\""},
        {"player", json::object(), "Unknown karaoke setting \"player\""},
        {"score.anyOctave.x", true, "Unknown karaoke setting \"score.anyOctave.x\""},
        {"provider", "gpu", "provider must be one of directml, cpu (not \"gpu\")"},
        // Checked as the stored float: a value that rounds onto the bound is taken.
        {"player.levelDb", 12.0000001, ""},
        {"player.levelDb", 12.00001, "player.levelDb must be between -40 and 12 dB"},
    };
    for (const auto& c : cases) {
        // Starts from the defaults for each row, so comparing with a default object afterwards
        // shows that a refusal left no partial change.
        KaraokeSettings s;
        const auto r = apply_setting_value(s, c.path, c.value);
        if (c.error.empty()) EXPECT_TRUE(r) << c.path;
        else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(s, KaraokeSettings{}) << "nothing changes on a refusal";
        }
    }
    KaraokeSettings s;
    // An accepted fraction is rounded to the nearest whole number, 499.6 to 500, where transpose
    // refuses a fraction outright.
    ASSERT_TRUE(apply_setting_value(s, "latencyMs", 499.6));
    EXPECT_EQ(s.latencyMs, 500u);
    ASSERT_TRUE(apply_setting_value(s, "app", "  Spotify.EXE "));
    EXPECT_EQ(s.app, "spotify.exe");
    // A name that is blank after trimming clears the app and is not an error.
    ASSERT_TRUE(apply_setting_value(s, "app", "   "));
    EXPECT_FALSE(s.app);
}

// The summary picks a fixed set of paths out of the full status. A missing state still gives all
// thirteen keys, each null, so a reader can count on the keys being there.
TEST(KaraokeSummary, StatusPaths) {
    const json none = karaoke_status_paths(nullptr);
    EXPECT_EQ(none.size(), 13u);
    for (const auto& [k, v] : none.items()) EXPECT_TRUE(v.is_null()) << k;
    const json state = {{"on", true},        {"model", "center"}, {"latencyMs", 258.67},
                        {"error", "Load a backing track first"}, {"key", nullptr},
                        {"settings", {{"source", "app"}, {"latencyMs", 250}, {"transpose", 2}}},
                        {"player", {{"playing", false}}}};
    const json s = karaoke_status_paths(state);
    // latencyMs comes from the top of the state, the measured 258.67, and not from the setting of
    // 250 under settings. Transpose, in contrast, is lifted out of settings.
    EXPECT_EQ(s["latencyMs"], 258.67);
    EXPECT_EQ(s["error"], "Load a backing track first");
    EXPECT_TRUE(s["key"].is_null());
    EXPECT_EQ(s["transpose"], 2);
    // Keys of a nlohmann object are sorted, so the first one is first by alphabet and not by
    // insertion.
    EXPECT_EQ(s.begin().key(), "acapella");
}

// A mixer with apps on endpoints; it may refuse some.
struct FakeNeighbours {
    // Running flag, source endpoint and output device. Apps playing into the source are the ones
    // karaoke hears; isolated apps are sent to the output instead.
    SpeakersView speakers{true, "Brannock Speakers", "Headphones"};
    bool mixer = true;
    mixer::MixerSnapshot snap;
    // Exe names whose routing fails, for testing one app's refusal while the others succeed.
    std::set<std::string> refuse;
    // The successful routes in call order, as exe and target endpoint. Refused ones are not
    // recorded.
    std::vector<std::pair<std::string, std::string>> routed;

    // Adds an app with a single active session on the named endpoint. Routing does not change this
    // list: an app stays shown where it was added, even after route_app has accepted a move.
    void add_app(const std::string& exe, const std::string& endpoint) {
        mixer::MixerApp a;
        a.exe = exe;
        a.name = app_label_from_exe(exe);
        a.state = "active";
        a.sessions.push_back({1, "i", "id-" + endpoint, endpoint, "active"});
        snap.apps.push_back(a);
    }
    // The callbacks capture this, so the object has to stay in place and outlive the Karaoke built
    // from it; the tests declare it first. They read the members at call time, so a test can stop
    // the mixer or the speakers halfway and the module sees it on its next call.
    KaraokeLinks links() {
        KaraokeLinks l;
        l.speakers = [this] { return speakers; };
        l.mixer_running = [this] { return mixer; };
        l.mixer_snapshot = [this]() -> Result<mixer::MixerSnapshot> { return snap; };
        l.route_app = [this](const std::string& exe, const std::string& dev) -> Status {
            // Checked before the route is recorded, so routed holds what really took effect.
            if (refuse.count(exe)) return fail("access denied");
            routed.emplace_back(exe, dev);
            return {};
        };
        l.open_model = [](const engine::dsp::karaoke::StemModelChoice& c) -> Result<engine::dsp::karaoke::OpenedStemModel> {
            // Spleeter counts as not downloaded whatever the machine has on disk. Other choices go
            // to the real loader.
            if (c.model == "spleeter") return fail(std::string(engine::dsp::karaoke::kNotDownloaded));
            return engine::dsp::karaoke::open_stem_model(c);
        };
        return l;
    }
};

// Builds a module with a worker link of its own. The path names the settings file, and the list of
// moved apps is kept beside it in the same folder, so a second module made with the same path
// finds what the first one left.
std::shared_ptr<Karaoke> make(FakeNeighbours& n, KaraokeSettings s, std::optional<std::filesystem::path> path = {}) {
    return karaoke_load_state(std::move(s), std::move(path), std::make_shared<engine::dsp::karaoke::WorkerLink>(),
                              n.links());
}

// Each row breaks one precondition of a start and leaves the others in order. The last row needs
// no app in the mixer's list: the chosen app is routed by name, and if that fails the whole start
// fails.
TEST(KaraokeStart, Refusals) {
    KaraokeSettings app_set;
    app_set.app = "spotify.exe";
    KaraokeSettings file_set;
    file_set.source = "file";
    struct Case {
        const char* name;
        std::function<void(FakeNeighbours&)> setup;
        KaraokeSettings settings;
        std::string error;
    } cases[] = {
        {"speakers", [](FakeNeighbours& n) { n.speakers.running = false; }, app_set,
         "Start the Speakers output first (Speakers › Modes): karaoke plays through it."},
        {"source", [](FakeNeighbours& n) { n.speakers.source.reset(); }, app_set, "The speakers chain has no source endpoint"},
        {"output", [](FakeNeighbours& n) { n.speakers.output.reset(); }, app_set, "The speakers chain has no output device"},
        {"no app", [](FakeNeighbours&) {}, KaraokeSettings{}, "Pick the app to sing along to (Spotify, a browser…)"},
        {"no track", [](FakeNeighbours&) {}, file_set, "Load a backing track first"},
        {"mixer", [](FakeNeighbours& n) { n.mixer = false; }, app_set, "The Speakers mixer is not running yet."},
        {"route", [](FakeNeighbours& n) { n.refuse.insert("spotify.exe"); }, app_set,
         "Could not route Spotify to Brannock Speakers: access denied"},
    };
    for (auto& c : cases) {
        FakeNeighbours n;
        c.setup(n);
        auto k = make(n, c.settings);
        std::vector<std::string> events;
        k->set_emitter([&](std::string_view e, std::string) { events.emplace_back(e); });
        // The argument is 1 for on, 0 for off and 2 for toggle.
        auto r = k->set_on(1);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error);
        // A refused start leaves karaoke off, but the reason stays in the status and one event is
        // sent, so a listener learns of it without having made the call.
        EXPECT_FALSE(k->is_on());
        EXPECT_EQ(k->build_status().body["error"], c.error);
        EXPECT_EQ(events.size(), 1u) << c.name;
    }
}

// Three apps cover the three outcomes: the chosen one is moved to the source, the second is moved
// away from it, and the third refuses to move. That refusal does not fail the start, and the app
// is left out of the moved list.
TEST(KaraokeStart, IsolateMovesOthersAndStopPutsThemBack) {
    TempFolder dir;
    FakeNeighbours n;
    n.add_app("spotify.exe", "Headphones");
    n.add_app("chrome.exe", "Brannock Speakers");
    n.add_app("discord.exe", "Brannock Speakers");
    n.refuse.insert("discord.exe");
    KaraokeSettings s;
    s.app = "spotify.exe";
    auto k = make(n, s, dir.path / "karaoke.json");
    ASSERT_TRUE(k->set_on(2));
    const auto st = k->build_status().body;
    EXPECT_TRUE(st["on"]);
    // The default settings with an app source give the 12416 samples of the first latency row.
    EXPECT_NEAR(st["latencyMs"].get<double>(), 258.67, 0.01);
    EXPECT_EQ(st["minLatencyMs"], 170.0);
    ASSERT_EQ(st["moved"].size(), 2u);
    EXPECT_EQ(st["moved"][0]["why"], "karaoke");
    EXPECT_EQ(st["moved"][1]["exe"], "chrome.exe");
    EXPECT_EQ(st["moved"][1]["why"], "isolated");
    EXPECT_TRUE(k->is_backing_app("spotify.exe"));
    const auto p = k->link()->params();
    // 5760 samples are 12 blocks of 480, or 120 ms.
    EXPECT_EQ(p.delay, 5760u);
    EXPECT_EQ(p.source_kind, 1);

    // Toggle with the status already on: nothing emitted.
    int events = 0;
    k->set_emitter([&](std::string_view, std::string) { ++events; });
    ASSERT_TRUE(k->set_on(1));
    EXPECT_EQ(events, 0);

    // The start recorded its own moves; they are dropped here so that the comparison below sees
    // just the stop.
    n.routed.clear();
    ASSERT_TRUE(k->set_on(2));
    EXPECT_EQ(events, 1);
    // Apps go back to "default", in the order they were moved, and not to the endpoint they were
    // seen on: the chosen app was on the headphones.
    const std::vector<std::pair<std::string, std::string>> back = {{"spotify.exe", "default"}, {"chrome.exe", "default"}};
    EXPECT_EQ(n.routed, back);
    EXPECT_TRUE(k->build_status().body["moved"].empty());
}

TEST(KaraokeStart, StopWithTheMixerDownKeepsTheListForLater) {
    TempFolder dir;
    FakeNeighbours n;
    n.add_app("spotify.exe", "Headphones");
    KaraokeSettings s;
    s.app = "spotify.exe";
    // With isolation off, the chosen app is the one entry in the moved list.
    s.isolate = false;
    {
        // The scope ends this module before the next one opens the same folder, as a restart of
        // the program would.
        auto k = make(n, s, dir.path / "karaoke.json");
        ASSERT_TRUE(k->set_on(1));
        n.mixer = false;
        n.routed.clear();
        // The stop itself succeeds with the mixer down. Nothing is routed, and the entry stays in
        // the file for the module made below.
        ASSERT_TRUE(k->set_on(0));
        EXPECT_TRUE(n.routed.empty());
    }
    // The next run (or a later tick) puts the app back once the mixer runs.
    n.mixer = true;
    auto k = make(n, s, dir.path / "karaoke.json");
    k->restore_leftover_moves();
    ASSERT_EQ(n.routed.size(), 1u);
    EXPECT_EQ(n.routed[0].first, "spotify.exe");
    // A third module finds nothing to put back, which shows that the second one cleared the saved
    // list after its route succeeded.
    n.routed.clear();
    auto again = make(n, s, dir.path / "karaoke.json");
    again->restore_leftover_moves();
    EXPECT_TRUE(n.routed.empty());
}

// The list of apps left routed is written in its one layout; read back, every entry that
// reads goes back, wherever in the list one that does not read stands.
TEST(KaraokeStart, EveryAppLeftRoutedThatReadsGoesBack) {
    TempFolder dir;
    FakeNeighbours n;
    n.add_app("spotify.exe", "Headphones");
    KaraokeSettings s;
    s.app = "spotify.exe";
    s.isolate = false;
    const auto moved = dir.path / "karaoke-moved.json";
    {
        auto k = make(n, s, dir.path / "karaoke.json");
        ASSERT_TRUE(k->set_on(1));
        // Stopping with the mixer down is what keeps the list on disk; with the mixer running the
        // stop would put the app back and empty it.
        n.mixer = false;
        ASSERT_TRUE(k->set_on(0));
    }
    std::ifstream in(moved, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Two-space indentation, keys in this order and no newline at the end. The comparison is
    // exact, so any change of layout fails here.
    EXPECT_EQ(written, "[\n  {\n    \"exe\": \"spotify.exe\",\n    \"name\": \"Spotify\",\n    \"restore\": \"default\",\n"
                       "    \"why\": \"karaoke\"\n  }\n]");

    n.mixer = true;
    const std::string ok = R"({"exe":"a.exe","name":"A","restore":"Speakers","why":"app"})";
    // The extra key is ignored, so this entry still reads.
    const std::string other = R"({"exe":"b.exe","name":"B","restore":"Headphones","why":"app","extra":1})";
    // A bad entry drops out alone, whether a key is missing, a value has the wrong type, or it is
    // a sequence, a number or null. Text that is no list, or is cut off before its end, gives
    // nothing back, even though a good entry stands in it.
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, std::string>> back;
    } cases[] = {
        {"[" + ok + "," + other + "]", {{"a.exe", "Speakers"}, {"b.exe", "Headphones"}}},
        {"[]", {}},
        {R"([{"exe":"b.exe","name":"B","restore":"Headphones"},)" + ok + "]", {{"a.exe", "Speakers"}}},  // no "why"
        {"[" + ok + R"(,{"exe":"b.exe","name":2,"restore":"Headphones","why":"app"}])", {{"a.exe", "Speakers"}}},
        {R"([["b.exe","B","Headphones","app"],7,null,)" + ok + "]", {{"a.exe", "Speakers"}}},
        {"{\"a\":" + ok + "}", {}},
        {"[" + ok, {}},
    };
    for (const auto& c : cases) {
        std::ofstream(moved, std::ios::binary | std::ios::trunc) << c.text;
        n.routed.clear();
        // The list is read when a module is made, so each case needs a new one after the file is
        // written.
        auto k = make(n, s, dir.path / "karaoke.json");
        k->restore_leftover_moves();
        EXPECT_EQ(n.routed, c.back) << c.text;
    }
}

// Thousands of entries that do not read among one that does: one short warning names the
// first few and counts the rest, the file as it was is kept beside it and the app that
// reads is written back, so a later start finds only that app and has nothing to say.
TEST(KaraokeStart, AppsLeftRoutedThatDoNotReadAreReportedInBriefAndSetAside) {
    TempFolder dir;
    FakeNeighbours n;
    n.mixer = false;  // nothing goes back yet: the file keeps its list
    const auto moved = dir.path / "karaoke-moved.json";
    // Reads in binary, so the comparisons below are byte for byte.
    const auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    };
    std::string text = R"([{"exe":"a.exe","name":"A","restore":"Speakers","why":"app"})";
    // The good entry has index 0 and the bad ones follow as 1 to 20000, which makes 20001 in all.
    for (int i = 0; i < 20000; ++i) text += ",7";
    text += "]";
    std::ofstream(moved, std::ios::binary) << text;

    // Capturing has to begin before the module is made, because the list is read, and the warning
    // logged, while it is being built.
    test::capture_logs();
    auto k = make(n, KaraokeSettings{}, dir.path / "karaoke.json");
    const auto lines = test::logged_starting("karaoke: could not read");
    ASSERT_EQ(lines.size(), 1u);
    // Indexes count from 0 and the good entry is first, so the first bad one is app 1. Five are
    // named, 1 to 5, which leaves 20000 - 5 = 19995 for the count.
    EXPECT_TRUE(lines[0].starts_with("karaoke: could not read 20000 of the 20001 apps left routed: app 1: ")) << lines[0];
    EXPECT_NE(lines[0].find("; app 5: "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("app 6: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" and 19995 more (the file was kept as karaoke-moved.json.corrupt-"), std::string::npos)
        << lines[0];
    // The length has to stay short however many entries fail.
    EXPECT_LT(lines[0].size(), 1000u);

    std::vector<std::string> copies;
    // The copy's name ends in a part the test does not know, so it is found by its prefix. There
    // must be exactly one, holding the original text unchanged.
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        if (e.path().filename().string().starts_with("karaoke-moved.json.corrupt-")) copies.push_back(read(e.path()));
    EXPECT_EQ(copies, std::vector<std::string>{text});
    // The list is rewritten as soon as it is read, although the mixer is down and the good app has
    // not gone back yet.
    EXPECT_EQ(read(moved), "[\n  {\n    \"exe\": \"a.exe\",\n    \"name\": \"A\",\n    \"restore\": \"Speakers\",\n"
                           "    \"why\": \"app\"\n  }\n]");

    k.reset();
    // Begins a new capture, so the first module's warning does not count against the second.
    test::capture_logs();
    n.mixer = true;
    auto again = make(n, KaraokeSettings{}, dir.path / "karaoke.json");
    again->restore_leftover_moves();
    EXPECT_EQ(n.routed, (std::vector<std::pair<std::string, std::string>>{{"a.exe", "Speakers"}}));
    EXPECT_TRUE(test::logged_starting("karaoke: could not read").empty());
}

// Changing a setting while karaoke is on restarts it. A model that will not open is replaced by
// the centre one and karaoke stays on with a note; a source that cannot start turns it off.
TEST(KaraokeStart, ModelFallBackAndSetterRestart) {
    TempFolder dir;
    FakeNeighbours n;
    n.add_app("spotify.exe", "Brannock Speakers");
    KaraokeSettings s;
    s.app = "spotify.exe";
    auto k = make(n, s, dir.path / "karaoke.json");
    ASSERT_TRUE(k->set_on(1));
    EXPECT_TRUE(k->build_status().body["moved"].empty());  // already plays into the source

    ASSERT_TRUE(k->apply_setting("model", "spleeter"));
    auto st = k->build_status().body;
    EXPECT_TRUE(st["on"]);
    EXPECT_EQ(st["note"], std::string(engine::dsp::karaoke::kNotDownloaded) + ". Using the centre model.");
    // peek returns EOF for a missing or an empty file, so this shows that the setter saved
    // something.
    EXPECT_NE(std::ifstream(dir.path / "karaoke.json").peek(), EOF);

    auto r = k->apply_setting("source", "file");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Load a backing track first");
    EXPECT_FALSE(k->is_on());
    // The value was valid and just the restart failed, so it is kept and saved even though the
    // call returned an error. The bleed of 101 below is out of range and changes nothing.
    EXPECT_EQ(load_karaoke_settings(dir.path / "karaoke.json").source, "file");

    auto bad = k->apply_setting("bleed", 101);
    ASSERT_FALSE(bad);
    EXPECT_EQ(k->settings().bleed, 0.0f);
}

// The checks run in order: the operation's name, which is case-sensitive, then the position a seek
// needs, then the loaded track. That is why a seek without a position does not complain about the
// track.
TEST(KaraokePlayerOps, Texts) {
    FakeNeighbours n;
    auto k = make(n, KaraokeSettings{});
    struct Case {
        const char* op;
        std::optional<double> at;
        std::string error;
    } cases[] = {
        {"Play", std::nullopt, "Unknown player operation \"Play\" (play, pause, stop, seek)"},
        {"seek", std::nullopt, "seek needs a position in seconds"},
        {"seek", 3.0, "Load a backing track first"},
        {"pause", std::nullopt, "Load a backing track first"},
        {"play", std::nullopt, "Load a backing track first"},
    };
    for (const auto& c : cases) {
        auto r = k->player_op(c.op, c.at);
        ASSERT_FALSE(r) << c.op;
        EXPECT_EQ(r.error(), c.error);
    }
    auto d = k->start_download("center", {});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "Only Spleeter can be downloaded (\"center\" is your own file or built in)");
    const auto st = k->reset_score().body;
    // With no frame scored there is no percentage, so the score is null and not 0, while the
    // streak is a plain zero.
    EXPECT_TRUE(st["score"].is_null());
    EXPECT_EQ(st["streak"], 0);
}

}  // namespace

namespace {

// A run of frames on one melody note is judged as a whole when the melody ends. It is hit when at
// least half its frames are in tune, so 5 of 10 is enough and 4 is not. A run of two frames is too
// short to count as a note. With any_octave, a pitch 12 semitones off counts as in tune.
TEST(KaraokeScore, NotesStreaksAndOctaves) {
    struct Case {
        const char* name;
        bool any_octave;
        int frames;
        int in_tune;        // frames sung at the melody (A4 = 69)
        float sung_offset;  // semitones off for the rest (0: silent)
        std::uint64_t notes, notes_hit, streak;
    } cases[] = {
        {"held and half in tune is hit", true, 10, 5, 0.0f, 1, 1, 1},
        {"4 of 10 is missed", true, 10, 4, 0.0f, 1, 0, 0},
        {"two frames change nothing", true, 2, 2, 0.0f, 0, 0, 0},
        {"an octave above counts with anyOctave", true, 10, 0, 12.0f, 1, 1, 1},
        {"but not without it", false, 10, 0, 12.0f, 1, 0, 0},
        {"silent singer misses", true, 10, 0, 0.0f, 1, 0, 0},
    };
    for (const auto& c : cases) {
        ScoreState s;
        s.any_octave = c.any_octave;
        double t = 0;
        // Frames come every 20 ms, so ten of them make a note of 0.2 s.
        for (int i = 0; i < c.frames; ++i, t += 0.02) {
            // The first in_tune frames sing the melody's 69. The rest sing at the offset, or send
            // 0 for silence when the offset is 0.
            const float sung = i < c.in_tune ? 69.0f : (c.sung_offset != 0.0f ? 69.0f + c.sung_offset : 0.0f);
            s.frame(t, sung, true, 69.0f);
        }
        s.frame(t, 0.0f, true, 0.0f);  // the melody ends
        EXPECT_EQ(s.notes, c.notes) << c.name;
        EXPECT_EQ(s.notes_hit, c.notes_hit) << c.name;
        EXPECT_EQ(s.streak, c.streak) << c.name;
        // The closing frame has no melody and is not scored. Frames of a note that is too short
        // still are: the two-frame row has 2 scored and no notes.
        EXPECT_EQ(s.scored, static_cast<std::uint64_t>(c.frames)) << c.name;
    }
    ScoreState off;
    // With the third argument false the frame is ignored, even though singer and melody agree.
    off.frame(0, 69, false, 69);
    EXPECT_EQ(off.scored, 0u);
}

}  // namespace

namespace {

// Makes a silent one-second track: 48000 frames with two samples each at 48 kHz. The tonic is a
// pitch class, 0 for C up to 11 for B, and a bpm of 0 marks the tempo as unknown.
std::shared_ptr<const engine::dsp::karaoke::BackingTrack> track_in(std::uint8_t tonic, const char* scale, float bpm) {
    auto t = std::make_shared<engine::dsp::karaoke::BackingTrack>();
    t->name = "song";
    t->path = "/music/song.wav";
    t->samples.assign(2 * 48000, 0);
    t->frames = 48000;
    t->tonic = tonic;
    t->scale = scale;
    t->bpm_known = bpm > 0;
    t->bpm = bpm;
    return t;
}

TEST(KaraokeOverlay, NoteNamesAndSnapshotMath) {
    const std::pair<float, const char*> names[] = {{60, "C4"}, {69, "A4"}, {69.4f, "A4"}, {61, "C#4"}, {59, "B3"},
                                                   {59.5f, "C4"}, {0, "C-1"}, {NAN, "C-1"}};
    for (const auto& [m, n] : names) EXPECT_EQ(note_name(m), n) << m;

    FakeNeighbours n;
    KaraokeSettings s;
    s.transpose = 2;
    auto k = make(n, s);
    // The analyser hears B minor; the app source moves it by the transpose.
    KaraokeLinks l = n.links();
    std::optional<FollowedKey> heard = FollowedKey{"minor", 11, "analyser"};
    // Captures heard by reference, so it has to live as long as the module that calls it.
    l.analyser_key = [&] { return heard; };
    k = karaoke_load_state(s, {}, std::make_shared<engine::dsp::karaoke::WorkerLink>(), l);
    k->edit_score([](ScoreState& sc) {
        sc.scored = 7;
        sc.hit = 3;
        sc.streak = 2;
        // Pairs of time in seconds and MIDI pitch. Nothing is running, so the current time is 0
        // and these times are ages: 7.5 s, 1 s and 0 s ago.
        sc.singer = {{-7.5, 60.0f}, {-1.0, 62.345f}, {0.0, 69.4f}};
    });
    auto o = k->overlay_snapshot().to_value();
    EXPECT_FALSE(o["running"]);
    EXPECT_FALSE(o["hasStem"]);
    EXPECT_EQ(o["now"], 0.0);
    EXPECT_EQ(o["aheadS"], 0.0);
    EXPECT_EQ(o["historyS"], 6);
    // 3 hits in 7 frames are 42.857 %, rounded to one decimal.
    EXPECT_NEAR(o["score"].get<double>(), 42.9, 1e-5);
    EXPECT_EQ(o["note"], "A4");
    EXPECT_TRUE(o["target"].is_null());
    EXPECT_TRUE(o["melody"].empty());
    // B is 11, and 11 + 2 = 13 wraps to 1, which is C#.
    EXPECT_EQ(o["key"], "C# minor");
    ASSERT_EQ(o["user"].size(), 2u);  // the point 7.5 s ago is outside the 6 s
    EXPECT_EQ(o["user"][0][0], -1.0);
    // Pitches are rounded to two decimals, 62.345 to 62.35.
    EXPECT_NEAR(o["user"][0][1].get<double>(), 62.35, 1e-9);
    EXPECT_EQ(o.dump().find("{\"aheadS\""), 0u);

    // A shift of a whole octave leaves the key's name as it was.
    ASSERT_TRUE(k->apply_setting("transpose", -12));
    EXPECT_EQ(k->overlay_snapshot().key, "B minor");
    // The file source: the track's key shifts too; a silent newest point names nothing.
    ASSERT_TRUE(k->apply_setting("transpose", 2));
    // Accepted without a track because karaoke is off, so there is no restart that could be
    // refused.
    ASSERT_TRUE(k->apply_setting("source", "file"));
    k->link()->player()->set_track(track_in(9, "minor", 120.0f));
    k->edit_score([](ScoreState& sc) { sc.singer.emplace_back(0.02, 0.0f); });
    const auto f = k->overlay_snapshot();
    // The track is in A, 9, and the transpose of 2 makes it 11, B. The key the analyser hears no
    // longer matters with the file source.
    EXPECT_EQ(f.key, "B minor");
    EXPECT_FALSE(f.note);
    const auto st = k->build_status().body;
    EXPECT_EQ(st["key"]["original"], "A minor");
    EXPECT_EQ(st["key"]["heard"], "B minor");
    EXPECT_EQ(st["key"]["tonic"], 11);
    EXPECT_EQ(st["key"]["from"], "file");
    // The player reports the track's own key, 9, while the key record above holds the shifted one,
    // 11.
    EXPECT_EQ(st["player"]["keyTonic"], 9);
}

// Melody points carry the run they belong to, and points of a run the audio side does not serve
// must not show up in the overlay.
TEST(KaraokeOverlay, MelodyOfTheServedGenerationOnly) {
    FakeNeighbours n;
    auto k = make(n, KaraokeSettings{});
    namespace kd = engine::dsp::karaoke;
    auto bus = kd::WorkerLink::bus_shared();
    // The bus is shared by the whole process and may have served a run for an earlier test, so the
    // number is read and not assumed to be 0.
    const std::uint32_t served = bus ? bus->ack_run_id.load() : 0;
    EXPECT_FALSE(k->melody_between(0, 10));
    // 1.00 s, 1.02 s, 1.04 s of the timeline.
    for (std::uint64_t pos : {48000u, 48960u, 49920u}) k->link()->push_melody(served + 1, {pos, 69.0f});
    EXPECT_FALSE(k->melody_between(0, 10));  // a newer run than the bus serves
    for (std::uint64_t pos : {48000u, 48960u, 49920u}) k->link()->push_melody(served, {pos, 69.0f});
    // Both ends of the range count, so the points at 1.00 and 1.02 are returned and the one at
    // 1.04 is not.
    auto pts = k->melody_between(1.0, 1.02);
    ASSERT_TRUE(pts);
    ASSERT_EQ(pts->size(), 2u);
    EXPECT_DOUBLE_EQ((*pts)[1].first, 1.02);
}

// The status has two outputs. The command's answer prints a float with its own short digits, while
// the event's tree widens it to double, where 10.1f becomes 10.100000381.
TEST(KaraokeAnswers, CommandTextKeepsShortFloatsTheEventWidens) {
    FakeNeighbours n;
    n.add_app("spotify.exe", "Headphones");
    KaraokeSettings s;
    s.app = "spotify.exe";
    s.bleed = 10.1f;
    auto k = make(n, s);
    ASSERT_TRUE(k->set_on(1));
    const auto st = k->build_status();
    const std::string text = st.answer_text();
    EXPECT_NE(text.find("\"latencyMs\":258.66666"), std::string::npos) << text;
    EXPECT_NE(text.find("\"bleed\":10.1"), std::string::npos);
    EXPECT_EQ(text.find("10.100000381"), std::string::npos);
    const auto v = st.to_value();
    // Compared with the widened float; a literal 10.1 is a different double and would not match.
    EXPECT_EQ(v["settings"]["bleed"].get<double>(), static_cast<double>(10.1f));
    // The tree sorts its keys, so its text starts with "apps".
    EXPECT_EQ(v.dump().find("{\"apps\""), 0u);
}

TEST(KaraokeThread, WatchdogsAndIsolateRecheck) {
    FakeNeighbours n;
    n.add_app("spotify.exe", "Headphones");
    KaraokeSettings s;
    s.app = "spotify.exe";
    auto k = make(n, s);
    std::vector<std::string> events;
    k->set_emitter([&](std::string_view, std::string p) { events.push_back(std::move(p)); });
    ASSERT_TRUE(k->set_on(1));
    EXPECT_TRUE(k->is_backing_app("spotify.exe"));
    // While karaoke is on, the module's own player program counts as a backing app beside the
    // chosen one; once it is off, that ends.
    EXPECT_TRUE(k->is_backing_app("brannock-karaoke.exe"));
    EXPECT_FALSE(k->is_backing_app("chrome.exe"));

    // An app starting on the source is moved 2 s after the start, not before.
    k->tick(1000);
    n.add_app("game.exe", "Brannock Speakers");
    n.routed.clear();
    k->tick(2500);
    EXPECT_TRUE(n.routed.empty());
    k->tick(3000);
    ASSERT_EQ(n.routed.size(), 1u);
    // The late app goes to the speakers' output device, away from the endpoint karaoke listens to.
    EXPECT_EQ(n.routed[0], (std::pair<std::string, std::string>{"game.exe", "Headphones"}));
    EXPECT_EQ(k->build_status().body["moved"].back()["why"], "isolated");
    k->tick(5000);
    // The fake mixer still shows this app on the source, so the module has to remember that it
    // moved it, or it would route it again on later passes.
    EXPECT_EQ(n.routed.size(), 1u);  // already moved

    // The speakers chain down exactly 3.0 s keeps karaoke; past that it stops, once.
    n.speakers.running = false;
    // The outage counts from the first pass that sees it, at 6000. At 9000 it is exactly 3000 ms
    // old and karaoke stays on; at 9020 it is past the limit.
    k->tick(6000);
    k->tick(9000);
    EXPECT_TRUE(k->is_on());
    events.clear();
    k->tick(9020);
    EXPECT_FALSE(k->is_on());
    EXPECT_EQ(k->build_status().body["note"], "Karaoke stopped because the speakers chain stopped.");
    EXPECT_FALSE(k->is_backing_app("brannock-karaoke.exe"));
    // A further pass after the stop, to show that the stop is announced once and not on every
    // pass.
    k->tick(9040);
    ASSERT_EQ(events.size(), 1u);
    // Off: one event per change at most once a second.
    k->tick(10100);
    EXPECT_EQ(events.size(), 1u);
    ASSERT_TRUE(k->apply_setting("bleed", 20));
    // Counted after the setter has sent its own event, so a second one for the same state from the
    // pass below would be noticed.
    const auto before = events.size();
    k->tick(11200);
    EXPECT_EQ(events.size(), before);  // the setter already published this state
}

// Off, a pass sends the state only when something apart from its meters changed, also
// from outside the module's commands: the speakers chain, a model file put in place.
TEST(KaraokeThread, OffAChangeFromOutsideIsSentOnceAndMetersAreNot) {
    TempFolder dir;
    FakeNeighbours n;
    KaraokeSettings s;
    // Points at a file that does not exist yet; one of the cases creates it.
    s.waveformPath = (dir.path / "htdemucs.onnx").string();
    auto k = make(n, s);
    std::vector<json> events;
    k->set_emitter([&](std::string_view, std::string p) { events.push_back(json::parse(p)); });
    std::int64_t t = 1000;
    k->tick(t);
    ASSERT_EQ(events.size(), 1u);  // the first pass always sends
    struct Case {
        const char* what;
        std::function<void()> change;
        bool sent;
    };
    // The cases run in order on one module and build on each other, so each change is judged
    // against the state the previous case left.
    const Case cases[] = {
        {"nothing", [] {}, false},
        {"an app starts playing (a meter)", [&] { n.add_app("game.exe", "Headphones"); }, false},
        {"the speakers chain stops", [&] { n.speakers.running = false; }, true},
        {"its source endpoint changes", [&] { n.speakers.source = "Other Speakers"; }, true},
        {"the model file is put in place", [&] { std::ofstream(dir.path / "htdemucs.onnx") << "x"; }, true},
    };
    for (const auto& c : cases) {
        c.change();
        const auto before = events.size();
        // Steps of a full second, because passes while off send at most one event a second; a
        // shorter step could hide a change.
        k->tick(t += 1000);
        ASSERT_EQ(events.size(), before + (c.sent ? 1 : 0)) << c.what;
        k->tick(t += 1000);
        EXPECT_EQ(events.size(), before + (c.sent ? 1 : 0)) << c.what << ": the same state again";
    }
    // The waveform model is the third row. The file holds a single letter, so "installed" says
    // that a file is there and not that it can be loaded.
    EXPECT_EQ(events.back()["models"][2]["installed"], true);
    EXPECT_EQ(events.back()["sourceEndpoint"], "Other Speakers");
}

// The status object's karaoke part, gathered alone, is the paths of the full status:
// off with defaults, on with a followed key transposed, a score and a refusal's error.
TEST(KaraokeSummary, MatchesThePathsOfTheFullStatus) {
    FakeNeighbours n;
    KaraokeSettings s;
    s.source = "file";
    s.transpose = -5;
    s.bleed = 33.3f;
    s.acapella = true;
    KaraokeLinks l = n.links();
    // Karaoke's key is followed while the music source is "followMusic", which the summary needs
    // for its key.
    l.music_source = [] { return std::string("followMusic"); };
    l.push_music_context = [](const MusicContext&) -> Status { return {}; };
    auto k = karaoke_load_state(s, {}, std::make_shared<engine::dsp::karaoke::WorkerLink>(), l);
    // Compares values and then text: nlohmann treats 1 and 1.0 as equal, but they print
    // differently, so the text catches a number of another type.
    const auto same = [&](const char* when) {
        const json full = karaoke_status_paths(k->build_status().to_value());
        EXPECT_EQ(k->status_summary(), full) << when;
        EXPECT_EQ(k->status_summary().dump(), full.dump()) << when;
    };
    same("off, nothing loaded");
    // Refused because no track is loaded yet, which fills the error the next comparison needs.
    EXPECT_FALSE(k->set_on(1));
    same("after a refused start");
    EXPECT_TRUE(k->status_summary()["error"].is_string());
    k->link()->player()->set_track(track_in(2, "major", 90.0f));
    ASSERT_TRUE(k->set_on(1));
    k->edit_score([](ScoreState& sc) {
        sc.scored = 7;
        sc.hit = 3;
        sc.streak = 2;
    });
    same("on, a key followed and a score");
    // D is 2, and 2 - 5 = -3 wraps to 9, which is A. The scale is not changed by the transpose.
    EXPECT_EQ(k->status_summary()["key"], "A major");  // D - 5
    ASSERT_TRUE(k->set_on(0));
    same("off again");
}

// A start with the file source pushes the track's key and tempo to the music context, shifted by
// the player's settings. It does so just while the music source is set to follow.
TEST(KaraokeKey, PushKeyFollowsTheTrackWhileTheMusicLeads) {
    FakeNeighbours n;
    KaraokeSettings s;
    s.source = "file";
    s.transpose = 3;
    // With the vocals left in, no model is needed, so the status has no provider and the latency
    // is 5504 samples, or 114.67 ms.
    s.player.removeVocals = false;
    s.player.tempo = 150;
    std::vector<MusicContext> pushed;
    std::string source = "followMusic";
    KaraokeLinks l = n.links();
    // Reads source by reference, so the switch to "manual" below reaches the module.
    l.music_source = [&] { return source; };
    l.push_music_context = [&](const MusicContext& c) -> Status {
        pushed.push_back(c);
        return {};
    };
    auto k = karaoke_load_state(s, {}, std::make_shared<engine::dsp::karaoke::WorkerLink>(), l);
    k->link()->player()->set_track(track_in(9, "minor", 100.0f));
    ASSERT_TRUE(k->set_on(1));
    const auto st = k->build_status().body;
    EXPECT_NEAR(st["latencyMs"].get<double>(), 114.67, 0.01);
    EXPECT_TRUE(st["provider"].is_null());
    EXPECT_TRUE(st["key"]["follow"]);
    ASSERT_EQ(pushed.size(), 1u);
    // 9 + 3 = 12 wraps to 0. The tempo is scaled too: 100 bpm at 150 % is 150.
    EXPECT_EQ(pushed[0].key, 0);  // A + 3 = C
    EXPECT_EQ(pushed[0].scale, "minor");
    EXPECT_FLOAT_EQ(pushed[0].tempo.value_or(0), 150.0f);
    EXPECT_EQ(musicbus::karaoke_follow_transpose(), 0);  // the file source moves no analyser key
    source = "manual";
    // With a manual source the call does nothing, so a key the user chose is not overwritten.
    k->push_key();
    EXPECT_EQ(pushed.size(), 1u);
    ASSERT_TRUE(k->set_on(0));
}

}  // namespace

namespace {

TEST(KaraokeThread, AModelThatCannotKeepUpGivesWayToTheCentre) {
    FakeNeighbours n;
    n.add_app("spotify.exe", "Brannock Speakers");
    KaraokeSettings s;
    s.app = "spotify.exe";
    s.model = "waveform";
    KaraokeLinks l = n.links();
    std::vector<std::string> opened;
    // Records the model asked for and opens the centre one in its place, so the test can run
    // "waveform" without its file.
    l.open_model = [&](const engine::dsp::karaoke::StemModelChoice& c) -> Result<engine::dsp::karaoke::OpenedStemModel> {
        opened.push_back(c.model);
        return engine::dsp::karaoke::open_stem_model(engine::dsp::karaoke::StemModelChoice{"center", c.provider, {}, 0});
    };
    auto k = karaoke_load_state(s, {}, std::make_shared<engine::dsp::karaoke::WorkerLink>(), l);
    ASSERT_TRUE(k->set_on(1));
    k->tick(0);
    engine::dsp::karaoke::WorkerReport r;
    r.model = "waveform";
    // Work time as a share of real time: 1.3 is shown as 130 % in the note.
    r.busy = 1.3f;
    r.fall_back = true;
    k->link()->write_report(r);
    // The report is first seen here, and the switch comes 1020 ms later, so the 3 s count from the
    // start of the run at 0 and not from the report.
    k->tick(2000);
    k->tick(3000);  // exactly 3 s: not yet
    EXPECT_EQ(opened.size(), 1u);
    k->tick(3020);
    ASSERT_EQ(opened, (std::vector<std::string>{"waveform", "center"}));
    const auto st = k->build_status().body;
    EXPECT_TRUE(st["on"]);
    EXPECT_EQ(st["note"], "waveform used 130 % of real time: it could not keep up, so the centre model runs instead.");
    EXPECT_EQ(k->settings().model, "waveform");  // the setting stays the user's choice
}

}  // namespace

namespace {

TEST(KaraokeScore, ASingerAtKnownPitchThroughTheMicFeed) {
    FakeNeighbours n;
    // The app already plays into the source, so nothing has to be moved.
    n.add_app("spotify.exe", "Brannock Speakers");
    KaraokeSettings s;
    s.app = "spotify.exe";
    auto k = make(n, s);
    ASSERT_TRUE(k->set_on(1));
    namespace kd = engine::dsp::karaoke;
    auto bus = kd::WorkerLink::bus_shared();
    const std::uint32_t served = bus ? bus->ack_run_id.load() : 0;
    // The current position in samples, 480 to a block.
    const std::uint64_t now = bus ? bus->blocks.load() * 480 : 0;
    // The separated vocal sings A4 around now; the singer sings A4 (440 Hz), then B4.
    for (std::uint64_t at = now > 4800 ? now - 4800 : 0; at <= now + 4800; at += 480) k->link()->push_melody(served, {at, 69.0f});
    auto sing = [&](double hz) {
        std::vector<float> voice(480);
        // The phase is kept between calls, so the change from A4 to B4 makes no jump in the wave
        // that could disturb the pitch detection.
        static double phase = 0;
        // Ten blocks of 480 samples are 100 ms of voice.
        for (int b = 0; b < 10; ++b) {
            for (auto& v : voice) {
                v = 0.4f * static_cast<float>(std::sin(phase));
                phase += 2 * std::numbers::pi * hz / 48000.0;
            }
            // The feed is a free function that takes no module, so it is the running karaoke that
            // picks this voice up.
            engine::feed_karaoke_mic(voice);
        }
    };
    sing(440.0);
    k->tick(0);
    auto o = k->overlay_snapshot();
    EXPECT_EQ(o.note, "A4");
    EXPECT_EQ(o.target, "A4");
    EXPECT_EQ(k->build_status().body["score"], 100.0);
    sing(493.88);
    k->tick(20);
    EXPECT_EQ(k->overlay_snapshot().note, "B4");
    // B4 is two semitones from the melody's A4, too far to count and no octave of it. One pass hit
    // and one missed give 50 %.
    EXPECT_NEAR(k->build_status().body["score"].get<double>(), 50.0, 1e-4);
    // A pass that finds no new block keeps the singer's last pitch rather than a gap.
    k->tick(40);
    EXPECT_EQ(k->overlay_snapshot().note, "B4");
    ASSERT_TRUE(k->set_on(0));
}

}  // namespace

namespace {

// The neural rows of the model list say whether the runtime loads; the centre one needs none.
TEST(KaraokeModels, NeuralRowsSayWhetherTheRuntimeLoads) {
    FakeNeighbours n;
    auto k = make(n, KaraokeSettings{});
    auto runtime = [&](const char* id) {
        // Kept in a local: looping straight over a member of the returned temporary would leave
        // the loop with a destroyed object.
        const auto status = k->build_status();
        for (const auto& m : status.body["models"])
            if (m["id"] == id) return m["runtime"].get<bool>();
        // An unknown id is reported without ending the test, so the lambda still has to return a
        // value.
        ADD_FAILURE() << "no model row " << id;
        return false;
    };
    ::setenv("ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so.1", 1);
    // Only a process that has not loaded the runtime yet can show it missing.
    if (!engine::voice::neural::ensure_onnx_runtime()) {
        EXPECT_TRUE(runtime("center"));
        EXPECT_FALSE(runtime("spleeter"));
        EXPECT_FALSE(runtime("waveform"));
    }
    // The rest runs just where a runtime file is present. The same module has to answer true now,
    // so a failed load must not be remembered once the path has changed.
    if (std::filesystem::exists(BNK_TEST_ORT)) {
        ::setenv("ORT_DYLIB_PATH", BNK_TEST_ORT, 1);
        EXPECT_TRUE(runtime("spleeter"));
        EXPECT_TRUE(runtime("waveform"));
    }
    ::unsetenv("ORT_DYLIB_PATH");
}

}  // namespace

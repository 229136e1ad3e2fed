// Starting and opening songs (requests, names and numbering), starting Sing mode for
// each kind of song, and putting back what it borrowed: in order, once, after a crash.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <numeric>

#include "fake_links.hpp"
#include "engine/waveform.hpp"
#include "replay/wav.hpp"
#include "sing/commands.hpp"
#include "sing/mode.hpp"
#include "support/log_capture.hpp"

namespace bnk::sing {
namespace {

using test_support::FakeSing;
using nlohmann::json;
namespace fs = std::filesystem;

StartRequest request(const json& v) {
    auto r = read_start_request(v);
    EXPECT_TRUE(r) << v.dump();
    return r.value_or(StartRequest{});
}

TEST(SingStart, RequestsAreReadStrictly) {
    for (const json& bad : {json{{"source", 3}}, json{{"removeVocals", "yes"}}, json{{"clickBpm", "120"}}, json("voice")}) {
        auto r = read_start_request(bad);
        EXPECT_FALSE(r) << bad.dump();
    }
    const auto r = request({{"source", "voice"}, {"clickBpm", nullptr}, {"other", 1}});
    EXPECT_EQ(r.source, "voice");
    EXPECT_FALSE(r.clickBpm);
}

TEST(SingStart, SourcesAndTheirChecks) {
    FakeSing f;
    const fs::path music = f.dir.path() / "Backing Track.mp3";
    std::ofstream(music) << "x";
    struct Case {
        json req;
        std::optional<std::string> error;
        std::string folder;
        bool removeVocals = false;
        std::optional<float> tempo;
    };
    const std::string stamp = song_date_text(*f.clock);
    const Case cases[] = {
        {{{"source", "App"}}, "Pick where the music comes from: an app, a music file or just your voice"},
        {json::object(), "Pick where the music comes from: an app, a music file or just your voice"},
        {{{"source", "voice"}, {"clickBpm", 39.9}}, "The click's tempo is 40..240 beats a minute"},
        {{{"source", "voice"}, {"clickBpm", 240.1}}, "The click's tempo is 40..240 beats a minute"},
        {{{"source", "file"}, {"file", f.dir.path().string()}}, "Pick a music file (WAV, MP3, FLAC, OGG or M4A)"},
        {{{"source", "app"}, {"app", "  "}}, "Pick the app that plays your song"},
        {{{"source", "voice"}, {"clickBpm", 40}, {"removeVocals", true}}, std::nullopt, "My song " + stamp, false, 40.0f},
        {{{"source", "file"}, {"file", music.string()}, {"clickBpm", 500}}, std::nullopt, "Backing Track", false, 500.0f},
        {{{"source", "app"}, {"app", "Spotify"}, {"removeVocals", false}}, std::nullopt, "Spotify song " + stamp, true},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard g(f.session->m);
            f.session->phase = kPhaseIdle;
        }
        auto r = sing_start_song(f.session, request(c.req));
        if (c.error) {
            ASSERT_FALSE(r) << c.req.dump();
            EXPECT_EQ(r.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(r) << c.req.dump() << ": " << r.error();
        ASSERT_TRUE(r->song);
        EXPECT_EQ(fs::path(r->song->folder).filename(), c.folder);
        EXPECT_EQ(r->song->project.name, c.folder);
        EXPECT_EQ(r->song->project.source.removeVocals, c.removeVocals);
        EXPECT_EQ(r->song->project.tempo, c.tempo);
        EXPECT_TRUE(sing_load_project(r->song->folder));
    }
    // The app as typed, lower-cased, and its label.
    auto app = sing_start_song(f.session, request({{"source", "app"}, {"app", "Spotify"}, {"name", "A"}}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->song->project.source.app, "spotify");
    EXPECT_EQ(app->song->project.source.appName, "Spotify");
    // Busy: nothing is made.
    {
        std::lock_guard g(f.session->m);
        f.session->phase = kPhaseRecording;
    }
    auto busy = sing_start_song(f.session, request({{"source", "voice"}, {"name", "Later"}}));
    EXPECT_EQ(busy.error(), "Finish or cancel what is running first");
    EXPECT_FALSE(fs::exists(f.base() / "Later"));
}

TEST(SingStart, NamesAndNumbering) {
    const std::string hundred(100, 'a');
    const std::pair<std::string, std::string> names[] = {
        {" . . .. ", "My song"},
        {"\x01\x02\x1f", "My song"},
        {"Recordings", "Recordings (song)"},
        {"replays", "replays (song)"},
        {hundred, std::string(80, 'a')},
        {"What? Now: yes", "What- Now- yes"},
        {"Tab\there\xC2\x85", "Tabhere"},
        {"Dots...", "Dots"},
        {"../up", "..-up"},
    };
    for (const auto& [typed, want] : names) EXPECT_EQ(song_folder_name(typed), want) << typed;

    FakeSing f;
    for (const char* want : {"N", "N 2", "N 3"}) {
        auto r = sing_start_song(f.session, request({{"source", "voice"}, {"name", "N"}}));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->song->project.name, want);
        EXPECT_EQ(sing_load_project(f.base() / want)->name, want);
    }
}

// A song whose project file cannot be written leaves nothing behind: the folder made for
// it goes again and no song opens. The file-size limit makes the write fail.
TEST(SingStart, AFailedSaveRemovesTheFolderItMade) {
    FakeSing f;
    ASSERT_TRUE(sing_start_song(f.session, request({{"source", "voice"}, {"name", "Kept"}})));
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = before;
    tiny.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    auto r = sing_start_song(f.session, request({{"source", "voice"}, {"name", "Lost"}}));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Could not write ")) << r.error();
    EXPECT_FALSE(fs::exists(f.base() / "Lost"));
    EXPECT_TRUE(fs::exists(f.base() / "Kept" / "project.json"));
    std::lock_guard g(f.session->m);
    ASSERT_TRUE(f.session->song);
    EXPECT_EQ(f.session->song->name, "Kept");
}

TEST(SingOpen, RefusedNamesQuoteTheArgument) {
    FakeSing f;
    f.saved_song("My song", "voice", {1});
    for (const char* bad : {"..", "a..b", "a/b", "C:x", "   ", "a\\b", ".", "x\x01"}) {
        auto r = sing_open_song(f.session, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "\"" + std::string(bad) + "\" is not a song");
    }
    auto missing = sing_open_song(f.session, "Nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (f.base() / "Nope").string() + " is not a Brannock song (no project.json)");
    // A song whose file is there but is not text: opening it says that, and nothing opens.
    fs::create_directories(f.base() / "Latin");
    std::ofstream(f.base() / "Latin" / "project.json") << "{\"name\": \"Caf\xE9\"}";
    auto unreadable = sing_open_song(f.session, "Latin");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), (f.base() / "Latin" / "project.json").string() + " does not parse (not UTF-8 text)");
    {
        std::lock_guard g(f.session->m);
        f.session->lastTake = 4;
        f.session->message = "old";
        f.session->notes = {"a note"};
    }
    auto r = sing_open_song(f.session, "  My song ");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->song->project.name, "My song");
    EXPECT_FALSE(r->lastTake);
    EXPECT_FALSE(r->error);
    EXPECT_TRUE(r->notes.empty());
    // Opening applies nothing: the next take starts Sing mode.
    EXPECT_FALSE(r->song->musicReady);
    EXPECT_TRUE(f.log.empty());
}

// Opening a song answers before its takes are read: their waveforms follow in a state
// of their own, and only the open song's go in. A song opened over one still being read
// keeps none of the first song's.
TEST(SingOpen, TakeWaveformsFollowTheOpenSong) {
    FakeSing f;
    std::mutex m;
    std::condition_variable cv;
    std::vector<json> states;
    f.session->set_event_sink([&](std::string_view, std::string payload) {
        std::lock_guard g(m);
        states.push_back(json::parse(payload));
        cv.notify_all();
    });
    // A mono vocal rising from 0 to `top`: its waveform tells whose it is.
    const auto vocal = [](const fs::path& file, float top) -> std::vector<float> {
        std::vector<float> s(48000);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = top * static_cast<float>(i) / static_cast<float>(s.size());
        auto w = replay::wav_create(file, 1);
        EXPECT_TRUE(w && replay::wav_write_samples(*w, s) && replay::wav_finish(std::move(*w))) << file;
        return s;
    };
    // Waits for a state whose song is `name` and has waveforms for `takes`.
    const auto wait_for_waveforms = [&](const std::string& name, std::vector<std::string> takes) -> json {
        std::unique_lock g(m);
        json found;
        cv.wait_for(g, std::chrono::seconds(30), [&] {
            for (const auto& st : states) {
                if (!st["song"].is_object() || st["song"]["name"] != name) continue;
                const json& w = st["song"]["waveforms"];
                if (std::all_of(takes.begin(), takes.end(), [&](const std::string& n) { return w.contains(n); })) {
                    found = w;
                    return true;
                }
            }
            return false;
        });
        return found;
    };

    const fs::path many = f.saved_song("Many", "voice", {1, 2, 3});
    const auto first = vocal(many / "Take 1.wav", 0.5f);
    const auto third = vocal(many / "Take 3.wav", 0.25f);  // take 2 has no file
    auto r = sing_open_song(f.session, "Many");
    ASSERT_TRUE(r) << r.error();
    const json w = wait_for_waveforms("Many", {"1", "3"});
    ASSERT_TRUE(w.is_object()) << "no state with the waveforms came";
    EXPECT_EQ(w["1"], json(engine::waveform_pairs(first)));
    EXPECT_EQ(w["3"], json(engine::waveform_pairs(third)));
    EXPECT_FALSE(w.contains("2"));

    // A song of many takes (one vocal under every name), then at once another song.
    std::vector<std::uint32_t> numbers(400);
    std::iota(numbers.begin(), numbers.end(), 1u);
    const fs::path big = f.saved_song("Big", "voice", numbers);
    (void)vocal(big / "Take 1.wav", 0.9f);
    for (std::uint32_t n = 2; n <= 400; ++n) fs::create_hard_link(big / "Take 1.wav", big / fmt::format("Take {}.wav", n));
    const fs::path small = f.saved_song("Small", "voice", {1});
    const auto own = vocal(small / "Take 1.wav", 0.1f);
    ASSERT_TRUE(sing_open_song(f.session, "Big"));
    ASSERT_TRUE(sing_open_song(f.session, "Small"));
    EXPECT_TRUE(wait_for_waveforms("Small", {"1"}).is_object());
    f.session->stop_waveforms();
    std::lock_guard g(f.session->m);
    EXPECT_EQ(f.session->take_waveforms, (TakeWaveforms{{1, engine::waveform_pairs(own)}}));
}

TEST(SingModeStart, EachKindOfSong) {
    struct Case {
        const char* name;
        json req;
        std::vector<std::string> want_logged;
        std::vector<std::string> not_logged;
    };
    const Case cases[] = {
        {"voice alone", {{"source", "voice"}}, {"set monitorFx.enabled=true"}, {"start speakers", "karaoke on"}},
        {"click",
         {{"source", "voice"}, {"clickBpm", 120}},
         {"karaoke source=\"file\"", "karaoke player.loopEndS=8.0", "karaoke player.loopOn=true", "karaoke on",
          "player pause", "player seek 0.0"},
         {"karaoke model=\"spleeter\""}},
        {"app without a label",
         {{"source", "app"}, {"app", "spotify"}},
         {"karaoke source=\"app\"", "karaoke app=\"spotify\"", "karaoke model=\"center\"", "karaoke on",
          "set music.analyser.listen=\"app:spotify\"", "set music.analyser.enabled=true"},
         {"player pause"}},
    };
    for (const auto& c : cases) {
        FakeSing f;
        f.speakers = false;
        auto r = sing_start_song(f.session, request(c.req));
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_TRUE(r->song->musicReady) << c.name;
        for (const auto& e : c.want_logged) EXPECT_TRUE(f.logged(e)) << c.name << ": " << e;
        for (const auto& e : c.not_logged) EXPECT_FALSE(f.logged(e)) << c.name << ": " << e;
    }
    // The click's file: 16 beats of 24 000 frames at 120, beats of 29 690 at 97.
    FakeSing f;
    f.speakers = false;
    auto click = sing_start_song(f.session, request({{"source", "voice"}, {"clickBpm", 120}, {"name", "C"}}));
    ASSERT_TRUE(click);
    auto reader = replay::wav_open_reader(f.base() / "C" / ".work" / "click 120.wav");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->total_frames(), 384000u);
    EXPECT_EQ(reader->channels, 2u);
    auto loop = write_click_track(f.dir.path(), 97.0f);
    ASSERT_TRUE(loop);
    EXPECT_EQ(replay::wav_open_reader(f.dir.path() / ".work" / "click 97.wav")->total_frames(), 16u * 29690u);
    // The speakers output was started for the music, once, with its note.
    EXPECT_EQ(click->notes, (std::vector<std::string>{"Started Brannock's speakers output so the music can play through it."}));
}

TEST(SingModeStart, NotesBorrowedValuesAndKaraokeOnOff) {
    FakeSing f;
    f.engine_running = false;
    f.karaoke_on = true;
    f.params["monitorFx.enabled"] = true;  // the user's own
    {
        std::lock_guard g(f.session->m);
        f.session->reverbMonitor = false;
    }
    const fs::path folder = f.saved_song("S", "app");
    f.open(folder);
    {
        std::lock_guard g(f.session->m);
        f.session->song->source.app = "spotify";
    }
    ASSERT_TRUE(start_sing_mode(*f.session));
    ASSERT_TRUE(start_sing_mode(*f.session));
    const SingState s = f.session->build_state();
    EXPECT_EQ(s.notes, (std::vector<std::string>{"Started your mic for you.",
                                                 "Taking the singer out of  with the centre model (download Spleeter on "
                                                 "the Karaoke page for a cleaner result)."}));
    EXPECT_EQ(f.count("start engine"), 1u);
    // Karaoke was on: off and on again; the flag kept.
    EXPECT_TRUE(f.logged("karaoke off"));
    EXPECT_TRUE(f.karaoke_on);
    std::lock_guard g(f.session->m);
    EXPECT_TRUE(f.session->karaoke_was_on);
    // Without the reverb the monitor effects end up off, the user's value kept once.
    EXPECT_EQ(f.params["monitorFx.enabled"], false);
    int kept = 0;
    for (const auto& [p, v] : f.session->engine_record)
        if (p == "monitorFx.enabled") {
            ++kept;
            EXPECT_EQ(v, true);
        }
    EXPECT_EQ(kept, 1);
}

TEST(SingModeStart, FailuresAreTheSongsMessage) {
    struct Case {
        const char* what;
        std::function<void(FakeSing&)> arrange;
        json req;
        std::string error;
    };
    const Case cases[] = {
        {"mic", [](FakeSing& f) { f.engine_running = false, f.refused.insert("engine"); }, {{"source", "voice"}},
         "Your mic could not start: no device"},
        {"karaoke", [](FakeSing& f) { f.karaoke_here = false; }, {{"source", "voice"}, {"clickBpm", 100}},
         "Karaoke is not running"},
        {"setting", [](FakeSing& f) { f.refused.insert("player.file"); }, {{"source", "voice"}, {"clickBpm", 100}},
         "player.file: refused"},
    };
    for (const auto& c : cases) {
        FakeSing f;
        c.arrange(f);
        auto r = sing_start_song(f.session, request(c.req));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error);
        const SingState s = f.session->build_state();
        ASSERT_TRUE(s.song) << c.what;  // the song stays open
        EXPECT_FALSE(s.song->musicReady);
        EXPECT_EQ(s.error, c.error);
    }
}

TEST(SingPutBack, EngineValuesInOrderOncePerPath) {
    FakeSing f;
    const auto record = [&](std::vector<std::pair<std::string, json>> r) {
        std::lock_guard g(f.session->m);
        f.session->engine_record = std::move(r);
    };
    record({{"monitorFx.enabled", true}, {"tune.enabled", false}});
    static constexpr std::string_view kTune[] = {"tune.enabled"};
    f.session->put_back_engine_params(kTune);
    EXPECT_EQ(f.log, (std::vector<std::string>{"set tune.enabled=false"}));
    {
        std::lock_guard g(f.session->m);
        ASSERT_EQ(f.session->engine_record.size(), 1u);
        EXPECT_EQ(f.session->engine_record[0].first, "monitorFx.enabled");
    }
    // Everything, last recorded first; a refused one is skipped and not tried again.
    f.log.clear();
    record({{"a", 1}, {"b", 2}, {"c", 3}});
    f.refused.insert("b");
    f.session->put_back_engine_params({});
    EXPECT_EQ(f.log, (std::vector<std::string>{"set c=3", "set b=2", "set a=1"}));
    f.log.clear();
    f.session->put_back_engine_params({});
    EXPECT_TRUE(f.log.empty());
    // A value already in place records nothing; the first replaced value stays.
    ASSERT_TRUE(f.session->change_engine_param("tune.speedMs", 80));
    ASSERT_TRUE(f.session->change_engine_param("tune.speedMs", 40));
    ASSERT_TRUE(f.session->change_engine_param("tune.speedMs", 30));
    std::lock_guard g(f.session->m);
    EXPECT_EQ(f.session->engine_record, (std::vector<std::pair<std::string, json>>{{"tune.speedMs", 80}}));
}

TEST(SingPutBack, KaraokeSettingsAndOnOff) {
    // Karaoke off before, on during: off after, with its eight settings back.
    FakeSing f;
    const KaraokeSnapshot before = f.karaoke;
    ASSERT_TRUE(sing_start_song(f.session, request({{"source", "voice"}, {"clickBpm", 90}})));
    EXPECT_TRUE(f.karaoke_on);
    EXPECT_NE(f.karaoke, before);
    f.session->put_back_changes();
    EXPECT_FALSE(f.karaoke_on);
    EXPECT_EQ(f.karaoke, before);
    EXPECT_FALSE(f.session->build_state().song->musicReady);
    // A loop start that is not finite goes back as null (refused by karaoke, logged, skipped).
    {
        std::lock_guard g(f.session->m);
        KaraokeSnapshot odd = before;
        odd.loopStartS = std::numeric_limits<float>::infinity();
        f.session->keep_karaoke_locked(odd, false);
    }
    f.log.clear();
    f.session->put_back_changes();
    EXPECT_TRUE(f.logged("karaoke player.loopStartS=null"));
    EXPECT_TRUE(f.logged("karaoke player.file=null"));
    // A song opened but never started: only engine values go back, karaoke untouched.
    f.log.clear();
    {
        std::lock_guard g(f.session->m);
        f.session->engine_record = {{"tune.enabled", false}};
    }
    f.session->put_back_changes();
    EXPECT_EQ(f.log, (std::vector<std::string>{"set tune.enabled=false"}));
    // After a take of an app song the backing is not touched; live tune goes back.
    const fs::path app = f.saved_song("App", "app");
    f.open(app);
    f.karaoke_on = true;
    f.log.clear();
    {
        std::lock_guard g(f.session->m);
        f.session->engine_record = {{"monitorFx.enabled", false}, {"music.key", 3}};
    }
    f.session->reset_after_take();
    EXPECT_EQ(f.log, (std::vector<std::string>{"set music.key=3"}));
}

TEST(SingPutBack, ValuesWrittenBeforeTheChangeComeBackAfterACrash) {
    FakeSing f;
    const fs::path file = f.dir.path() / "sing-putback.json";
    f.session->set_putback_file(file);
    // The first change reaches the file before the engine.
    f.refused.insert("tune.enabled");
    EXPECT_FALSE(f.session->change_engine_param("tune.enabled", true));
    EXPECT_FALSE(fs::exists(file));  // a refused change leaves nothing to put back
    ASSERT_TRUE(sing_start_song(f.session, request({{"source", "voice"}, {"clickBpm", 100}})));
    ASSERT_TRUE(fs::exists(file));
    const json saved = json::parse(std::ifstream(file));
    EXPECT_EQ(saved["karaoke"]["source"], "app");
    EXPECT_EQ(saved["karaoke"]["app"], "spotify");
    EXPECT_FALSE(saved["engine"].empty());

    // The program ends without putting anything back; the next start does.
    FakeSing next;
    next.params = f.params;
    next.karaoke = f.karaoke;
    next.session->set_putback_file(file);
    next.session->put_back_after_crash();
    EXPECT_EQ(next.params["monitorFx.enabled"], false);
    EXPECT_EQ(next.params["monitorFx.wetTo"], "output");
    EXPECT_EQ(next.karaoke.source, "app");
    EXPECT_EQ(next.karaoke.app, "spotify");
    EXPECT_FALSE(next.karaoke.loopOn);
    EXPECT_FALSE(next.karaoke_on);  // karaoke starts off; it is not switched on
    EXPECT_FALSE(fs::exists(file));
    // A normal put-back removes the file too.
    f.session->put_back_changes();
    EXPECT_FALSE(fs::exists(file));
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file in its one layout (keys in order, a loop point as the double of its float);
// after a crash every karaoke member goes back in put-back order, then the engine values,
// the last changed first. A name that is not UTF-8 is written with U+FFFD.
TEST(SingPutBack, TheFileKeepsItsLayoutAndPutsEveryMemberBack) {
    FakeSing f;
    const fs::path file = f.dir.path() / "sing-putback.json";
    f.session->set_putback_file(file);
    const KaraokeSnapshot snapshot{"file", std::nullopt, "center", true, true, 0.1f, 12.5f, std::string("/s/a.mp3")};
    {
        std::lock_guard g(f.session->m);
        f.session->engine_record = {{"tune.speedMs", 80}, {"music.scale", "major"}};
        f.session->keep_karaoke_locked(snapshot, true);
    }
    EXPECT_EQ(file_text(file),
              "{\n  \"engine\": [\n    {\n      \"path\": \"tune.speedMs\",\n      \"value\": 80\n    },\n"
              "    {\n      \"path\": \"music.scale\",\n      \"value\": \"major\"\n    }\n  ],\n"
              "  \"karaoke\": {\n    \"app\": null,\n    \"file\": \"/s/a.mp3\",\n    \"loopEndS\": 12.5,\n"
              "    \"loopOn\": true,\n    \"loopStartS\": 0.10000000149011612,\n    \"model\": \"center\",\n"
              "    \"removeVocals\": true,\n    \"source\": \"file\"\n  },\n  \"karaokeWasOn\": true\n}");

    FakeSing next;
    next.session->set_putback_file(file);
    next.session->put_back_after_crash();
    EXPECT_EQ(next.karaoke, snapshot);
    EXPECT_EQ(next.log, (std::vector<std::string>{
                            R"(karaoke source="file")", "karaoke app=null", R"(karaoke model="center")",
                            "karaoke player.removeVocals=true", "karaoke player.loopOn=true",
                            "karaoke player.loopStartS=0.10000000149011612", "karaoke player.loopEndS=12.5",
                            R"(karaoke player.file="/s/a.mp3")", R"(set music.scale="major")", "set tune.speedMs=80"}));
    EXPECT_FALSE(fs::exists(file));

    {
        std::lock_guard g(f.session->m);
        f.session->karaoke_snapshot.reset();
        f.session->keep_karaoke_locked({"file", std::string("sp\xe2\x82"), "m", false, false, 0, 0, std::nullopt}, false);
    }
    EXPECT_NE(file_text(file).find("\"app\": \"sp\xef\xbf\xbd\","), std::string::npos) << file_text(file);
}

// A start after a crash reads the file leniently: an engine entry without a text path is
// skipped, a missing value or karaoke member goes back as null, a text that breaks off
// keeps its complete entries (a record it broke off in is dropped), bytes that are not
// UTF-8 read as U+FFFD, and anything that is no object puts nothing back. A whole file
// goes; a damaged one is kept beside itself, byte for byte, with a warning that names
// what did not read (an empty one has nothing to keep).
TEST(SingPutBack, WhatACrashLeftIsPutBackAsFarAsItReadsAndKeptWhenDamaged) {
    const std::string karaoke_without_file =
        R"({"source":"app","app":"x","model":"m","removeVocals":false,"loopOn":false,"loopStartS":1,"loopEndS":2})";
    const std::vector<std::string> karaoke_back = {
        R"(karaoke source="app")", R"(karaoke app="x")", R"(karaoke model="m")", "karaoke player.removeVocals=false",
        "karaoke player.loopOn=false", "karaoke player.loopStartS=1", "karaoke player.loopEndS=2",
        "karaoke player.file=null"};
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> back;
        const char* damage;  // named in the warning; null for a whole file
        bool kept;
    } cases[] = {
        {"whole", R"({"engine":[{"path":"a","value":1},{"path":"b","value":"x"}],"karaokeWasOn":true})",
         {R"(set b="x")", "set a=1"}, nullptr, false},
        {"entries", R"({"engine":[{"path":"a","value":1},{"value":2},{"path":3,"value":4},7,["b",5],{"path":"b"}]})",
         {"set b=null", "set a=1"}, "engine[1], engine[2], engine[3], engine[4]", true},
        {"wrong kinds", R"({"engine":{"path":"a","value":1},"karaoke":[1],"karaokeWasOn":"yes"})", {}, "engine, karaoke",
         true},
        {"karaoke member missing", R"({"karaoke":)" + karaoke_without_file + "}", karaoke_back, "karaoke", true},
        {"not an object", R"([{"path":"a","value":1}])", {}, "it holds no JSON object", true},
        {"broken off at the end", R"({"engine":[{"path":"a","value":1}])", {"set a=1"}, "it is not whole JSON", true},
        {"broken off in an entry", R"({"engine":[{"path":"a","value":1},{"path":"b","value":12)", {"set a=1"},
         "it is not whole JSON", true},
        {"broken off in karaoke", R"({"engine":[{"path":"a","value":1}],"karaoke":{"source":"app","app":"x")",
         {"set a=1"}, "it is not whole JSON", true},
        {"broken off in a value", R"({"engine":[{"path":"a","value":1},{"path":"b","value":[1,{"c":)", {"set a=1"},
         "it is not whole JSON", true},
        {"not UTF-8", "{\"engine\":[{\"path\":\"a\xff\",\"value\":1},{\"path\":\"b\",\"value\":2}]}",
         {"set b=2", "set a\xef\xbf\xbd=1"}, "text that is not UTF-8", true},
        {"not JSON", "sing mode was here", {}, "it is not whole JSON", true},
        {"empty", "", {}, "it is empty", false},
        // Objects its writer never writes, and null: no put-back, kept all the same.
        {"null", "null", {}, "it holds no JSON object", true},
        {"a settings object", R"({"theme":"dark","volume":0.5})", {}, "theme, volume", true},
        {"a long text member", "{\"notes\":\"" + std::string(100000, 'x') + "\"}", {}, "notes", true},
        {"a member written twice", R"({"engine":[{"path":"a","value":1}],"engine":[{"path":"b","value":2}]})",
         {"set b=2"}, "duplicate field `engine` at line 1 column 43", true},
    };
    test::capture_logs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSing f;
        const fs::path file = f.dir.path() / "sing-putback.json";
        std::ofstream(file, std::ios::binary) << c.text;
        f.session->set_putback_file(file);
        test::capture_logs();
        f.session->put_back_after_crash();
        EXPECT_EQ(f.log, c.back);
        EXPECT_FALSE(fs::exists(file));
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(f.dir.path()))
            if (e.path().filename().string().starts_with("sing-putback.json.corrupt-")) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(file_text(kept[0]), c.text);
        }
        std::vector<std::string> warnings;
        for (const auto& l : test::logged())
            if (l.level == "WARN" && l.target == kSingLog) warnings.push_back(l.message);
        if (!c.damage) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(std::string("was damaged (") + c.damage + ")"), std::string::npos) << warnings[0];
        if (c.kept) {
            EXPECT_NE(warnings[0].find("kept as " + kept[0].filename().string()), std::string::npos) << warnings[0];
        }
    }
}

// A file of many bad entries gives one short line, however many: a few named, the rest
// counted.
TEST(SingPutBack, ManyBadEntriesGiveOneShortWarning) {
    FakeSing f;
    const fs::path file = f.dir.path() / "sing-putback.json";
    std::string text = R"({"engine":[{"path":"a","value":1})";
    for (int i = 0; i < 20000; ++i) text += ",7";
    text += R"(],"later":1})";
    std::ofstream(file, std::ios::binary) << text;
    f.session->set_putback_file(file);
    test::capture_logs();
    f.session->put_back_after_crash();
    EXPECT_EQ(f.log, std::vector<std::string>{"set a=1"});
    std::vector<std::string> warnings;
    std::size_t bytes = 0;
    for (const auto& l : test::logged()) {
        bytes += l.message.size();
        if (l.level == "WARN") warnings.push_back(l.message);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("(later, engine[1], engine[2], engine[3], engine[4] and 19996 more)"), std::string::npos)
        << warnings[0];
    EXPECT_LT(warnings[0].size(), 1000u);
    EXPECT_LT(bytes, 2000u);
}

TEST(SingPutBack, KaraokeAloneLeavesNoFileOnceItIsBack) {
    // Reverb monitor off and the monitor already off: only karaoke's settings are borrowed.
    FakeSing f;
    const fs::path file = f.dir.path() / "sing-putback.json";
    f.session->set_putback_file(file);
    ASSERT_TRUE(sing_set_value(f.session, "reverbMonitor", false));
    ASSERT_TRUE(sing_start_song(f.session, request({{"source", "voice"}, {"clickBpm", 100}})));
    {
        std::lock_guard g(f.session->m);
        EXPECT_TRUE(f.session->engine_record.empty());
    }
    ASSERT_TRUE(fs::exists(file));
    f.session->put_back_changes();
    EXPECT_EQ(f.karaoke.source, "app");
    // A file left here would put these settings back again at the next start, over
    // whatever the user chose meanwhile.
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace bnk::sing

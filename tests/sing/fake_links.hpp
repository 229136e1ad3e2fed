/*
 * Builds a SingSession whose SingLinks are lambdas over plain fields, so a test sets a field,
 * calls sing code and reads back the fields and the log. Calls that change something write their
 * log entry first and then act or refuse. The links capture the object by pointer and read its
 * fields at call time, so a change made after construction counts from the next call. A test
 * usually writes a project with saved_song, loads it into the session with open, and then runs
 * commands on the session.
 */
#pragma once
// Sing mode over fake neighbours: engine parameters in a map, karaoke's replaced settings
// and its on/off, the backing player's steps, a real job queue and a recorded playback,
// each call written to a log the tests read.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "harness.hpp"
#include "platform/sim/sim_clock.hpp"
#include "sing/commands.hpp"
#include "sing/session.hpp"

namespace bnk::sing::test_support {

namespace fs = std::filesystem;
using nlohmann::json;

// The links hold a raw pointer to this object, so it has to stay in place for as long as anything
// can still call them.
struct FakeSing {
    test::TempDir dir;
    // Shared by the job queue and the session, so both see the same simulated time. It must stay
    // declared above queue, whose initializer uses it.
    std::shared_ptr<platform::sim::SimClock> clock = std::make_shared<platform::sim::SimClock>();
    std::map<std::string, json> params{{"monitorFx.enabled", false},  {"monitorFx.wetTo", "output"},
                                       {"monitorFx.reverb.enabled", false}, {"tune.enabled", false},
                                       {"tune.speedMs", 80},          {"music.key", 0},
                                       {"music.scale", "major"},      {"music.source", "auto"},
                                       {"music.analyser.listen", "off"}, {"music.analyser.enabled", false}};
    // One set serves three links: set_param and karaoke_apply look up the path they are given, and
    // start_engine looks up the word "engine".
    std::set<std::string> refused;  // engine or karaoke paths whose change is refused
    bool engine_running = true;
    bool speakers = true;
    bool karaoke_here = true;
    bool karaoke_on = false;
    bool spleeter = false;
    KaraokeSnapshot karaoke{"app", std::string("spotify"), "center", false, false, 0.0f, 0.0f, std::nullopt};
    std::shared_ptr<takes::JobQueue> queue = takes::JobQueue::create(clock);
    bool with_queue = true;
    std::optional<std::string> key;
    // What the playback link was handed, and the controls of the playbacks.
    std::mutex play_m;
    // One inner list per playback, holding the gains of the tracks passed as `after`; the same
    // index in controls is that playback's control. Hold play_m to read either while a playback
    // may still be running.
    std::vector<std::vector<float>> gains;
    std::vector<std::shared_ptr<engine::PlaybackControl>> controls;
    std::vector<std::string> log;
    // Declared last, so it is released before the fields its links reach into.
    std::shared_ptr<SingSession> session;

    FakeSing() {
        SingLinks l;
        l.engine = [this] {
            return std::optional<EngineView>(EngineView{engine_running, std::string("Mic"), std::string("Phones")});
        };
        l.songs_folder = [this] { return Result<fs::path>(dir.path() / "Music" / "Brannock"); };
        // A path that is not in the map reads as nullopt, which differs from a stored JSON null.
        l.read_param = [this](std::string_view p) -> std::optional<json> {
            auto it = params.find(std::string(p));
            if (it == params.end()) return std::nullopt;
            return it->second;
        };
        // A refused change is logged but leaves the map alone: with "tune.speedMs" refused,
        // setting 40 logs "set tune.speedMs=40" and the value stays 80. Text values keep their
        // JSON quotes in the log, as in set music.scale="minor". An unknown path is accepted and
        // added.
        l.set_param = [this](std::string_view p, const json& v) -> Status {
            log.push_back("set " + std::string(p) + "=" + v.dump());
            if (refused.count(std::string(p))) return fail(std::string(p) + ": refused");
            params[std::string(p)] = v;
            return {};
        };
        l.start_engine = [this]() -> Status {
            log.push_back("start engine");
            if (refused.count("engine")) return fail("no device");
            engine_running = true;
            return {};
        };
        l.speakers_running = [this] { return speakers; };
        l.start_speakers = [this]() -> Status {
            log.push_back("start speakers");
            speakers = true;
            return {};
        };
        l.karaoke_settings = [this]() -> std::optional<KaraokeSnapshot> {
            if (!karaoke_here) return std::nullopt;
            return karaoke;
        };
        l.karaoke_on = [this] { return karaoke_on; };
        l.karaoke_set_on = [this](bool on) -> Status {
            log.push_back(on ? "karaoke on" : "karaoke off");
            karaoke_on = on;
            return {};
        };
        // A path matched by no branch is logged and succeeds without changing the snapshot.
        l.karaoke_apply = [this](std::string_view p, const json& v) -> Status {
            log.push_back("karaoke " + std::string(p) + "=" + v.dump());
            const std::string path(p);
            if (refused.count(path)) return fail(path + ": refused");
            // For the optional fields, any value that is not a string, such as null, clears the
            // field.
            const auto text = [&]() -> std::optional<std::string> {
                return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
            };
            if (path == "source") karaoke.source = v.get<std::string>();
            else if (path == "app") karaoke.app = text();
            else if (path == "model") karaoke.model = v.get<std::string>();
            else if (path == "player.removeVocals") karaoke.removeVocals = v.get<bool>();
            else if (path == "player.loopOn") karaoke.loopOn = v.get<bool>();
            else if (path == "player.file") karaoke.file = text();
            else if (path == "player.loopStartS" || path == "player.loopEndS") {
                if (!v.is_number()) return fail(path + " must be a number");
                (path == "player.loopStartS" ? karaoke.loopStartS : karaoke.loopEndS) = v.get<float>();
            }
            return {};
        };
        l.spleeter_ready = [this] { return spleeter; };
        // The position is added whenever one is given, zero included: 12.5 ends the entry with "
        // 12.5" and 0 with " 0.0".
        l.player_control = [this](std::string_view op, std::optional<double> at) -> Status {
            log.push_back("player " + std::string(op) + (at ? " " + json(*at).dump() : ""));
            return {};
        };
        l.job_queue = [this] { return with_queue ? queue : nullptr; };
        l.ai_key = [this] { return key; };
        l.preview_output = [] { return Result<std::string>(std::string("Phones")); };
        l.play = [this](const std::string&, std::vector<engine::PlaybackTrack> after, std::vector<engine::PlaybackTrack>,
                        std::shared_ptr<engine::PlaybackControl> control, std::function<void(std::string_view)> on_end) {
            {
                // The lock ends with this block, before on_end runs, so a callback that needs
                // play_m cannot deadlock.
                std::lock_guard g(play_m);
                std::vector<float> g2;
                for (const auto& t : after) g2.push_back(t.gain);
                gains.push_back(std::move(g2));
                controls.push_back(control);
            }
            // Reports the end before the link returns, so a fake playback takes no device time.
            on_end(engine::kPlaybackDone);
        };
        l.show_folder = [this](const fs::path& f) -> Status {
            log.push_back("show " + f.filename().string());
            return {};
        };
        session = std::make_shared<SingSession>(std::move(l), clock);
    }
    // A playback runs the play link above, which writes into this object, on a thread of
    // its own: none may outlive it (a late one locked the destroyed play_m in the next test).
    ~FakeSing() {
        join_play_threads(true);
        queue->stop();
    }

    fs::path base() const { return dir.path() / "Music" / "Brannock"; }
    // A saved song folder with takes 1..n of `seconds` each.
    fs::path saved_song(const std::string& name, const std::string& kind, std::vector<std::uint32_t> takes = {},
                        float peak_db = -12.0f) {
        const fs::path folder = base() / name;
        fs::create_directories(folder);
        Project p;
        p.name = name;
        p.source.kind = kind;
        // The list gives the take numbers themselves: {1, 3} makes entries for "Take 1.wav" and
        // "Take 3.wav". Only the project entries are made here; a test that needs audio writes it
        // itself.
        for (auto n : takes) {
            Take t;
            t.n = n;
            t.vocal = "Take " + std::to_string(n) + ".wav";
            t.peakDb = peak_db;
            p.takes.push_back(t);
        }
        EXPECT_TRUE(save_project(folder, p));
        return folder;
    }
    void open(const fs::path& folder) {
        auto p = sing_load_project(folder);
        // A failed load returns from this helper only; the test carries on with no newly opened
        // song.
        ASSERT_TRUE(p);
        std::lock_guard g(session->m);
        session->open_song_locked(folder, *p);
    }
    bool logged(const std::string& entry) const { return std::find(log.begin(), log.end(), entry) != log.end(); }
    // Matches by prefix, so "set " counts every attempted parameter change, refused ones included.
    std::size_t count(const std::string& prefix) const {
        return static_cast<std::size_t>(
            std::count_if(log.begin(), log.end(), [&](const std::string& e) { return e.starts_with(prefix); }));
    }
};

}  // namespace bnk::sing::test_support

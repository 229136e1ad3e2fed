// The Sing state: readiness checks, the recording view, both JSON forms, the pacing of
// "sing:state" and filling in a song's key and tempo.
#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"
#include "platform/audio.hpp"
#include "platform/sim/sim_clock.hpp"
#include "sing/session.hpp"

namespace bnk::sing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ff = platform::form_factor;

struct Fixture {
    std::shared_ptr<platform::sim::SimClock> clock = std::make_shared<platform::sim::SimClock>();
    std::optional<EngineView> engine = EngineView{true, std::string("USB Mic"), std::string("Phones")};
    std::optional<std::string> speakers_out;
    std::map<std::string, std::uint32_t> endpoints{{"Phones", ff::Headphones}};
    std::vector<std::string> events;
    // Declared last so that it is released first, while the fields its callbacks read through this
    // still exist.
    std::shared_ptr<SingSession> session;

    Fixture() {
        SingLinks l;
        l.engine = [this] { return engine; };
        l.speakers_output = [this] { return speakers_out; };
        l.listening_device = [] { return Result<std::string>(std::string("Desk Speakers")); };
        // A name absent from endpoints yields nullopt, which is how the tests model a device whose
        // kind cannot be determined.
        l.find_render = [this](const std::string& name) -> std::optional<RenderEndpoint> {
            auto it = endpoints.find(name);
            if (it == endpoints.end()) return std::nullopt;
            return RenderEndpoint{name, it->second};
        };
        // The clock is shared with the fixture, so advancing it moves the session's time without
        // any real waiting.
        session = std::make_shared<SingSession>(std::move(l), clock);
    }
    void sink() {
        session->set_event_sink([this](std::string_view e, std::string payload) {
            // Stored as the event name, one space, then the payload; the ordering test splits at
            // that first space.
            events.push_back(std::string(e) + " " + payload);
        });
    }
    void open(const std::string& kind) {
        Project p;
        p.name = "Song";
        p.source.kind = kind;
        // open_song_locked expects the caller to hold the session's mutex, so the lock is taken
        // before the call and held until it returns.
        std::lock_guard g(session->m);
        session->open_song_locked("/music/Song", p);
    }
};

TEST(SingState, NothingOpenRightAfterStartUp) {
    Fixture f;
    const SingState s = f.session->build_state();
    EXPECT_FALSE(s.song);
    EXPECT_EQ(s.mic.state, "ok");
    EXPECT_EQ(s.mic.title, "Mic: USB Mic");
    EXPECT_EQ(s.headphones.title, "Headphones: Phones");  // the engine's monitor device first
    EXPECT_EQ(s.music.state, "unknown");
    EXPECT_EQ(s.music.title, "No song picked yet");
    // Being const matters: operator[] on a mutable json would add a missing key as null, and the
    // null checks below would then pass for a key that was never written.
    const json v = s.to_value();
    for (const char* k : {"song", "recording", "lastTake", "job", "playing", "copyright", "error"})
        EXPECT_TRUE(v[k].is_null()) << k;
    EXPECT_TRUE(v["ready"]["level"].is_null());
    EXPECT_TRUE(v["ready"]["mic"]["fix"].is_null());
    EXPECT_EQ(v["styles"].size(), 7u);
    EXPECT_EQ(v["styles"][2], (json{{"id", "rnb"}, {"label", "R&B"}}));
    EXPECT_EQ(v["notes"], json::array());
    EXPECT_TRUE(v["reverbMonitor"]);
    EXPECT_FALSE(v["pitchHelp"]);
    const std::string text = s.write_json();
    EXPECT_TRUE(text.starts_with("{\"song\":null,\"ready\":{\"mic\":")) << text;
    EXPECT_TRUE(text.ends_with(",\"error\":null,\"seq\":1}")) << text;
    EXPECT_TRUE(v.dump().starts_with("{\"copyright\":null,\"error\":null,\"hasAiKey\":false"));
}

TEST(SingState, ChecksByDeviceAndSong) {
    struct Case {
        const char* kind;  // "" for no song
        // No value means the endpoint lookup finds nothing, unlike ff::Unknown, where the device
        // is found but its kind is not known.
        std::optional<std::uint32_t> form;
        const char* state;
        const char* title;
        bool fix;
    };
    const Case cases[] = {
        {"voice", ff::Speakers, "ok", "Playing on Out", false},
        {"app", ff::Speakers, "warn", "Out look like speakers", true},
        {"", ff::Speakers, "warn", "Out look like speakers", true},
        {"file", ff::Headset, "ok", "Headphones: Out", false},
        {"file", ff::Unknown, "unknown", "Playing on Out", true},
        {"file", std::nullopt, "unknown", "Headphones: not sure what you are listening on", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.form.value_or(99)));
        Fixture f;
        // The monitor device and the speakers output get the same name, so the expected title does
        // not depend on which of them is consulted.
        f.engine->monitorDevice = "Out";
        f.speakers_out = "Out";
        f.endpoints.clear();
        if (c.form) f.endpoints["Out"] = *c.form;
        // An empty kind leaves the session with no song open.
        if (*c.kind) f.open(c.kind);
        const SingState s = f.session->build_state();
        EXPECT_EQ(s.headphones.state, c.state);
        EXPECT_EQ(s.headphones.title, c.title);
        EXPECT_EQ(s.headphones.fix.has_value(), c.fix);
    }
    Fixture f;
    f.open("app");
    // With the engine stopped its monitor device no longer counts: Phones is still a known
    // endpoint, yet the headphones title below is the unsure one.
    f.engine->running = false;
    SingState s = f.session->build_state();
    EXPECT_EQ(s.mic.state, "warn");
    EXPECT_EQ(s.mic.title, "Mic: USB Mic (not started yet)");
    EXPECT_EQ(s.copyright, std::string(kCopyrightNotice));
    EXPECT_EQ(s.music.state, "warn");
    // No speakers output named: the diagnostics' listening device.
    EXPECT_EQ(s.headphones.title, "Headphones: not sure what you are listening on");
    // Giving the listening device a known kind is enough to turn the unsure title into the
    // speakers warning.
    f.endpoints["Desk Speakers"] = ff::Speakers;
    EXPECT_EQ(f.session->build_state().headphones.title, "Desk Speakers look like speakers");
    f.session->applied = true;
    EXPECT_EQ(f.session->build_state().music.title, "Music is ready");
    // The engine is still stopped here, so this also shows that a missing input device outranks
    // the not-started warning.
    f.engine->inputDevice.reset();
    s = f.session->build_state();
    EXPECT_EQ(s.mic.state, "bad");
    EXPECT_EQ(s.mic.fix, "Plug in your mic, then pick it in Audio setup.");
    f.open("voice");
    EXPECT_EQ(f.session->build_state().music.title, "Just your voice");
}

TEST(SingState, RecordingViewAndPlayback) {
    Fixture f;
    {
        std::lock_guard g(f.session->m);
        f.session->arm_take_locked(4);
    }
    // The steps add up to 0, 1.2, 2.9 and 3.5 s after arming. The count drops by one each second
    // from 3 and stays at 1 after the third second, until the phase changes.
    const std::pair<std::chrono::milliseconds, int> counts[] = {{0ms, 3}, {1200ms, 2}, {1700ms, 1}, {600ms, 1}};
    for (auto [step, count] : counts) {
        f.clock->advance(step);
        const auto r = f.session->build_state().recording;
        ASSERT_TRUE(r);
        EXPECT_EQ(r->phase, "countIn");
        EXPECT_EQ(r->count, count);
        EXPECT_EQ(r->elapsedS, 0.0f);
        EXPECT_EQ(r->take, 4u);
    }
    f.session->phase = kPhaseRecording;
    // Elapsed time is counted from phase_start, so it is reset along with the phase; otherwise the
    // count-in would be included in the 1.5 s.
    f.session->phase_start = f.clock->steady_now();
    f.clock->advance(1500ms);
    // The limit is exclusive: -2.9 is too loud, -3.0 is not.
    f.session->input_level = -2.9f;
    auto r = f.session->build_state().recording;
    EXPECT_EQ(r->elapsedS, 1.5f);
    EXPECT_TRUE(r->tooLoud);
    f.session->input_level = -3.0f;
    EXPECT_FALSE(f.session->build_state().recording->tooLoud);
    // The input level is still -3.0, but a finishing take reports the fixed -100 instead of the
    // live level.
    f.session->phase = kPhaseFinishing;
    r = f.session->build_state().recording;
    EXPECT_EQ(r->phase, "finishing");
    EXPECT_EQ(r->levelDb, -100.0f);
    EXPECT_FALSE(r->tooLoud);

    auto h = std::make_shared<Playback>();
    // Length and position are turned into seconds at 48000 a second, giving 2.0 s and 1.0 s.
    h->length = 96000;
    h->position = 48000;
    f.session->player = PlayerSlot{"take", false, h};
    const auto p = f.session->build_state().playing;
    ASSERT_TRUE(p);
    EXPECT_EQ(p->positionS, 1.0f);
    EXPECT_EQ(p->durationS, 2.0f);
    EXPECT_TRUE(p->playing);

    f.session->input_level = -12.3f;
    // Back to recording, since the finishing phase would hide the level that is checked next.
    f.session->phase = kPhaseRecording;
    const SingState s = f.session->build_state();
    EXPECT_NE(s.write_json().find("\"levelDb\":-12.3,"), std::string::npos);
    // write_json prints the float in its short form, while the json object holds it widened to
    // double, which exposes the digits of the nearest float to -12.3.
    EXPECT_EQ(s.to_value()["recording"]["levelDb"].dump(), "-12.300000190734863");
}

TEST(SingState, EmissionsArePaced) {
    Fixture f;
    f.session->emit_state(true);
    // Even a forced emit is dropped without a sink, and it does not count as sent: the first
    // unforced emit after sink() still goes out.
    EXPECT_TRUE(f.events.empty());  // no sink yet
    f.sink();
    f.session->emit_state(false);
    f.session->emit_state(false);
    EXPECT_EQ(f.events.size(), 1u);  // the same state once
    f.session->add_note("one");
    f.clock->advance(50ms);
    f.session->emit_state(false);
    EXPECT_EQ(f.events.size(), 1u);  // changed, but within 125 ms
    // Now 130 ms after the last event, past the 125 ms limit, so the waiting change can leave.
    f.clock->advance(80ms);
    f.session->emit_state(false);
    EXPECT_EQ(f.events.size(), 2u);
    EXPECT_NE(f.events.back().find("\"notes\":[\"one\"]"), std::string::npos);
    // Forcing skips both the pacing and the comparison with the last state; the clock has not
    // moved since the previous event.
    f.session->emit_state(true);
    EXPECT_EQ(f.events.size(), 3u);  // forced, unchanged
    EXPECT_TRUE(f.events.back().starts_with("sing:state {\"copyright\":null"));
    // A note that is already present is not added a second time.
    f.session->add_note("one");
    EXPECT_EQ(f.session->notes.size(), 1u);
}

// The recorder's pace, a finishing take and the commands emit from their own threads; a
// state built earlier must never go out after a later one.
TEST(SingState, EventsLeaveInTheOrderTheyWereBuilt) {
    Fixture f;
    f.sink();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&f, t] {
            // Threads 0 and 2 force every emit, the other two every third, so forced and paced
            // emits compete. The sink appends to events without a lock, so the session has to call
            // it one at a time.
            for (int i = 0; i < 200; ++i) f.session->emit_state(t % 2 == 0 || i % 3 == 0);
        });
    // All threads must be finished before events is read.
    for (auto& t : threads) t.join();
    ASSERT_FALSE(f.events.empty());
    std::uint64_t last = 0;
    for (const auto& e : f.events) {
        const auto seq = json::parse(e.substr(e.find(' ') + 1)).at("seq").get<std::uint64_t>();
        // Strictly increasing, but gaps are allowed.
        EXPECT_GT(seq, last);
        last = seq;
    }
}

TEST(SingState, FillsKeyAndTempoOnlyWhereMissing) {
    // The cases share one folder, so each save replaces the project file of the case before.
    test::TempDir dir;
    struct Case {
        const char* kind;
        std::optional<SongKey> existing;
        std::optional<float> want_tempo;
        bool want_key_from_karaoke;
    };
    const SongKey detected{9, "minor", "A minor", "file"};
    const SongKey mine{0, "major", "C major", "music"};
    const Case cases[] = {
        {"file", std::nullopt, 128.0f, true},
        {"app", std::nullopt, 99.9f, true},
        {"voice", std::nullopt, std::nullopt, false},
        {"file", mine, 128.0f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        SingLinks l;
        l.karaoke_facts = [&] { return KaraokeFacts{detected, 127.96f}; };
        l.music_tempo = [] { return std::optional<float>(99.94f); };
        auto s = std::make_shared<SingSession>(std::move(l), std::make_shared<platform::sim::SimClock>());
        Project p;
        p.source.kind = c.kind;
        p.key = c.existing;
        {
            // The inner block releases the lock before fill_key_and_tempo is called.
            std::lock_guard g(s->m);
            s->open_song_locked(dir.path(), p);
        }
        s->fill_key_and_tempo();
        // Loaded from disk, so the saved file is checked and not just the session's memory.
        auto saved = sing_load_project(dir.path());
        ASSERT_TRUE(saved);  // saved also when nothing was filled in
        EXPECT_EQ(saved->tempo, c.want_tempo);
        EXPECT_EQ(saved->key, c.want_key_from_karaoke ? std::optional<SongKey>(detected) : c.existing);
    }
}

TEST(SingState, StatusPathsOfThePayload) {
    Fixture f;
    f.open("voice");
    f.session->song->takes.push_back(Take{1, "Take 1.wav"});
    f.session->lastTake = 1;
    f.session->job_view = JobView{5, "running", 0.456f, "Tuning", std::nullopt};
    const json paths = sing_status_paths(f.session->build_state().to_value());
    // Compares the whole object, so an extra or missing member fails too. Takes is reduced to a
    // count, and progress is rounded to two decimals, 0.456 to 0.46.
    EXPECT_EQ(paths, (json{{"song", "Song"}, {"takes", 1}, {"key", nullptr}, {"recording", nullptr}, {"elapsedS", nullptr},
                           {"tooLoud", nullptr}, {"lastTake", 1},
                           {"job", {{"state", "running"}, {"progress", 0.46}, {"step", "Tuning"}}},
                           {"finished", false}, {"engine", nullptr}, {"error", nullptr}}));
    // Nothing open.
    const json none = sing_status_paths(Fixture().session->build_state().to_value());
    EXPECT_TRUE(none["song"].is_null());
    EXPECT_EQ(none["takes"], 0);
    EXPECT_FALSE(none["finished"]);
    EXPECT_TRUE(none["job"].is_null());
}

TEST(SingState, StatusPathsEdgeValues) {
    struct Case {
        json payload;
        const char* member;
        json want;
    };
    // Elapsed time is rounded to one decimal with halves away from zero: 12.25 gives 12.3 and
    // -0.25 gives -0.3. Values of the wrong type become null, or 0 for takes, instead of throwing.
    // A job that is not an object still yields its three members as null, and an empty lastRender
    // already counts as finished.
    const Case cases[] = {
        {{{"recording", {{"elapsedS", 12.34}}}}, "elapsedS", 12.3},
        {{{"recording", {{"elapsedS", 12.25}}}}, "elapsedS", 12.3},
        {{{"recording", {{"elapsedS", -0.25}}}}, "elapsedS", -0.3},
        {{{"recording", {{"elapsedS", "12"}}}}, "elapsedS", nullptr},
        {{{"job", {{"progress", "half"}}}}, "job", {{"state", nullptr}, {"progress", nullptr}, {"step", nullptr}}},
        {{{"job", 5}}, "job", {{"state", nullptr}, {"progress", nullptr}, {"step", nullptr}}},
        {{{"song", {{"lastRender", json::object()}}}}, "finished", true},
        {{{"song", {{"lastRender", json::object()}}}}, "engine", nullptr},
        {{{"song", {{"lastRender", {{"engine", "ai"}}}}}}, "engine", "ai"},
        {{{"song", {{"takes", "three"}}}}, "takes", 0},
        {{{"song", nullptr}}, "song", nullptr},
        {json::array(), "takes", 0},
        {{{"error", "Playback stopped: gone"}}, "error", "Playback stopped: gone"},
    };
    for (const auto& c : cases) EXPECT_EQ(sing_status_paths(c.payload)[c.member], c.want) << c.payload.dump();
}

}  // namespace
}  // namespace bnk::sing

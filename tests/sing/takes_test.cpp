// Arming, keeping and discarding takes, the Make-it-pro request, the live settings, the
// level check's start, playback of takes and songs, and the commands' frame.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <thread>

#include "support/idle_wait.hpp"
#include "engine/metering/analysis.hpp"
#include "fake_links.hpp"
#include "replay/wav.hpp"
#include "shell/app.hpp"
#include "sing/commands.hpp"
#include "sing/player.hpp"

namespace bnk::sing {
namespace {

using test_support::FakeSing;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts frames * channels interleaved samples of 0.1 into the file, so a stereo file of 4800 frames
// gets 9600 floats. An ASSERT that fails here returns from this helper only; the calling test is
// marked failed but goes on.
void write_wav(const fs::path& p, std::size_t frames, std::uint16_t channels = 1) {
    auto w = replay::wav_create(p, channels);
    ASSERT_TRUE(w);
    std::vector<float> s(frames * channels, 0.1f);
    ASSERT_TRUE(replay::wav_write_samples(*w, s));
    ASSERT_TRUE(replay::wav_finish(std::move(*w)));
}

// A job that holds the queue's worker until released, so later jobs wait queued.
struct Blocker {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // The wait has a predicate, so a release() that comes before the worker has reached this job
    // is not lost: the job finds open already true and returns its empty object at once.
    void hold(takes::JobQueue& q) {
        q.submit("master", "x", "hold", [this](takes::JobContext) -> Result<json> {
            std::unique_lock g(m);
            cv.wait(g, [&] { return open; });
            return json::object();
        });
    }
    void release() {
        {
            // The flag changes under the mutex the job waits with. Set without it, the change
            // could fall between the job's look at open and its going to sleep, and the notify
            // would wake nobody.
            std::lock_guard g(m);
            open = true;
        }
        cv.notify_all();
    }
};

using bnk::test::eventually;

// An id the queue no longer knows reads as "gone", so a lost job shows up as a plain mismatch in
// the EXPECT instead of an empty result being dereferenced.
std::string job_state(FakeSing& f, std::uint64_t id) {
    auto j = f.queue->job(id);
    return j ? std::string(takes::job_state_name(j->state)) : "gone";
}

TEST(SingTakes, ArmingBusyNumbersAndPitchHelp) {
    FakeSing f;
    const fs::path folder = f.saved_song("S", "voice", {1, 3});
    // The project holds takes 1 and 3, so its own next number would be 4. A leftover file already
    // carries that number, and the expected 5 shows that files in the folder count too: a new take
    // must not share its names with them.
    std::ofstream(folder / "Take 4 backing.wav") << "stray";
    f.open(folder);
    auto r = sing_record_take(f.session);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->recording->take, 5u);
    EXPECT_EQ(r->recording->phase, "countIn");
    EXPECT_TRUE(r->song->musicReady);  // started first
    // The first take is still in its count-in here, which already counts as running; nothing has
    // been recorded yet.
    EXPECT_EQ(sing_record_take(f.session).error(), "Something is already running (a take, the level check or a render)");

    struct Case {
        std::optional<SongKey> key;
        std::vector<std::string> want;
    };
    // With a known key the live tune gets key and scale. Without one there is no music.key command
    // at all and the scale is chromatic. The lists are compared in order, so tune.enabled has to
    // come after the values it works with.
    const Case cases[] = {
        {SongKey{9, "minor", "A minor", "song"},
         {"set music.source=\"manual\"", "set music.key=9", "set music.scale=\"minor\"", "set tune.speedMs=40",
          "set tune.enabled=true"}},
        {std::nullopt,
         {"set music.source=\"manual\"", "set music.scale=\"chromatic\"", "set tune.speedMs=40", "set tune.enabled=true"}},
    };
    for (const auto& c : cases) {
        FakeSing g;
        const fs::path song = g.saved_song("P", "voice");
        g.open(song);
        {
            // Key and pitch help are put straight into the open song, under the session's mutex,
            // so that the arming below is the one step that can write the tune commands.
            std::lock_guard l(g.session->m);
            g.session->song->key = c.key;
            g.session->pitchHelp = true;
        }
        ASSERT_TRUE(sing_record_take(g.session));
        std::vector<std::string> tune;
        // Arming may log other commands as well; the filter drops those and keeps the order of the
        // music and tune ones.
        for (const auto& e : g.log)
            if (e.starts_with("set music.") || e.starts_with("set tune.")) tune.push_back(e);
        EXPECT_EQ(tune, c.want);
    }
}

TEST(SingTakes, KeepAndDiscard) {
    FakeSing f;
    const fs::path folder = f.saved_song("S", "voice", {2, 5});
    write_wav(folder / "Take 2.wav", 480);
    write_wav(folder / "Take 5.wav", 480);
    f.open(folder);
    // No number is given and lastTake is still empty, so there is nothing to fall back on. Further
    // down the same call succeeds once lastTake is 2.
    EXPECT_EQ(sing_keep_take(f.session, std::nullopt).error(), "Which take?");
    EXPECT_EQ(sing_discard_take(f.session, std::nullopt).error(), "Which take?");
    const auto before = fs::last_write_time(folder / "project.json");
    f.clock->advance(2s);
    EXPECT_EQ(sing_keep_take(f.session, 7u).error(), "There is no take 7");
    EXPECT_GT(sing_load_project(folder)->updatedMs, 0u);  // rewritten all the same
    (void)before;
    {
        std::lock_guard g(f.session->m);
        f.session->lastTake = 2;
    }
    // The missing number now falls back to lastTake, 2. Keeping it makes it the chosen take and
    // empties lastTake, since the question of what to do with it is answered.
    auto kept = sing_keep_take(f.session, std::nullopt);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->song->project.chosen, 2u);
    EXPECT_FALSE(kept->lastTake);
    // Discarding the chosen take clears it; its file goes; lastTake 5 is cleared as well.
    {
        std::lock_guard g(f.session->m);
        f.session->lastTake = 5;
    }
    {
        std::lock_guard g(f.session->m);
        // Waveforms lie on the session by take number, apart from the project's list of takes, so
        // a discard has to remove the entry in both places.
        f.session->take_waveforms = {{2, {0, 1}}, {5, {-1, 2}}};
    }
    auto gone = sing_discard_take(f.session, 2u);
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(gone->song->waveforms, (TakeWaveforms{{5, {-1, 2}}}));  // the discarded take's goes with it
    EXPECT_FALSE(gone->song->project.chosen);
    EXPECT_FALSE(gone->lastTake);
    EXPECT_FALSE(fs::exists(folder / "Take 2.wav"));
    EXPECT_TRUE(fs::exists(folder / "Take 5.wav"));
    // Read back from disk: the removal has to be saved in project.json, not just made in the open
    // song.
    ASSERT_EQ(sing_load_project(folder)->takes.size(), 1u);
    // A vocal named outside the folder deletes nothing.
    {
        std::lock_guard g(f.session->m);
        // Take 2 is gone from the list, so index 0 is take 5 now.
        f.session->song->takes[0].vocal = "../outside.wav";
    }
    std::ofstream(f.base() / "outside.wav") << "x";
    // The discard itself still succeeds with such a name; what is left out is the deletion of the
    // file it leads to.
    ASSERT_TRUE(sing_discard_take(f.session, 5u));
    EXPECT_TRUE(fs::exists(f.base() / "outside.wav"));
}

TEST(SingRender, MakeProAndAdjustCheckTheirArguments) {
    FakeSing f;
    Blocker block;
    // With the worker held, the render requested below stays "queued" for as long as the test
    // looks at it. Otherwise the worker could take it up before the state is checked.
    block.hold(*f.queue);
    const fs::path folder = f.saved_song("My song", "voice", {1, 2});
    f.open(folder);
    // Styles are matched exactly: a display name such as "R&B" is refused, and so is "Pop", which
    // differs from the accepted "pop" in its capital alone.
    for (const char* bad : {"R&B", "Pop"}) {
        auto r = sing_make_pro_song(f.session, std::nullopt, std::string(bad), std::nullopt);
        EXPECT_EQ(r.error(), "Unknown style \"" + std::string(bad) + "\" (auto, pop, rnb, rock, acoustic, rap, ballad)");
    }
    // Two arguments are out of range and neither is an error: 500 characters of notes are cut to
    // 400, and a take number that does not exist leaves the choice empty. An unknown style, by
    // contrast, refuses the whole request.
    auto pro = sing_make_pro_song(f.session, 9u, std::string("rnb"), std::string(500, 'n'));
    ASSERT_TRUE(pro) << pro.error();
    EXPECT_EQ(pro->song->project.pro.style, "rnb");
    EXPECT_EQ(pro->song->project.pro.notes.size(), 400u);
    EXPECT_FALSE(pro->song->project.chosen);  // take 9 does not exist
    ASSERT_TRUE(pro->job);
    EXPECT_EQ(pro->job->state, "queued");
    // No chosen take: the last one renders.
    EXPECT_EQ(f.queue->job(pro->job->id)->label, "Make it pro: My song (take 2)");
    // The job's take field carries "song:" and the song's name, not the number of the take being
    // rendered; that number appears in the label.
    EXPECT_EQ(f.queue->job(pro->job->id)->take, "song:My song");

    struct Case {
        std::optional<float> voice, echo, tuning, nudge;
        std::optional<std::string> error;
    };
    // The limits belong to the range: 1.0 and -200 pass, 1.01 and -200.5 do not. The expected
    // texts are split in two literals because a hex escape takes in every hex digit that follows,
    // so the digits after \x92 would become part of it.
    const Case cases[] = {
        {1.0f, {}, {}, {}, std::nullopt},
        {1.01f, {}, {}, {}, "voice is \xE2\x88\x92" "1..1"},
        {{}, -1.5f, {}, {}, "echo is \xE2\x88\x92" "1..1"},
        {{}, {}, 2.0f, {}, "tuning is \xE2\x88\x92" "1..1"},
        {{}, {}, {}, -200.0f, std::nullopt},
        {{}, {}, {}, -200.5f, "nudge is \xE2\x88\x92" "200..200 ms"},
    };
    for (const auto& c : cases) {
        auto r = sing_adjust_song(f.session, c.voice, c.echo, c.tuning, c.nudge);
        if (c.error) EXPECT_EQ(r.error(), *c.error);
        else EXPECT_TRUE(r) << r.error();
    }
    // What the file holds after all six calls: the refused -200.5 did not replace -200, and voice
    // is still the 1.0 of the first case, because an argument left out keeps its stored value.
    EXPECT_EQ(sing_load_project(folder)->alignNudgeMs, -200.0f);
    EXPECT_EQ(sing_load_project(folder)->pro.voice, 1.0f);
    block.release();
}

TEST(SingRender, EachRequestReplacesTheLastAndRefusalsLeaveItRunning) {
    FakeSing f;
    Blocker block;
    block.hold(*f.queue);
    const fs::path folder = f.saved_song("S", "voice", {1});
    f.open(folder);
    {
        std::lock_guard g(f.session->m);
        f.session->song->chosen = 4;  // no longer there: the last take renders
    }
    auto first = sing_adjust_song(f.session, 0.2f, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(first) << first.error();
    const std::uint64_t a = first->job->id;
    auto second = sing_adjust_song(f.session, 0.3f, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(second);
    const std::uint64_t b = second->job->id;
    // The worker is held, so the first render was still waiting when the second request came and
    // is cancelled without having run.
    EXPECT_EQ(job_state(f, a), "cancelled");
    EXPECT_EQ(job_state(f, b), "queued");
    EXPECT_EQ(f.queue->job(b)->label, "Make it pro: S (take 1)");
    // A take being armed: refused, and the queued render stays.
    {
        std::lock_guard g(f.session->m);
        f.session->phase = kPhaseCountIn;
    }
    // The refusal has to come before the old render is cancelled. Cancelling first would throw b
    // away and put nothing in its place.
    EXPECT_EQ(sing_make_pro_song(f.session, std::nullopt, std::nullopt, std::nullopt).error(), "Stop recording first");
    EXPECT_EQ(job_state(f, b), "queued");
    {
        std::lock_guard g(f.session->m);
        // The phase goes back to idle so that the empty list of takes is the one reason left to
        // refuse; otherwise "Stop recording first" would answer again.
        f.session->phase = kPhaseIdle;
        f.session->song->takes.clear();
    }
    EXPECT_EQ(queue_song_render(f.session).error(), "Record a take first");
    EXPECT_EQ(job_state(f, b), "queued");
    {
        std::lock_guard g(f.session->m);
        // A take is back in the list, so the next refusal can come from the missing queue alone.
        f.session->song->takes.push_back(Take{1, "Take 1.wav"});
    }
    f.with_queue = false;
    EXPECT_EQ(queue_song_render(f.session).error(), "The job queue is not running");
    EXPECT_EQ(job_state(f, b), "queued");
    // Busy while the job waits.
    EXPECT_EQ(sing_level_check_start(f.session).error(), "Finish or cancel what is running first");
    // The queue can be reached again before everything is cancelled. Job b has outlived three
    // refusals and ends here.
    f.with_queue = true;
    sing_cancel_all(f.session);
    EXPECT_EQ(job_state(f, b), "cancelled");
    block.release();
}

TEST(SingSettings, PathsValuesAndTheirEffects) {
    FakeSing f;
    const fs::path folder = f.saved_song("S", "voice");
    struct Case {
        const char* path;
        json value;
        std::optional<std::string> error;
    };
    // These run before a song is open, which shows the order of the checks: a value of the wrong
    // type or out of range is refused first, and only the valid 200 gets as far as "Pick your song
    // first". Types are not converted: "12" is no number and 1 is no boolean.
    const Case refusals[] = {
        {"name", "x", "A song's name is its folder's name; rename the folder in your file manager"},
        {"nudgeMs", "12", "nudgeMs must be a number"},
        {"nudgeMs", 200.01, "The alignment nudge is \xE2\x88\x92" "200..200 ms"},
        {"nudgeMs", -250, "The alignment nudge is \xE2\x88\x92" "200..200 ms"},
        {"nudgeMs", 200, "Pick your song first"},
        {"pitchHelp", 1, "pitchHelp must be true or false"},
        {"reverbMonitor", "on", "reverbMonitor must be true or false"},
        {"volume", 1, "Unknown Sing setting \"volume\" (reverbMonitor, pitchHelp, nudgeMs)"},
    };
    for (const auto& c : refusals) EXPECT_EQ(sing_set_value(f.session, c.path, c.value).error(), *c.error) << c.path;
    f.open(folder);
    ASSERT_TRUE(sing_set_value(f.session, "nudgeMs", 200));
    EXPECT_EQ(sing_load_project(folder)->alignNudgeMs, 200.0f);
    // Sing mode not started: the reverb choice is only stored.
    ASSERT_TRUE(sing_set_value(f.session, "reverbMonitor", false));
    EXPECT_TRUE(f.log.empty());
    // Pitch help on gives nothing back; off gives back the five live-tune values.
    {
        std::lock_guard g(f.session->m);
        f.session->engine_record = {{"tune.enabled", false}, {"music.key", 2}, {"monitorFx.enabled", false}};
    }
    ASSERT_TRUE(sing_set_value(f.session, "pitchHelp", true));
    EXPECT_TRUE(f.log.empty());
    auto off = sing_set_value(f.session, "pitchHelp", false);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->pitchHelp);
    // Of the three recorded values, monitorFx.enabled is no part of the live tune and stays
    // recorded without a command. The record above names tune.enabled first, yet it is written
    // after music.key.
    EXPECT_EQ(f.log, (std::vector<std::string>{"set music.key=2", "set tune.enabled=false"}));
}

TEST(SingLevelCheck, StartsTheMicOnceAndListens) {
    FakeSing f;
    // The engine is off, so the check has to start it before it can listen, and says so in a note.
    f.engine_running = false;
    auto r = sing_level_check_start(f.session);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->level);
    EXPECT_EQ(r->level->state, "listening");
    EXPECT_EQ(r->level->message, "Sing the loudest line of your song now");
    EXPECT_EQ(r->level->secondsLeft, 5.0f);
    EXPECT_EQ(r->notes, (std::vector<std::string>{"Started your mic for you."}));
    EXPECT_EQ(sing_level_check_start(f.session).error(), "Finish or cancel what is running first");
    sing_cancel_all(f.session);
    EXPECT_FALSE(f.session->build_state().level);
    // Switched off again so that the second check has to start the engine too and has a reason to
    // add its note once more.
    f.engine_running = false;
    ASSERT_TRUE(sing_level_check_start(f.session));
    EXPECT_EQ(f.session->build_state().notes.size(), 1u);  // the same note once
    sing_cancel_all(f.session);
    // While a take is recorded nothing is touched.
    {
        std::lock_guard g(f.session->m);
        f.session->phase = kPhaseRecording;
    }
    // A check that went ahead would find the engine off and have to start it. The log is emptied
    // first, so any command in it afterwards would have come from the refused call.
    f.log.clear();
    f.engine_running = false;
    EXPECT_EQ(sing_level_check_start(f.session).error(), "Finish or cancel what is running first");
    EXPECT_TRUE(f.log.empty());
}

// project.json is only text: a take name or a render path that leads out of the song's
// folder (a folder part, an absolute path, a link) is played, rendered and exported
// from nowhere; names inside it, links between its own files included, are used.
TEST(SingFiles, NamesFromTheProjectStayInTheSongsFolder) {
    FakeSing f;
    const fs::path folder = f.saved_song("S", "voice", {1});
    const fs::path outside = f.dir.path() / "outside.wav";
    write_wav(outside, 4800);
    write_wav(folder / "Take 1.wav", 4800);
    // Both link names are plain file names without a folder part, so their text cannot tell them
    // apart; the place each link leads to decides.
    fs::create_symlink(outside, folder / "link out.wav");
    fs::create_symlink(folder / "Take 1.wav", folder / "link in.wav");
    fs::create_directories(folder / ".work");
    fs::create_symlink(outside, folder / ".work" / "mix.wav");
    f.open(folder);
    // The guard ends with the lambda, so the calls under test begin with the session's mutex free.
    const auto set_take = [&](const std::string& vocal, std::optional<std::string> backing) {
        std::lock_guard g(f.session->m);
        f.session->song->takes[0].vocal = vocal;
        f.session->song->takes[0].backing = std::move(backing);
    };
    const std::string refusal = " is not a file in the song's folder";
    // Three ways out of the folder: climbing with "..", an absolute path and a link. Joining the
    // folder and the name is no protection against the second, since operator/ of
    // std::filesystem::path drops the left side when the right one is absolute.
    for (const std::string& bad : {std::string("../../../outside.wav"), outside.string(), std::string("link out.wav")}) {
        SCOPED_TRACE(bad);
        set_take(bad, std::nullopt);
        EXPECT_EQ(sing_play_body(f.session, "take", 1u, std::nullopt).error(), "\"" + bad + "\"" + refusal);
        EXPECT_EQ(queue_song_render(f.session).error(), "\"" + bad + "\"" + refusal);
        // Now the vocal is good and the backing is bad. The same refusal shows that both names of
        // a take are checked.
        set_take("Take 1.wav", bad);
        EXPECT_EQ(sing_play_body(f.session, "take", 1u, std::nullopt).error(), "\"" + bad + "\"" + refusal);
        EXPECT_EQ(queue_song_render(f.session).error(), "\"" + bad + "\"" + refusal);
    }
    // Six renders were refused above, two for each bad name, and none of them left a job behind.
    EXPECT_TRUE(f.queue->list().empty());
    set_take("link in.wav", std::nullopt);
    EXPECT_TRUE(sing_play_body(f.session, "take", 1u, std::nullopt));
    EXPECT_TRUE(queue_song_render(f.session));
    sing_cancel_all(f.session);

    // The last path begins with the song's folder and leaves it again through "..", so comparing
    // the beginnings of the texts would let it pass. The second lies inside the folder by name but
    // is a link to the outside.
    for (const fs::path& mix : {outside, folder / ".work" / "mix.wav", folder / ".." / ".." / ".." / "outside.wav"}) {
        SCOPED_TRACE(mix.string());
        {
            std::lock_guard g(f.session->m);
            f.session->song->lastRender = json{{"mix", mix.string()}};
        }
        EXPECT_EQ(sing_play_body(f.session, "song", std::nullopt, std::nullopt).error(),
                  "The finished song is missing: press Make it pro again");
        EXPECT_EQ(sing_export_song(f.session, "wav").error(), "The finished song is missing: press Make it pro again");
    }
    // The export would be named after the song; a refused one must not leave even an empty file.
    EXPECT_FALSE(fs::exists(folder / "S.wav"));
}

TEST(SingPlay, WhatPlaysFromWhereAndHowLoud) {
    FakeSing f;
    const fs::path folder = f.saved_song("S", "file", {1, 2});
    write_wav(folder / "Take 1.wav", 48000);
    write_wav(folder / "Take 2.wav", 96000);
    EXPECT_EQ(sing_play_body(f.session, "take", std::nullopt, std::nullopt).error(), "Pick your song first");
    f.open(folder);
    EXPECT_EQ(sing_play_body(f.session, "Song", std::nullopt, std::nullopt).error(),
              "Play \"song\" or \"take\", not \"Song\"");
    EXPECT_EQ(sing_play_body(f.session, "song", std::nullopt, std::nullopt).error(), "Make it pro first");
    EXPECT_EQ(sing_play_body(f.session, "take", 7u, std::nullopt).error(), "There is no take 7");
    {
        std::lock_guard g(f.session->m);
        // Peaks chosen to need strong correction both ways. Take 2 gets -24 dB, a factor of about
        // 0.063, which brings its peak from 20 to -4 dB. Take 1 gets the full +30 dB, about 31.6,
        // and still peaks at just -10 dB.
        f.session->song->takes[0].peakDb = -40.0f;
        f.session->song->takes[1].peakDb = 20.0f;
        f.session->song->chosen = 1;
        f.session->song->lastRender = json{{"mix", (folder / "gone.wav").string()}};
    }
    EXPECT_EQ(sing_play_body(f.session, "song", std::nullopt, std::nullopt).error(),
              "The finished song is missing: press Make it pro again");
    struct Case {
        std::optional<std::uint32_t> take;
        std::optional<float> from;
        std::string what;
        float gain;
        std::uint64_t start;
    };
    // Start positions are frames at 48 kHz: 0.5 s is 24000, and -5 s becomes 0. For take 2, 12.5 s
    // would be frame 600000 of 96000, so it starts at 95999.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "take:1", std::pow(10.0f, 30.0f / 20.0f), 0},  // chosen; +30 dB at most
        {2u, -5.0f, "take:2", std::pow(10.0f, -24.0f / 20.0f), 0},
        {2u, 12.5f, "take:2", std::pow(10.0f, -24.0f / 20.0f), 95999},  // beyond the end: the last frame
        {1u, 0.5f, "take:1", std::pow(10.0f, 30.0f / 20.0f), 24000},
    };
    for (const auto& c : cases) {
        auto r = sing_play_body(f.session, "take", c.take, c.from);
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(r->playing);
        EXPECT_EQ(r->playing->what, c.what);
        std::shared_ptr<engine::PlaybackControl> control;
        // The playing side reports from another thread. Waiting until the newest control is the
        // session's current handle keeps a round from checking the control and gain of the play
        // before it.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard g(f.play_m);
            return !f.controls.empty() && f.controls.back() == f.session->player->handle;
        }, 10s));
        {
            std::lock_guard g(f.play_m);
            control = f.controls.back();
            EXPECT_FLOAT_EQ(f.gains.back()[0], c.gain);
        }
        EXPECT_EQ(control->position.load(), c.start);
    }
    // Seeking and switching what is in the slot.
    auto seek = sing_player_body(f.session, "seek", 12.5f, std::nullopt);
    ASSERT_TRUE(seek);
    // 12.5 s is stored as 600000 frames although the take playing now has 48000: the seek is just
    // a request on the handle and is not cut to the length here.
    EXPECT_EQ(f.session->player->handle->seek_request.load(), 600000);
    EXPECT_EQ(sing_player_body(f.session, "seek", std::nullopt, std::nullopt).error(), "seek needs a position in seconds");
    EXPECT_EQ(sing_player_body(f.session, "switch", std::nullopt, std::nullopt).error(),
              "switch needs after: true or false");
    EXPECT_EQ(sing_player_body(f.session, "play", std::nullopt, std::nullopt).error(),
              "Unknown player operation \"play\" (stop, seek, switch)");
    // A copy of the handle, because the session lets go of its player when it stops; the stop flag
    // could not be read through it afterwards.
    auto handle = f.session->player->handle;
    // "pause" does the same as "stop", though the error text above does not list it.
    ASSERT_TRUE(sing_player_body(f.session, "pause", std::nullopt, std::nullopt));
    EXPECT_TRUE(handle->stop.load());
    EXPECT_FALSE(f.session->player);
    EXPECT_TRUE(sing_player_body(f.session, "stop", std::nullopt, std::nullopt));  // nothing plays: no error
    join_play_threads(true);
}

TEST(SingPlay, TheSongWithItsBeforeVersionKeepsTheSideHeard) {
    FakeSing f;
    const fs::path folder = f.saved_song("S", "file", {1});
    write_wav(folder / "mix.wav", 4800, 2);
    f.open(folder);
    {
        std::lock_guard g(f.session->m);
        f.session->song->lastRender = json{{"mix", (folder / "mix.wav").string()}};
    }
    // No before version: the after side is forced, a switch changes nothing audible.
    auto song = sing_play_body(f.session, "song", std::nullopt, std::nullopt);
    ASSERT_TRUE(song) << song.error();
    EXPECT_EQ(song->playing->what, "song");
    EXPECT_FALSE(song->playing->hasBefore);
    // The choice of side is accepted and remembered even with nothing to switch to. It is why the
    // second play below starts with after false.
    ASSERT_TRUE(sing_player_body(f.session, "switch", std::nullopt, false));
    write_wav(folder / "before.wav", 4800, 2);
    {
        std::lock_guard g(f.session->m);
        f.session->song->lastRender["before"] = (folder / "before.wav").string();
    }
    // The "before" side being heard stays heard when the song starts again.
    auto again = sing_play_body(f.session, "song", std::nullopt, 1.0f);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->playing->hasBefore);
    EXPECT_FALSE(again->playing->after);
    join_play_threads(true);
}

TEST(SingCommands, ArgumentsFirstThenTheModule) {
    // An app with no Sing state in it. A call gets to "Sing mode is not running" only once its
    // arguments have passed, so the wanted texts show which check came first.
    auto app = std::make_shared<shell::App>();
    struct Call {
        const char* command;
        json args;
        void (*handler)(shell::App&, shell::InvokeRequest&&);
        std::string want;
    };
    // A take must be a whole number of zero or more: -1 and even 3.0 are refused, while null
    // counts as left out and passes on to the module check.
    const Call calls[] = {
        {"sing_keep", {{"take", -1}}, &sing_keep, "invalid args `take` for command `sing_keep`"},
        {"sing_discard", {{"take", 3.0}}, &sing_discard, "invalid args `take` for command `sing_discard`"},
        {"sing_open", json::object(), &sing_open, "command sing_open missing required key name"},
        {"sing_start", {{"req", {{"source", 5}}}}, &sing_start, "Bad song request: "},
        {"sing_set", {{"value", 1}}, &sing_set, "command sing_set missing required key path"},
        {"sing_state", json::object(), &sing_state, "Sing mode is not running"},
        {"sing_keep", {{"take", nullptr}}, &sing_keep, "Sing mode is not running"},
        {"sing_open_folder", json::object(), &sing_open_folder, "Sing mode is not running"},
    };
    for (const auto& c : calls) {
        std::promise<shell::Outcome> done;
        auto fut = done.get_future();
        c.handler(*app, shell::InvokeRequest(c.command, "main", c.args,
                                             shell::Reply(c.command, [&](shell::Outcome o) { done.set_value(o); })));
        // Waits for the handler's reply, on whichever thread it is given, before the captured
        // promise goes out of scope.
        const auto o = fut.get();
        EXPECT_FALSE(o.ok) << c.command;
        // The error arrives as JSON text, a quoted string, so it is parsed before comparing. The
        // beginning is enough, as "Bad song request: " is followed by details of the parse error.
        EXPECT_TRUE(json::parse(o.json).get<std::string>().starts_with(c.want)) << c.command << ": " << o.json;
    }
}

}  // namespace
}  // namespace bnk::sing

// The render driver with stand-in tune, vocal, space and mix stages: reuse on rerun,
// an echo-only change, progress ranges, cancel between steps, missing takes, a failed
// mix or mastering, and the "song" job on the take queue.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/idle_wait.hpp"
#include "harness/harness.hpp"
#include "peer_tools.hpp"
#include "replay/wav.hpp"
#include "sing/render/cache.hpp"
#include "sing/render/fixtures.hpp"
#include "sing/render/mod.hpp"
#include "sing/render/stages.hpp"
#include "sing/render/work.hpp"
#include "takes/output_files.hpp"

namespace bnk::sing::render {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stand-ins that pass the voice through and record what they were given.
struct StandIns {
    std::vector<std::string> calls;
    std::vector<std::pair<float, float>> ranges;
    std::vector<std::string> labels;
    bool mix_backing = false;
    float mix_gain = 0.5f;
    std::optional<std::string> mix_error;
    std::function<void()> during_tune;
    SpaceSettings space_seen;

    void saw(const char* name, const takes::JobContext* ctx) {
        calls.push_back(name);
        ranges.emplace_back(ctx->range_start, ctx->range_end);
        labels.push_back(ctx->fixed_step.value_or(""));
    }

    RenderStages stages() {
        RenderStages s;
        s.tune = [this](const TuneInput& in) -> Result<StageOutput> {
            saw("tune", in.ctx);
            if (during_tune) during_tune();
            const auto key = in.key ? *in.key : SongKey{9, "minor", "A minor", "song"};
            return StageOutput{{in.samples.begin(), in.samples.end()}, {"tuned"}, {}, json{{"key", key.to_value()}}};
        };
        s.vocal = [this](const VocalInput& in) -> Result<StageOutput> {
            saw("vocal", in.ctx);
            json members{{"engine", "automatic"}, {"explanation", nullptr}, {"note", nullptr},
                         {"space", in.preset->space.to_value()}, {"voice", in.preset->voice.to_value()}};
            return StageOutput{{in.samples.begin(), in.samples.end()}, {vocal_style_sentence(in.preset->id, in.preset->label)}, {}, members};
        };
        s.space = [this](const SpaceInput& in) -> Result<StageOutput> {
            saw("space", in.ctx);
            space_seen = in.settings;
            return StageOutput{{in.samples.begin(), in.samples.end()}, {}, {}, json::object()};
        };
        s.mix = [this](const MixInput& in) -> Result<StageOutput> {
            saw("mix", in.ctx);
            mix_backing = in.backing.has_value();
            std::vector<float> mix(2 * in.processed.size()), before(2 * in.unprocessed.size());
            for (std::size_t i = 0; i < in.processed.size(); ++i) mix[2 * i] = mix[2 * i + 1] = mix_gain * in.processed[i];
            for (std::size_t i = 0; i < in.unprocessed.size(); ++i)
                before[2 * i] = before[2 * i + 1] = mix_gain * in.unprocessed[i];
            test::write_wav(in.mix_partial, 2, mix);
            test::write_wav(in.before_partial, 2, before);
            if (mix_error) return fail(*mix_error);
            return StageOutput{{}, {}, {}, json{{"mix", json{{"offset", in.options.offset}}}}};
        };
        return s;
    }
};

struct Song {
    bnk::test::TempDir dir;
    RenderRequest req;
    fs::path work() const { return dir.path() / ".work"; }

    Song() {
        test::write_wav(dir.path() / "take-3.wav", 1, test::sung_take(4.0, 0.5, 3.5));
        test::write_wav(dir.path() / "take-3-backing.wav", 2, test::stereo_backing(4.0));
        req.folder = dir.path();
        req.vocal = "take-3.wav";
        req.backing = "take-3-backing.wav";
        req.take = 3;
        req.style = "pop";
    }
};

std::vector<std::string> ids(const RenderResult& r) { return r.ran; }

TEST(SongRender, FirstRenderThenFullReuseThenEchoOnly) {
    Song song;
    StandIns s;
    takes::JobContext ctx;
    auto first = render_song(song.req, ctx, s.stages());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(ids(*first), (std::vector<std::string>{"clean", "tune", "vocal", "space", "mix", "master"}));
    EXPECT_EQ(first->style, "pop");
    EXPECT_TRUE(s.mix_backing);
    ASSERT_EQ(first->steps.size(), 6u);
    for (const auto& r : first->steps) EXPECT_TRUE(r.ran) << r.id;
    EXPECT_EQ(first->steps[5].title, "Finishing");
    ASSERT_TRUE(first->lufs);
    EXPECT_NEAR(*first->lufs, -14.0f, 0.5f);
    EXPECT_NEAR(first->seconds, 4.0f, 0.01f);
    EXPECT_EQ(first->key, (SongKey{9, "minor", "A minor", "song"}));
    EXPECT_EQ(first->mix, (song.work() / "mix.wav").string());
    EXPECT_TRUE(fs::is_regular_file(first->before));

    // The stages' progress ranges and labels.
    EXPECT_EQ(s.labels, (std::vector<std::string>{"Tuning your voice", "Shaping your voice", "Adding space",
                                                  "Mixing with the music"}));
    const std::vector<std::pair<float, float>> want_ranges = {{0.10f, 0.32f}, {0.32f, 0.48f}, {0.48f, 0.56f}, {0.56f, 0.74f}};
    for (std::size_t i = 0; i < want_ranges.size(); ++i) {
        EXPECT_FLOAT_EQ(s.ranges[i].first, want_ranges[i].first);
        EXPECT_FLOAT_EQ(s.ranges[i].second, want_ranges[i].second);
    }

    // The cache holds six entries in byte-wise order.
    const Cache cache = read_render_cache(song.work());
    std::vector<std::string> stored;
    for (const auto& [id, e] : cache.steps) stored.push_back(id);
    EXPECT_EQ(stored, (std::vector<std::string>{"clean", "master", "mix", "space", "tune", "vocal"}));
    EXPECT_TRUE(cache.steps.at("clean").report.at("clean").is_object());

    // Nothing changed: every step is reused and nothing is rewritten.
    const auto cache_time = fs::last_write_time(song.work() / "cache.json");
    const auto mix_time = fs::last_write_time(song.work() / "mix.wav");
    s.calls.clear();
    auto again = render_song(song.req, ctx, s.stages());
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->ran.empty());
    EXPECT_TRUE(s.calls.empty());
    for (const auto& r : again->steps) EXPECT_FALSE(r.ran) << r.id;
    EXPECT_EQ(again->steps[1].words, std::vector<std::string>{"tuned"});
    EXPECT_EQ(again->key, first->key) << "the key comes back from the cached tune report";
    EXPECT_EQ(again->lufs, first->lufs);
    EXPECT_EQ(fs::last_write_time(song.work() / "cache.json"), cache_time);
    EXPECT_EQ(fs::last_write_time(song.work() / "mix.wav"), mix_time);

    // Only the echo: space, mix and master run again, with the scaled levels.
    song.req.echo = 0.5f;
    s.calls.clear();
    auto echo = render_song(song.req, ctx, s.stages());
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ(ids(*echo), (std::vector<std::string>{"space", "mix", "master"}));
    EXPECT_EQ(s.calls, (std::vector<std::string>{"space", "mix"}));
    EXPECT_FLOAT_EQ(s.space_seen.reverbMix, 0.2f * std::exp2(0.6f));
    EXPECT_FALSE(echo->steps[0].ran);
    EXPECT_TRUE(echo->steps[3].ran);

    // A tuning change within Natural at full strength changes nothing.
    song.req.tuning = 0.2f;
    auto same = render_song(song.req, ctx, s.stages());
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->ran.empty());
    // A deleted tuned.wav reruns only the tune step.
    fs::remove(song.work() / "tuned.wav");
    auto tuned = render_song(song.req, ctx, s.stages());
    ASSERT_TRUE(tuned);
    EXPECT_EQ(ids(*tuned), std::vector<std::string>{"tune"});
}

// A rerun writes over the previous step files in place: what it leaves is what a first
// render with the same settings writes, to the byte, also where the mixes come out
// shorter; a step file with a second link is not written over, so the link keeps the
// earlier output.
TEST(SongRender, ARerunOverThePreviousFilesWritesWhatAFreshRenderWrites) {
    const auto stages = song_render_stages();
    takes::JobContext ctx;
    Song rerun, fresh;
    rerun.req.nudge = 150.0f;  // the vocal later: longer mixes
    ASSERT_TRUE(render_song(rerun.req, ctx, stages));
    const auto long_mix = fs::file_size(rerun.work() / "mix-pre.wav");
    const fs::path linked = rerun.dir.path() / "space-link.wav";
    fs::create_hard_link(rerun.work() / "space.wav", linked);
    const auto before_link = fs::file_size(linked);
    std::ifstream old_in(linked, std::ios::binary);
    const std::string old_bytes{std::istreambuf_iterator<char>(old_in), {}};

    for (Song* s : {&rerun, &fresh}) {
        s->req.echo = 0.5f;
        s->req.voice = -0.6f;
        s->req.nudge = 0.0f;
    }
    auto second = render_song(rerun.req, ctx, stages);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->ran, (std::vector<std::string>{"space", "mix", "master"}));
    ASSERT_TRUE(render_song(fresh.req, ctx, stages));

    const auto bytes = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), {}};
    };
    for (const char* name : {"clean.wav", "tuned.wav", "vocal.wav", "space.wav", "mix-pre.wav", "before-pre.wav",
                             "mix.wav", "before.wav"}) {
        SCOPED_TRACE(name);
        const std::string got = bytes(rerun.work() / name), want = bytes(fresh.work() / name);
        ASSERT_GT(want.size(), 104u);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        EXPECT_FALSE(fs::exists(takes::partial_output_path(rerun.work() / name)));
    }
    EXPECT_LT(fs::file_size(rerun.work() / "mix-pre.wav"), long_mix);
    EXPECT_EQ(fs::file_size(linked), before_link);
    EXPECT_TRUE(bytes(linked) == old_bytes);
    EXPECT_FALSE(bytes(linked) == bytes(rerun.work() / "space.wav"));
}

// The finished song and its unprocessed twin as other programs read them: 48 kHz
// stereo float at the length the result states, decoded whole by ffmpeg, and the song's
// loudness and true peak as ffmpeg's ebur128 filter measures them are the result's own.
TEST(SongRender, TheFinishedSongMeasuresAsItsResultSays) {
    Song song;
    takes::JobContext ctx;
    auto r = render_song(song.req, ctx, song_render_stages());
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->lufs && r->truePeakDb);
    for (const std::string& file : {r->mix, r->before}) {
        SCOPED_TRACE(file);
        std::string why;
        const auto probe = bnk::test_support::probe_audio(file, &why);
        ASSERT_TRUE(probe) << why;
        EXPECT_EQ(probe->codec, "pcm_f32le");
        EXPECT_EQ(probe->rate, 48000);
        EXPECT_EQ(probe->channels, 2);
        EXPECT_EQ(probe->layout, "stereo");
        EXPECT_NEAR(probe->duration, r->seconds, 1e-4);
        const auto decoded = bnk::test_support::decode_with_ffmpeg(file, 2, &why);
        ASSERT_TRUE(decoded) << why;
        EXPECT_NEAR(static_cast<double>(decoded->size()) / 96000.0, r->seconds, 1e-4);
    }
    std::string why;
    const auto measured = bnk::test_support::measure_with_ebur128(r->mix, &why);
    ASSERT_TRUE(measured) << why;
    EXPECT_NEAR(measured->integrated, *r->lufs, 0.1);
    EXPECT_NEAR(measured->true_peak_db, *r->truePeakDb, 0.1);
}

TEST(SongRender, Amounts) {
    const auto& preset = style_preset("auto");
    EXPECT_EQ(render_tune_mode(0.9f, preset), TuneMode::Hard);
    EXPECT_EQ(render_tune_mode(0.5f, preset), TuneMode::Modern);
    EXPECT_EQ(render_tune_mode(0.0f, preset), TuneMode::Natural);
    EXPECT_EQ(render_tune_mode(-0.7f, preset), TuneMode::Natural);
    EXPECT_FLOAT_EQ(render_tune_strength(-1.0f), 0.3f);
    EXPECT_FLOAT_EQ(render_tune_strength(0.6f), 1.0f);
    EXPECT_EQ(nudge_offset(350.0f), 9600);
    EXPECT_EQ(nudge_offset(-12.5f), -600);
    EXPECT_EQ(nudge_offset(0.01f), 0);
    const auto loud = scaled_space(style_preset("ballad").space, 5.0f);
    EXPECT_FLOAT_EQ(loud.reverbMix, 0.6f) << "clamped";
    EXPECT_FLOAT_EQ(loud.reverbDecayS, 2.8f);
}

TEST(SongRender, MissingTakesAndBackings) {
    Song song;
    StandIns s;
    takes::JobContext ctx;
    // The render refuses without its stages, before touching the song folder.
    auto none = render_song(song.req, ctx, RenderStages{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), kStagesMissing);
    EXPECT_FALSE(fs::exists(song.work()));

    fs::rename(song.dir.path() / "take-3.wav", song.dir.path() / "kept.wav");
    const auto missing = [&] {
        auto r = render_song(song.req, ctx, s.stages());
        return r ? std::string("rendered") : r.error();
    };
    EXPECT_EQ(missing(), "Take 3 is missing from the song folder");
    EXPECT_TRUE(fs::is_directory(song.work()));
    fs::create_directory(song.dir.path() / "take-3.wav");
    EXPECT_EQ(missing(), "Take 3 is missing from the song folder") << "a folder";
    fs::remove(song.dir.path() / "take-3.wav");
    fs::create_symlink(song.dir.path() / "kept.wav", song.dir.path() / "take-3.wav");
    EXPECT_EQ(missing(), "Take 3 is missing from the song folder") << "a symbolic link";
    fs::remove(song.dir.path() / "take-3.wav");
    fs::rename(song.dir.path() / "kept.wav", song.dir.path() / "take-3.wav");

    // A deleted backing renders voice-only, and an unknown style is auto.
    fs::remove(song.dir.path() / "take-3-backing.wav");
    song.req.style = "Pop";
    auto r = render_song(song.req, ctx, s.stages());
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(s.mix_backing);
    EXPECT_EQ(r->style, "auto");
    EXPECT_EQ(r->ran.size(), 6u);
    // Without a backing the clean step cut the take to the singing.
    EXPECT_LT(read_mono_wav(song.work() / "clean.wav")->size(), 4u * 48000u);

    // A silent take is refused by the clean step.
    test::write_wav(song.dir.path() / "take-3.wav", 1, std::vector<float>(48000, 0.0f));
    auto silent = render_song(song.req, ctx, s.stages());
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "This take is silent: nothing was heard from the mic. Try another take.");
}

TEST(SongRender, CancelBetweenStepsKeepsFinishedSteps) {
    Song song;
    StandIns s;
    takes::JobContext ctx;
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    s.during_tune = [&] { ctx.cancel->store(true); };
    auto r = render_song(song.req, ctx, s.stages());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cancelled");
    EXPECT_EQ(s.calls, std::vector<std::string>{"tune"}) << "the running step finishes, the next never starts";
    EXPECT_TRUE(fs::exists(song.work() / "tuned.wav"));

    ctx.cancel->store(false);
    s.during_tune = nullptr;
    s.calls.clear();
    auto resumed = render_song(song.req, ctx, s.stages());
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(ids(*resumed), (std::vector<std::string>{"vocal", "space", "mix", "master"}));
}

TEST(SongRender, FailedMixOrMasterLeavesThePreviousSong) {
    Song song;
    StandIns s;
    takes::JobContext ctx;
    ASSERT_TRUE(render_song(song.req, ctx, s.stages()));
    const auto mix_time = fs::last_write_time(song.work() / "mix.wav");

    // The mix fails: both partial files are gone.
    song.req.voice = 0.5f;
    s.mix_error = "The backing could not be read";
    auto failed = render_song(song.req, ctx, s.stages());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "The backing could not be read");
    EXPECT_FALSE(fs::exists(takes::partial_output_path(song.work() / "mix-pre.wav")));
    EXPECT_FALSE(fs::exists(takes::partial_output_path(song.work() / "before-pre.wav")));

    // The mastering fails on a silent mix: the earlier finished song stays.
    s.mix_error.reset();
    s.mix_gain = 0.0f;
    auto unmastered = render_song(song.req, ctx, s.stages());
    ASSERT_FALSE(unmastered);
    EXPECT_EQ(unmastered.error(), "The take is silent (or too short to measure): nothing to normalise");
    EXPECT_TRUE(fs::exists(song.work() / "mix.wav"));
    EXPECT_TRUE(fs::exists(song.work() / "before.wav"));
    EXPECT_EQ(fs::last_write_time(song.work() / "mix.wav"), mix_time);
    EXPECT_FALSE(fs::exists(song.work() / "mix-next.wav"));
}

TEST(SongRender, RunsAsASongJob) {
    Song song;
    StandIns s;
    const RenderStages previous = installed_render_stages();
    install_render_stages(s.stages());
    auto queue = takes::JobQueue::create();
    const auto id = queue->submit(std::string(kRenderJobKind), "song:test", "Make it pro: test (take 3)",
                                  [req = song.req](takes::JobContext ctx) { return run_render_job(req, ctx); });
    const auto wait = [&](std::uint64_t job) {
        (void)bnk::test::eventually([&] { return takes::is_finished(queue->job(job)->state); }, std::chrono::seconds(60));
    };
    wait(id);
    const auto job = queue->job(id);

    // A second render of the same song reuses every step: no step label is ever shown.
    std::mutex m;
    std::vector<std::string> steps;
    queue->set_notifier([&] {
        std::lock_guard g(m);
        for (const auto& j : queue->list()) steps.push_back(j.step);
    });
    const auto again = queue->submit(std::string(kRenderJobKind), "song:test", "Make it pro: test (take 3)",
                                     [req = song.req](takes::JobContext ctx) { return run_render_job(req, ctx); });
    wait(again);
    queue->stop();
    install_render_stages(previous);
    EXPECT_EQ(queue->job(again)->state, takes::JobState::done);
    EXPECT_TRUE(queue->job(again)->result->at("ran").empty());
    {
        std::lock_guard g(m);
        for (const auto& step : steps)
            for (const auto& rs : RENDER_STEPS) EXPECT_NE(step, rs.label);
    }
    ASSERT_EQ(job->state, takes::JobState::done) << job->error.value_or("");
    EXPECT_EQ(job->step, "Done");
    EXPECT_FLOAT_EQ(job->progress, 1.0f);
    const json& result = *job->result;
    EXPECT_EQ(result.at("take"), 3);
    EXPECT_EQ(result.at("style"), "pop");
    EXPECT_EQ(result.at("ran").size(), 6u);
    EXPECT_EQ(result.at("steps").size(), 6u);
    EXPECT_EQ(result.at("steps")[0].at("title"), "Cleaning up your voice");
    EXPECT_TRUE(result.at("lufs").is_number());
}

}  // namespace
}  // namespace bnk::sing::render

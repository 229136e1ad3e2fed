/*
 * Takes one vocal through clean, tune, vocal, space, mix and master, each step reading what the
 * one before wrote in the work folder. A step's key is built from the previous key plus its own
 * settings, so a change reruns that step and those after it, while earlier ones can come from the
 * cache. Reports come back as JSON from a fresh run or a cache hit alike, and later steps draw
 * values such as the song key and the space settings from them. Samples also pass in memory
 * between neighbouring steps that both run. The stage functions are installed globally and copied
 * out under a lock.
 */
#include "sing/render/mod.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "replay/wav.hpp"
#include "settings_files/files.hpp"
#include "sing/render/cache.hpp"
#include "sing/render/clean.hpp"
#include "sing/render/work.hpp"
#include "takes/audio.hpp"
#include "takes/master.hpp"
#include "takes/output_files.hpp"

namespace fs = std::filesystem;

namespace bnk::sing::render {

namespace {

// Guards g_stages, which is read and replaced as a whole set.
std::mutex g_stages_m;
RenderStages g_stages;

// Fixed three decimals for key text: 0.65 gives "0.650", and settings that print alike share a
// key. The longest finite float needs 39 digits, a sign, a point and three decimals, which fits in
// 64 bytes.
std::string three(float v) {
    char out[64];
    std::snprintf(out, sizeof out, "%.3f", static_cast<double>(v));
    return out;
}

const char* flag(bool b) { return b ? "true" : "false"; }

// A tonic of 9 with the scale "minor" gives "key:9:minor". The absent case has its own word, so it
// can't match a given key.
std::string key_text(const std::optional<SongKey>& key) {
    return key ? "key:" + std::to_string(key->tonic) + ":" + key->scale : std::string("nokey");
}

// Unlike three(), this doesn't cut the tempo to three decimals.
std::string tempo_text(const std::optional<float>& tempo) {
    return tempo ? "tempo:" + json::f32_text(*tempo) : std::string("notempo");
}

// Gives none for a report that isn't an object, a missing member or one of another type, so
// callers fall back to their defaults rather than meet an exception.
std::optional<std::string> member_text(const nlohmann::json& report, const char* name) {
    if (!report.is_object()) return std::nullopt;
    const auto it = report.find(name);
    if (it == report.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A figure stored as null is not a number, so it reads back as none; the master step relies on
// this.
std::optional<float> member_number(const nlohmann::json& report, const char* name) {
    if (!report.is_object()) return std::nullopt;
    const auto it = report.find(name);
    if (it == report.end() || !it->is_number()) return std::nullopt;
    return it->get<float>();
}

// Returns a reference into `report`, or to a shared null value when there is nothing to find. The
// report must outlive the result, so don't pass a temporary and keep the reference.
const nlohmann::json& member(const nlohmann::json& report, const char* name) {
    static const nlohmann::json kNull;
    if (!report.is_object()) return kNull;
    const auto it = report.find(name);
    return it == report.end() ? kNull : *it;
}

// For cleanup on paths that already have an error to return, and for leftovers that may not exist;
// a failure here is dropped.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// The report object of a step that ran: its members plus "step".
nlohmann::json report_object(const StepReport& r, nlohmann::json members) {
    // Members that are not an object, such as null, become an empty object first, since assigning
    // "step" by name needs one.
    nlohmann::json out = members.is_object() ? std::move(members) : nlohmann::json::object();
    out["step"] = r.to_value();
    return out;
}

// One render's working state.
struct Render {
    // Held by reference: the request and the context must outlive the render.
    const RenderRequest& req;
    const takes::JobContext& ctx;
    fs::path work;
    Cache cache;
    std::vector<StepReport> reports;
    std::vector<std::string> ran;
    std::string prev_key;
    // The step file written last in this render and its samples: the next step takes
    // them as they are instead of reading back what was just written.
    std::string written_name;
    // Filled by keep_written and emptied by the next read_step_file, so at most one step's samples
    // are held here.
    std::vector<float> written;

    // Hands the kept samples over once if the name matches, else reads the file. Either way the
    // kept pair is cleared, so a second read of the same name goes to disk. When clean came from
    // the cache and tune runs, nothing was kept and clean.wav is read.
    Result<std::vector<float>> read_step_file(const char* name) {
        std::vector<float> kept = std::move(written);
        const bool same = written_name == name;
        written_name.clear();
        written.clear();
        if (same) return kept;
        kept = {};
        return read_mono_wav(work / name);
    }
    // Call it only after the file is written, as the samples are moved in and the name must stand
    // for what is on disk.
    void keep_written(const char* name, std::vector<float> samples) {
        written_name = name;
        written = std::move(samples);
    }

    // The cached report when the step can be reused; otherwise checks the cancel flag.
    Result<std::optional<nlohmann::json>> lookup(std::size_t step, const std::string& key) {
        // Three outcomes: an error means cancelled, an empty optional means the step must run, and
        // a value is the cached report. Callers therefore test `!hit` first and `!*hit` second.
        const auto id = RENDER_STEPS[step].id;
        const auto outputs = step_outputs(work, id);
        if (auto hit = render_cache_lookup(cache, id, key, outputs)) {
            reports.push_back(StepReport::from_cached(*hit, id));
            return hit;
        }
        // Only a miss gets here, so steps found in the cache are passed without looking at the
        // cancel flag.
        if (auto c = ctx.check_cancelled(); !c) return fail(c.error());
        return std::optional<nlohmann::json>{};
    }

    // Call it once the step's output files are in place, because the entry lets a later render
    // reuse them.
    void store(std::size_t step, const std::string& key, StepReport report, nlohmann::json object) {
        const std::string id(RENDER_STEPS[step].id);
        cache.steps[id] = RenderCacheEntry{key, std::move(object)};
        // Saved after each step rather than at the end, so if mix fails, the entries for clean
        // through space are already written.
        write_render_cache(cache, work);
        ran.push_back(id);
        reports.push_back(std::move(report));
    }

    // Runs a mono stage: reads its input file, writes its output, stores its report.
    template <class Run>
    Result<nlohmann::json> run_stage(std::size_t step, const std::string& key, const char* input, const char* output,
                                     Run&& run) {
        // The order matters: the output is written before its samples are moved into keep_written,
        // and the step is stored last. A failure on the way returns early and leaves no entry for
        // this key.
        const auto id = RENDER_STEPS[step].id;
        const takes::JobContext sctx = step_context(ctx, step);
        sctx.report(0.0f, "");
        auto samples = read_step_file(input);
        if (!samples) return fail(samples.error());
        Result<StageOutput> out = run(*samples, sctx);
        if (!out) return fail(out.error());
        if (auto w = write_mono_wav(work / output, out->samples); !w) return fail(w.error());
        keep_written(output, std::move(out->samples));
        StepReport report = StepReport::make(id, std::move(out->words), std::move(out->details), true);
        nlohmann::json object = report_object(report, std::move(out->members));
        // The object is copied into the cache and also returned, so the caller reads the same
        // members as it would from a cache hit.
        store(step, key, std::move(report), object);
        return object;
    }
};

}  // namespace

// Replaces the whole set; a render already running keeps the copy it started with.
void install_render_stages(RenderStages stages) {
    std::lock_guard g(g_stages_m);
    g_stages = std::move(stages);
}

// Returns a copy, so the lock is not held while a render runs.
RenderStages installed_render_stages() {
    std::lock_guard g(g_stages_m);
    return g_stages;
}

// The order of the tests sets the priority: a slider above 0.85 forces Hard, then a preset other
// than Natural wins, then the slider picks. At 0.5 a Natural preset gives Modern, while a Hard
// preset stays Hard. Exactly 0.35 still gives Natural.
TuneMode render_tune_mode(float tuning, const StylePreset& preset) {
    const float t = std::clamp(tuning, -1.0f, 1.0f);
    if (t > 0.85f) return TuneMode::Hard;
    if (preset.tune != TuneMode::Natural) return preset.tune;
    if (t > 0.35f) return TuneMode::Modern;
    return TuneMode::Natural;
}

// Only the negative half weakens the tuning: 0 and above give 1, -0.5 gives 0.65 and -1 gives 0.3,
// so the strength never reaches 0 for a numeric setting.
float render_tune_strength(float tuning) {
    const float t = std::clamp(tuning, -1.0f, 1.0f);
    return t < 0.0f ? 1.0f + 0.7f * t : 1.0f;
}

// The slider scales by powers of two: +1 multiplies by about 2.3, -1 by about 0.44 and 0 leaves
// the mix as it is. A mix of 0.3 at +1 would be 0.69 and is held at 0.6; a mix of 0 stays 0. Only
// the two mix amounts change.
SpaceSettings scaled_space(const SpaceSettings& s, float echo) {
    const float e = std::clamp(echo, -1.0f, 1.0f);
    const float w = std::exp2(1.2f * e);
    SpaceSettings out = s;
    out.reverbMix = std::clamp(s.reverbMix * w, 0.0f, 0.6f);
    out.echoMix = std::clamp(s.echoMix * w, 0.0f, 0.6f);
    return out;
}

// Turns milliseconds into whole frames after limiting them to 200 either way; 25 ms gives
// kRenderRate / 40. Halves round away from zero, so equal nudges early and late give offsets of
// equal size.
std::int32_t nudge_offset(float nudge_ms) {
    const double ms = std::clamp(static_cast<double>(nudge_ms), -200.0, 200.0);
    return static_cast<std::int32_t>(std::round(ms * kRenderRate / 1000.0));
}

// The copied stages are a temporary that lives until the call returns, so installing others
// meanwhile doesn't affect this render.
Result<RenderResult> render_song(const RenderRequest& req, const takes::JobContext& ctx) {
    return render_song(req, ctx, installed_render_stages());
}

Result<RenderResult> render_song(const RenderRequest& req, const takes::JobContext& ctx, const RenderStages& stages) {
    // Checked before the work folder is created, so an incomplete set leaves nothing on disk.
    if (!stages.complete()) return fail(std::string(kStagesMissing));
    Render r{req, ctx, req.folder / kWorkFolder, {}, {}, {}, {}};
    {
        std::error_code ec;
        fs::create_directories(r.work, ec);
        if (ec) return fail("Could not create " + settings::path_text(r.work) + ": " + ec.message());
    }
    r.cache = read_render_cache(r.work);
    const StylePreset& preset = style_preset(req.style);

    const fs::path vocal = req.folder / req.vocal;
    std::optional<fs::path> backing;
    // A backing that is named but isn't there as a plain file counts as no backing, whereas a
    // missing vocal is an error. Its presence is part of the first key, so adding the file later
    // changes the keys of all steps.
    if (req.backing && is_plain_file(req.folder / *req.backing)) backing = req.folder / *req.backing;
    if (!is_plain_file(vocal)) return fail("Take " + std::to_string(req.take) + " is missing from the song folder");
    // Music that stops short would pass for a shorter song.
    if (backing)
        if (auto whole = audiofile::wav_open_whole(*backing); !whole) return fail(whole.error());

    // clean
    std::string key = render_step_key("v" + std::to_string(kRenderCacheVersion) + "|" + file_fingerprint(vocal) + "|" +
                                      (backing ? file_fingerprint(*backing) : std::string()) + "|clean|" +
                                      flag(backing.has_value()));
    {
        auto hit = r.lookup(kClean, key);
        if (!hit) return fail(hit.error());
        if (!*hit) {
            step_context(ctx, kClean).report(0.0f, "");
            // Clean takes the vocal's path and writes its own output, so it doesn't go through
            // run_stage; its samples are still kept for tune.
            auto out = run_clean_step(vocal, backing.has_value(), r.work / "clean.wav");
            if (!out) return fail(out.error());
            r.keep_written("clean.wav", std::move(out->samples));
            r.store(kClean, key, out->report, std::move(out->value));
        }
    }

    // tune
    const TuneMode mode = render_tune_mode(req.tuning, preset);
    const float strength = render_tune_strength(req.tuning);
    // The key holds the derived mode and strength, not the slider. With a Natural preset, 0.4 and
    // 0.6 both give Modern at 1.000, so moving between them reuses the tuned file.
    key = render_step_key(key + "|tune|" + key_text(req.key) + "|" + flag(backing.has_value()) + "|" +
                          std::string(tune_mode_name(mode)) + "|" + three(strength));
    std::optional<SongKey> song_key = req.key;
    {
        auto hit = r.lookup(kTune, key);
        if (!hit) return fail(hit.error());
        nlohmann::json object;
        if (*hit) {
            object = std::move(**hit);
        } else {
            auto ran = r.run_stage(kTune, key, "clean.wav", "tuned.wav",
                                   [&](const std::vector<float>& s, const takes::JobContext& sctx) {
                                       return stages.tune(TuneInput{s, backing, req.key, mode, strength, &sctx});
                                   });
            if (!ran) return fail(ran.error());
            object = std::move(*ran);
        }
        // A key given in the request wins; otherwise the one in the tune report is used, whether
        // the step ran or was cached.
        if (!req.key) song_key = SongKey::read(member(object, "key"));
    }

    // vocal
    const std::string note_trimmed = trimmed(req.note);
    // The note enters the key trimmed, though the stage gets it as typed. Of the advisor only its
    // presence counts, so exchanging one for another leaves the key unchanged.
    key = render_step_key(key + "|vocal|" + std::string(preset.id) + "|" + note_trimmed + "|" +
                          flag(req.advisor != nullptr));
    std::string engine = "automatic";
    std::optional<std::string> explanation, note;
    SpaceSettings space = preset.space;
    {
        auto hit = r.lookup(kVocal, key);
        if (!hit) return fail(hit.error());
        nlohmann::json object;
        if (*hit) {
            object = std::move(**hit);
        } else {
            auto ran = r.run_stage(kVocal, key, "tuned.wav", "vocal.wav",
                                   [&](const std::vector<float>& s, const takes::JobContext& sctx) {
                                       return stages.vocal(
                                           VocalInput{s, &preset, req.note, req.tempo, req.advisor, &sctx});
                                   });
            if (!ran) return fail(ran.error());
            object = std::move(*ran);
        }
        engine = member_text(object, "engine").value_or("automatic");
        explanation = member_text(object, "explanation");
        note = member_text(object, "note");
        // The preset's space stays in force when the report has none that can be read.
        if (auto s = SpaceSettings::read(member(object, "space"))) space = *s;
    }

    // space
    const SpaceSettings scaled = scaled_space(space, req.echo);
    // The vocal report holds the space before scaling, so moving the echo slider starts again from
    // here and leaves the vocal step cached.
    key = render_step_key(key + "|space|" + three(req.echo) + "|" + tempo_text(req.tempo) + "|" + scaled.key_text());
    {
        auto hit = r.lookup(kSpace, key);
        if (!hit) return fail(hit.error());
        if (!*hit) {
            auto ran = r.run_stage(kSpace, key, "vocal.wav", "space.wav",
                                   [&](const std::vector<float>& s, const takes::JobContext& sctx) {
                                       return stages.space(SpaceInput{s, scaled, req.tempo, &sctx});
                                   });
            if (!ran) return fail(ran.error());
        }
    }

    // mix
    // The mixes' readings when the mix runs in this render, for mastering's measurement.
    std::optional<MixReadings> mix_readings;
    // The voice slider moves the loudness target by up to 4 either way: 0.5 adds 2 to the preset's
    // target.
    const MixOptions options{preset.mixTarget + 4.0f * std::clamp(req.voice, -1.0f, 1.0f), preset.carveDepth,
                             preset.doubler, nudge_offset(req.nudge)};
    // The nudge counts as whole frames, so two nudges that round to the same offset share a key.
    key = render_step_key(key + "|mix|" + three(options.target) + "|" + json::f32_text(options.carveDepth) + "|" +
                          flag(options.doubler) + "|" + std::to_string(options.offset));
    {
        auto hit = r.lookup(kMix, key);
        if (!hit) return fail(hit.error());
        if (!*hit) {
            auto processed = r.read_step_file("space.wav");
            if (!processed) return fail(processed.error());
            // The "before" mix needs the vocal as sung, so this reads the original take and not
            // clean.wav.
            auto unprocessed = read_take_mono(vocal);
            if (!unprocessed) return fail(unprocessed.error());
            const fs::path mix_final = r.work / "mix-pre.wav", before_final = r.work / "before-pre.wav";
            // Lives to the end of this block, past both finishing moves. Within the block it hides
            // the outer `note`, the text returned in the result.
            const settings::PartialFilesNote note(
                {takes::partial_output_path(mix_final), takes::partial_output_path(before_final)});
            // The stage writes to these paths, and the final names are taken only after it
            // succeeds.
            const fs::path mix_part = take_over_step_file(mix_final);
            const fs::path before_part = take_over_step_file(before_final);
            const takes::JobContext sctx = step_context(ctx, kMix);
            auto out = stages.mix(MixInput{*processed, *unprocessed, backing, options, req.nudge, mix_part,
                                           before_part, &sctx, &mix_readings});
            if (!out) {
                remove_quietly(mix_part);
                remove_quietly(before_part);
                return fail(out.error());
            }
            // Both files must be finished before the step is stored; if either move fails, the
            // cache gets no entry for this key.
            if (auto m = finish_step_file(mix_part, mix_final); !m) {
                remove_quietly(before_part);
                return fail(m.error());
            }
            if (auto m = finish_step_file(before_part, before_final); !m) return fail(m.error());
            StepReport report = StepReport::make("mix", std::move(out->words), std::move(out->details), true);
            nlohmann::json object = report_object(report, std::move(out->members));
            r.store(kMix, key, std::move(report), std::move(object));
        }
    }

    // master: both mixes go to new names and replace the finished song only when both
    // succeeded, so a failed mastering keeps the previous song playable.
    key = render_step_key(key + "|master|-14|-1");
    const fs::path mix_wav = r.work / "mix.wav", before_wav = r.work / "before.wav";
    std::optional<float> lufs, true_peak;
    {
        // The master part of the key is fixed text, so this step reruns only when an earlier key
        // changed or its lookup misses.
        auto hit = r.lookup(kMaster, key);
        if (!hit) return fail(hit.error());
        if (*hit) {
            lufs = member_number(**hit, "lufs");
            true_peak = member_number(**hit, "truePeakDb");
        } else {
            auto settings = takes::check_master_request("spotify", std::nullopt, std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt);
            if (!settings) return fail(settings.error());
            // The report reads the finished figures only; the mix's readings hold no true
            // peak either, so they stand for the first measurement.
            settings->input_true_peak = false;
            const fs::path mix_next = r.work / "mix-next.wav", before_next = r.work / "before-next.wav";
            // Clears what an interrupted render may have left under these names.
            remove_quietly(mix_next);
            remove_quietly(before_next);
            auto mix_audio = takes::open_take_audio(r.work / "mix-pre.wav");
            if (!mix_audio) return fail(mix_audio.error());
            auto before_audio = takes::open_take_audio(r.work / "before-pre.wav");
            if (!before_audio) return fail(before_audio.error());
            const std::string label(RENDER_STEPS[kMaster].label);
            // Divides this step's progress between the two files: the mix reports up to 0.922 and
            // the "before" from there to the step's end.
            const float split = 0.922f;
            takes::MasterTake mix_take{&*mix_audio, mix_next, ctx.narrowed(RENDER_STEPS[kMaster].start, split, label), {}};
            takes::MasterTake before_take{&*before_audio, before_next, ctx.narrowed(split, RENDER_STEPS[kMaster].end, label), {}};
            // Empty when the mix came from the cache; known_before then stays unset for both
            // files.
            if (mix_readings) {
                mix_take.known_before = mix_readings->mix;
                before_take.known_before = mix_readings->before;
            }
            auto mastered = takes::master_takes(mix_take, before_take, *settings);
            if (!mastered) {
                remove_quietly(mix_next);
                remove_quietly(before_next);
                return fail(mastered.error());
            }
            // Points into `mastered`, so it is valid only within this block. The figures and texts
            // come from the mix; the report on the "before" file isn't used.
            const takes::MasterReport& mixed = mastered->first;
            if (auto m = finish_step_file(mix_next, mix_wav); !m) {
                remove_quietly(before_next);
                return fail(m.error());
            }
            if (auto m = finish_step_file(before_next, before_wav); !m) return fail(m.error());
            // Silence has no finite loudness, and JSON can't hold an infinity. Such a figure stays
            // empty, is stored as null and reads back as none on a later cache hit.
            if (mixed.after.lufs && std::isfinite(*mixed.after.lufs)) lufs = mixed.after.lufs;
            if (std::isfinite(mixed.after.truePeakDb)) true_peak = mixed.after.truePeakDb;
            std::vector<std::string> words, details;
            master_texts(mixed, words, details);
            StepReport report = StepReport::make("master", std::move(words), std::move(details), true);
            nlohmann::json object{{"lufs", lufs ? json::f32_number(*lufs) : nlohmann::json()},
                                  {"truePeakDb", true_peak ? json::f32_number(*true_peak) : nlohmann::json()}};
            object = report_object(report, std::move(object));
            r.store(kMaster, key, std::move(report), std::move(object));
        }
    }

    ctx.report(1.0f, "Done");
    RenderResult result;
    result.take = req.take;
    result.mix = settings::path_text(mix_wav);
    result.before = settings::path_text(before_wav);
    if (auto reader = replay::wav_open_reader(mix_wav)) {
        // A rate of 0 in the header would divide by zero, so 1 stands in for it. 144000 frames at
        // 48000 give 3 seconds; if the file can't be opened, the length keeps its default.
        const std::uint32_t rate = reader->sample_rate == 0 ? 1 : reader->sample_rate;
        result.seconds = static_cast<float>(static_cast<double>(reader->total_frames()) / rate);
    }
    // Sets the flag from the steps stored in this render, so cached reports say they didn't run.
    // It must come before r.reports and r.ran are moved out below.
    for (auto& s : r.reports) s.ran = std::find(r.ran.begin(), r.ran.end(), s.id) != r.ran.end();
    result.steps = std::move(r.reports);
    result.engine = std::move(engine);
    result.explanation = std::move(explanation);
    result.note = std::move(note);
    result.key = std::move(song_key);
    result.style = std::string(preset.id);
    result.ran = std::move(r.ran);
    result.lufs = lufs;
    result.truePeakDb = true_peak;
    return result;
}

// Takes the request by value, so the job owns what the render refers to for as long as it runs.
Result<nlohmann::json> run_render_job(RenderRequest req, const takes::JobContext& ctx) {
    auto result = render_song(req, ctx);
    if (!result) return fail(result.error());
    return result->to_value();
}

}  // namespace bnk::sing::render

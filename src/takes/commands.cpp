/*
 * Carries out the take operations behind the front-end's commands, most of which the control API
 * calls as well. A handler reads its arguments, gets the tools and gives shell::run_blocking a
 * closure, which runs the operation and resolves or rejects the request. Operations with long work
 * make their checks first and then submit a second closure to the tools' queue, so a refusal
 * reaches the caller at once and success is just a job number. Reading a transcript, saving
 * chapters and starting playback are done directly, without a queued job.
 */
#include "takes/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "engine/engine.hpp"
#include "json/excerpt.hpp"
#include "platform/free_space.hpp"
#include "replay/mod.hpp"
#include "replay/session.hpp"
#include "replay/wav.hpp"
#include "settings_files/files.hpp"
#include "shell/app.hpp"
#include "shell/handler.hpp"
#include "soundboard/library.hpp"
#include "takes/audio.hpp"
#include "takes/download.hpp"
#include "takes/master.hpp"
#include "takes/mod.hpp"
#include "takes/recordings.hpp"
#include "takes/state.hpp"
#include "takes/stems.hpp"
#include "takes/transcribe.hpp"
#include "takes/transcript.hpp"
#include "takes/whisper.hpp"

namespace bnk::takes {

namespace fs = std::filesystem;
using shell::App;
using shell::InvokeRequest;
using shell::take_arg;

namespace {

constexpr std::string_view kTask = "takes task";
// A manifest larger than this is not one the recorder wrote.
constexpr std::uintmax_t kManifestLimit = 16u << 20;

std::string duplicate_text(std::string_view kind) {
    return fmt::format("A {} job for this take is already queued or running", kind);
}

// Counts code points by leaving out UTF-8 continuation bytes (10xxxxxx): "é" is two bytes and
// counts as one. The title limit is in characters, so counting bytes would refuse accented titles
// too early.
std::size_t utf8_chars(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A track's file must name a file of the recording's own folder.
bool plain_file_name(std::string_view name) {
    // The explicit length 4 brings the NUL into the set; without it the view would end before that
    // character. Any ".." is refused, even inside a name, so "a..wav" does not pass.
    return !name.empty() && name != "." && name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

// A track that cannot be read, or holds less than its header promises, is refused with the
// reader's reason rather than left out or packed as it is.
Result<DawprojectStem> stem_of(std::string name, const fs::path& file) {
    auto in = audiofile::wav_open_whole(file);
    if (!in) return fail(in.error());
    // A header rate of 0 would divide by zero; with 1.0 in its place the length is simply the
    // frame count. Otherwise 96000 frames at 48000 Hz give 2.0 seconds.
    const double rate = in->sample_rate == 0 ? 1.0 : static_cast<double>(in->sample_rate);
    return DawprojectStem{std::move(name), file, in->channels, static_cast<double>(in->total_frames()) / rate};
}

Result<std::string> read_manifest(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // The size is checked before the text is allocated, so an oversized file costs no memory. `ec`
    // is tested first because on an error `size` is no real length.
    if (ec || size > kManifestLimit || !fs::is_regular_file(path, ec))
        return fail("This recording has no session.json (still being written, or the app stopped first)");
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    // A file that shrank since its size was taken gives a short read, which fails here instead of
    // handing on a text padded with NULs.
    if (!in.read(text.data(), static_cast<std::streamsize>(size)))
        return fail("This recording has no session.json (still being written, or the app stopped first)");
    return text;
}

// Falls back to 120 when there is no engine or its tempo is NaN, infinite, zero or negative, so
// the export gets a finite tempo above zero.
float engine_tempo(const TakeTools& tools) {
    if (!tools.engine) return 120.0f;
    const float t = engine::engine_params_snapshot(*tools.engine).music.tempo;
    return std::isfinite(t) && t > 0.0f ? t : 120.0f;
}

}  // namespace

// hardware_concurrency gives 0 when the count is unknown, which becomes 3 threads. Otherwise one
// is left free where there is more than one, up to a limit of 8: 4 gives 3, 16 gives 8.
unsigned transcribe_threads(unsigned n) {
    if (n == 0) return 3;
    if (n == 1) return 1;
    return std::min(n - 1, 8u);
}

// Only the shape is checked, two letters from a to z, so a code that no language has still passes.
// " DE " becomes "de", blank text becomes "auto", and "english" is refused.
Result<std::string> check_language(std::string_view language) {
    std::string lang = soundboard::lower_unicode(soundboard::trim_unicode(language));
    if (lang.empty()) return std::string("auto");
    const bool letters = lang.size() == 2 && std::all_of(lang.begin(), lang.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (lang == "auto" || letters) return lang;
    return fail(fmt::format("\"{}\" is not a language code (auto, en, de, fr …)", bnk::json::excerpt(lang)));
}

// Shared start of the stems, transcribe and dawproject jobs: the first check that fails gives the
// answer, and nothing is queued yet. The duplicate check compares the kind and the caller's own
// take text, so callers must submit the job under those same two values.
Result<ResolvedTake> queue_common_start(TakeTools& tools, std::string_view kind, std::string_view take, bool prefer_vod) {
    auto resolved = resolve_take(take, prefer_vod);
    if (!resolved) return fail(resolved.error());
    if (auto busy = check_take_not_busy(*resolved); !busy) return fail(busy.error());
    if (tools.queue->is_active(kind, take)) return fail(duplicate_text(kind));
    // Every job writes its outputs beside the take; a caller may start them at will.
    if (auto room = platform::check_free_space(tools.desktop(), resolved->output_folder); !room)
        return fail(room.error());
    return resolved;
}

// A replay's stems are found by searching its output folder, a recording's by reading the tracks
// in its session.json. They come back in path order for a replay and in manifest order for a
// recording.
Result<std::vector<DawprojectStem>> dawproject_stems(const ResolvedTake& take) {
    std::vector<DawprojectStem> stems;
    if (take.kind == "replay") {
        std::vector<std::string> outputs;
        for (const auto& o : list_take_outputs(take.output_folder)) outputs.push_back(o.path);
        std::vector<fs::path> files;
        std::error_code ec;
        // With the error-code forms a missing or unreadable folder does not throw: the loop body
        // never runs, and a replay without any file ends in the "No stems" answer below.
        for (fs::directory_iterator it(take.output_folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (is_extra_stem_file(it->path(), outputs)) files.push_back(it->path());
        }
        // Directory order is unspecified; sorting gives the same track order on every export.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            auto s = stem_of(f.stem().string(), f);
            if (!s) return fail(s.error());
            stems.push_back(std::move(*s));
        }
    } else if (take.kind == "recording" && take.recording_folder) {
        auto text = read_manifest(*take.recording_folder / "session.json");
        if (!text) return fail(text.error());
        auto manifest = replay::SessionFile::read(*text);
        if (!manifest) return fail(fmt::format("session.json: {}", manifest.error()));
        for (const auto& track : manifest->tracks) {
            if (!plain_file_name(track.file)) continue;
            auto s = stem_of(track.name, *take.recording_folder / track.file);
            if (!s) return fail(s.error());
            stems.push_back(std::move(*s));
        }
    } else {
        return fail("DAWproject export is for recordings and replays with stems");
    }
    if (stems.empty()) return fail("No stems to export (a replay keeps its stems in its \"<name> stems\" folder)");
    return stems;
}

// The point is floored, not rounded: 125.9 gives "2:05". NaN, infinite and negative points are
// shown as 0:00, which also keeps NaN and infinity out of the integer casts.
std::string play_at_label(std::string_view name, double at) {
    const double t = std::isfinite(at) && at > 0.0 ? at : 0.0;
    const auto minutes = static_cast<std::uint64_t>(std::floor(t / 60.0));
    const auto seconds = static_cast<std::uint64_t>(std::floor(std::fmod(t, 60.0)));
    return fmt::format("{} from {}:{:02}", name, minutes, seconds);
}

// ---- bodies ----

Result<std::uint64_t> takes_queue_master(TakeTools& tools, std::string_view take, const MasterRequest& req) {
    return start_master_job(tools.queue, take, req, tools.desktop());
}

Result<std::uint64_t> takes_queue_stems(TakeTools& tools, std::string_view take, std::string_view model,
                                        engine::dsp::karaoke::StemModelChoice choice) {
    auto resolved = queue_common_start(tools, "stems", take);
    if (!resolved) return fail(resolved.error());
    const std::string m = model.empty() ? "auto" : std::string(model);
    if (m != "auto" && m != "center" && m != "spleeter" && m != "waveform")
        return fail(fmt::format("Unknown stem model \"{}\" (auto, center, spleeter, waveform)", bnk::json::excerpt(m)));
    // The label has to be built before *resolved is moved into the closure, since its name may be
    // empty afterwards.
    std::string label = fmt::format("Split {} into stems", resolved->name);
    return tools.queue->submit("stems", std::string(take), std::move(label),
                               [t = std::move(*resolved), m, choice = std::move(choice)](JobContext ctx) {
                                   return separate_stems(t, m, ctx, choice);
                               });
}

// What the job needs is looked up before it is queued, so the user hears at once what is missing.
// The order decides which reason comes first: the take, the model's name, the program, the model's
// file, then the language.
Result<std::uint64_t> takes_queue_transcribe(TakeTools& tools, std::string_view take, std::string_view model,
                                             std::string_view language) {
    auto resolved = queue_common_start(tools, "transcribe", take);
    if (!resolved) return fail(resolved.error());
    const std::string id = model.empty() ? "base.en" : std::string(model);
    const WhisperModel* entry = find_whisper_model(id);
    if (!entry) return fail(fmt::format("Unknown model \"{}\"", bnk::json::excerpt(id)));
    const auto runtime = find_whisper_runtime();
    if (!runtime) return fail("whisper.cpp is not downloaded yet (Record › Takes › Transcribe › Download)");
    // Only a program of download origin is verified, and this happens each time a job is queued;
    // one of another origin is used as it was found.
    if (runtime->origin == WhisperOrigin::download && !whisper_runtime_verified(runtime->cli))
        return fail("whisper.cpp changed since it was downloaded; download it again (Record › Takes › Transcribe › Download)");
    if (!whisper_model_installed(*entry)) return fail(fmt::format("The {} model is not downloaded yet", id));
    const auto models = whisper_models_dir();
    if (!models) return fail("No settings folder");
    auto lang = check_language(language);
    if (!lang) return fail(lang.error());
    TranscribeJob job;
    job.take_name = resolved->name;
    job.audio_file = resolved->audio_file;
    job.folder = resolved->output_folder;
    job.whisper_cli = runtime->cli;
    job.whisper_version = whisper_runtime_version(*runtime);
    job.model_file = *models / entry->file;
    // Only the pointer is kept, so the model's entry must live at least as long as the queued job.
    job.model = entry;
    job.threads = transcribe_threads(std::thread::hardware_concurrency());
    job.language = *lang;
    std::string label = fmt::format("Transcribe {} ({})", resolved->name, id);
    return tools.queue->submit("transcribe", std::string(take), std::move(label),
                               [job = std::move(job)](JobContext ctx) { return run_transcribe_job(job, ctx); });
}

Result<std::uint64_t> takes_queue_download(TakeTools& tools, std::string_view model) {
    const WhisperModel* entry = find_whisper_model(model);
    if (!entry) return fail(fmt::format("Unknown model \"{}\"", bnk::json::excerpt(model)));
    // A download has no take, so the model's name stands in the queue's take field: one model
    // cannot be downloaded twice at once, while two different ones can both be queued.
    if (tools.queue->is_active("download", model)) return fail(duplicate_text("download"));
    if (const auto models = whisper_models_dir())
        if (auto room = platform::check_free_space(tools.desktop(), *models); !room) return fail(room.error());
    return tools.queue->submit("download", std::string(model), fmt::format("Download whisper {}", model),
                               [id = std::string(model), table = tools.download_table()](JobContext ctx) {
                                   return download_whisper(table, id, ctx);
                               });
}

Result<std::uint64_t> takes_export_dawproject(TakeTools& tools, std::string_view take, std::string_view markers) {
    auto resolved = queue_common_start(tools, "dawproject", take);
    if (!resolved) return fail(resolved.error());
    DawprojectJob job;
    // The tempo is read when the export is queued; a change made while the job waits does not
    // reach the file.
    job.tempo = engine_tempo(tools);
    auto stems = dawproject_stems(*resolved);
    if (!stems) return fail(stems.error());
    job.take_name = resolved->name;
    job.output_folder = resolved->output_folder;
    job.title = resolved->kind == "recording" ? "Brannock session " + resolved->name : resolved->name;
    job.note = fmt::format("Exported by Brannock 0.9.0 at {:.2f} BPM", job.tempo);
    job.stems = std::move(*stems);
    // Any text but "none" exports the saved chapters, and "suggestions" adds the suggested ones.
    // Markers are an extra: if the transcript is absent or cannot be read they are left out and
    // the export goes on.
    if (markers != "none") {
        if (auto t = read_transcript_file(transcript_paths(resolved->output_folder, resolved->name).json); t && *t)
            job.markers = chapters_to_markers((*t)->chapters, markers == "suggestions" ? (*t)->suggestions
                                                                                        : std::vector<Chapter>{});
    }
    std::string label = fmt::format("Export {} as DAWproject", resolved->name);
    return tools.queue->submit("dawproject", std::string(take), std::move(label),
                               [job = std::move(job)](JobContext ctx) { return export_dawproject(job, ctx); });
}

Result<nlohmann::ordered_json> takes_read_transcript(std::string_view take) {
    auto resolved = resolve_take(take, false);
    if (!resolved) return fail(resolved.error());
    auto t = read_transcript_file(transcript_paths(resolved->output_folder, resolved->name).json);
    if (!t) return fail(t.error());
    // A take that was not transcribed is no error: it answers JSON null, while a transcript that
    // cannot be read is refused above.
    if (!*t) return nlohmann::ordered_json(nullptr);
    return (*t)->to_value();
}

// The given list replaces the saved one as a whole, and an empty list removes every chapter. All
// entries are checked before anything is written, so one bad chapter leaves the transcript as it
// was.
Result<nlohmann::ordered_json> takes_set_chapters(std::string_view take, const std::vector<Chapter>& chapters) {
    auto resolved = resolve_take(take, false);
    if (!resolved) return fail(resolved.error());
    auto t = read_transcript(resolved->output_folder, resolved->name);
    if (!t) return fail("Transcribe the take first: chapters live in its transcript");
    if (chapters.size() > kMaxChapters) return fail("At most 500 chapters");
    std::vector<Chapter> kept;
    for (const auto& c : chapters) {
        // A chapter may start up to one second past the recorded length: in a 60 s take 61.0
        // passes and 61.5 does not. NaN would slip through both comparisons, hence the isfinite
        // test.
        if (!std::isfinite(c.t) || c.t < 0.0 || c.t > t->durationS + 1.0)
            return fail(fmt::format("A chapter at {} s is outside the take", c.t));
        std::string title = soundboard::trim_unicode(c.title);
        const std::size_t n = utf8_chars(title);
        if (n < 1 || n > kMaxChapterTitle) return fail("A chapter needs a title of 1..120 characters");
        // Times are kept to the millisecond, so 12.34567 becomes 12.346. `why` is left empty
        // whatever the caller sent, which marks the chapter as the user's own.
        kept.push_back(Chapter{std::round(c.t * 1000.0) / 1000.0, std::move(title), std::string()});
    }
    sort_chapters_by_time(kept);
    t->chapters = std::move(kept);
    if (auto w = write_transcript(*t, resolved->output_folder, resolved->name); !w) return fail(w.error());
    return t->to_value();
}

Status takes_play_at_time(std::string_view take, double at) {
    auto resolved = resolve_take(take, false);
    if (!resolved) return fail(resolved.error());
    // Looked up before the take is opened, since opening may decode a whole file.
    auto replay = replay::replay_shared();
    if (!replay) return fail("Playback is not available in this process");
    auto audio = open_take_audio(resolved->audio_file);
    if (!audio) return fail(audio.error());
    // Opened audio is at 48 kHz, so 1.5 s is frame 72000; NaN and negative points start at 0.
    // Casting a double too large for the integer type would be undefined, so it is held to the
    // highest value, which the next test refuses as past the end.
    const double frames = std::isnan(at) || at < 0.0 ? 0.0 : at * 48000.0;
    const std::uint64_t start = frames >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(frames);
    if (start >= audio->total_frames) return fail("That point is past the end of the take");
    if (auto s = seek_take_audio(*audio, start); !s) return s;
    std::vector<float> mono;
    // `start` is below total_frames here, so the subtraction cannot wrap. A long take reserves no
    // more than the playback limit.
    mono.reserve(static_cast<std::size_t>(std::min(audio->total_frames - start, kPlayAtMaxFrames)));
    std::vector<float> block;
    const std::size_t ch = audio->channels;
    while (mono.size() < kPlayAtMaxFrames) {
        // append_mono adds one value per frame, so the size of `mono` counts frames and the last
        // read is cut to end exactly at the limit. An empty block is the end of the take.
        const std::size_t want = std::min<std::size_t>(kPlayAtReadFrames, kPlayAtMaxFrames - mono.size());
        if (auto r = read_take_frames(*audio, want, block); !r) return r;
        if (block.empty()) break;
        append_mono(block, ch, mono);
    }
    return replay::HeadphonePreview::play(*replay, std::move(mono), play_at_label(resolved->name, at));
}

// Returns the error text, or nothing on success. Only the form is checked here; takes_set_chapters
// checks times and title lengths. A whole number passes for `t`, a null `why` counts as absent,
// and unknown fields are ignored. Entries read before a bad one stay in `out`, so a caller must
// drop the list on an error.
std::optional<std::string> read_chapter_list(const nlohmann::json& v, std::vector<Chapter>& out) {
    if (!v.is_array()) return "expected a sequence";
    for (const auto& e : v) {
        if (!e.is_object()) return "expected struct Chapter";
        Chapter c;
        const auto t = e.find("t");
        if (t == e.end()) return "missing field `t`";
        if (!t->is_number()) return "invalid type for `t`, expected f64";
        c.t = t->get<double>();
        const auto title = e.find("title");
        if (title == e.end()) return "missing field `title`";
        if (!title->is_string()) return "invalid type for `title`, expected a string";
        c.title = title->get<std::string>();
        if (const auto why = e.find("why"); why != e.end() && !why->is_null()) {
            if (!why->is_string()) return "invalid type for `why`, expected a string";
            c.why = why->get<std::string>();
        }
        out.push_back(std::move(c));
    }
    return std::nullopt;
}

// ---- handlers ----

namespace {

// On null the request has already been rejected, so the handler must return without answering
// again.
std::shared_ptr<TakeTools> need_tools(App& app, InvokeRequest& req) {
    auto t = app.try_state<TakeTools>();
    if (!t) req.reply.reject(std::string(kNotRunning));
    return t;
}

// A bare number is valid JSON, so job 7 is sent simply as 7.
void answer_id(InvokeRequest& r, const Result<std::uint64_t>& id) {
    if (!id) r.reply.reject(id.error());
    else r.reply.resolve_json(std::to_string(*id));
}


}  // namespace

void takes_state(App& app, InvokeRequest&& req) {
    auto t = need_tools(app, req);
    if (!t) return;
    // The closure holds a shared pointer, so the tools stay alive until the reply is written, even
    // if the app lets go of them meanwhile.
    shell::run_blocking(app, std::move(req), kTask,
                        [t](InvokeRequest& r) { r.reply.resolve_json(takes_state_json(*t->queue).write_json()); });
}

void takes_master(App& app, InvokeRequest&& req) {
    std::string take;
    nlohmann::json raw;
    if (!take_arg(req, "take", take) || !take_arg(req, "req", raw)) return;
    // The request is checked before the tools are looked up, so a malformed one is reported as a
    // bad argument even when the tools are not running.
    auto master_req = read_master_request(raw);
    if (!master_req) {
        req.reply.reject(shell::invalid_arg_text("req", req.command, master_req.error()));
        return;
    }
    auto t = need_tools(app, req);
    if (!t) return;
    shell::run_blocking(app, std::move(req), kTask, [t, take = std::move(take), m = std::move(*master_req)](InvokeRequest& r) {
        answer_id(r, takes_queue_master(*t, take, m));
    });
}

void takes_transcribe(App& app, InvokeRequest&& req) {
    std::string take, model;
    std::optional<std::string> language;
    if (!take_arg(req, "take", take) || !take_arg(req, "model", model) || !take_arg(req, "language", language)) return;
    auto t = need_tools(app, req);
    if (!t) return;
    shell::run_blocking(app, std::move(req), kTask,
                        [t, take = std::move(take), model = std::move(model), lang = language.value_or("auto")](InvokeRequest& r) {
                            answer_id(r, takes_queue_transcribe(*t, take, model, lang));
                        });
}

void takes_download(App& app, InvokeRequest&& req) {
    std::string model;
    if (!take_arg(req, "model", model)) return;
    auto t = need_tools(app, req);
    if (!t) return;
    shell::run_blocking(app, std::move(req), kTask,
                        [t, model = std::move(model)](InvokeRequest& r) { answer_id(r, takes_queue_download(*t, model)); });
}

void takes_stems(App& app, InvokeRequest&& req) {
    std::string take;
    std::optional<std::string> model;
    if (!take_arg(req, "take", take) || !take_arg(req, "model", model)) return;
    auto t = need_tools(app, req);
    if (!t) return;
    shell::run_blocking(app, std::move(req), kTask,
                        [t, take = std::move(take), model = model.value_or("auto"), choice = t->stem_choice()](InvokeRequest& r) {
                            answer_id(r, takes_queue_stems(*t, take, model, choice));
                        });
}

void takes_dawproject(App& app, InvokeRequest&& req) {
    std::string take;
    std::optional<std::string> markers;
    if (!take_arg(req, "take", take) || !take_arg(req, "markers", markers)) return;
    auto t = need_tools(app, req);
    if (!t) return;
    shell::run_blocking(app, std::move(req), kTask,
                        [t, take = std::move(take), markers = markers.value_or("chapters")](InvokeRequest& r) {
                            answer_id(r, takes_export_dawproject(*t, take, markers));
                        });
}

void takes_cancel(App& app, InvokeRequest&& req) {
    std::uint64_t id = 0;
    if (!take_arg(req, "id", id)) return;
    auto t = need_tools(app, req);
    if (!t) return;
    shell::run_blocking(app, std::move(req), kTask, [t, id](InvokeRequest& r) {
        // The reply is the job list as it stands after the cancel, so the front-end can redraw
        // from it.
        if (auto c = t->queue->cancel(id); !c) r.reply.reject(c.error());
        else r.reply.resolve_json(jobs_json_text(t->queue->list()));
    });
}

void takes_transcript(App& app, InvokeRequest&& req) {
    std::string take;
    if (!take_arg(req, "take", take)) return;
    // The closure does not use the tools; this check only makes the command answer like the others
    // when they are not running.
    auto t = need_tools(app, req);
    if (!t) return;
    shell::run_blocking(app, std::move(req), kTask, [take = std::move(take)](InvokeRequest& r) {
        auto v = takes_read_transcript(take);
        // The strict default of dump would throw on text that is not valid UTF-8; replace keeps
        // the transcript readable.
        if (!v) r.reply.reject(v.error());
        else r.reply.resolve_json(v->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    });
}

void takes_chapters(App& app, InvokeRequest&& req) {
    std::string take;
    nlohmann::json raw;
    if (!take_arg(req, "take", take) || !take_arg(req, "chapters", raw)) return;
    std::vector<Chapter> chapters;
    // Errors of form are reported here as a bad argument; a time outside the take or a wrong title
    // length is rejected later with takes_set_chapters' own text.
    if (auto err = read_chapter_list(raw, chapters)) {
        req.reply.reject(shell::invalid_arg_text("chapters", req.command, *err));
        return;
    }
    auto t = need_tools(app, req);
    if (!t) return;
    shell::run_blocking(app, std::move(req), kTask, [take = std::move(take), chapters = std::move(chapters)](InvokeRequest& r) {
        auto v = takes_set_chapters(take, chapters);
        if (!v) r.reply.reject(v.error());
        else r.reply.resolve_json(v->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    });
}

void takes_play_at(App& app, InvokeRequest&& req) {
    std::string take;
    double at = 0.0;
    if (!take_arg(req, "take", take) || !take_arg(req, "at", at)) return;
    auto t = need_tools(app, req);
    if (!t) return;
    shell::run_blocking(app, std::move(req), kTask, [take = std::move(take), at](InvokeRequest& r) {
        // Success has no value to give, so the reply is JSON null.
        if (auto s = takes_play_at_time(take, at); !s) r.reply.reject(s.error());
        else r.reply.resolve_json("null");
    });
}

}  // namespace bnk::takes

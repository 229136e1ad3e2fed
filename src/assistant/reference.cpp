/*
 * Turns sound from a file, a running application, the replay buffer or the live chain into a
 * stored reference or voice measurement. Each action checks its input, takes the single job slot
 * and starts a thread; the thread gathers samples, measures them, stores the result and recomputes
 * the tone match. Progress goes out through the job record, and every job body ends in
 * finish_assistant_job, which empties the slot, keeps the error and saves the library. Cancelling
 * only raises a flag, which the two live capture loops poll.
 */
#include "assistant/reference.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "assistant/analysis.hpp"
#include "assistant/curves.hpp"
#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "engine/metering/analysis.hpp"
#include "engine/rectap.hpp"
#include "platform/clock.hpp"
#include "settings_files/text.hpp"

namespace bnk::assistant {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotANumber = "The clip could not be measured: it holds samples that are not numbers";
constexpr std::string_view kNotANumberVoice =
    "The clip could not be measured: it holds samples that are not numbers: say a few sentences and try again";

// NaN is replaced first because clamp would let it through. 3 becomes 5 and 300 becomes 60.
float bound_seconds(float s, float fallback) {
    if (std::isnan(s)) s = fallback;
    return std::clamp(s, 5.0f, 60.0f);
}

std::string file_name_of(std::string_view path) {
    const std::filesystem::path p{std::string(path)};
    return p.filename().string();
}

bool cancelled(const AssistantShared& a) { return a.job_cancel.load() || a.stopping.load(); }

// Starts the job's thread; a thread that cannot start empties the slot again.
Result<AssistantState> launch_job(AssistantShared& a, std::shared_ptr<AssistantShared> self,
                                  std::function<void(AssistantShared&)> body) {
    // The thread owns a reference to the state, so the state outlives the body even if everyone
    // else lets go of it.
    auto started = a.start_worker("bnk-assistant", [self, body = std::move(body)] { body(*self); });
    if (!started) {
        std::lock_guard g(a.m);
        a.job.reset();
        return fail("Could not start the job: " + started.error());
    }
    emit_assistant_state(a);
    return build_assistant_state(a);
}

// Throws std::bad_weak_ptr unless the state is owned by a shared_ptr, so it must not be built on
// the stack when jobs are started.
std::shared_ptr<AssistantShared> self_of(AssistantShared& a) { return a.shared_from_this(); }

// The mono fold cancels what the two channels hold in opposite phase (a wide bass, a
// side-panned band), so a stereo song can read as a lone voice. Each channel on its own
// keeps it: a channel that reads as music makes the whole track music.
std::optional<std::string> stereo_music_verdict(AssistantShared& a, const std::string& path) {
    auto song = a.host->decode_stereo(path);
    // A mono file comes back as two equal channels, which would only repeat the measurement
    // already made. A failed decode counts as no verdict, not as an error of the import.
    if (!song || song->left == song->right) return std::nullopt;
    for (const auto* channel : {&song->left, &song->right})
        if (auto an = analyse_reference_clip(*channel); an && an->music) return an->music;
    return std::nullopt;
}

// The inner lambda gathers every early return into one status, so the slot is emptied at a single
// place whichever step fails.
void run_import_job(AssistantShared& a, const std::string& path, const std::string& name) {
    const std::string file = file_name_of(path);
    auto outcome = [&]() -> Status {
        report_job_progress(a, 0.1f, "Decoding…");
        auto samples = a.host->decode_file(path);
        if (!samples) return fail(samples.error());
        report_job_progress(a, 0.6f, "Measuring the spectrum and dynamics…");
        auto analysis = analyse_reference_clip(*samples);
        if (!analysis) return fail(analysis.error());
        // The decoded clip is no longer needed, and its memory is given up before the stereo
        // decode and the separation ask for more.
        samples->clear();
        samples->shrink_to_fit();
        std::string source = file;
        // The two channels are decoded and measured only when the mono fold did not already read
        // as music.
        if (!analysis->music) analysis->music = stereo_music_verdict(a, path);
        if (analysis->music) {
            report_job_progress(a, 0.7f, "A music track: separating the vocal…");
            auto vocal = [&]() -> Result<std::pair<Analysis, std::string>> {
                auto v = a.host->separate_vocal(path);
                if (!v) return fail(v.error());
                std::vector<float> mono(std::min(v->left.size(), v->right.size()));
                // Averages the channels, so 0.8 and 0.4 give 0.6 and the sum stays within the
                // range of the two.
                for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = (v->left[i] + v->right[i]) * 0.5f;
                auto an = analyse_reference_clip(mono);
                if (!an) return fail(an.error());
                return std::pair{std::move(*an), v->model};
            }();
            if (vocal) {
                analysis = std::move(vocal->first);
                source = file + " (its vocal, separated with " + vocal->second + ")";
            } else {
                // A failed separation does not fail the import: the whole track's analysis and the
                // plain file name stay in place.
                log::warn(kAssistantLog, "assistant: vocal separation failed, the whole track is used: {}",
                          vocal.error());
            }
        }
        return store_reference_profile(a, name, "file", source, std::move(*analysis));
    }();
    finish_assistant_job(a, outcome ? std::nullopt : std::optional<std::string>(outcome.error()));
}

// Collects interleaved stereo from the capture, folds it to mono and measures it. Cancelling or
// the end of the capture discards the take, while running out of time measures whatever has
// arrived.
void run_app_capture_job(AssistantShared& a, const std::string& app, float seconds, const std::string& name) {
    auto& clock = platform::clock();
    auto outcome = [&]() -> Status {
        auto capture = a.host->start_app_capture(app);
        if (!capture) return fail(capture.error());
        auto& cap = **capture;
        // 20 s asks for 960000 mono samples. The actions bound seconds to at least 5, so the
        // progress division below never meets zero.
        const auto wanted = static_cast<std::size_t>(seconds * 48000.0f);
        std::vector<float> mono;
        mono.reserve(wanted);
        std::vector<float> buf(4800);
        const auto start = clock.steady_now();
        // An application may be silent or deliver slowly, so the wait is three times the length
        // plus 5 s: 65 s for a 20 s take.
        const auto limit = std::chrono::duration_cast<platform::Nanos>(std::chrono::duration<double>(seconds * 3 + 5));
        Status failure;
        while (mono.size() < wanted) {
            if (cancelled(a)) {
                failure = fail("Cancelled");
                break;
            }
            if (cap.ended()) {
                failure = fail(cap.error().value_or(app + " stopped playing"));
                break;
            }
            // Clearing the lowest bit keeps whole left and right pairs: 481 waiting floats are
            // read as 480. An odd read would swap the channels from then on.
            const std::size_t avail = std::min<std::size_t>(cap.reader().size(), 4800) & ~std::size_t{1};
            if (avail == 0) {
                clock.sleep_for(20ms);
            } else {
                const std::size_t got = cap.reader().pop(std::span<float>(buf.data(), avail)) & ~std::size_t{1};
                for (std::size_t i = 0; i + 1 < got && mono.size() < wanted; i += 2)
                    mono.push_back((buf[i] + buf[i + 1]) * 0.5f);
            }
            // Checked on each pass, also when nothing arrived, so a capture without sound still
            // ends.
            if (clock.steady_now() - start > limit) break;
            const float f = static_cast<float>(mono.size()) / static_cast<float>(wanted);
            // A quarter of a 20 s take shows 0.225 and "15 s". The last tenth of the bar is left
            // for the measurement.
            report_job_progress(a, 0.9f * f, fmt::format("Listening… {:.0f} s", seconds * (1.0f - f)));
        }
        // The capture is stopped before the result is looked at, so a cancelled take ends it as
        // well.
        cap.stop();
        if (!failure) return failure;
        auto analysis = analyse_reference_clip(mono);
        if (!analysis) return fail(analysis.error() + " (was " + app + " playing?)");
        return store_reference_profile(a, name, "app", app, std::move(*analysis));
    }();
    finish_assistant_job(a, outcome ? std::nullopt : std::optional<std::string>(outcome.error()));
}

void run_replay_voice_job(AssistantShared& a, float seconds) {
    auto outcome = [&]() -> Status {
        auto samples = a.host->take_last_speech(static_cast<std::uint32_t>(seconds));
        if (!samples) return fail(samples.error());
        return store_voice_take(a, "replay", *samples);
    }();
    finish_assistant_job(a, outcome ? std::nullopt : std::optional<std::string>(outcome.error()));
}

// The read-aloud take after the chain. It gives up when the chain stops, and after its
// own length plus 10 s, so a take whose chain went away never waits for ever.
void run_live_voice_job(AssistantShared& a, float seconds) {
    auto& clock = platform::clock();
    auto outcome = [&]() -> Status {
        const auto id = engine::register_capture_tap(1, seconds);
        const auto start = clock.steady_now();
        const auto limit =
            std::chrono::duration_cast<platform::Nanos>(std::chrono::duration<double>(seconds + 10.0));
        while (true) {
            // Each exit without samples cancels the tap, or it would stay registered with no one
            // left to collect it.
            if (cancelled(a)) {
                engine::cancel_capture_tap(id);
                return fail("Cancelled");
            }
            // Looked at before the chain check, so a take completed just as the chain stops is
            // still used.
            if (auto samples = engine::take_capture_tap(id)) return store_voice_take(a, "capture", *samples);
            if (!a.host->chain_running()) {
                engine::cancel_capture_tap(id);
                return fail("The chain stopped");
            }
            // A 15 s take is given up after 25 s.
            if (clock.steady_now() - start > limit) {
                engine::cancel_capture_tap(id);
                return fail("The chain delivered no sound for the take; check the mic and try again");
            }
            const float f = engine::capture_tap_fill(id);
            // With 0.4 of a 15 s take filled, the message shows 9 s left.
            report_job_progress(a, f, fmt::format("Keep reading… {:.0f} s", (1.0f - f) * seconds));
            clock.sleep_for(250ms);
        }
    }();
    finish_assistant_job(a, outcome ? std::nullopt : std::optional<std::string>(outcome.error()));
}

}  // namespace

// Only the last extension goes: "a.b.wav" gives "a.b". A leading dot is part of the name, so
// ".wav" stays whole, and a path that ends in a separator gives "Reference".
std::string import_default_name(std::string_view path) {
    const std::filesystem::path p{std::string(path)};
    const std::string file = p.filename().string();
    if (file.empty()) return "Reference";
    const auto dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0) return file;
    return file.substr(0, dot);
}

std::string capture_base_name(std::string_view app) {
    std::string s(app);
    while (s.ends_with(".exe")) s.resize(s.size() - 4);
    return s;
}

void report_job_progress(AssistantShared& a, float fraction, std::string message) {
    {
        std::lock_guard g(a.m);
        if (a.job) {
            // NaN is turned into 0 first, since clamp would pass it on. An empty slot is left
            // empty, though the state is still sent.
            a.job->progress = std::clamp(std::isnan(fraction) ? 0.0f : fraction, 0.0f, 1.0f);
            a.job->message = std::move(message);
        }
    }
    emit_assistant_state(a);
}

// A profile whose name differs only in ASCII case is replaced, and the new one goes to the end of
// the list. It also becomes the selected reference. If the match then fails, the profile stays
// stored and the error is returned to the job.
Status store_reference_profile(AssistantShared& a, std::string name, std::string kind, std::string source,
                               Analysis analysis) {
    if (!analysis_finite(analysis)) return fail(std::string(kNotANumber));
    // The name is copied, not moved, because the checks and the selection below still use it.
    ReferenceProfile p{name, false, std::move(kind), std::move(source), local_now_text(), std::move(analysis)};
    {
        std::lock_guard g(a.m);
        if (is_builtin_curve_name(name)) return fail("\"" + name + "\" is a built-in reference; pick another name");
        auto& list = a.library.profiles;
        std::erase_if(list, [&](const ReferenceProfile& q) { return names_equal(q.name, name); });
        // New entries join at the end, so the front holds the one stored longest ago; storing a
        // 41st drops it.
        list.push_back(std::move(p));
        while (list.size() > kMaxProfiles) list.erase(list.begin());
        a.library.selected = name;
    }
    return recompute_tone_match(a);
}

// Measures the take and subtracts the running match's response from its bands, so they describe
// the voice as it would be without the match. Otherwise the next fit would see its own correction
// as part of the voice and partly undo it.
Status store_voice_take(AssistantShared& a, std::string source, std::span<const float> samples) {
    auto analysis = analyse_reference_clip(samples);
    if (!analysis) return fail(analysis.error() + ": say a few sentences and try again");
    const auto params = a.host->params();
    const auto& m = params.tone.match;
    // Sections without a stored gain stay at 0. A gain of 4 at amount 0.5 counts as 2, and with
    // the match off every section is 0.
    std::vector<float> applied(kMatchSections, 0.0f);
    if (m.enabled && !m.gains.empty())
        for (std::size_t j = 0; j < kMatchSections && j < m.gains.size(); ++j) applied[j] = m.gains[j] * m.amount;
    const auto response = applied_match_response(applied);
    for (std::size_t i = 0; i < analysis->bandsDb.size() && i < response.size(); ++i)
        analysis->bandsDb[i] = static_cast<float>(analysis->bandsDb[i] - response[i]);
    // Checked after the subtraction, so a match gain that is not a number is caught here too.
    if (!analysis_finite(*analysis)) return fail(std::string(kNotANumberVoice));
    {
        std::lock_guard g(a.m);
        a.library.voice = VoiceTake{std::move(source), local_now_text(), std::move(*analysis)};
    }
    return recompute_tone_match(a);
}

// The slot and the error change under one lock, so no reader sees a finished job without its
// outcome. The library is saved after failures as well, because a profile or take may have been
// stored before the match failed.
void finish_assistant_job(AssistantShared& a, std::optional<std::string> error) {
    {
        std::lock_guard g(a.m);
        a.job.reset();
        a.job_error = std::move(error);
    }
    save_assistant_library(a);
    emit_assistant_state(a);
}

Result<AssistantState> reference_import_action(AssistantShared& a, std::string_view path,
                                               std::optional<std::string> name) {
    // A name the user gave is held to the same rule as one made from the path.
    auto valid = validate_reference_name(name ? *name : import_default_name(path));
    if (!valid) return fail(valid.error());
    // What is not audio is refused now, as every other import refuses it; the decode
    // itself runs on the job.
    if (auto audio = a.host->probe_file(std::filesystem::path(std::string(path))); !audio) return fail(audio.error());
    // The slot is taken only after the name and the file have passed, so a refused request never
    // leaves it filled.
    if (auto r = start_assistant_job(a, "file", "Analysing " + file_name_of(path)); !r) return fail(r.error());
    // The thread gets its own copies of the strings, because the view it was called with need not
    // outlive this call.
    return launch_job(a, self_of(a), [p = std::string(path), n = *valid](AssistantShared& s) {
        run_import_job(s, p, n);
    });
}

Result<AssistantState> reference_capture_action(AssistantShared& a, std::string_view app, float seconds,
                                                std::optional<std::string> name) {
    const std::string text(settings::trim_unicode(app));
    if (text.empty()) return fail("Pick the app to capture");
    const float secs = bound_seconds(seconds, 20.0f);
    std::string given;
    if (name) {
        given = *name;
    } else {
        const std::string now = local_now_text();
        // Characters 11 and 12 of the time text are the hour, 14 and 15 the minute: "Player.exe"
        // captured at 14:07 is named "Player 14-07". The generated name is validated too, so a
        // very long application name can be refused.
        given = capture_base_name(text) + " " + now.substr(11, 2) + "-" + now.substr(14, 2);
    }
    auto valid = validate_reference_name(given);
    if (!valid) return fail(valid.error());
    if (auto r = start_assistant_job(a, "app", fmt::format("Listening to {} for {:.0f} s", text, secs)); !r)
        return fail(r.error());
    return launch_job(a, self_of(a), [text, secs, n = *valid](AssistantShared& s) {
        run_app_capture_job(s, text, secs, n);
    });
}

Result<AssistantState> reference_measure_action(AssistantShared& a, bool from_replay, std::optional<float> seconds) {
    // A missing length and NaN both give 15 s.
    const float secs = bound_seconds(seconds.value_or(15.0f), 15.0f);
    if (from_replay) {
        // The source is tested before the slot is taken, here and for the chain below, so these
        // refusals need no clean-up.
        if (!a.host->replay_available()) return fail("The replay buffer is not available");
        if (auto r = start_assistant_job(a, "replay", "Measuring your voice from the replay buffer"); !r)
            return fail(r.error());
        return launch_job(a, self_of(a), [secs](AssistantShared& s) { run_replay_voice_job(s, secs); });
    }
    if (!a.host->chain_running()) return fail("Start the chain (Chain page) before measuring your voice");
    if (auto r = start_assistant_job(a, "voice", fmt::format("Read this aloud ({:.0f} s)", secs)); !r)
        return fail(r.error());
    return launch_job(a, self_of(a), [secs](AssistantShared& s) { run_live_voice_job(s, secs); });
}

// Names match without regard to ASCII case. A selection that pointed at the deleted profile is
// cleared under the same lock, so it never names a profile that is gone.
Result<AssistantState> reference_delete_action(AssistantShared& a, std::string_view name) {
    {
        std::lock_guard g(a.m);
        if (is_builtin_curve_name(name)) return fail("Built-in references cannot be deleted");
        auto& list = a.library.profiles;
        const auto removed = std::erase_if(list, [&](const ReferenceProfile& q) { return names_equal(q.name, name); });
        if (removed == 0) return fail("No reference called \"" + bnk::json::excerpt(name) + "\"");
        if (a.library.selected && names_equal(*a.library.selected, name)) a.library.selected.reset();
    }
    save_assistant_library(a);
    emit_assistant_state(a);
    return build_assistant_state(a);
}

// Returns at once, usually with the job still in its slot: the job's own thread empties it when it
// ends. A cancel with no job running has no later effect, since start_assistant_job lowers the
// flag.
AssistantState reference_cancel_action(AssistantShared& a) {
    a.job_cancel.store(true);
    return build_assistant_state(a);
}

}  // namespace bnk::assistant

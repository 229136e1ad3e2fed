/*
 * Runs a karaoke session: checks the speakers, opens a vocal-removal model, plans the delay,
 * routes apps through the mixer, then scores the singer against the melody. Commands enter through
 * set_on, apply_setting and player_op, while a background thread calls tick to score, move stray
 * apps, watch for faults and publish the status. Sound work happens behind link_, which gets its
 * parameters and model here and is started and stopped through the shared bus. module_m_
 * serialises whole operations, and state_m_, settings_m_, score_m_ and emit_m_ guard the data for
 * short stretches. Routed apps are also kept in a file, so a later run can put them back.
 */
#include "karaoke/mod.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>

#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "platform/audio.hpp"
#include "engine/metering/analysis.hpp"
#include "engine/dsp/voice/neural/onnx.hpp"
#include "engine/output/karaoke.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "mixer/text.hpp"
#include "musicbus/state.hpp"
#include "platform/clock.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"

namespace bnk::karaoke {

using nlohmann::json;
using nlohmann::ordered_json;

// An app karaoke routed to the speakers source (karaoke-moved.json holds the list): all
// four members, from an object.
const bnk::json::RecordDesc<MovedApp>& record_descriptor(std::type_identity<MovedApp>) {
    using bnk::json::field;
    constexpr auto kNeeded = bnk::json::Presence::Required;
    // Both tables are static because callers get a reference to the descriptor, which in turn
    // refers to the field list.
    static const bnk::json::FieldDesc<MovedApp> fields[] = {
        field<&MovedApp::exe>("exe", kNeeded), field<&MovedApp::name>("name", kNeeded),
        field<&MovedApp::restore>("restore", kNeeded), field<&MovedApp::why>("why", kNeeded)};
    static const bnk::json::RecordDesc<MovedApp> desc{"struct MovedApp", "", [] { return MovedApp{}; }, fields,
                                                      bnk::json::Forms::ObjectOnly};
    return desc;
}

namespace {

// Division rounded up, for whole blocks: ceil_div(7648, 480) is 8127 / 480 = 16, and 16 blocks
// hold 7680 frames. b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// karaoke-moved.json's text for a list of apps.
std::string moved_text(const std::vector<MovedApp>& moved) {
    bnk::json::Writer w(bnk::json::Layout::Pretty, 256);
    bnk::json::Codec<std::vector<MovedApp>>::write(w, moved);
    return w.take();
}

}  // namespace

// Works out the delay in frames at 48 kHz, in blocks of 480 frames (10 ms). Without a model, an
// app source with a 200 ms setting needs 7648 frames, so 16 blocks; the setting raises that to 20,
// or 9600 frames. 9600 - 3584 = 6016 rounds up to a delay of 13 blocks, 6240 frames, and the total
// of 9824 frames is about 204.7 ms.
LatencyPlan plan_latency(const std::optional<ModelTiming>& m, std::uint32_t latency_setting, bool app_source) {
    LatencyPlan p;
    if (m) {
        const std::uint64_t sep = m->n - m->hop;
        p.base = sep + 3584;
        // A negative measured time counts as zero, so the cast to an unsigned value below stays
        // defined.
        const double call = std::max(m->call_ms, 0.0f);
        // One millisecond is 48 frames, so the call time is turned into frames and added to the
        // audio that one call and its lookahead span.
        p.needed = static_cast<std::uint64_t>(std::ceil(call * 48.0)) + (m->frames_per_call + m->lookahead) * m->hop +
                   sep + 4064;
    } else {
        p.base = 3584;
        p.needed = 3584 + 4064;
    }
    p.blocks_needed = ceil_div(p.needed, 480);
    // The setting is in milliseconds and can only raise the block count; a value below what the
    // model needs has no effect.
    p.blocks = std::max<std::uint64_t>(p.blocks_needed, ceil_div(latency_setting, 10));
    if (app_source) {
        const std::uint64_t span = p.blocks * 480;
        // The comparison keeps the unsigned subtraction from wrapping. The delay is a whole number
        // of blocks because start divides it by 480 for the bus depth.
        p.delay = 480 * ceil_div(span > p.base ? span - p.base : 0, 480);
        p.total = p.base + p.delay;
    } else {
        // A backing track gets a fixed delay of 1920 frames (40 ms); the latency setting does not
        // enter into it. Without a model the total is 5504 frames, about 114.7 ms.
        p.delay = 1920;
        p.total = (m ? p.base : 3584) + 1920;
    }
    p.latency_ms = static_cast<float>(static_cast<double>(p.total) * 1000.0 / 48000.0);
    // The lowest latency comes from the needed blocks alone, before the setting raises them: 16
    // blocks give 160 ms.
    p.min_latency_ms = static_cast<float>(p.blocks_needed * 10);
    return p;
}

KeyRecord key_record(std::uint8_t tonic, std::string_view scale, std::string_view from) {
    // The remainder keeps the index into KEY_NAMES between 0 and 11 for whatever tonic comes in.
    const std::uint8_t t = tonic % 12;
    return {std::string(scale), std::string(KEY_NAMES[t]) + " " + std::string(scale), std::string(from), t};
}

// Rounds to the nearest semitone and splits it into pitch class and octave: 69 gives class 9 and
// (69 - 9) / 12 - 1 = octave 4. A value that is not finite is treated as note 0.
std::string note_name(float midi) {
    const double r = std::isfinite(midi) ? std::round(static_cast<double>(midi)) : 0.0;
    // The clamp keeps the cast defined where long has 32 bits.
    const long n = static_cast<long>(std::clamp(r, -1e9, 1e9));
    // The second remainder makes the class non-negative below zero: -1 gives class 11, and the
    // octave is then (-1 - 11) / 12 - 1 = -2.
    const long pc = ((n % 12) + 12) % 12;
    const long octave = (n - pc) / 12 - 1;
    return std::string(KEY_NAMES[pc]) + std::to_string(octave);
}


// Closes the current note and counts it. A note of fewer than three scored frames is dropped
// without touching the streak, so a flicker in the melody neither helps nor harms the singer.
void ScoreState::end_note() {
    if (in_note && note_frames >= 3) {
        ++notes;
        // At least half the frames must be hits, compared without division: 3 hits of 5 frames
        // pass (6 >= 5), 2 of 5 do not (4 < 5).
        if (2ull * note_hits >= note_frames) {
            ++notes_hit;
            ++streak;
            best_streak = std::max(best_streak, streak);
        } else {
            streak = 0;
        }
    }
    in_note = false;
}

// Takes one scoring step at time t in seconds. Pitches are MIDI note numbers with fractions, and 0
// stands for no singing or no melody. The singer's history covers the last seven seconds.
void ScoreState::frame(double t, float singer_pitch, bool active, float melody_now) {
    singer.emplace_back(t, singer_pitch);
    while (!singer.empty() && singer.front().first < t - 7.0) singer.pop_front();
    // The history above is kept up even when scoring is inactive; only the counting is skipped.
    if (!active) return;
    // Written as a negation so that NaN also counts as no melody and ends the note.
    if (!(melody_now > 0.0f)) {
        end_note();
        return;
    }
    const double r = std::round(static_cast<double>(melody_now));
    // Clamped before the cast, because converting an out-of-range double to an integer is
    // undefined.
    const std::int32_t n = std::isfinite(r) ? static_cast<std::int32_t>(std::clamp(r, -2147483648.0, 2147483647.0)) : 0;
    // A change of the rounded note starts a new one: a melody going from 60.4 to 60.6 moves from
    // note 60 to 61.
    if (in_note && note != n) end_note();
    float u = 0.0f;
    // Searches newest first, so the pitch pushed above for this same t is the first one compared;
    // entries more than 60 ms away are not used.
    for (auto it = singer.rbegin(); it != singer.rend(); ++it)
        if (std::fabs(it->first - t) <= 0.06) {
            u = it->second;
            break;
        }
    if (in_note) ++note_frames;
    else {
        in_note = true;
        note = n;
        note_frames = 1;
        note_hits = 0;
    }
    // Counted before the singer's pitch is looked at, so a silent frame during a melody note is
    // scored without a hit.
    ++scored;
    if (u > 0.0f) {
        // The distance is in cents, 100 to a semitone, and is measured to the unrounded melody
        // pitch.
        double d = (static_cast<double>(u) - melody_now) * 100.0;
        if (any_octave) {
            // Folds the distance into -600 up to 600 so that octaves do not matter. Singing 47.5
            // against 60 is -1250 cents: adding 600 gives -650, the wrap makes it 550, and taking
            // 600 off leaves -50.
            d = std::fmod(d + 600.0, 1200.0);
            if (d < 0) d += 1200.0;
            d -= 600.0;
        }
        if (std::fabs(d) <= tolerance_cents) {
            ++note_hits;
            ++hit;
        }
    }
}

// Reads the microphone, finds the melody note for the present moment and hands both to score_.
// state_m_ is released before the melody lookup, and score_m_ is taken only for the last step.
void Karaoke::score_pass() {
    auto bus = kd::WorkerLink::bus_shared();
    // The bus counts blocks of 480 frames, so 250 blocks are 2.5 seconds. Without a bus the time
    // stays at 0.
    const double t = bus ? static_cast<double>(bus->blocks.load()) * 480.0 / 48000.0 : 0.0;
    std::optional<float> sung;
    bool active = false;
    {
        std::lock_guard g(state_m_);
        if (!on_) return;
        if (mic_ && tracker_) {
            float block[480];
            // Drains whole 10 ms blocks and leaves a shorter remainder for the next pass. When
            // several blocks wait, the last detection is the one that stays.
            while (mic_->size() >= 480) {
                mic_->pop(std::span<float>(block, 480));
                tracker_->push(std::span<const float>(block, 480));
                const auto e = tracker_->detect();
                // Turns hertz into a MIDI note number: 440 Hz is 69 and 880 Hz is 81. The lower
                // bound keeps the logarithm away from zero.
                singer_pitch_ = e.voiced
                                    ? std::optional<float>(69.0f + 12.0f * std::log2(std::max(e.hz, 0.001f) / 440.0f))
                                    : std::nullopt;
            }
        }
        // If no full block had arrived, this is still the pitch from an earlier pass.
        sung = singer_pitch_;
        // settings() takes settings_m_ while state_m_ is held. Code holding settings_m_ must
        // therefore not take state_m_, or the two could deadlock.
        active = source_kind_ == 1 || settings().player.removeVocals;
    }
    // The melody point nearest to t within 30 ms (ties: the earlier).
    float melody_now = 0.0f;
    if (active)
        if (auto pts = melody_between(t - 0.1, t + 0.1)) {
            // The tiny addition lets a point exactly 30 ms away pass the strict comparison below
            // despite rounding.
            double best = 0.03 + 1e-9;
            for (const auto& [pt, note] : *pts)
                if (std::fabs(pt - t) < best) {
                    best = std::fabs(pt - t);
                    melody_now = note;
                }
        }
    std::lock_guard g(score_m_);
    score_.frame(t, sung.value_or(0.0f), active, melody_now);
}

// Needs a non-null link, which is used at once. No thread starts here; start_thread does that.
Karaoke::Karaoke(KaraokeSettings settings, std::optional<std::filesystem::path> path,
                 std::shared_ptr<kd::WorkerLink> link, KaraokeLinks links)
    : settings_(std::move(settings)), path_(std::move(path)), link_(std::move(link)), links_(std::move(links)) {
    // The callback holds a plain pointer to this object, so the destructor lets go of the download
    // before the members are destroyed.
    download_ = std::make_shared<kd::ModelDownload>([this] { emit_state(); });
    score_.tolerance_cents = settings_.score.toleranceCents;
    score_.any_octave = settings_.score.anyOctave;
    // Hands loop, level and score settings on. The worker parameters it also writes are replaced
    // by neutral ones right below; start fills them in again from the settings.
    hand_on_live_values(settings_);
    // Until a start the worker holds the neutral values.
    link_->set_params(kd::WorkerParams{});
    // Apps a previous run left on the speakers source go back once the mixer runs.
    if (auto p = moved_path()) {
        if (auto text = settings::read_file_bytes(*p)) {
            // Each entry on its own: one that does not read is named (the first few; the
            // rest are counted), the others still go back. The file as it was is kept
            // beside it and what was kept is written back, so the next start reads only that.
            const json list = json::parse(*text, nullptr, false);
            // Parsing runs without exceptions and yields a discarded value on bad text, which is
            // not an array either, so both failures end up here.
            if (!list.is_array()) {
                log::warn(kLog, "karaoke: could not read the apps left routed: {}{}",
                          list.is_discarded() ? "not valid JSON" : "not a list",
                          settings::set_aside_and_rewrite(*p, moved_text({})));
            } else {
                settings::BadEntries bad;
                for (std::size_t i = 0; i < list.size(); ++i) {
                    auto app = bnk::json::Codec<MovedApp>::value(list[i]);
                    if (app) leftover_.push_back(std::move(*app));
                    else bad.add(fmt::format("app {}: {}", i, app.error().message()));
                }
                if (!bad.empty())
                    log::warn(kLog, "karaoke: could not read {} of the {} apps left routed: {}{}", bad.count(),
                              list.size(), bad.text(), settings::set_aside_and_rewrite(*p, moved_text(leftover_)));
            }
        }
    }
}

// The thread goes first because tick uses nearly everything in the object. download_ follows while
// the members its callback reaches through emit_state still exist.
Karaoke::~Karaoke() {
    stop_thread();
    download_.reset();
}

// Returns a copy, so callers work on a consistent set of values without holding the lock.
KaraokeSettings Karaoke::settings() const {
    std::lock_guard g(settings_m_);
    return settings_;
}

bool Karaoke::is_on() const {
    std::lock_guard g(state_m_);
    return on_;
}

bool Karaoke::is_backing_app(std::string_view exe) const {
    std::lock_guard g(state_m_);
    if (!on_) return false;
    // The separate player program plays into the bus whatever the source.
    if (exe == "brannock-karaoke.exe") return true;
    // With a backing track as the source there is no app to match.
    if (source_kind_ != 1) return false;
    const auto s = settings();
    return s.app && platform::same_app(*s.app, exe);
}

// Gives the melody points between two times in seconds, both ends included. No value means there
// is no history for the run the worker is serving; an empty list means that run has no point in
// the range.
std::optional<std::vector<std::pair<double, float>>> Karaoke::melody_between(double from, double to) const {
    auto bus = kd::WorkerLink::bus_shared();
    const std::uint32_t served = bus ? bus->ack_run_id.load() : 0;
    return link_->with_melody([&](const kd::MelodyHistory& h) -> std::optional<std::vector<std::pair<double, float>>> {
        // start raises the run number on the bus, so a history left from an earlier run no longer
        // matches once the worker acknowledges the new one.
        if (h.empty() || h.generation() != served) return std::nullopt;
        std::vector<std::pair<double, float>> out;
        for (std::size_t i = 0; i < h.size(); ++i) {
            // Positions are frames at 48 kHz: 96000 is 2.0 seconds.
            const double t = static_cast<double>(h.at(i).position) / 48000.0;
            if (t >= from && t <= to) out.emplace_back(t, h.at(i).note);
        }
        return out;
    });
}

// For a backing track the key stored with the track is used, or none if its tonic is unknown.
// Other sources ask the analyser, which may not be connected.
std::optional<FollowedKey> Karaoke::followed_key(std::string_view source) const {
    if (source == "file") {
        auto track = link_->player()->track();
        if (!track || !track->tonic) return std::nullopt;
        return FollowedKey{track->scale, static_cast<std::uint8_t>(*track->tonic % 12), "file"};
    }
    return links_.analyser_key ? links_.analyser_key() : std::nullopt;
}

void Karaoke::set_vmic_fed(bool fed) {
    std::lock_guard g(state_m_);
    vmic_fed_ = fed;
}

// publish calls the emitter under the same lock, so once this returns no other thread is still
// inside the old one.
void Karaoke::set_emitter(std::function<void(std::string_view, std::string)> emit) {
    std::lock_guard g(emit_m_);
    emit_ = std::move(emit);
}

std::optional<std::filesystem::path> Karaoke::moved_path() const {
    // Without a settings path nothing is kept on disk, and save_moved does nothing.
    if (!path_) return std::nullopt;
    return path_->parent_path() / "karaoke-moved.json";
}

// A failed write is only logged; the list in memory still lets stop return the apps.
void Karaoke::save_moved(const std::vector<MovedApp>& moved) {
    auto p = moved_path();
    if (!p) return;
    if (auto st = settings::write_json_text_atomically(*p, moved_text(moved)); !st) log::warn(kLog, "karaoke: {}", st.error());
}

// Applies the settings that can change while karaoke runs, with no restart. start sets the same
// worker parameters itself, together with the delay and the source kind.
void Karaoke::hand_on_live_values(const KaraokeSettings& s) {
    const auto& player = link_->player();
    player->edit_transport([&](kd::Transport& t) {
        t.loop_on = s.player.loopOn;
        t.loop_start = seconds_to_frames(s.player.loopStartS);
        t.loop_end = seconds_to_frames(s.player.loopEndS);
    });
    // Decibels become a linear factor: -6 dB gives about 0.5 and 0 dB gives 1.
    player->edit_transport([&](kd::Transport& t) { t.gain = std::pow(10.0f, s.player.levelDb / 20.0f); });
    {
        std::lock_guard g(score_m_);
        score_.tolerance_cents = s.score.toleranceCents;
        score_.any_octave = s.score.anyOctave;
    }
    // Starts from the current parameters so that the delay and source kind set by start survive.
    kd::WorkerParams p = link_->params();
    p.bleed = s.bleed / 100.0f;
    p.acapella = s.acapella;
    p.transpose = s.transpose;
    p.tempo = s.player.tempo / 100.0f;
    // An app source is always separated; the removeVocals setting counts for backing tracks.
    p.remove_vocals = p.source_kind == 1 ? true : s.player.removeVocals;
    link_->set_params(p);
}

void Karaoke::save(const KaraokeSettings& s) {
    if (!path_) return;
    if (auto st = save_karaoke_settings(*path_, s); !st) log::warn(kLog, "karaoke: {}", st.error());
}

// Does everything that can fail first: checks, model, then routing the chosen app. Only after that
// are the worker, the bus and the state changed, so a failed start leaves karaoke off. set_on and
// apply_setting call this with module_m_ already held, so that mutex has to be recursive.
Status Karaoke::start(std::optional<std::string> model_override) {
    std::lock_guard module(module_m_);
    const SpeakersView sp = links_.speakers ? links_.speakers() : SpeakersView{};
    if (!sp.running) return fail("Start the Speakers output first (Speakers › Modes): karaoke plays through it.");
    if (!sp.source) return fail("The speakers chain has no source endpoint");
    if (!sp.output) return fail("The speakers chain has no output device");
    KaraokeSettings s = settings();
    // The override changes this local copy only, so a fallback to the centre model is not saved as
    // the user's choice.
    if (model_override) s.model = *model_override;
    const bool app_source = s.source != "file";
    if (!app_source && !link_->player()->track()) return fail("Load a backing track first");
    if (app_source && !s.app) return fail("Pick the app to sing along to (Spotify, a browser…)");

    // The model: the app's music always; a backing track only with its vocals removed.
    std::optional<std::string> note;
    std::optional<kd::OpenedStemModel> opened;
    if (app_source || s.player.removeVocals) {
        auto open = [&](const std::string& model) {
            kd::StemModelChoice c{model, s.provider, s.waveformPath, s.waveformStem};
            return links_.open_model ? links_.open_model(c) : kd::open_stem_model(c);
        };
        auto m = open(s.model);
        if (!m) {
            // The centre model is itself the fallback, so when it fails there is nothing further
            // to try.
            if (s.model == "center") return fail(m.error());
            note = m.error() + ". Using the centre model.";
            m = open("center");
            if (!m) return fail(m.error());
        }
        opened = std::move(*m);
        // The note about a failed model wins over one from the model that replaced it.
        if (!note && opened->note) note = *opened->note + ".";
    }
    std::optional<ModelTiming> timing;
    // With no model object the timing stays empty, and the plan uses its fixed figures.
    if (opened && opened->model) {
        const auto g = opened->model->geometry();
        timing = ModelTiming{g.n, g.hop, opened->model->frames_per_call(), opened->model->lookahead(), opened->call_ms};
    }
    const LatencyPlan plan = plan_latency(timing, s.latencyMs, app_source);
    // Only a hint for the user, replacing any earlier note; the start goes on with the chosen
    // model.
    if (app_source && plan.latency_ms > 550.0f && s.model != "center" && opened)
        // The GPU is offered only where the runtime can use one.
        note = fmt::format(
            "{} needs about {:.0f} ms here ({:.0f} ms per call on {}). That is past the 500 ms karaoke budget; try "
            "{}the centre model.",
            s.model, plan.latency_ms, opened->call_ms, opened->provider,
            opened->provider == "cpu" && kd::stem_gpu_available() ? "the GPU or " : "");

    std::vector<MovedApp> moved;
    if (app_source) {
        if (!links_.mixer_running || !links_.mixer_running() || !links_.mixer_snapshot)
            return fail("The Speakers mixer is not running yet.");
        auto snap = links_.mixer_snapshot();
        if (!snap) return fail("The Speakers mixer is not running yet.");
        // Finds where an app must go back to: its own endpoint if it is pinned to one, otherwise
        // the default output.
        auto restore_of = [](const mixer::MixerApp* a) -> std::string {
            if (a && a->output.target == "endpoint" && a->output.endpointId) return *a->output.endpointId;
            return "default";
        };
        // An app counts as playing into the source while it has at least one session there that
        // has not expired.
        auto live_on_source = [&](const mixer::MixerApp& a) {
            return std::any_of(a.sessions.begin(), a.sessions.end(), [&](const mixer::MixerAppSession& ss) {
                return ss.endpointName == *sp.source && ss.state != "expired";
            });
        };
        const mixer::MixerApp* chosen = nullptr;
        for (const auto& a : snap->apps)
            if (platform::same_app(a.exe, *s.app)) {
                chosen = &a;
                break;
            }
        // An app already playing into the source is neither routed nor listed, so stop leaves it
        // where it is.
        if (!chosen || !live_on_source(*chosen)) {
            const std::string label = chosen ? chosen->name : app_label_from_exe(*s.app);
            const std::string restore = restore_of(chosen);
            if (auto st = links_.route_app(mixer::lower_text(chosen ? chosen->exe : *s.app), *sp.source); !st)
                return fail(fmt::format("Could not route {} to {}: {}", label, *sp.source, st.error()));
            moved.push_back({chosen ? chosen->exe : *s.app, label, restore, "karaoke"});
        }
        if (s.isolate) {
            for (const auto& a : snap->apps) {
                if (a.systemSounds || platform::same_app(a.exe, *s.app) || !live_on_source(a)) continue;
                // Failing to move a bystander is logged and does not end the start, unlike a
                // failure with the chosen app above.
                if (auto st = links_.route_app(mixer::lower_text(a.exe), *sp.output); !st) {
                    log::info(kLog, "karaoke: could not move {} off the speakers source: {}", a.exe, st.error());
                    continue;
                }
                moved.push_back({a.exe, a.name.empty() ? app_label_from_exe(a.exe) : a.name, restore_of(&a), "isolated"});
            }
        }
    }

    // The worker's parameters, then the bus.
    kd::WorkerParams p = link_->params();
    p.bleed = s.bleed / 100.0f;
    p.acapella = s.acapella;
    p.delay = plan.delay;
    p.transpose = s.transpose;
    p.tempo = s.player.tempo / 100.0f;
    p.remove_vocals = app_source ? true : s.player.removeVocals;
    p.source_kind = app_source ? 1 : 2;
    link_->set_params(p);
    // The model moves to the worker here. From now on only call_ms and provider of opened are
    // read; the geometry was taken earlier.
    if (opened && opened->model) link_->put_model(std::move(opened->model));
    if (auto bus = kd::WorkerLink::bus_shared()) {
        // The depth is counted in blocks and is at least one: a delay of 1920 frames gives 4.
        bus->target_depth.store(static_cast<std::uint32_t>(std::max<std::uint64_t>(1, plan.delay / 480)));
        bus->run_id.fetch_add(1);
        // Stored last and with release order, so a reader that acquires the new mode also sees the
        // depth and run number written before it.
        bus->mode.store(app_source ? 1 : 2, std::memory_order_release);
    }
    link_->wake();
    musicbus::set_karaoke_follow_transpose(app_source ? s.transpose : 0);
    // The singer's microphone: a fresh 48 000-sample ring.
    auto ring = rt::make_sample_ring(48000);
    // The engine gets the writing end of the ring; the reading end goes to mic_, which score_pass
    // drains.
    engine::set_karaoke_mic_feed(std::move(ring.producer));
    {
        std::lock_guard g(score_m_);
        score_.reset();
    }
    {
        // All fields change under one lock, so the thread does not see a half-started session.
        std::lock_guard g(state_m_);
        mic_ = std::move(ring.consumer);
        tracker_ = std::make_unique<engine::dsp::PitchTracker>();
        singer_pitch_.reset();
        on_ = true;
        source_kind_ = app_source ? 1 : 2;
        latency_ms_ = plan.latency_ms;
        min_latency_ms_ = plan.min_latency_ms;
        call_ms_ = opened ? opened->call_ms : 0.0f;
        provider_ = opened ? std::optional<std::string>(opened->provider) : std::nullopt;
        // Apps still listed from an earlier run stay listed until they are back.
        for (auto& m : moved) moved_.push_back(std::move(m));
        // The full list is copied back so that the file also names apps carried over from the
        // earlier run.
        moved = moved_;
        note_ = note;
        error_.reset();
        speakers_down_since_.reset();
        // start has no clock, so the next tick fills in these times and the settling period counts
        // from there.
        started_at_ms_.reset();
        isolate_check_ms_.reset();
    }
    save_moved(moved);
    if (!app_source) (void)link_->player()->set_playing(true);
    push_key();
    // An idle thread may be in a pause of two seconds; waking it brings it to the 20 ms pace at
    // once.
    wake_thread();
    log::info(kLog, "karaoke: on ({}, {:.0f} ms)", app_source ? "app" : "file", plan.latency_ms);
    return {};
}

// Switches the bus off first, then detaches the microphone and clears the state, and last routes
// the apps back without holding state_m_. The backing track is rewound to its beginning.
void Karaoke::stop() {
    std::lock_guard module(module_m_);
    if (auto bus = kd::WorkerLink::bus_shared()) bus->mode.store(0, std::memory_order_release);
    engine::set_karaoke_mic_feed(rt::SampleWriter{});
    musicbus::set_karaoke_follow_transpose(0);
    std::vector<MovedApp> moved;
    {
        std::lock_guard g(state_m_);
        on_ = false;
        mic_.reset();
        tracker_.reset();
        singer_pitch_.reset();
        moved = std::move(moved_);
        moved_.clear();
    }
    link_->player()->edit_transport([](kd::Transport& t) {
        t.playing = false;
        t.position = 0;
    });
    if (!moved.empty()) {
        if (links_.mixer_running && links_.mixer_running() && links_.route_app) {
            for (const auto& m : moved)
                if (auto st = links_.route_app(m.exe, m.restore); !st)
                    log::warn(kLog, "karaoke: could not put {} back: {}", m.exe, st.error());
            save_moved({});
        } else {
            // Kept on disk: they go back once the mixer runs.
            std::lock_guard g(state_m_);
            leftover_ = moved;
        }
    }
    log::info(kLog, "karaoke: off");
}

// Returns apps left over from an earlier run or from a stop without a mixer. tick calls it on each
// pass, so the list waits in leftover_ until the mixer runs.
void Karaoke::restore_leftover_moves() {
    std::vector<MovedApp> left;
    {
        std::lock_guard g(state_m_);
        if (on_) {
            left = std::move(leftover_);
            leftover_.clear();
            for (auto& m : left) moved_.push_back(m);  // still routed: the next stop returns them
            return;
        }
        // Taken out under the lock and routed after it is released, so slow routing does not block
        // readers of the state.
        left = std::move(leftover_);
        leftover_.clear();
    }
    if (left.empty()) return;
    if (!links_.mixer_running || !links_.mixer_running() || !links_.route_app) {
        std::lock_guard g(state_m_);
        leftover_ = std::move(left);
        return;
    }
    for (const auto& m : left)
        if (auto st = links_.route_app(m.exe, m.restore); !st)
            log::warn(kLog, "karaoke: could not put {} back: {}", m.exe, st.error());
    save_moved({});
}

// Mode 1 turns karaoke on, 2 toggles it, and other values turn it off. Asking for the present
// state changes nothing and publishes nothing.
Result<KaraokeStatus> Karaoke::set_on(int mode) {
    std::lock_guard module(module_m_);
    const bool on = is_on();
    const bool wanted = mode == 2 ? !on : mode == 1;
    if (wanted == on) return build_status();
    if (wanted) {
        if (auto st = start(); !st) {
            {
                std::lock_guard g(state_m_);
                // Kept in the state as well as returned, so the published status also carries the
                // failure.
                error_ = st.error();
            }
            emit_state();
            return fail(st.error());
        }
    } else {
        stop();
    }
    emit_state();
    return build_status();
}

// Passes the song's key on as the music context, but only while karaoke is on and the music source
// is set to follow the music.
void Karaoke::push_key() {
    const KaraokeSettings s = settings();
    const bool on = is_on();
    musicbus::set_karaoke_follow_transpose(on && s.source == "app" ? s.transpose : 0);
    if (!links_.music_source || links_.music_source() != "followMusic" || !on) return;
    const auto key = followed_key(s.source);
    if (!key) return;
    MusicContext c;
    c.scale = key->scale;
    if (key->from == "file") {
        // The transposition may be negative, hence the second remainder: tonic 1 moved by -3 gives
        // -2, which becomes 10.
        c.key = static_cast<std::uint8_t>(((key->tonic + s.transpose) % 12 + 12) % 12);
        // The tempo setting is a percentage: a track of 120 at 90 gives 108. An unknown tempo is
        // left unset.
        if (auto track = link_->player()->track(); track && track->bpm_known)
            c.tempo = track->bpm * s.player.tempo / 100.0f;
    } else {
        c.key = key->tonic;  // the follow transpose is added where it is written
    }
    if (!links_.push_music_context) return;
    if (auto st = links_.push_music_context(c); !st) log::info(kLog, "karaoke: follow music: {}", st.error());
}


void Karaoke::emit_state() { publish(); }

// Works on a copy and stores it only after the value is accepted and a new track has loaded, so a
// failure up to that point leaves the settings as they were.
Result<KaraokeStatus> Karaoke::apply_setting(std::string_view path, const json& value) {
    std::lock_guard module(module_m_);
    const KaraokeSettings old = settings();
    KaraokeSettings next = old;
    if (auto st = apply_setting_value(next, path, value); !st) return fail(st.error());
    if (path == "player.file") {
        if (!next.player.file) {
            link_->player()->set_track(fail("no track"));
        } else {
            if (!links_.load_track) return fail("Backing tracks cannot be loaded in this build");
            auto t = links_.load_track(*next.player.file);
            if (!t) return fail(t.error());
            link_->player()->set_track(t);
        }
    }
    {
        std::lock_guard g(settings_m_);
        settings_ = next;
    }
    save(next);
    hand_on_live_values(next);
    if (next.transpose != old.transpose) push_key();
    // Settings that are fixed at the start need a full stop and start. If that start fails,
    // karaoke stays off while the new value remains saved.
    if (setting_needs_restart(path) && is_on()) {
        stop();
        if (auto st = start(); !st) {
            {
                std::lock_guard g(state_m_);
                error_ = st.error();
            }
            emit_state();
            return fail(st.error());
        }
    }
    emit_state();
    return build_status();
}

// f runs with score_m_ held, and score_pass waits for it, so it should be short.
void Karaoke::edit_score(const std::function<void(ScoreState&)>& f) {
    std::lock_guard g(score_m_);
    f(score_);
}

KaraokeStatus Karaoke::reset_score() {
    edit_score([](ScoreState& s) { s.reset(); });
    return build_status();
}

Result<KaraokeStatus> Karaoke::player_op(std::string_view op, std::optional<double> at) {
    const auto& player = link_->player();
    if (op == "play") {
        // With a backing track and karaoke off, play turns karaoke on, and start then sets the
        // track playing.
        if (!is_on() && settings().source == "file") {
            auto r = set_on(1);
            if (!r) return r;
        } else if (auto st = player->set_playing(true); !st) {
            return fail(st.error());
        }
    } else if (op == "pause") {
        if (auto st = player->set_playing(false); !st) return fail(st.error());
    } else if (op == "stop") {
        // Stops and rewinds the track only; karaoke itself stays on.
        player->edit_transport([](kd::Transport& t) {
            t.playing = false;
            t.position = 0;
        });
    } else if (op == "seek") {
        if (!at) return fail("seek needs a position in seconds");
        auto track = player->track();
        if (!track) return fail("Load a backing track first");
        const double s = std::isfinite(*at) ? std::max(*at, 0.0) : 0.0;
        // The bound of 1.8e19 lies below 2^64, so the cast is defined for huge inputs. 2.5 seconds
        // gives frame 120000, and a position past the end becomes the track's length.
        const std::uint64_t frames = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::min(s * 48000.0, 1.8e19)), track->frames);
        player->edit_transport([&](kd::Transport& t) { t.position = frames; });
    } else {
        return fail("Unknown player operation \"" + bnk::json::excerpt(op) + "\" (play, pause, stop, seek)");
    }
    emit_state();
    return build_status();
}

Result<KaraokeStatus> Karaoke::start_download(std::string_view model, const kd::DownloadSource& source) {
    if (model != "spleeter")
        return fail("Only Spleeter can be downloaded (\"" + bnk::json::excerpt(model) +
                    "\" is your own file or built in)");
    if (auto st = download_->start(model, source); !st) return fail(st.error());
    return build_status();
}

void Karaoke::publish() {
    KaraokeStatus st = build_status();
    const std::string sig = karaoke_state_signature(st);
    {
        std::lock_guard g(state_m_);
        // Remembering the signature here keeps an idle tick from publishing the same state again.
        signature_ = sig;
    }
    std::lock_guard g(emit_m_);
    if (emit_) emit_(kStateEvent, st.to_value().dump());
}

// Apps that start playing into the speakers source while karaoke runs are moved off it.
void Karaoke::isolate_pass(std::int64_t now_ms) {
    std::vector<MovedApp> moved;
    {
        std::lock_guard g(state_m_);
        if (!on_) return;
        // The first pass only sets the timer, since start has just done this work; the first check
        // comes two seconds later.
        if (!isolate_check_ms_) isolate_check_ms_ = now_ms;
        if (now_ms - *isolate_check_ms_ < 2000) return;
        isolate_check_ms_ = now_ms;
        if (source_kind_ != 1) return;
        moved = moved_;
    }
    const KaraokeSettings s = settings();
    if (!s.isolate || !s.app || !links_.mixer_running || !links_.mixer_running() || !links_.mixer_snapshot ||
        !links_.route_app)
        return;
    const SpeakersView sp = links_.speakers ? links_.speakers() : SpeakersView{};
    if (!sp.source || !sp.output) return;
    auto snap = links_.mixer_snapshot();
    if (!snap) return;
    for (const auto& a : snap->apps) {
        if (a.systemSounds || platform::same_app(a.exe, *s.app)) continue;
        // An app moved once in this run is left alone, even if it later returns to the speakers
        // source.
        if (std::any_of(moved.begin(), moved.end(), [&](const MovedApp& m) { return m.exe == a.exe; })) continue;
        const bool live = std::any_of(a.sessions.begin(), a.sessions.end(), [&](const mixer::MixerAppSession& ss) {
            return ss.endpointName == *sp.source && ss.state != "expired";
        });
        if (!live) continue;
        // A refusal is tried again at the next check.
        if (!links_.route_app(mixer::lower_text(a.exe), *sp.output)) continue;
        log::info(kLog, "karaoke: moved {} off the speakers source while karaoke runs", a.exe);
        // The snapshot dates from before the routing, so the output it shows is still the one to
        // restore.
        MovedApp m{a.exe, a.name.empty() ? app_label_from_exe(a.exe) : a.name,
                   a.output.target == "endpoint" && a.output.endpointId ? *a.output.endpointId : "default", "isolated"};
        moved.push_back(m);
        std::vector<MovedApp> all;
        {
            std::lock_guard g(state_m_);
            if (!on_) break;
            moved_.push_back(std::move(m));
            all = moved_;
        }
        // Written after each app, so the file already names it should the program end before stop.
        save_moved(all);
    }
}

// One pass of the thread, with now_ms from a steady clock. It may stop or restart karaoke, which
// is done outside state_m_ because stop and start take that lock themselves.
void Karaoke::tick(std::int64_t now_ms) {
    restore_leftover_moves();
    score_pass();
    isolate_pass(now_ms);
    const SpeakersView sp = links_.speakers ? links_.speakers() : SpeakersView{};
    bool on = false, stop_now = false, settled = false;
    {
        std::lock_guard g(state_m_);
        on = on_;
        if (on && !started_at_ms_) started_at_ms_ = now_ms;
        // The check of on comes first because started_at_ms_ may be empty while karaoke is off.
        settled = on && now_ms - *started_at_ms_ > 3000;
        if (on && !sp.running) {
            // A short drop is tolerated: if the speakers are first seen down at 10000, the stop
            // comes on the first pass after 13000, and a recovery in between clears the timer.
            if (!speakers_down_since_) speakers_down_since_ = now_ms;
            else if (now_ms - *speakers_down_since_ > 3000) stop_now = true;
        } else {
            speakers_down_since_.reset();
        }
    }
    if (stop_now) {
        stop();
        {
            std::lock_guard g(state_m_);
            note_ = "Karaoke stopped because the speakers chain stopped.";
            last_emit_ms_ = now_ms;
        }
        publish();
        return;
    }
    // A model that cannot keep up gives way to the centre model, once the start settled.
    if (on && settled) {
        const auto r = link_->report();
        // Excluding the centre model keeps the fallback from restarting itself over and over.
        if (r.fall_back && r.model != "center") {
            const std::string reason =
                r.error ? *r.error : fmt::format("{} used {:.0f} % of real time", r.model, r.busy * 100.0f);
            log::warn(kLog, "karaoke: falling back to the centre model: {}", reason);
            stop();
            auto st = start("center");
            {
                std::lock_guard g(state_m_);
                // Set after start, which replaces note_ with its own.
                note_ = reason + ": it could not keep up, so the centre model runs instead.";
                if (!st) error_ = st.error();
                last_emit_ms_ = now_ms;
            }
            publish();
            return;
        }
    }
    std::int64_t last = 0;
    std::string sig;
    bool first = false;
    {
        std::lock_guard g(state_m_);
        last = last_emit_ms_;
        sig = signature_;
        first = !emitted_once_;
    }
    // While on, the status goes out about every 250 ms, changed or not, to keep moving values
    // fresh. While off it is built at most once a second and sent only if its signature differs.
    if (first || (on ? now_ms - last >= 250 : now_ms - last >= 1000)) {
        KaraokeStatus st = build_status();
        const std::string now_sig = karaoke_state_signature(st);
        {
            std::lock_guard g(state_m_);
            last_emit_ms_ = now_ms;
            emitted_once_ = true;
            signature_ = now_sig;
        }
        if (on || now_sig != sig) {
            std::lock_guard g(emit_m_);
            if (emit_) emit_(kStateEvent, st.to_value().dump());
        }
    }
}

// Runs on the thread before its loop, so loading a long file does not hold up whoever starts the
// thread.
void Karaoke::load_last_track() {
    const auto file = settings().player.file;
    if (!file || !links_.load_track) return;
    auto t = links_.load_track(*file);
    if (!t) {
        log::info(kLog, "karaoke: the last backing track did not load: {}", t.error());
        return;
    }
    // A track chosen meanwhile wins.
    if (settings().player.file == file && !link_->player()->track()) link_->player()->set_track(t);
}

// A second call does nothing while the thread exists. The clock is held by reference and must
// outlive the thread.
void Karaoke::start_thread(platform::Clock& clock) {
    if (thread_.joinable()) return;
    thread_stop_ = false;
    thread_ = crash::start_thread("bnk-karaoke", [this, &clock] {
        load_last_track();
        while (!thread_stop_.load()) {
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now().time_since_epoch());
            tick(now.count());
            // Off, a pass only looks whether the state changed (what commands change is
            // published by them at once); a start wakes the thread into its 20 ms pace.
            const auto pause = is_on() ? std::chrono::milliseconds(20) : std::chrono::milliseconds(2000);
            std::unique_lock lk(wake_m_);
            // The flag is part of the condition, so a wake that arrives before the wait begins is
            // not lost.
            clock.wait_for(lk, wake_, pause, [this] { return thread_stop_.load() || thread_woken_; });
            thread_woken_ = false;
        }
    });
}

void Karaoke::wake_thread() {
    {
        std::lock_guard lk(wake_m_);
        thread_woken_ = true;
    }
    wake_.notify_all();
}

void Karaoke::stop_thread() {
    {
        std::lock_guard lk(wake_m_);
        // Set under wake_m_ so that it cannot fall between the thread's check of the condition and
        // its sleep, which would delay the stop by a whole pause.
        thread_stop_ = true;
    }
    wake_.notify_all();
    // A thread cannot join itself, so a call from the karaoke thread only sets the flag.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace bnk::karaoke

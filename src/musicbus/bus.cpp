/*
 * Listens to what the machine is playing, finds its key and tempo, and publishes both. A worker
 * thread repeats one pass: it reads the parameters, works out which application or output to
 * capture, drains the captured audio into the analyser and the vocoder's carrier, and then updates
 * the signals, the engine's music parameters and the published state. The free functions make the
 * choices from plain data, while BusWorker keeps what must last between passes, such as the
 * capture, the target and the last values written. Resolving comes before reading, and reading
 * before following, so each step sees the results of the one before.
 */
#include "musicbus/bus.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "log/log.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "mixer/audio.hpp"
#include "mixer/scenes/snapshot.hpp"
#include "mixer/text.hpp"
#include "platform/audio.hpp"
#include "platform/platform.hpp"
#include "replay/sources.hpp"
#include "routing/sessions.hpp"

namespace bnk::musicbus {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Counted in floats, not frames: 4800 interleaved samples are 2400 stereo frames, or 50 ms at 48
// kHz.
constexpr std::size_t kReadChunk = 4800;
constexpr std::string_view kChannels[] = {"game", "chat", "media", "aux"};
constexpr std::string_view kVocoderOnly = "Capturing for the vocoder only; the analysis is off.";

// Seconds of CPU this thread has used: the analysis cost, whatever the clock does.
double thread_cpu_seconds() {
    timespec ts{};
    // A failed reading counts as 0, so the cost figure suffers but the analysis goes on.
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Folds only A to Z; the bytes of other UTF-8 characters pass through untouched.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

float round1(float v) { return std::round(v * 10.0f) / 10.0f; }
float round2(float v) { return std::round(v * 100.0f) / 100.0f; }

}  // namespace

// The numbers are those of ListenTarget's mode and of the loopback capture: 0 is everything
// playing, 1 one application, 2 the default output.
std::string_view capture_mode_text(std::uint32_t mode) {
    switch (mode) {
        case 1: return "app";
        case 2: return "endpoint";
        default: return "process";
    }
}

// Leaves out system sounds, applications without a live session and this program itself, matched
// by name or by process id, so that it does not listen to its own output.
std::vector<ListenCandidate> mixer_app_candidates(const mixer::MixerSnapshot& mixer, std::uint32_t own_pid,
                                                  std::string_view own_exe) {
    std::vector<ListenCandidate> out;
    for (const auto& a : mixer.apps) {
        if (a.systemSounds || a.state == "pinned" || a.state == "expired") continue;
        if (!own_exe.empty() && a.exe == own_exe) continue;
        if (std::find(a.pids.begin(), a.pids.end(), own_pid) != a.pids.end()) continue;
        // Without a nonzero process id there is nothing to capture; an empty list is dropped here
        // too.
        if (std::none_of(a.pids.begin(), a.pids.end(), [](std::uint32_t p) { return p != 0; })) continue;
        ListenCandidate c;
        c.exe = lower_ascii(a.exe);
        c.label = a.name;
        c.pids = a.pids;
        c.level = a.peakDb;
        c.playing = a.state == "active";
        // Looked up by the mixer's own spelling of the name, not by the lowered copy in c.exe.
        if (auto it = mixer.channels.apps.find(a.exe); it != mixer.channels.apps.end()) c.channel = it->second.channel;
        out.push_back(std::move(c));
    }
    return out;
}

// Used when there is no mixer snapshot. Sessions are merged into one candidate per executable, and
// no channel is filled in, so listening to a channel finds nothing this way.
std::vector<ListenCandidate> session_candidates(const std::vector<routing::AudioSession>& sessions,
                                                std::uint32_t own_pid) {
    std::vector<ListenCandidate> out;
    for (const auto& s : sessions) {
        if (s.flow != "render" || s.pid == 0 || s.pid == own_pid || s.exe.empty() || s.state == "expired" ||
            s.systemSounds)
            continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const ListenCandidate& c) { return c.exe == s.exe; });
        if (it == out.end()) {
            ListenCandidate c;
            c.exe = s.exe;
            // A display name that is empty or begins with '@' is not shown; the label is made from
            // the executable's name instead.
            c.label = s.displayName.empty() || s.displayName[0] == '@' ? mixer::app_label_from_exe(s.exe) : s.displayName;
            out.push_back(std::move(c));
            // push_back may move the elements, so the iterator is taken afresh before it is used
            // below.
            it = out.end() - 1;
        }
        if (std::find(it->pids.begin(), it->pids.end(), s.pid) == it->pids.end()) it->pids.push_back(s.pid);
        // One active session is enough to make the whole application count as playing.
        if (s.state == "active") it->playing = true;
    }
    return out;
}

// The candidate's process ids are reduced to their roots and the first root becomes the target, in
// mode 1. With no root left, the error text ends up as the note in the state.
Result<ListenTarget> target_for_app(platform::AudioSystem& audio, const ListenCandidate& c) {
    const auto roots = replay::snapshot_processes(audio).root_pids(c.pids);
    if (roots.empty()) return fail(fmt::format("{} has no running process.", c.label));
    return ListenTarget{c.label, c.exe, 1, roots.front()};
}

// Builds the choices in a fixed order: everything, the four channels, then applications by label
// regardless of case.
std::vector<SourceOption> music_sources(const std::vector<ListenCandidate>& candidates, std::string_view listen) {
    std::vector<SourceOption> out;
    const bool any = std::any_of(candidates.begin(), candidates.end(), [](const auto& c) { return c.playing; });
    out.push_back({"playing", "Whatever is playing", any});
    for (std::string_view id : kChannels) {
        const bool playing = std::any_of(candidates.begin(), candidates.end(),
                                         [&](const auto& c) { return c.playing && c.channel && *c.channel == id; });
        out.push_back({fmt::format("channel:{}", id), fmt::format("{} channel", mixer::upper_first(id)), playing});
    }
    std::vector<const ListenCandidate*> sorted;
    for (const auto& c : candidates) sorted.push_back(&c);
    std::stable_sort(sorted.begin(), sorted.end(), [](const ListenCandidate* a, const ListenCandidate* b) {
        return mixer::lower_text(a->label) < mixer::lower_text(b->label);
    });
    for (const auto* c : sorted) out.push_back({"app:" + c->exe, c->label, c->playing});
    // The application chosen now stays in the list even when it has no candidate, shown as not
    // playing, so the current choice can still be displayed.
    if (listen.starts_with("app:") &&
        std::none_of(out.begin(), out.end(), [&](const SourceOption& o) { return o.listen == listen; }))
        out.push_back({std::string(listen), mixer::app_label_from_exe(listen.substr(4)), false});
    return out;
}

// Writes only values that differ from the engine's and returns whether anything was written. The
// first failure ends the call, and parameters written before it keep their new values.
Result<bool> push_music_context(engine::EngineShared& engine, const MusicContextUpdate& u) {
    const auto p = engine::engine_params_snapshot(engine);
    if (p.music.source != "followMusic") return false;
    bool written = false;
    if (u.key) {
        // The second modulo brings negative sums into 0..11: a transpose of -3 with key 1 gives
        // -2, then 10.
        const std::int32_t k = ((karaoke_follow_transpose() + static_cast<std::int32_t>(*u.key)) % 12 + 12) % 12;
        if (k != p.music.key) {
            if (auto r = engine::set_engine_param(engine, "music.key", json(k), false); !r) return fail(r.error());
            written = true;
        }
    }
    if (u.scale && *u.scale != p.music.scale) {
        if (auto r = engine::set_engine_param(engine, "music.scale", json(*u.scale), false); !r) return fail(r.error());
        written = true;
    }
    // Written as a negated "less than" so that a NaN on either side counts as different.
    if (u.tempo && !(std::abs(*u.tempo - p.music.tempo) < 0.1f)) {
        const float t = round1(*u.tempo);
        // JSON has no form for NaN or infinity, so such a tempo is passed as null.
        const json v = std::isfinite(t) ? json(static_cast<double>(t)) : json(nullptr);
        if (auto r = engine::set_engine_param(engine, "music.tempo", v, false); !r) return fail(r.error());
        written = true;
    }
    return written;
}

// Decides what is worth sending. A locked key holds back both key and scale, while the tempo still
// follows.
MusicContextUpdate follow_request(const KeyEstimate& key, const TempoEstimate& tempo, bool lock_key,
                                  std::optional<float> written_tempo) {
    MusicContextUpdate u;
    if (key.mode != KeyMode::None && !lock_key) {
        u.key = key.tonic;
        u.scale = key.mode == KeyMode::Minor ? "minor" : "major";
    }
    if (tempo.valid) {
        const float bpm = round1(tempo.bpm);
        // Compared with the tempo last written, not the last estimate, so small jitter is ignored
        // but slow drift adds up. After 120.0, a reading of 120.5 is held back and 120.8 is sent.
        if (!written_tempo || std::abs(bpm - *written_tempo) >= 0.75f) u.tempo = bpm;
    }
    return u;
}

// ---- the worker ----

struct BusWorker::Pass {
    // One copy of the parameters and one reading of the clock serve the whole pass, so its steps
    // agree even if a parameter changes meanwhile.
    engine::EngineParams params;
    platform::SteadyTime now;
    bool enabled = false;
    bool follow = false;
    bool carrier = false;
    bool key_changed = false;
    bool tempo_changed = false;
    bool follow_was = false;
    platform::AudioSystem* audio = nullptr;
};

// The carrier buffer is half the read buffer because each stereo pair becomes one mono sample.
BusWorker::BusWorker(std::weak_ptr<MusicBus> bus, MixerReader mixer)
    : weak_(std::move(bus)), mixer_(std::move(mixer)), read_buf_(kReadChunk), carrier_buf_(kReadChunk / 2) {}

BusWorker::~BusWorker() { drop_capture(); }

// A capture that has ended may still be held until the next resolution, so the pointer alone does
// not mean audio is arriving.
bool BusWorker::capturing() const { return capture_ && !capture_->ended(); }

void BusWorker::drop_capture() {
    if (!capture_) return;
    capture_->stop();
    capture_.reset();
}

// With nothing remembered, the next follow sends its request again even if key and tempo have not
// changed.
void BusWorker::forget_written() {
    written_.reset();
    written_tempo_.reset();
}

// Clears everything tied to the current source. resolved_at_ is left alone; a caller that wants a
// new target within the same pass must reset it as well.
void BusWorker::stop_listening() {
    drop_capture();
    target_.reset();
    analyser_.reset();
    forget_written();
    note_.reset();
    retry_at_.reset();
    audio_at_.reset();
    switch_count_ = 0;
}

// Holds a strong reference to the bus only while the pass runs. An empty result tells the thread
// to end; otherwise the value says whether audio is wanted, which sets the length of the sleep.
std::optional<bool> BusWorker::pass() {
    bus_ = weak_.lock();
    if (!bus_ || bus_->stop.load()) {
        bus_.reset();
        drop_capture();
        return std::nullopt;
    }
    const bool active = run_pass();
    bus_.reset();
    return active;
}

bool BusWorker::run_pass() {
    auto& engine = *bus_->engine;
    Pass p;
    p.params = engine::engine_params_snapshot(engine);
    p.now = platform::clock().steady_now();
    p.audio = &engine.platform().audio();
    p.enabled = p.params.music.analyser.enabled;
    p.follow = p.params.music.source == "followMusic";
    p.carrier = p.params.voice.enabled && p.params.voice.vocoder.enabled && p.params.voice.vocoder.carrier == "app";

    // Clearing resolved_at_ makes the resolution below due at once, so a new choice does not wait
    // out the second.
    if (p.params.music.analyser.listen != last_listen_) {
        stop_listening();
        last_listen_ = p.params.music.analyser.listen;
        resolved_at_.reset();
    }
    // Switching the analysis on or off starts it afresh but leaves the capture alone, since the
    // vocoder may be using it.
    if (p.enabled != last_enabled_) {
        analyser_.reset();
        forget_written();
        last_enabled_ = p.enabled;
    }
    // Neither the analysis nor the vocoder wants audio: the capture is released and the signals
    // emptied, yet the state is still published.
    if (!p.enabled && !p.carrier) {
        if (capture_ || target_) stop_listening();
        set_music_signals({});
        bus_->publish(musicbus_build_state(p.params), false, memory_, p.now);
        return false;
    }

    // Resolving enumerates applications and processes, so it is limited to once a second unless
    // the capture has ended.
    const bool due = !resolved_at_ || p.now - *resolved_at_ >= 1s || (capture_ && capture_->ended());
    if (due) resolve(p);
    if (capture_) read_capture(p);

    // Measurements: the cost halves every 10 s of audio, a decaying average.
    if (audio_s_ > 10.0) {
        // Both sums are halved together, so their ratio does not jump: 0.2 s of work for 10.02 s
        // of audio becomes 0.1 for 5.01.
        audio_s_ *= 0.5;
        processing_s_ *= 0.5;
    }
    const float level = analyser_.level();
    // The level is a mean of squares, hence 10 and not 20 times the logarithm: 0.01 gives -20 dB.
    // The floor also keeps the logarithm away from zero.
    const float level_db = level > 1e-10f ? 10.0f * std::log10(level) : -100.0f;
    const auto& tempo = analyser_.tempo();
    const double phase = analyser_.beat_phase();

    if (p.enabled) {
        MusicSignals s;
        s.present = true;
        if (analyser_.key().mode != KeyMode::None) {
            const auto v = key_view(analyser_.key());
            s.key = MusicSignals::Key{analyser_.key().mode, analyser_.key().tonic, v.name};
        }
        s.tempoPresent = tempo.valid && tempo.bpm > 0.0f;
        s.bpm = tempo.bpm;
        s.updatedAt = music_signals_now_ms();
        s.onsets = analyser_.onsets();
        s.level = level_db;
        // Milliseconds per beat, so 120 bpm gives 500; the test guards the division.
        s.period = s.tempoPresent ? 60000.0f / tempo.bpm : 0.0f;
        s.phase = tempo.valid ? static_cast<float>(phase) : 0.0f;
        set_music_signals(std::move(s));
    } else {
        set_music_signals({});
    }

    follow(p);
    bus_->publish(build(p), p.enabled, memory_, p.now);
    return true;
}

// Rebuilds the candidates, which build also uses for the list of sources, then turns the listen
// text into a target. The time is stamped first, so a failed attempt also waits its second.
void BusWorker::resolve(Pass& p) {
    resolved_at_ = p.now;
    candidates_.clear();
    const std::uint32_t own = p.audio->own_pid();
    std::optional<mixer::MixerSnapshot> mixer = mixer_ ? mixer_() : std::nullopt;
    if (mixer) {
        std::string own_exe;
        if (auto path = p.audio->process_image_path(own)) own_exe = platform::exe_name_of_path(*path);
        candidates_ = mixer_app_candidates(*mixer, own, own_exe);
    } else {
        auto names = routing::map_endpoint_ids_to_names(*p.audio);
        // Missing endpoint names do not stop the enumeration. If the sessions cannot be read
        // either, the candidates stay empty.
        if (auto sessions = routing::enumerate_audio_sessions(*p.audio, names ? *names : routing::EndpointNames{}))
            candidates_ = session_candidates(*sessions, own);
    }

    auto parsed = engine::parse_music_listen("music.analyser.listen", json(last_listen_));
    if (!parsed) {
        note_ = parsed.error();
        drop_capture();
        return;
    }
    const std::string& listen = *parsed;
    if (listen == "playing") return take_target(p, ListenTarget{"Everything playing", std::nullopt, 0, 0});
    if (listen.starts_with("channel:")) {
        // The id as written in the listen text.
        return resolve_channel(p, std::string_view(last_listen_).substr(8));
    }
    const std::string exe = listen.substr(4);
    auto it = std::find_if(candidates_.begin(), candidates_.end(), [&](const auto& c) { return c.exe == exe; });
    if (it == candidates_.end())
        return take_target(p, fail(fmt::format("{} is not playing anything yet.", mixer::app_label_from_exe(exe))));
    take_target(p, target_for_app(*p.audio, *it));
}

// Picks one application of the channel and avoids jumping between two of similar loudness.
void BusWorker::resolve_channel(Pass& p, std::string_view id) {
    std::vector<const ListenCandidate*> in;
    for (const auto& c : candidates_)
        if (c.channel && *c.channel == id) in.push_back(&c);
    if (in.empty()) return take_target(p, fail(fmt::format("Nothing in the {} channel is playing yet.", id)));
    // Playing applications come first, the louder before the quieter, and equals keep their order.
    std::stable_sort(in.begin(), in.end(), [](const ListenCandidate* a, const ListenCandidate* b) {
        if (a->playing != b->playing) return a->playing;
        return a->level > b->level;
    });
    const ListenCandidate* best = in.front();
    const ListenCandidate* chosen = best;
    const ListenCandidate* current = nullptr;
    // The captured application counts as current only while it still plays; once it stops, the
    // best one is taken without waiting.
    if (target_ && target_->exe)
        for (const auto* c : in)
            if (c->exe == *target_->exe && c->playing) {
                current = c;
                break;
            }
    if (current) {
        // A louder application takes over only on the third resolution in a row that it
        // leads by more than 6 dB.
        if (best->exe == current->exe) {
            switch_count_ = 0;
            chosen = current;
        } else if (best->playing && best->level > current->level + 6.0f) {
            // With the current one at -20 dB, a rival at -13 counts and one at -15 does not. The
            // count reaches 1 and 2 without effect and switches at 3.
            if (++switch_count_ > 2) {
                switch_count_ = 0;
                chosen = best;
            } else {
                chosen = current;
            }
        } else {
            // A lead that is too small breaks the row, so the count starts again.
            switch_count_ = 0;
            chosen = current;
        }
    } else {
        switch_count_ = 0;
    }
    take_target(p, target_for_app(*p.audio, *chosen));
}

// Compares the new target with the present one and keeps, restarts or replaces the capture.
void BusWorker::take_target(Pass& p, Result<ListenTarget> t) {
    if (!t) {
        // A running capture outlives a failed resolution, and only the note changes, so an
        // application missing from one listing does not cut the audio.
        if (capture_ && !capture_->ended()) {
            note_ = t.error();
            return;
        }
        drop_capture();
        target_.reset();
        note_ = t.error();
        return;
    }
    // The same executable counts as the same target even under a new process id, so a restarted
    // application keeps the key and tempo found so far.
    const bool same = target_ && ((target_->mode == t->mode && (t->mode != 1 || target_->pid == t->pid)) ||
                                  (target_->exe && t->exe && *target_->exe == *t->exe));
    if (same && capture_ && !capture_->ended()) {
        note_.reset();
        return;
    }
    // The delay after a failed start holds only for the same target; a different one is tried at
    // once.
    if (same && retry_at_ && *retry_at_ > p.now) return;
    // Other music is coming, so the evidence from the old source must not mix with it.
    if (!same && target_) {
        analyser_.reset();
        forget_written();
    }
    drop_capture();
    start_capture(p, *t);
}

void BusWorker::start_capture(Pass& p, const ListenTarget& t) {
    auto audio = bus_->engine->platform().audio_ptr();
    std::uint32_t mode = t.mode;
    auto started = replay::start_loopback_capture(audio, mode, t.pid, "music");
    // Only the capture of everything has a fallback, the default output; a refused application is
    // reported instead.
    if (!started && mode == 0) {
        log::info(kMusicLog, "music: per-app loopback refused ({}); using the default output", started.error());
        mode = 2;
        started = replay::start_loopback_capture(audio, mode, 0, "music");
    }
    // Stored even when the start failed, so that take_target recognises the target and honours the
    // delay. It keeps the mode asked for, while capture_mode_ holds the one in use; otherwise the
    // fallback would look like a new target every time.
    target_ = t;
    if (!started) {
        log::info(kMusicLog, "music: could not capture {}: {}", t.label, started.error());
        note_ = started.error();
        retry_at_ = p.now + 3s;
        return;
    }
    capture_ = std::move(*started);
    capture_mode_ = mode;
    note_.reset();
    retry_at_.reset();
}

// Drains the ring completely, handing each chunk to the analyser, the carrier or both.
void BusWorker::read_capture(Pass& p) {
    auto& ring = capture_->reader();
    bool any = false;
    for (;;) {
        const std::size_t avail = ring.size();
        if (avail < 2) break;
        // Rounded down to an even count, so 4799 waiting samples are read as 4798 and left and
        // right never swap places.
        const std::size_t n = std::min(avail, kReadChunk) & ~std::size_t{1};
        const std::size_t got = ring.pop(std::span<float>(read_buf_.data(), n));
        if (got < 2) break;
        const std::span<const float> chunk(read_buf_.data(), got & ~std::size_t{1});
        any = true;
        if (p.enabled) {
            const double before = thread_cpu_seconds();
            const auto [k, t] = analyser_.push(chunk);
            processing_s_ += thread_cpu_seconds() - before;
            // Floats become seconds: 4800 samples are 2400 frames, or 0.05 s. Together with the
            // CPU time above this gives the cost percentage.
            audio_s_ += static_cast<double>(chunk.size()) / 2.0 / 48000.0;
            // Gathered over the chunks, so a change found in an early chunk is not lost to a later
            // one.
            p.key_changed = p.key_changed || k;
            p.tempo_changed = p.tempo_changed || t;
        }
        if (p.carrier) {
            const std::size_t frames = chunk.size() / 2;
            for (std::size_t i = 0; i < frames; ++i) carrier_buf_[i] = (chunk[2 * i] + chunk[2 * i + 1]) * 0.5f;
            (void)engine::write_music_carrier(*bus_->engine, std::span<const float>(carrier_buf_.data(), frames));
        }
    }
    if (any) audio_at_ = p.now;
}

// Sends key and tempo to the engine while the music source is set to follow.
void BusWorker::follow(Pass& p) {
    const bool was = last_follow_;
    last_follow_ = p.follow;
    if (!p.follow) {
        forget_written();
        return;
    }
    if (!p.enabled) return;
    // Runs after a change or on being turned on, and on every pass as long as nothing has been
    // written.
    if (!(p.key_changed || p.tempo_changed || !was || !written_)) return;
    const auto u = follow_request(analyser_.key(), analyser_.tempo(), p.params.music.analyser.lockKey, written_tempo_);
    // The scale needs no test of its own, since follow_request sets it only together with the key.
    if (!u.key && !u.tempo) return;
    if (written_ && *written_ == u) return;
    auto r = push_music_context(*bus_->engine, u);
    if (!r) {
        log::warn(kMusicLog, "music: could not follow: {}", r.error());
        return;
    }
    written_ = u;
    // A request without a tempo leaves the old one in place, so later readings are still measured
    // against what was really sent.
    if (u.tempo) written_tempo_ = u.tempo;
}

MusicState BusWorker::build(Pass& p) {
    MusicState s = musicbus_build_state(p.params);
    s.sources = music_sources(candidates_, p.params.music.analyser.listen);
    const bool live = capture_ && !capture_->ended();
    s.carrier = live && p.carrier;
    if (live && target_) {
        s.capturing = target_->label;
        s.captureMode = std::string(capture_mode_text(capture_mode_));
    }
    if (!p.enabled) {
        if (s.capturing) s.note = std::string(kVocoderOnly);
        else s.note = note_;
        return s;
    }
    const auto& a = analyser_;
    if (a.key().mode != KeyMode::None) s.key = key_view(a.key());
    const float heard = a.heard_seconds();
    // Shows the newest key estimate beside the settled one, once there is enough evidence. 4 s
    // takes 24 slots, since 23 make only 3.93 s.
    if (a.latest_key().mode != KeyMode::None && heard >= 4.0f && a.latest_key().confidence >= 0.35f)
        s.hearing = key_view(a.latest_key());
    if (a.tempo().valid) {
        const auto& t = a.tempo();
        s.tempo = TempoView{round1(t.bpm), round2(t.confidence), 60000.0f / t.bpm, static_cast<float>(a.beat_phase())};
    }
    const float level = a.level();
    const float level_db = level > 1e-10f ? 10.0f * std::log10(level) : -100.0f;
    // Tells whether samples arrived within the last two seconds; silent ones count as well.
    const bool recent = audio_at_ && p.now - *audio_at_ <= 2s;
    const bool heard_any = s.key || s.tempo;
    float shown_db = -100.0f;
    if (recent && s.capturing) {
        s.status = heard_any ? "hearing" : "listening";
        // Below -55 dB the key or tempo found earlier stays on show, but the status says the music
        // is quiet.
        if (level_db < -55.0f && heard_any) s.status = "quiet";
        shown_db = level_db;
    } else if (recent) {
        s.status = "waiting";
        shown_db = level_db;
    } else if (s.capturing) {
        s.status = heard_any ? "quiet" : "listening";
    } else {
        s.status = "waiting";
    }
    s.levelDb = shown_db == -100.0f ? -100.0f : round1(shown_db);
    if (s.status == "waiting") s.note = note_;
    s.heardS = round1(heard);
    // Half a second of audio is needed first, which keeps the figure steady and the divisor above
    // zero.
    s.cpuPercent = audio_s_ > 0.5 ? round2(static_cast<float>(processing_s_ / audio_s_ * 100.0)) : 0.0f;
    return s;
}

// The thread's body. It owns the worker, so leaving the loop stops any capture through the
// destructor.
void musicbus_worker(std::weak_ptr<MusicBus> weak, MixerReader mixer) {
    BusWorker worker(weak, std::move(mixer));
    for (;;) {
        const auto active = worker.pass();
        if (!active) break;
        // Sleeps on the bus, so that a stop request wakes the thread at once. Not active,
        // only a parameter change can make the next pass differ: it wakes the thread, and
        // the time-out bounds a missed wake.
        auto bus = weak.lock();
        // The bus may have gone since the pass, which held its reference only while it ran.
        if (!bus) break;
        // While audio is wanted, 20 ms lets about 960 frames gather at 48 kHz between passes.
        if (*active) bus->nap(platform::Nanos(20ms));
        else bus->nap(platform::Nanos(5s), true);
    }
}

}  // namespace bnk::musicbus

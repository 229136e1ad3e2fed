#include "audiosetup/mod.hpp"
#include "audiosetup/store.hpp"

#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "platform/devices.hpp"
#include "audiosetup/speakers.hpp"
#include "audiosetup/naming.hpp"
#include "crash/crash_report.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/engine.hpp"
#include "engine/metering/meters_reader.hpp"
#include "engine/output/control.hpp"
#include "engine/output/mod.hpp"
#include "engine/status.hpp"
#include "mixer/files.hpp"
#include "mixer/mod.hpp"
#include "platform/elevation.hpp"
#include "platform/change_watch.hpp"
#include "platform/platform.hpp"
#include "settings/mod.hpp"
#include "shell/app.hpp"
#include "soundboard/library.hpp"

namespace bnk::audiosetup {

namespace {

std::mutex g_shared_m;
std::shared_ptr<AudioSetupShared> g_shared;

constexpr std::size_t kMaxNotes = 4;

}  // namespace

std::uint64_t AudioSetupShared::take_choice_ticket() {
    std::lock_guard g(choice_m_);
    return choice_next_++;
}

void AudioSetupShared::wait_choice_turn(std::uint64_t ticket) {
    std::unique_lock l(choice_m_);
    choice_cv_.wait(l, [&] { return choice_turn_ >= ticket; });
}

void AudioSetupShared::choice_done(std::uint64_t ticket) {
    {
        std::lock_guard g(choice_m_);
        choices_done_.insert(ticket);
        while (choices_done_.erase(choice_turn_) > 0) ++choice_turn_;
    }
    choice_cv_.notify_all();
}

void AudioSetupShared::push_note(std::string text) {
    std::lock_guard g(notes_m_);
    notes_.push_back(std::move(text));
    while (notes_.size() > kMaxNotes) notes_.erase(notes_.begin());
}

std::vector<std::string> AudioSetupShared::notes() const {
    std::lock_guard g(notes_m_);
    return notes_;
}

void AudioSetupShared::set_error(std::optional<std::string> e) {
    std::lock_guard g(error_m_);
    error_ = std::move(e);
}

std::optional<std::string> AudioSetupShared::error() const {
    std::lock_guard g(error_m_);
    return error_;
}

std::pair<std::vector<std::string>, std::optional<std::string>> AudioSetupShared::notes_and_error() const {
    std::lock_guard g(notes_m_);
    std::lock_guard e(error_m_);
    return {notes_, error_};
}

void AudioSetupShared::set_app(const std::shared_ptr<shell::App>& app) {
    std::lock_guard g(app_m_);
    if (app_set_) return;
    app_ = app;
    app_set_ = true;
}

std::shared_ptr<shell::App> AudioSetupShared::app() const {
    std::lock_guard g(app_m_);
    return app_.lock();
}

void AudioSetupShared::emit(std::string_view event, std::string payload) const {
    if (auto a = app()) a->emit(event, std::move(payload));
}

void AudioSetupShared::set_watchdog(RepairRecorder recorder) {
    std::lock_guard g(watchdog_m_);
    watchdog_ = std::move(recorder);
}

RepairRecorder AudioSetupShared::watchdog() const {
    std::lock_guard g(watchdog_m_);
    return watchdog_;
}

std::shared_ptr<AudioSetupShared> audiosetup_shared() {
    std::lock_guard g(g_shared_m);
    return g_shared;
}

void audiosetup_report(AudioSetupShared& s, const std::string& message, const std::optional<std::string>& action) {
    if (auto record = s.watchdog()) {
        record(message, action);
        return;
    }
    log::info(kAudioSetupLog, "audio setup: {}", message);
}

Result<AudioSetupState> emit_audiosetup_state(AudioSetupShared& s, const Status& step) {
    s.set_error(step ? std::nullopt : std::optional<std::string>(step.error()));
    AudioSetupState state = audiosetup_run_checks(s);
    if (s.app()) {
        std::string payload;
        try {
            payload = state.serialize().dump();
        } catch (const std::exception&) {
            payload = "null";
        }
        s.emit("audiosetup:state", std::move(payload));
    }
    if (!step) return fail(step.error());
    return state;
}

// ---- the speakers default at run time ----

namespace {

bool speakers_running(AudioSetupShared& s) {
    return s.speakers && engine::output::output_status_snapshot(*s.speakers).running;
}

}  // namespace

void apply_speakers_default(AudioSetupShared& s, bool active, bool exiting) {
    const settings::Settings st = s.settings ? s.settings->snapshot() : settings::Settings{};
    const Journal journal = load_speakers_journal();
    const bool want = st.speakersMode && st.speakersMakeDefault;
    if (!want && !journal.switched) return;
    auto& audio = s.platform->audio();
    const SpeakersContext ctx = build_speakers_context(audio, want, active, exiting);
    const auto action = decide_speakers_default(ctx, current_default_output(audio), journal);
    if (std::holds_alternative<SpeakersNothing>(action)) return;
    auto r = execute_speakers_default(audio, ctx, action, speakers_journal_path(), soundboard::now_utc_parts());
    if (!r) {
        log::warn(kAudioSetupLog, "audio setup: default output: {}", r.error());
        s.set_error(r.error());
        return;
    }
    if (!*r) return;
    if (!exiting && std::holds_alternative<PutBack>(action)) {
        // A put-back while the chain still runs is the user's own choice: a note is enough.
        if (!active) audiosetup_report(s, fmt::format("The speakers chain stopped. {}", **r), "openAudioSetup");
    }
    s.push_note(**r);
}

bool audiosetup_sleep(AudioSetupShared& s, platform::Nanos d) {
    std::unique_lock lk(s.wake_m);
    return !s.platform->clock().wait_for(lk, s.wake_cv, d, [&] { return s.shutdown.load(); });
}

// Waits for a change of the audio state (a device, the default output, a chain starting
// or stopping) or the backstop. False when the module shuts down.
bool audiosetup_wait_for_change(AudioSetupShared& s, std::uint64_t& seen) {
    auto& changes = platform::audio_changes();
    // Attached for this wait only: it must not outlive the shared state.
    const auto attached = changes.attach(s.wake_m, s.wake_cv);
    std::unique_lock lk(s.wake_m);
    auto& clock = s.platform->clock();
    (void)platform::wait_for_change(clock, changes, lk, s.wake_cv, seen, clock.steady_now() + platform::kChangeBackstop,
                                    [&] { return s.shutdown.load() || s.recheck.load(); });
    return !s.shutdown.load();
}

namespace {

// The worker's pause: ends early when a heard fact flipped. False when shutting down.
bool worker_sleep(AudioSetupShared& s, platform::Nanos d) {
    std::unique_lock lk(s.wake_m);
    (void)s.platform->clock().wait_for(lk, s.wake_cv, d, [&] { return s.shutdown.load() || s.recheck.load(); });
    return !s.shutdown.load();
}

}  // namespace

void audiosetup_worker(std::weak_ptr<AudioSetupShared> weak) {
    std::uint64_t n = 0;
    std::uint64_t seen = platform::audio_changes().generation();
    // The last pass found the speakers chain stopped for a while: nothing changes by
    // itself then, so the worker waits for a change instead of looking every second.
    bool quiet = false;
    for (;;) {
        {
            auto s = weak.lock();
            if (!s) return;
            if (quiet ? !audiosetup_wait_for_change(*s, seen) : !worker_sleep(*s, std::chrono::seconds(1))) return;
            if (!quiet) seen = platform::audio_changes().generation();
        }
        auto s = weak.lock();
        if (!s || s->shutdown.load()) return;
        const bool recheck = s->recheck.exchange(false);
        platform::Clock* clock = &s->platform->clock();
        bool active = false;
        const bool running = speakers_running(*s);
        const bool was_quiet = quiet;
        {
            std::unique_lock g(s->stopped_m);
            if (running) {
                s->speakers_stopped_since.reset();
                active = true;
                quiet = false;
            } else {
                const auto now = clock->steady_now();
                if (!s->speakers_stopped_since) s->speakers_stopped_since = now;
                const bool recent = now - *s->speakers_stopped_since < std::chrono::seconds(3);
                g.unlock();
                active = recent ? load_speakers_journal().switched : false;
                quiet = !recent;
            }
        }
        apply_speakers_default(*s, active, false);
        // Quiet passes come only after a change (or the backstop): each one checks, as
        // does a pass woken because a voice came or went.
        if (++n % 5 == 0 || was_quiet || recheck) {
            AudioSetupState state = audiosetup_run_checks(*s);
            std::string text = state.to_json_compact();
            bool changed = false;
            {
                std::lock_guard g(s->last_state_m);
                if (text != s->last_state_text) {
                    s->last_state_text = std::move(text);
                    changed = true;
                }
            }
            if (changed && s->app()) s->emit("audiosetup:state", state.serialize().dump());
        }
    }
}

void startup_put_back(AudioSetupShared& s) {
    const Journal j = load_speakers_journal();
    if (!j.switched || speakers_running(s)) return;
    if (auto msg = restore_speakers_default(s.platform->audio()))
        audiosetup_report(s, fmt::format("Brannock closed without putting your output back. {}", *msg), std::nullopt);
}

void first_start_migration(AudioSetupShared& s) {
    if (!s.settings) return;
    settings::Settings st = s.settings->snapshot();
    if (st.audioSetupVersion != 0) return;
    auto list = platform::enumerate_audio_devices(s.platform->audio());
    if (!list || list->empty()) return;
    const auto& devices = *list;
    const std::vector<platform::OutputKind> kinds = platform::list_output_kinds(s.platform->audio());
    std::optional<std::string> mixer_out;
    if (auto paths = mixer::mixer_config_paths()) mixer_out = mixer::lenient_load_output_pins(paths->mixer_config).output;
    std::optional<std::string> monitor;
    if (s.engine) {
        std::lock_guard g(s.engine->lock);
        monitor = s.engine->core.params.monitorDevice;
    }
    std::optional<std::string> chain_out;
    if (s.speakers) chain_out = engine::output::output_params_snapshot(*s.speakers).outputDevice;

    std::optional<platform::DeviceEntry> phones;
    if (st.listenDevice) {
        phones = platform::DeviceEntry{st.listenDevice->id, st.listenDevice->name, "render", false};
    } else {
        for (const auto* key : {&monitor, &mixer_out, &chain_out}) {
            if (!*key) continue;
            if ((phones = platform::find_real_output(devices, **key))) break;
        }
        // Else the first of the picker's ranking: headphones or a headset before the
        // default output, so a first start does not settle on the speakers.
        if (!phones)
            if (auto name = platform::resolve_listen_device(std::nullopt, devices, kinds))
                phones = platform::find_real_output(devices, *name);
    }
    // Features the file already keeps on their own device stay so: a file that lost its
    // audioSetupVersion (or its headphones) must not lose the user's choices with it.
    std::vector<std::string> kept = st.listenOverrides;
    if (phones) {
        const platform::RememberedDevice remembered{phones->id, phones->name};
        const std::optional<std::string>* current[3] = {&monitor, &chain_out, &mixer_out};
        for (std::size_t f = 0; f < 3; ++f)
            if (*current[f] && !identity_matches_name(**current[f], remembered, devices) &&
                std::find(kept.begin(), kept.end(), kListenFeatures[f]) == kept.end())
                kept.emplace_back(kListenFeatures[f]);
    }
    std::string kept_text;
    for (const auto& k : kept) kept_text += (kept_text.empty() ? "" : ", ") + k;
    log::info(kAudioSetupLog, "audio setup: migration: headphones {}, own devices kept for {}",
              phones ? phones->name : std::string("none"), kept_text.empty() ? std::string("none") : kept_text);
    auto saved = settings::change_settings(*s.settings, [&](settings::Settings& x) {
        x.listenDevice = phones ? std::optional<settings::ListenDevice>(settings::ListenDevice{phones->id, phones->name})
                                : std::nullopt;
        x.listenOverrides = kept;
        x.audioSetupVersion = 1;
    });
    if (!saved || !phones) return;
    auto lines = audiosetup_describe_outputs(s);
    s.push_note(fmt::format("Brannock now plays everything in \"{}\" (Audio setup › Your headphones).",
                            platform::virtual_device_display_name(phones->name)));
    keep_voice_off_speakers(s, *phones, kinds, true);
    if (!lines.empty()) {
        std::string joined;
        for (const auto& l : lines) joined += (joined.empty() ? "" : " ") + l;
        log::info(kAudioSetupLog, "audio setup: {}", joined);
    }
}

// ---- module life ----

namespace {

// After a fatal signal the journal keeps the switch for the next start; after other
// fatal failures the put-back gets a bounded moment on a thread of its own.
void crash_put_back(bool in_signal_handler) {
    if (in_signal_handler || !speakers_switched()) return;
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    try {
        crash::start_thread("bnk-crash-back", [done] {
            (void)restore_speakers_default();
            std::lock_guard g(done->m);
            done->done = true;
            done->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return;
    }
    std::unique_lock lk(done->m, std::try_to_lock);
    if (!lk.owns_lock()) return;
    done->cv.wait_for(lk, std::chrono::seconds(2), [&] { return done->done; });
}

}  // namespace

void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform) {
    auto s = std::make_shared<AudioSetupShared>();
    s->platform = platform;
    s->engine = app.try_state<engine::EngineShared>();
    s->speakers = app.try_state<engine::output::OutputEngine>();
    s->settings = app.try_state<settings::SettingsState>();
    s->mixer = app.try_state<mixer::MixerShared>();
    set_speakers_audio(platform->audio_ptr());
    std::weak_ptr<platform::Platform> weak_platform = platform;
    platform::elevation_of(platform).set_in_process_runner([weak_platform](const std::vector<std::string>& args, bool elevated) {
        auto p = weak_platform.lock();
        return p ? name_virtual_devices(args, p->audio(), elevated) : 3u;
    });
    crash::set_crash_restore_hook(&crash_put_back);
    {
        // One per process; a test that starts the back end again gets a fresh one.
        std::lock_guard g(g_shared_m);
        g_shared = s;
    }
    app.manage(s);
}

void ready_module(shell::App& app) {
    auto s = app.try_state<AudioSetupShared>();
    if (!s) return;
    s->set_app(app.shared_from_this());
    startup_put_back(*s);
    // A damaged device-name store is told of (and settled) at start, not when the names
    // are next needed.
    (void)lenient_load_device_names();
}

namespace {

// A number field of the engine's meter payload (our own compact writer's text).
std::optional<float> meter_field(std::string_view payload, std::string_view key) {
    const auto at = payload.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const char* p = payload.data() + at + key.size();
    const char* end = payload.data() + payload.size();
    float v = 0.0f;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc() || next == p) return std::nullopt;
    return v;
}

// The same field from the record the payload was written from, when the meter emitter
// is handing it out; a null (not finite) value is none, as in the text.
std::optional<float> meter_value(std::string_view payload, float engine::Meters::*member, std::string_view key) {
    if (const engine::Meters* m = engine::delivered_meters(payload)) {
        const float v = m->*member;
        return std::isfinite(v) ? std::optional<float>(v) : std::nullopt;
    }
    return meter_field(payload, key);
}

}  // namespace

void start_workers(shell::App& app) {
    auto s = app.try_state<AudioSetupShared>();
    if (!s) return;
    first_start_migration(*s);
    // While the mic chain runs its meters say whether a voice comes in, and, when the chain
    // plays into the Brannock Mic feed and the set-up meter is not measuring Brannock Mic
    // itself, whether it goes out: every page that shows the set-up agrees with the meters.
    std::weak_ptr<AudioSetupShared> weak_meters = s;
    app.listen("engine:meters", [weak_meters](std::string_view, const std::string& payload) {
        auto st = weak_meters.lock();
        if (!st || !st->engine) return;
        std::optional<float> out;
        bool measured = false;
        {
            std::lock_guard g(st->meter_m);
            measured = st->meter.running;
        }
        if (!measured) {
            std::optional<std::string> device;
            {
                std::lock_guard g(st->engine->lock);
                device = st->engine->core.params.outputDevice;
            }
            const auto role = device ? platform::virtual_endpoint_role(*device) : std::nullopt;
            if (role == platform::VirtualEndpointRole::VirtualMicFeed || role == platform::VirtualEndpointRole::VirtualMicFeed16)
                out = meter_value(payload, &engine::Meters::peakOut, "\"peakOut\":");
        }
        (void)audiosetup_note_levels(*st, meter_value(payload, &engine::Meters::peakIn, "\"peakIn\":"), out);
    });
    try {
        std::weak_ptr<AudioSetupShared> weak = s;
        s->worker_thread = crash::start_thread("bnk-audiosetup", [weak] { audiosetup_worker(weak); });
    } catch (const std::system_error& e) {
        log::warn(kAudioSetupLog, "audio setup: could not start its thread: {}", e.what());
    }
}

void on_app_exit(shell::App& app) {
    auto s = app.try_state<AudioSetupShared>();
    if (!s) return;
    {
        std::lock_guard g(s->wake_m);
        s->shutdown.store(true);
    }
    s->wake_cv.notify_all();
    apply_speakers_default(*s, false, true);
}

void stop_module(shell::App& app) {
    auto s = app.try_state<AudioSetupShared>();
    if (!s) return;
    {
        std::lock_guard g(s->wake_m);
        s->shutdown.store(true);
    }
    s->wake_cv.notify_all();
    if (s->worker_thread.joinable()) s->worker_thread.join();
    {
        std::lock_guard g(s->meter_thread_m);
        if (s->meter_thread.joinable()) s->meter_thread.join();
    }
    std::lock_guard g(g_shared_m);
    if (g_shared == s) g_shared.reset();
}

}  // namespace bnk::audiosetup

/*
 * Decides whether game mode is on, applies its effects and reports the result. The thread's pass
 * smooths looks at the desktop into `detected`; a change there, a changed setting and the user's
 * choice all go through perf_apply_game_mode. That function recomputes the fields under the state
 * lock, then drives the engine, the producer and the meter flag after releasing it, rebuilds the
 * change list and emits. The same pass parks the neural voice once it has been idle long enough.
 * Settings are copied out before the state lock is taken, so the two locks are never held together
 * here.
 */
#include "perf/gamemode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/dsp/voice/commands.hpp"
#include "engine/engine.hpp"
#include "engine/neural_park.hpp"
#include "engine/metering/analysis.hpp"
#include "json/writer.hpp"
#include "platform/audio.hpp"
#include "platform/costs.hpp"
#include "platform/platform.hpp"
#include "platform/services.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"
#include "shell/app.hpp"

namespace bnk::perf {

namespace {

using namespace std::chrono_literals;

// A candidate has to stay in front for 5 s before it counts, and a confirmed game outlives 15 s
// out of sight, so a brief switch to another window does not flip the mode.
constexpr auto kConfirm = 5s;
constexpr auto kHold = 15s;
constexpr auto kTick = 1s;

// What detection alone gives.
bool detected_mode(const GameModeFields& gm, const PerfSettings& st) { return st.gameModeAuto && gm.detected; }

// The user's choice outranks detection in both directions; gameModeAuto matters only when there is
// no such choice.
bool effective_mode(const GameModeFields& gm, const PerfSettings& st) {
    if (gm.manual == Manual::On) return true;
    if (gm.manual == Manual::Off) return false;
    return detected_mode(gm, st);
}

std::uint64_t wall_ms(platform::Platform& p) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.clock().system_now().time_since_epoch()).count();
    // A clock set before the epoch gives a negative count, which would become a huge number as
    // unsigned.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct NeuralView {
    std::string state = "off";
    std::optional<std::string> reason;
};

// The neural voice's state and parked reason, as the voice status reports them.
NeuralView neural_view(const PerfLinks& links) {
    // The defaults, "off" and no reason, are also the answer without an engine or with a status
    // that cannot be parsed.
    NeuralView v;
    if (!links.engine) return v;
    auto status = nlohmann::json::parse(engine::voice::voice_status_json(*links.engine), nullptr, false);
    if (auto it = status.find("neuralState"); status.is_object() && it != status.end() && it->is_string())
        v.state = it->get<std::string>();
    if (auto it = status.find("neuralParkedReason"); status.is_object() && it != status.end() && it->is_string())
        v.reason = it->get<std::string>();
    return v;
}

std::string unavailable_text(const std::string& reason) {
    return fmt::format("Game mode cannot switch on by itself here ({}); switch it on by hand.", reason);
}

}  // namespace

PerfState::PerfState(std::shared_ptr<platform::Platform> platform, std::optional<std::filesystem::path> file,
                     PerfSettings settings, PerfLinks links)
    : settings_record(settings), platform_(std::move(platform)), file_(std::move(file)), links_(std::move(links)) {
    // At least 1, because the cost reading divides by this count.
    sampler.cores = std::max<std::uint32_t>(1, platform::process_costs(*platform_).logical_processors());
}

// The thread takes a strong reference for each pass, so it may end up as the last owner and run
// this destructor itself. A thread cannot join itself, so it is detached; on its next turn it
// finds the weak reference empty and returns.
PerfState::~PerfState() {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return;
    }
    stop_perf_thread(*this);
}

PerfSettings PerfState::settings() const {
    std::lock_guard g(settings_m);
    return settings_record;
}

GameModeFields PerfState::fields() const {
    std::lock_guard g(m);
    return gm;
}

// Held weakly, so this state does not keep the application alive; app() gives null before this
// call and after the application is gone.
void PerfState::set_app(std::weak_ptr<shell::App> app) {
    std::lock_guard g(app_m_);
    app_ = std::move(app);
}

std::shared_ptr<shell::App> PerfState::app() const {
    std::lock_guard g(app_m_);
    return app_.lock();
}

std::shared_ptr<PerfState> perf_load_state(std::shared_ptr<platform::Platform> platform, PerfLinks links) {
    std::optional<std::filesystem::path> file;
    PerfSettings settings;
    if (auto dir = settings::app_data_dir()) {
        file = *dir / std::string(kPerfFile);
        settings = load_perf_settings_file(*file);
    } else {
        log::warn(kPerfLog, "perf: no application-data folder ({}); the performance settings stay in memory",
                  dir.error());
    }
    return std::make_shared<PerfState>(std::move(platform), std::move(file), settings, std::move(links));
}

Result<std::string> perf_set(PerfState& s, std::string_view path, const nlohmann::json& value) {
    {
        std::lock_guard g(s.settings_m);
        // The change is made on a copy, which replaces the record only after both the check and
        // the file write succeed. Holding the lock throughout keeps two changes from each starting
        // with the same old record and losing one of them.
        PerfSettings copy = s.settings_record;
        if (auto r = apply_perf_setting(copy, path, value); !r) return fail(std::move(r.error()));
        if (s.file())
            if (auto w = settings::write_json_atomically(*s.file(), copy); !w) return fail(std::move(w.error()));
        s.settings_record = copy;
    }
    // Called after the block has released settings_m, because it reads the settings under that
    // same non-recursive mutex.
    perf_apply_game_mode(s);
    return perf_state_snapshot(s);
}

void perf_apply_game_mode(PerfState& s) {
    const PerfSettings st = s.settings();
    bool reload = false, changed = false, active = false, slow = false, light = false, pause = false;
    const std::uint64_t now_ms = wall_ms(s.platform());
    {
        std::lock_guard g(s.m);
        auto& gm = s.gm;
        const bool prev = gm.active;
        gm.active = effective_mode(gm, st);
        if (gm.active) {
            // Set only on the step from off to on, so changing a setting during a game keeps the
            // original start time.
            if (!prev) gm.sinceMs = now_ms;
            // The shorter time wins: 2 game minutes and 10 idle minutes give 120 s, while 2 and 1
            // give 60 s. With 0 game minutes the voice may be unloaded as soon as it is idle.
            std::uint64_t after = std::uint64_t{st.gameUnloadMinutes} * 60;
            if (st.idleUnload) after = std::min<std::uint64_t>(after, std::uint64_t{st.idleUnloadMinutes} * 60);
            gm.unload_after_s = after;
            gm.slow_meters = st.gameSlowMeters;
            gm.light_denoise = st.gameLightDenoise;
            gm.pause_producer = st.gamePauseProducer;
        } else {
            // Only a voice that was parked while game mode was on is asked back here. Clearing the
            // flag makes the request happen once.
            if (prev && gm.parked_by_game) {
                gm.parked_by_game = false;
                reload = true;
            }
            gm.unload_after_s = st.idleUnload ? std::optional<std::uint64_t>(std::uint64_t{st.idleUnloadMinutes} * 60)
                                              : std::nullopt;
            gm.slow_meters = gm.light_denoise = gm.pause_producer = false;
        }
        // Until the first application sets this, perf_idle_unload has no time to go by and parks
        // nothing.
        gm.unload_computed = true;
        changed = prev != gm.active;
        active = gm.active;
        slow = gm.slow_meters;
        light = gm.light_denoise;
        pause = gm.pause_producer;
    }
    // The effects use the copied values, so neither the engine nor the producer's callback runs
    // while the state lock is held. They are sent even when `active` did not change, since a
    // setting may have changed during a game.
    engine::SLOW_METERS.store(slow);
    const auto& links = s.links();
    if (links.engine) engine::set_game_light_denoise(*links.engine, light);
    if (links.pause_producer) links.pause_producer(pause);
    if (reload && links.engine) engine::reload_neural_voice(*links.engine, true);
    if (changed) log::info(kPerfLog, "{}", active ? "perf: game mode on" : "perf: game mode off");
    // The list has to be rebuilt before the emit, because the snapshot that is sent reads it.
    perf_build_changes(s);
    emit_perf_state(s);
}

std::string perf_game_mode_set(PerfState& s, std::optional<bool> on) {
    const PerfSettings st = s.settings();
    {
        std::lock_guard g(s.m);
        auto& gm = s.gm;
        // A choice that equals what detection gives is stored as none, which hands control back to
        // detection. With a game detected, "off" is kept as an override, and a later "on" just
        // clears it.
        if (!on || *on == detected_mode(gm, st)) gm.manual = Manual::None;
        else gm.manual = *on ? Manual::On : Manual::Off;
    }
    perf_apply_game_mode(s);
    return perf_state_snapshot(s);
}

std::string perf_toggle_game_mode(PerfState& s) {
    const PerfSettings st = s.settings();
    bool current = false;
    {
        std::lock_guard g(s.m);
        // Computed from the current settings rather than read from `active`. With a detected game
        // and no override this gives on, so the toggle asks for off. The lock is dropped before
        // perf_game_mode_set, which takes it again.
        current = effective_mode(s.gm, st);
    }
    return perf_game_mode_set(s, !current);
}

bool perf_game_mode_active(const PerfState& s) {
    std::lock_guard g(s.m);
    return s.gm.active;
}

void perf_build_changes(PerfState& s) {
    const PerfSettings st = s.settings();
    bool parked = false, deepfilter = false;
    if (const auto& e = s.links().engine) {
        // The engine's lock is released before the state lock is taken, so this function never
        // holds both.
        std::lock_guard g(e->lock);
        parked = e->core.neural_parked.has_value();
        const auto& d = e->core.params.denoise;
        deepfilter = d.enabled && d.model == "deepfilter";
    }
    std::lock_guard g(s.m);
    auto& gm = s.gm;
    gm.changes.clear();
    if (!gm.active) return;
    // The times come from whole minutes, so less than 60 s means 0: 120 gives "after 2 min", 0
    // gives the "as soon as" text.
    const std::uint64_t after = gm.unload_after_s.value_or(0);
    if (parked && gm.parked_by_game)
        gm.changes.emplace_back("Neural voice unloaded while unused (it reloads when you use it)");
    else if (after >= 60)
        gm.changes.push_back(fmt::format("Neural voice unloads after {} min unused", after / 60));
    else
        gm.changes.emplace_back("Neural voice unloads as soon as it is unused");
    if (st.gameLightDenoise && deepfilter) gm.changes.emplace_back("Noise suppression: RNNoise instead of DeepFilterNet");
    // SLOW_METERS stretches the 50 ms meter tick to 250 ms.
    if (st.gameSlowMeters) gm.changes.emplace_back("Meters, spectrum and app updates at a fifth of the rate");
    if (st.gamePauseProducer) gm.changes.emplace_back("AI producer: slow loop paused (no Claude calls)");
    gm.changes.emplace_back("Your mic keeps flowing; nothing is muted");
}

// Each part is copied under its own lock in turn, so the writing itself holds none. The parts may
// therefore come from slightly different moments.
std::string perf_state_snapshot(PerfState& s) {
    const PerfSettings st = s.settings();
    const NeuralView neural = neural_view(s.links());
    const GameModeFields gm = s.fields();
    json::Writer w(json::Layout::Compact, 1024);
    w.begin_object();
    w.key("settings");
    serialize_perf_settings(w, st);
    w.key("gameMode").begin_object();
    w.key("active").boolean(gm.active);
    if (gm.manual == Manual::None) w.key("manual").null();
    else w.key("manual").boolean(gm.manual == Manual::On);
    w.key("detected").boolean(gm.detected);
    w.key("game").opt_str(gm.game);
    if (gm.sinceMs) w.key("sinceMs").u64(*gm.sinceMs);
    else w.key("sinceMs").null();
    w.key("changes").begin_array();
    if (gm.active)
        for (const auto& c : gm.changes) w.str(c);
    w.end_array();
    if (!gm.active) w.key("reason").null();
    else w.key("reason").str(gm.manual == Manual::On ? "manual" : "game");
    // Where the window in front cannot be read, game mode is manual only.
    w.key("detectionUnavailable").opt_str(gm.detection_unavailable);
    w.end_object();
    w.key("neuralState").str(neural.state);
    w.key("neuralParkedReason").opt_str(neural.reason);
    w.end_object();
    return w.take();
}

// Goes through the text form, so the control APIs and the event carry the same fields; a failure
// on the way becomes an error result.
Result<nlohmann::json> serialize_game_mode(PerfState& s) {
    try {
        return nlohmann::json::parse(perf_state_snapshot(s));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// Does nothing while no application is set or after it has gone, so callers need not check.
void emit_perf_state(PerfState& s) {
    auto app = s.app();
    if (!app) return;
    try {
        app->emit(std::string(kStateEvent), perf_state_snapshot(s));
    } catch (const std::exception&) {
        // A failed send is not the caller's concern.
    }
}

bool game_excluded(std::string_view exe) {
    static constexpr std::array<std::string_view, 52> kExcluded = {
        // Windows names.
        "vlc.exe", "mpv.exe", "zoom.exe", "brave.exe", "opera.exe", "obs64.exe", "teams.exe", "chrome.exe",
        "msedge.exe", "firefox.exe", "vivaldi.exe", "lockapp.exe", "explorer.exe", "mpc-hc64.exe", "mpc-be64.exe",
        "powerpnt.exe", "ms-teams.exe", "searchhost.exe", "brannock.exe", "potplayermini64.exe",
        "applicationframehost.exe", "startmenuexperiencehost.exe",
        // The same programs (and the desktop's own) by their Linux names; the list matches
        // either form of a name, so "vlc" and "vlc.exe" are both excluded.
        "obs", "chromium", "chromium-browser", "google-chrome", "chrome_crashpad_handler",
        "firefox-esr", "firefox-bin", "brave-browser", "vivaldi-bin", "microsoft-edge",
        "zoom", "teams-for-linux", "celluloid", "totem", "smplayer", "haruna", "mplayer",
        "soffice.bin", "libreoffice", "nautilus", "dolphin", "thunar", "nemo",
        "gnome-shell", "plasmashell", "xfdesktop", "xfce4-panel", "gnome-screensaver",
        "xscreensaver", "light-locker"};
    return platform::lists_app(kExcluded, exe);
}

bool game_candidate(const DesktopLook& look) {
    // State 3 is enough by itself: the window, its full-screen flag and the exclusion list are not
    // consulted.
    if (look.notification_state == 3) return true;
    if (!look.window || !look.fullscreen || look.shell) return false;
    if (look.name && game_excluded(*look.name)) return false;
    // 0 is also what observe_desktop fills in when no state could be read, so in that case the
    // window tests above decide alone.
    switch (look.notification_state) {
        case 0: case 2: case 5: case 6: case 7: return true;
        default: return false;
    }
}

Result<DesktopLook> observe_desktop(platform::Platform& platform) {
    DesktopLook look;
    look.notification_state = platform.foreground().notification_state().value_or(0);
    auto w = platform.foreground().foreground_window();
    if (!w) return fail(std::move(w.error()));
    // No window in front is a valid look, not a failure; just the notification state is filled in.
    if (!w->present) return look;
    look.window = true;
    look.fullscreen = w->fullscreen;
    look.shell = w->shell;
    // Without a process id or a readable path the name stays empty, and such a window cannot be
    // ruled out by the exclusion list.
    if (w->pid && *w->pid != 0)
        if (auto path = platform.audio().process_image_path(*w->pid)) {
            std::string name = platform::exe_name_of_path(*path);
            if (!name.empty()) look.name = std::move(name);
        }
    return look;
}

void perf_detect(PerfState& s) {
    // With automatic mode off the desktop is not looked at and there is no candidate. `detected`
    // may linger for the hold time, but effective_mode ignores it at once.
    const bool auto_on = s.settings().gameModeAuto;
    bool candidate = false;
    std::optional<std::string> name;
    std::optional<std::string> unavailable;
    if (auto_on) {
        auto look = observe_desktop(s.platform());
        if (look) {
            candidate = game_candidate(*look);
            name = look->name;
        } else {
            unavailable = unavailable_text(look.error());
            // The failed look carries no data, so the notification state is asked for again; state
            // 3 can still identify a game where the window cannot be read.
            candidate = s.platform().foreground().notification_state().value_or(0) == 3;
        }
    }
    const auto now = s.platform().clock().steady_now();
    bool was = false, detected = false, note_changed = false;
    {
        std::lock_guard g(s.m);
        auto& gm = s.gm;
        was = gm.detected;
        // For example, a game first seen at 0 s is confirmed by the first pass at or after 5 s. If
        // it is last seen at 60 s, it stays detected until 75 s, and a return before then needs no
        // new confirmation because `confirmed` is still set.
        if (candidate) {
            if (!gm.first_seen) gm.first_seen = now;
            gm.last_seen = now;
            if (!gm.confirmed && now - *gm.first_seen < kConfirm) {
                gm.detected = false;
                gm.game.reset();
            } else {
                gm.confirmed = true;
                gm.detected = true;
                gm.game = name;
            }
        } else {
            // Restarts the 5 s count, so one pass without the candidate sends an unconfirmed one
            // back to the beginning.
            gm.first_seen.reset();
            if (!(gm.confirmed && gm.last_seen && now - *gm.last_seen < kHold)) {
                gm.confirmed = false;
                gm.detected = false;
                gm.game.reset();
            }
        }
        // A user's switch-off ends with the game; a switch-on stays.
        if (was && !gm.detected && gm.manual != Manual::On) gm.manual = Manual::None;
        // With automatic mode off nothing was learned about the desktop, so the earlier note is
        // left alone.
        if (auto_on && gm.detection_unavailable != unavailable) {
            gm.detection_unavailable = unavailable;
            note_changed = true;
        }
        detected = gm.detected;
    }
    // Runs after the lock is released, because both calls take it again. The first also emits, so
    // a changed note needs its own event only when detection stayed the same.
    if (detected != was) perf_apply_game_mode(s);
    else if (note_changed) emit_perf_state(s);
}

void perf_idle_unload(PerfState& s) {
    const auto& engine = s.links().engine;
    if (!engine) return;
    std::optional<std::uint64_t> after;
    {
        std::lock_guard g(s.m);
        if (s.gm.unload_computed) after = s.gm.unload_after_s;
    }
    if (after) {
        // No idle time means there is nothing to park on this pass.
        const auto idle = engine::neural_idle_time(*engine);
        if (idle && *idle >= std::chrono::seconds(*after)) {
            bool active = false;
            {
                std::lock_guard g(s.m);
                active = s.gm.active;
            }
            const std::uint64_t minutes = *after / 60;
            // With a limit of 600 s outside a game the text is "not used for 10 min"; in game mode
            // a limit of 0 gives "not in use" instead of "0 min".
            const std::string reason = !active    ? fmt::format("not used for {} min", minutes)
                                       : *after < 60 ? std::string("game mode: not in use")
                                                     : fmt::format("game mode: not used for {} min", minutes);
            // The flag is touched only when the engine reports that it parked the voice. It
            // records whether game mode was on, which later decides if leaving the mode asks for a
            // reload.
            if (engine::engine_park_neural_voice(*engine, reason)) {
                {
                    std::lock_guard g(s.m);
                    s.gm.parked_by_game = active;
                }
                perf_build_changes(s);
                emit_perf_state(s);
            }
        }
    }
    engine::reload_neural_voice(*engine, false);
}

void perf_pass(PerfState& s) {
    perf_detect(s);
    perf_idle_unload(s);
}

void start_perf_thread(const std::shared_ptr<PerfState>& s) {
    std::lock_guard g(s->thread_m);
    // A second start while a thread is held does nothing, so there is one thread per state.
    if (s->thread.joinable()) return;
    auto control = s->control;
    {
        std::lock_guard c(control->m);
        // Clears the signal left by an earlier stop; otherwise a restarted thread would return at
        // its first wait.
        control->stop = false;
    }
    // The thread holds the state weakly so that it cannot keep it alive between passes. It holds
    // the platform strongly because the clock is a bare pointer that must outlive the waits.
    std::weak_ptr<PerfState> weak = s;
    platform::Clock* clock = &s->platform().clock();
    auto platform = s->platform_ptr();
    try {
        s->thread = crash::start_thread("perf", [weak, control, clock, platform] {
            for (;;) {
                {
                    std::unique_lock lk(control->m);
                    // The wait comes first, so the first pass runs about a second after the start.
                    // A stop request ends the thread here without another pass.
                    if (clock->wait_for(lk, control->cv, kTick, [&] { return control->stop; })) return;
                }
                auto st = weak.lock();
                if (!st) return;
                perf_pass(*st);
            }
        });
    } catch (const std::system_error& e) {
        // The failure is logged and not passed on: the state stays usable for commands, but no
        // passes run.
        log::warn(kPerfLog, "perf: could not start its thread: {}", e.what());
    }
}

void stop_perf_thread(PerfState& s) {
    std::thread t;
    {
        std::lock_guard g(s.thread_m);
        // Moving the handle out under the lock leaves a second stop with nothing to join, and the
        // join below does not hold thread_m.
        t = std::move(s.thread);
    }
    {
        std::lock_guard c(s.control->m);
        // Set under the mutex the thread waits with, so the signal cannot slip in between its
        // check and its sleep.
        s.control->stop = true;
    }
    s.control->cv.notify_all();
    if (t.joinable()) {
        // A stop called from within a pass cannot join its own thread; the detached thread sees
        // the stop flag at its next wait.
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
}

}  // namespace bnk::perf

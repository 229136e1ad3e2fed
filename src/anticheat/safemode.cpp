// Anti-cheat safe mode: the rules that switch it on and off, the applications moved off
// the driver's speakers endpoint and put back, and the setting's change.
#include <fmt/format.h>

#include "anticheat/module.hpp"
#include "platform/devices.hpp"
#include "log/log.hpp"
#include "engine/output/cells.hpp"
#include "platform/platform.hpp"
#include "watchdog/plan.hpp"

namespace bnk::anticheat {

namespace {

constexpr std::string_view kLog = "brannock_lib::anticheat";
constexpr std::string_view kCable = "CABLE Input (VB-Audio Virtual Cable)";

// Only an exact, case-sensitive name on a playback endpoint counts. If the list can't be read the
// cable counts as absent, which merely drops its mention from the message.
bool has_vb_cable(platform::AudioSystem& audio) {
    auto list = platform::enumerate_audio_devices(audio);
    if (!list) return false;
    for (const auto& d : *list)
        if (d.direction == "render" && d.name == kCable) return true;
    return false;
}

std::vector<AppRoute> app_routes(const std::vector<MixerAppRoute>& apps) {
    std::vector<AppRoute> out;
    for (const auto& a : apps) out.push_back({a.exe, a.target, a.endpointId, a.endpointName});
    return out;
}

// Both the move and its undo pass names through this, so route_app gets the same spelling each
// time.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Writes the whole configuration, journal included. The copy is taken under the lock and written
// after it, so slow disk access doesn't hold up other users of config_m. A failed write is only
// logged; the journal in memory stays in force.
void save_journal(AntiCheatModule& m) {
    AntiCheatConfig copy;
    {
        std::lock_guard g(m.config_m);
        copy = m.config;
    }
    if (auto r = save_anticheat_config(m.path, copy); !r) log::warn(kLog, "anticheat: {}", r.error());
}

void move_apps(AntiCheatModule& m) {
    if (!m.links.speakers || !m.links.mixer_apps || !m.links.route_app) return;
    const auto source = m.links.speakers().first;
    // With no speakers named, or with the driver's own endpoint named, no application is touched.
    if (!source || watchdog::is_own_driver_endpoint_name(*source)) return;
    auto apps = m.links.mixer_apps();
    if (!apps) return;
    auto moves = anticheat_own_speakers(anticheat_endpoint_routes(app_routes(*apps)), *source);
    if (moves.empty()) return;
    std::vector<AppMove> kept;
    for (auto& mv : moves) {
        if (auto r = m.links.route_app(lower(mv.exe), mv.to); !r) {
            log::warn(kLog, "anticheat: could not move {} to {}: {}", mv.exe, mv.to, r.error());
            // A move that failed is left out of the journal, so a later undo doesn't touch an
            // application that stayed where it was.
            continue;
        }
        kept.push_back(std::move(mv));
    }
    {
        std::lock_guard g(m.config_m);
        // New entries go at the end; anticheat_restore_moves relies on that to tell them from the
        // ones it has copied.
        m.config.journal.insert(m.config.journal.end(), kept.begin(), kept.end());
    }
    save_journal(m);
}

// Runs after decide has set the flag and without the update lock. The watchdog pass comes before
// the applications are moved, and the message is recorded last.
void switch_on(AntiCheatModule& m, const std::optional<std::string>& reason) {
    if (m.links.watchdog_pass) m.links.watchdog_pass();
    if (m.links.mixer_running && m.links.mixer_running()) move_apps(m);
    std::string msg = "Anti-cheat safe mode is on";
    // The text must match the reason decide sets for the Always mode; it would only repeat the
    // setting. With any other reason the message starts like "Anti-cheat safe mode is on (X is
    // running)".
    if (reason && *reason != "Always on") msg += " (" + *reason + ")";
    if (own_devices_are_a_driver(m)) {
        msg += ": Brannock stopped using its driver. Your mic, voice, soundboard and ducking keep working";
        if (has_vb_cable(m.platform->audio())) msg += " through VB-CABLE";
    } else {
        msg += ": Brannock moves off its own devices where another can take their place. Your mic, voice, soundboard "
               "and ducking keep working";
    }
    msg += ".";
    if (m.links.record) m.links.record(msg, "openHealth");
}

// Mirrors switch_on in reverse: applications are put back first, then the watchdog pass runs.
void switch_off(AntiCheatModule& m) {
    anticheat_restore_moves(m);
    if (m.links.watchdog_pass) m.links.watchdog_pass();
    if (m.links.record)
        m.links.record(own_devices_are_a_driver(m)
                           ? "Anti-cheat safe mode is off: Brannock uses its driver again where you had it."
                           : "Anti-cheat safe mode is off: Brannock uses its own devices again where you had them.",
                       std::nullopt);
}

}  // namespace

// Works from a copy of the journal so that config_m isn't held during the mixer calls.
void anticheat_restore_moves(AntiCheatModule& m) {
    std::vector<AppMove> journal;
    {
        std::lock_guard g(m.config_m);
        journal = m.config.journal;
    }
    if (journal.empty()) return;
    // Without a running mixer the journal is left as it is, and a later update in the inactive
    // state tries again through Then::PutBack.
    if (!m.links.mixer_running || !m.links.mixer_running() || !m.links.mixer_apps || !m.links.route_app) return;
    auto apps = m.links.mixer_apps();
    if (!apps) return;
    std::vector<RouteNow> now;
    // Only an application routed to an endpoint has a current place to compare with the journal;
    // any other target is passed as none.
    for (const auto& a : *apps)
        now.push_back({a.exe, a.target == "endpoint" ? a.endpointName : std::nullopt});
    std::vector<AppMove> failed;
    for (const auto& [exe, from_id] : anticheat_moves_to_undo(journal, now)) {
        if (auto r = m.links.route_app(lower(exe), from_id); !r) {
            log::warn(kLog, "anticheat: could not put {} back: {}", exe, r.error());
            // Kept for a later try.
            for (const auto& mv : journal)
                if (mv.exe == exe && mv.fromId == from_id) failed.push_back(mv);
        }
    }
    {
        std::lock_guard g(m.config_m);
        // Entries journalled meanwhile stay; those handled here leave, failed ones stay.
        std::vector<AppMove> rest(m.config.journal.begin() + static_cast<std::ptrdiff_t>(
                                                                 std::min(journal.size(), m.config.journal.size())),
                                  m.config.journal.end());
        // If two entries were copied and a third was added since, the first two are dropped from
        // the front and the third is kept. Had the first one failed, the journal becomes the first
        // and the third. Entries that anticheat_moves_to_undo didn't select leave as well.
        failed.insert(failed.end(), rest.begin(), rest.end());
        m.config.journal = std::move(failed);
    }
    save_journal(m);
}

namespace {

// What the update leaves to do once the update lock is released.
enum class Then { Nothing, SwitchOn, SwitchOff, PutBack };

// The rules, under the update lock: the new safe-mode status, the flag and `sinceMs`.
Then decide(AntiCheatModule& m, const std::optional<std::string>& reason, platform::SteadyTime seen_at,
            std::optional<std::string>& new_reason) {
    AntiCheatMode mode;
    {
        std::lock_guard g(m.config_m);
        // Copied first, so that config_m and safe_m are not held together.
        mode = m.config.mode;
    }
    bool was = false, now_active = false;
    {
        std::lock_guard g(m.safe_m);
        const auto now = seen_at;
        auto& s = m.safe;
        was = s.active;
        switch (mode) {
            case AntiCheatMode::Off:
                s.active = false;
                s.reason.reset();
                s.firstSeen.reset();
                break;
            case AntiCheatMode::Always:
                s.active = true;
                s.reason = "Always on";
                break;
            case AntiCheatMode::Auto:
                if (reason) {
                    // Starts the three-second wait. A game seen at 10 s and again at 12 s leaves
                    // the mode off; seen at 13 s, it switches on. Once active, a new reason is
                    // taken over at once.
                    if (!s.firstSeen) s.firstSeen = now;
                    // A scan that began before the last one may end after it.
                    if (!s.lastSeen || *s.lastSeen < now) s.lastSeen = now;
                    if (s.active || now - *s.firstSeen >= std::chrono::seconds(3)) {
                        s.active = true;
                        s.reason = reason;
                    }
                } else {
                    // One scan without a finding restarts the three-second wait, so the sightings
                    // must be unbroken.
                    s.firstSeen.reset();
                    // Switching off waits a minute from the last sighting, which keeps a short gap
                    // between games from toggling everything. Last seen at 100 s, the mode is
                    // still on at 159 s and goes off at 160 s.
                    if (s.active && (!s.lastSeen || now - *s.lastSeen >= std::chrono::seconds(60))) {
                        s.active = false;
                        s.reason.reset();
                    }
                }
                break;
        }
        now_active = s.active;
        new_reason = s.reason;
    }
    if (was == now_active) {
        // A changed reason alone is stored but triggers no second switch or message.
        if (now_active) return Then::Nothing;
        std::lock_guard g(m.config_m);
        // Entries left while the mode is off are moves not yet undone, so they get another try.
        return m.config.journal.empty() ? Then::Nothing : Then::PutBack;
    }
    // Set before the caller runs the watchdog pass, so that the pass already sees the new state.
    engine::output::anticheat_safe_mode_active.exchange(now_active);
    {
        std::lock_guard g(m.since_m);
        if (now_active) {
            // Wall-clock time, unlike the steady time used by the rules; a clock set before 1970
            // gives 0.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                m.platform->clock().system_now().time_since_epoch())
                                .count();
            m.sinceMs = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
        } else {
            m.sinceMs.reset();
        }
    }
    return now_active ? Then::SwitchOn : Then::SwitchOff;
}

}  // namespace

// Any thread may call this, but only one at a time runs a switch. It keeps looping until no update
// is waiting.
void anticheat_update_safe_mode(AntiCheatModule& m, std::optional<std::string> reason, platform::SteadyTime seen_at) {
    // The watchdog pass and the mixer run without the update lock. Meanwhile this thread
    // holds the switch: an update arriving then is kept and run here afterwards.
    bool mine = false;
    struct Release {
        AntiCheatModule& m;
        // A reference, so the destructor sees the value at exit. Every normal return leaves it
        // false.
        const bool& mine;
        ~Release() {
            if (!mine) return;  // only when a switch threw: the next update starts afresh
            {
                std::lock_guard g(m.switch_m);
                m.switching = false;
                m.update_pending = false;
            }
            m.switch_cv.notify_all();
        }
    } release{m, mine};
    for (;;) {
        Then then = Then::Nothing;
        std::optional<std::string> new_reason;
        {
            std::lock_guard update(m.update_m);
            {
                std::lock_guard g(m.switch_m);
                if (m.switching && !mine) {
                    // Only the newest waiting update is kept; a later one overwrites it. `!mine`
                    // lets the switching thread pass in its own later rounds.
                    m.update_pending = true;
                    m.pending_reason = std::move(reason);
                    m.pending_at = seen_at;
                    return;
                }
            }
            then = decide(m, reason, seen_at, new_reason);
            if (then != Then::Nothing && !mine) {
                std::lock_guard g(m.switch_m);
                // Claimed while update_m is still held, so no other thread can decide between this
                // decision and its switch.
                m.switching = mine = true;
            }
        }
        if (then == Then::SwitchOn) switch_on(m, new_reason);
        else if (then == Then::SwitchOff) switch_off(m);
        else if (then == Then::PutBack) anticheat_restore_moves(m);
        if (!mine) return;
        std::unique_lock g(m.switch_m);
        // Checking for a waiting update and giving up the switch happen under one lock. Otherwise
        // an update could be stored just after the check and nobody would run it.
        if (!m.update_pending) {
            m.switching = mine = false;
            g.unlock();
            m.switch_cv.notify_all();
            return;
        }
        m.update_pending = false;
        reason = std::move(m.pending_reason);
        // The waiting update keeps the time it was seen, so the 3 and 60 second limits don't count
        // the delay.
        seen_at = m.pending_at;
    }
}

Result<std::string> anticheat_set_safe_mode(AntiCheatModule& m, AntiCheatMode mode) {
    AntiCheatConfig copy;
    {
        std::lock_guard g(m.config_m);
        m.config.mode = mode;
        copy = m.config;
        // Written under the lock, so two changes of the setting reach the file in the order they
        // were made.
        if (auto r = save_anticheat_config(m.path, copy); !r) return fail(r.error());
    }
    std::optional<std::string> reason;
    {
        std::lock_guard g(m.detections_m);
        // The last scan's finding is reused, so the change needs no new scan. Off and Always take
        // effect at once, while going from Off to Auto starts the three-second wait and leaves
        // switching on to a later update.
        reason = m.reason;
    }
    anticheat_update_safe_mode(m, std::move(reason), m.platform->clock().steady_now());
    {
        // Kept for a switch running on another thread: the answer waits until it has run.
        std::unique_lock g(m.switch_m);
        // After 30 seconds the answer is given even if the switch is still running.
        m.switch_cv.wait_for(g, std::chrono::seconds(30), [&] { return !m.switching; });
    }
    emit_anticheat_state(m);
    return anticheat_state_json(anticheat_evaluate(m));
}

}  // namespace bnk::anticheat

#include "engine/output/follower.hpp"


#include <algorithm>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/output/control.hpp"
#include "engine/output/hpcal.hpp"
#include "engine/output/modes.hpp"
#include "engine/output/mod.hpp"
#include "engine/output/voices.hpp"
#include "platform/audio.hpp"
#include "platform/change_watch.hpp"
#include "platform/platform.hpp"
#include "platform/services.hpp"

namespace bnk::engine::output {

namespace {

constexpr auto kLook = std::chrono::milliseconds(500);

}  // namespace

Result<std::optional<std::string>> foreground_exe_name(platform::Platform& platform) {
    auto pid = platform.foreground().foreground_pid();
    if (!pid) return fail(std::move(pid.error()));
    if (!*pid || **pid == 0) return std::optional<std::string>{};
    auto path = platform.audio().process_image_path(**pid);
    if (!path) return std::optional<std::string>{};
    std::string exe = platform::exe_name_of_path(*path);
    if (exe.empty()) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(exe)};
}

void follower_tick(OutputEngine& e, std::uint64_t tick) {
    if (tick % 4 == 0) refresh_voices_status(e);
    {
        std::lock_guard g(e.lock);
        if (!e.params.autoSwitchEnabled || e.params.autoSwitch.empty()) return;
    }
    std::optional<std::string> exe;
    std::optional<std::string> unavailable;
    if (e.platform) {
        auto fg = foreground_exe_name(*e.platform);
        if (fg) exe = std::move(*fg);
        else unavailable = "Auto-switch cannot see which app is in front: " + fg.error() + ".";
    } else {
        unavailable = "Auto-switch cannot see which app is in front here.";
    }
    const auto now = e.clock().steady_now();

    std::optional<std::string> target;
    bool note_changed = false;
    {
        std::lock_guard g(e.lock);
        auto& a = e.autoswitch;
        if (a.unavailable != unavailable) {
            a.unavailable = unavailable;
            note_changed = true;
        }
        if (e.params.autoSwitchEnabled) {
            const bool paused = a.paused_until && now < *a.paused_until;
            const auto& rules = e.params.autoSwitch;
            const AutoRule* rule = nullptr;
            if (!paused && exe) {
                auto it = std::find_if(rules.begin(), rules.end(), [&](const AutoRule& r) { return platform::same_app(r.exe, *exe); });
                if (it != rules.end()) rule = &*it;
            }
            if (!rule || (e.params.mode && rule->mode == *e.params.mode)) {
                a.pending.reset();
            } else if (!a.pending || *a.pending != rule->mode) {
                a.pending = rule->mode;
                a.pending_since = now;
            } else {
                const auto waited = now > a.pending_since ? now - a.pending_since : platform::Nanos::zero();
                if (waited >= a.debounce) {
                    a.pending.reset();
                    target = rule->mode;
                }
            }
        }
    }
    if (note_changed) emit_output_status(e);
    if (!target) return;

    std::filesystem::path folder;
    if (auto f = modes_folder()) folder = *f;
    auto mode = resolve_output_mode(folder, *target);
    if (!mode) {
        log::warn(kOutputLog, "output: auto-switch rule points at a missing mode: {}", mode.error());
        return;
    }
    log::info(kOutputLog, "output: auto-switch to \"{}\" ({})", mode->name, *exe);
    {
        std::lock_guard g(e.lock);
        e.autoswitch.last_switch = std::make_pair(mode->name, *exe);
    }
    apply_mode_chain(e, mode->name, mode->chain, false);
}

ForegroundFollower::~ForegroundFollower() { stop(); }

void ForegroundFollower::start(std::weak_ptr<OutputEngine> weak, platform::Clock& clock) {
    std::lock_guard g(m_);
    if (thread_.joinable() || stopping_) return;
    try {
        thread_ = crash::start_thread("bnk-out-front", [this, weak = std::move(weak), &clock] {
            auto& changes = platform::audio_changes();
            const auto attached = changes.attach(m_, cv_);
            std::uint64_t seen = changes.generation();
            std::uint64_t tick = 0;
            bool looking = true;
            for (;;) {
                {
                    // The foreground window gives no notice when it changes: with rules to
                    // follow, or the chain running, it is looked at twice a second. Otherwise
                    // only the voices status is due, after a change of the sessions or chains,
                    // new parameters (wake()) or the backstop.
                    std::unique_lock lk(m_);
                    const platform::Nanos wait = looking ? platform::Nanos(kLook) : platform::kChangeBackstop;
                    platform::wait_for_change(clock, changes, lk, cv_, seen, clock.steady_now() + wait,
                                              [this] { return stopping_ || woken_; });
                    if (stopping_) return;
                    woken_ = false;
                }
                auto engine = weak.lock();
                if (!engine) return;
                {
                    std::lock_guard g(engine->lock);
                    looking = (engine->params.autoSwitchEnabled && !engine->params.autoSwitch.empty()) ||
                              chain_live(*engine);
                }
                if (looking) follower_tick(*engine, ++tick);
                else refresh_voices_status(*engine);
            }
        });
    } catch (const std::system_error& e) {
        log::warn(kOutputLog, "output: auto-switch is off: could not start its thread: {}", e.what());
    }
}

void ForegroundFollower::wake() {
    {
        std::lock_guard g(m_);
        woken_ = true;
    }
    cv_.notify_all();
}

void ForegroundFollower::stop() {
    std::thread t;
    {
        std::lock_guard g(m_);
        stopping_ = true;
        t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
}

}  // namespace bnk::engine::output

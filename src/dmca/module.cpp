// Start-up, the guard's thread and its commands.
#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "dmca/guard.hpp"
#include "mixer/mod.hpp"
#include "platform/clock.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "settings_files/paths.hpp"
#include "shell/app.hpp"
#include "shell/handler.hpp"
#include "shell/args.hpp"

namespace bnk::dmca {

namespace {

using shell::App;
using shell::InvokeRequest;

// Creates the guard, lends it views of the mixer and the platform, and answers its commands.
// start_module must run before start_thread, which finds the guard through the app's managed state
// and does nothing without it. The commands use registered_guard instead and reject when there is
// none. Reading the state answers in the caller's thread, while changes pass through run_change;
// success is answered with the same state JSON in either case.
constexpr const char* kNotRunning = "The DMCA guard is not running";

// The commands' answer: the state as compact JSON, or the error text.
void dmca_state_reply(InvokeRequest& r, const Result<DmcaState>& s) {
    if (s) r.reply.resolve_json(dmca_state_json(*s));
    else r.reply.reject(s.error());
}

// Changes write dmca.json: they run on the blocking pool.
void run_change(App& app, InvokeRequest&& req, std::function<Result<DmcaState>(DmcaGuard&)> body) {
    // The task holds this shared pointer, so the guard outlives a change that is still queued when
    // its other owners let go.
    auto guard = registered_guard();
    if (!guard) return (void)req.reply.reject(kNotRunning);
    shell::run_blocking(app, std::move(req), "DMCA guard task",
                        [guard, body = std::move(body)](InvokeRequest& r) { dmca_state_reply(r, body(*guard)); });
}

}  // namespace

void start_module(App& app) {
    std::optional<std::filesystem::path> path;
    if (auto dir = settings::app_data_dir()) path = *dir / "dmca.json";
    auto guard = dmca_load_state(std::move(path));
    DmcaSources sources;
    if (auto mixer = app.try_state<mixer::MixerShared>()) {
        // Held weakly so the guard does not keep the mixer alive. A stopped mixer or a snapshot
        // with ts 0 gives nullopt, which differs from an empty list: that means a live mixer
        // without applications.
        std::weak_ptr<mixer::MixerShared> weak = mixer;
        sources.mixer_apps = [weak]() -> std::optional<std::vector<MixerAppFacts>> {
            auto m = weak.lock();
            if (!m || !m->running()) return std::nullopt;
            const mixer::MixerSnapshot snap = m->published();
            if (snap.ts == 0) return std::nullopt;  // nothing published by the thread yet
            std::vector<MixerAppFacts> out;
            out.reserve(snap.apps.size());
            for (const auto& a : snap.apps) out.push_back({a.exe, a.state, a.peakDb});
            return out;
        };
    }
    guard->set_sources(std::move(sources));
    app.manage(guard);
}

void start_thread(App& app, const std::shared_ptr<platform::Platform>& platform) {
    auto guard = app.try_state<DmcaGuard>();
    if (!guard) return;
    // The app manages the guard and the guard stores this emitter, so a strong pointer would form
    // a cycle that frees neither.
    std::weak_ptr<App> weak = app.shared_from_this();
    guard->set_emitter([weak](std::string payload) {
        if (auto a = weak.lock()) a->emit("dmca:state", std::move(payload));
    });
    if (platform) {
        // set_sources is handed the whole set, so this starts from a copy that still carries the
        // mixer_apps lent by start_module.
        DmcaSources sources = guard->sources();
        sources.installed = [weak = std::weak_ptr<platform::Platform>(platform)](std::string_view app) {
            auto p = weak.lock();
            return !p || p->desktop().program_installed(app);
        };
        guard->set_sources(std::move(sources));
    }
    // (the watchdog's history joins here once the watchdog exists)
    start_dmca_thread(guard, platform ? std::shared_ptr<platform::Clock>(platform, &platform->clock())
                                      : platform::clock_ptr());
}

void stop_module(App& app) {
    if (auto guard = app.try_state<DmcaGuard>()) stop_dmca_thread(*guard);
}

void dmca_state(App&, InvokeRequest&& req) {
    auto guard = registered_guard();
    if (!guard) return (void)req.reply.reject(kNotRunning);
    req.reply.resolve_json(dmca_state_json(dmca_guard_state(*guard)));
}

void dmca_set(App& app, InvokeRequest&& req) {
    auto path = shell::arg<std::string>(req, "path");
    if (!path) return (void)req.reply.reject(path.error());
    // Any JSON value, null included; only a missing key is refused.
    nlohmann::json value;
    // A present key is copied as it stands, so an explicit null goes on to dmca_set_setting. The
    // copy is needed because req is moved away below.
    if (!req.is_bytes() && req.args().is_object() && req.args().contains("value")) {
        value = req.args()["value"];
    } else {
        auto v = shell::arg<nlohmann::json>(req, "value");
        if (!v) return (void)req.reply.reject(v.error());
        value = std::move(*v);
    }
    run_change(app, std::move(req), [path = std::move(*path), value = std::move(value)](DmcaGuard& g) {
        return dmca_set_setting(g, path, value);
    });
}

void dmca_toggle(App& app, InvokeRequest&& req) {
    // Two layers: the Result fails when the argument cannot be read, while the inner optional may
    // be empty and is passed on as it is.
    auto on = shell::arg<std::optional<bool>>(req, "on");
    if (!on) return (void)req.reply.reject(on.error());
    run_change(app, std::move(req), [on = *on](DmcaGuard& g) { return dmca_toggle_enabled(g, on); });
}

}  // namespace bnk::dmca

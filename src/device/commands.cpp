/*
 * Answers the front-end's commands for the microphone: its live state, saved profiles, the
 * last-known-good restore, diagnostics and driver repair. start_module builds a simulated or a
 * real backend and gives the device manager its thread body. Commands that change the device send
 * a request to the device thread and answer when its reply arrives, while file and driver work
 * runs as blocking tasks and plain state reads answer at once from a snapshot. The restore record
 * and the current profile and scene are shared between threads, each behind its own mutex. The
 * repair helper's entry point at the end works without an app.
 */
#include "device/commands.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "beacn/log.hpp"
#include "beacn/threads.hpp"
#include "beacn/sim/sim_bus.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "device/files.hpp"
#include "device/manager.hpp"
#include "device/repair.hpp"
#include "device/sim_mic.hpp"
#include "device/thread.hpp"
#include "platform/audio.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "settings_files/paths.hpp"
#include "settings_files/text.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"

namespace bnk::device {

namespace fs = std::filesystem;
using shell::App;
using shell::InvokeRequest;

namespace {

log::Level log_level(beacn::LogLevel l) {
    switch (l) {
        case beacn::LogLevel::Error: return log::Level::Error;
        case beacn::LogLevel::Warn: return log::Level::Warn;
        case beacn::LogLevel::Info: return log::Level::Info;
        case beacn::LogLevel::Debug: return log::Level::Debug;
        case beacn::LogLevel::Trace: return log::Level::Trace;
    }
    // Reached only by a value outside the listed enumerators; with no default label in the switch,
    // a compiler can warn when a new level is added.
    return log::Level::Debug;
}

// start_module calls this before it makes the backend, so the hook and the sink are in place
// before the bus exists.
void install_library_log() {
    // The library's threads get the crash-report stack as well.
    beacn::set_thread_start_hook(&crash::prepare_thread_for_crash_reports);
    beacn::set_log_sink([](beacn::LogLevel level, std::string_view target, std::string_view text) {
        // The level is tested before the write, so messages below the current level go no further.
        const auto l = log_level(level);
        if (log::level_passes(l)) log::write(l, target, text);
    });
}

// The platform's kind decides everything here: the clock, the bus and the driver facility are
// either all simulated or all real, never a mixture.
std::shared_ptr<DeviceBackend> make_backend(std::shared_ptr<platform::Platform> platform) {
    auto b = std::make_shared<DeviceBackend>();
    b->platform = platform;
    if (platform->kind() == platform::Kind::Sim) {
        b->clock = platform_beacn_clock();
        // The simulated bus is kept twice, once under its own type for code that steers the
        // simulation and once as the general bus. Both pointers share one object.
        b->sim_bus = std::make_shared<beacn::sim::SimBus>(b->clock);
        b->bus = b->sim_bus;
        auto driver = std::make_shared<SimDriverFacility>();
        b->driver = driver;
        // An empty variable counts as unset. A scenario that fails to load is only logged, and
        // start-up goes on with the simulated backend.
        if (const char* file = std::getenv(std::string(kSimBeacnEnv).c_str()); file && *file) {
            if (auto s = load_sim_beacn_scenario(*b->sim_bus, *driver, file); !s)
                log::warn(kDeviceTarget, "simulated BEACN scenario not loaded: {}", s.error());
        }
    } else {
        b->clock = beacn::steady_clock();
        b->bus = beacn::usb::make_libusb_bus();
        b->driver = make_linux_driver_facility();
    }
    return b;
}

std::shared_ptr<DeviceManager> need_manager(App& app, InvokeRequest& req) { return shell::state_or_refuse<DeviceManager>(app, req); }

std::shared_ptr<DeviceBackend> need_backend(App& app, InvokeRequest& req) {
    // Rejects the request itself when there is no backend, so a caller only has to return on null.
    auto b = app.try_state<DeviceBackend>();
    if (!b) req.reply.reject(shell::missing_state_text("device", req.command));
    return b;
}

using shell::take_arg;

// A body on the pool for blocking work; an abnormal end answers with its failure.
void run_blocking(App& app, InvokeRequest&& req, std::function<void(InvokeRequest&)> body) {
    shell::run_blocking(app, std::move(req), "device task", std::move(body));
}

// Answers the call once the device thread replies; the worker does not wait.
void answer_state(InvokeRequest&& req, ReplyRx<MicState> rx, std::function<void(const MicState&)> on_ok = {}) {
    // The reply may come after this function has returned, so the request moves into shared
    // ownership and lives as long as the callback that answers it.
    auto shared = std::make_shared<InvokeRequest>(std::move(req));
    rx.then([shared, on_ok = std::move(on_ok)](Result<MicState> r) {
        if (!r) {
            shared->reply.reject(r.error());
            return;
        }
        // Runs only on success and before the answer is sent, so whatever it updates is already in
        // place when the caller hears back.
        if (on_ok) on_ok(*r);
        shared->reply.resolve_json(r->to_json_compact());
    });
}

Result<fs::path> profiles_dir() {
    auto dir = settings::app_data_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / "profiles";
}

// Joins texts that are already JSON, with a comma before each but the first: an empty list gives
// "[]" and two profiles give "[a,b]".
std::string profiles_json(const std::vector<Profile>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + profile_json(list[i]);
    return out + "]";
}

}  // namespace

std::shared_ptr<DeviceBackend> start_module(App& app, DeviceManager& dm, std::shared_ptr<platform::Platform> platform) {
    install_library_log();
    auto backend = make_backend(std::move(platform));
    app.manage(backend);
    app.manage(std::make_shared<CurrentProfileScene>());
    // Only the body is set here. It shares the backend with the commands, so the device thread and
    // the diagnostics use the same driver facility.
    dm.body = device_thread_body(backend);
    return backend;
}

namespace {

// The record exists from start-up; a run without the device module makes it on first use.
std::shared_ptr<CurrentProfileScene> current_record(App& app) {
    if (auto cur = app.try_state<CurrentProfileScene>()) return cur;
    app.manage(std::make_shared<CurrentProfileScene>());
    // Asks the app again instead of returning the new object, so that callers get the record the
    // app really holds.
    return app.try_state<CurrentProfileScene>();
}

// An empty argument leaves its stored value alone, while the event carries both. With profile "A"
// stored, noting scene "B" emits profile "A" and scene "B"; a value not yet noted is sent as null.
void note_current(App& app, std::optional<std::string> profile, std::optional<std::string> scene) {
    auto cur = current_record(app);
    if (!cur) return;
    nlohmann::json payload = nlohmann::json::object();
    {
        std::lock_guard g(cur->mutex);
        if (profile) cur->profile = std::move(profile);
        if (scene) cur->scene = std::move(scene);
        payload["profile"] = cur->profile ? nlohmann::json(*cur->profile) : nlohmann::json();
        payload["scene"] = cur->scene ? nlohmann::json(*cur->scene) : nlohmann::json();
    }
    // Emitted after the lock is released, so a listener that reads the record does not block on
    // the mutex.
    app.emit("automation:current", payload.dump());
}

}  // namespace

void note_current_profile(App& app, std::string name) { note_current(app, std::move(name), std::nullopt); }

void note_current_scene(App& app, std::string name) { note_current(app, std::nullopt, std::move(name)); }

// ---- the device ----

void device_list(App& app, InvokeRequest&& req) {
    auto dm = need_manager(app, req);
    if (!dm) return;
    auto shared = std::make_shared<InvokeRequest>(std::move(req));
    device_list_request(*dm).then([shared](Result<std::vector<DeviceListEntry>> r) {
        if (!r) {
            shared->reply.reject(r.error());
            return;
        }
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : *r) out.push_back({{"kind", e.kind}, {"serial", e.serial}, {"firmware", e.firmware}});
        shared->reply.resolve(out);
    });
}

void device_state(App& app, InvokeRequest&& req) {
    auto dm = need_manager(app, req);
    if (!dm) return;
    // Answers from the manager's snapshot without a request to the device thread, unlike
    // device_refresh.
    req.reply.resolve_json(device_state_snapshot(*dm).to_json_compact());
}

void device_set(App& app, InvokeRequest&& req) {
    auto dm = need_manager(app, req);
    if (!dm) return;
    std::string path;
    // take_arg answers the request itself when the argument is missing or wrong, so the handler
    // just returns.
    if (!take_arg(req, "path", path)) return;
    // Any JSON value, null included, goes to the path's own check.
    if (req.is_bytes()) return (void)req.reply.reject(shell::bytes_payload_text(req.command, "value"));
    const auto& args = req.args();
    auto it = args.is_object() ? args.find("value") : args.end();
    // Being present is what counts, not the content: {"value": null} goes on to the device
    // request, while {} is refused here.
    if (!args.is_object() || it == args.end())
        return (void)req.reply.reject(shell::missing_key_text(req.command, "value"));
    // Copied out because `args` refers into the request, which the next line gives away.
    nlohmann::json value = *it;
    answer_state(std::move(req), device_set_request(*dm, std::move(path), std::move(value)));
}

void device_refresh(App& app, InvokeRequest&& req) {
    auto dm = need_manager(app, req);
    if (!dm) return;
    answer_state(std::move(req), device_refresh_request(*dm));
}

// ---- profiles ----

void profile_list(App& app, InvokeRequest&& req) {
    run_blocking(app, std::move(req), [](InvokeRequest& r) {
        auto dir = profiles_dir();
        if (!dir) return (void)r.reply.reject(dir.error());
        auto list = list_device_profiles(*dir);
        if (!list) return (void)r.reply.reject(list.error());
        r.reply.resolve_json(profiles_json(*list));
    });
}

void profile_save(App& app, InvokeRequest&& req) {
    auto dm = need_manager(app, req);
    if (!dm) return;
    std::string name;
    if (!take_arg(req, "name", name)) return;
    run_blocking(app, std::move(req), [dm, name = std::move(name)](InvokeRequest& r) {
        auto dir = profiles_dir();
        if (!dir) return (void)r.reply.reject(dir.error());
        // The snapshot is taken when the task runs, so the profile holds the state of that moment
        // and not of the moment the command arrived.
        MicState live = device_state_snapshot(*dm);
        if (!live.connected) return (void)r.reply.reject("no BEACN Mic is connected, nothing to save");
        auto checked = settings::validate_profile_name(name);
        if (!checked) return (void)r.reply.reject(checked.error());
        // These two flags describe the live connection and not the sound settings, so they are
        // cleared before the state is stored.
        live.connected = false;
        live.hwWritesEnabled = false;
        Profile p{*checked, utc_now_text(), std::move(live)};
        // The file name is built from the validated name, never from the raw argument.
        if (auto w = write_profile_file(*dir / (*checked + ".json"), p); !w) return (void)r.reply.reject(w.error());
        r.reply.resolve_json(profile_json(p));
    });
}

void profile_load(App& app, InvokeRequest&& req) {
    auto dm = need_manager(app, req);
    if (!dm) return;
    std::string name;
    if (!take_arg(req, "name", name)) return;
    // The device's reply can arrive late, so the callback holds the app weakly; if the app has
    // gone, the profile is still applied but no current profile is noted.
    std::weak_ptr<App> weak = app.weak_from_this();
    run_blocking(app, std::move(req), [dm, weak, name = std::move(name)](InvokeRequest& r) {
        auto dir = profiles_dir();
        if (!dir) return (void)r.reply.reject(dir.error());
        auto prof = load_device_profile(*dir, name);
        if (!prof) return (void)r.reply.reject(prof.error());
        // The name from the loaded profile is noted, not the one asked for. It is copied because
        // `prof` ends with this task, before the callback runs.
        const std::string stored = prof->name;
        answer_state(std::move(r), device_apply_request(*dm, std::move(prof->state)), [weak, stored](const MicState&) {
            if (auto a = weak.lock()) note_current_profile(*a, stored);
        });
    });
}

// Deleting and renaming only touch files, so unlike saving and loading they need no device manager
// and work without a microphone.
void profile_delete(App& app, InvokeRequest&& req) {
    std::string name;
    if (!take_arg(req, "name", name)) return;
    run_blocking(app, std::move(req), [name = std::move(name)](InvokeRequest& r) {
        auto dir = profiles_dir();
        if (!dir) return (void)r.reply.reject(dir.error());
        if (auto d = delete_device_profile(*dir, name); !d) return (void)r.reply.reject(d.error());
        r.reply.resolve_json("null");
    });
}

void profile_rename(App& app, InvokeRequest&& req) {
    std::string name, new_name;
    if (!take_arg(req, "name", name) || !take_arg(req, "newName", new_name)) return;
    run_blocking(app, std::move(req), [name = std::move(name), new_name = std::move(new_name)](InvokeRequest& r) {
        auto dir = profiles_dir();
        if (!dir) return (void)r.reply.reject(dir.error());
        auto p = rename_device_profile(*dir, name, new_name);
        if (!p) return (void)r.reply.reject(p.error());
        r.reply.resolve_json(profile_json(*p));
    });
}

// ---- restore ----

void device_restore_status(App& app, InvokeRequest&& req) {
    auto dm = need_manager(app, req);
    if (!dm) return;
    std::optional<RestoreOffer> offer;
    {
        std::lock_guard g(dm->restore->mutex);
        // The offer is copied under the lock and turned into text after it, which keeps the time
        // the mutex is held short.
        offer = dm->restore->offer;
    }
    req.reply.resolve_json(offer ? restore_offer_json(*offer) : "null");
}

void device_restore_dismiss(App& app, InvokeRequest&& req) {
    auto dm = need_manager(app, req);
    if (!dm) return;
    {
        std::lock_guard g(dm->restore->mutex);
        // Clears only the offer in memory. The saved file stays, so device_restore_last_known_good
        // still works afterwards, and dismissing twice does no harm.
        dm->restore->offer.reset();
    }
    req.reply.resolve_json("null");
}

void device_restore_last_known_good(App& app, InvokeRequest&& req) {
    auto dm = need_manager(app, req);
    if (!dm) return;
    run_blocking(app, std::move(req), [dm](InvokeRequest& r) {
        std::optional<fs::path> folder;
        {
            std::lock_guard g(dm->restore->mutex);
            folder = dm->restore->folder;
        }
        if (!folder) return (void)r.reply.reject("last-known-good persistence is off in this process");
        auto saved = load_last_known_good(*folder);
        if (!saved) return (void)r.reply.reject(saved.error());
        // The result has two layers: the outer one fails when loading failed, and an empty inner
        // value means that no file has been saved yet.
        if (!*saved) return (void)r.reply.reject("there is no last-known-good file yet");
        const MicState live = device_state_snapshot(*dm);
        if (!live.connected) return (void)r.reply.reject(std::string(kNoMic));
        // A state saved from one microphone is not applied to another, so the serials must be
        // equal before anything is sent.
        if ((*saved)->serial != live.serial)
            return (void)r.reply.reject("last-known-good is for serial " + (*saved)->serial + ", the connected mic is " +
                                        live.serial);
        // The offer is withdrawn only once the device has confirmed the state. After a failed
        // request it remains, and the user can try again.
        answer_state(std::move(r), device_apply_request(*dm, std::move((*saved)->state)), [dm](const MicState&) {
            std::lock_guard g(dm->restore->mutex);
            dm->restore->offer.reset();
        });
    });
}

// ---- diagnostics and repair ----

void device_diagnostics(App& app, InvokeRequest&& req) {
    auto dm = need_manager(app, req);
    if (!dm) return;
    auto backend = need_backend(app, req);
    if (!backend) return;
    DiagnosticsInputs in;
    {
        // The live values are gathered here, before the task starts; the slower process scan and
        // driver checks follow in the task. The block ends the lock before the request is handed
        // over.
        const MicState live = device_state_snapshot(*dm);
        in.connected = live.connected;
        in.serial = live.serial;
        std::lock_guard g(dm->restore->mutex);
        in.open_result = dm->restore->open_result;
    }
    run_blocking(app, std::move(req), [backend, in = std::move(in)](InvokeRequest& r) mutable {
        auto& platform = *backend->platform;
        const std::uint32_t own = platform.audio().own_pid();
        for (const auto& p : platform.audio().process_snapshot()) {
            // This program's own process is skipped, or it could be listed as holding the device
            // it is asking about.
            if (p.pid == own) continue;
            // A case-sensitive search anywhere in the executable's text: "brannock-helper" is
            // listed, "Brannock" is not.
            if (p.exe.find("brannock") != std::string::npos || p.exe.find("beacn") != std::string::npos)
                in.holders.push_back({p.pid, p.exe});
        }
        in.exe_path = platform.desktop().exe_path().string();
        r.reply.resolve_json(device_diagnostics_json(*backend->driver, in));
    });
}

void device_repair(App& app, InvokeRequest&& req) {
    auto backend = need_backend(app, req);
    if (!backend) return;
    run_blocking(app, std::move(req), [backend](InvokeRequest& r) {
        // The driver argument selects the overload that does the repair, not the command of the
        // same name.
        auto report = device::device_repair(*backend->driver);
        if (!report) return (void)r.reply.reject(report.error());
        r.reply.resolve_json(repair_report_json(*report, false));
    });
}

// Runs without an app or a backend, so it reads the environment itself and builds its own driver
// facility. The helper's result is returned unchanged.
int repair_mic_mode() {
    const char* kind = std::getenv("BRANNOCK_PLATFORM");
    if (kind && std::string_view(kind) == "sim") {
        auto bus = std::make_shared<beacn::sim::SimBus>(beacn::steady_clock());
        SimDriverFacility driver;
        // The elevated helper of the simulated machine: elevated unless the scenario says.
        driver.main_elevated = true;
        if (const char* file = std::getenv(std::string(kSimBeacnEnv).c_str()); file && *file) {
            if (auto s = load_sim_beacn_scenario(*bus, driver, file); !s)
                log::warn(kRepairTarget, "simulated BEACN scenario not loaded: {}", s.error());
            // With a scenario file named, the helper's elevation replaces the value set above: if
            // helper_elevated is false, the run starts unelevated. The lock ends with this block,
            // before the helper receives the driver.
            std::lock_guard g(driver.mutex);
            driver.main_elevated = driver.helper_elevated;
        }
        return run_repair_mic_helper(driver);
    }
    return run_repair_mic_helper(*make_linux_driver_facility());
}

}  // namespace bnk::device

/*
 * Answers the page's two removal commands and runs the same audio clean-up for a console call. The
 * preview gathers what is remembered, registered and installed into one JSON object. The run stops
 * the audio engines, puts the audio set-up back, deals with the driver leftovers, and may then
 * start the uninstaller and schedule the program's exit; these stages add to one list of steps,
 * which becomes the answer. Both commands take the platform from the default-microphone module and
 * work off the dispatcher's thread.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include "anticheat/probe.hpp"
#include "audiosetup/naming.hpp"
#include "audiosetup/store.hpp"
#include "defaultmic/defaultmic.hpp"
#include "doctor/pass.hpp"
#include "engine/engine.hpp"
#include "engine/output/control.hpp"
#include "mixer/mod.hpp"
#include "platform/child_process.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "routing/mod.hpp"
#include "settings_files/paths.hpp"
#include "settings_files/routing_rules.hpp"
#include "shell/app.hpp"
#include "shell/handler.hpp"
#include "uninstall/uninstall.hpp"

namespace bnk::uninstall {

namespace {

std::vector<std::string> left_behind() {
    std::string data = "Brannock";
    if (auto dir = settings::app_data_dir()) data = dir->string();
    return {"Virtual devices you set up yourself on the sound server (null sinks, loopbacks): other apps may use them.",
            "Per-app volumes and mutes set on the Speakers page: the sound server keeps those itself and they do not "
            "change which device anything uses.",
            "Your settings, profiles, voices, backups and logs in " + data +
                ", unless you tick \"Delete my settings\" (you may reinstall).",
            "The system's web view (WebKitGTK): a shared component other apps use."};
}

// On null the callers return without answering, because state_or_refuse has already dealt with the
// request.
std::shared_ptr<platform::Platform> platform_or_refuse(shell::App& app, shell::InvokeRequest& req) {
    auto m = shell::state_or_refuse<defaultmic::DefaultMicModule>(app, req);
    return m ? m->platform : nullptr;
}

// A packaged program names the package to remove: its files are the package manager's.
std::string no_uninstaller_text(platform::Platform& platform) {
    if (auto package = platform.desktop().program_package())
        return "No uninstaller comes with a Linux build. The audio setup is clean; remove the app with your package "
               "manager (for example: sudo apt remove " +
               *package + ").";
    return uninstall_words().noUninstaller;
}

// Lets the answer reach the page, then exits through the normal shutdown.
void quit_for_uninstaller(const std::shared_ptr<shell::App>& app, const std::shared_ptr<platform::Platform>& platform) {
    // The task holds its own references to the app and the platform, since the handler that
    // scheduled it may return during the wait. It is scheduled before the reply is sent, so the
    // 800 ms are what gives the answer its head start.
    app->spawn([app, platform] {
        platform->clock().sleep_for(std::chrono::milliseconds(800));
        app->request_exit(0);
    });
}

}  // namespace

std::optional<std::filesystem::path> find_uninstaller(const std::shared_ptr<platform::Platform>& platform) {
    // A Linux build is removed by its package manager.
    if (platform->kind() == platform::Kind::Linux) return std::nullopt;
    const auto exe = platform->desktop().exe_path();
    if (exe.empty() || !exe.has_parent_path()) return std::nullopt;
    auto path = exe.parent_path() / "uninstall.exe";
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    // The error_code overloads do not throw: a missing file and a folder that cannot be read both
    // count as having no uninstaller.
    if (ec || !std::filesystem::exists(path, ec)) return std::nullopt;
    return path;
}

std::string uninstall_preview_json(const std::shared_ptr<platform::Platform>& platform) {
    nlohmann::ordered_json v;
    const auto dir = settings::app_data_dir();
    auto apps = nlohmann::ordered_json::array();
    // Without a data folder the list stays an empty array, so the key is present either way.
    if (dir)
        for (const auto& r : settings::lenient_load_routing(*dir / "routing.json").apps) apps.push_back(r.exe);
    v["rememberedApps"] = apps;
    const auto defaults = defaultmic::lenient_load_system_defaults();
    if (defaults.originals && defaults.originals->console) v["originalDefaultMic"] = defaults.originals->console->name;
    else v["originalDefaultMic"] = nullptr;
    auto autostart = platform->desktop().autostart_registered();
    // A query that gives no answer is shown as not registered.
    v["autostart"] = autostart && *autostart;
    // On Linux the virtual devices are the program's own sound-server sinks, not a driver.
    v["driverInstalled"] = platform->kind() != platform::Kind::Linux && anticheat::virtual_driver_installed(platform->audio());
    v["driverScript"] = doctor::driver_package_dir(platform->desktop().exe_path(), "uninstall.ps1").has_value();
    v["firewallRule"] = uninstall_has_firewall_rule(platform);
    v["dataDir"] = dir ? dir->string() : std::string();
    if (auto u = find_uninstaller(platform)) v["uninstaller"] = u->string();
    else v["uninstaller"] = nullptr;
    v["leftBehind"] = left_behind();
    auto renamed = nlohmann::ordered_json::array();
    // Only entries marked as named are listed, the present name first: "Desk Mic -> Microphone"
    // stands for a device that goes back to "Microphone".
    for (const auto& o : audiosetup::lenient_load_device_names().originals)
        if (o.named) renamed.push_back(o.ours + " -> " + o.original);
    v["renamedDevices"] = renamed;
    // Device names and paths come from the system and may hold invalid UTF-8. The replace handler
    // writes U+FFFD there, where the default handler would throw.
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void uninstall_preview(shell::App& app, shell::InvokeRequest&& req) {
    auto platform = platform_or_refuse(app, req);
    if (!platform) return;
    // The probes wait for the sound server and the firewall: off the dispatcher's thread.
    shell::run_blocking(app, std::move(req), "The removal preview", [platform](shell::InvokeRequest& r) {
        r.reply.resolve_json(uninstall_preview_json(platform));
    });
}

// A failed step is reported inside a resolved answer; once the work has begun, the request is
// rejected only when an exception ends it.
void uninstall_run(shell::App& app, shell::InvokeRequest&& req) {
    bool remove_driver = false, delete_data = false, launch = false;
    // Every argument is checked before anything stops or changes.
    if (!shell::take_arg(req, "removeDriver", remove_driver) || !shell::take_arg(req, "deleteData", delete_data) ||
        !shell::take_arg(req, "launchUninstaller", launch))
        return;
    auto platform = platform_or_refuse(app, req);
    if (!platform) return;
    auto self = app.shared_from_this();
    // The copies captured here, self among them, keep the app and the platform alive while the
    // task runs on another thread.
    shell::run_blocking(app, std::move(req), "The cleanup", [=](shell::InvokeRequest& r) {
      try {
        // Both engines are stopped before the audio set-up is put back. An engine that is not
        // there is skipped, and a failed stop does not hold up the clean-up.
        if (auto engine = self->try_state<engine::EngineShared>()) (void)engine::stop_engine(*engine);
        if (auto speakers = self->try_state<engine::output::OutputEngine>())
            (void)engine::output::stop_output_engine(*speakers);
        auto steps = uninstall_restore_audio(platform, self->try_state<routing::RoutingState>(),
                                             self->try_state<mixer::MixerShared>())
                         .steps;
        uninstall_remove_driver(platform, remove_driver, steps);
        bool uninstalling = false;
        if (launch) {
            if (auto path = find_uninstaller(platform)) {
                std::vector<std::string> args{"/BNKCLEANED"};
                // The wish to delete the data travels only as this argument; nothing in this
                // handler deletes the data folder, so without a launch the flag has no effect.
                if (delete_data) args.push_back("/BNKDELETEDATA");
                platform::SpawnOptions o;
                o.null_stdout = true;
                if (auto child = platform::ChildProcess::spawn(*path, args, o)) {
                    uninstalling = true;
                    quit_for_uninstaller(self, platform);
                } else {
                    steps.push_back({"Uninstaller", false, "Could not start " + path->string() + ": " + child.error()});
                }
            } else {
                steps.push_back({"Uninstaller", false, no_uninstaller_text(*platform)});
            }
        }
        nlohmann::ordered_json v;
        // steps_json returns text, so it is parsed again to nest as an array; assigned directly it
        // would become one quoted string.
        v["steps"] = nlohmann::ordered_json::parse(steps_json(steps));
        v["uninstalling"] = uninstalling;
        r.reply.resolve_json(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      } catch (const std::exception& e) {
        r.reply.reject(std::string("The cleanup did not finish: ") + e.what());
      }
    });
}

// No routing or mixer state is passed on, as this mode runs without the app's modules. The driver
// and the firewall rule are not touched here; only the audio set-up and the device names are.
void run_uninstall_cleanup(const std::shared_ptr<platform::Platform>& platform) {
    const auto report = uninstall_restore_audio(platform);
    for (const auto& s : report.steps)
        std::printf("%s: %s %s\n", s.what.c_str(), s.ok ? "ok" : "failed", s.detail.c_str());
    // Output to a pipe is buffered, so the step lines are pushed out before the naming helper
    // starts and can be read even if it takes long.
    std::fflush(stdout);
    const auto renames = uninstall_names_to_restore(platform);
    if (renames.empty()) return;
    auto results = audiosetup::run_naming_helper(platform, renames);
    if (!results) {
        std::printf("Device names: not put back (%s)\n", results.error().c_str());
        std::fflush(stdout);
        return;
    }
    const std::size_t ok = forget_restored_names(*results);
    std::printf("Device names: %zu put back\n", ok);
    std::fflush(stdout);
}

}  // namespace bnk::uninstall

/*
 * Builds the shared state that the settings commands and background tasks use, and ties its
 * lifetime to the app. A ModuleContext carries the platform and one stop flag, guarded by a mutex
 * and signalled through a condition variable, so that sleeping tasks can be woken at exit. start
 * must run first, as it registers the state objects; start_auto_update then launches the update
 * task.
 */
#include "settings/start.hpp"

#include <cstdlib>

#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "settings/backups.hpp"
#include "settings/build_config.hpp"
#include "settings/mod.hpp"
#include "settings_files/paths.hpp"
#include "settings/updater.hpp"
#include "shell/app.hpp"

namespace bnk::settings {

ModuleContext::ModuleContext(std::shared_ptr<platform::Platform> platform) : platform_(std::move(platform)) {}

ModuleContext::~ModuleContext() { stop(); }

platform::Clock& ModuleContext::clock() { return platform_->clock(); }

platform::Desktop& ModuleContext::desktop() { return platform_->desktop(); }

bool ModuleContext::sleep(platform::Nanos d) {
    std::unique_lock lk(m_);
    clock().wait_for(lk, cv_, d, [this] { return stopping_; });
    // Read while the lock is still held, so the answer cannot race with stop.
    return !stopping_;
}

void ModuleContext::stop() {
    std::unique_ptr<ConfigBackupThread> thread;
    {
        std::lock_guard g(m_);
        stopping_ = true;
        // Taking the thread out under the lock makes a second call, such as the destructor's after
        // the exit hook, find nothing to stop. Stopping it outside the lock lets woken sleepers
        // take the mutex.
        thread = std::move(backup_thread_);
    }
    cv_.notify_all();
    if (thread) thread->stop();
}

void ModuleContext::set_backup_thread(std::unique_ptr<ConfigBackupThread> t) {
    std::lock_guard g(m_);
    backup_thread_ = std::move(t);
}

void start(shell::App& app, std::shared_ptr<platform::Platform> platform) {
    auto ctx = std::make_shared<ModuleContext>(std::move(platform));
    app.manage(ctx);
    app.on_exit([ctx] { ctx->stop(); });

    // Damaged configuration files are repaired before any module reads its file.
    auto dir = app_data_dir();
    const std::filesystem::path data_dir = dir ? *dir : std::filesystem::path(".");
    auto backups = std::make_shared<BackupsState>(data_dir, check_config_files(data_dir, ctx->clock().system_now()));
    app.manage(backups);
    try {
        ctx->set_backup_thread(std::make_unique<ConfigBackupThread>(backups, ctx->clock()));
    } catch (const std::exception&) {
        // Without the thread the program runs without automatic backups.
    }

    LoadedSettings loaded = load_settings();
    // Must come before the next line, which moves the settings away.
    Settings::publish_globals(loaded.settings);
    app.manage(std::make_shared<SettingsState>(std::move(loaded.path), std::move(loaded.settings)));
    ctx->desktop().set_autostart_args("--minimized");

    UpdaterConfig config{std::string(kSiteUrl), std::string(kUpdatePublicKey), std::string(kAppVersion)};
    // An unset or empty variable keeps the built-in site.
    if (const char* site = std::getenv("BRANNOCK_UPDATE_SITE"); site && *site) config.site_url = site;
    app.manage(std::make_shared<UpdaterStatusState>(std::move(config)));
}

void start_auto_update(shell::App& app) {
    // A weak reference, so a task still waiting to run does not keep the app alive.
    auto weak = app.weak_from_this();
    app.spawn_blocking([weak] {
        if (auto a = weak.lock()) auto_update_task(*a);
    });
}

}  // namespace bnk::settings

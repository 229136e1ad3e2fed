#include "lib/entry.hpp"
#include "log/threads.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audiosetup/naming.hpp"
#include "audiosetup/speakers.hpp"
#include "crash/crash_report.hpp"
#include "log/log.hpp"
#include "crash/logging.hpp"
#include "device/commands.hpp"
#include "lib/startup.hpp"
#include "lib/stop_signals.hpp"
#include "lib/version.hpp"
#include "platform/elevation.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform/linux_machine.hpp"
#include "platform/own_program.hpp"
#include "platform/platform.hpp"
#include "settings_files/saver.hpp"
#include "shell/app.hpp"
#include "shell/webview/frontend.hpp"
#include "uninstall/uninstall.hpp"

namespace bnk::lib {

namespace {

constexpr std::string_view kTarget = "brannock_lib";

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

struct Pass {
    std::string_view flag;
    Mode mode;
};
// Who a stop signal reaches: nobody yet during the first steps of the start.
struct StopTarget {
    std::mutex m;
    std::shared_ptr<shell::App> app;
    bool stop = false;
    bool done = false;
};

bool stop_requested(const std::shared_ptr<StopTarget>& t) {
    std::lock_guard g(t->m);
    return t->stop;
}

// Starts this program again in place of this process, with the same arguments; for
// the browser host on the same address and with the same token, so open pages
// reconnect. Returns only when the new start could not be made.
void restart_process(std::span<const std::string_view> args, const shell::FrontendAddress& address) {
    log::info(kTarget, "brannock: restarting");
    log::flush();
    // Nothing of this run is handed on but what is set up below.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (address.port != 0) {
        ::setenv("BRANNOCK_UI_PORT", std::to_string(address.port).c_str(), 1);
        int p[2];
        if (::pipe2(p, 0) == 0) {
            // The token never goes into the environment: the new run reads it from here.
            const bool written = ::write(p[1], address.token.data(), address.token.size()) ==
                                 static_cast<ssize_t>(address.token.size());
            ::close(p[1]);
            if (written) ::setenv("BRANNOCK_UI_TOKEN_FD", std::to_string(p[0]).c_str(), 1);
            else ::close(p[0]);
        }
    }
    // The installed path, not this process's own file: an update has renamed the new
    // build over it.
    const std::vector<std::string> copies(args.begin(), args.end());
    platform::exec_installed_program(copies);
    log::error(kTarget, "brannock: could not start again: {}", std::strerror(errno));
}

// Asked for before anything else; an argument that is not valid text simply does not match.
constexpr Pass kInfoPasses[] = {
    {"--help", Mode::Help},
    {"-h", Mode::Help},
    {"--version", Mode::Version},
};

constexpr Pass kPasses[] = {
    {"--repair-mic", Mode::RepairMic},
    {"--uninstall-cleanup", Mode::UninstallCleanup},
    {"--name-devices", Mode::NameDevices},
};

// Every option the program takes, besides the info passes; the start-at-login entry
// passes "--minimized".
constexpr std::string_view kOptions[] = {"--minimized", "--repair-mic", "--uninstall-cleanup", "--name-devices"};
// "--name-devices" is followed by its two list files, which are not options.
constexpr std::size_t kNameDevicesValues = 2;

}  // namespace

ModeChoice choose_mode(std::span<const std::string_view> args) {
    const auto after_program = args.subspan(args.empty() ? 0 : 1);
    for (const Pass& pass : kInfoPasses)
        for (std::string_view a : after_program)
            if (a == pass.flag) return {pass.mode, false, {}};
    for (std::size_t i = 0; i < after_program.size(); ++i) {
        const std::string_view a = after_program[i];
        if (a == "--name-devices") i += kNameDevicesValues;
        // Plain words and "-" are not options; text that is not valid is the passes' to refuse.
        if (a.size() < 2 || a[0] != '-' || !valid_utf8(a)) continue;
        if (std::find(std::begin(kOptions), std::end(kOptions), a) == std::end(kOptions)) return {Mode::Usage, false, a};
    }
    for (const Pass& pass : kPasses) {
        for (std::string_view a : args) {
            if (!valid_utf8(a)) return {Mode::Normal, true, {}};
            if (a == pass.flag) return {pass.mode, false, {}};
        }
    }
    return {Mode::Normal, false, {}};
}

// The user's options only: --repair-mic, --name-devices and --uninstall-cleanup are
// the program's own helper modes (the audio set-up and the uninstaller start them), so
// they keep working but are not offered here.
std::string usage_text() {
    return "Usage: brannock [OPTION]\n"
           "Options:\n"
           "  -h, --help             print this help and exit\n"
           "  --version              print the version and exit\n"
           "  --minimized            start in the tray when the terms are accepted and the tray is shown\n";
}

std::string help_text() {
    std::string t = usage_text();
    const auto options = t.find("Options:");
    t.insert(options, "Brannock " + std::string(kVersion) + ": mic control with an AI producer.\n\n");
    t += "\n"
         "Environment:\n"
         "  BRANNOCK_PLATFORM=sim|linux          the machine (default: linux when a sound server answers)\n"
         "  BRANNOCK_AUDIO=pulse                 on PipeWire, the program's streams through its PulseAudio server\n"
         "  BRANNOCK_FRONTEND=webview|browser    the desktop window, or a browser page whose link is printed\n"
         "  BRANNOCK_UI_PORT=PORT                the browser front-end's port\n"
         "  BRANNOCK_LOG=FILTER                  log filter, for example info,brannock_lib::engine=debug\n"
         "  BRANNOCK_LOG_STYLE=always|never|auto colour of the console log\n"
         "  BRANNOCK_UPDATE_SITE=URL             the update site for one run\n"
         "  BRANNOCK_ALLOW_HW_WRITES=1           allow writes to a BEACN Mic whatever the setting says\n"
         "  ORT_DYLIB_PATH=FILE                  the ONNX Runtime library for the neural voice\n"
         "\n"
         "Settings and logs live in $XDG_CONFIG_HOME/Brannock (default ~/.config/Brannock).\n"
         "One program runs per user: a second start hands its arguments to the running one.\n";
    return t;
}

// The sound machine of a special mode, chosen as the normal start chooses it. On Linux
// the product's own endpoints are not created for such a short run.
std::shared_ptr<platform::AudioSystem> special_mode_audio() {
    const char* env = std::getenv("BRANNOCK_PLATFORM");
    auto choice = platform::choose_kind(env ? std::optional<std::string_view>(env) : std::nullopt,
                                        platform::sound_server_reachable);
    if (choice.kind == platform::Kind::Linux) {
        platform::pulse::PulseOptions o;
        o.virtual_endpoints = false;
        auto audio = std::make_shared<platform::pulse::PulseAudioSystem>(o);
        (void)audio->wait_connected(std::chrono::seconds(2));
        return audio;
    }
    return platform::make_platform(choice.kind)->audio_ptr();
}

// The whole machine for the clean-up mode, its audio as special_mode_audio makes it.
std::shared_ptr<platform::Platform> special_mode_platform() {
    auto audio = special_mode_audio();
    if (dynamic_cast<platform::pulse::PulseAudioSystem*>(audio.get())) return platform::make_linux_platform(audio);
    return platform::make_platform(platform::Kind::Sim);
}

int run_special_mode(Mode mode, std::span<const std::string_view> args) {
    switch (mode) {
        case Mode::Help:
            std::fputs(help_text().c_str(), stdout);
            std::fflush(stdout);
            return 0;
        case Mode::Usage:
            std::fputs(usage_text().c_str(), stderr);
            return kUsageExit;
        case Mode::Version:
            std::printf("brannock %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
            std::fflush(stdout);
            return 0;
        case Mode::RepairMic:
            crash::init_console_logging("info");
            return device::repair_mic_mode();
        case Mode::UninstallCleanup:
            crash::init_file_logging("info");
            uninstall::run_uninstall_cleanup(special_mode_platform());
            return 0;
        case Mode::NameDevices:
        {
            crash::init_file_logging("info");
            auto audio = special_mode_audio();
            const std::vector<std::string> list(args.begin(), args.end());
            return static_cast<int>(
                audiosetup::name_virtual_devices(list, *audio, platform::LinuxElevation().session_steps_allowed()));
        }
        case Mode::Normal: break;
    }
    return 0;
}

int run_normal(std::span<const std::string_view> args) {
    // First of all: from here a stop signal ends the run through its shutdown steps.
    install_stop_signals();
    // Where this program is installed, before an update can rename another build there.
    (void)platform::installed_program();
    crash::init_file_logging(crash::kDefaultLogFilter);
    crash::install_crash_handler(std::string(kVersion));
    // A crash still writes the module files' changes that were answered but not saved.
    crash::set_crash_save_hook(&settings::write_unsaved_files);

    // The signal may come before the application exists: it is remembered, and the
    // application is asked to exit as soon as there is one.
    auto target = std::make_shared<StopTarget>();
    std::thread signal_waiter = crash::start_thread("bnk-signals", [target] {
        for (;;) {
            const int sig = wait_for_stop_signal();
            std::shared_ptr<shell::App> app;
            {
                std::lock_guard g(target->m);
                if (target->done) return;
                if (sig == 0) continue;
                target->stop = true;
                app = target->app;
            }
            log::info(kTarget, "brannock: stopping on signal {}", sig);
            if (app) app->request_exit(0);
        }
    });
    auto finish_waiter = [&] {
        {
            std::lock_guard g(target->m);
            target->done = true;
            target->app.reset();
        }
        wake_stop_waiter();
        signal_waiter.join();
    };

    StartOptions options;
    options.args.assign(args.begin(), args.end());
    options.single_instance = true;
    auto backend = start_backend(std::move(options));
    if (backend.handed_over) {
        finish_waiter();
        log::flush();
        return 0;
    }
    bool stop_early = false;
    {
        std::lock_guard g(target->m);
        target->app = backend.app;
        stop_early = target->stop;
    }

    // The front-end host runs until an exit is requested (tray Quit, a signal).
    shell::FrontendAddress address;
    const int code = stop_early ? 0 : shell::run_frontend(backend.app, args, &address);
    const bool restart = !stop_early && backend.app->restart_requested() && !stop_requested(target);
    stop_backend(backend);
    finish_waiter();
    if (restart) restart_process(args, address);
    log::info(kTarget, "brannock: exiting with code {}", code);
    log::flush();
    return code;
}

[[noreturn]] void run(int argc, char** argv) {
    std::vector<std::string_view> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);

    const ModeChoice choice = choose_mode(args);
    if (choice.bad_argument) {
        std::fputs("brannock: a command-line argument is not valid text\n", stderr);
        std::exit(kBadArgumentExit);
    }
    if (choice.mode == Mode::Usage)
        std::fprintf(stderr, "brannock: unknown option %.*s\n", static_cast<int>(choice.unknown.size()),
                     choice.unknown.data());
    if (choice.mode != Mode::Normal) {
        // The windowless modes keep the signals' default action.
        restore_default_stop_signals();
        std::exit(run_special_mode(choice.mode, args));
    }
    const int code = run_normal(args);
    if (shutdown_step_abandoned()) {
        // A step still runs on its own thread: static destructors would pull its data
        // (and joinable threads) away under it.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    std::exit(code);
}

}  // namespace bnk::lib

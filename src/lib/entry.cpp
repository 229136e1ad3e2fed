#include "lib/entry.hpp"
#include "crash/threads.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "crash/crash_report.hpp"
#include "crash/log.hpp"
#include "crash/logging.hpp"
#include "device/commands.hpp"
#include "lib/startup.hpp"
#include "lib/version.hpp"
#include "shell/app.hpp"
#include "shell/webview/frontend.hpp"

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
constexpr Pass kPasses[] = {
    {"--repair-mic", Mode::RepairMic},
    {"--uninstall-cleanup", Mode::UninstallCleanup},
    {"--name-devices", Mode::NameDevices},
};

}  // namespace

ModeChoice choose_mode(std::span<const std::string_view> args) {
    for (const Pass& pass : kPasses) {
        for (std::string_view a : args) {
            if (!valid_utf8(a)) return {Mode::Normal, true};
            if (a == pass.flag) return {pass.mode, false};
        }
    }
    return {Mode::Normal, false};
}

int run_special_mode(Mode mode, std::span<const std::string_view>) {
    switch (mode) {
        case Mode::RepairMic:
            crash::init_console_logging("info");
            return device::repair_mic_mode();
        case Mode::UninstallCleanup:
            crash::init_file_logging("info");
            log::warn(kTarget, "uninstall: the clean-up mode is not available in this build; nothing was cleaned");
            return 0;
        case Mode::NameDevices:
            crash::init_file_logging("info");
            log::error(kTarget, "audio setup: the device naming mode is not available in this build");
            return 1;
        case Mode::Normal: break;
    }
    return 0;
}

int run_normal(std::span<const std::string_view> args) {
    crash::init_file_logging(crash::kDefaultLogFilter);
    crash::install_crash_handler(std::string(kVersion));

    // Stop on SIGINT/SIGTERM: block them here (inherited by every thread started
    // later) and wait for them on a thread of their own.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    StartOptions options;
    options.args.assign(args.begin(), args.end());
    options.single_instance = true;
    auto backend = start_backend(std::move(options));
    if (backend.handed_over) {
        log::flush();
        return 0;
    }

    std::thread signal_waiter = crash::start_thread("bnk-signals", [&backend, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        log::info(kTarget, "brannock: stopping on signal {}", sig);
        backend.app->request_exit(0);
    });

    // The front-end host runs until an exit is requested (tray Quit, a signal).
    const int code = shell::run_frontend(backend.app, args);
    stop_backend(backend);
    // The signal thread may still be waiting when the exit came from elsewhere.
    pthread_kill(signal_waiter.native_handle(), SIGTERM);
    signal_waiter.join();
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
    if (choice.mode != Mode::Normal) std::exit(run_special_mode(choice.mode, args));
    std::exit(run_normal(args));
}

}  // namespace bnk::lib

#pragma once
// A private system bus with the real RealtimeKit daemon on it, for the tests and the
// voice-path bench: RealtimeKit as a desktop runs it, asking a stand-in authorization
// service that answers as the desktop's policy does for the user at the screen (or
// refuses). Needs root, as RealtimeKit does; where a package is missing, start() says so.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform_pulse/processes.hpp"

namespace bnk::test {

class KitBus {
public:
    enum class Policy { Grant, Refuse, NoKit };

    struct Options {
        Policy policy = Policy::Grant;
        int answer_delay_ms = 0;  // how late the authorization service answers
    };

    KitBus() = default;
    KitBus(const KitBus&) = delete;
    KitBus& operator=(const KitBus&) = delete;
    ~KitBus() { shut(); }

    static std::string daemon_path() { return "/usr/libexec/rtkit-daemon"; }

    // Empty when the bus (and RealtimeKit, unless NoKit) answers; else why not, with
    // `missing_package` set when that is the reason.
    std::string start(Options o) {
        const std::string answer_program = stand_in();
        if (answer_program.empty()) return missing("the stand-in authorization service is built with the tests");
        if (::access(daemon_path().c_str(), X_OK) != 0) return missing("rtkit is not installed");
        if (find_program("dbus-daemon").empty()) return missing("dbus-daemon is not installed");
        if (::geteuid() != 0) return "RealtimeKit runs as root and these tests start it: run them as root";
        char tmpl[] = "/tmp/bnk-kit-XXXXXX";
        if (!::mkdtemp(tmpl)) return "no temporary folder";
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);  // the bus is for unprivileged callers too
        address_ = "unix:path=" + dir_ + "/bus";
        std::ofstream(dir_ + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>"
            << address_
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
        bus_ = spawn({find_program("dbus-daemon"), "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile"},
                     dir_ + "/bus.log");
        if (!eventually([&] { return std::filesystem::exists(dir_ + "/bus"); }, std::chrono::seconds(5)))
            return "the private system bus did not start: " + file_text(dir_ + "/bus.log");
        std::vector<std::string> answer{find_program("env"), "DBUS_SYSTEM_BUS_ADDRESS=" + address_, answer_program};
        if (o.policy == Policy::Grant) answer.push_back("--grant");
        if (o.answer_delay_ms > 0) {
            answer.push_back("--delay-ms");
            answer.push_back(std::to_string(o.answer_delay_ms));
        }
        authority_ = spawn(answer, authority_log());
        if (!eventually([&] { return file_text(authority_log()).find("ready") != std::string::npos; }, std::chrono::seconds(5)))
            return "the stand-in authorization service did not start: " + file_text(authority_log());
        if (o.policy == Policy::NoKit) return {};
        // Its own resource limits would stop it writing its log to a file.
        kit_ = spawn({find_program("env"), "DBUS_SYSTEM_BUS_ADDRESS=" + address_, daemon_path(), "--stderr",
                      "--no-limit-resources"},
                     dir_ + "/rtkit.log");
        if (!eventually([&] { return file_text(dir_ + "/rtkit.log").find("Running.") != std::string::npos; },
                        std::chrono::seconds(5)))
            return "RealtimeKit did not start on the private bus: " + file_text(dir_ + "/rtkit.log");
        return {};
    }

    const std::string& address() const { return address_; }
    bool missing_package() const { return missing_; }
    // How many times RealtimeKit asked the authorization service.
    std::size_t authority_asked() const {
        const std::string t = file_text(authority_log());
        std::size_t n = 0;
        for (std::size_t at = 0; (at = t.find("asked:", at)) != std::string::npos; ++at) ++n;
        return n;
    }
    std::string kit_log() const { return file_text(dir_ + "/rtkit.log"); }

    void shut() {
        stop(kit_);
        stop(authority_);
        stop(bus_);
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
    }

private:
    // The stand-in, built with the tests: beside the test programs' folders, or the bench's.
    static std::string stand_in() {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
        for (const auto& p : {exe.parent_path() / "platform_rt", exe.parent_path() / "tests" / "platform_rt"})
            if (::access((p / "bnk_test_polkit_answer").c_str(), X_OK) == 0) return (p / "bnk_test_polkit_answer").string();
        return {};
    }

    std::string missing(std::string why) {
        missing_ = true;
        return why;
    }
    std::string authority_log() const { return dir_ + "/authority.log"; }

    std::string dir_;
    std::string address_;
    bool missing_ = false;
    pid_t bus_ = -1;
    pid_t authority_ = -1;
    pid_t kit_ = -1;
};

}  // namespace bnk::test

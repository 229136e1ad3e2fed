// The credential store against a real Secret Service: each case starts a private
// session bus (no service activation, so nothing of the machine's own session is
// touched) with its own keyring daemon and home folder, and runs this same test
// program inside it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/child_process.hpp"
#include "platform/clock.hpp"
#include "platform/credentials.hpp"
#include "platform/temp_folder.hpp"

namespace {

using namespace bnk::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kStage = "BNK_KEYRING_STAGE";

std::optional<fs::path> on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= rest.size()) {
        const auto colon = rest.find(':', at);
        const std::string dir = rest.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return fs::path(dir) / program;
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    return std::nullopt;
}

// Sets environment variables for the children started while it lives.
class EnvFor {
public:
    explicit EnvFor(std::map<std::string, std::string> values) {
        for (auto& [k, v] : values) {
            const char* old = std::getenv(k.c_str());
            saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
            if (v.empty()) ::unsetenv(k.c_str());
            else ::setenv(k.c_str(), v.c_str(), 1);
        }
    }
    ~EnvFor() {
        for (auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

struct ChildRun {
    int exit_code = -1;
    std::string output;
};

ChildRun run_to_end(const fs::path& exe, const std::vector<std::string>& args, const std::string& input = {}) {
    ChildRun out;
    auto child = ChildProcess::spawn(exe, args);
    if (!child) {
        out.output = child.error();
        return out;
    }
    if (!input.empty()) (void)(*child)->write_all(input);
    (*child)->close_stdin();
    const int fd = (*child)->take_stdout();
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.output.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    (*child)->wait();
    const int st = (*child)->exit_status();
    out.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

using Folder = bnk::test::TempFolder;

// Runs this test again inside a private session at `stage`; answers its output, or
// skips when the packages for it are missing.
ChildRun in_private_session(const std::string& stage, const Folder& home) {
    const auto bus = on_path("dbus-run-session");
    const auto keyring = on_path("gnome-keyring-daemon");
    if (!bus || !keyring) return {77, "dbus-run-session or gnome-keyring-daemon is not installed"};
    const fs::path conf = home.path / "bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << home.path.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
    fs::create_directories(home.path / "run");
    fs::permissions(home.path / "run", fs::perms::owner_all);
    EnvFor env({{kStage, stage},
                {"HOME", home.path.string()},
                {"XDG_RUNTIME_DIR", (home.path / "run").string()},
                {"XDG_DATA_HOME", (home.path / "data").string()},
                {"XDG_CONFIG_HOME", (home.path / "config").string()},
                {"DBUS_SESSION_BUS_ADDRESS", ""},
                {"DISPLAY", ""}});
    const fs::path self = fs::read_symlink("/proc/self/exe");
    return run_to_end(*bus, {"--config-file=" + conf.string(), "--", self.string(),
                             "--gtest_filter=SecretService.PrivateKeyring", "--gtest_brief=0"});
}

// Starts the keyring daemon of this session, unlocked with a password or locked.
std::unique_ptr<ChildProcess> start_keyring(bool unlock) {
    std::vector<std::string> args{"--foreground", "--components=secrets"};
    if (unlock) args.push_back("--unlock");
    auto child = ChildProcess::spawn(*on_path("gnome-keyring-daemon"), args);
    if (!child) return nullptr;
    if (unlock) (void)(*child)->write_all("keyring-test-password");
    (*child)->close_stdin();
    return std::move(*child);
}

// Waits until the daemon answers on the bus.
bool wait_for_service(CredentialBackend& backend) {
    for (int i = 0; i < 200; ++i) {
        auto r = backend.names();
        if (r || r.error().message != "no keyring (Secret Service) runs in this session") return true;
        clock_ptr()->sleep_for(25ms);
    }
    return false;
}

void stage_no_keyring() {
    Credentials c(secret_service_backend());
    auto w = c.write("anthropic", "sk-ant-nokeyring");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().unavailable);
    EXPECT_EQ(w.error().message, run_only_text("no keyring (Secret Service) runs in this session"));
    EXPECT_EQ(*c.read("anthropic"), "sk-ant-nokeyring");
    Credentials next_run(secret_service_backend());
    EXPECT_EQ(*next_run.read("anthropic"), std::nullopt);
}

void stage_locked() {
    auto daemon = start_keyring(false);
    ASSERT_TRUE(daemon);
    auto backend = secret_service_backend();
    ASSERT_TRUE(wait_for_service(*backend));
    // No keyring was ever unlocked here, and nobody answers the prompt to make one.
    Credentials c(backend);
    auto w = c.write("obs-websocket", "locked-pass");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().unavailable) << w.error().message;
    EXPECT_TRUE(w.error().message.ends_with("The secret is kept for this run only and will be asked for again after a restart."));
    EXPECT_EQ(*c.read("obs-websocket"), "locked-pass");
    EXPECT_EQ(*Credentials(backend).read("obs-websocket"), std::nullopt);
    daemon->terminate();
    daemon->wait();
    // Nothing of the secret reached a file.
    for (const auto& e : fs::recursive_directory_iterator(std::getenv("HOME"))) {
        if (!e.is_regular_file()) continue;
        std::ifstream f(e.path(), std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(f)), {});
        EXPECT_EQ(body.find("locked-pass"), std::string::npos) << e.path();
    }
}

void stage_round_trip() {
    auto daemon = start_keyring(true);
    ASSERT_TRUE(daemon);
    auto backend = secret_service_backend();
    ASSERT_TRUE(wait_for_service(*backend));
    Credentials c(backend);
    EXPECT_EQ(*c.read("anthropic"), std::nullopt);
    ASSERT_TRUE(c.write("anthropic", "sk-ant-first")) << c.write("anthropic", "sk-ant-first").error().message;
    EXPECT_EQ(*c.read("anthropic"), "sk-ant-first");
    ASSERT_TRUE(c.write("anthropic", "sk-ant-second ünïcode"));
    ASSERT_TRUE(c.write("obs-websocket", "obs-pass"));
    EXPECT_EQ(*c.read("anthropic"), "sk-ant-second ünïcode");
    EXPECT_FALSE(c.kept_for_run("anthropic"));
    auto names = *c.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"anthropic", "obs-websocket"}));

    // A second program start finds it.
    {
        EnvFor env({{kStage, "read-back"}, {"BNK_KEYRING_EXPECT", "sk-ant-second ünïcode"}});
        const ChildRun again = run_to_end(fs::read_symlink("/proc/self/exe"),
                                     {"--gtest_filter=SecretService.PrivateKeyring", "--gtest_brief=0"});
        EXPECT_EQ(again.exit_code, 0) << again.output;
        EXPECT_NE(again.output.find("[       OK ]"), std::string::npos) << again.output;
    }

    ASSERT_TRUE(c.remove("anthropic"));
    EXPECT_EQ(*c.read("anthropic"), std::nullopt);
    EXPECT_TRUE(c.remove("anthropic"));
    EXPECT_EQ(*c.read("obs-websocket"), "obs-pass");
    EXPECT_FALSE(c.write("anthropic", std::string("\xff\xfe", 2)));
    daemon->terminate();
    daemon->wait();
}

void stage_read_back() {
    const char* expect = std::getenv("BNK_KEYRING_EXPECT");
    ASSERT_NE(expect, nullptr);
    Credentials c(secret_service_backend());
    auto r = c.read("anthropic");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, std::string(expect));
}

TEST(SecretService, PrivateKeyring) {
    if (const char* stage = std::getenv(kStage)) {
        const std::string s = stage;
        if (s == "no-keyring") return stage_no_keyring();
        if (s == "locked") return stage_locked();
        if (s == "round-trip") return stage_round_trip();
        if (s == "read-back") return stage_read_back();
        FAIL() << "unknown stage " << s;
    }
    for (const char* stage : {"no-keyring", "locked", "round-trip"}) {
        SCOPED_TRACE(stage);
        Folder home;
        const ChildRun r = in_private_session(stage, home);
        if (r.exit_code == 77) GTEST_SKIP() << r.output;
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
    }
}

TEST(SecretService, NoSessionBusMeansTheRunOnly) {
    Folder runtime;
    EnvFor env({{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", runtime.path.string()}});
    Credentials c(secret_service_backend());
    auto w = c.write("lights.hue", "bridge-key");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().unavailable);
    EXPECT_EQ(w.error().message,
              run_only_text("no session bus answers, so no keyring (Secret Service) can be reached"));
    EXPECT_EQ(*c.read("lights.hue"), "bridge-key");
    EXPECT_EQ(*Credentials(secret_service_backend()).read("lights.hue"), std::nullopt);
    EXPECT_FALSE(Credentials(secret_service_backend()).remove("lights.hue"));
}

}  // namespace

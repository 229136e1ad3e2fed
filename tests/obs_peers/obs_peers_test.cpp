// The program's OBS connection against a real OBS Studio, started headless on a virtual
// display of its own in a temporary HOME, driven by the program's client and by a second
// client of the test's own (scene switches, recording, reading mutes).
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "automation/obs/protocol.hpp"
#include "automation/obs/support.hpp"
#include "peer_tools.hpp"

extern char** environ;

namespace bnk::automation::obs {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::Client;
using testing::eventually;

constexpr const char* kPassword = "peer-pass-4455";

// A port held for as long as the test lives: bound with SO_REUSEADDR on every address of
// both families and never listening. Nothing else on the machine can then be given it (a bind
// to port 0 on any address, an outgoing connection's own port), while OBS's server, which
// binds every address with SO_REUSEADDR too, binds over it, on every start. A port merely
// found free could be taken before a loaded machine had started OBS, and one held on
// 127.0.0.1 alone could still be given to a bind on ::1; OBS then logs "Listen failed" and
// serves nothing. Connecting to a held port that nobody listens on is refused at once.
class HeldPort {
public:
    HeldPort() : socket_(ioc_) {
        beast::error_code ec;
        socket_.open(tcp::v6(), ec);
        if (!ec) socket_.set_option(net::ip::v6_only(false), ec);
        if (!ec) socket_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) socket_.bind(tcp::endpoint(net::ip::address_v6::any(), 0), ec);
        if (!ec) return;
        // A machine without IPv6.
        if (socket_.is_open()) socket_.close(ec);
        socket_.open(tcp::v4());
        socket_.set_option(net::socket_base::reuse_address(true));
        socket_.bind(tcp::endpoint(net::ip::address_v4::any(), 0));
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }

private:
    net::io_context ioc_;
    tcp::socket socket_;
};

std::string read_text(const fs::path& p, std::streamoff from = 0) {
    std::ifstream f(p);
    f.seekg(from);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string last_lines(const std::string& text, int n) {
    std::size_t at = text.size();
    while (n-- > 0 && at > 0) {
        const auto nl = text.rfind('\n', at - 1);
        at = nl == std::string::npos ? 0 : nl;
    }
    return text.substr(at);
}

std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && ::access((fs::path(d) / name).c_str(), X_OK) == 0) return (fs::path(d) / name).string();
    return {};
}

// One OBS in its own HOME as a process group of its own: the virtual display's script, its
// Xvfb, OBS and whatever OBS starts (the recording's muxer), ended together.
class Obs {
public:
    // `unreachable` is a held port nobody listens on: OBS's web requests go there as their
    // proxy and are refused, so OBS reaches no other host.
    Obs(fs::path home, std::uint16_t port, std::uint16_t unreachable)
        : home_(std::move(home)), port_(port), unreachable_(unreachable) {}
    ~Obs() { stop(); }

    // Starts OBS and waits until its WebSocket port listens; false with the reason.
    bool start(std::string& why) {
        const std::string bash = on_path("bash");
        if (on_path("obs").empty() || on_path("Xvfb").empty() || bash.empty()) {
            why = "obs, Xvfb or bash is not installed (scripts/setup installs them)";
            return false;
        }
        write_config();
        std::error_code ec;
        fs::create_directories(home_ / "run", ec);
        fs::permissions(home_ / "run", fs::perms::owner_all, ec);

        // Everything the child needs is made before the fork: after it, only exec.
        std::vector<std::string> env = environment();
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // --multi: OBS otherwise asks in a dialog whether to start while another OBS of the
        // same user runs anywhere on the machine (another suite's), and waits for an answer.
        std::vector<std::string> args = {bash, BNK_XVFB_SCRIPT, "1280x800x24", "obs", "--multi", "--disable-updater",
                                         "--disable-shutdown-check"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string log_path = (home_ / "obs.log").string();
        log_from_ = fs::exists(log_path) ? static_cast<std::streamoff>(fs::file_size(log_path)) : 0;
        const pid_t parent = ::getpid();

        const pid_t pid = ::fork();
        if (pid < 0) {
            why = "fork failed";
            return false;
        }
        if (pid == 0) {
            ::setpgid(0, 0);
            // The display's script ends its Xvfb, and with it OBS, when the test dies.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (in < 0 || out < 0) ::_exit(127);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close_range(3, ~0U, 0);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::setpgid(pid, pid);
        pid_ = pid;

        // OBS listened 0.9-1.3 s after the fork at a load of 20-35 on 15 cores; a 2-core
        // machine running the suite in parallel is several times slower. The deadline only
        // bounds a start that never comes: an exit or a failed listen ends the wait at once.
        const auto until = std::chrono::steady_clock::now() + 120s;
        for (;;) {
            if (listening()) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                why = "OBS ended before it listened (" +
                      (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                         : "signal " + std::to_string(WTERMSIG(status))) +
                      ")";
                break;
            }
            if (read_text(log_path, log_from_).find("Listen failed") != std::string::npos) {
                // Who else has the port, for the report.
                const auto ss = test_support::run_tool({"ss", "-tanp", "sport = :" + std::to_string(port_)});
                why = "OBS could not listen on port " + std::to_string(port_) + "; its sockets:\n" + ss.out;
                break;
            }
            if (std::chrono::steady_clock::now() > until) {
                why = "OBS did not listen on port " + std::to_string(port_) + " within 120 s";
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        stop();
        return false;
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 400 && ::waitpid(pid_, &status, WNOHANG) != pid_; ++i) std::this_thread::sleep_for(50ms);
            // The script is gone; OBS and what it started may take a moment longer.
            for (int i = 0; i < 400 && ::kill(-pid_, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = 0;
        }
        // Gone only once nothing listens on its port any more.
        for (int i = 0; i < 400 && listening(); ++i) std::this_thread::sleep_for(50ms);
    }

    bool listening() const {
        net::io_context ioc;
        tcp::socket s(ioc);
        beast::error_code ec;
        s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
        return !ec;
    }
    std::string log() const { return read_text(home_ / "obs.log"); }
    std::uint16_t port() const { return port_; }

private:
    // Not a first run (which would look for sound devices to add) and no wizard; the
    // WebSocket server on the held port with the test's password.
    void write_config() const {
        fs::create_directories(home_ / ".config" / "obs-studio");
        std::ofstream ini(home_ / ".config" / "obs-studio" / "global.ini", std::ios::trunc);
        ini << "[General]\nPre19Defaults=false\nPre21Defaults=false\nPre23Defaults=false\nPre24.1Defaults=false\n"
               "FirstRun=true\nLastVersion=486539264\nEnableAutoUpdates=false\nConfirmOnExit=false\n\n"
               "[Basic]\nProfile=Untitled\nProfileDir=Untitled\nSceneCollection=Untitled\n"
               "SceneCollectionFile=Untitled\n\n"
               "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort="
            << port_ << "\nAlertsEnabled=false\nAuthRequired=true\nServerPassword=" << kPassword << "\n";
    }

    // The test's environment with everything OBS could share with others pointed into its
    // HOME: its settings, a runtime folder, a session bus and a sound server that are not
    // there (so nothing is started on the machine's, nor one started for it), and a proxy
    // that refuses.
    std::vector<std::string> environment() const {
        const std::string h = home_.string();
        const std::string proxy = "http://127.0.0.1:" + std::to_string(unreachable_);
        const std::vector<std::pair<std::string, std::string>> own = {
            {"HOME", h},
            {"XDG_CONFIG_HOME", h + "/.config"},
            {"XDG_CACHE_HOME", h + "/.cache"},
            {"XDG_DATA_HOME", h + "/.local/share"},
            {"XDG_RUNTIME_DIR", h + "/run"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + h + "/run/no-bus"},
            {"PULSE_SERVER", "unix:" + h + "/run/no-sound-server"},
            {"LIBGL_ALWAYS_SOFTWARE", "1"},
            {"QT_QPA_PLATFORM", "xcb"},
            {"http_proxy", proxy},
            {"https_proxy", proxy},
            {"HTTPS_PROXY", proxy},
            {"all_proxy", proxy},
            {"ALL_PROXY", proxy},
        };
        const std::vector<std::string> dropped = {"no_proxy", "NO_PROXY", "WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY"};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            const std::string key = kv.substr(0, kv.find('='));
            const bool replaced = std::any_of(own.begin(), own.end(), [&](const auto& o) { return o.first == key; });
            if (!replaced && std::find(dropped.begin(), dropped.end(), key) == dropped.end()) env.push_back(kv);
        }
        for (const auto& [k, v] : own) env.push_back(k + "=" + v);
        return env;
    }

    fs::path home_;
    std::uint16_t port_;
    std::uint16_t unreachable_;
    pid_t pid_ = 0;
    std::streamoff log_from_ = 0;
};

std::string b64(const unsigned char* d, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), d, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string sha_b64(const std::string& s) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    return b64(d, sizeof d);
}

// The test's own obs-websocket 5 client: identifies with the password, sends requests
// one at a time and waits for their answers, skipping events.
class Remote {
public:
    explicit Remote(std::uint16_t port) : ws_(ioc_) {
        tcp::resolver r(ioc_);
        net::connect(ws_.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
        const json hello = next();
        json d = {{"rpcVersion", 1}, {"eventSubscriptions", 0}};
        if (hello["d"].contains("authentication")) {
            const json& a = hello["d"]["authentication"];
            d["authentication"] = sha_b64(sha_b64(std::string(kPassword) + a["salt"].get<std::string>()) +
                                          a["challenge"].get<std::string>());
        }
        ws_.write(net::buffer(json{{"op", 1}, {"d", d}}.dump()));
        if (next()["op"] != 2) throw std::runtime_error("not identified");
    }
    ~Remote() {
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
    }
    // The answer's requestStatus and responseData.
    json request(const std::string& type, json data = json::object()) {
        const std::string id = "t-" + std::to_string(++counter_);
        ws_.write(net::buffer(
            json{{"op", 6}, {"d", {{"requestType", type}, {"requestId", id}, {"requestData", std::move(data)}}}}.dump()));
        for (;;) {
            json m = next();
            if (m["op"] == 7 && m["d"]["requestId"] == id) return m["d"];
        }
    }

private:
    json next() {
        beast::flat_buffer b;
        ws_.read(b);
        return json::parse(beast::buffers_to_string(b.data()));
    }
    net::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    int counter_ = 0;
};

bool ok(const json& answer) { return answer["requestStatus"]["result"] == true; }

class RealObs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sodium_init() < 0, false);
        char tmpl[] = "/tmp/bnk-obs-XXXXXX";
        home = mkdtemp(tmpl);
        obs = std::make_unique<Obs>(home, port.port(), unreachable.port());
        std::string why;
        // OBS is part of the test: when it cannot start, the test fails.
        ASSERT_TRUE(obs->start(why)) << why;
    }
    void TearDown() override {
        obs.reset();
        if (HasFailure()) {
            std::cerr << "OBS's HOME is kept at " << home.string() << "; the end of its log:\n"
                      << last_lines(read_text(home / "obs.log"), 40) << "\n";
            return;
        }
        fs::remove_all(home);
    }
    int closes_with(const std::string& code) {
        const std::string log = obs->log();
        int n = 0;
        for (std::size_t at = 0; (at = log.find("has disconnected with code `" + code + "`", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }

    HeldPort port, unreachable;
    fs::path home;
    std::unique_ptr<Obs> obs;
};

TEST_F(RealObs, ThePasswordIsCheckedAndAWrongOneIsExplained) {
    {
        Client c(obs->port());
        ASSERT_TRUE(store_obs_password(*c.state, "not-the-password"));
        c.start();
        ASSERT_TRUE(eventually([&] { return c.status().error.has_value(); }, 15s));
        EXPECT_EQ(*c.status().error, *obs_close_text(4009));
        EXPECT_FALSE(c.status().connected);
    }
    {
        Client c(obs->port());
        c.start();
        ASSERT_TRUE(eventually([&] { return c.status().error.has_value(); }, 15s));
        EXPECT_EQ(*c.status().error,
                  "OBS asks for a password. Enter it in Settings \u203a OBS (OBS \u203a Tools \u203a WebSocket Server "
                  "Settings \u203a Show Connect Info).");
    }
    Client c(obs->port());
    ASSERT_TRUE(store_obs_password(*c.state, kPassword));
    c.start();
    ASSERT_TRUE(eventually([&] { return c.status().connected; }, 15s)) << c.status().to_json();
    ASSERT_TRUE(c.status().obsVersion);
    EXPECT_EQ(c.status().obsVersion->substr(0, 2), "5.");
    EXPECT_FALSE(c.status().error);
}

TEST_F(RealObs, RulesMuteMirrorRestartAndACleanExit) {
    Remote remote(obs->port());
    ASSERT_TRUE(ok(remote.request("CreateScene", {{"sceneName", "Talk"}})));
    // A media source has audio, so OBS can mute it; it needs no device.
    ASSERT_TRUE(ok(remote.request("CreateInput", {{"sceneName", "Talk"},
                                                  {"inputName", "Brannock Mic"},
                                                  {"inputKind", "ffmpeg_source"},
                                                  {"inputSettings", json::object()}})));
    // Recordings land in the test's HOME.
    fs::create_directories(home / "rec");
    ASSERT_TRUE(ok(remote.request("SetProfileParameter", {{"parameterCategory", "SimpleOutput"},
                                                          {"parameterName", "FilePath"},
                                                          {"parameterValue", (home / "rec").string()}})));

    auto c = std::make_unique<Client>(obs->port());
    ASSERT_TRUE(store_obs_password(*c->state, kPassword));
    c->state->rules.sceneRules = {SceneRule{.obsScene = "Talk", .tune = true}};
    c->state->rules.onRecord.recordEverything = true;
    c->state->rules.muteSource = "Brannock Mic";
    c->start();
    ASSERT_TRUE(eventually([&] { return c->status().connected; }, 15s)) << c->status().to_json();

    // The mute mirror: the named input follows the mic, both ways.
    auto muted = [&] { return remote.request("GetInputMute", {{"inputName", "Brannock Mic"}})["responseData"]["inputMuted"]; };
    ASSERT_TRUE(eventually([&] { return muted() == false; }, 5s));
    c->recorder.muted = true;
    EXPECT_TRUE(eventually([&] { return muted() == true; }, 5s));
    c->recorder.muted = false;
    EXPECT_TRUE(eventually([&] { return muted() == false; }, 5s));

    // A scene switch made by another client runs the scene rule.
    ASSERT_TRUE(ok(remote.request("SetCurrentProgramScene", {{"sceneName", "Talk"}})));
    ASSERT_TRUE(eventually([&] { return c->status().scene == std::optional<std::string>("Talk"); }, 5s));
    EXPECT_TRUE(eventually(
        [&] {
            const auto a = c->recorder.actions();
            return std::find(a.begin(), a.end(), "tune.set") != a.end();
        },
        5s));

    // Recording started and stopped in OBS runs the output rules.
    const auto started = remote.request("StartRecord");
    ASSERT_TRUE(ok(started)) << started.dump();
    ASSERT_TRUE(eventually([&] { return c->status().recording; }, 10s));
    EXPECT_TRUE(eventually(
        [&] {
            const auto a = c->recorder.actions();
            return std::find(a.begin(), a.end(), "record.start") != a.end();
        },
        5s));
    ASSERT_TRUE(ok(remote.request("StopRecord")));
    ASSERT_TRUE(eventually([&] { return !c->status().recording; }, 10s));
    EXPECT_TRUE(eventually(
        [&] {
            const auto a = c->recorder.actions();
            return std::find(a.begin(), a.end(), "record.stop") != a.end();
        },
        5s));

    // OBS restarts: once it listens again the client is back within 5 s, however far a
    // slow start of OBS has taken the client into its back-off.
    obs->stop();
    ASSERT_TRUE(eventually([&] { return !c->status().connected; }, 10s));
    std::string why;
    ASSERT_TRUE(obs->start(why)) << why;
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return c->status().connected; }, 40s)) << c->status().to_json();
    EXPECT_LT(std::chrono::steady_clock::now() - back, 5s) << "reconnected too late";

    // The program's exit closes the connection cleanly: OBS logs a normal close, not 1006.
    const int normal_before = closes_with("1000"), lost_before = closes_with("1006");
    c.reset();
    ASSERT_TRUE(eventually([&] { return closes_with("1000") == normal_before + 1; }, 5s)) << obs->log();
    EXPECT_EQ(closes_with("1006"), lost_before);
}

}  // namespace
}  // namespace bnk::automation::obs

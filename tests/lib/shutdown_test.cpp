// The program stopped while a page's replies are in flight: a page of the browser
// front-end calls app_info, closes, and SIGTERM comes at once, with a plug-in rack
// running and without one. The program here is brannock-asan, whose server frame is built under
// AddressSanitizer: a reply that lets go of its page's socket after the server's
// runtime is gone is reported there, where the plain build crashes only now and then.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/idle_wait.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One run of the program on the simulated machine with the browser front-end, its
// output in a file.
class Program {
public:
    explicit Program(const fs::path& home) : out_(home / "out.txt") {
        // ONNX Runtime, found beside the program, keeps a few bytes it never frees: its own,
        // not this program's.
        const fs::path suppressions = home / "lsan.supp";
        std::ofstream(suppressions) << "leak:libonnxruntime.so\n";
        std::vector<std::string> env = {"HOME=" + home.string(),
                                        "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                        "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                        "PATH=/usr/bin:/bin",
                                        "BRANNOCK_PLATFORM=sim",
                                        "BRANNOCK_FRONTEND=browser",
                                        "BRANNOCK_LOG=info",
                                        // A report fails the run with its own code.
                                        "ASAN_OPTIONS=exitcode=86:abort_on_error=0",
                                        "LSAN_OPTIONS=suppressions=" + suppressions.string()};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = BNK_BRANNOCK_ASAN_BIN;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, stop;
        sigemptyset(&none);
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &stop);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (posix_spawn(&pid_, program.c_str(), &fa, &attr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // The printed link's port and token.
    std::optional<std::pair<std::uint16_t, std::string>> link() const {
        static const std::regex kLink(R"(Open http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{64}))");
        std::optional<std::pair<std::uint16_t, std::string>> got;
        bnk::test::eventually(
            [&] {
                std::smatch m;
                const std::string text = read_all(out_);
                if (std::regex_search(text, m, kLink))
                    got = std::pair{static_cast<std::uint16_t>(std::stoi(m[1])), std::string(m[2])};
                return got.has_value() || ended();
            },
            120s);
        return got;
    }
    void stop() { ::kill(pid_, SIGTERM); }
    // The exit status once it ended within the limit.
    std::optional<int> wait(std::chrono::seconds limit) {
        bnk::test::eventually([&] { return ended(); }, limit);
        return status_;
    }
    std::string log() const { return read_all(out_); }

private:
    bool ended() const {
        int st = 0;
        if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
        return status_.has_value();
    }
    fs::path out_;
    pid_t pid_ = -1;
    mutable std::optional<int> status_;
};

// A page of the browser front-end over its WebSocket bridge.
class Page {
public:
    Page(std::uint16_t port, const std::string& token) : ws_(io_) {
        beast::get_lowest_layer(ws_).expires_after(30s);
        beast::get_lowest_layer(ws_).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        const std::string origin = "http://127.0.0.1:" + std::to_string(port);
        const std::string cookie = "bnk_token_" + std::to_string(port) + "=" + token;
        ws_.set_option(websocket::stream_base::decorator([origin, cookie](websocket::request_type& req) {
            req.set(beast::http::field::origin, origin);
            req.set(beast::http::field::cookie, cookie);
        }));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/bridge");
        ws_.text(true);
    }
    void send(std::int64_t id, const std::string& cmd, const json& args = json::object()) {
        ws_.write(net::buffer(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
    }
    // The answer to `id` (null when the page was closed first).
    json answer(std::int64_t id) {
        for (;;) {
            beast::flat_buffer buf;
            beast::error_code ec;
            ws_.read(buf, ec);
            if (ec) return nullptr;
            auto msg = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
            if (msg.is_object() && msg.value("id", json()) == id) return msg;
        }
    }
    json call(std::int64_t id, const std::string& cmd, const json& args = json::object()) {
        send(id, cmd, args);
        return answer(id);
    }
    // As a browser closes a tab: a close frame, and the socket goes.
    void close() {
        beast::error_code ec;
        ws_.close(websocket::close_code::going_away, ec);
    }

private:
    net::io_context io_;
    websocket::stream<beast::tcp_stream> ws_;
};

bool rack_running(Page& page, std::int64_t id) {
    const json st = page.call(id, "plugins_state");
    if (!st.is_object() || !st.value("ok", false)) return false;
    for (const auto& r : st["value"]["racks"])
        if (r.value("id", "") == "micPre") return r.value("status", "") == "running" && !r["slots"].empty();
    return false;
}

// What a run left in the home that a clean stop never leaves: the session's lock, crash reports.
std::vector<std::string> leftovers(const fs::path& home) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name == "session.lock" || name.starts_with("crash-")) out.push_back(it->path().string());
    }
    return out;
}

// `runs` runs, each: (the rack running,) 20 app_info calls sent, the page closed and
// SIGTERM at once. Every run ends with 0, no sanitizer report and nothing left behind.
void stop_with_calls_in_flight(const fs::path& home, int runs, bool rack) {
    constexpr int kCalls = 20;
    for (int i = 0; i < runs; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        Program run(home);
        ASSERT_TRUE(run.started());
        const auto link = run.link();
        ASSERT_TRUE(link) << run.log();
        {
            Page page(link->first, link->second);
            if (rack) ASSERT_TRUE(bnk::test::eventually([&] { return rack_running(page, 1); }, 60s)) << run.log();
            for (int k = 0; k < kCalls; ++k) page.send(100 + k, "app_info");
            page.close();
            run.stop();
        }
        const auto status = run.wait(60s);
        const std::string log = run.log();
        ASSERT_TRUE(status) << "the program did not end\n" << log;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << log;
        EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
        EXPECT_NE(log.find("brannock: exiting with code 0"), std::string::npos) << log;
        EXPECT_EQ(leftovers(home), std::vector<std::string>{}) << log;
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(ProgramShutdown, AStopWithRepliesInFlightAndARackRunningEndsCleanly) {
    const fs::path eq = fs::path(BNK_PEERS_DIR) / "plugins" / "3BandEQ.clap";
    ASSERT_TRUE(fs::exists(eq)) << "no shared peers at " << eq;
    char tmpl[] = "/tmp/bnk-shutdown-XXXXXX";
    const fs::path home = mkdtemp(tmpl);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);

    // The first run puts the peers' 3 Band EQ into the mic rack; the rack loads at the
    // start of every run after it.
    {
        Program run(home);
        ASSERT_TRUE(run.started());
        const auto link = run.link();
        ASSERT_TRUE(link) << run.log();
        Page page(link->first, link->second);
        const json scan = page.call(1, "plugins_scan_retry", {{"path", eq.string()}});
        ASSERT_TRUE(scan.value("ok", false)) << scan.dump();
        json catalog;
        ASSERT_TRUE(bnk::test::eventually(
            [&] {
                catalog = page.call(2, "plugins_catalog");
                return catalog.value("ok", false) && !catalog["value"].empty();
            },
            60s))
            << catalog.dump();
        const json add = page.call(3, "plugins_add",
                                   {{"rackId", "micPre"}, {"uid", catalog["value"][0]["uid"]}, {"path", eq.string()}});
        ASSERT_TRUE(add.value("ok", false)) << add.dump();
        ASSERT_TRUE(bnk::test::eventually([&] { return rack_running(page, 4); }, 60s));
        page.close();
        run.stop();
        const auto status = run.wait(60s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run.log();
    }

    // Each run: the rack running, a burst of calls, the page closed, SIGTERM at once.
    stop_with_calls_in_flight(home, 30, true);
    fs::remove_all(home);
}

// Without a rack, the page's calls unanswered when the stop comes.
TEST(ProgramShutdown, AStopWithRepliesInFlightEndsCleanly) {
    char tmpl[] = "/tmp/bnk-shutdown-XXXXXX";
    const fs::path home = mkdtemp(tmpl);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    stop_with_calls_in_flight(home, 30, false);
    fs::remove_all(home);
}

}  // namespace

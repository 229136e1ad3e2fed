// The program's OBS connection against a real OBS Studio: started headless under Xvfb in
// a temporary HOME with the shared peers' start script, driven by the program's client
// and by a second client of the test's own (scene switches, recording, reading mutes).
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include "automation/obs/protocol.hpp"
#include "automation/obs/support.hpp"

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

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port() {
    net::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

std::string read_text(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One OBS process in its own HOME, ended by its pid.
class Obs {
public:
    Obs(fs::path home, std::uint16_t port) : home_(std::move(home)), port_(port) {}
    ~Obs() { stop(); }
    // Starts OBS and waits until its WebSocket port listens; false with the reason.
    bool start(std::string& why) {
        const fs::path script = fs::path(BNK_PEERS_DIR) / "obs" / "start.sh";
        if (!fs::exists(script)) {
            why = "no start script at " + script.string();
            return false;
        }
        const std::string cmd = "bash '" + script.string() + "' '" + home_.string() + "' " + std::to_string(port_) + " " +
                                kPassword + " 600 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) {
            why = "could not run the start script";
            return false;
        }
        std::string out;
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        int rc = ::pclose(p);
        std::smatch m;
        if (std::regex_search(out, m, std::regex("^([0-9]+)\\s*$", std::regex::multiline))) pid_ = std::stoi(m[1]);
        // The script gives OBS 30 s to listen; under a loaded suite its software-rendered start
        // can take longer, so a start that is still running gets the rest of a minute and a half.
        for (int i = 0; rc != 0 && pid_ > 0 && i < 1200 && ::kill(pid_, 0) == 0; ++i) {
            if (listening()) rc = 0;
            else std::this_thread::sleep_for(50ms);
        }
        if (rc != 0 || pid_ <= 0) {
            why = "OBS did not start: " + out + " " + log().substr(0, 2000);
            return false;
        }
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 200 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
        if (::kill(pid_, 0) == 0) ::kill(pid_, SIGKILL);
        pid_ = 0;
        // Gone only once nothing listens on its port any more.
        for (int i = 0; i < 200 && listening(); ++i) std::this_thread::sleep_for(50ms);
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
    fs::path home_;
    std::uint16_t port_;
    int pid_ = 0;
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
        obs = std::make_unique<Obs>(home, free_port());
        std::string why;
        // OBS is part of the test: when it cannot start, the test fails.
        ASSERT_TRUE(obs->start(why)) << why;
    }
    void TearDown() override {
        obs.reset();
        fs::remove_all(home);
    }
    int closes_with(const std::string& code) {
        const std::string log = obs->log();
        int n = 0;
        for (std::size_t at = 0; (at = log.find("has disconnected with code `" + code + "`", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }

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

    // OBS restarts: once it listens again the client is back within 5 s. A slow start of
    // OBS can put the client into a longer step of its back-off (1, 2, 5, 10 s); then the
    // next attempt after that wait must be the one that connects.
    obs->stop();
    ASSERT_TRUE(eventually([&] { return !c->status().connected; }, 10s));
    std::string why;
    ASSERT_TRUE(obs->start(why)) << why;
    const auto back = std::chrono::steady_clock::now();
    const auto waiting = c->status().retryInS;
    const auto allowed = std::max<std::chrono::seconds>(5s, std::chrono::seconds(waiting.value_or(0) + 2));
    ASSERT_TRUE(eventually([&] { return c->status().connected; }, 40s)) << c->status().to_json();
    EXPECT_LT(std::chrono::steady_clock::now() - back, allowed) << "reconnected too late";

    // The program's exit closes the connection cleanly: OBS logs a normal close, not 1006.
    const int normal_before = closes_with("1000"), lost_before = closes_with("1006");
    c.reset();
    ASSERT_TRUE(eventually([&] { return closes_with("1000") == normal_before + 1; }, 5s)) << obs->log();
    EXPECT_EQ(closes_with("1006"), lost_before);
}

}  // namespace
}  // namespace bnk::automation::obs

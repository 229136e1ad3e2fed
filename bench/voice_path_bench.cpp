// The microphone path on real sound servers: how late the processed voice reaches the
// virtual microphone, how much that delay moves, the program's share of a core while it
// runs (the sound server's own work not counted), and the latency the program reports
// beside the delay measured. Targets: delay at most 40 ms, spread under 1 ms, CPU under 5 %
// of a core; the reported latency within 5 ms of the measured delay.
//
// A private server each (PulseAudio; PipeWire with its PulseAudio server and session
// manager) runs the program itself with its mic chain on. The chain's output goes into the
// very null sink its microphone listens to, exactly as it goes into the virtual
// microphone's feed: speech (espeak-ng) played there every two seconds comes back once per
// trip round the loop. The recording holds the speech as played and its returns; the
// played signal, lined up to the frame, is taken away, and the lag of the first return
// (cross-correlation with the speech, with the runner-up lag and its score beside it) is
// the delay from the microphone to the virtual microphone. Correlating the whole recording
// instead finds the speech's likeness to itself two pitch periods on (17.1 ms) whenever
// that beats the return. The player, like the bench's recorders, joins the server before
// the program starts (a voice at a hardware microphone joins nothing): a client joining
// mid-run moved the delay for the rest of the run on both servers, by up to 2 ms. Sixty
// seconds, thirty returns, with the default settings; the CPU share is the program's
// process over the same minute, with each thread's share and wakes. Then the chain in
// bypass for twenty seconds more, the program muted but for each burst (a bypassed chain
// sends the voice round the loop at its full level, and bursts would pile up). The
// program's reported latency ("engine_status" over its browser bridge) is read every few
// seconds in both. Beside them: the safety buffer's changes the program logged (each one
// moves the delay), what its level keeper dropped and repeated, and how evenly the server
// hands the microphone to a plain client of its own, 10 ms at a time (its gaps are the
// server's, not the program's).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <pthread.h>
#include <pwd.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/params/params.hpp"
#include "engine/params/params_file.hpp"
#include "engine_pulse/loop_delay.hpp"
#include "platform_pulse/daemon.hpp"
#include "program_run.hpp"

namespace {

using namespace std::chrono_literals;
namespace engine = bnk::engine;
namespace test = bnk::test;

constexpr double kSeconds = 60.0;
constexpr std::size_t kEvery = 96000;  // a burst every two seconds
constexpr double kLead = 12.0;         // the player's noise floor before the speech (s)

constexpr double kBypassSeconds = 20.0;

namespace loop = bnk::test::loop;

// The program's browser bridge: the commands the front-end calls, over the WebSocket the
// link it printed opens (its token as the cookie, the page's own origin).
class Bridge {
public:
    // Empty when connected, else why not.
    std::string connect(const std::string& printed) {
        const std::regex link(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9A-Za-z_-]+))");
        std::smatch m;
        if (!std::regex_search(printed, m, link)) return "the program printed no link";
        const std::string port = m[1].str(), token = m[2].str();
        try {
            namespace beast = boost::beast;
            boost::asio::ip::tcp::resolver resolver(io_);
            boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", port));
            ws_.set_option(beast::websocket::stream_base::decorator([&](beast::websocket::request_type& req) {
                req.set(beast::http::field::cookie, "bnk_token_" + port + "=" + token);
                req.set(beast::http::field::origin, "http://127.0.0.1:" + port);
            }));
            ws_.handshake("127.0.0.1:" + port, "/bridge?window=main");
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }
    // The command's value; none when it failed.
    std::optional<nlohmann::json> call(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
        try {
            const auto id = ++id_;
            ws_.write(boost::asio::buffer(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
            for (int i = 0; i < 200; ++i) {
                boost::beast::flat_buffer buf;
                ws_.read(buf);
                const auto msg = nlohmann::json::parse(boost::beast::buffers_to_string(buf.data()), nullptr, false);
                if (!msg.is_object() || !msg.contains("id") || msg["id"] != id) continue;  // an event
                if (!msg.value("ok", false)) return std::nullopt;
                const auto& v = msg["value"];
                return v.is_string() ? nlohmann::json::parse(v.get<std::string>(), nullptr, false) : v;
            }
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }
    std::optional<double> latency_ms() {
        const auto st = call("engine_status");
        if (!st || !st->is_object() || !st->contains("latencyMs")) return std::nullopt;
        return (*st)["latencyMs"].get<double>();
    }
    bool set(const std::string& path, nlohmann::json value) {
        return call("engine_set", {{"path", path}, {"value", std::move(value)}}).has_value();
    }

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
    std::int64_t id_ = 0;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The CPU ticks (user and kernel) in a /proc stat line, after the command's closing
// parenthesis; 0 where the line does not read.
double stat_ticks(const std::string& text) {
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return 0.0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0.0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    return ticks;
}

// The CPU time (s) a process has used so far, from /proc.
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(f, text);
    return stat_ticks(text) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Each thread's CPU time (s) and voluntary switches (its wakes) so far, by thread id, with
// its name.
struct ThreadUse {
    std::string name;
    double cpu = 0.0;
    double wakes = 0.0;
    bool realtime = false;  // SCHED_FIFO or SCHED_RR
};
std::map<int, ThreadUse> thread_use(pid_t pid) {
    std::map<int, ThreadUse> out;
    std::error_code ec;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& t : std::filesystem::directory_iterator(base, ec)) {
        ThreadUse u;
        std::ifstream comm(t.path() / "comm");
        std::getline(comm, u.name);
        std::ifstream stat(t.path() / "stat");
        std::string text;
        std::getline(stat, text);
        u.cpu = stat_ticks(text) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        std::ifstream status(t.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) u.wakes = std::stod(line.substr(24));
        const int tid = std::stoi(t.path().filename().string());
        const int policy = sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
        u.realtime = policy == SCHED_FIFO || policy == SCHED_RR;
        out[tid] = u;
    }
    return out;
}

// The threads' shares of a core and wakes a second between two readings, the busiest
// first, those under 0.1 % of a core left out; "[rt]" marks real-time scheduling.
std::string thread_split(const std::map<int, ThreadUse>& before, const std::map<int, ThreadUse>& after, double seconds) {
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [tid, a] : after) {
        const auto b = before.find(tid);
        const double cpu = a.cpu - (b == before.end() ? 0.0 : b->second.cpu);
        const double wakes = a.wakes - (b == before.end() ? 0.0 : b->second.wakes);
        if (cpu / seconds < 0.001) continue;
        rows.emplace_back(cpu / seconds, fmt::format("{}{} {:.1f} % ({:.0f} wakes/s)", a.name, a.realtime ? " [rt]" : "",
                                                     100.0 * cpu / seconds, wakes / seconds));
    }
    std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::string text;
    for (const auto& r : rows) text += (text.empty() ? "" : ", ") + r.second;
    return text;
}

// A plain client of the server's own, reading the same microphone 10 ms at a time at the
// program's capture priority: the gaps between its reads are how evenly the server hands
// the microphone out, with no code of the program's in the way.
class DeliveryProbe {
public:
    explicit DeliveryProbe(const std::string& server) : thread_([this, server] { run(server); }) {}
    ~DeliveryProbe() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Gaps (ms) between successive 10 ms reads.
    const std::vector<double>& gaps() const { return gaps_; }
    // When the first speech was heard (a block louder than the noise floor), once it was.
    std::optional<std::chrono::steady_clock::time_point> first_loud() const {
        const auto ns = first_loud_ns_.load();
        if (ns == 0) return std::nullopt;
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
    }
    const std::string& error() const { return error_; }

private:
    void run(const std::string& server) {
        sched_param p{};
        p.sched_priority = std::max(1, sched_get_priority_min(SCHED_FIFO));
        (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 1};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = 480 * sizeof(float);
        int err = 0;
        pa_simple* s = pa_simple_new(server.c_str(), "voice-path-probe", PA_STREAM_RECORD, "bnk_test_mic", "probe", &format,
                                     nullptr, &attr, &err);
        if (!s) {
            error_ = pa_strerror(err);
            return;
        }
        std::vector<float> block(480);
        auto last = std::chrono::steady_clock::now();
        bool first = true;
        while (!stop_) {
            if (pa_simple_read(s, block.data(), block.size() * sizeof(float), &err) < 0) {
                error_ = pa_strerror(err);
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (!first) gaps_.push_back(std::chrono::duration<double, std::milli>(now - last).count());
            if (first_loud_ns_.load() == 0 &&
                std::any_of(block.begin(), block.end(), [](float v) { return std::fabs(v) > 0.05f; }))
                first_loud_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
            first = false;
            last = now;
        }
        pa_simple_free(s);
    }

    std::atomic<bool> stop_{false};
    std::vector<double> gaps_;
    std::atomic<std::int64_t> first_loud_ns_{0};
    std::string error_;
    std::thread thread_;
};

// The lines of the program's log files in its home that match `line`, each made into text
// by `form`, in order.
template <class Form>
std::vector<std::string> logged(const std::filesystem::path& home, const std::regex& line, Form form) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home, ec); it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename().string();
        if (!name.starts_with("brannock-") || !name.ends_with(".log")) continue;
        std::ifstream f(it->path());
        for (std::string text; std::getline(f, text);) {
            std::smatch m;
            if (std::regex_search(text, m, line)) out.push_back(form(m));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The safety buffer's changes the program logged ("Raised ... from 0 to 10 ms ..."), with
// their time of day.
std::vector<std::string> safety_changes(const std::filesystem::path& home) {
    return logged(home,
                  std::regex(R"(T(\d\d:\d\d:\d\d)\S* .*(Raised|Lowered) the mic's safety buffer from (\d+) to (\d+) ms after ([^(.]*))"),
                  [](const std::smatch& m) {
                      return fmt::format("{} {} to {} ms after {}", m[1].str(), m[3].str(), m[4].str(), m[5].str());
                  });
}

// What the level keepers did, as the program logged it when the engine stopped ("the
// output's level keeper dropped ... frames, ... corrections").
std::vector<std::string> keeper_counts(const std::filesystem::path& home) {
    return logged(home, std::regex(R"(engine: (the \w+'s level keeper dropped \d+ and repeated \d+ frames, \d+ corrections))"),
                  [](const std::smatch& m) { return m[1].str(); });
}

void BM_VoicePathOnServer(benchmark::State& state) {
    const auto kind = state.range(0) == 0 ? test::ServerKind::PulseAudio : test::ServerKind::PipeWire;
    // RealtimeKit on a system bus of its own, as a desktop has it, where the server and the
    // program run as a user who may not set real-time scheduling itself (the daemon brings
    // it up): the server's threads and the program's audio threads get it from there.
    // BNK_VOICE_PATH_NO_KIT=1 leaves it out, for a system without it (the server's threads
    // made at its start are still made real-time, the later ones not).
    test::Daemon daemon(kind);
    daemon.realtime_kit = !std::getenv("BNK_VOICE_PATH_NO_KIT");
    if (auto why = daemon.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    if (daemon.drop_root && daemon.realtime_kit && daemon.system_bus.empty())
        fmt::print(stderr, "{}: no RealtimeKit (rtkit missing, or it would not start)\n", test::server_name(kind));
    if (test::find_program("espeak-ng").empty() || test::find_program("parecord").empty()) {
        state.SkipWithError("espeak-ng and parecord are needed (Debian packages espeak-ng, pulseaudio-utils)");
        return;
    }
    const auto voice = loop::speech(daemon.dir);
    if (voice.empty()) {
        state.SkipWithError("espeak-ng made no speech");
        return;
    }
    // A burst of speech every two seconds over a faint noise floor, as a room has: the
    // minute with the default chain, then the bypassed chain's.
    std::vector<float> played(static_cast<std::size_t>((kSeconds + 4.0 + kBypassSeconds) * 48000.0));
    const auto bypassed = [](std::size_t at) { return static_cast<double>(at) / 48000.0 > kSeconds + 2.0; };
    std::uint32_t seed = 1;
    const auto floor_sample = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.002f;
    };
    for (auto& v : played) v = floor_sample();
    for (std::size_t at = 48000; at + voice.size() < played.size(); at += kEvery)
        for (std::size_t k = 0; k < voice.size(); ++k) played[at + k] += voice[k];
    // The player plays the noise floor alone for kLead seconds first: it joins the server
    // before the program does (see below).
    std::vector<float> lead(static_cast<std::size_t>(kLead * 48000.0));
    for (auto& v : lead) v = floor_sample();
    const std::string file = daemon.dir + "/played.raw";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(lead.data()), static_cast<std::streamsize>(lead.size() * sizeof(float)));
        out.write(reinterpret_cast<const char*>(played.data()), static_cast<std::streamsize>(played.size() * sizeof(float)));
    }

    // The program itself on the server, its mic chain on at start with the default
    // settings, its microphone the one that hears its own output.
    bench::Home home("voice-path");
    const auto data = home.path / ".config" / "Brannock";
    std::filesystem::create_directories(data);
    engine::EngineParams params;
    params.inputDevice = "Test Mic";
    params.outputDevice = "Test Tone Sink";
    if (!engine::save_engine_params_to(data / "engine.json", params)) {
        state.SkipWithError("could not write the settings");
        return;
    }
    std::ofstream(data / "run-state.json") << R"({"mic": true, "speakers": false})";
    // The program runs as the server's user, as on any desktop: a client of another user
    // gets no shared memory from the server, and every piece of audio then goes through
    // the socket, a message at a time.
    std::vector<std::string> as_server_user;
    if (daemon.drop_root) {
        const passwd* pw = ::getpwnam("nobody");
        for (auto& p : std::filesystem::recursive_directory_iterator(home.path))
            (void)::chown(p.path().c_str(), pw->pw_uid, pw->pw_gid);
        (void)::chown(home.path.c_str(), pw->pw_uid, pw->pw_gid);
        as_server_user = {test::find_program("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    }

    std::vector<double> delays, delays_bypass, reported, reported_bypass;
    double cpu = 0.0;
    for (auto _ : state) {
        // The recorder, the plain client and the player join first: a client joining makes
        // the server rework its graph, which can starve the program's streams once or move
        // the delay for the rest of the run, and the bench's own instruments are no part of
        // what it measures. The player stands for a
        // voice at a hardware microphone, where no client joins.
        const std::string rec_file = daemon.dir + "/heard.raw";
        pid_t rec = test::spawn({test::find_program("parecord"), "--raw", "--format=float32le", "--rate=48000",
                                 "--channels=1", "--device=bnk_test_mic", rec_file});
        const auto rec_start = std::chrono::steady_clock::now();
        DeliveryProbe probe(daemon.server);
        pid_t player = test::spawn({test::find_program("pacat"), "--playback", "--raw", "--format=float32le",
                                    "--rate=48000", "--channels=1", "--device=" + std::string(test::kToneSink), file});
        const auto player_start = std::chrono::steady_clock::now();
        // Where the first burst should lie in the recording, give or take both clients' starts.
        const auto played_from = static_cast<std::size_t>(
            (std::chrono::duration<double>(player_start - rec_start).count() + kLead) * 48000.0);
        // BNK_VOICE_PATH_LOG: the program's log filter instead of errors, the safety
        // buffer's changes and the glitches the doctor counted.
        const char* log = std::getenv("BNK_VOICE_PATH_LOG");
        std::vector<std::string> env{"BRANNOCK_PLATFORM=linux", "PULSE_SERVER=" + daemon.server,
                                     std::string("BRANNOCK_LOG=") +
                                         (log ? log
                                              : "error,brannock_lib::watchdog=info,brannock_lib::doctor=info,"
                                                "brannock_lib::platform::realtime=info,brannock_lib::engine::stream=info")};
        if (!daemon.system_bus.empty()) env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + daemon.system_bus);
        bench::ProgramRun run(BNK_BRANNOCK_BIN, home, false, env, as_server_user);
        const bool started = run.wait_for_window(30s);
        // The chain resumes 1.5 s after the start and then settles: 5.5 s before the speech.
        const auto speech_at = player_start + std::chrono::duration<double>(kLead);
        if (!started || std::chrono::steady_clock::now() + 5500ms > speech_at) {
            test::stop(player);
            test::stop(rec, SIGINT);
            state.SkipWithError(started ? "the program took too long to start" : "the program did not start");
            break;
        }
        Bridge bridge;
        if (const auto why = bridge.connect(run.output()); !why.empty())
            fmt::print(stderr, "{}: no bridge to the program ({}): no reported latency\n", test::server_name(kind), why);
        std::this_thread::sleep_until(speech_at);
        const double cpu_before = cpu_seconds(run.pid());
        const auto threads_before = thread_use(run.pid());
        const auto wall_before = std::chrono::steady_clock::now();
        const auto at_played = [&](double s) {
            return speech_at + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
        };
        // The program's figure every five seconds of the minute.
        for (double t = 5.0; t <= kSeconds + 2.0; t += 5.0) {
            std::this_thread::sleep_until(at_played(t));
            if (auto l = bridge.latency_ms()) reported.push_back(*l);
        }
        std::this_thread::sleep_until(at_played(kSeconds + 2.0));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        cpu = (cpu_seconds(run.pid()) - cpu_before) / wall;
        fmt::print(stderr, "{}: threads over the minute: {}\n", test::server_name(kind),
                   thread_split(threads_before, thread_use(run.pid()), wall));
        // Bypass, heard a burst at a time: on the time the first burst was heard at (one
        // second into the speech), which the player's start only roughly tells (its buffer
        // lies between).
        const auto heard_at = probe.first_loud();
        const auto at_heard = [&](double s) -> std::chrono::steady_clock::time_point {
            if (!heard_at) return std::chrono::time_point_cast<std::chrono::steady_clock::duration>(at_played(s));
            return *heard_at + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s - 1.0));
        };
        std::this_thread::sleep_until(at_heard(kSeconds + 2.0));
        const bool switched = bridge.set("muted", true) && bridge.set("bypass", true);
        if (!switched) fmt::print(stderr, "{}: the bridge did not take bypass: no bypassed returns\n", test::server_name(kind));
        for (std::size_t at = 48000; switched && at + voice.size() < played.size(); at += kEvery) {
            if (!bypassed(at)) continue;
            const double burst = static_cast<double>(at) / 48000.0;
            std::this_thread::sleep_until(at_heard(burst - 0.3));
            (void)bridge.set("muted", false);
            std::this_thread::sleep_until(at_heard(burst + 0.9));
            if (auto l = bridge.latency_ms()) reported_bypass.push_back(*l);
            (void)bridge.set("muted", true);
        }
        std::this_thread::sleep_until(at_heard(kSeconds + 4.0 + kBypassSeconds));
        probe.stop();
        test::stop(player);
        test::stop(rec, SIGINT);
        run.stop();
        for (const auto& c : safety_changes(home.path)) fmt::print(stderr, "{}: safety buffer {}\n", test::server_name(kind), c);
        for (const auto& k : keeper_counts(home.path)) fmt::print(stderr, "{}: {}\n", test::server_name(kind), k);
        if (!probe.error().empty()) {
            fmt::print(stderr, "{}: the plain client could not read the microphone: {}\n", test::server_name(kind), probe.error());
        } else if (!probe.gaps().empty()) {
            auto g = probe.gaps();
            std::sort(g.begin(), g.end());
            const auto over = [&](double ms) { return g.end() - std::upper_bound(g.begin(), g.end(), ms); };
            fmt::print(stderr,
                       "{}: the server handed a plain client the microphone 10 ms at a time with gaps of median {:.1f} ms, "
                       "99.9 % under {:.1f} ms, longest {:.1f} ms; {} over 20 ms, {} over 30 ms\n",
                       test::server_name(kind), g[g.size() / 2], g[std::min(g.size() - 1, g.size() * 999 / 1000)], g.back(),
                       over(20.0), over(30.0));
            state.counters["server_gap_ms"] = g.back();
        }

        std::ifstream in(rec_file, std::ios::binary);
        std::vector<float> heard;
        for (float v; in.read(reinterpret_cast<char*>(&v), sizeof v);) heard.push_back(v);
        // The recording holds what was played, as it was (the same path from the sink to
        // the recorder, no processing), and every return of it after one trip or more.
        // Where the played signal lines up to the frame, taking it away leaves the
        // returns alone: the lag of the processed voice is then not confused with the
        // voice's own likeness to itself a few pitch periods on.
        const std::size_t near = played_from + 48000 - std::min<std::size_t>(played_from + 48000, 48000);
        const std::size_t first = near + loop::best_lag(heard, near, voice, 0, 2 * 48000).lag;
        const std::ptrdiff_t guess = static_cast<std::ptrdiff_t>(first) - 48000;
        auto residual_energy = [&](std::ptrdiff_t off, double& gain) {
            double hp = 0.0, pp = 0.0, hh = 0.0;
            for (std::size_t i = 48000; i < played.size(); ++i) {
                const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + off;
                if (j < 0 || static_cast<std::size_t>(j) >= heard.size()) break;
                hp += static_cast<double>(heard[static_cast<std::size_t>(j)]) * played[i];
                pp += static_cast<double>(played[i]) * played[i];
                hh += static_cast<double>(heard[static_cast<std::size_t>(j)]) * heard[static_cast<std::size_t>(j)];
            }
            gain = pp > 0.0 ? hp / pp : 0.0;
            return hh - gain * hp;
        };
        std::ptrdiff_t offset = guess;
        double gain = 0.0, least = INFINITY;
        for (std::ptrdiff_t off = guess - 4; off <= guess + 4; ++off) {
            double g = 0.0;
            const double e = residual_energy(off, g);
            if (e < least) {
                least = e;
                offset = off;
                gain = g;
            }
        }
        double heard_energy = 0.0, left_energy = 0.0;
        for (std::size_t j = 0; j < heard.size(); ++j) {
            const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(j) - offset;
            double v = heard[j];
            heard_energy += v * v;
            if (i >= 0 && static_cast<std::size_t>(i) < played.size()) v -= gain * played[static_cast<std::size_t>(i)];
            left_energy += v * v;
        }
        fmt::print(stderr, "{}: the played signal lines up at {} frames, gain {:.4f}; the returns are {:.1f} dB below what was heard\n",
                   test::server_name(kind), offset, gain, 10.0 * std::log10(heard_energy / std::max(left_energy, 1e-30)));
        for (std::size_t at = 48000; at + kEvery < played.size(); at += kEvery) {
            const std::ptrdiff_t h = static_cast<std::ptrdiff_t>(at) + offset;
            if (h < 480 || static_cast<std::size_t>(h) + kEvery > heard.size()) continue;
            const auto hs = static_cast<std::size_t>(h);
            // As before: the burst as heard, then its likeness within the whole recording.
            const std::size_t from = hs - 480;
            const std::size_t direct = from + loop::best_lag(heard, from, voice, 0, 960).lag;
            const auto whole = loop::best_lag(heard, direct, voice, 240, 9600);
            // What is left once the burst, lined up where it was heard, is taken away (the
            // whole played signal lined up once would not stay lined up past a gap in the
            // player's stream).
            const std::size_t around = hs > 2400 ? hs - 2400 : 0;
            const auto p = loop::played_at(heard, around, 4800, voice);
            const std::size_t base = p.at;
            std::vector<float> left(heard.begin() + static_cast<std::ptrdiff_t>(base),
                                    heard.begin() + static_cast<std::ptrdiff_t>(std::min(heard.size(), base + voice.size() + 9600)));
            for (std::size_t k = 0; k < voice.size() && k < left.size(); ++k) left[k] -= static_cast<float>(p.gain * voice[k]);
            const std::size_t left_at = 0;
            auto back = loop::best_lag(left, left_at, voice, 240, 9600);
            // A bypassed chain sends each return round again at its full level: the first.
            if (bypassed(at)) back.lag = loop::earliest_lag(left, left_at, voice, 240, 9600);
            auto& to = bypassed(at) ? delays_bypass : delays;
            to.push_back(static_cast<double>(back.lag) / 48.0);
            fmt::print(stderr, "  return {:2}{}: {:6.2f} ms (runner-up {:6.2f} ms at {:.2f} of its score; in the whole recording {:6.2f} ms)\n",
                       to.size(), bypassed(at) ? " in bypass" : "", static_cast<double>(back.lag) / 48.0,
                       static_cast<double>(back.second_lag) / 48.0, back.score > 0.0 ? back.second / back.score : 0.0,
                       static_cast<double>(whole.lag + direct - base) / 48.0);
        }
        if (const char* keep = std::getenv("BNK_VOICE_PATH_KEEP")) {
            std::error_code ec;
            std::filesystem::create_directories(keep, ec);
            const std::string tag = kind == test::ServerKind::PulseAudio ? "pulseaudio" : "pipewire";
            std::filesystem::copy_file(rec_file, std::filesystem::path(keep) / (tag + "-heard.raw"),
                                       std::filesystem::copy_options::overwrite_existing, ec);
            std::filesystem::copy_file(file, std::filesystem::path(keep) / (tag + "-played.raw"),
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
    }
    if (delays.empty()) {
        state.SkipWithError("no speech came back");
        return;
    }
    // Every return in order, so what the spread is made of can be seen.
    std::string each;
    for (double d : delays) each += fmt::format(" {:.2f}", d);
    fmt::print(stderr, "{} delays (ms):{}\n", test::server_name(kind), each);
    each.clear();
    for (double d : delays_bypass) each += fmt::format(" {:.2f}", d);
    fmt::print(stderr, "{} delays in bypass (ms):{}\n", test::server_name(kind), each);
    // What the program said against what came back.
    for (auto [what, measured, said] : {std::tuple{"the default chain", &delays, &reported},
                                        std::tuple{"bypass", &delays_bypass, &reported_bypass}}) {
        std::string figures;
        for (double r : *said) figures += fmt::format(" {:.2f}", r);
        fmt::print(stderr, "{}, {}: measured {:.2f} ms (median of {}), reported{} ms\n", test::server_name(kind), what,
                   median(*measured), measured->size(), figures.empty() ? std::string(" nothing") : figures);
    }
    state.counters["reported_ms"] = median(reported);
    state.counters["bypass_delay_ms"] = median(delays_bypass);
    state.counters["bypass_reported_ms"] = median(reported_bypass);
    std::sort(delays.begin(), delays.end());
    state.counters["delay_ms"] = delays[delays.size() / 2];
    state.counters["spread_ms"] = delays.back() - delays.front();
    state.counters["returns"] = static_cast<double>(delays.size());
    state.counters["cpu_pct"] = 100.0 * cpu;
    state.SetLabel(test::server_name(kind));
}
BENCHMARK(BM_VoicePathOnServer)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

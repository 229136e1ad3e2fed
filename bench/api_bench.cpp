// The control API servers on loopback: the round trip of "status" and "engine.set" over
// one keep-alive HTTP connection to the local API (target: median under 1 ms; "status"
// also on the whole back end, and with the phone remote's "state" dispatched there), the
// fan-out of meter events to 20 WebSocket subscribers of which one never reads (target:
// p99 under 20 ms for the others, which miss nothing; the stalled one only loses events),
// and a phone's pairing up to its first "state" reply (target: under 200 ms). On the whole
// back end (sim): "mute.toggle", "volume.step" and "cohost.mute" round trips (median
// under 1 ms each) and "mixer.app.volume" for a playing application (p99 under 10 ms);
// 60 "engine.set" a second for 10 s with the chain running: engine.json writes merged,
// no dropout. Each server (phone remote, local API, browser front-end) under 2,000 idle
// and 500 slow-header connections from this machine: a client's request is answered every
// time, the slowest within 1 s. Beside the wall times, the CPU time a call costs the
// server (target: "status" and "state" well under 1 ms each, one by one and 4,000
// "state" pipelined over a WebSocket).
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "automation/localapi.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/status.hpp"
#include "platform/sim/sim_platform.hpp"
#include "engine/params/params.hpp"
#include "platform/network.hpp"
#include "settings/mod.hpp"
#include "shell/app.hpp"
#include "json/writer.hpp"
#include "lib/startup.hpp"
#include "mixer/mod.hpp"
#include "remote/auth.hpp"
#include "remote/dispatch.hpp"
#include "remote/hub.hpp"
#include "remote/mod.hpp"
#include "remote/routes.hpp"
#include "remote/server.hpp"
#include "shell/webview/browser_host.hpp"
#include "shell/webview/manifest.hpp"
#include "shell/webview/assets.hpp"
#include "flood.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace bnk;

// A data folder of its own, so engine.json writes stay out of the user's.
struct Home {
    Home() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("bnk-api-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(path / ".config");
        ::setenv("HOME", path.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (path / ".config").c_str(), 1);
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

// One keep-alive HTTP connection to a local API on loopback.
struct ApiConnection {
    ApiConnection(std::uint16_t port, const std::string& token)
        : stream(ioc), auth("Bearer " + token), host("127.0.0.1:" + std::to_string(port)) {
        stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        stream.socket().set_option(tcp::no_delay(true));
    }
    ~ApiConnection() {
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    }
    // POSTs one /v1/cmd body and records the round trip; false when it was refused.
    bool post(const std::string& body) {
        http::request<http::string_body> req(http::verb::post, "/v1/cmd", 11);
        req.set(http::field::host, host);
        req.set(http::field::authorization, auth);
        req.body() = body;
        req.prepare_payload();
        const auto t0 = Clock::now();
        http::write(stream, req);
        http::response<http::string_body> res;
        http::read(stream, buf, res);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        return res.result_int() == 200;
    }
    net::io_context ioc;
    beast::tcp_stream stream;
    std::string auth, host;
    beast::flat_buffer buf;
    std::vector<double> ms;
};

double cpu_ms(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The CPU time this process spends on its other threads than the calling one (which
// plays the client), less what those threads spend anyway while nobody calls (the back
// end's own timers, measured for a moment first): the server's share of the calls,
// beside their wall time.
struct ServerCpu {
    static double others() { return cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu_ms(CLOCK_THREAD_CPUTIME_ID); }
    ServerCpu() {
        const double before = others();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        idle_per_ms = (others() - before) / std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        start = others();
        began = Clock::now();
    }
    double ms() const {
        const double wall = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        return std::max(0.0, others() - start - idle_per_ms * wall);
    }
    double idle_per_ms = 0, start = 0;
    Clock::time_point began;
};

// Requests alternating between two bodies; the median and p99 of the round trips and the
// server's CPU time per call as counters.
void timed_requests(benchmark::State& state, std::uint16_t port, const std::string& token, const char* body_a,
                    const char* body_b) {
    ApiConnection api(port, token);
    std::size_t n = 0;
    bool failed = false;
    const ServerCpu cpu;
    for (auto _ : state) failed |= !api.post((n++ % 2) ? body_b : body_a);
    const double server_cpu = cpu.ms();
    if (failed) state.SkipWithError("an action was refused");
    state.counters["median_ms"] = percentile(api.ms, 0.5);
    state.counters["p99_ms"] = percentile(api.ms, 0.99);
    state.counters["server_cpu_ms_per_call"] = n ? server_cpu / static_cast<double>(n) : 0.0;
    state.counters["idle_cpu_ms_per_s"] = cpu.idle_per_ms * 1000.0;
}

void round_trips(benchmark::State& state, const char* body_a, const char* body_b) {
    Home home;
    auto platform = std::make_shared<platform::sim::SimPlatform>(false);
    auto ctx = std::make_shared<remote::ApiContext>();
    ctx->version = "bench";
    ctx->engine = engine::EngineShared::create(platform, engine::EngineParams::defaults());
    auto api = automation::make_local_api_state(ctx, nullptr, platform);
    auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
    auto server = remote::spawn_api_server(remote::SocketAddr::v4(127, 0, 0, 1, 0),
                                           automation::build_local_api_routes(*api, port), "api");
    if (!server) return state.SkipWithError(server.error().c_str());
    port->store((*server)->local_address().port);
    timed_requests(state, port->load(), api->hub->token(), body_a, body_b);
    (*server)->shutdown();
    engine::flush_engine_saves(*ctx->engine);
}

void BM_StatusRoundTrip(benchmark::State& state) {
    round_trips(state, R"({"cmd":"status"})", R"({"cmd":"status"})");
}
BENCHMARK(BM_StatusRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_EngineSetRoundTrip(benchmark::State& state) {
    round_trips(state, R"({"cmd":"engine.set","args":{"path":"gate.threshold","value":-40}})",
                R"({"cmd":"engine.set","args":{"path":"gate.threshold","value":-41}})");
}
BENCHMARK(BM_EngineSetRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The whole back end on the simulated machine with its local API on a free loopback
// port: every module serves its actions as in the program.
struct Program {
    // `devices` adds endpoints (and what plays on them) before the start.
    explicit Program(const std::function<void(platform::sim::SimAudio&)>& devices) {
        lib::StartOptions options;
        sim = std::make_shared<platform::sim::SimPlatform>(true);
        options.platform = sim;
        devices(sim->sim_audio());
        backend = lib::start_backend(options);
        backend.app->run_setup_hook();
        if (auto m = backend.app->try_state<mixer::MixerShared>()) (void)mixer::mixer_request(*m, mixer::req::Refresh{});
        api = backend.app->try_state<automation::LocalApiState>();
        net::io_context ioc;
        tcp::acceptor probe(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
        probe.close();
        running = api && automation::configure_local_api(*api, true, port);
    }
    ~Program() { lib::stop_backend(backend); }
    Home home;
    std::shared_ptr<platform::sim::SimPlatform> sim;
    lib::Backend backend;
    std::shared_ptr<automation::LocalApiState> api;
    std::uint16_t port = 0;
    bool running = false;
};

// An application playing on headphones, for the mixer's per-app actions.
void playing_app(platform::sim::SimAudio& audio) {
    const std::string cans = "{0.0.0.00000000}.{bench-cans}";
    audio.add_endpoint(platform::sim::SimEndpointSetup::headphones(cans, "Cans"));
    audio.add_process(4100, "C:\\Apps\\Spotify.exe");
    audio.play(4100, platform::sim::sine_source(440.0, 0.3f), cans);
}

// The voice presets as a user has them: written at the first start, long before.
void age_voice_presets(const Program& program) {
    (void)remote::dispatch_command(program.api->hub, "state", nullptr);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(program.home.path / ".config" / "Brannock" / "voices", ec))
        fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(1), ec);
}

void program_round_trips(benchmark::State& state, const char* body_a, const char* body_b) {
    Program program(playing_app);
    if (!program.running) return state.SkipWithError("the local API did not start");
    age_voice_presets(program);
    timed_requests(state, program.port, program.api->hub->token(), body_a, body_b);
}

// "state" over the control API's WebSocket on the whole back end, pipelined as a phone or
// a script may send it: 64 calls in flight at a time; the server's CPU time per call
// beside the wall time.
void BM_ProgramStatePipelined(benchmark::State& state) {
    Program program(playing_app);
    if (!program.running) return state.SkipWithError("the local API did not start");
    age_voice_presets(program);
    net::io_context ioc;
    websocket::stream<beast::tcp_stream> ws(ioc);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), program.port));
    const std::string auth = "Bearer " + program.api->hub->token();
    ws.set_option(websocket::stream_base::decorator(
        [auth](websocket::request_type& req) { req.set(http::field::authorization, auth); }));
    ws.handshake("127.0.0.1:" + std::to_string(program.port), "/v1/ws");
    ws.text(true);
    beast::flat_buffer b;
    ws.read(b);  // hello
    b.consume(b.size());
    constexpr int kCalls = 4000, kWindow = 64;
    int sent = 0, answered = 0;
    bool failed = false;
    const ServerCpu cpu;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        while (answered < kCalls) {
            while (sent < kCalls && sent - answered < kWindow)
                ws.write(net::buffer(R"({"type":"cmd","id":)" + std::to_string(sent++) + R"(,"cmd":"state"})"));
            ws.read(b);
            const std::string text = beast::buffers_to_string(b.data());
            b.consume(b.size());
            if (text.starts_with(R"({"type":"reply")")) {
                ++answered;
                failed |= text.find(R"("ok":true)") == std::string::npos;
            }
        }
    }
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double server_cpu = cpu.ms();
    if (failed) state.SkipWithError("a state call was refused");
    state.counters["calls"] = kCalls;
    state.counters["wall_ms_per_call"] = wall / kCalls;
    state.counters["server_cpu_ms_per_call"] = server_cpu / kCalls;
    state.counters["idle_cpu_ms_per_s"] = cpu.idle_per_ms * 1000.0;
}
BENCHMARK(BM_ProgramStatePipelined)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// "status" over HTTP on the whole back end, where every module adds its part.
void BM_ProgramStatusRoundTrip(benchmark::State& state) {
    program_round_trips(state, R"({"cmd":"status"})", R"({"cmd":"status"})");
}
BENCHMARK(BM_ProgramStatusRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The phone remote's "state" snapshot over HTTP on the whole back end (about 24 KB a reply).
void BM_ProgramStateRoundTrip(benchmark::State& state) {
    program_round_trips(state, R"({"cmd":"state"})", R"({"cmd":"state"})");
}
BENCHMARK(BM_ProgramStateRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_MuteToggleRoundTrip(benchmark::State& state) {
    program_round_trips(state, R"({"cmd":"mute.toggle"})", R"({"cmd":"mute.toggle"})");
}
BENCHMARK(BM_MuteToggleRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_VolumeStepRoundTrip(benchmark::State& state) {
    program_round_trips(state, R"({"cmd":"volume.step","args":{"target":"mic","delta":1}})",
                        R"({"cmd":"volume.step","args":{"target":"mic","delta":-1}})");
}
BENCHMARK(BM_VolumeStepRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_CohostMuteRoundTrip(benchmark::State& state) {
    program_round_trips(state, R"({"cmd":"cohost.mute","args":{"mic":1}})", R"({"cmd":"cohost.mute","args":{"mic":1}})");
}
BENCHMARK(BM_CohostMuteRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_MixerAppVolumeRoundTrip(benchmark::State& state) {
    program_round_trips(state, R"({"cmd":"mixer.app.volume","args":{"exe":"spotify.exe","volume":0.5}})",
                        R"({"cmd":"mixer.app.volume","args":{"exe":"spotify.exe","volume":0.75}})");
}
BENCHMARK(BM_MixerAppVolumeRoundTrip)->Iterations(500)->Unit(benchmark::kMicrosecond);

// 600 "engine.set" requests paced at 60 a second while the chain runs on the simulated
// devices (their time moving with the wall clock): the requests, the engine.json writes
// they caused and the chain's dropouts as counters.
void BM_EngineSetSustained(benchmark::State& state) {
    Program program([](platform::sim::SimAudio& audio) { platform::sim::add_standard_endpoints(audio); });
    auto engine = program.backend.app->try_state<engine::EngineShared>();
    if (!program.running || !engine) return state.SkipWithError("the local API did not start");
    std::atomic<bool> ticking{true};
    std::thread clock([&] {
        auto next = Clock::now();
        while (ticking.load()) {
            program.sim->sim_audio().advance(std::chrono::milliseconds(10));
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    auto started = engine::start_engine(*engine);
    const std::uint64_t writes_before = engine->saver.writes();
    const std::uint64_t xruns_before = engine::engine_build_status(*engine).xruns;
    ApiConnection api(program.port, program.api->hub->token());
    bool failed = !started;
    for (auto _ : state) {
        auto next = Clock::now();
        for (int i = 0; started && i < 600; ++i) {
            failed |= !api.post(R"({"cmd":"engine.set","args":{"path":"gate.threshold","value":)" +
                                std::to_string(-40 - i % 20) + "}}");
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
    }
    engine::flush_engine_saves(*engine);
    state.counters["requests"] = static_cast<double>(api.ms.size());
    state.counters["json_writes"] = static_cast<double>(engine->saver.writes() - writes_before);
    state.counters["dropouts"] = static_cast<double>(engine::engine_build_status(*engine).xruns - xruns_before);
    state.counters["p99_ms"] = percentile(api.ms, 0.99);
    if (started) (void)engine::stop_engine(*engine);
    ticking.store(false);
    clock.join();
    if (!started) state.SkipWithError(started.error().c_str());
    else if (failed) state.SkipWithError("an engine.set was refused");
}
BENCHMARK(BM_EngineSetSustained)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The action and its reply text alone, without the server: what the round trips add.
void BM_DispatchDirect(benchmark::State& state) {
    Home home;
    auto platform = std::make_shared<platform::sim::SimPlatform>(false);
    auto ctx = std::make_shared<remote::ApiContext>();
    ctx->engine = engine::EngineShared::create(platform, engine::EngineParams::defaults());
    auto hub = remote::ApiHub::create(ctx, remote::new_access_token(), "api");
    const char* names[] = {"status", "engine.params"};
    const auto name = names[state.range(0)];
    for (auto _ : state) {
        auto r = remote::dispatch_command(hub, name, nullptr);
        auto text = bnk::json::dump(*r, bnk::json::Layout::Compact);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DispatchDirect)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// "status" (the local API) and "state" (the phone remote's snapshot) on the whole back end,
// where every module publishes its part: the action and its reply text, as the servers
// dispatch it.
void BM_ProgramStatusAndState(benchmark::State& state) {
    Program program(playing_app);
    if (!program.running) return state.SkipWithError("the local API did not start");
    const char* names[] = {"status", "state"};
    const auto name = names[state.range(0)];
    age_voice_presets(program);
    const double cpu0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = remote::dispatch_command_text(program.api->hub, name, nullptr);
        if (!text) return state.SkipWithError(text.error().message.c_str());
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    // The action runs on this thread: its CPU time per call beside the wall time.
    state.counters["cpu_ms_per_call"] =
        (cpu_ms(CLOCK_THREAD_CPUTIME_ID) - cpu0) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProgramStatusAndState)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 20 subscribers of the phone remote's events; the last one completes its upgrade and
// then never reads again.
void BM_MetersFanOut(benchmark::State& state) {
    constexpr int kClients = 20;
    constexpr int kEvents = 3000;
    auto ctx = std::make_shared<remote::ApiContext>();
    ctx->version = "bench";
    auto hub = remote::ApiHub::create(ctx, remote::new_access_token(), "remote");
    // Every event is a meters event; the 100 ms thinning would leave too few samples.
    hub->channels->meters.meters_interval = std::chrono::nanoseconds(0);
    remote::ServerModule module;
    module.hub = hub;
    auto server = remote::spawn_api_server(remote::SocketAddr::v4(127, 0, 0, 1, 0), remote::remote_router(hub), "remote");
    if (!server) return state.SkipWithError(server.error().c_str());
    const auto port = (*server)->local_address().port;
    {
        std::lock_guard g(module.server_lock);
        module.server = std::move(*server);
    }
    // A meters payload with a long spectrum, so the stalled client falls behind in earnest.
    std::string pad(4000, '0');
    for (std::size_t i = 0; i < pad.size(); i += 5) pad[i] = ',';

    for (auto _ : state) {
        std::vector<std::vector<double>> latencies(kClients - 1);
        std::atomic<int> ready{0};
        std::vector<std::thread> readers;
        net::io_context stall_ioc;
        websocket::stream<beast::tcp_stream> stalled(stall_ioc);
        for (int c = 0; c < kClients - 1; ++c) {
            readers.emplace_back([&, c] {
                net::io_context ioc;
                websocket::stream<beast::tcp_stream> ws(ioc);
                beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
                ws.handshake("127.0.0.1:" + std::to_string(port), "/ws?t=" + hub->token());
                beast::flat_buffer b;
                ws.read(b);  // hello
                ++ready;
                for (;;) {
                    b.consume(b.size());
                    beast::error_code ec;
                    ws.read(b, ec);
                    if (ec) break;
                    const auto now = Clock::now().time_since_epoch().count();
                    const std::string text = beast::buffers_to_string(b.data());
                    if (text.find("\"bye\"") != std::string::npos) break;
                    const auto at = text.find("\"t\":");
                    if (at == std::string::npos) continue;
                    const long long sent = std::strtoll(text.c_str() + at + 4, nullptr, 10);
                    latencies[static_cast<std::size_t>(c)].push_back(static_cast<double>(now - sent) / 1e6);
                }
            });
        }
        // A small receive window makes the stall show at once.
        beast::get_lowest_layer(stalled).socket().open(tcp::v4());
        beast::get_lowest_layer(stalled).socket().set_option(net::socket_base::receive_buffer_size(4096));
        beast::get_lowest_layer(stalled).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        stalled.handshake("127.0.0.1:" + std::to_string(port), "/ws?t=" + hub->token());
        while (ready.load() < kClients - 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        for (int i = 0; i < kEvents; ++i) {
            const auto t = Clock::now().time_since_epoch().count();
            remote::forward_event_text(*hub->channels, "engine:meters",
                                       "{\"t\":" + std::to_string(t) + ",\"spectrum\":[" + pad + "0]}");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        remote::close_all_api_clients(*hub);
        for (auto& r : readers) r.join();
        // What the stalled client still gets once it reads again: the newest events and the goodbye.
        std::size_t stalled_got = 0;
        {
            beast::flat_buffer b;
            std::function<void()> next = [&] {
                stalled.async_read(b, [&](beast::error_code ec, std::size_t) {
                    if (ec) return;
                    if (beast::buffers_to_string(b.data()).find("engine:meters") != std::string::npos) ++stalled_got;
                    b.consume(b.size());
                    next();
                });
            };
            next();
            stall_ioc.run_for(std::chrono::seconds(3));
        }
        beast::get_lowest_layer(stalled).close();

        std::vector<double> all;
        std::size_t fewest = kEvents;
        for (const auto& l : latencies) {
            all.insert(all.end(), l.begin(), l.end());
            fewest = std::min(fewest, l.size());
        }
        state.counters["p50_ms"] = percentile(all, 0.5);
        state.counters["p99_ms"] = percentile(all, 0.99);
        state.counters["fewest_received"] = static_cast<double>(fewest);
        state.counters["sent"] = kEvents;
        state.counters["stalled_received"] = static_cast<double>(stalled_got);
    }
    remote::stop_api_server(module);
}
BENCHMARK(BM_MetersFanOut)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The phone remote's status with three adapters, a default route and the QR of the
// first address, as the card asks for it (target: under 20 ms).
void BM_RemoteStatusWithQr(benchmark::State& state) {
    std::shared_ptr<platform::Platform> platform = std::make_shared<platform::sim::SimPlatform>(false);
    auto* net = platform::sim_network(platform);
    net->clear();
    net->add_ipv4("vEthernet", 7, 10, 0, 0, 5);
    net->add_ipv4("Wi-Fi", 3, 192, 168, 1, 20);
    net->add_ipv4("Ethernet", 9, 169, 254, 3, 4);
    net->add_default_route(3);
    const fs::path dir = fs::temp_directory_path() / ("bnk-remote-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    settings::Settings s;
    s.remoteEnabled = true;
    s.remotePort = 0;
    auto settings = std::make_shared<settings::SettingsState>(dir / "settings.json", s);
    auto remote = remote::make_remote_state(std::make_shared<remote::ApiContext>(), settings, platform);
    remote->bind_address = remote::SocketAddr::v4(127, 0, 0, 1, 0);
    {
        // Port 0 is refused by the settings; bind any free loopback port by hand.
        auto server = remote::spawn_api_server(remote->bind_address, remote::remote_router(remote->hub), "remote");
        if (server) remote->server = std::move(*server);
    }
    remote::open_pairing_window(*remote->hub);
    for (auto _ : state) benchmark::DoNotOptimize(remote::build_remote_status(*remote));
    remote::stop_api_server(*remote);
    fs::remove_all(dir);
}
BENCHMARK(BM_RemoteStatusWithQr)->Unit(benchmark::kMillisecond);

// A phone pairs as the page does: POST /api/pair with the shown code, open /ws with the
// token, read the hello and ask for "state"; timed up to that reply (target: under 200 ms).
// Each round has a hub of its own, since a hub examines one pairing attempt a second.
void BM_PairToFirstState(benchmark::State& state) {
    Home home;
    auto platform = std::make_shared<platform::sim::SimPlatform>(false);
    auto ctx = std::make_shared<remote::ApiContext>();
    ctx->version = "bench";
    ctx->engine = engine::EngineShared::create(platform, engine::EngineParams::defaults());
    std::vector<double> ms;
    for (auto _ : state) {
        auto hub = remote::ApiHub::create(ctx, remote::new_access_token(), "remote");
        remote::open_pairing_window(*hub);
        std::string code;
        {
            std::lock_guard g(hub->pairing_lock);
            code = hub->pairing.code;
        }
        auto server = remote::spawn_api_server(remote::SocketAddr::v4(127, 0, 0, 1, 0), remote::remote_router(hub), "remote");
        if (!server) return state.SkipWithError(server.error().c_str());
        const auto port = (*server)->local_address().port;
        const tcp::endpoint at(net::ip::make_address("127.0.0.1"), port);
        const std::string host = "127.0.0.1:" + std::to_string(port);

        const auto t0 = Clock::now();
        net::io_context ioc;
        beast::tcp_stream stream(ioc);
        stream.connect(at);
        http::request<http::string_body> req(http::verb::post, "/api/pair", 11);
        req.set(http::field::host, host);
        req.set(http::field::content_type, "application/json");
        req.body() = nlohmann::json{{"code", code}}.dump();
        req.prepare_payload();
        http::write(stream, req);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(stream, buf, res);
        if (res.result_int() != 200) return state.SkipWithError(("pairing refused: " + res.body()).c_str());
        const std::string token = nlohmann::json::parse(res.body()).at("token").get<std::string>();

        websocket::stream<beast::tcp_stream> ws(ioc);
        beast::get_lowest_layer(ws).connect(at);
        ws.handshake(host, "/ws?t=" + token);
        beast::flat_buffer b;
        ws.read(b);  // hello
        b.consume(b.size());
        ws.write(net::buffer(std::string(R"({"type":"cmd","id":1,"cmd":"state","args":null})")));
        bool answered = false;
        while (!answered) {
            ws.read(b);
            const auto msg = nlohmann::json::parse(beast::buffers_to_string(b.data()), nullptr, false);
            b.consume(b.size());
            answered = msg.is_object() && msg.value("type", "") == "reply" && msg.value("id", 0) == 1;
            if (answered && !msg.value("ok", false)) return state.SkipWithError("state was refused");
        }
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        state.SetIterationTime(took / 1000.0);
        ms.push_back(took);

        beast::error_code ec;
        ws.close(websocket::close_code::normal, ec);
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        (*server)->shutdown();
    }
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["max_ms"] = percentile(ms, 1.0);
    engine::flush_engine_saves(*ctx->engine);
}
BENCHMARK(BM_PairToFirstState)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// A client asks every 20 ms for 5 s while a flood comes in and is held: Arg 0 the phone
// remote (its ping), 1 the local API (its ping), 2 the browser front-end (the link).
void BM_ServedThroughAFlood(benchmark::State& state) {
    Home home;
    std::string target;
    std::uint16_t port = 0;
    std::function<void()> stop;
    std::shared_ptr<shell::App> app;
    std::shared_ptr<automation::LocalApiState> api;
    remote::ServerModule remote_module;
    std::shared_ptr<shell::BrowserHost> browser;
    const char* expect = "HTTP/1.1 200";
    if (state.range(0) == 0) {
        auto hub = remote::ApiHub::create(std::make_shared<remote::ApiContext>(), remote::new_access_token(), "remote");
        remote_module.hub = hub;
        auto s = remote::spawn_api_server(remote::SocketAddr::v4(127, 0, 0, 1, 0), remote::remote_router(hub), "remote");
        if (!s) return state.SkipWithError(s.error().c_str());
        port = (*s)->local_address().port;
        remote_module.server = std::move(*s);
        target = "/api/ping";
        stop = [&] { remote::stop_api_server(remote_module); };
    } else if (state.range(0) == 1) {
        settings::Settings st;
        st.apiEnabled = true;
        st.apiPort = 0;
        auto settings = std::make_shared<settings::SettingsState>(home.path / "settings.json", st);
        api = automation::make_local_api_state(std::make_shared<remote::ApiContext>(), settings, nullptr);
        const auto status = automation::local_api_router(*api);
        if (!status.running) return state.SkipWithError(status.bindError.value_or("not running").c_str());
        port = status.port;
        target = "/v1/ping";
        stop = [&] { remote::stop_api_server(*api); };
    } else {
        app = std::make_shared<shell::App>();
        auto b = shell::BrowserHost::start(app, shell::build_app_context(shell::embedded_assets()));
        if (!b) return state.SkipWithError(b.error().c_str());
        browser = *b;
        port = browser->port();
        target = "/?t=" + browser->token();
        expect = "HTTP/1.1 303";
        stop = [&] {
            browser->stop();
            app->shutdown();
        };
    }
    for (auto _ : state) {
        std::vector<double> ms;
        int unanswered = 0;
        {
            bnk::test::Flood flood(port, 2000, 500);
            const auto until = Clock::now() + std::chrono::seconds(5);
            while (Clock::now() < until) {
                const auto t0 = Clock::now();
                const std::string reply = bnk::test::get(port, target, bnk::test::kFloodPeer);
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (!reply.starts_with(expect)) ++unanswered;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            state.counters["flood_closed"] = static_cast<double>(flood.closed_by_server());
        }
        state.counters["asked"] = static_cast<double>(ms.size());
        state.counters["unanswered"] = unanswered;
        state.counters["p50_ms"] = percentile(ms, 0.5);
        state.counters["p99_ms"] = percentile(ms, 0.99);
        state.counters["max_ms"] = percentile(ms, 1.0);
    }
    stop();
}
BENCHMARK(BM_ServedThroughAFlood)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The control API servers on loopback: the round trip of "status" and "engine.set" over
// one keep-alive HTTP connection to the local API (target: median under 1 ms), and the
// fan-out of meter events to 20 WebSocket subscribers of which one never reads (target:
// p99 under 20 ms for the others, which miss nothing; the stalled one only loses events).
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <stdlib.h>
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
#include "platform/sim/sim_platform.hpp"
#include "engine/params/params.hpp"
#include "json/writer.hpp"
#include "remote/auth.hpp"
#include "remote/dispatch.hpp"
#include "remote/routes.hpp"
#include "remote/server.hpp"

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

    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port->load()));
    stream.socket().set_option(tcp::no_delay(true));
    const std::string auth = "Bearer " + api->hub->token();
    const std::string host = "127.0.0.1:" + std::to_string(port->load());
    beast::flat_buffer buf;
    std::vector<double> ms;
    std::size_t n = 0;
    bool failed = false;
    for (auto _ : state) {
        http::request<http::string_body> req(http::verb::post, "/v1/cmd", 11);
        req.set(http::field::host, host);
        req.set(http::field::authorization, auth);
        req.body() = (n++ % 2) ? body_b : body_a;
        req.prepare_payload();
        const auto t0 = Clock::now();
        http::write(stream, req);
        http::response<http::string_body> res;
        http::read(stream, buf, res);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        failed |= res.result_int() != 200;
    }
    if (failed) state.SkipWithError("an action was refused");
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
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
                ws.handshake("127.0.0.1", "/ws?t=" + hub->token());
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
        stalled.handshake("127.0.0.1", "/ws?t=" + hub->token());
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

}  // namespace

BENCHMARK_MAIN();

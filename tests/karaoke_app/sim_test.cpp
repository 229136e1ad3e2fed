// The karaoke module in the running back end on the simulated machine: it is up from
// start-up, refuses while the speakers chain is stopped, and on a running chain takes an
// app's music, moving it onto the chain's source and back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "engine/dsp/karaoke/worker_module.hpp"
#include "automation/localapi.hpp"
#include "harness.hpp"
#include "karaoke/commands.hpp"
#include "remote/client.hpp"
#include "karaoke/mod.hpp"
#include "platform/sim/sim_audio.hpp"
#include "remote/dispatch.hpp"
#include "remote/hub.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "support/http_server.hpp"
#include "support/idle_wait.hpp"
#include "engine/dsp/karaoke/download.hpp"
#include "platform/sim/sim_desktop.hpp"

namespace {

using namespace bnk;
using namespace std::chrono_literals;
using nlohmann::json;
namespace sim = platform::sim;

constexpr const char* kHeadset = "Headphones (Sim Headset)";
constexpr const char* kHeadsetId = "{0.0.0.00000000}.{sim-headset}";

// The download needs no file of the user's: the published archive is built in, a setting
// file may name another, and the page's command and the control APIs' action refuse a
// full drive alike.
TEST(KaraokeInTheProgram, ModelDownloadFromThePublishedArchiveOrTheSetting) {
    test::Backend be;
    const auto published = karaoke::download_source();
    EXPECT_EQ(published.url,
              "https://github.com/k2-fsa/sherpa-onnx/releases/download/source-separation-models/"
              "sherpa-onnx-spleeter-2stems-fp16.tar.bz2");
    EXPECT_EQ(published.archive_sha256, "d54561979bd2e08a51e7dbd99ac36bb47564e089eefd403636dbca93e811bba2");
    EXPECT_EQ(published.vocals_sha256, "24cef84aedcd1fe87c0b743ef3370ad34dc1fabf6c9014d6128a75a538c7b668");
    EXPECT_EQ(published.accompaniment_sha256, "d14cea55793cc531a5875f5f4da08207d1c5ab9292e8e0099a104eecb014fcc0");

    // The setting names another address; the digests it leaves out stay the published ones.
    test::TestServer server;
    server.set({404, "Not Found", "gone"});
    std::ofstream(be.data_dir() / "karaoke-download.json") << json{{"url", server.url("/spleeter.tar.bz2")}}.dump();
    const auto chosen = karaoke::download_source();
    EXPECT_EQ(chosen.url, server.url("/spleeter.tar.bz2"));
    EXPECT_EQ(chosen.vocals_sha256, published.vocals_sha256);

    auto api = be.app().try_state<automation::LocalApiState>();
    ASSERT_TRUE(api);
    be.sim_desktop().set_free_disk_bytes(1'020'000'000);  // under the floor plus the archive twice
    const auto full_cmd = be.call("karaoke_download", {{"model", "spleeter"}});
    const auto full_api = remote::dispatch_command(api->hub, "karaoke.download", json{{"model", "spleeter"}});
    ASSERT_FALSE(full_cmd.ok);
    ASSERT_FALSE(full_api);
    EXPECT_TRUE(full_cmd.error().starts_with("Not enough disk space on the drive with ")) << full_cmd.error();
    EXPECT_EQ(full_api.error().message, full_cmd.error());
    EXPECT_EQ(server.requests(), 0);

    be.sim_desktop().set_free_disk_bytes(50'000'000'000ull);
    const auto started = remote::dispatch_command(api->hub, "karaoke.download", json::object());
    ASSERT_TRUE(started) << started.error().message;
    json dl;
    ASSERT_TRUE(test::eventually([&] {
        dl = be.call("karaoke_state").value["download"];
        return !dl["active"].get<bool>() && !dl["error"].is_null();
    }, 20s)) << dl.dump();
    EXPECT_EQ(dl["error"], "Download failed: HTTP 404 Not Found");
    EXPECT_EQ(server.requests(), 1);
}

// What the download setting file can hold: each member taken where it is a string, the
// published value kept for the rest, and a file that is no object or no JSON ignored.
TEST(KaraokeInTheProgram, DownloadSettingTakesEachStringMemberAndIgnoresTheRest) {
    test::Backend be;
    const auto published = karaoke::download_source();
    const auto file = be.data_dir() / "karaoke-download.json";
    const struct {
        const char* text;
        const char* url;
        const char* archive;
    } cases[] = {
        {R"({"url":"http://127.0.0.1:1/a","archiveSha256":"ab"})", "http://127.0.0.1:1/a", "ab"},
        {R"({"url":7,"archiveSha256":"ab","extra":[1]})", nullptr, "ab"},
        {R"({"url":null,"vocalsSha256":{"x":1}})", nullptr, nullptr},
        {R"(["http://127.0.0.1:1/a"])", nullptr, nullptr},
        {R"({"url":"http://127.0.0.1:1/a")", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::trunc) << c.text;
        const auto got = karaoke::download_source();
        EXPECT_EQ(got.url, c.url ? c.url : published.url) << c.text;
        EXPECT_EQ(got.archive_sha256, c.archive ? c.archive : published.archive_sha256) << c.text;
        EXPECT_EQ(got.vocals_sha256, published.vocals_sha256) << c.text;
        EXPECT_EQ(got.accompaniment_sha256, published.accompaniment_sha256) << c.text;
        EXPECT_EQ(got.origin, published.origin) << c.text;
    }
}

// The setter needs a value (null is one: it clears), from the page as from the APIs.
TEST(KaraokeInTheProgram, SetterRefusesAMissingValue) {
    test::Backend be;
    const auto missing = be.call("karaoke_set", {{"path", "app"}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.error(), shell::missing_key_text("karaoke_set", "value"));
    const auto cleared = be.call("karaoke_set", {{"path", "app"}, {"value", nullptr}});
    ASSERT_TRUE(cleared.ok) << cleared.text;
    EXPECT_TRUE(cleared.value["settings"]["app"].is_null());
    auto api = be.app().try_state<automation::LocalApiState>();
    ASSERT_TRUE(api);
    EXPECT_EQ(remote::dispatch_command(api->hub, "karaoke.set", json{{"path", "app"}}).error().message,
              "missing \"value\"");
}

TEST(KaraokeInTheProgram, RunsFromStartUpAndSwitchesOnOverAnApp) {
    test::Backend be;
    sim::SimAudio& audio = be.sim_audio();
    sim::add_standard_endpoints(audio);
    audio.set_loopback_needs_playback(false);
    ASSERT_TRUE(be.app().try_state<karaoke::Karaoke>());
    auto status = shell::status_part("karaoke");
    ASSERT_TRUE(status);
    const auto part = status();
    ASSERT_TRUE(part);
    EXPECT_EQ((*part)["on"], false);
    EXPECT_EQ((*part)["source"], "app");

    auto state = be.call("karaoke_state");
    ASSERT_TRUE(state.ok) << state.text;
    EXPECT_FALSE(state.value["on"]);
    EXPECT_EQ(state.text.find("{\"on\":"), 0u);  // the answer keeps declaration order

    // Refusals while the chain is stopped; setter refusals change nothing.
    auto r = be.call("karaoke_toggle", {{"on", true}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "Start the Speakers output first (Speakers › Modes): karaoke plays through it.");
    auto bad = be.call("karaoke_set", {{"path", "latencyMs"}, {"value", 50}});
    EXPECT_EQ(bad.error(), "latencyMs must be between 100 and 500 ms");
    auto ok = be.call("karaoke_set", {{"path", "app"}, {"value", " Spotify.exe "}});
    ASSERT_TRUE(ok.ok) << ok.text;
    EXPECT_EQ(ok.value["settings"]["app"], "spotify.exe");
    EXPECT_TRUE(std::filesystem::exists(be.data_dir() / "karaoke.json"));
    // A file that does not decode: the loader's text, and nothing changes.
    const auto junk = be.data_dir() / "junk.mp3";
    std::ofstream(junk, std::ios::binary) << "not a song";
    auto undecodable = be.call("karaoke_set", {{"path", "player.file"}, {"value", junk.string()}});
    EXPECT_FALSE(undecodable.ok);
    EXPECT_FALSE(undecodable.error().empty());
    EXPECT_TRUE(be.call("karaoke_state").value["settings"]["player"]["file"].is_null());

    // A running chain, and the app playing on the headset.
    ASSERT_TRUE(be.call("output_set", {{"path", "outputDevice"}, {"value", kHeadset}}).ok);
    auto step = [&](int blocks) {
        for (int i = 0; i < blocks; ++i) {
            audio.advance(10ms);
            std::this_thread::sleep_for(2ms);  // for the threads outside the streams to act on it
        }
    };
    std::atomic<bool> started{false};
    std::thread starter([&] {
        EXPECT_TRUE(be.call("output_start", json::object(), 20s).ok);
        started = true;
    });
    while (!started) step(1);
    starter.join();
    step(20);

    std::vector<float> music(2 * 48000, 0.1f);
    audio.add_process(4242, "C:\\Program Files\\Spotify\\spotify.exe");
    audio.play(4242, sim::samples_source(music, 2, true), std::string(kHeadsetId), "Spotify");
    step(20);
    be.clear_events();
    json on;
    for (int i = 0; i < 100; ++i) {
        auto t = be.call("karaoke_toggle", {{"on", true}}, 15s);
        if (t.ok) {
            on = t.value;
            break;
        }
        // The mixer may still be starting or not have seen the app yet.
        ASSERT_TRUE(t.error() == "The Speakers mixer is not running yet." || t.error().starts_with("Could not route"))
            << t.error();
        step(10);
    }
    ASSERT_TRUE(on.is_object());
    EXPECT_TRUE(on["on"]);
    EXPECT_TRUE(on["speakersRunning"]);
    EXPECT_NEAR(on["latencyMs"].get<double>(), 258.67, 0.01);
    EXPECT_TRUE(be.wait_event("karaoke:state", 5s));
    ASSERT_EQ(on["moved"].size(), 1u);
    EXPECT_EQ(on["moved"][0]["exe"], "spotify.exe");
    auto shared = engine::dsp::karaoke::WorkerLink::bus_shared();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->mode.load(), 1);
    EXPECT_EQ(shared->target_depth.load(), 12u);

    auto overlay = be.call("karaoke_overlay");
    ASSERT_TRUE(overlay.ok);
    EXPECT_NE(overlay.value["url"].get<std::string>().find("/overlay/singing?t="), std::string::npos);

    // The overlay's routes on the local API: the API token (Bearer, t, token) or the
    // overlay's own; any other key is refused.
    auto api = be.app().try_state<automation::LocalApiState>();
    ASSERT_TRUE(api);
    const std::uint16_t port = test::free_port();
    ASSERT_TRUE(automation::configure_local_api(*api, true, port));
    const std::string token = api->hub->token();
    const std::string own = karaoke::overlay_token(token);
    struct Probe {
        std::string target;
        test::Headers headers;
        unsigned status;
    } probes[] = {
        {"/overlay/singing/state", {{"Authorization", "Bearer " + token}}, 200},
        {"/overlay/singing/state?t=" + token, {}, 200},
        {"/overlay/singing/state?token=" + token, {}, 200},
        {"/overlay/singing/state?t=" + own, {}, 200},
        {"/overlay/singing/state?key=" + token, {}, 401},
        {"/overlay/singing/state", {}, 401},
        {"/overlay/singing?t=" + own, {}, 200},
        {"/overlay/singing?t=nope", {}, 401},
        {"/v1/status?t=" + own, {}, 401},  // the overlay's token opens nothing else
    };
    for (const auto& p : probes) {
        const auto r = test::http_request(port, "GET", p.target, {}, p.headers);
        EXPECT_EQ(r.status, p.status) << p.target;
        if (p.target.starts_with("/overlay/singing/state") && r.status == 200) {
            const json v = json::parse(r.body);
            EXPECT_TRUE(v["running"]);
            EXPECT_TRUE(v["hasStem"]);
            EXPECT_NEAR(v["aheadS"].get<double>(), 0.25867, 1e-4);
            EXPECT_EQ(r.header("Cache-Control"), "no-store");
        }
        if (p.target.starts_with("/overlay/singing?")) {
            EXPECT_NE(r.header("Content-Type").find("text/html"), std::string::npos);
            EXPECT_NE(r.body.find(p.status == 200 ? "<title>Brannock singing</title>" : "Wrong or missing token"),
                      std::string::npos);
        }
    }
    const auto refused = test::http_request(port, "GET", "/overlay/singing/state?t=x");
    EXPECT_EQ(json::parse(refused.body), (json{{"error", "Wrong or missing API token"}}));

    // The control API's actions.
    auto singing = remote::dispatch_command(api->hub, "karaoke.singing", json::object());
    ASSERT_TRUE(singing) << singing.error().message;
    EXPECT_EQ((*singing)["historyS"], 6);
    auto dl = remote::dispatch_command(api->hub, "karaoke.download", json{{"model", "center"}});
    ASSERT_FALSE(dl);
    EXPECT_EQ(dl.error().message, "Only Spleeter can be downloaded (\"center\" is your own file or built in)");

    // A virtual mic that carries the karaoke app takes it from the speakers chain's bus.
    ASSERT_TRUE(be.call("vmics_set_app", {{"id", "main"}, {"exe", "spotify.exe"}, {"on", true}, {"db", nullptr}}).ok);
    // A command that waits on the devices, with the machine's time moving meanwhile.
    auto while_stepping = [&](const char* command) {
        std::atomic<bool> done{false};
        test::CallResult r;
        std::thread t([&] {
            r = be.call(command, json::object(), 20s);
            done = true;
        });
        while (!done) step(1);
        t.join();
        return r;
    };
    ASSERT_TRUE(while_stepping("engine_start").ok);
    bool fed = false;
    for (int i = 0; i < 300 && !fed; ++i) {
        step(5);
        fed = be.app().try_state<karaoke::Karaoke>()->build_status().body["vmicFed"].get<bool>();
    }
    EXPECT_TRUE(fed);
    const auto stopped = while_stepping("engine_stop");
    ASSERT_TRUE(stopped.ok) << stopped.text;

    auto off = be.call("karaoke_toggle", json::object(), 15s);
    ASSERT_TRUE(off.ok) << off.text;
    EXPECT_FALSE(off.value["on"]);
    EXPECT_EQ(shared->mode.load(), 0);

    // On again, then the speakers chain stops: after 3 s karaoke stops with its note.
    auto again = be.call("karaoke_toggle", {{"on", true}}, 15s);
    ASSERT_TRUE(again.ok) << again.text;
    ASSERT_TRUE(be.call("output_stop").ok);
    auto k = be.app().try_state<karaoke::Karaoke>();
    step(100);
    EXPECT_TRUE(k->is_on());  // 1 s down: not yet
    // The watch stops karaoke first and then gives the reason, in its own (real) time: wait for both.
    auto stopped_with_note = [&] { return !k->is_on() && k->build_status().body["note"].is_string(); };
    EXPECT_TRUE(test::eventually([&] {
        step(10);
        return stopped_with_note();
    }, 30s)) << k->build_status().body.dump();
    EXPECT_EQ(k->build_status().body["note"], "Karaoke stopped because the speakers chain stopped.");
    (void)automation::configure_local_api(*api, false, std::nullopt);
}

}  // namespace

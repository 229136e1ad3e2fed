// The anti-cheat module in the running program on the simulated Windows machine: the
// thread's scans, safe mode switching on after two scans and off after the hold, the
// commands, the report and the probe's cache; and the scan's warnings from their inputs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "anticheat/module.hpp"
#include "automation/localapi.hpp"
#include "automation_shared/modules.hpp"
#include "engine/output/cells.hpp"
#include "mixer/mod.hpp"
#include "platform/sim/sim_platform.hpp"
#include "remote/dispatch.hpp"
#include "harness.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"
#include "platform/system_facts.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"
#include "support/idle_wait.hpp"

namespace {

using bnk::platform::sim::SimSystemFacts;
using namespace std::chrono_literals;

constexpr std::string_view kTestSignedListing =
    "Microsoft PnP Utility\r\n\r\nPublished Name:     oem12.inf\r\nOriginal Name:      brannock.inf\r\n"
    "Provider Name:      Brannock\r\nClass Name:         Sound\r\nDriver Version:     06/01/2026 1.0.3.0\r\n"
    "Signer Name:        Brannock Test Signing\r\n";

struct Facts {
    Facts() { bnk::platform::sim::sim_system_facts()->set_script({}); }
    ~Facts() { bnk::platform::sim::sim_system_facts()->set_script({}); }
    void set(SimSystemFacts::Script s) { bnk::platform::sim::sim_system_facts()->set_script(std::move(s)); }
};

// The journal's safe-mode records, newest first, once there are `n` (the switch may run
// on the watcher thread, which the clock's advance woke).
std::vector<std::string> anticheat_records(bnk::test::Backend& b, std::size_t n = 1) {
    std::vector<std::string> out;
    (void)bnk::test::eventually(
        [&] {
            out.clear();
            auto st = b.call("watchdog_status");
            for (const auto& h : st.value["history"])
                if (h["kind"] == "antiCheat") out.push_back(h["message"].get<std::string>());
            return out.size() >= n;
        },
        std::chrono::seconds(20));
    return out;
}

// A check once the hold is over, repeated until safe mode reads off: while the watcher
// still switches (its own scan came first), a check's update runs after that switch and
// its answer is the state before it.
bnk::test::CallResult check_until_off(bnk::test::Backend& b) {
    auto r = b.call("anticheat_check");
    (void)bnk::test::eventually(
        [&] {
            if (!r.ok || !r.value["active"].get<bool>()) return true;
            r = b.call("anticheat_check");
            return false;
        },
        std::chrono::seconds(20));
    return r;
}

}  // namespace

TEST(AntiCheatModule, ThreadScansAndSafeModeFollowsAProtectedGame) {
    Facts facts;
    SimSystemFacts::Script s;
    s.startOptions = " NOEXECUTE=OPTIN  TESTSIGNING";
    s.secureBoot = 0;
    s.pnputil["/enum-drivers /class MEDIA"] = std::string(kTestSignedListing);
    s.services = {{"vgc", true}, {"vgk", true}};
    facts.set(s);

    bnk::test::Backend b;
    // The thread's first scan reports the state.
    auto first = b.wait_event("anticheat:state");
    ASSERT_TRUE(first);
    // Reported as running: the hotkeys' safe-mode switch and the API's status part.
    auto hook = bnk::automation::automation_modules().antiCheat;
    ASSERT_TRUE(hook);
    EXPECT_FALSE(hook->safe_mode_engaged());
    auto part = bnk::shell::status_part("antiCheat");
    ASSERT_TRUE(part);
    auto summary = part();
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, nlohmann::json({{"active", false}, {"mode", "auto"}, {"reason", nullptr}}));

    b.sim_audio().add_process(4100, "C:\\Riot Games\\VALORANT\\live\\VALORANT-Win64-Shipping.exe");
    auto one = b.call("anticheat_check");
    ASSERT_TRUE(one.ok) << one.error();
    ASSERT_EQ(one.value["detected"].size(), 1u);
    const auto& v = one.value["detected"][0];
    EXPECT_EQ(v["id"], "vanguard");
    EXPECT_TRUE(v["running"].get<bool>());
    EXPECT_EQ(v["seen"], nlohmann::json({"vgc service (running)", "vgk driver (loaded)"}));
    EXPECT_EQ(v["games"][0]["name"], "VALORANT");
    EXPECT_EQ(one.value["boot"]["testSigning"], true);
    EXPECT_EQ(one.value["boot"]["secureBoot"], false);
    EXPECT_TRUE(one.value["boot"]["hvci"].is_null());
    EXPECT_EQ(one.value["driver"]["state"], "testSigned");
    EXPECT_EQ(one.value["warnings"][0]["id"], "testModeBlocks");
    EXPECT_EQ(one.value["warnings"][0]["title"], "VALORANT won't start while Windows test mode is on");
    // One scan with a reason is not enough.
    EXPECT_FALSE(one.value["active"].get<bool>());
    EXPECT_TRUE(one.value["reason"].is_null());

    b.clock().advance(3s);
    auto two = b.call("anticheat_check");
    ASSERT_TRUE(two.ok) << two.error();
    EXPECT_TRUE(two.value["active"].get<bool>());
    EXPECT_EQ(two.value["reason"], "VALORANT is running (Riot Vanguard)");
    EXPECT_TRUE(two.value["sinceMs"].is_number());
    auto recs = anticheat_records(b);
    ASSERT_FALSE(recs.empty());
    EXPECT_TRUE(recs.front().starts_with("Anti-cheat safe mode is on (VALORANT is running (Riot Vanguard)): Brannock "
                                         "stopped using its driver."))
        << recs.front();
    EXPECT_TRUE(hook->safe_mode_engaged());
    EXPECT_EQ((*bnk::shell::status_part("antiCheat")())["reason"], "VALORANT is running (Riot Vanguard)");

    // The game quits: the hold keeps safe mode on for 60 s after the last reason.
    b.sim_audio().exit_process(4100);
    s.services = {{"vgc", false}, {"vgk", true}};
    facts.set(s);
    b.clock().advance(30s);
    auto held = b.call("anticheat_check");
    EXPECT_TRUE(held.value["active"].get<bool>());
    EXPECT_EQ(held.value["reason"], "a protected game ran recently");
    b.clock().advance(31s);
    auto off = check_until_off(b);
    EXPECT_FALSE(off.value["active"].get<bool>());
    EXPECT_TRUE(off.value["sinceMs"].is_null());
    EXPECT_EQ(anticheat_records(b, 2).front(),
              "Anti-cheat safe mode is off: Brannock uses its driver again where you had it.");
}

// Safe mode in the running program: the player on the product's own speakers goes to
// the speakers chain's source through the mixer and is journalled; after the hold it is
// put back and the journal emptied, in memory and in anticheat.json.
TEST(AntiCheatModule, SafeModeMovesThePlayersOffTheOwnSpeakersAndBack) {
    Facts facts;
    bnk::test::Backend b;
    const std::string own_id = "{0.0.0.00000000}.{sim-brannock-speakers}";
    const std::string own_name = "Brannock Speakers (Brannock Virtual Audio)";
    const std::string source = "CABLE-A Input (VB-Audio Cable A)";
    auto until = [](auto check) { return bnk::test::eventually(check, 20s); };
    auto output_of = [&](const std::string& exe) {
        const auto state = b.call("mixer_state").value;
        for (const auto& a : state["apps"])
            if (a["exe"] == exe) return a["output"];
        return nlohmann::json();
    };
    auto journal_file = [&] {
        return bnk::anticheat::load_anticheat_file(b.data_dir() / "anticheat.json").journal;
    };

    bnk::platform::sim::add_standard_endpoints(b.sim_audio());
    ASSERT_TRUE(b.call("output_set", {{"path", "sourceDevice"}, {"value", source}}).ok);
    b.sim_audio().add_process(5200, "C:\\Apps\\Spotify.exe");
    b.sim_audio().play(5200, bnk::platform::sim::sine_source(440.0, 0.3f));
    auto mixer = b.app().try_state<bnk::mixer::MixerShared>();
    ASSERT_TRUE(mixer);
    ASSERT_TRUE(bnk::mixer::mixer_request(*mixer, bnk::mixer::req::Refresh{}));
    auto routed = b.call("mixer_set_app_output", {{"exe", "spotify.exe"}, {"target", own_id}});
    ASSERT_TRUE(routed.ok) << routed.error();
    ASSERT_EQ(output_of("spotify.exe")["endpointName"], own_name);

    // A protected game: two scans 3 s apart switch safe mode on.
    b.sim_audio().add_process(4100, "C:\\Riot Games\\VALORANT\\live\\VALORANT-Win64-Shipping.exe");
    ASSERT_TRUE(b.call("anticheat_check").ok);
    b.clock().advance(3s);
    ASSERT_TRUE(b.call("anticheat_check").value["active"].get<bool>());
    const nlohmann::json move = {{"exe", "spotify.exe"}, {"fromId", own_id}, {"fromName", own_name}, {"to", source}};
    ASSERT_TRUE(until([&] { return b.call("anticheat_state").value["movedApps"] == nlohmann::json::array({move}); }))
        << b.call("anticheat_state").value["movedApps"].dump();
    EXPECT_EQ(output_of("spotify.exe")["endpointName"], source);
    // The file is written just after the journal in memory changes.
    ASSERT_TRUE(until([&] { return journal_file().size() == 1u; }));
    EXPECT_EQ(journal_file()[0].to, source);

    // The game quits: the player stays moved through the hold, then goes back.
    b.sim_audio().exit_process(4100);
    b.clock().advance(30s);
    EXPECT_TRUE(b.call("anticheat_check").value["active"].get<bool>());
    EXPECT_EQ(output_of("spotify.exe")["endpointName"], source);
    b.clock().advance(31s);
    EXPECT_FALSE(check_until_off(b).value["active"].get<bool>());
    ASSERT_TRUE(until([&] { return b.call("anticheat_state").value["movedApps"].empty(); }));
    EXPECT_EQ(output_of("spotify.exe")["endpointId"], own_id);
    EXPECT_TRUE(until([&] { return journal_file().empty(); }));
    // No driver facts on this machine: its devices are no kernel driver's, and the notice says so.
    EXPECT_EQ(anticheat_records(b, 2).front(),
              "Anti-cheat safe mode is off: Brannock uses its own devices again where you had them.");
}

TEST(AntiCheatModule, SetModeReportAndLinks) {
    Facts facts;
    bnk::test::Backend b;
    auto bad = b.call("anticheat_set_mode", {{"mode", "Auto"}});
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(bad.error(), "Safe mode must be \"off\", \"auto\" or \"always\", not \"Auto\"");

    auto always = b.call("anticheat_set_mode", {{"mode", "on"}});
    ASSERT_TRUE(always.ok) << always.error();
    EXPECT_EQ(always.value["mode"], "always");
    EXPECT_TRUE(always.value["active"].get<bool>());
    EXPECT_EQ(always.value["reason"], "Always on");
    ASSERT_FALSE(anticheat_records(b).empty());
    EXPECT_TRUE(anticheat_records(b).front().starts_with(
        "Anti-cheat safe mode is on: Brannock moves off its own devices where another can take their place."))
        << anticheat_records(b).front();

    auto autom = b.call("anticheat_set_mode", {{"mode", "automatic"}});
    ASSERT_TRUE(autom.ok);
    EXPECT_EQ(autom.value["mode"], "auto");
    auto offm = b.call("anticheat_set_mode", {{"mode", "off"}});
    EXPECT_FALSE(offm.value["active"].get<bool>());

    auto report = b.call("anticheat_report", {{"openMail", false}});
    ASSERT_TRUE(report.ok) << report.error();
    const std::string text = report.value["text"];
    EXPECT_TRUE(text.starts_with("Brannock game / anti-cheat report\nBrannock ")) << text;
    EXPECT_NE(text.find("\nSafe mode: off (off)\n"), std::string::npos) << text;
    // No driver facts on this machine: no Windows boot options in the report.
    EXPECT_NE(text.find("\nBrannock driver: none on this system; its virtual devices are its own devices in the sound server\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Windows"), std::string::npos) << text;
    EXPECT_NE(text.find("\nAnti-cheats detected: none\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\nWhat happened (game, error message, when):\n\n")) << text;
    EXPECT_EQ(report.value["email"], b.call("anticheat_state").value["supportEmail"]);

    auto refused = b.call("anticheat_open_link", {{"url", "https://example.invalid/"}});
    EXPECT_EQ(refused.error(), "Only links from the compatibility list can be opened from here");
}

// anticheat.json that cannot be written: the command and the API action answer the
// write's error (400 for the API), and the new mode still applies at the next scan.
TEST(AntiCheatModule, AModeThatCannotBeSavedIsRefusedButTakesEffect) {
    Facts facts;
    bnk::test::Backend b;
    std::filesystem::create_directories(b.data_dir() / "anticheat.json.tmp" / "blocked");
    auto cmd = b.call("anticheat_set_mode", {{"mode", "always"}});
    ASSERT_FALSE(cmd.ok);
    EXPECT_TRUE(cmd.error().starts_with("Could not write ")) << cmd.error();
    auto hub = b.app().try_state<bnk::automation::LocalApiState>()->hub;
    auto api = bnk::remote::dispatch_command(hub, "anticheat.safeMode", {{"mode", "always"}});
    ASSERT_FALSE(api);
    EXPECT_EQ(api.error().status, 400);
    EXPECT_EQ(api.error().message, cmd.error());
    // The next scan applies it.
    auto next = b.call("anticheat_check");
    ASSERT_TRUE(next.ok) << next.error();
    EXPECT_EQ(next.value["mode"], "always");
    EXPECT_TRUE(next.value["active"].get<bool>());
}

TEST(AntiCheatModule, ProbeKeepsItsAnswerFor600Seconds) {
    Facts facts;
    bnk::test::Backend b;
    auto m = b.app().try_state<bnk::anticheat::AntiCheatModule>();
    ASSERT_TRUE(m);
    // Told by the probe's own time: other modules run pnputil too, on their own threads,
    // when the clock moves.
    auto probed_at = [&] { return bnk::anticheat::probe_copy(*m).probedAt; };
    bnk::anticheat::anticheat_probe(*m, true);
    const auto first = probed_at();
    ASSERT_TRUE(first);
    b.clock().advance(599s);
    bnk::anticheat::anticheat_probe(*m, false);
    EXPECT_EQ(probed_at(), first);
    b.clock().advance(1s);
    bnk::anticheat::anticheat_probe(*m, false);
    ASSERT_TRUE(probed_at());
    EXPECT_GT(*probed_at(), *first);
    const auto again = *probed_at();
    b.clock().advance(1s);
    bnk::anticheat::anticheat_probe(*m, true);
    EXPECT_GT(*probed_at(), again);
}

// The first watchdog pass of a switch waits in the pass until released, so a test can act
// while the switch runs.
namespace {
struct HeldFirstPass {
    std::promise<void> in_pass, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> passes{0};
    void pass() {
        if (passes++ == 0) {
            in_pass.set_value();
            released.wait();
        }
    }
};
}  // namespace

// An update that arrives while safe mode switches (its watchdog pass, the mixer) does
// not run beside the switch: it runs after it, so the records come in order and the
// later choice holds.
TEST(AntiCheatSafeMode, AnUpdateDuringASwitchRunsAfterIt) {
    using namespace bnk::anticheat;
    auto m = std::make_shared<AntiCheatModule>();
    m->platform = std::make_shared<bnk::platform::sim::SimPlatform>(true);
    std::mutex rm;
    std::vector<std::string> records;
    HeldFirstPass held;
    m->links.watchdog_pass = [&] { held.pass(); };
    m->links.record = [&](const std::string& message, std::optional<std::string>) {
        std::lock_guard g(rm);
        records.push_back(message);
    };
    m->config.mode = AntiCheatMode::Always;
    std::thread switching([&] { anticheat_update_safe_mode(*m, std::nullopt, m->platform->clock().steady_now()); });
    held.in_pass.get_future().wait();
    {
        std::lock_guard g(m->config_m);
        m->config.mode = AntiCheatMode::Off;
    }
    // Returns at once; the switching thread runs it next.
    anticheat_update_safe_mode(*m, std::nullopt, m->platform->clock().steady_now());
    held.release.set_value();
    switching.join();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].starts_with("Anti-cheat safe mode is on: ")) << records[0];
    EXPECT_EQ(records[1], "Anti-cheat safe mode is off: Brannock uses its own devices again where you had them.");
    EXPECT_FALSE(m->safe.active);
    EXPECT_FALSE(bnk::engine::output::anticheat_safe_mode_active.load());
    EXPECT_EQ(held.passes.load(), 2);
}

// On Linux Brannock's devices are sound-server devices it makes itself: the switch's
// notices speak of them, never of a driver or VB-CABLE.
TEST(AntiCheatSafeMode, OnLinuxTheNoticesSpeakOfBrannocksOwnDevices) {
    using namespace bnk::anticheat;
    // No sound server to reach: the devices' list stays empty.
    const char* was = std::getenv("PULSE_SERVER");
    const std::optional<std::string> earlier = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("PULSE_SERVER", "unix:/nonexistent/bnk-anticheat-test", 1);
    auto m = std::make_shared<AntiCheatModule>();
    m->platform = bnk::platform::make_platform(bnk::platform::Kind::Linux);
    std::vector<std::string> records;
    m->links.record = [&](const std::string& message, std::optional<std::string>) { records.push_back(message); };
    m->config.mode = AntiCheatMode::Always;
    anticheat_update_safe_mode(*m, std::nullopt, m->platform->clock().steady_now());
    m->config.mode = AntiCheatMode::Off;
    anticheat_update_safe_mode(*m, std::nullopt, m->platform->clock().steady_now());
    if (earlier) ::setenv("PULSE_SERVER", earlier->c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0],
              "Anti-cheat safe mode is on: Brannock moves off its own devices where another can take their place. Your "
              "mic, voice, soundboard and ducking keep working.");
    EXPECT_EQ(records[1], "Anti-cheat safe mode is off: Brannock uses its own devices again where you had them.");
    EXPECT_FALSE(bnk::engine::output::anticheat_safe_mode_active.load());
}

// A scan's finding counts as seen when its scan began, also when it is judged later (kept
// while a switch ran, with the clock moving meanwhile): the hold after the game ends
// runs from then, and a scan that began earlier cannot move the last sighting back.
TEST(AntiCheatSafeMode, AFindingCountsAsSeenWhenItsScanBegan) {
    using namespace std::chrono_literals;
    using namespace bnk::anticheat;
    auto m = std::make_shared<AntiCheatModule>();
    auto platform = std::make_shared<bnk::platform::sim::SimPlatform>(true);
    m->platform = platform;
    auto& clock = *platform->sim_clock();
    HeldFirstPass held;
    m->links.watchdog_pass = [&] { held.pass(); };
    m->config.mode = AntiCheatMode::Auto;
    const std::optional<std::string> game = "a protected game is running";
    const auto t0 = clock.steady_now();
    anticheat_update_safe_mode(*m, game, t0);
    clock.advance(3s);
    std::thread switching([&] { anticheat_update_safe_mode(*m, game, t0 + 3s); });
    held.in_pass.get_future().wait();
    // A scan that began at +3 s ends while the switch runs; it is judged after the clock
    // has moved on 30 s.
    anticheat_update_safe_mode(*m, game, t0 + 3s);
    clock.advance(30s);
    held.release.set_value();
    switching.join();
    ASSERT_TRUE(m->safe.active);
    // An older scan's sighting changes nothing.
    anticheat_update_safe_mode(*m, game, t0 + 1s);
    EXPECT_EQ(m->safe.lastSeen, t0 + 3s);
    // The game gone: held until 60 s after +3 s, then off.
    anticheat_update_safe_mode(*m, std::nullopt, t0 + 62s);
    EXPECT_TRUE(m->safe.active);
    anticheat_update_safe_mode(*m, std::nullopt, t0 + 63s);
    EXPECT_FALSE(m->safe.active);
}

TEST(AntiCheatScan, WarningsFollowBootOptionsAndBlockingAntiCheats) {
    using namespace bnk::anticheat;
    const auto& t = compat_table();
    SystemProbe p;
    p.installed = {"valorant"};
    struct Case {
        bool testSigning, noIntegrity, kernelDebug;
        std::vector<std::pair<std::string, bool>> services;
        std::vector<std::string> ids;
        std::string detailPart;
    };
    const std::vector<Case> cases = {
        {true, true, false, {{"BEService", false}}, {"testModeBlocks"}, "the commands below"},
        {true, false, true, {{"BEService", false}}, {"testModeBlocks", "kernelDebug"}, "the command below"},
        {false, true, false, {{"BEService", false}}, {"noIntegrityChecks"}, ""},
        {false, false, false, {}, {}, ""},
    };
    for (const auto& c : cases) {
        p.boot.testSigning = c.testSigning;
        p.boot.noIntegrityChecks = c.noIntegrity;
        p.boot.kernelDebug = c.kernelDebug;
        auto r = scan_findings(t, c.services, {}, p);
        std::vector<std::string> ids;
        for (const auto& w : r.warnings) ids.push_back(w.id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_FALSE(r.reason);
        if (c.testSigning) {
            EXPECT_EQ(r.warnings[0].title, "VALORANT and games with BattlEye won't start while Windows test mode is on");
            EXPECT_NE(r.warnings[0].detail.find("Riot Vanguard and BattlEye"), std::string::npos);
            EXPECT_NE(r.warnings[0].detail.find(c.detailPart), std::string::npos) << r.warnings[0].detail;
        }
    }
    // A service in another case counts; a works-status entry running gives no reason.
    auto r = scan_findings(t, {{"easyanticheat", true}}, {}, SystemProbe{});
    ASSERT_EQ(r.detected.size(), 1u);
    EXPECT_EQ(r.detected[0].seen, std::vector<std::string>{"easyanticheat service (running)"});
}

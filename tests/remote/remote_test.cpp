/*
 * Exercises the phone remote from its address, firewall and page-file helpers up to the server
 * running inside the whole program. The helper tests hand simulated adapters, a simulated netsh or
 * an in-memory request to a function and compare the answer. The fixture tests drive one
 * RemoteState through start, configure and regenerate calls, checking the returned status against
 * real HTTP and WebSocket traffic on loopback. Those calls share the server, the saved settings
 * and the hub's token, so the steps inside a test depend on the ones before. The program tests do
 * the same through the backend's named commands, after pointing the state at loopback.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "client.hpp"
#include "harness.hpp"
#include "platform/network.hpp"
#include "remote/assets.hpp"
#include "remote/auth.hpp"
#include "remote/dispatch.hpp"
#include "remote/firewall.hpp"
#include "remote/hub.hpp"
#include "remote/lan.hpp"
#include "remote/mod.hpp"
#include "settings/mod.hpp"
#include "shell/app.hpp"
#include "support.hpp"

namespace {

using namespace bnk;
using nlohmann::json;

// ---- addresses ----

struct NetCase {
    const char* name;
    std::vector<std::tuple<std::uint32_t, std::array<std::uint8_t, 4>>> addresses;  // (if index, address)
    // Interface indexes that hold a default route; a private address on one of them is expected
    // ahead of the others.
    std::vector<std::uint32_t> routes;
    std::vector<std::string> want;
};

TEST(RemoteLan, AddressesComePrimaryPrivateThenLinkLocalOnce) {
    const std::vector<NetCase> cases = {
        {"default route first, virtual and disconnected after",
         {{7, {10, 0, 0, 5}}, {3, {192, 168, 1, 20}}, {9, {169, 254, 3, 4}}},
         {3},
         {"192.168.1.20", "10.0.0.5", "169.254.3.4"}},
        {"public default route left out",
         {{3, {203, 0, 113, 7}}, {4, {172, 20, 0, 2}}, {5, {192, 168, 0, 9}}},
         {3},
         {"172.20.0.2", "192.168.0.9"}},
        {"same private address on two adapters",
         {{1, {127, 0, 0, 1}}, {2, {10, 1, 1, 1}}, {3, {10, 1, 1, 1}}, {4, {172, 32, 0, 1}}},
         {},
         {"10.1.1.1"}},
    };
    for (const auto& c : cases) {
        // A new network for each case, so adapters and routes of one case cannot reach the next.
        platform::SimNetworkInfo net;
        for (const auto& [idx, a] : c.addresses) net.add_ipv4("if" + std::to_string(idx), idx, a[0], a[1], a[2], a[3]);
        for (auto r : c.routes) net.add_default_route(r);
        EXPECT_EQ(remote::lan_addresses(net), c.want) << c.name;
    }
    platform::SimNetworkInfo broken;
    // A usable address is added before the failure is set, so the empty result below comes from
    // the failure and not from an empty machine.
    broken.add_ipv4("Wi-Fi", 2, 192, 168, 1, 2);
    broken.set_failure("the adapter list cannot be read");
    EXPECT_TRUE(remote::lan_addresses(broken).empty());
}

// A request names this machine by one of its addresses, "localhost" or its host name
// (also as name.local), with the remote's port; any other name, a name that only ends
// like this one, or another port is not this machine.
TEST(RemoteLan, AHostNamesThisMachineByItsAddressesOrItsName) {
    platform::SimNetworkInfo net;
    net.add_ipv4("Wi-Fi", 2, 192, 168, 1, 20);
    // This adapter has no default route, yet its address must still count as this machine.
    net.add_ipv4("Docker", 3, 172, 17, 0, 1);
    struct Case {
        const char* host;
        bool ours;
    };
    const Case cases[] = {
        {"192.168.1.20:47100", true},      {"172.17.0.1:47100", true},         {"127.0.0.1:47100", true},
        {"127.1.2.3:47100", true},         {"[::1]:47100", true},              {"localhost:47100", true},
        {"Studio-PC:47100", true},         {"studio-pc.LOCAL:47100", true},    {"evil.example:47100", false},
        {"192.168.1.21:47100", false},     {"192.168.1.20:47101", false},      {"192.168.1.20", false},
        {"192.168.1.20:", false},          {"192.168.1.20:047100", false},     {"192.168.1.20:47100x", false},
        {"studio-pc.evil:47100", false},   {"xstudio-pc:47100", false},        {"studio-pc.local.evil:47100", false},
        {"[192.168.1.20]:47100", false},   {"::1:47100", false},               {"[::1]47100", false},
        {":47100", false},                 {"", false},                        {"0300.0250.1.20:47100", false},
    };
    for (const auto& c : cases) EXPECT_EQ(remote::names_this_machine(c.host, 47100, net, "studio-pc"), c.ours) << c.host;
    // On port 80 a browser leaves the port out.
    EXPECT_TRUE(remote::names_this_machine("192.168.1.20", 80, net, "studio-pc"));
    // Leaving the port out is allowed on 80, not required.
    EXPECT_TRUE(remote::names_this_machine("studio-pc:80", 80, net, "studio-pc"));
    // Without a host name only addresses and "localhost" name it.
    EXPECT_FALSE(remote::names_this_machine(":47100", 47100, net, ""));
    // The row before shows why the empty name needs a check: an empty host in ":47100" would
    // otherwise equal an empty machine name.
    EXPECT_TRUE(remote::names_this_machine("localhost:47100", 47100, net, ""));
    // An adapter list that cannot be read names no address but loopback.
    net.set_failure("the adapter list cannot be read");
    // The same host was accepted above with the same adapters, so only the failed read makes the
    // difference.
    EXPECT_FALSE(remote::names_this_machine("192.168.1.20:47100", 47100, net, "studio-pc"));
    EXPECT_TRUE(remote::names_this_machine("127.0.0.1:47100", 47100, net, "studio-pc"));
}

// The picture's side is the module count, margin included, times a whole number of pixels, the
// smallest that reaches 220. For version 1 that is 21 + 8 = 29 modules: 7 pixels each give 203,
// too small, and 8 give 232.
TEST(RemoteLan, QrSizeFollowsTheModuleRule) {
    // 21 modules (version 1): m = 8, 232 px; a full phone URL needs a larger version.
    struct Case {
        std::string text;
        // Zero means the exact size is not checked, only the range that holds for both texts.
        int px;
    };
    const std::string url = "http://192.168.1.20:47100/#t=" + std::string(64, 'a');
    for (const auto& c : {Case{"HELLO", 232}, Case{url, 0}}) {
        auto svg = remote::qr_svg(c.text);
        ASSERT_TRUE(svg);
        EXPECT_TRUE(svg->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>")) << *svg;
        EXPECT_NE(svg->find("shape-rendering=\"crispEdges\""), std::string::npos);
        EXPECT_NE(svg->find("fill=\"#0d1b2a\""), std::string::npos);
        const auto w = svg->find("width=\"");
        // The searched text is 7 characters long, so the substring starts at the first digit, and
        // stoi stops at the first character that is no digit.
        const int px = std::stoi(svg->substr(w + 7));
        if (c.px) {
            EXPECT_EQ(px, c.px);
        }
        EXPECT_GE(px, 220);
        // Rounding up to a whole module size overshoots by less than the module count, so the
        // bound holds for symbols of up to 57 modules with their margin.
        EXPECT_LT(px, 220 + 57);  // never more than one module step past 220
    }
    // The largest QR symbol holds 2953 bytes in byte mode, which lower-case letters need, so 5000
    // must give an error and not a cut-off code.
    EXPECT_FALSE(remote::qr_svg(std::string(5000, 'x')));
}

// ---- firewall ----

TEST(RemoteFirewall, PromptAnswersGiveTheirTexts) {
    // The space in the path makes the quoting of the program argument matter in the checks below.
    const std::string exe = "/opt/Brannock App/brannock";
    struct Case {
        remote::SimNetsh::Answer answer;
        // Matters only when the prompt is accepted; in the other answers netsh never gets to exit.
        std::uint32_t code;
        bool ok;
        std::string text;
    };
    const std::vector<Case> cases = {
        {remote::SimNetsh::Answer::Cancel, 0, false, "the administrator prompt was cancelled; no firewall rule was added"},
        {remote::SimNetsh::Answer::Accept, 1, false, "netsh exited with code 1; the rule may already exist or was refused"},
        {remote::SimNetsh::Answer::StartFails, 0, false,
         "could not start netsh elevated: The system cannot find the file specified. (os error 2)"},
        {remote::SimNetsh::Answer::Accept, 0, true,
         "Firewall rule \"Brannock Remote\" added: inbound TCP 47100 for /opt/Brannock App/brannock"},
    };
    for (const auto& c : cases) {
        remote::SimNetsh netsh;
        netsh.set_answer(c.answer);
        netsh.set_exit_code(c.code);
        auto r = remote::add_firewall_rule_with(netsh, exe, 47100);
        EXPECT_EQ(r.has_value(), c.ok);
        // Success and failure both carry a text for the user, so one comparison covers the two
        // sides of the result.
        EXPECT_EQ(r ? *r : r.error(), c.text);
        // A run is recorded only once the prompt is accepted. An exit code of 1 still counts as a
        // run, while a cancelled prompt or a failed start leaves the list empty.
        EXPECT_EQ(netsh.runs().size(), c.answer == remote::SimNetsh::Answer::Accept ? 1u : 0u);
    }
    remote::SimNetsh netsh;
    ASSERT_TRUE(remote::add_firewall_rule_with(netsh, exe, 47100));
    // One element per argument. The rule name and the program path carry their quotes inside the
    // argument, which keeps their spaces from splitting them.
    const std::vector<std::string> want = {"advfirewall", "firewall", "add", "rule", "name=\"Brannock Remote\"",
                                           "dir=in", "action=allow", "program=\"/opt/Brannock App/brannock\"",
                                           "protocol=TCP", "localport=47100"};
    EXPECT_EQ(netsh.runs().at(0), want);
    // On Linux nothing is changed, and the answer says so with the port to allow.
    auto linux_answer = remote::add_remote_firewall_rule(nullptr, exe, 47200);
    ASSERT_FALSE(linux_answer);
    EXPECT_NE(linux_answer.error().find("no firewall rule is made"), std::string::npos);
    EXPECT_NE(linux_answer.error().find("TCP port 47200"), std::string::npos);
}

// ---- lifecycle ----

struct Remote : ::testing::Test {
    test::TempDir dir;
    // Shared with the state under test, so a snapshot taken here shows what the remote has saved.
    std::shared_ptr<settings::SettingsState> settings;
    std::shared_ptr<remote::RemoteState> state;
    std::uint16_t port = 0;

    // The order counts: the settings must hold the port and token before the state is made from
    // them, and the bind address must be loopback before any test starts the server.
    void SetUp() override {
        port = test::free_port();
        settings::Settings s;
        s.remoteEnabled = true;
        s.remotePort = port;
        // One character shorter than the 64-character tokens used elsewhere in these tests, so the
        // state has to replace it with a fresh one.
        s.remoteToken = std::string(63, 'a');
        settings = std::make_shared<settings::SettingsState>(dir.path() / "settings.json", s);
        auto ctx = std::make_shared<remote::ApiContext>();
        ctx->version = "1.2.3";
        state = remote::make_remote_state(ctx, settings, nullptr);
        // The zero is not the port that gets used: the server listens on the one in the settings,
        // as the first test checks.
        state->bind_address = remote::SocketAddr::v4(127, 0, 0, 1, 0);
    }
    // Runs after a failed ASSERT too, so no server outlives its test. It may find the server
    // already stopped, as after a test that ends with the remote disabled.
    void TearDown() override { remote::stop_api_server(*state); }
};

TEST_F(Remote, StartsRestartsOnANewPortAndStopsWithItsSettings) {
    // A malformed saved token was replaced; the fresh one is saved on the first start.
    EXPECT_TRUE(remote::token_well_formed(state->hub->token()));
    // Making the state does not write the new token yet; the settings keep the malformed one until
    // the start.
    EXPECT_NE(settings->snapshot().remoteToken, state->hub->token());
    auto st = remote::start_remote_server(*state);
    ASSERT_TRUE(st.running) << st.bindError.value_or("");
    EXPECT_EQ(st.port, port);
    EXPECT_EQ(settings->snapshot().remoteToken, state->hub->token());
    EXPECT_EQ(test::http_request(port, "GET", "/api/ping").status, 200u);

    // Same settings again: the same server, nothing restarted.
    auto* before = state->server.get();
    EXPECT_TRUE(remote::start_remote_server(*state).running);
    // The same object proves that no restart took place; a running status alone would also fit a
    // quick stop and start.
    EXPECT_EQ(state->server.get(), before);

    // A connected phone is dropped by a port change.
    test::WsClient phone;
    ASSERT_TRUE(phone.connect(port, "/ws?token=" + state->hub->token()));
    const auto moved = test::free_port();
    // The arguments are enabled, port and pairing, and nullopt leaves that setting as it is. Here
    // only the port changes.
    auto r = remote::remote_configure(*state, std::nullopt, moved, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->running);
    EXPECT_EQ(r->port, moved);
    // The close is noticed only by reading, so the client reads for up to 50 times 100 ms, about 5
    // seconds, before the check.
    for (int i = 0; i < 50 && !phone.closed(); ++i) phone.read(std::chrono::milliseconds(100));
    EXPECT_TRUE(phone.closed());
    // Status 0 stands for no HTTP reply at all: nothing listens on the old port any more.
    EXPECT_EQ(test::http_request(port, "GET", "/api/ping").status, 0u);
    EXPECT_EQ(test::http_request(moved, "GET", "/api/ping").status, 200u);

    // A port another program holds: stopped, with the listen error; not back on the old port.
    auto holder = remote::spawn_api_server(remote::SocketAddr::v4(127, 0, 0, 1, port),
                                           std::make_shared<remote::Router>(), "other");
    ASSERT_TRUE(holder);
    r = remote::remote_configure(*state, std::nullopt, port, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->running);
    ASSERT_TRUE(r->bindError);
    EXPECT_TRUE(r->bindError->starts_with("Could not listen on 127.0.0.1:" + std::to_string(port) + ": "))
        << *r->bindError;
    EXPECT_EQ(test::http_request(moved, "GET", "/api/ping").status, 0u);
    (*holder)->shutdown();

    // Bad input changes nothing.
    auto low = remote::remote_configure(*state, false, std::uint16_t{80}, std::nullopt);
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error(), "remotePort must be between 1024 and 65535");
    EXPECT_TRUE(settings->snapshot().remoteEnabled);

    // Disabled: stopped, and the earlier bind error is still shown.
    r = remote::remote_configure(*state, false, std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->running);
    EXPECT_FALSE(r->enabled);
    EXPECT_TRUE(r->bindError);
    EXPECT_TRUE(r->urls.empty());
}

// A restart on a new port lets the calls running on the old server finish (within the
// stop's grace) and answers them; meanwhile the remote's status can still be read.
TEST_F(Remote, ARestartLetsRunningCallsFinishAndTheStatusReadsMeanwhile) {
    // Longer than the waits below, so the grace cannot run out and cut the held call off before
    // the test releases it.
    state->limits.stop_grace = std::chrono::seconds(60);
    std::mutex m;
    std::condition_variable cv;
    bool started = false, go = false;
    // The handler keeps references to this test's locals, so the call it serves must end before
    // the test returns. It reports that it has started, then blocks until "go" is set.
    remote::set_action_handler("lights.govee.discover", [&](const std::shared_ptr<remote::ApiHub>&,
                                                             const json&) -> remote::ApiResult {
        std::unique_lock lk(m);
        started = true;
        cv.notify_all();
        // Waiting releases the mutex, which lets the test take it to read "started" and later to
        // set "go".
        cv.wait(lk, [&] { return go; });
        return json{{"found", 0}};
    });
    ASSERT_TRUE(remote::start_remote_server(*state).running);
    auto call = std::async(std::launch::async, [&] {
        return test::http_request(port, "POST", "/api/cmd", R"({"cmd":"lights.govee.discover"})",
                                  {{"Authorization", "Bearer " + state->hub->token()}});
    });
    {
        std::unique_lock lk(m);
        // The restart must not begin until the call is inside the handler; otherwise the old
        // server could stop with nothing to wait for and the test would prove nothing.
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return started; }));
    }
    const auto moved = test::free_port();
    auto restart = std::async(std::launch::async, [&] { return remote::remote_configure(*state, std::nullopt, moved, std::nullopt); });
    // The old server waits for the call; the status does not wait for the old server.
    EXPECT_EQ(restart.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    auto status = std::async(std::launch::async, [&] { return remote::build_remote_status(*state); });
    // "go" is still false here, so a status that waited for the restart would hang until this
    // time-out.
    EXPECT_EQ(status.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    {
        std::lock_guard g(m);
        // Set under the mutex, so the change cannot slip in between the handler's check and its
        // wait and leave it asleep.
        go = true;
        cv.notify_all();
    }
    const auto answered = call.get();
    EXPECT_EQ(answered.status, 200u);
    EXPECT_EQ(json::parse(answered.body), (json{{"found", 0}}));
    auto r = restart.get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->running);
    EXPECT_EQ(r->port, moved);
    // Both the held call and the restart have been collected by now, so nothing is still running
    // in the handler.
    remote::clear_module_slots();
}

TEST_F(Remote, CodeAddressesAndQrOnlyWhileThePairingWindowIsOpen) {
    test::StepClock clock;
    // Pairing attempts are timed by this clock, which moves only when the test advances it, so no
    // real waiting is needed.
    state->hub->clock = &clock;
    auto st = remote::start_remote_server(*state);
    ASSERT_TRUE(st.running);
    EXPECT_FALSE(st.pairingCode);
    EXPECT_TRUE(st.urls.empty());
    EXPECT_FALSE(st.qrSvg);
    const json closed = json::parse(st.to_json());
    // The key stays in the JSON with a null value; it is not left out.
    EXPECT_EQ(closed["pairingCode"], nullptr);
    // Pairing is refused while no code is shown.
    EXPECT_NE(test::http_request(port, "POST", "/api/pair", R"({"code":"123456"})").status, 200u);

    clock.now += std::chrono::seconds(2);  // past the one-attempt-a-second limit
    auto open = remote::remote_configure(*state, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(open && open->pairingCode);
    auto paired = test::http_request(port, "POST", "/api/pair", json{{"code", *open->pairingCode}}.dump());
    ASSERT_EQ(paired.status, 200u) << paired.body;
    EXPECT_EQ(json::parse(paired.body)["token"], state->hub->token());

    // Every URL carries the lower-case token in the fragment; the QR encodes the first.
    auto again = remote::build_remote_status(*state);
    for (const auto& u : again.urls) EXPECT_TRUE(u.ends_with(":" + std::to_string(port) + "/#t=" + state->hub->token()));
    // The address list may be empty here, so the link and the QR are only required to be present
    // exactly when the list has an entry.
    EXPECT_EQ(again.primaryUrl.has_value(), !again.urls.empty());
    EXPECT_EQ(again.qrSvg.has_value(), !again.urls.empty());
    EXPECT_EQ(again.pairs, 1u);

    // A new token locks the old one out and counts from zero.
    const auto old_token = state->hub->token();
    auto regen = remote::remote_regenerate(*state);
    EXPECT_EQ(regen.pairs, 0u);
    EXPECT_NE(state->hub->token(), old_token);
    // The new token is saved at once, so the one that phones receive now still matches after a
    // later start.
    EXPECT_EQ(settings->snapshot().remoteToken, state->hub->token());
    EXPECT_EQ(test::http_request(port, "GET", "/api/state?token=" + old_token).status, 401u);

    auto hidden = remote::remote_configure(*state, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(hidden->pairingCode);
    EXPECT_TRUE(hidden->urls.empty());
}

// ---- the running program ----

TEST(RemoteCommands, TheRemoteRunsInTheProgramAndIsDrivenFromTheCard) {
    test::Backend backend;
    auto state = backend.app().try_state<remote::RemoteState>();
    ASSERT_TRUE(state);
    // Must come before the remote is enabled below, so that the server listens on loopback only.
    state->bind_address = remote::SocketAddr::v4(127, 0, 0, 1, 0);

    auto st = backend.call("remote_status");
    ASSERT_TRUE(st.ok) << st.text;
    EXPECT_EQ(st.value["running"], false);
    EXPECT_EQ(st.value["port"], 47100);
    EXPECT_EQ(st.value["lanIps"], json::array({"192.168.1.20"}));
    EXPECT_EQ(st.value["firewallRuleName"], "Brannock Remote");
    // Checked on the raw text because the parsed value loses the order of the keys: "enabled",
    // "running", "port" is not alphabetical.
    EXPECT_TRUE(st.text.starts_with(R"({"enabled":false,"running":false,"port":47100,"bindError":null,"lanIps":)"));

    // Bad input: the texts, nothing changed.
    auto low = backend.call("remote_configure", {{"enabled", true}, {"port", 80}});
    EXPECT_EQ(low.error(), "remotePort must be between 1024 and 65535");
    // 70000 does not fit in 16 bits. Cut down to them it would become 4464, a port in the allowed
    // range, so it has to be refused before any narrowing.
    EXPECT_FALSE(backend.call("remote_configure", {{"port", 70000}}).ok);
    EXPECT_FALSE(backend.call("remote_disconnect", {{"client", -1}}).ok);
    // The refused call with port 80 also asked for "enabled", and that part must not have been
    // applied either.
    EXPECT_EQ(backend.call("remote_status").value["enabled"], false);

    const auto p = test::free_port();
    auto on = backend.call("remote_configure", {{"enabled", true}, {"port", p}, {"pairing", true}});
    ASSERT_TRUE(on.ok) << on.text;
    EXPECT_EQ(on.value["running"], true);
    EXPECT_EQ(on.value["port"], p);
    const std::string token = state->hub->token();
    // The link names the simulated adapter's address, not the loopback address the server is bound
    // to.
    EXPECT_EQ(on.value["urls"], json::array({"http://192.168.1.20:" + std::to_string(p) + "/#t=" + token}));
    EXPECT_TRUE(on.value["qrSvg"].get<std::string>().starts_with("<?xml"));
    EXPECT_EQ(on.value["pairingCode"].get<std::string>().size(), 6u);

    // A phone connects and is listed; Disconnect drops it.
    test::WsClient phone;
    ASSERT_TRUE(phone.connect(p, "/ws?token=" + token, {{"User-Agent", "TestPhone"}}));
    json clients;
    // The client may be listed a little after its connect returns, so the status is polled, with a
    // short read between tries.
    for (int i = 0; i < 50; ++i) {
        clients = backend.call("remote_status").value["clients"];
        if (!clients.empty()) break;
        phone.read(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(clients.size(), 1u);
    const auto id = clients[0]["id"].get<std::uint64_t>();
    ASSERT_TRUE(backend.call("remote_disconnect", {{"client", id}}).ok);
    for (int i = 0; i < 50 && !phone.closed(); ++i) phone.read(std::chrono::milliseconds(100));
    EXPECT_TRUE(phone.closed());

    // The sim machine's firewall: the prompt, then the rule for the running port.
    auto fw = backend.call("remote_add_firewall_rule");
    ASSERT_TRUE(fw.ok) << fw.text;
    EXPECT_TRUE(fw.value.get<std::string>().starts_with("Firewall rule \"Brannock Remote\" added: inbound TCP " +
                                                         std::to_string(p) + " for "));

    auto off = backend.call("remote_configure", {{"enabled", false}});
    EXPECT_EQ(off.value["running"], false);
    EXPECT_EQ(off.value["urls"], json::array());
}

// A page of a name that some site points at this machine (DNS rebinding) names that name
// as its Host and its Origin: with a paired token or not, it gets nothing, not even the
// pairing. The addresses the remote hands out, and its host name, are answered.
TEST(RemoteCommands, TheRemoteAnswersOnlyRequestsForThisMachine) {
    test::Backend backend;
    auto state = backend.app().try_state<remote::RemoteState>();
    ASSERT_TRUE(state);
    state->bind_address = remote::SocketAddr::v4(127, 0, 0, 1, 0);
    const auto p = test::free_port();
    auto on = backend.call("remote_configure", {{"enabled", true}, {"port", p}, {"pairing", true}});
    ASSERT_TRUE(on.ok) << on.text;
    const std::string port = std::to_string(p);
    const std::string token = state->hub->token();
    // Each request goes to the same loopback port; only the host it claims to be for differs.
    struct Case {
        std::string host;
        unsigned status;
    };
    const Case cases[] = {
        {"evil.example:" + port, 403},
        {"192.168.1.21:" + port, 403},
        {"192.168.1.20:" + std::to_string(p + 1), 403},
        {"192.168.1.20:" + port, 200},  // the address in the phone's link
        {"127.0.0.1:" + port, 200},
        {remote::this_host_name() + ".local:" + port, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // The Origin matches the Host in every case, so a comparison of the two would pass. A
        // refusal must come from checking the Host against this machine.
        const test::Headers page{{"Host", c.host}, {"Origin", "http://" + c.host}};
        // A copy, so that "page" stays without a token for the pairing and ping requests below.
        auto h = page;
        h.emplace_back("Authorization", "Bearer " + token);
        const auto state_reply = test::http_request(p, "GET", "/api/state", {}, h);
        EXPECT_EQ(state_reply.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(json::parse(state_reply.body)["error"], "Brannock answers only requests for this computer's own addresses");
            EXPECT_EQ(test::http_request(p, "POST", "/api/pair", R"({"code":"000000"})", page).status, 403u);
            EXPECT_EQ(test::http_request(p, "GET", "/api/ping", {}, page).status, 403u);
        }
        test::WsClient w;
        unsigned refused = 0;
        // The socket carries the valid token in its query, so a refused connect is due to the host
        // alone.
        EXPECT_EQ(w.connect(p, "/ws?t=" + token, page, &refused), c.status == 200);
        if (c.status == 403) {
            EXPECT_EQ(refused, 403u);
        }
    }
    ASSERT_TRUE(backend.call("remote_configure", {{"enabled", false}}).ok);
}

}  // namespace

namespace {

using namespace bnk;

// Ordered by path like the built table; the cases below rely on the page shell being the third
// entry.
const remote::PhoneAsset kFiles[] = {
    {"assets/index-ab12.js", "console.log(1)"},
    {"icons/icon-192.png", "PNG"},
    {"index.html", "<!doctype html><div id=\"root\"></div>"},
};

// A stored path gets its file. An unknown path gets the page shell if its last part has no
// extension, as "/settings", and 404 if it has one. Matching respects case, a backslash counts as
// a slash, and ".." is not resolved. Only the hashed file under assets may be cached for long:
// 31536000 seconds are 365 days.
TEST(RemotePageFiles, FallbackServesStoredFilesTheShellOr404) {
    struct Case {
        std::string path;
        unsigned status;
        std::string body;
        std::string cache;
    };
    const std::vector<Case> cases = {
        {"/", 200, std::string(kFiles[2].bytes), "no-cache"},
        {"//", 200, std::string(kFiles[2].bytes), "no-cache"},
        {"/index.html", 200, std::string(kFiles[2].bytes), "no-cache"},
        {"/assets/index-ab12.js", 200, "console.log(1)", "public, max-age=31536000, immutable"},
        {"/settings", 200, std::string(kFiles[2].bytes), "no-cache"},
        {"/api/lights", 200, std::string(kFiles[2].bytes), "no-cache"},
        {"/icons/missing.png", 404, "not found", ""},
        {"/ICONS/ICON-192.PNG", 404, "not found", ""},
        {"/icons\\icon-192.png", 200, "PNG", "no-cache"},
        {"/icons/../index.html", 404, "not found", ""},
    };
    for (const auto& c : cases) {
        remote::HttpRequest req;
        // Even a POST gets the page files: the fallback goes by the path and not by the method.
        req.method = "POST";
        req.path = c.path;
        const auto r = remote::asset_fallback(kFiles, req);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        if (!c.cache.empty()) {
            // Counting to exactly one also catches a header that is sent twice.
            EXPECT_EQ(std::ranges::count(r.headers, std::pair<std::string, std::string>{"Cache-Control", c.cache}), 1)
                << c.path;
            EXPECT_EQ(std::ranges::count(r.headers, std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}), 1);
        }
    }
    // The extension is matched without regard to case, unlike the path. Two lines on, the dot
    // belongs to a directory, so the file counts as having no extension.
    EXPECT_EQ(remote::asset_content_type("a/B.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(remote::asset_content_type("x.webmanifest"), "application/manifest+json");
    EXPECT_EQ(remote::asset_content_type("dir.d/file"), "application/octet-stream");
    remote::HttpRequest req;
    req.path = "/";
    // With an empty table even "/" has no shell to give, and the answer is 503 with an explanation
    // instead of 404.
    const auto missing = remote::asset_fallback({}, req);
    EXPECT_EQ(missing.status, 503u);
    EXPECT_TRUE(missing.body.starts_with("Brannock Remote: the phone app bundle is missing from this build.\n"));
}

// The table the build stores: sorted, every file the page needs, and a shell that names
// exactly the hashed script and style sheet that are stored.
TEST(RemotePageFiles, TheBuiltPageIsStoredWhole) {
    const auto files = remote::PHONE_ASSETS;
    ASSERT_FALSE(files.empty());
    EXPECT_TRUE(std::ranges::is_sorted(files, {}, &remote::PhoneAsset::path));
    auto stored = [&](std::string_view path) { return std::ranges::find(files, path, &remote::PhoneAsset::path) != files.end(); };
    for (const char* path : {"index.html", "sw.js", "icons/favicon-32.png", "icons/apple-touch-icon.png", "icons/icon-192.png",
                             "icons/icon-512.png", "icons/icon-maskable-512.png"})
        EXPECT_TRUE(stored(path)) << path;
    std::vector<std::string_view> hashed;
    for (const auto& f : files)
        if (f.path.starts_with("assets/")) hashed.push_back(f.path);
    // One script and one style sheet. A third entry would mean that files of another build were
    // stored along with them.
    ASSERT_EQ(hashed.size(), 2u);
    remote::HttpRequest req;
    req.path = "/";
    const auto shell = remote::asset_fallback(files, req);
    ASSERT_EQ(shell.status, 200u);
    for (auto path : hashed) {
        EXPECT_TRUE(path.starts_with("assets/index-")) << path;
        // Both quotes are part of the search, so the shell must name the whole path as an absolute
        // one; a longer name that merely starts the same does not match.
        EXPECT_NE(shell.body.find("\"/" + std::string(path) + "\""), std::string::npos) << path;
    }
    const auto png = std::ranges::find(files, std::string_view("icons/icon-512.png"), &remote::PhoneAsset::path)->bytes;
    // The PNG signature holds a CR LF pair and a lone LF, so a text conversion while storing the
    // file would show here.
    EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
}

TEST(RemotePageFiles, ManifestCarriesTheTokenOnlyForItsHolder) {
    auto hub = remote::ApiHub::create(std::make_shared<remote::ApiContext>(), remote::new_access_token(), "remote");
    const std::string token = hub->token();
    // Asks for the manifest with the given query, or with none at all for nullopt, and returns the
    // start address after checking the content type.
    auto start_url = [&](std::optional<std::string> query) {
        remote::HttpRequest req;
        req.query = std::move(query);
        const auto r = remote::manifest_handler(*hub, req);
        EXPECT_EQ(r.content_type, "application/manifest+json");
        return nlohmann::json::parse(r.body)["start_url"].get<std::string>();
    };
    EXPECT_EQ(start_url("t=" + token), "/#t=" + token);
    EXPECT_EQ(start_url(std::nullopt), "/");
    // A wrong token is answered like a missing one, with a plain start address and no error.
    EXPECT_EQ(start_url("t=" + std::string(64, '0')), "/");
    remote::regenerate_hub_token(*hub);
    // The handler compares with the hub's current token, so a link from before the change no
    // longer gets a token into the manifest.
    EXPECT_EQ(start_url("t=" + token), "/");
}

}  // namespace

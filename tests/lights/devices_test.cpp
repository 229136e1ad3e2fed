// Hue and Govee against peers on this machine: pairing and its refusals, the sorted light
// list, the colour body, the output's rotation and memory, the Govee scan and commands.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "lights/actions.hpp"
#include "lights/devices.hpp"
#include "peers.hpp"
#include "platform/credentials.hpp"
#include "support/http_server.hpp"

namespace {

using namespace bnk;
using namespace bnk::lights;
using nlohmann::json;

// Each test gets its own temporary directory, simulated credential store and module, so settings
// or keys saved by one test cannot reach another. The backend is held separately so a test can
// read what was stored without going through the module.
struct Devices : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<platform::SimCredentialBackend> backend = std::make_shared<platform::SimCredentialBackend>();
    std::shared_ptr<LightsModule> m = std::make_shared<LightsModule>(
        dir.path() / "lights.json", LightsSettings{}, make_lights_network(), std::make_shared<platform::Credentials>(backend));
    // Running total of emitted events. Nothing resets it, so a test that checks it sees everything
    // since SetUp.
    int events = 0;
    void SetUp() override {
        m->emit = [this](std::string_view, const json&) { ++events; };
    }
};

TEST_F(Devices, HuePairingRefusesUntilTheButtonThenSortsAndDrivesLights) {
    int posts = 0;
    std::string known_key = "k-123";
    // The handler captures by reference, so changing posts or known_key during the test changes
    // the answers of the running bridge.
    test::HttpPeer bridge([&](const test::HttpRequest& r) -> std::pair<int, std::string> {
        if (r.method == "POST" && r.path == "/api") {
            // The first POST is answered with error type 101 and HTTP 200, so the refusal has to
            // be read from the body, not the status. Later POSTs hand out the key.
            if (++posts == 1) return {200, R"([{"error":{"type":101,"address":"","description":"link button not pressed"}}])"};
            return {200, R"([{"success":{"username":"k-123"}}])"};
        }
        // The list covers the awkward cases: ids out of order, a light without xy, one whose xy is
        // null, and an entry that is a number instead of an object.
        if (r.method == "GET" && r.path == "/api/" + known_key + "/lights")
            return {200, R"({"10":{"name":"Ten","state":{"xy":[0.1,0.2],"reachable":false}},"2":{"name":"Two","state":{"on":true}},
                          "1":{"name":"One","state":{"xy":null}},"x":5})"};
        if (r.method == "GET") return {200, R"([{"error":{"type":1,"description":"unauthorized user"}}])"};
        if (r.method == "PUT") return {200, R"([{"success":{}}])"};
        return {404, ""};
    });
    m->endpoints.hue_port = bridge.port();

    auto refused = lights_hue_pair_action(*m, "localhost");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Press the round link button on the Hue bridge, then pair again within 30 seconds");
    // A refused pairing must leave no trace: settings still equal the defaults and no file has
    // been written.
    EXPECT_EQ(m->settings_snapshot(), LightsSettings{});
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "lights.json"));
    EXPECT_EQ(bridge.requests()[0].body, R"({"devicetype":"brannock#pc"})");
    EXPECT_EQ(bridge.requests()[0].content_type, "application/json");

    auto paired = lights_hue_pair_action(*m, "localhost");
    ASSERT_TRUE(paired) << paired.error();
    const json& hue = paired->value["hue"];
    EXPECT_EQ(hue["bridge"], "127.0.0.1");
    EXPECT_EQ(hue["paired"], true);
    std::vector<std::string> ids;
    for (const auto& l : hue["lights"]) ids.push_back(l["id"]);
    // Numeric ids sort by value, so "2" comes before "10", which plain string order would reverse.
    // The non-numeric "x" goes last, and its malformed entry is still listed.
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "10", "x"}));
    EXPECT_EQ(hue["lights"][2]["reachable"], false);
    // The lights chosen by default are those whose state has an xy key. Light 1 counts although
    // its xy is null; light 2 has no xy and "x" has no state, so both are left out.
    EXPECT_EQ(m->settings_snapshot().lights.hue.lights, (std::vector<std::string>{"1", "10"}));
    // The key goes to the credential store and must not appear in the status text that callers
    // receive.
    EXPECT_EQ(paired->text().find("k-123"), std::string::npos);
    EXPECT_EQ(backend->stored(platform::secret_name::kHue), "k-123");
    // The total spans both attempts, the refused one and the successful one.
    EXPECT_EQ(events, 2);

    // The output: one request per command, in rotation, until every light has it.
    ASSERT_TRUE(set_lights_setting(*m, "lights.enabled", true));
    LightsOutput out(*m);
    const LightCommand red{1.0f, 255, 0, 0, 1};
    // Four sends of one command to two chosen lights give two PUTs: one for light 1, one for light
    // 10, then nothing, because both already hold that state.
    for (int i = 0; i < 4; ++i) out.send(red);
    std::vector<std::string> puts;
    // The bridge's log also holds the pairing POSTs and the light list GETs, so those are filtered
    // out.
    for (const auto& r : bridge.requests())
        if (r.method == "PUT") puts.push_back(r.path + " " + r.body);
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0], R"(/api/k-123/lights/1/state {"bri":254,"on":true,"transitiontime":1,"xy":[0.7006,0.2993]})");
    EXPECT_EQ(puts[1].substr(0, 26), "/api/k-123/lights/10/state");
    // Black has no chromaticity to compute, so xy falls back to a white point while the brightness
    // stays at full.
    EXPECT_EQ(hue_state_body({1.0f, 0, 0, 0, 1}), R"({"bri":254,"on":true,"transitiontime":1,"xy":[0.3227,0.329]})");
    // A brightness of 0.005 counts as off, and the body then carries neither bri nor xy.
    EXPECT_EQ(hue_state_body({0.005f, 255, 0, 0, 1}), R"({"on":false,"transitiontime":1})");

    // The bridge forgets the key: the refresh shows it, the list stays.
    known_key = "another";
    // The stored key no longer matches the path the bridge accepts, so the GET gets the
    // unauthorized error. The action still succeeds and reports the problem inside the status.
    auto refreshed = lights_hue_refresh_action(*m);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->value["hue"]["error"], "The bridge no longer knows Brannock: pair again");
    EXPECT_EQ(refreshed->value["hue"]["lights"].size(), 4u);
}

TEST_F(Devices, HueErrorsNeverCarryTheKey) {
    test::HttpPeer bridge([](const test::HttpRequest&) -> std::pair<int, std::string> { return {503, ""}; });
    m->endpoints.hue_port = bridge.port();
    // Address and key are passed in directly and nothing is saved, which is why the refresh below
    // still finds no paired bridge.
    auto r = hue_fetch_lights(*m, "127.0.0.1", "secret-key");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("secret-key"), std::string::npos);
    EXPECT_NE(r.error().find(": HTTP 503 Service Unavailable"), std::string::npos);
    EXPECT_EQ(lights_hue_refresh_action(*m).error(), "Pair a Hue bridge first");
    auto pair = lights_hue_pair_action(*m, "8.8.8.8");
    EXPECT_EQ(pair.error(), "8.8.8.8 is not on this PC or the local network");
}

// A device on the network decides how much it sends: past the cap the answer is refused
// whether or not it announced its length, and an answer within it arrives whole.
TEST(LightsHttp, AnswersPastTheCapAreRefused) {
    const auto net = make_lights_network();
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "with a length" : "without a length");
        test::TestServer server;
        // 5 MiB is over the 4 MiB cap and the 3 MiB body further down is under it. Without an
        // announced length, the excess can be noticed only while reading.
        server.set({.body = std::string(5u << 20, 'x'), .length = announced});
        auto big = net->http_json("GET", server.url("/api/config"), std::nullopt);
        ASSERT_FALSE(big);
        EXPECT_EQ(big.error(), server.url("/api/config") + ": the answer is larger than 4 MiB");
        server.set({.body = std::string(3u << 20, 'y'), .length = announced});
        auto fits = net->http_json("GET", server.url("/api/config"), std::nullopt);
        ASSERT_TRUE(fits) << fits.error();
        // A run of y's is not valid JSON, yet the call succeeds with the full size, so the body
        // comes back unparsed.
        EXPECT_EQ(fits->size(), 3u << 20);
    }
}

TEST_F(Devices, HueDiscoveryKeepsLanBridgesOnly) {
    EXPECT_FALSE(hue_discover_bridges(*m));  // nothing built in
    test::HttpPeer service([](const test::HttpRequest&) -> std::pair<int, std::string> {
        // The first bridge has an id but a public address and is dropped. The second has no id and
        // is kept with an empty one.
        return {200, R"([{"id":"a","internalipaddress":"8.8.8.8"},{"internalipaddress":"192.168.1.20"}])"};
    });
    // The service is the user's setting; plain http only to this machine.
    for (const char* refused : {"http://192.168.1.5/", "ftp://discovery.example/", "https://", "discovery.example"})
        EXPECT_EQ(set_lights_setting(*m, "lights.hue.discovery", refused).error(),
                  "lights.hue.discovery must be an https address (or null)")
            << refused;
    ASSERT_TRUE(set_lights_setting(*m, "lights.hue.discovery", "http://127.0.0.1:" + std::to_string(service.port()) + "/"));
    auto list = hue_discover_bridges(*m);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].id, "");
    EXPECT_EQ((*list)[0].ip, "192.168.1.20");
    // Choosing a bridge keeps the service.
    ASSERT_TRUE(set_lights_setting(*m, "lights.hue.bridge", "192.168.1.20"));
    EXPECT_TRUE(m->settings_snapshot().lights.hue.discovery);
    // Null clears the service, and discovery fails again as it did at the start.
    ASSERT_TRUE(set_lights_setting(*m, "lights.hue.discovery", nullptr));
    EXPECT_FALSE(hue_discover_bridges(*m));
}

TEST_F(Devices, GoveeScanMergesAndOutputSendsOnlyChanges) {
    test::UdpPeer lamp;
    // The lamp answers from its own thread because the discover action blocks while it listens.
    std::thread answer([&] {
        auto scan = lamp.receive(std::chrono::milliseconds(3000));
        ASSERT_TRUE(scan);
        EXPECT_EQ(scan->first, govee_scan_message());
        const auto reply = [&](const std::string& ip, const std::string& device) {
            // Replies go to the address the scan came from, so the lamp needs no fixed answer
            // port.
            lamp.send_to(scan->second,
                         R"({"msg":{"cmd":"scan","data":{"ip":")" + ip + R"(","device":")" + device + R"(","sku":"H6160"}}})");
        };
        reply("127.0.0.1", "AA:BB");
        reply("127.0.0.1", "AA:BB");                                  // the same lamp twice
        reply("8.8.8.8", "CC");                                       // off the LAN
        lamp.send_to(scan->second, R"({"msg":{"cmd":"status","data":{"ip":"10.0.0.3"}}})");  // not a scan answer
    });
    m->endpoints.govee_group = "127.0.0.1";
    m->endpoints.govee_scan_port = lamp.port();
    // Port 0 lets the system pick a free port, so the test does not depend on a particular one
    // being available.
    m->endpoints.govee_answer_port = 0;
    m->endpoints.govee_listen = std::chrono::milliseconds(400);
    // A device added by hand that never answers must survive the scan, so the merged list has two
    // entries.
    ASSERT_TRUE(set_lights_setting(*m, "lights.govee.devices.10.0.0.8", true));
    auto st = lights_govee_discover_action(*m);
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a
    // joinable std::thread terminates the process.
    answer.join();
    ASSERT_TRUE(st) << st.error();
    ASSERT_EQ(st->value["govee"].size(), 2u);
    // The two identical replies became one entry, and a newly found lamp starts disabled until the
    // user turns it on.
    EXPECT_EQ(st->value["govee"][1], (json{{"ip", "127.0.0.1"}, {"sku", "H6160"}, {"device", "AA:BB"}, {"enabled", false}}));
    EXPECT_EQ(st->value["goveeError"], nullptr);

    // Nobody answers: the status says how to switch LAN control on.
    auto none = lights_govee_discover_action(*m);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->value["goveeError"],
              "No Govee device answered. Turn on LAN Control for it in the Govee Home app, or add its IP address by hand.");

    // Left unread, that scan message would turn up in front of the commands compared below.
    lamp.drain(std::chrono::milliseconds(50));  // the second scan
    ASSERT_TRUE(set_lights_setting(*m, "lights.govee.devices.127.0.0.1", true));
    ASSERT_TRUE(set_lights_setting(*m, "lights.govee.devices.10.0.0.8", false));
    ASSERT_TRUE(set_lights_setting(*m, "lights.enabled", true));
    m->endpoints.govee_control_port = lamp.port();
    LightsOutput out(*m);
    // The first send has no remembered state, so it carries all three commands: turn on, colour,
    // then brightness, with 0.80 sent as 80.
    out.send({0.80f, 255, 179, 71, 1});
    EXPECT_EQ(lamp.drain(), (std::vector<std::string>{
                                R"({"msg":{"cmd":"turn","data":{"value":1}}})",
                                R"({"msg":{"cmd":"colorwc","data":{"color":{"b":71,"g":179,"r":255},"colorTemInKelvin":0}}})",
                                R"({"msg":{"cmd":"brightness","data":{"value":80}}})"}));
    out.send({0.80f, 255, 179, 71, 1});
    EXPECT_TRUE(lamp.drain(std::chrono::milliseconds(50)).empty());
    // Only the brightness differs from the last command, so neither the turn nor the colour
    // message is repeated.
    out.send({0.81f, 255, 179, 71, 1});
    EXPECT_EQ(lamp.drain(), (std::vector<std::string>{R"({"msg":{"cmd":"brightness","data":{"value":81}}})"}));
    // 0.005 is treated as off here too: a single turn message with value 0, and no brightness
    // message although that value changed.
    out.send({0.005f, 255, 179, 71, 1});
    EXPECT_EQ(lamp.drain(), (std::vector<std::string>{R"({"msg":{"cmd":"turn","data":{"value":0}}})"}));
}

}  // namespace

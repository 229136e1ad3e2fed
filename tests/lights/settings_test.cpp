// lights.json: normalisation, the value rules, the set-by-path operation's refusals
// (nothing changed) and the bridge key kept out of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <fstream>

#include "harness.hpp"
#include "lights/actions.hpp"
#include "lights/commands.hpp"
#include "lights/module.hpp"
#include "platform/credentials.hpp"
#include "settings_files/files.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace bnk;
using namespace bnk::lights;
using nlohmann::json;

// Returns the bytes as they are, with white space kept. A file that cannot be opened reads as an
// empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Each field starts out wrong in its own way, and one call has to mend them all. Numbers outside
// their range move to the nearest bound, except the input port, which goes back to its default;
// unreadable texts also become the default.
TEST(LightsSettings, NormaliseCorrectsEveryInvariantWithoutAMessage) {
    LightsSettings s;
    s.osc.rateHz = 1e30f * 1e30f;  // infinite
    s.reactive.rateHz = 1;
    for (int i = 0; i < 9; ++i) s.osc.targets.push_back({"127.0.0.1", static_cast<std::uint16_t>(9000 + i), true});
    // Two bad targets go in front of nine good ones. The bad ones are dropped before the list is
    // cut to 8, so eight good ones remain and the first has port 9000; cutting first would leave
    // only six.
    s.osc.targets.insert(s.osc.targets.begin(), {{"example.com", 9000, true}, {"127.0.0.1", 0, true}});
    s.osc.in.port = 80;
    s.lights.preset = "VoiceGlow";
    // Seven characters long like a real colour, but with a sign where a hex digit belongs, which a
    // lenient number parser would let through.
    s.lights.colour = "#+fb347";
    s.lights.brightness = 1.5f;
    s.lights.maxFlashHz = 0;
    // The address is public, so the whole record goes, key and lights included.
    s.lights.hue = {"8.8.8.8", "key", {"1"}};
    // A device without an address is dropped. One that is merely switched off stays.
    s.lights.govee.devices = {{"", "", "", true}, {"10.0.0.7", "", "", false}};
    s.normalise();
    EXPECT_EQ(s.osc.rateHz, 60.0f);
    EXPECT_EQ(s.reactive.rateHz, 10.0f);
    ASSERT_EQ(s.osc.targets.size(), 8u);
    EXPECT_EQ(s.osc.targets[0].port, 9000);
    EXPECT_EQ(s.osc.in.port, 9001);
    EXPECT_EQ(s.lights.preset, "voiceGlow");
    EXPECT_EQ(s.lights.colour, "#ffb347");
    EXPECT_EQ(s.lights.brightness, 1.0f);
    EXPECT_EQ(s.lights.maxFlashHz, 0.5f);
    EXPECT_EQ(s.lights.hue, HueSettings{});
    ASSERT_EQ(s.lights.govee.devices.size(), 1u);
    EXPECT_EQ(s.lights.govee.devices[0].ip, "10.0.0.7");

    // Values that are already valid must come out as they went in. The colour even keeps its
    // capitals here, while setting it by path stores small letters.
    LightsSettings keep;
    keep.lights.colour = "#FFB347";
    keep.lights.hue = {"192.168.1.2", "key", {"3"}};
    const LightsSettings before = keep;
    keep.normalise();
    EXPECT_EQ(keep, before);
}

TEST(LightsSettings, AddressRulesAndTargets) {
    struct Case {
        std::string text;
        std::string want;  // address text, or the error
    };
    // Blanks around the text and the case of localhost do not matter. Brackets are refused here,
    // as they belong only to the host:port form of a target.
    const Case cases[] = {
        {" LocalHost ", "127.0.0.1"},
        {"192.168.1.20", "192.168.1.20"},
        {"::ffff:192.168.0.5", "::ffff:192.168.0.5"},
        {"fe80::1", "fe80::1"},
        {"8.8.8.8", "8.8.8.8 is not on this PC or the local network"},
        {"0.0.0.0", "0.0.0.0 is not on this PC or the local network"},
        {"[::1]", "\"[::1]\" is not an IP address (use this PC's 127.0.0.1 or a LAN address)"},
        {"hue.local", "\"hue.local\" is not an IP address (use this PC's 127.0.0.1 or a LAN address)"},
    };
    for (const auto& c : cases) {
        auto a = parse_lan_address(c.text);
        EXPECT_EQ(a ? address_text(*a) : a.error(), c.want) << c.text;
    }
    // A plus sign before the port is accepted. An empty port, port 0 and one above 65535 each have
    // their own refusal. An object without a port gets 9000.
    const std::pair<json, std::string> targets[] = {
        {"127.0.0.1:9000", "127.0.0.1:9000"},
        {"[::1]:8000", "::1:8000"},
        {"127.0.0.1:+9000", "127.0.0.1:9000"},
        {"127.0.0.1", "\"127.0.0.1\" is not host:port"},
        {"127.0.0.1:", "\"\" is not a port"},
        {"127.0.0.1:0", "port 0 is not a port"},
        {"127.0.0.1:70000", "\"70000\" is not a port"},
        {"example.com:9000", "\"example.com\" is not an IP address (use this PC's 127.0.0.1 or a LAN address)"},
        {json{{"host", "192.168.1.5"}}, "192.168.1.5:9000"},
        {json{{"host", 5}}, "bad target: invalid type: integer `5`, expected a string"},
        {5, "a target is \"host:port\" or {host, port, enabled}"},
    };
    for (const auto& [v, want] : targets) {
        auto t = parse_osc_target(v);
        // Host and port are joined without brackets, which is why [::1]:8000 is expected as
        // ::1:8000.
        EXPECT_EQ(t ? t->host + ":" + std::to_string(t->port) : t.error(), want) << v.dump();
    }
    // A whole number is taken as an id and turned into its text. A negative or fractional number
    // and a boolean are refused.
    EXPECT_EQ(*parse_light_id(3), "3");
    for (const json& bad : {json(-1), json(3.5), json(true)})
        EXPECT_EQ(parse_light_id(bad).error(), "a light id is a string like \"3\"");
    EXPECT_EQ(require_number_in_range("osc.rateHz", 4, 5, 60).error(), "osc.rateHz must be between 5 and 60");
    // Bounds appear in the message without needless zeros: 0.5 and 8, not 8.0.
    EXPECT_EQ(require_number_in_range("x", 0.2, 0.5, 8).error(), "x must be between 0.5 and 8");
    // The bounds belong to the range, so 60 passes.
    EXPECT_EQ(*require_number_in_range("x", 60, 5, 60), 60.0);
}

TEST(LightsSettings, FileFormRoundTripsAndNeverHoldsTheKey) {
    LightsSettings s;
    s.osc.targets = {{"127.0.0.1", 9000, true}};
    s.lights.hue = {"192.168.1.2", "secret-key", {"1", "2"}};
    s.lights.govee.devices = {{"10.0.0.9", "H6160", "AA:BB", true}};
    // The plain JSON form does carry the key, or this comparison would fail. Only lights_file_text
    // leaves it out, so text meant for disk has to come from there.
    EXPECT_EQ(*LightsSettings::deserialize(LightsSettings::serialize(s)), s);
    const std::string text = lights_file_text(s);
    EXPECT_EQ(text.find("secret-key"), std::string::npos);
    EXPECT_NE(text.find("\"username\": null"), std::string::npos);
    EXPECT_NE(text.find("\"rateHz\": 30.0"), std::string::npos);
    // The stored float is widened to a double without rounding, so the JSON number is the float's
    // exact value and not 0.8.
    EXPECT_EQ(LightsSettings::serialize(s)["lights"]["brightness"].get<double>(), static_cast<double>(0.8f));
    // Reading is strict about types: 70000 does not fit a 16-bit port, and 1 is not a boolean.
    EXPECT_FALSE(LightsSettings::deserialize(json{{"osc", {{"in", {{"port", 70000}}}}}}));
    EXPECT_FALSE(LightsSettings::deserialize(json{{"lights", {{"enabled", 1}}}}));
}

// Declaration order matters: path needs dir, keys needs backend, and the module needs path and
// keys. Members are destroyed in reverse, so the module goes before the directory it writes to.
// The tests look into backend to see which secrets were really stored.
struct Fixture : ::testing::Test {
    test::TempDir dir;
    std::filesystem::path path = dir.path() / "lights.json";
    std::shared_ptr<platform::SimCredentialBackend> backend = std::make_shared<platform::SimCredentialBackend>();
    std::shared_ptr<platform::Credentials> keys = std::make_shared<platform::Credentials>(backend);
    std::shared_ptr<LightsModule> m =
        std::make_shared<LightsModule>(path, LightsSettings{}, make_lights_network(), keys);
    std::vector<std::string> events;
    void SetUp() override {
        // Keeps only the event names, which is enough to count announcements.
        m->emit = [this](std::string_view e, const json&) { events.emplace_back(e); };
    }
};

TEST_F(Fixture, SetRefusalsChangeNothing) {
    // Each pair holds a path with its value and the exact refusal. A single bad target refuses the
    // whole list, and null does not pass for false. lights.color is accepted as another spelling,
    // but its refusal names lights.colour.
    const std::pair<std::pair<std::string, json>, std::string> refusals[] = {
        {{"osc.in.port", 1023}, "osc.in.port must be between 1024 and 65535"},
        {{"osc.in.port", "9001"}, "osc.in.port must be a number"},
        {{"reactive.rateHz", 61}, "reactive.rateHz must be between 10 and 60"},
        {{"lights.enabled", 1}, "lights.enabled must be true or false"},
        {{"lights.enabled", nullptr}, "lights.enabled must be true or false"},
        {{"lights.colour", "#ffb34"}, "lights.colour must be \"#rrggbb\""},
        {{"lights.color", 16777215}, "lights.colour must be \"#rrggbb\""},
        {{"lights.preset", "VoiceGlow"}, "\"VoiceGlow\" is not a preset (voiceGlow, beatFlash, keyColours, muteRed)"},
        {{"lights.preset", 3}, "lights.preset must be a name"},
        {{"osc.targets", json::array({"127.0.0.1:9000", "8.8.8.8:9000"})}, "8.8.8.8 is not on this PC or the local network"},
        {{"osc.targets", "127.0.0.1:9000"}, "osc.targets must be a list like [\"127.0.0.1:9000\"]"},
        {{"osc.targets", json(std::vector<std::string>(9, "127.0.0.1:9000"))}, "at most 8 OSC targets"},
        {{"lights.hue.bridge", 5}, "lights.hue.bridge must be an IP address or null"},
        {{"lights.hue.lights", json::array({-1})}, "a light id is a string like \"3\""},
        {{"lights.govee.forget", 5}, "lights.govee.forget takes the device's IP address"},
        {{"lights.govee.devices.", true},
         "\"\" is not an IP address (use this PC's 127.0.0.1 or a LAN address)"},
        {{"lights.govee.devices.1.1.1.1", "yes"}, "lights.govee.devices.1.1.1.1 must be true or false"},
        {{"lights.Enabled", true}, "Unknown lights setting \"lights.Enabled\""},
        // As sent: a value just past a bound is refused even where the stored float would equal it.
        {{"reactive.rateHz", 60.0000001}, "reactive.rateHz must be between 10 and 60"},
        // The bridge key, a sub-record and the device list itself are no settings.
        {{"lights.hue.username", "k"}, "Unknown lights setting \"lights.hue.username\""},
        {{"osc.in", json::object()}, "Unknown lights setting \"osc.in\""},
        {{"lights.govee.devices", true}, "Unknown lights setting \"lights.govee.devices\""},
        {{"lights.enabled.x", true}, "Unknown lights setting \"lights.enabled.x\""},
    };
    for (const auto& [set, want] : refusals) {
        auto r = set_lights_setting(*m, set.first, set.second);
        ASSERT_FALSE(r) << set.first;
        EXPECT_EQ(r.error(), want) << set.first;
    }
    // Checked once after all refusals: settings still at their defaults, no file written and no
    // event sent.
    EXPECT_EQ(m->settings_snapshot(), LightsSettings{});
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(events.empty());
}

TEST_F(Fixture, SetSavesAppliesAnnouncesAndLogs) {
    // Has to come before the first change, so that the log lines looked for below are captured.
    test::capture_logs();
    // The fraction is cut off, not rounded: 8000.7 is stored as 8000.
    auto r = set_lights_setting(*m, "osc.in.port", 8000.7);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(m->settings_snapshot().osc.in.port, 8000);
    EXPECT_EQ(r->value["settings"]["osc"]["in"]["port"], 8000);
    ASSERT_TRUE(set_lights_setting(*m, "lights.color", "#FFB347"));
    EXPECT_EQ(m->settings_snapshot().lights.colour, "#ffb347");
    ASSERT_TRUE(set_lights_setting(*m, "lights.hue.lights", json::array({3, "4"})));
    EXPECT_EQ(m->settings_snapshot().lights.hue.lights, (std::vector<std::string>{"3", "4"}));
    // The address has dots of its own, so everything after the prefix is taken as the address.
    // Both calls together leave one entry, so the second changes the device and does not add
    // another.
    ASSERT_TRUE(set_lights_setting(*m, "lights.govee.devices.192.168.1.40", false));
    ASSERT_TRUE(set_lights_setting(*m, "lights.govee.devices.192.168.1.40", true));
    ASSERT_EQ(m->settings_snapshot().lights.govee.devices, (std::vector<GoveeDevice>{{"192.168.1.40", "", "", true}}));
    ASSERT_TRUE(set_lights_setting(*m, "lights.govee.forget", "192.168.1.40"));
    EXPECT_TRUE(m->settings_snapshot().lights.govee.devices.empty());
    ASSERT_TRUE(set_lights_setting(*m, "lights.brightness", 0.5));
    ASSERT_TRUE(set_lights_setting(*m, "lights.hue.bridge", "192.168.1.2"));
    // One event for each of the eight changes above.
    EXPECT_EQ(events.size(), 8u);
    const auto lines = test::logged_starting("lights: ");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "lights: lights.brightness = 0.5"), lines.end());
    // A bridge address is not written to the log; an ellipsis takes its place, while the
    // brightness appears as it is.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "lights: lights.hue.bridge = \u2026"), lines.end());
    auto file = LightsSettings::deserialize(json::parse(read_file(path)));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->osc.in.port, 8000);
}

TEST_F(Fixture, HueKeyLivesInTheCredentialStoreAndABridgeChangeForgetsIt) {
    LightsSettings s;
    s.lights.hue = {"192.168.1.2", "bridge-key-123", {"1"}};
    // One save splits the record: the key goes to the credential store, the rest to the file.
    ASSERT_TRUE(m->save_and_apply(s));
    EXPECT_EQ(backend->stored(platform::secret_name::kHue), "bridge-key-123");
    EXPECT_EQ(read_file(path).find("bridge-key-123"), std::string::npos);
    auto st = m->status();
    // Callers learn only whether a bridge is paired. The key appears neither as a field nor
    // anywhere in the text of the status.
    EXPECT_EQ(st.value["settings"]["lights"]["hue"]["paired"], true);
    EXPECT_FALSE(st.value["settings"]["lights"]["hue"].contains("username"));
    EXPECT_EQ(st.text().find("bridge-key-123"), std::string::npos);

    // Loading again finds the key in the store; a plain key left in an old file moves there.
    auto loaded = lights_load_state(path, keys);
    EXPECT_EQ(loaded->settings_snapshot().lights.hue.username, "bridge-key-123");
    clear_lights_module();

    // The same bridge written as localhost keeps the pairing; a new bridge drops key and lights.
    ASSERT_TRUE(set_lights_setting(*m, "lights.hue.bridge", "192.168.1.2"));
    EXPECT_TRUE(m->settings_snapshot().lights.hue.username);
    // A key is valid only for the bridge that issued it, and light ids are numbered by that
    // bridge, so another address must drop both, in the settings and in the store.
    auto moved = set_lights_setting(*m, "lights.hue.bridge", "192.168.1.3");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->value["hue"]["paired"], false);
    EXPECT_TRUE(m->settings_snapshot().lights.hue.lights.empty());
    EXPECT_EQ(backend->stored(platform::secret_name::kHue), std::nullopt);
}

TEST_F(Fixture, LoadKeepsTheReadableRestAndWarns) {
    test::capture_logs();
    {
        std::ofstream f(path);
        // Starts with a UTF-8 byte order mark, which must not stop the parser. Behind it are a
        // wrong type, a list with one good and one bad entry, a number out of range and an unknown
        // key.
        f << "\xEF\xBB\xBF" << R"({"osc": {"rateHz": "fast", "targets": [{"host": "127.0.0.1"}, {"host": 5}]},
                                  "lights": {"brightness": 2, "hue": {"bridge": 5, "username": "plain"}}, "extra": 1})";
    }
    // Without a credential store the key has nowhere to move, so it stays in the settings as read.
    auto loaded = lights_load_state(path, nullptr);
    clear_lights_module();
    const auto s = loaded->settings_snapshot();
    // An unreadable value falls back to its default alone; its neighbours are kept.
    EXPECT_EQ(s.osc.rateHz, 30.0f);
    ASSERT_EQ(s.osc.targets.size(), 1u);
    // 2 is a readable number, so it is moved to the upper bound and not listed among the dropped
    // entries.
    EXPECT_EQ(s.lights.brightness, 1.0f);
    // The key survives although the bridge beside it was unreadable.
    EXPECT_EQ(s.lights.hue.username, "plain");
    const auto warn = test::logged_starting(path.string());
    // One line for everything dropped and one for everything kept, each starting with the file's
    // path.
    ASSERT_EQ(warn.size(), 2u);
    const auto said = [&](std::string_view text) {
        return std::any_of(warn.begin(), warn.end(), [&](const std::string& w) { return w.find(text) != w.npos; });
    };
    EXPECT_TRUE(said("dropped unreadable entries: lights.hue.bridge, osc.rateHz, osc.targets[1]"));
    // The key this version does not know is kept, in the file rewritten with what was read too.
    EXPECT_TRUE(said("kept entries that this version does not know, as they are: extra"));
    std::ifstream in(path);
    const auto rewritten = nlohmann::json::parse(in);
    EXPECT_EQ(rewritten["extra"], 1);
    // The unreadable target is gone from the file as well, so the next load has nothing to report
    // about it.
    EXPECT_EQ(rewritten["osc"]["targets"].size(), 1u);
}

}  // namespace

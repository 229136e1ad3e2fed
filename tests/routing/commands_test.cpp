// The routing commands through the back end, as the front-end calls them.
#include <gtest/gtest.h>

#include <fstream>

#include "harness.hpp"
#include "platform/sim/sim_audio.hpp"

namespace bnk::test {
namespace {

using nlohmann::json;
namespace sim = platform::sim;

// The id that the capture target "brannock" resolves to, compared with both routing_set's answer
// and the snapshot's own "brannock" entry.
constexpr const char* kOwnMicId = "{0.0.1.00000000}.{sim-brannock-mic}";

// GoogleTest builds a new fixture, and so a new back end, for each test. The refusal cases count
// on this: they expect the rule list to be "[]" without clearing it first.
class RoutingCommands : public ::testing::Test {
protected:
    // The endpoints go in first because the streams below name them by id. Pid 500 is the app that
    // records and can be given a microphone; pid 501 plays and nothing else, so the sessions
    // snapshot must leave it out of the capture routes.
    RoutingCommands() {
        sim::add_standard_endpoints(be.sim_audio());
        be.sim_audio().add_process(500, "C:\\Discord\\Discord.exe");
        be.sim_audio().play(500, sim::sine_source(300, 0.2), "{0.0.1.00000000}.{sim-usb-mic}", {}, platform::Flow::Capture);
        be.sim_audio().play(501, sim::sine_source(300, 0.2), "{0.0.0.00000000}.{sim-speakers}");
    }
    Backend be;
};

TEST_F(RoutingCommands, SetGetAndRememberARoute) {
    auto got = be.call("routing_get", {{"pid", 500}, {"flow", "capture"}});
    ASSERT_TRUE(got.ok) << got.text;
    // Compared as text, so key order and the explicit nulls count too: an app without a route
    // answers "default" with no endpoint, not an error.
    EXPECT_EQ(got.text, R"({"endpointId":null,"endpointName":null,"target":"default"})");

    auto set = be.call("routing_set", {{"pid", 500}, {"flow", "capture"}, {"target", "brannock"}});
    ASSERT_TRUE(set.ok) << set.text;
    EXPECT_EQ(set.value["endpointId"], kOwnMicId);
    EXPECT_EQ(set.value["endpointName"], "Brannock Microphone (Brannock Virtual Audio)");
    EXPECT_EQ(set.value["target"], "brannock");

    auto rules = be.call("routing_rules");
    ASSERT_TRUE(rules.ok);
    ASSERT_EQ(rules.value.size(), 1u);
    // The rule is kept under the file name in lower case, taken from "C:\Discord\Discord.exe", and
    // not under the pid.
    EXPECT_EQ(rules.value[0]["exe"], "discord.exe");
    EXPECT_EQ(rules.value[0]["target"], "brannock");

    // A render route never touches the rules.
    ASSERT_TRUE(be.call("routing_set", {{"pid", 500}, {"flow", "render"}, {"target", "default"}}).ok);
    EXPECT_EQ(be.call("routing_rules").value.size(), 1u);

    // Forgetting goes by executable and ignores case: "DISCORD.exe" finds the rule kept as
    // "discord.exe". The answer is the list that remains.
    auto forgot = be.call("routing_forget", {{"exe", "DISCORD.exe"}});
    ASSERT_TRUE(forgot.ok);
    EXPECT_EQ(forgot.text, "[]");
    // The file is checked as well as the answer: with its last rule gone it still holds an empty
    // "apps" array, indented by two spaces and with no newline at the end.
    std::ifstream in(be.data_dir() / "routing.json");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "{\n  \"apps\": []\n}");
}

TEST_F(RoutingCommands, RefusesBadInputBeforeAnyChange) {
    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    // Each case breaks one thing. Flow names are case-sensitive, so "Capture" is refused, and pid
    // 0 is refused for reading as well as for setting.
    const std::vector<Case> cases{
        {"routing_set", {{"pid", 500}, {"flow", "Capture"}, {"target", "brannock"}},
         R"(unknown flow "Capture" (expected "capture" or "render"))"},
        {"routing_get", {{"pid", 500}, {"flow", "both"}}, R"(unknown flow "both" (expected "capture" or "render"))"},
        {"routing_set", {{"pid", 500}, {"flow", "capture"}, {"target", "nowhere"}},
         R"(no capture device with id or name "nowhere")"},
        {"routing_set", {{"pid", 0}, {"flow", "capture"}, {"target", "brannock"}},
         "process id 0 is the system sounds session; it cannot be routed"},
        {"routing_get", {{"pid", 0}, {"flow", "capture"}},
         "process id 0 is the system sounds session; it cannot be routed"},
        {"routing_set", {{"pid", 500}, {"flow", "capture"}}, "command routing_set missing required key target"},
    };
    for (const auto& c : cases) {
        auto r = be.call(c.command, c.args);
        EXPECT_FALSE(r.ok) << c.command;
        EXPECT_EQ(r.error(), c.error) << c.command;
    }
    // Four of the cases are routing_set calls, and none of them may leave a rule behind.
    EXPECT_EQ(be.call("routing_rules").text, "[]");
}

TEST_F(RoutingCommands, SessionsSnapshotWithAndWithoutThePolicy) {
    auto snap = be.call("routing_sessions");
    ASSERT_TRUE(snap.ok) << snap.text;
    const json& v = snap.value;
    // The twelve characters are {"sessions": in full. Order is checked on the raw text because a
    // parsed nlohmann::json object sorts its keys, which would put "brannock" first.
    EXPECT_EQ(snap.text.substr(0, 12), R"({"sessions":)");
    EXPECT_EQ(v["policy"], json({{"available", true}, {"variant", "win11"}, {"error", nullptr}}));
    EXPECT_EQ(v["brannock"]["id"], kOwnMicId);
    // Routes are keyed by the pid written as a string, since JSON object keys can't be numbers.
    EXPECT_EQ(v["routes"]["500"]["target"], "default");
    EXPECT_FALSE(v["routes"].contains("501"));  // plays only
    EXPECT_EQ(v["defaults"]["capture"]["name"], "Microphone (USB Audio Device)");
    EXPECT_EQ(v["vmics"].size(), 2u);
    EXPECT_EQ(v["vmics"][0]["target"], "vmic:stream");

    // With the policy failing, the snapshot must still succeed: the sessions stay listed, the
    // routes come back empty and the policy entry carries the error text.
    be.sim_audio().set_fault(sim::SimFault::AppPolicy, true);
    snap = be.call("routing_sessions");
    ASSERT_TRUE(snap.ok);
    EXPECT_FALSE(snap.value["policy"]["available"]);
    EXPECT_TRUE(snap.value["policy"]["error"].is_string());
    EXPECT_TRUE(snap.value["routes"].empty());
    EXPECT_FALSE(snap.value["sessions"].empty());

    // Without the policy interface nothing claims a route was made.
    auto set = be.call("routing_set", {{"pid", 500}, {"flow", "capture"}, {"target", "brannock"}});
    EXPECT_FALSE(set.ok);
    EXPECT_EQ(be.call("routing_clear_all").ok, false);
}

// An app routed to a virtual mic that is off would record silence: refused with the
// reason, and nothing is remembered; once the mic is on, the same route is made.
TEST_F(RoutingCommands, AVirtualMicThatIsOffIsRefusedUntilItIsOn) {
    auto off = be.call("routing_set", {{"pid", 500}, {"flow", "capture"}, {"target", "vmic:stream"}});
    ASSERT_FALSE(off.ok);
    EXPECT_EQ(off.error(), "The Stream Mic is off: turn it on under Virtual mics first");
    // A refusal must leave both halves as they were, the app's live route and the remembered
    // rules.
    EXPECT_EQ(be.call("routing_get", {{"pid", 500}, {"flow", "capture"}}).value["target"], "default");
    EXPECT_EQ(be.call("routing_rules").text, "[]");

    ASSERT_TRUE(be.call("vmics_set", {{"id", "stream"}, {"path", "enabled"}, {"value", true}}).ok);
    // The same call as the refused one, so the mic's switch is the only difference between the two
    // results.
    auto on = be.call("routing_set", {{"pid", 500}, {"flow", "capture"}, {"target", "vmic:stream"}});
    ASSERT_TRUE(on.ok) << on.error();
    EXPECT_EQ(on.value["target"], "vmic:stream");
}

// Every app's device choices go, also the speaker choices the mixer keeps for an app's
// next launch (its kept volume stays): a kept output would bring one back.
TEST_F(RoutingCommands, ClearAllUndoesEveryRouteAndRule) {
    // A second app, so that clearing has to cover a playback choice kept by the mixer as well as
    // pid 500's capture route.
    be.sim_audio().add_process(502, "C:\\Tools\\notes.exe");
    be.sim_audio().play(502, sim::sine_source(300, 0.2), "{0.0.0.00000000}.{sim-speakers}");
    ASSERT_TRUE(be.call("vmics_set", {{"id", "stream"}, {"path", "enabled"}, {"value", true}}).ok);
    ASSERT_TRUE(be.call("routing_set", {{"pid", 500}, {"flow", "capture"}, {"target", "vmic:stream"}}).ok);
    EXPECT_EQ(be.call("routing_rules").value[0]["target"], "vmic:stream");
    auto moved = be.call("mixer_set_app_output", {{"exe", "notes.exe"}, {"target", "{0.0.0.00000000}.{sim-headset}"}});
    ASSERT_TRUE(moved.ok) << moved.text;
    auto turned = be.call("mixer_set_app_volume", {{"exe", "notes.exe"}, {"volume", 0.5}});
    ASSERT_TRUE(turned.ok) << turned.text;
    // Reads mixer.json afresh on every call, so the same helper shows the entry before and after
    // clearing. An app missing from the file comes back as null.
    auto kept = [&] {
        std::ifstream in(be.data_dir() / "mixer.json");
        return nlohmann::json::parse(in, nullptr, false)["apps"]["notes.exe"];
    };
    // Needed for the last check to mean anything: the output must be on disk first, or a null
    // afterwards would prove nothing.
    ASSERT_EQ(kept()["output"], "{0.0.0.00000000}.{sim-headset}");

    auto cleared = be.call("routing_clear_all");
    ASSERT_TRUE(cleared.ok) << cleared.text;
    EXPECT_EQ(cleared.text, "null");
    EXPECT_EQ(be.call("routing_rules").text, "[]");
    EXPECT_EQ(be.call("routing_get", {{"pid", 500}, {"flow", "capture"}}).value["target"], "default");
    // The whole entry is compared: clearing sets "output" to null but keeps the entry, with its
    // volume still at 0.5.
    EXPECT_EQ(kept(), (json{{"output", nullptr}, {"volume", 0.5}}));
}

}  // namespace
}  // namespace bnk::test

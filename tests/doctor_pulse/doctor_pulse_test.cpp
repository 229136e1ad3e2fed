// The doctor on a real sound server: the endpoints in the path with the formats the
// server runs them at, and a check pass that notices the virtual mic's null sink going
// away and coming back.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "doctor/devices.hpp"
#include "doctor/pass.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"

namespace bnk::doctor {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;

// Gives each test its own client and two views of the server: pactl, run as a separate program,
// for the loaded modules, and the client's own endpoint scan for what the doctor sees.
class DoctorOnPulse : public test::DaemonSuite {
protected:
    void SetUp() override {
        BNK_REQUIRE_SERVER(daemon->failure);
        audio = client();
        ASSERT_TRUE(audio->connected());
    }

    // The index of the module that made the sink, or empty.
    static std::string module_of(std::string_view sink) {
        // Each line of the short list is tab-separated with the index first, so a line "7, tab,
        // module-null-sink, tab, sink_name=..." gives "7". Both the module's type and the sink's
        // name must be on the line.
        const std::string out = test::run_output("pactl --server=" + daemon->server + " list short modules");
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line))
            if (line.find("module-null-sink") != std::string::npos &&
                line.find("sink_name=" + std::string(sink)) != std::string::npos)
                return line.substr(0, line.find('\t'));
        return {};
    }

    bool has_render(std::string_view name) {
        auto scan = scan_endpoints(*audio);
        // A scan that fails counts as "not listed", so a caller waiting for the endpoint to appear
        // simply polls again.
        if (!scan) return false;
        for (const auto& e : *scan)
            if (e.flow == "render" && e.name == name) return true;
        return false;
    }

    std::shared_ptr<pulse::PulseAudioSystem> audio;
};

TEST_F(DoctorOnPulse, TheRowsCarryTheServersFormats) {
    ASSERT_TRUE(test::eventually([&] { return has_render(pulse::kMicFeedName); }));
    ConfiguredDevices c;
    c.mic = "Test Mic";
    c.virtualMicIn = std::string(pulse::kMicFeedName);
    c.monitor = "Test Output";
    // No endpoint carries this name: its row must still come, in its place, but without an
    // endpoint.
    c.speakersOut = "Not Here";
    auto rows = probe_devices(*audio, c);
    ASSERT_TRUE(rows) << rows.error();
    std::vector<std::string> roles;
    for (const auto& r : *rows) roles.push_back(r.role);
    // Guards the begin() + 5 and the fixed indices below, which would run past the end of a
    // shorter list.
    ASSERT_GE(roles.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(roles.begin(), roles.begin() + 5),
              (std::vector<std::string>{"mic", "virtualMicIn", "monitor", "speakersOut", "virtualMicOut"}));
    // Index 3 is left out because it is the device that does not exist. Index 4, virtualMicOut,
    // was never configured here, yet gets a row with an endpoint and a format.
    for (std::size_t i : {0u, 1u, 2u, 4u}) {
        ASSERT_TRUE((*rows)[i].endpoint) << roles[i];
        ASSERT_TRUE((*rows)[i].endpoint->format) << roles[i];
        EXPECT_EQ((*rows)[i].endpoint->format->sampleRate, 48000u) << roles[i];
        EXPECT_GT((*rows)[i].endpoint->format->channels, 0u) << roles[i];
    }
    EXPECT_FALSE((*rows)[3].endpoint);
    EXPECT_EQ((*rows)[4].name, pulse::kMicName);
}

TEST_F(DoctorOnPulse, APassNoticesTheVirtualMicsSinkGoneAndBack) {
    ASSERT_TRUE(test::eventually([&] { return has_render(pulse::kMicFeedName); }));
    // Starts with no records, so the history sizes below count only what this test's passes wrote.
    auto journal = std::make_shared<Journal>(std::nullopt, std::vector<RepairRecord>{});
    platform::SystemClock clock;
    PassLinks l;
    l.scan = [&] { return scan_endpoints(*audio); };
    l.configured = [] {
        return std::map<std::string, std::optional<std::string>>{{"output", std::string(pulse::kMicFeedName)}};
    };
    // The plan for this test: a configured device that is not listed is missing.
    l.plan = [](const PlanInputs& in) {
        std::vector<PlannedIssue> out;
        // Both at() and the later *want rely on the configured link above, which always fills in
        // "output".
        const auto& want = in.configured.at("output");
        const bool listed = std::any_of(in.endpoints.begin(), in.endpoints.end(),
                                        [&](const ScannedEndpoint& e) { return e.flow == "render" && e.name == *want; });
        if (!listed) {
            PlannedIssue p;
            p.step.kind = audiosetup::RepairKind::Missing;
            p.step.role = "output";
            p.key = "missing:output";
            p.summary = "The virtual mic output is missing.";
            p.message = "The virtual mic output \"" + *want + "\" is missing.";
            out.push_back(p);
        }
        return out;
    };
    CheckPass pass(journal, l, clock);
    // The baseline: with the sink present the plan is empty, so the issue found later comes from
    // the unloading alone.
    EXPECT_TRUE(pass.run(Trigger::Startup, false).issues.empty());

    // Looked up while the sink still exists, since the index is gone from the list afterwards.
    // Unloading by index takes away this one sink, where the module's name would match every null
    // sink on the server.
    const std::string module = module_of(pulse::kMicFeedSink);
    ASSERT_FALSE(module.empty());
    test::run_output("pactl --server=" + daemon->server + " unload-module " + module);
    // The pass scans once, so it must not run before the client's own view has lost the endpoint.
    ASSERT_TRUE(test::eventually([&] { return !has_render(pulse::kMicFeedName); }));
    auto s = pass.run(Trigger::DeviceChange, false);
    ASSERT_EQ(s.issues.size(), 1u);
    EXPECT_EQ(s.issues[0].kind, "missing");
    ASSERT_EQ(journal->history().size(), 1u);
    EXPECT_EQ(journal->history()[0].trigger, "deviceChange");
    pass.run(Trigger::Periodic, false);
    EXPECT_EQ(journal->history().size(), 1u);  // still missing: not journalled again

    // A new client of the sound server puts the program's null sinks back, as a restart does.
    auto again = client();
    ASSERT_TRUE(again->connected());
    ASSERT_TRUE(test::eventually([&] { return has_render(pulse::kMicFeedName); }));
    EXPECT_TRUE(pass.run(Trigger::DeviceChange, false).issues.empty());
    // The return clears the issue without adding a record: the single entry is still the one from
    // the sink's loss.
    EXPECT_EQ(journal->history().size(), 1u);
}

}  // namespace
}  // namespace bnk::doctor

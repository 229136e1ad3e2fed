// The simulated machine's test-only scenario: microphones and playing processes from a
// JSON file, refused as a whole when any entry is wrong.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/stream/stream_endpoint.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/sim/sim_scenario.hpp"
#include "platform/system_facts.hpp"
#include "platform_audio/sim_fixture.hpp"
#include "replay/wav.hpp"

namespace bnk::test {
namespace {

using platform::Flow;
namespace sim = platform::sim;

constexpr const char* kSpeakers = "{0.0.0.00000000}.{sim-speakers}";
constexpr const char* kUsbMic = "Microphone (USB Audio Device)";

class Scenario : public SimAudioTest {
protected:
    void SetUp() override {
        SimAudioTest::SetUp();
        sim::add_standard_endpoints(*audio);
        dir = std::filesystem::temp_directory_path() /
              ("bnk-scenario-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        SimAudioTest::TearDown();
    }

    // What one capture stream on the endpoint hears during `ms` of device time (mono).
    std::vector<float> capture(const std::string& name, int ms) {
        auto ep = engine::find_endpoint(*audio, Flow::Capture, name);
        EXPECT_TRUE(ep);
        auto s = engine::open_shared_stream(*audio, *ep, Flow::Capture, false, 10);
        EXPECT_TRUE(s);
        auto svc = s->client->capture_service();
        EXPECT_TRUE(s->client->start());
        std::vector<float> heard, buf(8192);
        for (int t = 0; t < ms; t += 10) {
            audio->advance(std::chrono::milliseconds(10));
            while (*(*svc)->next_packet_size() > 0) {
                auto p = (*svc)->get_buffer();
                const auto n = engine::convert_capture_format(s->format, p->data, p->frames, buf);
                heard.insert(heard.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
                (void)(*svc)->release_buffer(p->frames);
            }
        }
        (void)s->client->stop();
        return heard;
    }

    std::filesystem::path dir;
};

TEST_F(Scenario, MicrophoneFromWavAndProcessPlayingBursts) {
    std::vector<float> ramp(4800);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 100) * 0.005f;
    ASSERT_TRUE(replay::write_wav_file(dir / "voice.wav", 1, ramp));
    std::ofstream(dir / "s.json") << R"json({
        "microphones": [{"endpoint": "Microphone (USB Audio Device)", "wav": "voice.wav"}],
        "processes": [{"pid": 4100, "image": "C:\\Program Files\\Spotify\\Spotify.exe", "name": "Spotify",
                       "tone": {"frequency": 1000, "amplitude": 0.5, "onS": 0.1, "offS": 0.1}}]
    })json";
    ASSERT_TRUE(sim::load_scenario(*audio, dir / "s.json"));

    // The microphone plays the file, looped by default.
    const auto heard = capture(kUsbMic, 200);
    ASSERT_GE(heard.size(), 9000u);
    for (std::size_t i = 0; i < 9000; ++i) ASSERT_NEAR(heard[i], ramp[i % ramp.size()], 1e-4f) << i;  // 16-bit file

    // The process plays on the default output: 100 ms of tone, then 100 ms of rest.
    EXPECT_EQ(platform::exe_name_of_path(*audio->process_image_path(4100)), "spotify.exe");
    audio->clear_rendered(kSpeakers);
    audio->advance(std::chrono::milliseconds(200));
    const auto played = audio->rendered(kSpeakers);
    ASSERT_EQ(played.size(), 9600u * 2);
    float peak = 0.0f;
    std::size_t sounding = 0;
    for (std::size_t f = 0; f < 9600; ++f) {
        peak = std::max(peak, std::fabs(played[2 * f]));
        if (std::fabs(played[2 * f]) > 0.0f) ++sounding;
    }
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    EXPECT_NEAR(static_cast<double>(sounding), 4800.0, 100.0);  // half the time, whatever the phase
}

TEST_F(Scenario, ToneOnTheDefaultMicrophone) {
    ASSERT_TRUE(sim::apply_scenario(*audio, nlohmann::json::parse(R"({"microphones": [{"tone": {"frequency": 100, "amplitude": 0.3}}]})"), dir));
    const auto heard = capture(kUsbMic, 100);
    float peak = 0.0f;
    for (float v : heard) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 0.3f, 0.01f);
}

TEST_F(Scenario, GuestMicrophonesAreUsbCaptureEndpointsWithTheirSound) {
    ASSERT_TRUE(sim::apply_scenario(*audio, nlohmann::json::parse(R"({"guests": [
        {"name": "Guest Mic A", "clockPpm": 500, "tone": {"frequency": 300, "amplitude": 0.2}}, {"name": "Guest Mic B"}],
        "unplugged": [{"endpoint": "{0.0.1.00000000}.{sim-guest-2}", "returnAfterS": 3600}]})"), dir));
    float peak = 0.0f;
    for (float v : capture("Guest Mic A", 100)) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 0.2f, 0.01f);
    // The second is unplugged by its id until its time is up.
    EXPECT_FALSE(engine::find_endpoint(*audio, Flow::Capture, "Guest Mic B"));
}

// A Classic headset's three faces and an LE Audio one's two; an app records from the
// Classic one's microphone by its name.
TEST_F(Scenario, BluetoothHeadsetsAndAnAppRecordingFromOne) {
    ASSERT_TRUE(sim::apply_scenario(*audio, nlohmann::json::parse(R"json({
        "headsets": [{"model": "Buds", "kind": "classic"}, {"model": "Pods", "kind": "leAudio"}],
        "processes": [{"pid": 4200, "image": "/usr/bin/discord", "name": "Discord", "flow": "capture",
                       "endpoint": "Headset (Buds Hands-Free AG Audio)", "tone": {}}]})json"), dir));
    for (const auto& [flow, name] : std::vector<std::pair<Flow, std::string>>{
             {Flow::Render, "Headphones (Buds Stereo)"}, {Flow::Render, "Headset (Buds Hands-Free AG Audio)"},
             {Flow::Capture, "Headset (Buds Hands-Free AG Audio)"}, {Flow::Render, "Headphones (Pods LE Audio)"},
             {Flow::Capture, "Headset (Pods LE Audio)"}})
        EXPECT_TRUE(engine::find_endpoint(*audio, flow, name)) << name;
    EXPECT_TRUE(audio->process_image_path(4200));
}

TEST_F(Scenario, WindowsFactsForTheAntiCheatChecks) {
    ASSERT_TRUE(sim::apply_scenario(*audio, nlohmann::json::parse(R"json({"systemFacts": {
        "startOptions": " TESTSIGNING", "driverStore": "Published Name: oem1.inf\r\n",
        "services": {"vgk": true, "vgc": false}}})json"), dir));
    auto facts = sim::sim_system_facts();
    EXPECT_EQ(facts->start_options(), " TESTSIGNING");
    // The store's listing answers the sound-driver query only.
    EXPECT_EQ(facts->run_pnputil({"/enum-drivers", "/class", "MEDIA"}), "Published Name: oem1.inf\r\n");
    EXPECT_EQ(facts->run_pnputil({"/enum-drivers"}), std::nullopt);
    auto services = facts->query_services({"VGK", "vgc", "BEService"});
    ASSERT_TRUE(services);
    ASSERT_EQ(services->size(), 2u);
    EXPECT_EQ((*services)[0].name, "vgk");
    EXPECT_TRUE((*services)[0].running);
    EXPECT_FALSE((*services)[1].running);
    facts->set_script({});
}

TEST_F(Scenario, BadEntriesAreRefusedAndChangeNothing) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"mics": []})", "scenario: unknown key \"mics\""},
        {R"({"microphones": [{"tone": {"frequency": 100}, "wav": "a.wav"}]})", "microphone 1: give either \"wav\" or \"tone\""},
        {R"({"microphones": [{"endpoint": "Nope", "tone": {}}]})", "microphone 1: no capture endpoint \"Nope\""},
        {R"({"microphones": [{"wav": "missing.wav"}]})", "microphone 1: Could not read"},
        {R"({"microphones": [{"tone": {"amplitude": 2}}]})", "microphone 1 tone: \"amplitude\" must be between 0 and 1"},
        {R"({"guests": [{"tone": {}}]})", "guest 1: \"name\" must name the device"},
        {R"({"guests": [{"name": "G", "clockPpm": 9000}]})", "guest 1: \"clockPpm\" must be between -5000 and 5000"},
        {R"({"processes": [{"pid": 5, "tone": {}}]})", "process 1: \"image\" must name the executable"},
        {R"({"processes": [{"pid": 5, "image": "a", "tone": {}}, {"pid": 5, "image": "b", "tone": {}}]})",
         "process 2: pid 5 is used twice"},
        // The second entry is wrong: the first is not applied either.
        {R"({"processes": [{"pid": 6, "image": "a", "tone": {}}, {"pid": 7, "image": "b", "flow": "up", "tone": {}}]})",
         "process 2: \"flow\" is \"render\" or \"capture\""},
        {R"({"headsets": [{"kind": "classic"}]})", "headset 1: \"model\" must name the headset"},
        {R"({"headsets": [{"model": "M", "kind": "hfp"}]})", "headset 1: \"kind\" is \"classic\" or \"leAudio\""},
        {R"({"systemFacts": {"bootOptions": "x"}})", "systemFacts: unknown key \"bootOptions\""},
        {R"({"systemFacts": {"startOptions": 1}})", "systemFacts: \"startOptions\""},
        {R"({"systemFacts": {"services": {"vgk": "yes"}}})", "systemFacts: service \"vgk\" must be true or false"},
        {R"({"systemFacts": {"services": ["vgk"]}})", "systemFacts: \"services\" must map names"},
        // Good facts with a bad process: the facts are not applied either.
        {R"({"systemFacts": {"startOptions": " TESTSIGNING"}, "processes": [{"pid": 9, "tone": {}}]})",
         "process 1: \"image\" must name the executable"},
        // The headset is added for the process to find, and taken away when the process is refused.
        {R"({"headsets": [{"model": "Gone"}], "processes": [{"pid": 8, "image": "a", "flow": "capture",
            "endpoint": "Nope", "tone": {}}]})", "process 1: no capture endpoint \"Nope\""},
    };
    for (const auto& c : cases) {
        auto r = sim::apply_scenario(*audio, nlohmann::json::parse(c.json), dir);
        ASSERT_FALSE(r) << c.json;
        EXPECT_THAT(r.error(), ::testing::StartsWith(c.error)) << c.json;
    }
    EXPECT_FALSE(audio->process_image_path(6));
    EXPECT_EQ(sim::sim_system_facts()->script().startOptions, std::nullopt);
    EXPECT_FALSE(engine::find_endpoint(*audio, Flow::Capture, "Headset (Gone Hands-Free AG Audio)"));
    EXPECT_FALSE(sim::load_scenario(*audio, dir / "none.json"));
}

TEST(ScenarioEnv, TheEmbeddedMachineLoadsTheFileTheVariableNames) {
    const auto dir = std::filesystem::temp_directory_path() / ("bnk-scenario-env-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "s.json") << R"({"processes": [{"pid": 4321, "image": "/opt/game/Game.exe", "tone": {}}]})";
    ::setenv(std::string(sim::kScenarioEnv).c_str(), (dir / "s.json").c_str(), 1);
    {
        sim::SimPlatform machine(false);
        EXPECT_EQ(platform::exe_name_of_path(*machine.sim_audio().process_image_path(4321)), "game.exe");
    }
    ::unsetenv(std::string(sim::kScenarioEnv).c_str());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bnk::test

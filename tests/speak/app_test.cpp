// Type-to-speak in the application on the simulated machine: the commands, the events,
// and speech arriving on the virtual microphone.
#include <gmock/gmock.h>

#include <cmath>

#include "engine_core/engine_fixture.hpp"
#include "platform/sim/sim_voices.hpp"
#include "support/idle_wait.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;

// The engine setting takes the device's name, while the simulated audio is addressed by id. The
// feed id is the output whose samples arrive on the virtual microphone.
constexpr const char* kMic = "Microphone (USB Audio Device)";
constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";
constexpr const char* kFeedId = "{0.0.0.00000000}.{sim-brannock-mic-feed}";

class SpeakApp : public EngineOnSimVoices {
protected:
    nlohmann::json state() { return call("speak_state").value; }
    // Lets time run until the worker has taken `text` (the history has it from the
    // moment it is queued) and is idle again, with nothing waiting.
    void until_idle_after(const std::string& text) {
        // Looks at the events since they were last cleared, so clear them before saying a text;
        // otherwise an earlier job counts as this one's.
        const auto worked = [&] {
            for (const auto& e : backend->events())
                if (e.name == "speak:state" && e.value()["phase"] != "idle") return true;
            return false;
        };
        // The worker's first step is read before the state: a state taken between its taking
        // the text off the queue and that step reads idle with nothing queued.
        const bool done = eventually([&] {
            const bool began = worked();
            auto s = state();
            if (began && s["phase"] == "idle" && s["queued"] == 0 && !s["history"].empty() &&
                s["history"].back() == text)
                return true;
            run_for(50ms);
            return false;
        }, 60s);
        // FAIL leaves only this helper; the calling test goes on to its own checks.
        if (!done) FAIL() << "still speaking: " << state();
    }
};

TEST_F(SpeakApp, CommandsAnswerTheirRecords) {
    auto s = call("speak_state");
    ASSERT_TRUE(s.ok) << s.text;
    // Compared as text to fix the order of the fields as well as their values.
    EXPECT_TRUE(s.text.starts_with(
        R"({"phase":"idle","text":null,"progress":0.0,"durationSecs":0.0,"raw":false,"queued":0,"error":null,"history":[],"phrases":[)"))
        << s.text;
    EXPECT_EQ(s.value["phrases"].size(), 6u);
    EXPECT_EQ(s.value["chainRunning"], false);
    EXPECT_EQ(s.value["neural"], "off");

    auto settings = call("speak_settings");
    ASSERT_TRUE(settings.ok);
    EXPECT_EQ(settings.value["monitor"], 0.8);
    // Reading the settings must not create the file; the first accepted change does, further down.
    EXPECT_FALSE(std::filesystem::exists(backend->data_dir() / "speak.json"));

    struct Refusal {
        std::string command;
        nlohmann::json args;
        std::string error;  // substring
    };
    // One fault each: a blank text, no text at all, an unknown voice, a number out of range and a
    // value of the wrong type. The last is refused as a bad patch argument, before any range
    // check.
    const Refusal refusals[] = {
        {"speak_say", {{"text", "   "}}, "Type something to say first"},
        {"speak_say", {}, "text"},
        {"speak_say", {{"text", "hi"}, {"voice", "nobody"}}, "No installed voice called \"nobody\" (speak.voices lists them)"},
        {"speak_set", {{"patch", {{"rate", 9}}}}, "The speaking rate must be between 0.5 and 3"},
        {"speak_set", {{"patch", {{"rate", "fast"}}}}, "patch"},
    };
    for (const auto& r : refusals) {
        auto got = call(r.command, r.args);
        EXPECT_FALSE(got.ok) << r.command << " " << r.args;
        EXPECT_THAT(got.error(), ::testing::HasSubstr(r.error));
    }
    EXPECT_EQ(call("speak_settings").value, settings.value) << "refusals change nothing";

    // 3 is the upper limit and still allowed, and a blank voice is accepted, not looked up as a
    // name.
    auto set = call("speak_set", {{"patch", {{"rate", 3}, {"voice", "   "}}}});
    ASSERT_TRUE(set.ok) << set.text;
    EXPECT_EQ(set.value["rate"], 3.0);
    EXPECT_TRUE(std::filesystem::exists(backend->data_dir() / "speak.json"));

    auto voices = call("speak_voices", {{"refresh", true}});
    ASSERT_TRUE(voices.ok);
    EXPECT_EQ(voices.value["voices"].size(), 3u);
    EXPECT_TRUE(voices.value["error"].is_null());

    EXPECT_EQ(call("speak_stop").value, call("speak_state").value);
    // Hiding a box that was not opened is no error.
    EXPECT_TRUE(call("speak_box_hide").ok);
    auto open = call("speak_box_open");
    ASSERT_TRUE(open.ok) << open.text;
    // The window may appear some time after the command returns, so this is polled, whereas hiding
    // is expected at once.
    EXPECT_TRUE(eventually([&] { return backend->app().window("speak")->visible; }, 20s));
    EXPECT_TRUE(call("speak_box_hide").ok);
    EXPECT_FALSE(backend->app().window("speak")->visible);
}

TEST_F(SpeakApp, SpeechReachesTheVirtualMic) {
    // With a silent microphone, sound on the feed can come only from the speech.
    audio->set_source(kMicId, platform::sim::silence_source());
    ASSERT_TRUE(call("engine_set", {{"path", "inputDevice"}, {"value", kMic}}).ok);
    platform::sim::sim_voices()->set_seconds(1.0);
    // Speech starts the chain itself; raw speech passes around the voice effects.
    ASSERT_TRUE(call("engine_set", {{"path", "voice.enabled"}, {"value", true}}).ok);
    // Needed by until_idle_after, and by the phase list below, which should hold this job only.
    backend->clear_events();
    auto said = call("speak_say", {{"text", "hello"}, {"raw", true}});
    ASSERT_TRUE(said.ok) << said.text;
    until_idle_after("hello");
    EXPECT_TRUE(state()["error"].is_null()) << state();
    EXPECT_EQ(state()["chainRunning"], true);
    float peak = 0.0f;
    for (float v : audio->rendered(kFeedId)) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.4f) << "the speech is on the virtual mic";
    std::vector<std::string> phases;
    for (const auto& e : backend->events())
        if (e.name == "speak:state") {
            const std::string p = e.value()["phase"];
            // Several states can share a phase, for instance while progress moves, so repeats are
            // merged.
            if (phases.empty() || phases.back() != p) phases.push_back(p);
        }
    // Checks only that these four phases occurred; their order and any extra phase are left open.
    EXPECT_THAT(phases, ::testing::IsSupersetOf({"starting", "synthesizing", "speaking", "idle"}));
}

}  // namespace
}  // namespace bnk::test

// The stream and chat microphones on a real sound server: a private PulseAudio daemon,
// the engine fed from its test microphone, and each virtual microphone recorded with
// parecord. Without the daemon's package the case is skipped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

#include "engine/engine.hpp"
#include "harness.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"
#include "routing/mod.hpp"
#include "vmics/mod.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;

// The peak of a raw mono float recording after its first half second.
float recorded_peak(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<float> s;
    float v = 0.0f;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) s.push_back(v);
    float peak = 0.0f;
    for (std::size_t i = std::min<std::size_t>(s.size(), 24000); i < s.size(); ++i) peak = std::max(peak, std::fabs(s[i]));
    return s.size() > 48000 ? peak : -1.0f;
}

TEST(VmicsPulse, StreamAndChatCarryTheirOwnMixes) {
    Daemon daemon;
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    if (find_program("parecord").empty()) GTEST_SKIP() << "parecord is not installed (pulseaudio-utils)";
    TempDir home;
    HomeGuard guard{home.path()};
    pulse::PulseOptions o;
    o.server = daemon.server;
    auto audio = std::make_shared<pulse::PulseAudioSystem>(o);
    ASSERT_TRUE(audio->connected());
    // Created like the main microphone: a feed sink and a source over its monitor.
    const std::string sources = run_output("LC_ALL=C pactl list short sources");
    for (auto name : {pulse::kStreamSource, pulse::kChatSource})
        ASSERT_NE(sources.find(std::string(name)), std::string::npos) << sources;

    auto plat = std::make_shared<PulsePlatform>(audio);
    engine::EngineParams params;
    params.inputDevice = "Test Mic";
    params.outputDevice = std::string(pulse::kMicFeedName);
    auto engine = engine::EngineShared::create(plat, params);
    auto routing = std::make_shared<routing::RoutingState>(plat, std::nullopt, std::vector<routing::AppRule>{});
    auto s = vmics::vmics_load_state(engine, routing, home.path() / "vmics.json");
    ASSERT_TRUE(vmics::set_vmic_value(*s, "stream", "enabled", true));
    ASSERT_TRUE(vmics::set_vmic_value(*s, "stream", "voice", "raw"));
    ASSERT_TRUE(vmics::set_vmic_value(*s, "chat", "enabled", true));
    ASSERT_TRUE(vmics::set_vmic_value(*s, "chat", "voice", "off"));

    TonePlayer tone(daemon, kToneSink, 8.0);
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started.has_value()) << started.error();
    const auto st = vmics::build_vmics_state(*s);
    EXPECT_TRUE(st.outputs[1].running) << st.outputs[1].error.value_or("");
    EXPECT_TRUE(st.outputs[2].running) << st.outputs[2].error.value_or("");
    std::this_thread::sleep_for(2500ms);  // past the tone's silence and the sinks' warm-up

    auto record = [&](std::string_view source) {
        const std::string file = (home.path() / (std::string(source) + ".raw")).string();
        const pid_t p = spawn({find_program("parecord"), "--device=" + std::string(source), "--raw",
                               "--format=float32le", "--rate=48000", "--channels=1", "--latency-msec=20", file});
        return std::pair{p, file};
    };
    auto [sp, sfile] = record(pulse::kStreamSource);
    auto [cp, cfile] = record(pulse::kChatSource);
    std::this_thread::sleep_for(2000ms);  // the audio to compare
    stop(sp);
    stop(cp);
    engine::stop_engine(*engine);
    const float stream_peak = recorded_peak(sfile);
    const float chat_peak = recorded_peak(cfile);
    EXPECT_GT(stream_peak, 0.1f) << "the stream mic should carry the raw voice";
    EXPECT_GE(chat_peak, 0.0f) << "nothing was recorded from the chat mic";
    EXPECT_LT(chat_peak, 0.01f) << "the chat mic's voice is off";
}

}  // namespace
}  // namespace bnk::test

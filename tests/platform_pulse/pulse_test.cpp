// The PulseAudio backend against a private PulseAudio daemon with null sinks only: its
// own runtime folder and socket, started here and stopped at the end. Without the
// daemon's package every case is skipped with the reason.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio.hpp"
#include "platform/change_watch.hpp"
#include "platform/devices.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"
#include "platform_pulse/stereo_take.hpp"
#include "platform_pulse/streams.hpp"

namespace bnk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Flow;
using platform::WaveFormat;
namespace pulse = platform::pulse;
namespace sf = platform::stream_flags;

constexpr const char* kTestMic = "Test Mic";
constexpr const char* kTestOutput = "Test Output";
constexpr const char* kToneSinkName = "Test Tone Sink";


using PulseBackend = BackendSuite<ServerKind::PulseAudio>;

// The rates of this client's meter recordings, as the server lists them, sorted.
std::vector<int> meter_rates() {
    const std::string all = run_output("LC_ALL=C pactl list source-outputs");
    std::vector<int> rates;
    for (std::size_t at = 0; (at = all.find("Source Output #", at)) != std::string::npos;) {
        const std::size_t end = std::min(all.find("Source Output #", at + 1), all.size());
        const std::string one = all.substr(at, end - at);
        at = end;
        if (one.find("media.name = \"Peak meter\"") == std::string::npos) continue;
        const auto format_at = one.find("Sample Specification: float32le 1ch ");
        if (format_at != std::string::npos) rates.push_back(std::atoi(one.c_str() + format_at + 36));
    }
    std::sort(rates.begin(), rates.end());
    return rates;
}


TEST_F(PulseBackend, ListsDevicesAndTheProductsVirtualEndpoints) {
    EXPECT_TRUE(audio->created_virtual_endpoints());
    EXPECT_THAT(names(Flow::Render),
                ::testing::IsSupersetOf({std::string(kTestOutput), std::string(kToneSinkName),
                                         std::string(pulse::kSpeakersName), std::string(pulse::kMicFeedName)}));
    const auto captures = names(Flow::Capture);
    EXPECT_THAT(captures, ::testing::IsSupersetOf({std::string(kTestMic), std::string(pulse::kMicName),
                                                   std::string(pulse::kSpeakersReturnName)}));
    for (auto& n : captures) EXPECT_FALSE(n.starts_with("Monitor of")) << n;

    // Ids are stable: the flow prefix and the server's device name; a lookup by id finds it again.
    auto mic = endpoint(Flow::Capture, std::string(pulse::kMicName));
    ASSERT_TRUE(mic);
    EXPECT_EQ(*mic->id(), "{0.0.1.00000000}.{brannock_mic}");
    auto again = enumerator->device(*mic->id());
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value()->properties()->friendly_name, std::string(pulse::kMicName));
    auto props = *mic->properties();
    EXPECT_EQ(props.device_desc, "Brannock Microphone");
    EXPECT_EQ(props.interface_name, "Brannock Virtual Audio");
    EXPECT_EQ(props.enumerator_name, "ROOT");
    EXPECT_FALSE(enumerator->device("{0.0.0.00000000}.{no_such_sink}"));

    // Default roles follow the server's default sink and source.
    auto sys = audio->system_endpoint_policy();
    auto out = endpoint(Flow::Render, kTestOutput);
    ASSERT_TRUE(out);
    ASSERT_TRUE((*sys)->set_default_endpoint(*out->id(), platform::Role::Console));
    for (auto role : {platform::Role::Console, platform::Role::Communications})
        EXPECT_EQ(*(*enumerator->default_endpoint(Flow::Render, role))->id(), *out->id());
    auto mix = (*out->activate_client())->mix_format();
    ASSERT_TRUE(mix);
    EXPECT_EQ(mix->sample_rate, 48000u);
    EXPECT_EQ(mix->channels, 2);
    EXPECT_TRUE(mix->is_float());
}

TEST_F(PulseBackend, ToneGoesFromACaptureThroughARenderIntoTheVirtualMicrophone) {
    auto test_mic = endpoint(Flow::Capture, kTestMic);
    auto feed = endpoint(Flow::Render, std::string(pulse::kMicFeedName));
    auto vmic = endpoint(Flow::Capture, std::string(pulse::kMicName));
    ASSERT_TRUE(test_mic && feed && vmic);

    TonePlayer tone(*daemon);
    Stream in = open(*audio, *test_mic, true, 3 * 100000);   // the capture runner's three periods
    Stream out = open(*audio, *feed, false, 1 * 100000);     // the render thread's one period
    Stream check = open(*audio, *vmic, true, 3 * 100000);
    ASSERT_TRUE(in.capture && out.render && check.capture);
    // Reported latency: our queue plus the server's part, never less than asked for.
    EXPECT_GE(out.buffer, 480u);
    EXPECT_LE(out.buffer, 4800u);

    ASSERT_TRUE(out.client->start());
    ASSERT_TRUE(in.client->start());
    ASSERT_TRUE(check.client->start());

    Captured at_mic, at_vmic;
    std::uint64_t dropped = 0;
    const auto until = std::chrono::steady_clock::now() + 4200ms;
    while (std::chrono::steady_clock::now() < until) {
        in.event->wait(20ms);
        at_mic.drain(in, [&](std::span<const float> block) {
            auto pad = out.client->current_padding();
            ASSERT_TRUE(pad);
            const std::uint32_t room = out.buffer - *pad;
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(room, block.size()));
            dropped += block.size() - n;
            if (n == 0) return;
            auto buf = out.render->get_buffer(n);
            ASSERT_TRUE(buf) << buf.error().describe();
            std::memcpy(buf->data(), block.data(), n * sizeof(float));
            ASSERT_TRUE(out.render->release_buffer(n, 0));
        });
        at_vmic.drain(check);
    }
    auto t_mic = at_mic.onset(0.25f);
    auto t_vmic = at_vmic.onset(0.25f);
    ASSERT_TRUE(t_mic) << "no tone at the test microphone: " << at_mic.samples.size() << " samples, peak "
                       << at_mic.peak_after(0, at_mic.samples.size());
    ASSERT_TRUE(t_vmic) << "no tone at the virtual microphone";
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(*t_vmic - *t_mic);
    EXPECT_GE(latency.count(), 0);
    EXPECT_LE(latency.count(), 200) << "render to virtual microphone took too long";

    // The level arrives unchanged (peak 0.5; mono to stereo and back).
    const auto start = *at_vmic.first_above(0.25f) + 4800;
    ASSERT_GT(at_vmic.samples.size(), start + 9600);
    EXPECT_NEAR(at_vmic.peak_after(start, 9600), 0.5f, 0.03f);
    // A loaded machine may starve the copy loop for a moment and leave a hole: the level
    // is read from the fullest 200 ms stretch of the tone.
    double best = 0;
    for (std::size_t from = start; from + 9600 <= at_vmic.samples.size(); from += 480) {
        double sum = 0;
        for (std::size_t i = from; i < from + 9600; ++i) sum += at_vmic.samples[i] * at_vmic.samples[i];
        best = std::max(best, sum);
    }
    EXPECT_NEAR(std::sqrt(best / 9600), 0.5 / std::sqrt(2.0), 0.02);
    // The copy loop keeps up: most of the tone passes (a loaded machine may starve this
    // thread for a while; a render that stalls drops nearly all of it).
    EXPECT_LT(dropped, 48000u);
}

// A render stream kept full hands every frame on once and in order, also what it took
// beyond the server's room at the time (that waits for the server's next request), and
// leaves nothing behind: its sink's monitor hears a count that runs without a gap to the
// last frame written.
TEST_F(PulseBackend, ARenderStreamHandsOnEveryFrameOnceAndInOrder) {
    auto sink = endpoint(Flow::Render, kTestOutput);
    ASSERT_TRUE(sink);
    // Room for 300 ms: this test's own reader may be late on a busy machine.
    Stream heard = open(*audio, *sink, true, 3 * 1000000);
    Stream out = open(*audio, *sink, false, 1 * 100000);
    ASSERT_TRUE(heard.capture && out.render);
    // Frame i carries (i + 1) / 2^17, exact in a float through the server's mono to stereo
    // and back.
    constexpr std::uint32_t kFrames = 96000;
    const auto value = [](std::uint32_t i) { return static_cast<float>(i + 1) / 131072.0f; };
    std::uint32_t written = 0;
    const auto fill = [&] {
        auto pad = out.client->current_padding();
        ASSERT_TRUE(pad);
        const std::uint32_t n = std::min(out.buffer - std::min(*pad, out.buffer), kFrames - written);
        if (n == 0) return;
        auto buf = out.render->get_buffer(n);
        ASSERT_TRUE(buf) << buf.error().describe();
        auto* f = reinterpret_cast<float*>(buf->data());
        for (std::uint32_t k = 0; k < n; ++k) f[k] = value(written + k);
        ASSERT_TRUE(out.render->release_buffer(n, 0));
        written += n;
    };
    ASSERT_TRUE(heard.client->start());
    // The whole buffer at once, before the start, as the render thread primes a stream.
    fill();
    ASSERT_GT(written, 0u);
    ASSERT_TRUE(out.client->start());
    Captured r;
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
        out.event->wait(5ms);
        fill();
        heard.event->wait(5ms);
        r.drain(heard);
        if (written == kFrames && !r.samples.empty() && r.samples.back() == 0.0f &&
            std::find(r.samples.begin(), r.samples.end(), value(kFrames - 1)) != r.samples.end())
            break;
    }
    ASSERT_EQ(written, kFrames);
    // From the first frame heard (a sink waking from its idle sleep may miss the first
    // few), each is the next one, to the last written.
    auto it = std::find_if(r.samples.begin(), r.samples.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(it, r.samples.end()) << "nothing was heard";
    std::uint32_t next = static_cast<std::uint32_t>(std::lround(*it * 131072.0f)) - 1;
    ASSERT_LT(next, kFrames / 2) << "the count was heard only from frame " << next;
    for (; it != r.samples.end() && next < kFrames && *it == value(next); ++it) ++next;
    EXPECT_EQ(next, kFrames) << "the count ran to frame " << next << ", then came "
                             << (it == r.samples.end() ? -1.0f : *it * 131072.0f - 1.0f) << " ("
                             << r.discontinuities << " capture discontinuities)";
}

// A sink with nothing to play mixes long blocks (a null sink two seconds): a stream that
// joins it waits up to that long before the sink takes anything, and what it holds then
// says nothing of the pace it plays at. The stream reads as playing only while the
// server's timing has it moving, and it does play.
TEST_F(PulseBackend, ARenderStreamReadsPlayingOnlyOnceTheSinkTakesFromIt) {
    auto sink = endpoint(Flow::Render, kTestOutput);
    ASSERT_TRUE(sink);
    Stream out = open(*audio, *sink, false, 1 * 100000);
    ASSERT_TRUE(out.render);
    // Handed audio as it comes, as the render thread of a fed device is: the server's own
    // requests wake nothing, and it is asked to request seldom.
    out.render->wake_on_requests(false);
    const auto fill = [&] {
        auto pad = out.client->current_padding();
        ASSERT_TRUE(pad);
        const std::uint32_t n = out.buffer - std::min(*pad, out.buffer);
        if (n == 0) return;
        auto buf = out.render->get_buffer(n);
        ASSERT_TRUE(buf) << buf.error().describe();
        std::memset(buf->data(), 0, std::size_t{n} * sizeof(float));
        ASSERT_TRUE(out.render->release_buffer(n, 0));
    };
    fill();
    ASSERT_TRUE(out.client->start());
    // Where the stream read as playing at two polls, its position moved between them.
    struct Seen {
        bool playing;
        std::optional<double> position;
    };
    std::vector<Seen> seen;
    for (const auto end = std::chrono::steady_clock::now() + 4s; std::chrono::steady_clock::now() < end;) {
        out.event->wait(20ms);
        fill();
        seen.push_back({out.render->playing(), out.render->position()});
    }
    // (Each poll reckons on from the server's last report while that had it moving, so a
    // position that stands still to the frame is one the server has not moved.)
    std::size_t moving = 0, still = 0;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        const auto& a = seen[i - 1];
        const auto& b = seen[i];
        if (!a.playing || !b.playing || !a.position || !b.position) continue;
        ++(*b.position == *a.position ? still : moving);
    }
    EXPECT_EQ(still, 0u) << "read as playing with its position standing still (" << moving << " polls moving)";
    EXPECT_GT(moving, seen.size() / 4) << "the stream hardly played in 4 s";
}

// Two players on two sinks (each null sink warms up for two seconds, so one test
// watches the process loopback, the endpoint meters and a session's meter).
TEST_F(PulseBackend, ProcessLoopbackAndMetersFollowTwoPlayers) {
    const auto stereo = WaveFormat::extensible(2, 48000, 32, 32, 0x3, true);
    auto open_loop = [&](std::uint32_t pid, bool include_tree, bool pcm16 = false) {
        StereoTake t(*audio, pid, include_tree, pcm16);
        if (t.client) {
            EXPECT_TRUE(t.client->start());
        }
        return t;
    };

    // What the loopback client answers before any stream exists.
    {
        auto c = audio->activate_process_loopback(1, true);
        ASSERT_TRUE(c);
        EXPECT_EQ((*c)->mix_format().error().code, platform::audio_code::NotImplemented);
        EXPECT_EQ((*c)->initialize(platform::ShareMode::Exclusive, sf::Loopback, 1000000, 0, stereo).error().code,
                  platform::audio_code::ExclusiveModeNotAllowed);
        EXPECT_EQ((*c)->initialize(platform::ShareMode::Shared, sf::Loopback, 1000000, 0,
                                   WaveFormat::plain(2, 48000, 8, false))
                      .error()
                      .code,
                  platform::audio_code::UnsupportedFormat);
        EXPECT_EQ((*c)->start().error().code, platform::audio_code::NotInitialized);
    }

    // Started first, so the players' streams are picked up as they appear. The test
    // process is the parent of both players: its tree holds both.
    TonePlayer a(*daemon, kToneSink, 4.0, 1000.0, 0.5f, 200);  // 1 kHz, peak 0.5
    ASSERT_GT(a.pid, 0);
    a.steady();  // its stretches are checked
    StereoTake only_a = open_loop(static_cast<std::uint32_t>(a.pid), true);
    StereoTake all_but_a = open_loop(static_cast<std::uint32_t>(a.pid), false);
    StereoTake own_tree = open_loop(audio->own_pid(), true, true);  // in 16-bit samples
    ASSERT_TRUE(only_a.capture && all_but_a.capture && own_tree.capture);
    // Meters: a's sink, the microphone made from its monitor, and a sink nobody plays to.
    std::vector<std::shared_ptr<platform::EndpointVolume>> meters;
    for (auto& [flow, name] : {std::pair{Flow::Render, std::string(kToneSinkName)},
                               std::pair{Flow::Capture, std::string(kTestMic)},
                               std::pair{Flow::Render, std::string(pulse::kSpeakersName)}}) {
        auto ep = endpoint(flow, name);
        ASSERT_TRUE(ep) << name;
        meters.push_back(*ep->activate_endpoint_volume());
        ASSERT_TRUE(meters.back()->peak());  // opens the meter
    }
    float tone_meter = 0.0f, mic_meter = 0.0f, quiet_meter = 0.0f, session_meter = 0.0f;
    auto sessions = *endpoint(Flow::Render, kToneSinkName)->activate_session_manager();
    std::shared_ptr<platform::AudioSession> a_session;
    TonePlayer b(*daemon, "bnk_test_out", 4.0, 300.0, 0.2f);  // another process on another sink

    const auto until = std::chrono::steady_clock::now() + 4500ms;
    while (std::chrono::steady_clock::now() < until) {
        only_a.event->wait(20ms);
        for (auto* t : {&only_a, &all_but_a, &own_tree}) t->drain();
        // The latest reading of each meter once a's tone plays.
        if (!a_session)
            if (auto list = sessions->sessions())
                for (auto& one : *list)
                    if (*one->process_id() == static_cast<std::uint32_t>(a.pid)) a_session = one;
        // Read all along: the first reading opens the session's meter.
        const float session_now = a_session ? *a_session->peak() : 0.0f;
        if (only_a.settled(0.3f)) {
            session_meter = session_now;
            tone_meter = *meters[0]->peak();
            mic_meter = *meters[1]->peak();
            quiet_meter = std::max(quiet_meter, *meters[2]->peak());
        }
        // A sink's meter opens once a stream plays into it, so its first reading comes a
        // stretch after the tone's start.
        const bool metered = tone_meter > 0.3f && mic_meter > 0.3f && session_meter > 0.3f;
        if (metered && only_a.settled(0.3f) && all_but_a.settled(0.1f) && own_tree.settled(0.55f) &&
            only_a.after_onset(0.3f) >= 48000)
            break;
    }
    // One process: its tone at its level without gaps, the other's not in it (together
    // they reach 0.7).
    auto pa = only_a.settled(0.3f);
    ASSERT_TRUE(pa) << "no tone in the one-process loopback: " << only_a.left.size() << " samples";
    EXPECT_NEAR(pa->first, 0.5f, 0.05f);
    EXPECT_NEAR(pa->second, 0.5f / std::sqrt(2.0f), 0.03f);
    // A second of it, and none lost.
    EXPECT_GE(only_a.after_onset(0.3f), 48000u);
    EXPECT_EQ(only_a.quiet_stretches(0.3f, 0.25f), 0u);
    // Everything but that process: the other tone only.
    auto pb = all_but_a.settled(0.1f);
    ASSERT_TRUE(pb) << "no tone in the everything-else loopback: " << all_but_a.left.size() << " samples";
    EXPECT_NEAR(pb->first, 0.2f, 0.04f);
    // The whole tree of the test process: both players, mixed (in 16-bit samples).
    auto both = own_tree.settled(0.55f);
    ASSERT_TRUE(both) << "the tree's loopback does not hold both players";
    EXPECT_NEAR(both->first, 0.7f, 0.06f);

    // The meters read the peak of the last stretch: a's tone on its sink and on the
    // microphone made from it, nothing on the silent sink.
    EXPECT_NEAR(tone_meter, 0.5f, 0.05f);
    EXPECT_NEAR(mic_meter, 0.5f, 0.05f);
    EXPECT_LT(quiet_meter, 0.01f);
    // And a's session on its own.
    EXPECT_NEAR(session_meter, 0.5f, 0.05f);
}

// A sink's meter is a recording on its monitor that wakes this client for every
// reading: it runs only while something plays into the sink, and reads silence otherwise.
TEST_F(PulseBackend, ASinksMeterRecordsOnlyWhileSomethingPlaysIntoIt) {
    auto out = endpoint(Flow::Render, kTestOutput);
    ASSERT_TRUE(out);
    auto meter = *out->activate_endpoint_volume();
    auto meter_recordings = [] {
        const std::string all = run_output("LC_ALL=C pactl list source-outputs");
        std::size_t n = 0;
        for (std::size_t at = 0; (at = all.find("media.name = \"Peak meter\"", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    auto reads_silence = [&] {
        auto p = meter->peak();
        return p && *p < 0.01f;
    };
    EXPECT_TRUE(reads_silence());
    EXPECT_EQ(meter_recordings(), 0u);
    {
        TonePlayer tone(*daemon, "bnk_test_out", 6.0);
        EXPECT_TRUE(eventually([&] {
            auto p = meter->peak();
            return p && std::fabs(*p - 0.5f) < 0.05f;
        }));
        EXPECT_EQ(meter_recordings(), 1u);
    }
    EXPECT_TRUE(eventually([&] { return reads_silence() && meter_recordings() == 0; }));
}

// Each value a meter's recording gets is a message to this client: a meter read four
// times a second measures quarter-second stretches (the reading is still the peak since
// the one before), one read at the ducking pace goes back to its fast rate, and one never
// told its reader's pace keeps the fast rates. A reader that reads once before it tells
// its pace (as a new session's first reading) leaves no meter behind at the old rate: the
// first one is reopened while the server is still making it.
TEST_F(PulseBackend, MetersMeasureStretchesAsLongAsTheirReadersPace) {
    auto sink = endpoint(Flow::Render, kTestOutput);
    ASSERT_TRUE(sink);
    auto device_meter = *sink->activate_endpoint_volume();
    auto sessions = *sink->activate_session_manager();
    struct Case {
        std::optional<std::chrono::milliseconds> pace;
        float level;
        std::vector<int> rates;  // sorted: the device's and the session's
        bool read_first = false;
    };
    for (const auto& c : {Case{std::nullopt, 0.5f, {10, 25}}, Case{250ms, 0.3f, {4, 4}}, Case{50ms, 0.2f, {10, 20}},
                          Case{250ms, 0.25f, {4, 4}, true}}) {
        SCOPED_TRACE(c.pace ? fmt::format("read every {} ms", c.pace->count()) : std::string("pace never told"));
        TonePlayer tone(*daemon, "bnk_test_out", 20.0, 1000.0, c.level);
        std::shared_ptr<platform::AudioSession> session;
        ASSERT_TRUE(eventually([&] {
            if (auto list = sessions->sessions())
                for (auto& one : *list)
                    if (*one->process_id() == static_cast<std::uint32_t>(tone.pid)) session = one;
            return session != nullptr;
        }));
        if (c.read_first) {
            ASSERT_TRUE(session->peak());
        }
        if (c.pace) {
            device_meter->set_peak_interval(*c.pace);
            session->set_peak_interval(*c.pace);
        }
        EXPECT_TRUE(eventually([&] {
            auto d = device_meter->peak();
            auto s = session->peak();
            return d && s && std::fabs(*d - c.level) < 0.05f && std::fabs(*s - c.level) < 0.05f &&
                   meter_rates() == c.rates;
        })) << "rates " << fmt::format("{}", fmt::join(meter_rates(), ", "));
    }
}

// Readers of one device at one pace (a mixer row and a device list, say) share one meter
// recording, each a wake of this client per value; at another pace a reader has its own,
// and one reader letting go leaves the other's reading.
TEST_F(PulseBackend, ReadersOfOneDeviceAtOnePaceShareAMeter) {
    auto sink = endpoint(Flow::Render, kTestOutput);
    ASSERT_TRUE(sink);
    auto first = *sink->activate_endpoint_volume();
    auto second = *sink->activate_endpoint_volume();
    TonePlayer tone(*daemon, "bnk_test_out", 20.0, 1000.0, 0.4f);
    const auto both_read = [&](std::vector<int> rates) {
        return eventually([&] {
            auto a = first->peak();
            auto b = second ? second->peak() : a;
            return a && b && std::fabs(*a - 0.4f) < 0.05f && std::fabs(*b - 0.4f) < 0.05f && meter_rates() == rates;
        });
    };
    EXPECT_TRUE(both_read({10})) << fmt::format("{}", fmt::join(meter_rates(), ", "));
    second->set_peak_interval(250ms);
    EXPECT_TRUE(both_read({4, 10})) << fmt::format("{}", fmt::join(meter_rates(), ", "));
    first->set_peak_interval(250ms);
    EXPECT_TRUE(both_read({4})) << fmt::format("{}", fmt::join(meter_rates(), ", "));
    second.reset();
    EXPECT_TRUE(both_read({4})) << fmt::format("{}", fmt::join(meter_rates(), ", "));
}

TEST_F(PulseBackend, ApplicationStreamsAsSessionsWithVolumeMuteAndMoving) {
    auto tone_sink = endpoint(Flow::Render, kToneSinkName);
    auto out = endpoint(Flow::Render, kTestOutput);
    ASSERT_TRUE(tone_sink && out);
    TonePlayer tone(*daemon);

    auto sessions_of = [](platform::AudioEndpoint& ep) {
        std::vector<std::shared_ptr<platform::AudioSession>> found;
        if (auto mgr = ep.activate_session_manager())
            if (auto list = (*mgr)->sessions()) found = *list;
        return found;
    };
    auto with_pid = [&](platform::AudioEndpoint& ep) -> std::shared_ptr<platform::AudioSession> {
        for (auto& s : sessions_of(ep))
            if (s->process_id() == static_cast<std::uint32_t>(tone.pid)) return s;
        return nullptr;
    };
    ASSERT_TRUE(eventually([&] { return with_pid(*tone_sink) != nullptr; }));
    auto session = with_pid(*tone_sink);
    EXPECT_EQ(*session->display_name(), "Tone");
    EXPECT_FALSE(*session->is_system_sounds());
    EXPECT_TRUE(eventually([&] { return session->state() == platform::SessionState::Active; }));
    // The application is known by its executable name in the system's naming.
    auto path = audio->process_image_path(static_cast<std::uint32_t>(tone.pid));
    ASSERT_TRUE(path);
    EXPECT_EQ(platform::exe_name_of_path(*path), "pacat");
    bool listed = false;
    for (auto& p : audio->process_snapshot()) listed |= p.pid == static_cast<std::uint32_t>(tone.pid) && p.exe == "pacat";
    EXPECT_TRUE(listed);

    // The server's own scale, as its mixer shows it: 0.5 is 50 %.
    ASSERT_TRUE(session->set_volume(0.5f));
    EXPECT_NEAR(*session->volume(), 0.5f, 0.01f);
    EXPECT_EQ(audio->session_volume_power(), 3.0f);
    EXPECT_FALSE(session->set_volume(1.5f));
    ASSERT_TRUE(session->set_mute(true));
    EXPECT_TRUE(*session->mute());
    ASSERT_TRUE(session->set_mute(false));
    EXPECT_FALSE(*session->mute());

    // Moving the application: its stream follows its own default endpoint, and back.
    auto policy = *audio->app_endpoint_policy();
    const std::string target = std::string(platform::kDeviceInterfacePrefix) + *out->id() +
                               std::string(platform::kRenderInterfaceSuffix);
    const auto pid = static_cast<std::uint32_t>(tone.pid);
    for (auto role : {platform::Role::Console, platform::Role::Multimedia, platform::Role::Communications})
        ASSERT_TRUE(policy->set_persisted_default_endpoint(pid, Flow::Render, role, target));
    EXPECT_TRUE(eventually([&] { return with_pid(*out) != nullptr && with_pid(*tone_sink) == nullptr; }));
    EXPECT_EQ(*policy->persisted_default_endpoint(pid, Flow::Render, platform::Role::Console), target);
    // What it plays there is heard through loopback of that endpoint.
    Stream loop = open(*audio, *out, true, 3 * 100000);
    ASSERT_TRUE(loop.capture);
    ASSERT_TRUE(loop.client->start());
    Captured heard;
    ASSERT_TRUE(eventually([&] {
        loop.event->wait(20ms);
        heard.drain(loop);
        auto on = heard.first_above(0.03f);
        return on && heard.samples.size() > *on + 9600;
    })) << heard.samples.size() << " samples, peak " << heard.peak_after(0, heard.samples.size());
    // At 50 %: a gain of 0.5 cubed.
    EXPECT_NEAR(heard.peak_after(*heard.first_above(0.03f) + 4800, 4800), 0.0625f, 0.01f);

    ASSERT_TRUE(policy->clear_all_persisted_endpoints());
    EXPECT_EQ(*policy->persisted_default_endpoint(pid, Flow::Render, platform::Role::Console), std::nullopt);
    auto def = *enumerator->default_endpoint(Flow::Render, platform::Role::Console);
    EXPECT_TRUE(eventually([&] { return with_pid(*def) != nullptr; }));
    EXPECT_FALSE(policy->set_persisted_default_endpoint(0, Flow::Render, platform::Role::Console, target));
}

TEST_F(PulseBackend, ChangesAreNotifiedAndALostDeviceInvalidatesItsStreams) {
    std::mutex m;
    std::vector<platform::DeviceNotification> seen;
    auto sub = enumerator->register_listener([&](const platform::DeviceNotification& n) {
        std::lock_guard g(m);
        seen.push_back(n);
    });
    ASSERT_TRUE(sub);
    auto count = [&](platform::DeviceNotification::Kind k, const std::string& id) {
        std::lock_guard g(m);
        return std::count_if(seen.begin(), seen.end(), [&](auto& n) { return n.kind == k && n.id == id; });
    };
    const std::string index = run_output("pactl load-module module-null-sink sink_name=bnk_test_gone "
                                         "sink_properties=device.description=Gone");
    const std::string id = "{0.0.0.00000000}.{bnk_test_gone}";
    ASSERT_TRUE(eventually([&] { return count(platform::DeviceNotification::Kind::Added, id) == 1; })) << index;

    auto gone = *enumerator->device(id);
    Stream s = open(*audio, *gone, false, 100000);
    ASSERT_TRUE(s.render);
    ASSERT_TRUE(s.client->start());
    run_output("pactl unload-module " + index);
    ASSERT_TRUE(eventually([&] { return count(platform::DeviceNotification::Kind::Removed, id) == 1; }));
    EXPECT_EQ(count(platform::DeviceNotification::Kind::StateChanged, id), 1);
    EXPECT_EQ(*gone->state(), platform::EndpointState::NotPresent);
    ASSERT_TRUE(eventually([&] { return !s.client->current_padding(); }));
    EXPECT_EQ(s.client->current_padding().error().describe(), "The device is no longer on the sound server");
    EXPECT_EQ(s.render->get_buffer(1).error().describe(), "The device is no longer on the sound server");
}

// Another program's stream moves the change watch the pollers sleep on.
TEST_F(PulseBackend, AnotherProgramsStreamMovesTheChangeWatch) {
    auto& watch = platform::audio_changes();
    const std::uint64_t before = watch.generation();
    TonePlayer tone(*daemon);
    EXPECT_TRUE(eventually([&] { return watch.generation() != before; }));
}

TEST_F(PulseBackend, VirtualEndpointsAreRemovedOnlyByTheRunThatMadeThem) {
    {
        auto second = make();  // finds them present: not its own
        EXPECT_FALSE(second->created_virtual_endpoints());
    }
    EXPECT_THAT(names(Flow::Render), ::testing::Contains(std::string(pulse::kSpeakersName)));
    audio.reset();
    enumerator.reset();
    const auto sinks = run_output("pactl list short sinks");
    EXPECT_EQ(sinks.find("brannock_"), std::string::npos) << sinks;
    EXPECT_EQ(run_output("pactl list short sources").find("brannock_mic"), std::string::npos);
}

// A device's recording has a connection of its own; it ends with the stream, whether the
// stream ran or not.
TEST_F(PulseBackend, ARecordingsConnectionEndsWithIt) {
    auto clients = [] {
        const auto list = run_output("pactl list short clients");
        return std::count(list.begin(), list.end(), '\n');
    };
    auto mic = endpoint(Flow::Capture, kTestMic);
    ASSERT_TRUE(mic);
    const auto before = clients();
    for (bool started : {false, true}) {
        {
            Stream rec = open(*audio, *mic, true, 3 * 100000);
            ASSERT_TRUE(rec.capture);
            if (started) {
                ASSERT_TRUE(rec.client->start());
            }
            EXPECT_TRUE(eventually([&] { return clients() == before + 1; })) << started;
        }
        EXPECT_TRUE(eventually([&] { return clients() == before; })) << started;
    }
}

// The voluntary switches of this process's thread named `name` so far: how often it slept.
std::optional<long> switches_of(const std::string& name) {
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(t.path() / "comm"), comm);
        if (comm != name) continue;
        std::ifstream status(t.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
    return std::nullopt;
}

// A player with a short buffer makes its sink render 5 ms at a time, and the microphone on
// that sink's monitor comes in pieces of half a block: the recording's thread sleeps through
// the first piece of each block, so it wakes about once a block, and nothing is lost.
TEST_F(PulseBackend, ARecordingHandedOverInPiecesWakesItsThreadAboutOnceABlock) {
    auto mic = endpoint(Flow::Capture, kTestMic);
    ASSERT_TRUE(mic);
    TonePlayer tone(*daemon, kToneSink, 8.0);
    // Room for 100 ms: this test's own reader may be late on a busy machine.
    Stream rec = open(*audio, *mic, true, 10 * 100000);
    ASSERT_TRUE(rec.capture);
    ASSERT_TRUE(rec.client->start());
    Captured r;
    const auto record_for = [&](std::chrono::milliseconds d) {
        for (const auto until = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < until;) {
            rec.event->wait(100ms);
            r.drain(rec);
        }
    };
    // The sink wakes from its idle sleep with the player.
    for (int i = 0; i < 50 && r.samples.empty(); ++i) record_for(100ms);
    ASSERT_FALSE(r.samples.empty()) << "the microphone gave nothing";
    record_for(500ms);
    const auto before = switches_of("bnk-pulse-rec");
    ASSERT_TRUE(before);
    const std::size_t from = r.samples.size();
    const std::uint32_t gaps = r.discontinuities;
    record_for(3s);
    const auto after = switches_of("bnk-pulse-rec");
    ASSERT_TRUE(after);
    const std::size_t blocks = (r.samples.size() - from) / 480;
    ASSERT_GT(blocks, 250u);
    // Twice a block when woken by each piece.
    EXPECT_LT(*after - *before, static_cast<long>(blocks * 3 / 2)) << blocks << " blocks";
    EXPECT_EQ(r.discontinuities, gaps);
}

TEST_F(PulseBackend, ServerLossInvalidatesStreamsAndTheBackendReconnects) {
    auto out = endpoint(Flow::Render, kTestOutput);
    auto mic = endpoint(Flow::Capture, kTestMic);
    ASSERT_TRUE(out && mic);
    Stream s = open(*audio, *out, false, 100000);
    ASSERT_TRUE(s.client->start());
    // A device's recording, on a connection of its own, is lost with the server as well.
    Stream rec = open(*audio, *mic, true, 3 * 100000);
    ASSERT_TRUE(rec.capture);
    ASSERT_TRUE(rec.client->start());
    auto loop = *audio->activate_process_loopback(audio->own_pid(), false);
    ASSERT_TRUE(loop->initialize(platform::ShareMode::Shared, sf::Loopback, 1000000, 0, kMono));
    ASSERT_TRUE(loop->start());
    auto meter = *out->activate_endpoint_volume();
    ASSERT_TRUE(meter->peak());
    const auto before = audio->connections();

    daemon->shut();
    ASSERT_TRUE(eventually([&] { return !s.client->current_padding(); }));
    EXPECT_EQ(s.client->current_padding().error().describe(), "The device is no longer on the sound server");
    ASSERT_TRUE(eventually([&] { return !rec.capture->next_packet_size(); }));
    EXPECT_EQ(rec.capture->next_packet_size().error().code, platform::audio_code::DeviceInvalidated);
    // Opening one while the server is away fails as a lost device, not a hang.
    auto away = mic->activate_client(false);
    if (away) {
        auto init = (*away)->initialize(platform::ShareMode::Shared, sf::EventCallback | sf::AutoConvertPcm, 300000, 0, kMono);
        ASSERT_FALSE(init);
        EXPECT_EQ(init.error().code, platform::audio_code::DeviceInvalidated);
    }
    ASSERT_TRUE(eventually([&] { return !loop->current_padding(); }));
    EXPECT_EQ(loop->current_padding().error().code, platform::audio_code::DeviceInvalidated);
    EXPECT_FALSE(meter->peak());
    ASSERT_TRUE(eventually([&] { return !audio->connected(); }));
    auto e = audio->create_enumerator();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().describe(), "The audio service is not running");
    EXPECT_FALSE(pulse::pulse_server_answers(200ms, daemon->server));

    ASSERT_EQ(daemon->launch(), "");
    ASSERT_TRUE(eventually([&] { return audio->connections() > before; }));
    enumerator = *audio->create_enumerator();
    // The virtual endpoints come back with the server, and stay this run's own.
    ASSERT_TRUE(eventually([&] { return endpoint(Flow::Capture, std::string(pulse::kMicName)) != nullptr; }));
    EXPECT_TRUE(audio->created_virtual_endpoints());
    Stream again = open(*audio, *endpoint(Flow::Render, kTestOutput), false, 100000);
    EXPECT_TRUE(again.client->start());
    {
        TonePlayer tone(*daemon);
        Stream rec_again = open(*audio, *endpoint(Flow::Capture, kTestMic), true, 3 * 100000);
        ASSERT_TRUE(rec_again.capture);
        ASSERT_TRUE(rec_again.client->start());
        Captured heard;
        EXPECT_TRUE(eventually([&] {
            rec_again.event->wait(20ms);
            heard.drain(rec_again);
            return heard.first_above(0.05f).has_value();
        }, 10s));
    }
    // The meter opens again on the new connection.
    EXPECT_TRUE(eventually([&] { return meter->peak().has_value(); }));
}

TEST_F(PulseBackend, BluetoothEndpointsCarryTheirProfileAndAddress) {
    // Null sinks dressed as the two render faces of one headset, as the Bluetooth modules
    // describe them (the null source takes no properties; sources read the same ones).
    const std::string bt = "device.bus=bluetooth device.api=bluez device.string=AA:BB:CC:DD:EE:0F ";
    std::vector<std::string> modules{
        run_output("pactl load-module module-null-sink sink_name=bnk_bt_a2dp rate=48000 channels=2 "
                   "'sink_properties=\"" + bt + "bluetooth.protocol=a2dp_sink device.description=ModelX\"'"),
        run_output("pactl load-module module-null-sink sink_name=bnk_bt_hfp rate=16000 channels=1 "
                   "'sink_properties=\"" + bt + "bluetooth.protocol=headset_head_unit device.description=ModelX\"'")};
    struct Case {
        Flow flow;
        std::string name, enumerator;
        std::uint32_t rate;
        std::uint16_t channels;
    } cases[] = {{Flow::Render, "bnk_bt_a2dp", "BTHENUM", 48000, 2},
                 {Flow::Render, "bnk_bt_hfp", "BTHHFENUM", 16000, 1}};
    for (auto& c : cases) {
        std::shared_ptr<platform::AudioEndpoint> ep;
        ASSERT_TRUE(eventually([&] {
            auto d = enumerator->device(pulse::pulse_endpoint_id(c.flow, c.name));
            if (d) ep = *d;
            return d.has_value();
        })) << c.name;
        auto props = ep->properties();
        ASSERT_TRUE(props) << c.name;
        EXPECT_EQ(props->enumerator_name, c.enumerator) << c.name;
        EXPECT_EQ(props->container_id, "00000000-0000-0000-0000-AABBCCDDEE0F") << c.name;
        auto client = ep->activate_client(false);
        ASSERT_TRUE(client) << c.name;
        auto mix = (*client)->mix_format();
        ASSERT_TRUE(mix) << c.name;
        EXPECT_EQ(mix->sample_rate, c.rate) << c.name;
        EXPECT_EQ(mix->channels, c.channels) << c.name;
    }
    for (auto& index : modules) run_output("pactl unload-module " + index);
}

TEST(PulseBluetooth, ProfilesAndAddresses) {
    const std::pair<const char*, const char*> profiles[] = {
        {"a2dp_sink", "BTHENUM"},           {"a2dp-sink", "BTHENUM"},         {"headset_head_unit", "BTHHFENUM"},
        {"handsfree_head_unit", "BTHHFENUM"}, {"headset-head-unit", "BTHHFENUM"}, {"bap-sink", "BTHLEDEVICE"},
        {"bap-duplex", "BTHLEDEVICE"},       {"", "BTHENUM"}};
    for (auto [profile, want] : profiles) EXPECT_EQ(pulse::bluetooth_enumerator(profile), want) << profile;
    EXPECT_EQ(pulse::bluetooth_container("aa:bb:cc:dd:ee:0f"), "00000000-0000-0000-0000-AABBCCDDEE0F");
    EXPECT_EQ(pulse::bluetooth_container("AA_BB_CC_DD_EE_0F"), "00000000-0000-0000-0000-AABBCCDDEE0F");
    for (const char* bad : {"", "AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:0G", "/org/bluez/hci0", "AA:BB:CC:DD:EE:0F:11"})
        EXPECT_FALSE(pulse::bluetooth_container(bad)) << bad;
}

// The program's own playback and recording are on the server under its process id, yet
// no endpoint offers them as an app's session; another program's stream on the same
// device is one. On each server, and on the monitor a page would otherwise name by id.
class OwnStreams : public ::testing::TestWithParam<ServerKind> {};

TEST_P(OwnStreams, AreNoAppsSessionOnAnyEndpoint) {
    Daemon server(GetParam());
    server.start();
    BNK_REQUIRE_SERVER(server.failure);
    pulse::PulseOptions o;
    o.server = server.server;
    o.virtual_endpoints = false;
    auto audio = std::make_unique<pulse::PulseAudioSystem>(o);
    ASSERT_TRUE(audio->wait_connected(5s));
    auto en = *audio->create_enumerator();
    auto named = [&](Flow flow, const std::string& name) -> std::shared_ptr<platform::AudioEndpoint> {
        if (auto list = en->endpoints(flow, platform::kStateActive))
            for (auto& d : *list)
                if (auto p = d->properties(); p && p->friendly_name == name) return d;
        return nullptr;
    };
    auto sink = named(Flow::Render, kToneSinkName), mic = named(Flow::Capture, kTestMic);
    ASSERT_TRUE(sink && mic);
    Stream play = open(*audio, *sink, false, 1000000);
    Stream rec = open(*audio, *mic, true, 1000000);
    ASSERT_TRUE(play.render && rec.capture);
    ASSERT_TRUE(play.client->start());
    ASSERT_TRUE(rec.client->start());
    TonePlayer other(server, kToneSink, 20.0);
    const auto self = static_cast<std::uint32_t>(::getpid());
    ASSERT_TRUE(eventually([&] {
        return stream_device_of(static_cast<pid_t>(self), "sink") == kToneSink &&
               stream_device_of(static_cast<pid_t>(self), "source") == "bnk_test_mic";
    })) << "the server never listed this program's streams";

    auto pids_on = [](platform::AudioEndpoint& ep) {
        std::vector<std::uint32_t> out;
        if (auto mgr = ep.activate_session_manager())
            if (auto list = (*mgr)->sessions())
                for (auto& s : *list) out.push_back(s->process_id().value_or(0));
        return out;
    };
    ASSERT_TRUE(eventually([&] {
        auto on = pids_on(*sink);
        return std::find(on.begin(), on.end(), static_cast<std::uint32_t>(other.pid)) != on.end();
    })) << "the other program's stream is no session";
    for (Flow flow : {Flow::Render, Flow::Capture}) {
        auto list = en->endpoints(flow, platform::kStateActive);
        ASSERT_TRUE(list);
        for (auto& ep : *list) EXPECT_THAT(pids_on(*ep), ::testing::Not(::testing::Contains(self))) << *ep->id();
    }

    // A device the lists leave out (a monitor) is named by the device, never by its id.
    const std::string monitor = pulse::pulse_endpoint_id(Flow::Capture, "bnk_test_out.monitor");
    EXPECT_EQ(platform::endpoint_name_or_word(*audio, {}, monitor), "Monitor of Test Output");
    EXPECT_EQ(platform::endpoint_name_or_word(*audio, {}, pulse::pulse_endpoint_id(Flow::Capture, "bnk_gone")),
              "another device");
}

INSTANTIATE_TEST_SUITE_P(Servers, OwnStreams, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return std::string(server_name(info.param)); });

TEST(PulseProbe, AFolderWithoutAServerDoesNotAnswer) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(pulse::pulse_server_answers(20s, std::string("unix:/nonexistent/bnk/native")));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // refused at once, not its time-out
}

}  // namespace
}  // namespace bnk::test

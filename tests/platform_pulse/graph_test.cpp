// The backend on a private PipeWire (with its PulseAudio server and session manager): the
// program's own streams and virtual endpoints are nodes of PipeWire's graph.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "platform/linux/pipewire/graph.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"
#include "platform_pulse/streams.hpp"
#include "support/alloc_counter.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
using platform::Flow;
namespace pulse = platform::pulse;

class GraphBackend : public BackendSuite<ServerKind::PipeWire> {
protected:
    void SetUp() override {
        BackendSuite::SetUp();
        if (!HasFatalFailure() && !IsSkipped()) {
            ASSERT_TRUE(audio->streams_in_graph());
        }
    }
};

// Apps list them under their names, as sinks and sources; no module of the PulseAudio
// server holds them, and they go with the program.
TEST_F(GraphBackend, TheVirtualEndpointsAreNodesOfTheProgramsOwn) {
    EXPECT_TRUE(audio->created_virtual_endpoints());
    EXPECT_THAT(names(Flow::Render),
                ::testing::IsSupersetOf({std::string(pulse::kMicFeedName), std::string(pulse::kSpeakersName),
                                         std::string(pulse::kStreamFeedName), std::string(pulse::kChatFeedName)}));
    EXPECT_THAT(names(Flow::Capture),
                ::testing::IsSupersetOf({std::string(pulse::kMicName), std::string(pulse::kStreamName),
                                         std::string(pulse::kChatName), std::string(pulse::kSpeakersReturnName)}));
    EXPECT_EQ(run_output("pactl list short modules").find("brannock"), std::string::npos);
    const auto sources = run_output("pactl list short sources");
    EXPECT_NE(sources.find("brannock_mic\t"), std::string::npos) << sources;
    audio.reset();
    enumerator.reset();
    EXPECT_TRUE(eventually([] { return run_output("pactl list short sinks").find("brannock_") == std::string::npos; }));
    EXPECT_TRUE(
        eventually([] { return run_output("pactl list short sources").find("brannock_") == std::string::npos; }));
}

// What `port` ("node:port") links to on the daemon's graph, as pw-link lists it.
std::vector<std::string> linked_from(const Daemon& daemon, const std::string& port) {
    const std::string all = daemon.pw_link({"-l", "-o"});
    std::vector<std::string> out;
    std::istringstream lines(all);
    bool in = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(" ")) in = line == port;
        else if (const auto at = line.find("|-> "); in && at != std::string::npos) out.push_back(line.substr(at + 4));
    }
    return out;
}

// An error another program sends about one of the virtual mics while it is on the graph
// (a session manager sends "no node available" for a stream node it destroys, and that
// number can be one the program has given since to a device it made) is no failure of the
// mic: it stays the program's, and its link from the feed is still made again.
TEST_F(GraphBackend, AnErrorAboutAVirtualMicOnTheGraphLeavesItOurs) {
    if (find_program("pw-link").empty()) GTEST_SKIP() << "pw-link is not installed (Debian package pipewire-bin)";
    const auto nodes = daemon->graph_objects({"Node"});
    ASSERT_TRUE(nodes);
    const auto mic = std::ranges::find_if(*nodes, [](const auto& n) { return n.prop("node.name") == pulse::kMicSource; });
    ASSERT_NE(mic, nodes->end());
    ASSERT_FALSE(mic->prop("client.id").empty());
    ASSERT_TRUE(daemon->graph_call({"error", mic->prop("client.id"), std::to_string(mic->id), "no node available"}));
    const std::string from = std::string(pulse::kMicFeedSink) + ":monitor_FL", to = std::string(pulse::kMicSource) + ":input_FL";
    ASSERT_THAT(linked_from(*daemon, from), ::testing::Contains(to));
    (void)daemon->pw_link({"-d", from, to});
    EXPECT_TRUE(eventually([&] { return std::ranges::count(linked_from(*daemon, from), to) == 1; }, 5s))
        << "the mic was taken for failed: its link from the feed was not made again";
}

// A virtual mic's link from its feed that goes (a patchbay removed it, or a session
// manager) is made again by the program; each of the three mics, both channels.
TEST_F(GraphBackend, AVirtualMicsLinkFromItsFeedThatGoesIsMadeAgain) {
    if (find_program("pw-link").empty()) GTEST_SKIP() << "pw-link is not installed (Debian package pipewire-bin)";
    const std::pair<std::string_view, std::string_view> mics[] = {{pulse::kMicFeedSink, pulse::kMicSource},
                                                                  {pulse::kStreamFeedSink, pulse::kStreamSource},
                                                                  {pulse::kChatFeedSink, pulse::kChatSource}};
    for (const auto& [feed, mic] : mics) {
        for (const std::string channel : {"FL", "FR"}) {
            SCOPED_TRACE(std::string(mic) + " " + channel);
            const std::string from = std::string(feed) + ":monitor_" + channel, to = std::string(mic) + ":input_" + channel;
            ASSERT_THAT(linked_from(*daemon, from), ::testing::Contains(to));
            (void)daemon->pw_link({"-d", from, to});
            EXPECT_TRUE(eventually([&] {
                return std::ranges::count(linked_from(*daemon, from), to) == 1;
            }, 5s)) << "not linked again, or linked twice";
        }
    }
}

// The voice handed on with the places its capture gave it comes out of the virtual mic
// each frame at its place plus the delay the stream keeps, the same delay throughout: the
// only frames that are not the microphone's are gaps the stream counted.
TEST_F(GraphBackend, APlacedVoiceReachesTheVirtualMicFrameForFrameAtOneDelay) {
    auto mic = endpoint(Flow::Capture, "Test Mic");
    auto feed = endpoint(Flow::Render, std::string(pulse::kMicFeedName));
    auto vmic = endpoint(Flow::Capture, std::string(pulse::kMicName));
    ASSERT_TRUE(mic && feed && vmic);
    TonePlayer tone(*daemon, kToneSink, 6.0, 440.0);
    Stream in = open(*audio, *mic, true, 3 * 100000);
    Stream out = open(*audio, *feed, false, 1 * 100000);
    Stream check = open(*audio, *vmic, true, 10 * 100000);
    ASSERT_TRUE(in.capture && out.render && check.capture);
    ASSERT_TRUE(out.render->keeps_places());
    out.render->wake_on_requests(false);
    ASSERT_TRUE(out.client->start());
    ASSERT_TRUE(check.client->start());
    ASSERT_TRUE(in.client->start());

    Captured at_mic, at_vmic;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        in.event->wait(20ms);
        at_mic.drain(in, {}, [&](std::span<const float> block, std::uint64_t at) {
            const auto failed = play_at(*out.render, block, at);
            ASSERT_FALSE(failed) << *failed;
        });
        at_vmic.drain(check);
    }
    const auto delay = out.render->kept_delay();
    ASSERT_TRUE(delay) << "the stream never began";
    // The least the chain's blocks allow on this graph's cycles: a cycle and the most the
    // newest block may end before it (448 frames on 32-frame steps).
    EXPECT_GE(*delay, 448u + platform::pipewire::kNodeCycle);
    EXPECT_LE(*delay, 480u + 2048u);

    std::map<std::uint64_t, float> heard;  // the microphone by position
    for (std::size_t k = 0; k < at_mic.places.size(); ++k) {
        const std::size_t end = k + 1 < at_mic.places.size() ? at_mic.places[k + 1].first : at_mic.samples.size();
        for (std::size_t i = at_mic.places[k].first; i < end; ++i)
            heard[at_mic.places[k].second + (i - at_mic.places[k].first)] = at_mic.samples[i];
    }
    std::size_t compared = 0, differ = 0;
    for (std::size_t k = 0; k < at_vmic.places.size(); ++k) {
        const std::size_t end = k + 1 < at_vmic.places.size() ? at_vmic.places[k + 1].first : at_vmic.samples.size();
        for (std::size_t i = at_vmic.places[k].first; i < end; ++i) {
            const auto it = heard.find(at_vmic.places[k].second + (i - at_vmic.places[k].first) - *delay);
            if (it == heard.end() || it->second == 0.0f) continue;
            ++compared;
            if (std::fabs(at_vmic.samples[i] - it->second) > 1e-6f) ++differ;
        }
    }
    const auto gaps = out.render->place_gaps();
    EXPECT_GT(compared, 48000u * 3) << "the tone was not heard through the virtual mic";
    EXPECT_LE(differ, gaps.silent) << compared << " frames of tone compared, " << gaps.dry << " dry cycles";
}

// The three virtual mics, fed at once as the chain feeds them, on the chain's one driver
// and cycle: each recorded as an app records it carries the microphone frame for frame at
// its delay, on the microphone's clock; their devices are in the program's node group.
TEST_F(GraphBackend, TheStreamAndChatMicsRunOnTheChainsCycleBesideTheMainOne) {
    const std::pair<std::string_view, std::string_view> mics[] = {{pulse::kMicFeedName, pulse::kMicName},
                                                                  {pulse::kStreamFeedName, pulse::kStreamName},
                                                                  {pulse::kChatFeedName, pulse::kChatName}};
    auto mic = endpoint(Flow::Capture, "Test Mic");
    ASSERT_TRUE(mic);
    TonePlayer tone(*daemon, kToneSink, 8.0, 440.0, 0.5f, 200);
    Stream in = open(*audio, *mic, true, 3 * 100000);
    ASSERT_TRUE(in.capture);
    struct Out {
        Stream play, record;
        Captured heard;
    };
    std::vector<Out> outs(std::size(mics));
    for (std::size_t k = 0; k < outs.size(); ++k) {
        auto feed = endpoint(Flow::Render, std::string(mics[k].first));
        auto vmic = endpoint(Flow::Capture, std::string(mics[k].second));
        ASSERT_TRUE(feed && vmic) << mics[k].second;
        outs[k].play = open(*audio, *feed, false, 1 * 100000);
        outs[k].record = open(*audio, *vmic, true, 10 * 100000);
        ASSERT_TRUE(outs[k].play.render && outs[k].record.capture);
        outs[k].play.render->wake_on_requests(false);
        ASSERT_TRUE(outs[k].play.client->start());
        ASSERT_TRUE(outs[k].record.client->start());
    }
    ASSERT_TRUE(in.client->start());
    Captured at_mic;
    for (const auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
        in.event->wait(20ms);
        at_mic.drain(in, {}, [&](std::span<const float> block, std::uint64_t at) {
            for (auto& o : outs) {
                const auto failed = play_at(*o.play.render, block, at);
                ASSERT_FALSE(failed) << *failed;
            }
        });
        for (auto& o : outs) o.heard.drain(o.record);
    }
    std::map<std::uint64_t, float> heard;
    for (std::size_t k = 0; k < at_mic.places.size(); ++k) {
        const std::size_t end = k + 1 < at_mic.places.size() ? at_mic.places[k + 1].first : at_mic.samples.size();
        for (std::size_t i = at_mic.places[k].first; i < end; ++i)
            heard[at_mic.places[k].second + (i - at_mic.places[k].first)] = at_mic.samples[i];
    }
    for (std::size_t k = 0; k < outs.size(); ++k) {
        SCOPED_TRACE(mics[k].second);
        const auto delay = outs[k].play.render->kept_delay();
        ASSERT_TRUE(delay) << "the stream never began";
        std::size_t compared = 0, differ = 0;
        const Captured& got = outs[k].heard;
        for (std::size_t j = 0; j < got.places.size(); ++j) {
            const std::size_t end = j + 1 < got.places.size() ? got.places[j + 1].first : got.samples.size();
            for (std::size_t i = got.places[j].first; i < end; ++i) {
                const auto it = heard.find(got.places[j].second + (i - got.places[j].first) - *delay);
                if (it == heard.end() || std::fabs(it->second) < 0.01f) continue;
                ++compared;
                if (std::fabs(got.samples[i] - it->second) > 1e-6f) ++differ;
            }
        }
        EXPECT_GT(compared, 48000u * 3) << "the tone was not heard through it";
        EXPECT_LE(differ, outs[k].play.render->place_gaps().silent) << compared << " frames compared";
    }
    // The server puts the devices in the group of the program's streams.
    const std::string nodes = run_argv({find_program("pw-dump"), "-r", daemon->graph_socket()});
    const std::string group = fmt::format("\"node.group\": \"brannock-{}\"", ::getpid());
    std::size_t in_group = 0;
    for (std::size_t at = 0; (at = nodes.find(group, at)) != std::string::npos; ++at) ++in_group;
    EXPECT_GE(in_group, 8u + 4u) << "the virtual devices and the streams";
}

// Unloads the module that made sink `name`, as another program would.
void unload_sink(const std::string& name) {
    std::istringstream in(run_output("pactl list short modules"));
    for (std::string line; std::getline(in, line);)
        if (line.find("sink_name=" + name + " ") != std::string::npos)
            run_output("pactl unload-module " + line.substr(0, line.find('\t')));
}

// A device taken as soon as the PulseAudio server lists it (headphones plugged in and
// picked at once) takes the stream: the program's own connection to the graph may not
// have heard of its node yet, which is no device gone. The window is short; under load it
// was met about once in 65 opens.
TEST_F(GraphBackend, ADeviceTakesAStreamAsSoonAsItIsListed) {
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        const std::string name = "bnk_new" + std::to_string(i), shown = "New " + std::to_string(i);
        ASSERT_EQ(daemon->load_module("module-null-sink sink_name=" + name + " sink_properties='device.description=\"" +
                                      shown + "\"'"),
                  "");
        std::shared_ptr<platform::AudioEndpoint> fresh;
        ASSERT_TRUE(eventually([&] {
            enumerator = *audio->create_enumerator();
            return (fresh = endpoint(Flow::Render, shown)) != nullptr;
        }));
        auto c = fresh->activate_client(false);
        ASSERT_TRUE(c);
        const auto init = (*c)->initialize(platform::ShareMode::Shared,
                                           platform::stream_flags::EventCallback | platform::stream_flags::AutoConvertPcm,
                                           100000, 0, kMono);
        EXPECT_TRUE(init) << init.error().describe();
        c->reset();
        unload_sink(name);
    }
}

// A device that goes away for good takes its streams with it: once it has not come back
// for a few seconds (see GraphRestart) they fail as lost devices and their threads are woken.
TEST_F(GraphBackend, ADeviceThatGoesInvalidatesItsStreams) {
    ASSERT_EQ(
        daemon->load_module("module-null-sink sink_name=bnk_going sink_properties='device.description=\"Going\"'"), "");
    std::shared_ptr<platform::AudioEndpoint> going;
    ASSERT_TRUE(eventually([&] {
        enumerator = *audio->create_enumerator();
        return (going = endpoint(Flow::Render, "Going")) != nullptr;
    }));
    Stream out = open(*audio, *going, false, 100000);
    Stream loop = open(*audio, *going, true, 3 * 100000);
    ASSERT_TRUE(out.render && loop.capture);
    ASSERT_TRUE(out.client->start());
    ASSERT_TRUE(loop.client->start());
    unload_sink("bnk_going");
    EXPECT_TRUE(eventually([&] { return !loop.capture->next_packet_size(); }, 6s));
    EXPECT_TRUE(eventually([&] { return !out.client->current_padding(); }, 6s));
    EXPECT_EQ(out.client->current_padding().error().code, platform::audio_code::DeviceInvalidated);
    EXPECT_TRUE(out.event->wait(0ms) || loop.event->wait(0ms));

    // What the streams' calls in the data thread's cycle (the playback's drain, the capture's
    // reads) tell is made in advance: nothing allocated there, the words made where it is told.
    const auto status = [](auto r) -> platform::AudioStatus {
        if (r) return {};
        return std::unexpected(r.error());
    };
    const std::vector<std::pair<const char*, std::function<platform::AudioStatus()>>> calls{
        {"a write", [&] { return status(out.render->get_buffer(480)); }},
        {"a release", [&] { return out.render->release_buffer(0, 0); }},
        {"the next packet's size", [&] { return status(loop.capture->next_packet_size()); }},
        {"a packet", [&] { return status(loop.capture->get_buffer()); }},
        {"a release of no packet", [&] { return loop.capture->release_buffer(480); }},
    };
    std::vector<platform::AudioStatus> got;
    got.reserve(calls.size());
    bnk::alloc_count::start_counting_this_thread();
    for (const auto& [what, call] : calls) got.push_back(call());
    bnk::alloc_count::stop_counting();
    EXPECT_EQ(bnk::alloc_count::allocations(), 0u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        ASSERT_FALSE(got[i]) << calls[i].first;
        EXPECT_THAT(got[i].error().describe(), ::testing::AnyOf("The device is no longer on the sound server",
                                                               "No packet is held"))
            << calls[i].first;
    }
}

}  // namespace
}  // namespace bnk::test

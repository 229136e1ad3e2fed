// The simulated machine: endpoints, defaults, notifications, sessions and per-app
// defaults, rendering and loopback, all on simulated time.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "engine/stream/stream_endpoint.hpp"
#include "platform/app_names.hpp"
#include "platform/sim/sim_events.hpp"
#include "platform_audio/sim_fixture.hpp"
#include "support/alloc_counter.hpp"
#include "support/idle_wait.hpp"

namespace bnk::test {
namespace {

using platform::Flow;
using platform::Role;
using platform::sim::SimEndpointSetup;
namespace sim = platform::sim;

constexpr const char* kSpeakers = "{0.0.0.00000000}.{sim-speakers}";
constexpr const char* kHeadset = "{0.0.0.00000000}.{sim-headset}";

class SimMachine : public SimAudioTest {
protected:
    void SetUp() override {
        SimAudioTest::SetUp();
        sim::add_standard_endpoints(*audio);
    }
    std::vector<std::string> ids(Flow flow, std::uint32_t mask = platform::kStateActive) {
        auto e = audio->create_enumerator();
        auto list = (*e)->endpoints(flow, mask);
        std::vector<std::string> out;
        for (auto& d : *list) out.push_back(*d->id());
        return out;
    }
};

TEST_F(SimMachine, UnplugLeavesTheActiveListMovesTheDefaultAndNotifies) {
    std::vector<platform::DeviceNotification> seen;
    auto e = audio->create_enumerator();
    auto sub = (*e)->register_listener([&](const platform::DeviceNotification& n) { seen.push_back(n); });
    ASSERT_TRUE(sub);

    audio->unplug(kSpeakers);
    auto active = ids(Flow::Render);
    EXPECT_EQ(std::count(active.begin(), active.end(), kSpeakers), 0);
    auto all = ids(Flow::Render, platform::kStateAll);
    EXPECT_EQ(std::count(all.begin(), all.end(), kSpeakers), 1);

    auto def = (*e)->default_endpoint(Flow::Render, Role::Console);
    ASSERT_TRUE(def);
    EXPECT_NE(*(*def)->id(), kSpeakers);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, platform::DeviceNotification::Kind::StateChanged);
    EXPECT_EQ(seen[0].state, platform::EndpointState::Unplugged);
    EXPECT_EQ(seen[1].kind, platform::DeviceNotification::Kind::DefaultChanged);

    // A dropped subscription hears nothing more.
    sub->reset();
    seen.clear();
    audio->set_state(kSpeakers, platform::EndpointState::Active);
    EXPECT_TRUE(seen.empty());
}

TEST_F(SimMachine, SessionsCarryProcessIdentityVolumeAndFollowThePerAppDefault) {
    audio->add_process(1234, "C:\\Users\\me\\AppData\\Local\\Discord\\Discord.exe");
    const auto session = audio->play(1234, sim::sine_source(440.0, 0.5), std::nullopt, "Discord");
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(platform::exe_name_of_path(*audio->process_image_path(1234)), "discord.exe");

    auto sessions_on = [&](const char* id) {
        auto e = audio->create_enumerator();
        auto d = (*e)->device(id);
        auto mgr = (*d)->activate_session_manager();
        return *(*mgr)->sessions();
    };
    auto on_speakers = sessions_on(kSpeakers);
    ASSERT_EQ(on_speakers.size(), 1u);
    EXPECT_EQ(*on_speakers[0]->process_id(), 1234u);
    EXPECT_EQ(*on_speakers[0]->state(), platform::SessionState::Active);
    ASSERT_TRUE(on_speakers[0]->set_volume(0.5f));
    EXPECT_FALSE(on_speakers[0]->set_volume(1.5f));

    audio->advance(std::chrono::milliseconds(100));
    const auto played = audio->rendered(kSpeakers);
    ASSERT_EQ(played.size(), 4800u * 2);
    float peak = 0.0f;
    for (float v : played) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 0.25f, 0.01f);  // 0.5 amplitude at session volume 0.5

    // The app's own default moves its stream; the path reads back unchanged.
    auto policy = audio->app_endpoint_policy();
    ASSERT_TRUE(policy);
    const std::string path = std::string(platform::kDeviceInterfacePrefix) + kHeadset +
                             std::string(platform::kRenderInterfaceSuffix);
    ASSERT_TRUE((*policy)->set_persisted_default_endpoint(1234, Flow::Render, Role::Console, path));
    EXPECT_EQ(*(*policy)->persisted_default_endpoint(1234, Flow::Render, Role::Console), path);
    EXPECT_EQ(platform::endpoint_id_of_interface_path(path, Flow::Render), kHeadset);
    EXPECT_TRUE(sessions_on(kSpeakers).empty());
    EXPECT_EQ(sessions_on(kHeadset).size(), 1u);
    EXPECT_FALSE((*policy)->persisted_default_endpoint(0, Flow::Render, Role::Console));

    audio->exit_process(1234);
    EXPECT_EQ(*sessions_on(kHeadset)[0]->state(), platform::SessionState::Expired);
    EXPECT_FALSE(audio->process_image_path(1234));
}

TEST_F(SimMachine, LoopbackCaptureHearsWhatTheEndpointRendered) {
    auto ep = engine::find_endpoint(*audio, Flow::Render, "Speakers (Realtek(R) Audio)");
    ASSERT_TRUE(ep) << ep.error();
    auto loop = engine::open_shared_stream(*audio, *ep, Flow::Render, true, 3);
    ASSERT_TRUE(loop) << loop.error();
    auto capture = loop->client->capture_service();
    ASSERT_TRUE(capture);
    ASSERT_TRUE(loop->client->start());

    audio->add_process(77, "/usr/bin/player.exe");
    audio->play(77, sim::samples_source([] {
        std::vector<float> ramp(9600);
        for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) * 1e-4f;
        return ramp;
    }(), 1), kSpeakers);
    std::vector<float> heard;
    std::vector<float> mono(4096);
    for (int step = 0; step < 10; ++step) {
        audio->advance(std::chrono::milliseconds(10));
        while (*(*capture)->next_packet_size() > 0) {
            auto p = (*capture)->get_buffer();
            ASSERT_TRUE(p);
            EXPECT_EQ(p->flags & platform::packet_flags::DataDiscontinuity, 0u);
            const auto n = engine::convert_capture_format(loop->format, p->data, p->frames, mono);
            heard.insert(heard.end(), mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(n));
            ASSERT_TRUE((*capture)->release_buffer(p->frames));
        }
    }
    const auto rendered = audio->rendered(kSpeakers);
    ASSERT_EQ(heard.size() * 2, rendered.size());
    ASSERT_EQ(heard.size(), 4800u);
    for (std::size_t i = 0; i < heard.size(); ++i) ASSERT_FLOAT_EQ(heard[i], rendered[2 * i]) << i;
    EXPECT_FLOAT_EQ(heard[100], 100 * 1e-4f);
}

TEST_F(SimMachine, LoopbackOfAnIdleEndpointDeliversNothingUntilSomethingPlays) {
    auto ep = engine::find_endpoint(*audio, Flow::Render, "Speakers (Realtek(R) Audio)");
    ASSERT_TRUE(ep);
    auto loop = engine::open_shared_stream(*audio, *ep, Flow::Render, true, 3);
    ASSERT_TRUE(loop) << loop.error();
    auto capture = *loop->client->capture_service();
    ASSERT_TRUE(loop->client->start());
    // Frames delivered over 100 ms, read every period.
    auto delivered = [&] {
        std::uint32_t total = 0;
        for (int step = 0; step < 10; ++step) {
            audio->advance(std::chrono::milliseconds(10));
            while (*capture->next_packet_size() > 0) {
                auto p = capture->get_buffer();
                total += p->frames;
                (void)capture->release_buffer(p->frames);
            }
        }
        return total;
    };
    EXPECT_EQ(delivered(), 0u);

    // A silent render stream on the endpoint is playing: silence arrives, period by period.
    auto out = engine::open_shared_stream(*audio, *ep, Flow::Render, false, 2);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->client->start());
    EXPECT_GE(delivered(), 4320u);
    ASSERT_TRUE(out->client->stop());
    (void)delivered();
    EXPECT_EQ(delivered(), 0u);

    // The rule can be switched off.
    audio->set_loopback_needs_playback(false);
    EXPECT_GE(delivered(), 4320u);
}

TEST_F(SimMachine, ProcessLoopbackTakesOnlyTheTargetTree) {
    audio->add_process(10, "C:\\Games\\game.exe");
    audio->add_process(11, "C:\\Games\\game.exe", 10);
    audio->add_process(20, "C:\\Music\\spotify.exe");
    audio->play(11, sim::constant_source({0.25f}), kSpeakers);
    audio->play(20, sim::constant_source({0.5f}), kHeadset);

    auto client = audio->activate_process_loopback(10, true);
    ASSERT_TRUE(client);
    EXPECT_FALSE((*client)->mix_format());  // the caller brings its format
    const auto fmt = platform::WaveFormat::extensible(2, 48000, 32, 32, 0x3, true);
    // No device behind it: shared formats are the caller's, exclusive mode is refused.
    EXPECT_TRUE((*client)->is_format_supported(platform::ShareMode::Shared, fmt));
    EXPECT_FALSE((*client)->is_format_supported(platform::ShareMode::Exclusive, fmt));
    EXPECT_FALSE((*client)->shared_engine_period(fmt));
    ASSERT_TRUE((*client)->initialize(platform::ShareMode::Shared,
                                      platform::stream_flags::Loopback | platform::stream_flags::EventCallback,
                                      1000000, 0, fmt));
    auto ev = audio->create_event();
    ASSERT_TRUE((*client)->set_event_handle(*ev));
    auto cap = (*client)->capture_service();
    ASSERT_TRUE((*client)->start());
    audio->advance(std::chrono::milliseconds(50));
    std::size_t frames = 0;
    while (*(*cap)->next_packet_size() > 0) {
        auto p = (*cap)->get_buffer();
        const float* f = reinterpret_cast<const float*>(p->data.data());
        for (std::uint32_t i = 0; i < p->frames * 2; ++i) ASSERT_FLOAT_EQ(f[i], 0.25f);
        frames += p->frames;
        ASSERT_TRUE((*cap)->release_buffer(p->frames));
    }
    EXPECT_EQ(frames, 2400u);
}

// Like the system it stands for, a process loopback gets packets only while a process
// of its tree plays: silence in between passes without packets.
TEST_F(SimMachine, ProcessLoopbackGetsPacketsOnlyWhileItsProcessesPlay) {
    audio->add_process(30, "C:\\Apps\\player.exe");
    auto client = audio->activate_process_loopback(30, true);
    ASSERT_TRUE(client);
    const auto fmt = platform::WaveFormat::extensible(2, 48000, 32, 32, 0x3, true);
    ASSERT_TRUE((*client)->initialize(platform::ShareMode::Shared, platform::stream_flags::Loopback, 1000000, 0, fmt));
    auto cap = (*client)->capture_service();
    ASSERT_TRUE((*client)->start());
    struct Heard {
        std::size_t frames = 0;
        float lo = 1.0f, hi = -1.0f;
    };
    auto heard_over = [&](int ms) {
        Heard h;
        for (int t = 0; t < ms; t += 10) {
            audio->advance(std::chrono::milliseconds(10));
            while (*(*cap)->next_packet_size() > 0) {
                auto p = (*cap)->get_buffer();
                const float* f = reinterpret_cast<const float*>(p->data.data());
                for (std::uint32_t i = 0; i < p->frames * 2; ++i) {
                    h.lo = std::min(h.lo, f[i]);
                    h.hi = std::max(h.hi, f[i]);
                }
                h.frames += p->frames;
                EXPECT_TRUE((*cap)->release_buffer(p->frames));
            }
        }
        return h;
    };
    EXPECT_EQ(heard_over(200).frames, 0u);

    const auto id = audio->play(30, sim::constant_source({0.25f}), kSpeakers);
    auto playing = heard_over(100);
    EXPECT_NEAR(static_cast<double>(playing.frames), 4800.0, 480.0);
    // What was played, without a burst of the silence before it.
    EXPECT_FLOAT_EQ(playing.lo, 0.25f);
    EXPECT_FLOAT_EQ(playing.hi, 0.25f);

    audio->stop_playing(id);
    EXPECT_LE(heard_over(50).frames, 480u);  // at most the tail it played
    EXPECT_EQ(heard_over(200).frames, 0u);

    audio->set_loopback_needs_playback(false);
    auto silence = heard_over(100);
    EXPECT_GE(silence.frames, 4320u);
    EXPECT_EQ(silence.hi, 0.0f);
}

// A machine that plays, captures and loops back reuses its buffers from block to block.
TEST_F(SimMachine, ServingStreamsDoesNotAllocatePerBlock) {
    audio->keep_rendered(false);
    audio->add_process(31, "C:\\Apps\\player.exe");
    audio->play(31, sim::sine_source(440.0, 0.25f), kSpeakers);
    auto speakers = engine::find_endpoint(*audio, Flow::Render, "Speakers (Realtek(R) Audio)");
    auto mic = engine::find_endpoint(*audio, Flow::Capture, "Microphone (USB Audio Device)");
    ASSERT_TRUE(speakers && mic);
    auto loop = engine::open_shared_stream(*audio, *speakers, Flow::Render, true, 4);
    auto in = engine::open_shared_stream(*audio, *mic, Flow::Capture, true, 4);
    ASSERT_TRUE(loop && in);
    auto app = audio->activate_process_loopback(31, true);
    ASSERT_TRUE(app);
    ASSERT_TRUE((*app)->initialize(platform::ShareMode::Shared, platform::stream_flags::Loopback, 1000000, 0,
                                   platform::WaveFormat::extensible(2, 48000, 32, 32, 0x3, true)));
    std::vector<std::shared_ptr<platform::CaptureService>> caps{*loop->client->capture_service(),
                                                               *in->client->capture_service(), *(*app)->capture_service()};
    ASSERT_TRUE(loop->client->start() && in->client->start() && (*app)->start());
    auto serve = [&](int ms) {
        for (int t = 0; t < ms; t += 10) {
            audio->advance(std::chrono::milliseconds(10));
            for (auto& c : caps)
                while (*c->next_packet_size() > 0) (void)c->release_buffer(c->get_buffer()->frames);
        }
    };
    serve(4000);  // buffers reach their working size, the kept render tail its length
    bnk::alloc_count::start_counting_this_thread();
    serve(1000);
    bnk::alloc_count::stop_counting();
    EXPECT_EQ(bnk::alloc_count::allocations(), 0u);
}

// A stream's calls fail on the audio threads too (the device went): each failure is told
// by its code and words made in advance, nothing allocated, and describe() makes the text
// off that thread.
TEST_F(SimMachine, AStreamsFailuresOnTheAudioThreadAllocateNothing) {
    auto speakers = engine::find_endpoint(*audio, Flow::Render, "Speakers (Realtek(R) Audio)");
    auto mic = engine::find_endpoint(*audio, Flow::Capture, "Microphone (USB Audio Device)");
    ASSERT_TRUE(speakers && mic);
    auto out = engine::open_shared_stream(*audio, *speakers, Flow::Render, false, 4);
    auto in = engine::open_shared_stream(*audio, *mic, Flow::Capture, true, 4);
    ASSERT_TRUE(out && in);
    auto render_r = out->client->render_service();
    auto capture_r = in->client->capture_service();
    ASSERT_TRUE(render_r && capture_r);
    auto render = *render_r;
    auto capture = *capture_r;
    ASSERT_TRUE(out->client->start() && in->client->start());
    struct Call {
        const char* what;
        std::function<platform::AudioStatus()> run;
        std::uint32_t code;
    };
    const auto status = [](auto r) -> platform::AudioStatus {
        if (r) return {};
        return std::unexpected(r.error());
    };
    const std::vector<Call> calls{
        {"releasing a packet not held", [&] { return capture->release_buffer(480); }, platform::audio_code::OutOfOrder},
        {"a write larger than the room", [&] { return status(render->get_buffer(1u << 30)); },
         platform::audio_code::BufferTooLarge},
        {"releasing more than was taken", [&] { return render->release_buffer(480, 0); }, platform::audio_code::InvalidSize},
    };
    const std::vector<Call> gone{
        {"a write", [&] { return status(render->get_buffer(480)); }, platform::audio_code::DeviceInvalidated},
        {"a release", [&] { return render->release_buffer(0, 0); }, platform::audio_code::DeviceInvalidated},
        {"the next packet's size", [&] { return status(capture->next_packet_size()); },
         platform::audio_code::DeviceInvalidated},
        {"a packet", [&] { return status(capture->get_buffer()); }, platform::audio_code::DeviceInvalidated},
    };
    const auto check = [](const std::vector<Call>& table) {
        std::vector<platform::AudioStatus> got;
        got.reserve(table.size());
        bnk::alloc_count::start_counting_this_thread();
        for (const auto& c : table) got.push_back(c.run());
        bnk::alloc_count::stop_counting();
        EXPECT_EQ(bnk::alloc_count::allocations(), 0u);
        for (std::size_t i = 0; i < table.size(); ++i) {
            ASSERT_FALSE(got[i]) << table[i].what;
            EXPECT_EQ(got[i].error().code, table[i].code) << table[i].what;
            EXPECT_THAT(got[i].error().describe(), testing::Not(testing::HasSubstr("0x"))) << table[i].what;
            EXPECT_GT(got[i].error().describe().size(), 4u) << table[i].what << ": no words";
        }
    };
    check(calls);
    audio->unplug(kSpeakers);
    audio->unplug("{0.0.1.00000000}.{sim-usb-mic}");
    check(gone);
}

// The program falls back on these machines where no sound server answers: their
// failures keep the codes for the callers and are told in words.
TEST_F(SimMachine, EnumeratorFailuresAndUnavailablePlatform) {
    audio->set_fault(sim::SimFault::EnumeratorCreate, true);
    auto e = audio->create_enumerator();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, platform::audio_code::Fail);
    EXPECT_EQ(e.error().describe(), "The audio service is not running");

    auto none = platform::make_unavailable_audio("no backend yet");
    auto r = engine::find_endpoint(*none, Flow::Render, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not open the audio device enumerator: no backend yet");
}

TEST_F(SimMachine, AStreamOnAGoneDeviceIsToldInWords) {
    auto ep = engine::find_endpoint(*audio, Flow::Render, "Speakers (Realtek(R) Audio)");
    ASSERT_TRUE(ep) << ep.error();
    auto out = engine::open_shared_stream(*audio, *ep, Flow::Render, false, 3);
    ASSERT_TRUE(out) << out.error();
    auto render = out->client->render_service();
    ASSERT_TRUE(render);
    ASSERT_TRUE(out->client->start());
    audio->unplug(kSpeakers);
    auto buffer = (*render)->get_buffer(480);
    ASSERT_FALSE(buffer);
    EXPECT_EQ(buffer.error().code, platform::audio_code::DeviceInvalidated);
    EXPECT_EQ(buffer.error().describe(), "The audio device has been invalidated");
}

TEST(AppIdentity, LinuxNamesAreTheFileNameAndMatchTheirExeForm) {
    EXPECT_EQ(platform::linux_app_identity("Discord"), "discord");
    EXPECT_EQ(platform::linux_app_identity("/opt/Spotify/spotify"), "spotify");
    EXPECT_EQ(platform::linux_app_identity("Game.EXE"), "game.exe");
    EXPECT_EQ(platform::exe_name_of_path("C:\\Program Files\\VLC\\VLC.exe"), "vlc.exe");
    struct {
        const char *a, *b;
        bool same;
    } cases[] = {{"spotify", "spotify.exe", true}, {"spotify.exe", "spotify", true}, {"spotify", "spotify", true},
                 {"spotify", "spotify.exe.exe", false}, {"spot", "spotify", false}, {".exe", "", false},
                 {"a.exe", "a.exe", true}, {"vlc", "vlc-bin", false}};
    for (const auto& c : cases) EXPECT_EQ(platform::same_app(c.a, c.b), c.same) << c.a << " / " << c.b;
    const std::vector<std::string> list = {"totem.exe", "discord"};
    EXPECT_TRUE(platform::lists_app(list, "totem"));
    EXPECT_TRUE(platform::lists_app(list, "discord.exe"));
    EXPECT_FALSE(platform::lists_app(list, "vlc"));
    std::map<std::string, int, platform::AppNameLess> by_app = {{"spotify.exe", 1}};
    EXPECT_EQ(by_app.count("spotify"), 1u);
    EXPECT_EQ(by_app.count("spotify.exe"), 1u);

    // Apps of one shared runtime get a name each, from their sandbox id or what their
    // streams say; every other app, and a runtime that names itself, stays its executable.
    // A Windows program under Wine is that program.
    struct {
        const char *exe, *name, *id, *identity;
    } apps[] = {
        {"spotify", "Spotify", "", "spotify"},
        {"discord", "WEBRTC VoiceEngine", "", "discord"},
        {"spotify.exe", "Spotify", "", "spotify.exe"},
        {"python3", "Calibre", "", "python3 (calibre)"},
        {"python3.11", "python3.11", "", "python3.11"},
        {"python3", "", "", "python3"},
        {"electron", "Slack", "", "electron (slack)"},
        {"electron25", "Obsidian", "md.obsidian.Obsidian", "electron25 (md.obsidian.obsidian)"},
        {"java", "Minecraft 1.20", "", "java (minecraft 1.20)"},
        {"firefox-esr", "Firefox", "", "firefox-esr"},
        {"chrome", "Google Chrome", "", "chrome"},
        {"chrome", "YouTube Music", "", "chrome (youtube music)"},
        {"node", "a/b:c\\d (e)", "", "node (abcd e)"},
        {"wine64-preloader", "Hollow.exe", "", "hollow.exe"},
        {"wine", "Explorer", "", "wine (explorer)"},
        {"firefox-bin", "Firefox", "", "firefox-bin"},
    };
    for (const auto& a : apps) {
        const std::string identity = platform::app_identity(a.exe, a.name, a.id);
        EXPECT_EQ(identity, a.identity) << a.exe << " / " << a.name;
        // Every identity leads back to its executable (a Windows program's is its own).
        const bool windows_program = identity.ends_with(".exe") && !std::string_view(a.exe).ends_with(".exe");
        EXPECT_EQ(platform::app_executable(identity), windows_program ? identity : std::string(a.exe)) << identity;
    }
    EXPECT_EQ(platform::app_executable("spotify (beta)"), "spotify (beta)");
}

// A step hands a packet to the thread that started the stream and waits for that very
// thread to come back, however slow it is to reach its loop or to finish a block; a
// different thread asleep on the simulated clock must not pass for it.
TEST_F(SimMachine, AStepWaitsForTheStreamThreadItWoke) {
    using namespace std::chrono_literals;
    std::atomic<std::uint64_t> frames{0};
    std::atomic<bool> started{false}, stop{false}, ended{false}, slept{false};
    std::thread sleeper([&] {
        while (!stop) clock->sleep_for(1ms);
        slept = true;
    });
    std::thread reader([&] {
        auto ep = engine::find_endpoint(*audio, Flow::Capture, "Microphone (USB Audio Device)");
        auto s = engine::open_shared_stream(*audio, *ep, Flow::Capture, true, 10);
        auto cap = s->client->capture_service();
        (void)s->client->start();
        started = true;
        std::this_thread::sleep_for(30ms);
        while (!stop) {
            if (!s->event->wait(100ms)) continue;
            std::this_thread::sleep_for(2ms);
            while (*(*cap)->next_packet_size() > 0) {
                auto p = (*cap)->get_buffer();
                frames += p->frames;
                (void)(*cap)->release_buffer(p->frames);
            }
        }
        (void)s->client->stop();
        ended = true;
    });
    while (!started) std::this_thread::sleep_for(1ms);
    for (std::uint64_t i = 1; i <= 5; ++i) {
        audio->advance(10ms);
        EXPECT_EQ(frames.load(), 480u * i) << "after step " << i;
    }
    stop = true;
    advance_until([&] { return ended && slept; }, 1s);
    reader.join();
    sleeper.join();
}

// A stop raises its flag, then wakes the stream threads; a thread that saw the flag first
// has stopped its stream and left by the time the wake comes. That wake owes the machine
// nothing: a step waiting for the thread to come back would wait for one that is gone.
TEST_F(SimMachine, AWakeAfterItsStreamStoppedOwesTheMachineNothing) {
    using namespace std::chrono_literals;
    std::shared_ptr<platform::AudioEvent> event;
    std::atomic<bool> started{false}, woke{false};
    std::thread reader([&] {
        auto ep = engine::find_endpoint(*audio, Flow::Capture, "Microphone (USB Audio Device)");
        auto s = engine::open_shared_stream(*audio, *ep, Flow::Capture, true, 10);
        event = s->event;  // kept, as a run keeps the events it wakes at its stop
        (void)s->client->start();
        started = true;
        woke = s->event->wait(1s);
        (void)s->client->stop();
    });
    while (!started) std::this_thread::sleep_for(1ms);
    audio->advance(10ms);
    reader.join();
    ASSERT_TRUE(woke);
    event->signal();
    auto* e = dynamic_cast<sim::SimEvent*>(event.get());
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->pending());
}

}  // namespace
}  // namespace bnk::test

namespace bnk::test {
namespace {

// Voluntary context switches of this process's thread named `name` (0 when none).
long switches_of(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string c;
        std::getline(comm, c);
        if (c != name) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
    return 0;
}

TEST_F(SimMachine, WhatWasRenderedIsKeptWholeOnlyWhenAsked) {
    audio->add_process(700, "C:\\Apps\\player.exe");
    audio->play(700, sim::sine_source(440.0, 0.5), std::string(kSpeakers));
    const std::size_t per_second = 48000u * audio->channels(kSpeakers);
    audio->advance(std::chrono::seconds(10));
    EXPECT_GE(audio->rendered(kSpeakers).size(), 9 * per_second);
    // The program's own machine keeps only a short tail, however long it runs.
    audio->keep_rendered(false);
    audio->advance(std::chrono::seconds(10));
    const auto tail = audio->rendered(kSpeakers).size();
    EXPECT_LE(tail, 3 * per_second);
    EXPECT_GE(tail, 2 * per_second);
}

TEST(SimDriver, SleepsWhileNothingRunsAndWakesForAProcessThatPlays) {
    auto audio = std::make_shared<sim::SimAudio>(platform::clock_ptr());
    sim::add_standard_endpoints(*audio);
    audio->keep_rendered(false);
    audio->start_driver();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long idle_start = switches_of("bnk-sim-audio");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A thread that polled every 5 ms would have woken about 100 times.
    EXPECT_LE(switches_of("bnk-sim-audio") - idle_start, 3);

    audio->add_process(701, "C:\\Apps\\player.exe");
    const auto played_at = std::chrono::steady_clock::now();
    audio->play(701, sim::sine_source(440.0, 0.5), std::string(kSpeakers));
    const long busy_start = switches_of("bnk-sim-audio");
    EXPECT_TRUE(bnk::test::eventually([&] { return switches_of("bnk-sim-audio") - busy_start >= 10; },
                                      std::chrono::seconds(20)));
    const auto rendered = audio->rendered(kSpeakers).size();
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - played_at).count();
    // It rendered from the moment the process began, not the idle time before it.
    EXPECT_LE(static_cast<double>(rendered), 48000.0 * audio->channels(kSpeakers) * (since + 0.1));
    audio->stop_driver();
}

// The program's default machine with the desktop captured and nothing playing: the
// driver sleeps, and wakes for the packets once a process plays.
TEST(SimDriver, SleepsWhileOnlyALoopbackOfNothingIsOpen) {
    auto audio = std::make_shared<sim::SimAudio>(platform::clock_ptr());
    sim::add_standard_endpoints(*audio);
    audio->keep_rendered(false);
    audio->start_driver();
    auto client = audio->activate_process_loopback(audio->own_pid(), false);
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->initialize(platform::ShareMode::Shared,
                                      platform::stream_flags::Loopback | platform::stream_flags::EventCallback, 1000000,
                                      0, platform::WaveFormat::extensible(2, 48000, 32, 32, 0x3, true)));
    auto ev = audio->create_event();
    ASSERT_TRUE((*client)->set_event_handle(*ev));
    auto cap = (*client)->capture_service();
    ASSERT_TRUE((*client)->start());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long idle_start = switches_of("bnk-sim-audio");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(switches_of("bnk-sim-audio") - idle_start, 3);
    EXPECT_EQ(*(*cap)->next_packet_size(), 0u);

    audio->add_process(702, "C:\\Apps\\player.exe");
    audio->play(702, sim::constant_source({0.5f}), std::string(kSpeakers));
    std::size_t frames = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frames < 4800 && std::chrono::steady_clock::now() < give_up) {
        (void)(*ev)->wait(std::chrono::milliseconds(100));
        while (*(*cap)->next_packet_size() > 0) {
            auto p = (*cap)->get_buffer();
            EXPECT_EQ(reinterpret_cast<const float*>(p->data.data())[0], 0.5f);
            frames += p->frames;
            (void)(*cap)->release_buffer(p->frames);
        }
    }
    EXPECT_GE(frames, 4800u);
    (void)(*client)->stop();
    audio->stop_driver();
}

}  // namespace
}  // namespace bnk::test

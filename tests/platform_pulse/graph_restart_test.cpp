// The program's streams on PipeWire's graph through a restart of each of PipeWire's
// processes, and through the microphone's node going and coming back: the streams are
// never lost, the voice comes back by itself on the graph, each frame at its place plus
// the delay kept before, which is not known while the stream is away.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "platform/linux/pipewire/graph.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"
#include "platform_pulse/graph_chain.hpp"
#include "platform_pulse/streams.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
using platform::Flow;
namespace pulse = platform::pulse;
using Clock = std::chrono::steady_clock;

using MicMaker = Daemon::MicMaker;

struct Restart {
    const char* name;
    std::function<std::string(Daemon&)> run;
    bool tone_goes;  // the tone's player and sink went with it
    bool ours_go;    // streams of ours were away a while
    MicMaker mic = MicMaker::LingeringClient;
};

const auto kKeepingTheDevices = [](Daemon& d) { return d.restart_session_manager(true); };

const Restart kRestarts[] = {
    {"TheGraph", [](Daemon& d) { return d.restart_graph(); }, true, true},
    {"ThePulseServer", [](Daemon& d) { return d.restart_pulse_server(); }, true, false},
    // The microphone's node and the tone's went with it.
    {"TheSessionManager", [](Daemon& d) { return d.restart_session_manager(); }, true, true},
    {"TheMicrophone", [](Daemon& d) { return d.replug_microphone(500ms); }, false, true},
    // The devices stay, whoever made the microphone (the one the session manager made goes
    // and comes with it); the tone's player goes first (see Daemon::restart_session_manager).
    {"TheSessionManagerBesideALingeringMic", kKeepingTheDevices, true, true},
    {"TheSessionManagerWithItsOwnMic", kKeepingTheDevices, true, true, MicMaker::SessionManager},
    {"TheSessionManagerBesideThePulseServersMic", kKeepingTheDevices, true, true, MicMaker::PulseModule},
};

void PrintTo(const Restart& r, std::ostream* os) { *os << r.name; }

class GraphRestart : public ::testing::TestWithParam<Restart> {};

TEST_P(GraphRestart, TheVoiceComesBackByItselfOnTheGraphAtTheDelayItHad) {
    Daemon daemon(ServerKind::PipeWire);
    daemon.mic_maker = GetParam().mic;
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    auto audio = graph_audio(daemon.server, 50ms);
    ASSERT_TRUE(audio);
    auto tone = std::make_unique<TonePlayer>(daemon, kToneSink, 60.0, 440.0);
    Chain c;
    ASSERT_TRUE(c.start(*audio));

    const auto t0 = Clock::now();
    c.pump(t0 + 3s);
    ASSERT_TRUE(c.tone_back(t0)) << "the tone never reached the virtual mic";
    const auto before = c.out.render->kept_delay();
    ASSERT_TRUE(before) << "the playback never began";
    const std::size_t vmic_before = c.at_vmic.samples.size();

    // A player that goes with it ends first (see Daemon::restart_session_manager).
    if (GetParam().tone_goes) tone.reset();
    // The restart runs beside the chain, which goes on asking its streams throughout.
    std::atomic<bool> done{false};
    std::string why;
    Clock::time_point back{};
    const auto lost_at = Clock::now();
    std::thread restart([&] {
        why = GetParam().run(daemon);
        back = Clock::now();
        done.store(true);
    });
    while (!done.load()) c.pump(Clock::now() + 50ms);
    restart.join();
    ASSERT_EQ(why, "");
    if (GetParam().tone_goes) tone = std::make_unique<TonePlayer>(daemon, kToneSink, 60.0, 440.0);
    const auto tone_at = Clock::now();
    c.pump(tone_at + 5s);

    EXPECT_THAT(c.errors, ::testing::IsEmpty()) << "a stream was lost";
    EXPECT_TRUE(audio->streams_in_graph());
    // Within 2 s of the server (and the tone) being there again; the tone's own player
    // starts playing a little after it starts.
    const auto again = c.tone_back(tone_at + 600ms);
    ASSERT_TRUE(again) << "the voice never came back; the restart took "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(back - lost_at).count() << " ms";
    std::printf("%s: restarted in %lld ms, the voice back %lld ms after\n", GetParam().name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(back - lost_at).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*again - tone_at).count()));
    EXPECT_LT(*again - tone_at, 2600ms) << "back after "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(*again - tone_at).count()
                                        << " ms";
    // Not known while away (where the chain asked while it was), the same once back.
    const auto unknown_from = std::find_if(c.delays.begin(), c.delays.end(),
                                           [&](const auto& d) { return d.first > lost_at && !d.second; });
    if (GetParam().ours_go) {
        EXPECT_NE(unknown_from, c.delays.end()) << "the delay stayed known while the stream was away";
    }
    // Known again by the time the voice is back.
    EXPECT_TRUE(std::all_of(c.delays.begin(), c.delays.end(),
                            [&](const auto& d) { return d.first < *again + 200ms || d.second; }));

    // Before the restart and in the last second, where the delay kept stood still (it moves
    // a frame at a time after a longer cycle of the graph): every tone frame of the virtual
    // mic is the microphone's at its place plus that delay.
    const auto after = c.out.render->kept_delay();
    ASSERT_TRUE(after);
    const auto still = [&](Clock::time_point from, Clock::time_point to, std::uint32_t d) {
        return std::all_of(c.delays.begin(), c.delays.end(), [&](const auto& x) {
            return x.first < from || x.first > to || !x.second || *x.second == d;
        });
    };
    if (still(lost_at - 1200ms, lost_at, *before)) {
        EXPECT_EQ(c.lag(vmic_before - std::min<std::size_t>(vmic_before, 48000), vmic_before, *before),
                  std::optional(*before))
            << "before the restart; " << c.told_at(vmic_before - std::min<std::size_t>(vmic_before, 48000), vmic_before, *before);
    }
    const std::size_t end = c.at_vmic.samples.size();
    if (still(Clock::now() - 1200ms, Clock::now(), *after)) {
        EXPECT_EQ(c.lag(end - 48000, end, *after), std::optional(*after))
            << "after the restart; " << c.told_at(end - 48000, end, *after);
    } else {
        std::printf("%s: the delay still moved at the end (%u frames)\n", GetParam().name, *after);
    }
}

// The nodes of other programs (a lingering client's microphone and sinks, a null sink of the
// PulseAudio server, a player and a recorder on the graph) come out of the restart of the
// session manager as they went in: the same ports, control ports and formats, and their
// links again. The program makes every audio node's ports anew as the session manager goes;
// the next one's configuration is what they end with, not that form.
TEST(GraphRestartOthers, OtherProgramsNodesEndAsTheyWere) {
    Daemon daemon(ServerKind::PipeWire);
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    if (find_program("pw-cat").empty()) GTEST_SKIP() << "pw-cat is not installed (Debian package pipewire-bin)";
    ASSERT_EQ(daemon.load_module("module-null-sink sink_name=bnk_test_other format=float32le rate=48000 channels=2 "
                                 "sink_properties='device.description=\"Other Sink\"'"),
              "");
    auto audio = graph_audio(daemon.server, 50ms);
    ASSERT_TRUE(audio);
    Chain c;
    ASSERT_TRUE(c.start(*audio));
    const std::string wav = daemon.dir + "/other.wav";
    write_wav_stereo16(wav, std::vector<std::int16_t>(2 * 48000 * 60, 1000));
    const std::string cat = find_program("pw-cat");
    pid_t player = spawn({cat, "--playback", "-R", daemon.graph_socket(), "--target", "bnk_test_other", "-P",
                          "{ node.name = bnk_test_other_player }", wav});
    pid_t recorder = spawn({cat, "--record", "-R", daemon.graph_socket(), "--target", "bnk_test_mic", "-P",
                            "{ node.name = bnk_test_other_recorder }", daemon.dir + "/other_rec.wav"});
    StopAtEnd ender{&player, &recorder};
    const std::set<std::string> names{"bnk_test_mic",          kToneSink, "bnk_test_out", "bnk_test_other",
                                      "bnk_test_other_player", "bnk_test_other_recorder"};
    // Both players linked (the microphone's own link from the tone sink is there already).
    const auto linked = [&](const std::set<std::string>& s) {
        return std::count_if(s.begin(), s.end(), [](const std::string& x) {
                   return x.starts_with("link bnk_test_other_player:") || x.starts_with("link bnk_test_mic:");
               }) >= 2;
    };
    std::set<std::string> before;
    ASSERT_TRUE(eventually([&] { return linked(before = daemon.graph_ports_and_links(names)); }, 10s))
        << ::testing::PrintToString(before);
    c.pump(Clock::now() + 1s);
    before = daemon.graph_ports_and_links(names);

    std::atomic<bool> done{false};
    std::string why;
    std::thread restart([&] {
        why = daemon.restart_session_manager(true);
        done.store(true);
    });
    while (!done.load()) c.pump(Clock::now() + 50ms);
    restart.join();
    ASSERT_EQ(why, "");
    // Back, and so still once what the program did for the restart is over (its ports made
    // anew for nodes that refused at first, the links it kept watched for 10 s).
    std::set<std::string> after;
    const auto told = [&] {
        std::vector<std::string> gone, came;
        std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(came));
        return "gone: " + ::testing::PrintToString(gone) + "\ncame: " + ::testing::PrintToString(came);
    };
    const auto back_as_before = [&] {
        c.pump(Clock::now() + 100ms);
        return (after = daemon.graph_ports_and_links(names)) == before;
    };
    ASSERT_TRUE(eventually(back_as_before, 15s)) << told();
    c.pump(Clock::now() + 11s);
    EXPECT_TRUE(back_as_before()) << told();
}

// The program's PulseAudio recordings (a device's meter, the desktop capture's), one of which
// there while the next session manager starts can hold it and the PulseAudio server for
// good: they close as the session manager goes, open again only once the next one has run a
// while, and then record the sound again. (Told from the graph by a client of its own: a
// PulseAudio client of the test's would be such a stream itself.)
TEST(GraphRestartMeters, NoRecordingIsOpenWhileTheSessionManagerStarts) {
    Daemon daemon(ServerKind::PipeWire);
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    if (find_program("pw-cat").empty()) GTEST_SKIP() << "pw-cat is not installed (Debian package pipewire-bin)";
    auto audio = graph_audio(daemon.server, 50ms);
    ASSERT_TRUE(audio);
    auto e = audio->create_enumerator();
    ASSERT_TRUE(e);
    // A sink's meter (a recording on its monitor) and a microphone's (on the source itself).
    auto sink = endpoint_named(**e, Flow::Render, "Test Tone Sink");
    auto mic = endpoint_named(**e, Flow::Capture, "Test Mic");
    ASSERT_TRUE(sink && mic);
    const std::vector<std::shared_ptr<platform::EndpointVolume>> meters{*sink->activate_endpoint_volume(),
                                                                         *mic->activate_endpoint_volume()};
    const std::string wav = daemon.dir + "/tone.wav";
    std::vector<std::int16_t> pcm(2 * 48000 * 60);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(16384 * std::sin(i / 2 * 0.0576));
    write_wav_stereo16(wav, pcm);
    // Another program's: outside this process's tree, which the desktop capture leaves out.
    pid_t player = static_cast<pid_t>(std::stol(run_output(
        "setsid sh -c 'exec \"$0\" --playback -R \"$1\" --target \"$2\" \"$3\" </dev/null >/dev/null 2>&1' " +
        find_program("pw-cat") + " " + daemon.graph_socket() + " " + std::string(kToneSink) + " " + wav +
        " & echo $!")));
    StopAtEnd ender{&player};
    const auto reads_the_tone = [&] {
        return std::all_of(meters.begin(), meters.end(), [](const auto& m) {
            const auto p = m->peak();
            return p && *p > 0.3f;
        });
    };
    // The graph's recordings of the program's and the session manager's metadata, at one look.
    struct Look {
        Clock::time_point at;
        std::set<std::uint32_t> recordings;
        std::optional<std::uint32_t> session;
    };
    const auto look = [&]() -> std::optional<Look> {
        const auto all = daemon.graph_objects({"Node", "Metadata"});
        if (!all) return std::nullopt;
        Look l{Clock::now()};
        for (const auto& o : *all) {
            // (The program's only recordings here, through the PulseAudio server.)
            if (o.type == "Node" && o.prop("media.class") == "Stream/Input/Audio" &&
                o.prop("application.name") == "Brannock")
                l.recordings.insert(o.id);
            if (o.type == "Metadata" && o.prop("metadata.name") == "default") l.session = o.id;
        }
        return l;
    };
    ASSERT_TRUE(eventually(reads_the_tone, 10s)) << "the meter never read the tone";
    const auto recordings = [&] {
        const auto l = look();
        return l ? l->recordings.size() : 0;
    };
    const std::size_t metering = recordings();
    ASSERT_GT(metering, 0u) << "no meter recording on the graph";
    // The desktop capture (the replay's): a recording of the player on its sink's monitor.
    auto desktop = *audio->activate_process_loopback(audio->own_pid(), false);
    ASSERT_TRUE(desktop->initialize(platform::ShareMode::Shared, platform::stream_flags::Loopback, 1000000, 0, kMono));
    ASSERT_TRUE(desktop->start());
    ASSERT_TRUE(eventually([&] { return recordings() > metering; }, 10s))
        << "no recording of the desktop capture's on the graph";
    const auto first = look();
    ASSERT_TRUE(first);

    std::atomic<bool> done{false};
    std::string why;
    std::thread restart([&] {
        why = daemon.restart_session_manager(true);
        done.store(true);
    });
    std::vector<Look> looks;
    const auto watch = [&](Clock::time_point until) {
        while (Clock::now() < until || !done.load()) {
            for (const auto& m : meters) (void)m->peak();  // readers at their pace, as the mixer reads
            if (auto l = look()) looks.push_back(std::move(*l));
            std::this_thread::sleep_for(50ms);
        }
    };
    watch(Clock::now());
    restart.join();
    ASSERT_EQ(why, "");
    watch(Clock::now() + 5s);
    EXPECT_TRUE(eventually(reads_the_tone, 10s)) << "the meter never read the tone again";
    EXPECT_TRUE(eventually([&] { return recordings() >= first->recordings.size(); }, 10s))
        << "the desktop capture did not record the player again";

    // From the first look with the new session manager's metadata: no recording in its first 2 s.
    ASSERT_TRUE(first->session);
    const auto came = std::find_if(looks.begin(), looks.end(),
                                   [&](const Look& l) { return l.session && l.session != first->session; });
    ASSERT_NE(came, looks.end()) << "the next session manager was never seen";
    const auto metered = std::find_if(came, looks.end(), [&](const Look& l) {
        return l.at - came->at < 2s && !l.recordings.empty();
    });
    EXPECT_TRUE(metered == looks.end())
        << "a recording there " << std::chrono::duration_cast<std::chrono::milliseconds>(metered->at - came->at).count()
        << " ms after the session manager came";
}

INSTANTIATE_TEST_SUITE_P(Restarts, GraphRestart, ::testing::ValuesIn(kRestarts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bnk::test

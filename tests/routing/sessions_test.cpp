// The session list, the process lookups and the role lookups of capture endpoints.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "platform/sim/sim_audio.hpp"
#include "routing/sessions.hpp"
#include "routing/vmic_endpoints.hpp"

namespace bnk::test {
namespace {

using routing::AudioSession;
using routing::Endpoint;
namespace sim = platform::sim;

// The empty fixture class gives the tests that need the simulated machine their own suite name.
// The `TEST` cases further down work on plain values and use no fixture.
class Sessions : public RoutingFixture {};

// Sets up five sessions: one process on two endpoints, one recorder, one process that has exited
// and one system sounds session. The result is checked for order as well as content, because the
// front of the list and the two rows of pid 40 are looked up by position.
TEST_F(Sessions, ListsEverySessionSortedWithProcessDetails) {
    play(40, "C:\\Apps\\Discord\\Discord.exe", kSimSpeakers);
    play(40, "C:\\Apps\\Discord\\Discord.exe", kSimHeadset);
    record(41, "/usr/bin/obs.exe", kUsbMic);
    play(42, "C:\\Gone\\game.exe", kSimSpeakers);
    sim().exit_process(42);
    sim().add_system_sounds(kSimSpeakers);

    auto list = sessions();
    // At least five, not exactly five. It is an ASSERT because `list.front()` on an empty list
    // would be undefined.
    ASSERT_GE(list.size(), 5u);
    // Flow is the first sort key and "capture" sorts before "render", so the recorder leads even
    // though the exited process has an empty exe, which would otherwise come first.
    EXPECT_EQ(list.front().flow, "capture");
    EXPECT_EQ(list.front().exe, "obs.exe");
    EXPECT_EQ(list.front().endpointName, "Microphone (USB Audio Device)");

    // These pointers refer to elements of `list`, so the list must not be resized while they are
    // in use.
    std::vector<const AudioSession*> discord;
    const AudioSession* gone = nullptr;
    const AudioSession* system = nullptr;
    for (const auto& s : list) {
        if (s.exe == "discord.exe") discord.push_back(&s);
        if (s.pid == 42) gone = &s;
        if (s.systemSounds) system = &s;
    }
    ASSERT_EQ(discord.size(), 2u);
    EXPECT_EQ(discord[0]->endpointName, "Headphones (Sim Headset)");  // same pid: by endpoint name
    EXPECT_EQ(discord[1]->endpointName, "Speakers (Realtek(R) Audio)");
    // The path keeps the letter case it was started with, while `exe` is the lower-cased file name
    // that the loop above matched.
    EXPECT_EQ(discord[0]->exePath, std::optional<std::string>("C:\\Apps\\Discord\\Discord.exe"));
    ASSERT_NE(gone, nullptr);
    // Once the process is gone its image can't be read: the path is null rather than an empty
    // string, the exe is empty, and the session is still listed, as expired.
    EXPECT_EQ(gone->exePath, std::nullopt);
    EXPECT_EQ(gone->exe, "");
    EXPECT_EQ(gone->state, "expired");
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->pid, 0u);
    // Comparing each neighbouring pair proves the order of the whole list. `<=` lets two rows with
    // equal keys stand next to each other.
    for (std::size_t i = 1; i < list.size(); ++i) {
        const auto& a = list[i - 1];
        const auto& b = list[i];
        EXPECT_TRUE(std::tie(a.flow, a.exe, a.pid, a.endpointName) <= std::tie(b.flow, b.exe, b.pid, b.endpointName));
    }
}

// Passes an empty endpoint name map throughout, then separates two outcomes: nothing to list is a
// success with an empty list, while a failing audio call is an error with a message.
TEST_F(Sessions, NameMapGapsAndEmptyMachines) {
    play(7, "/opt/x/player.exe", kSimSpeakers);
    auto list = routing::enumerate_audio_sessions(sim(), {});
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    // A gap in the map is filled by the device's own name: a page never shows an id.
    EXPECT_EQ((*list)[0].endpointName, "Speakers (Realtek(R) Audio)");

    sim::SimPlatform empty(true);
    auto none = routing::enumerate_audio_sessions(empty.audio(), {});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    sim().set_fault(sim::SimFault::EnumeratorCreate, true);
    auto err = routing::enumerate_audio_sessions(sim(), {});
    ASSERT_FALSE(err.has_value());
    // Only the start of the message is fixed; what follows the colon is left open and printed if
    // the check fails.
    EXPECT_TRUE(err.error().starts_with("could not open the audio device enumerator: ")) << err.error();
    // The first fault is cleared before the next one is set, so the second error can come only
    // from listing the endpoints.
    sim().set_fault(sim::SimFault::EnumeratorCreate, false);
    sim().set_fault(sim::SimFault::ListCapture, true);
    err = routing::enumerate_audio_sessions(sim(), {});
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(err.error().starts_with("could not list endpoints: ")) << err.error();
}

// Matching ignores case and accepts a part of the name: "Discord.EXE" finds pids 10 and 11, and
// also 12, whose name merely contains it. Pid 13 doesn't match, and the program's own process is
// left out although its name does.
TEST_F(Sessions, FindsProcessesByNameNeverAllAndNeverItself) {
    sim().add_process(10, "C:\\a\\Discord.exe");
    sim().add_process(11, "C:\\b\\discord.exe");
    sim().add_process(12, "C:\\c\\NotDiscord.exe");
    sim().add_process(13, "C:\\d\\spotify.exe");
    sim().add_process(sim().own_pid(), "C:\\me\\discord.exe");

    auto found = routing::find_pids_by_exe_names(sim(), {"Discord.EXE"});
    std::vector<std::uint32_t> pids;
    for (auto& [exe, pid] : found) {
        // Searching for the lower-case text also checks that the names come back lower-cased.
        EXPECT_NE(exe.find("discord.exe"), std::string::npos);
        pids.push_back(pid);
    }
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{10, 11, 12}));
    // An empty string is part of every name, so without a special case it would select every
    // process. A name of blanks only must give the same empty answer.
    EXPECT_TRUE(routing::find_pids_by_exe_names(sim(), {""}).empty());
    EXPECT_TRUE(routing::find_pids_by_exe_names(sim(), {"  "}).empty());
}

// Each case gives an output name and the captures present, and expects the id of the chosen
// capture. A cable output picks the capture with the matching name; no output, the own feed or an
// unrelated output picks "own". Without that one, "cable16" is accepted, but a plain microphone
// never is.
TEST(CaptureLookups, VoiceEndpointPairsTheEngineOutput) {
    // "own-feed" has "(Input)" in its name and stands before "own", so a lookup that took the
    // first name starting with "Brannock Microphone" would fail. In the last case it is the only
    // capture, and the answer is still none.
    const std::vector<Endpoint> captures{{"u", "Microphone (USB)"},
                                         {"own-feed", "Brannock Microphone (Input) (Brannock Virtual Audio)"},
                                         {"own", "Brannock Microphone (Brannock Virtual Audio)"},
                                         {"cable", "CABLE Output (VB-Audio Virtual Cable)"},
                                         {"cable16", "CABLE Output 16ch (VB-Audio Virtual Cable)"}};
    struct Case {
        std::optional<std::string> output;
        std::vector<Endpoint> captures;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases{
        {"CABLE Input (VB-Audio Virtual Cable)", captures, "cable"},
        {std::nullopt, captures, "own"},
        {"Brannock Microphone (Input) (Brannock Virtual Audio)", captures, "own"},
        {"Speakers (Realtek)", captures, "own"},
        {std::nullopt, {captures[0], captures[4]}, "cable16"},
        {"Line Input (Foo)", {captures[0]}, std::nullopt},
        {std::nullopt, {captures[1]}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The result is reduced to its id, so that a missing endpoint and a wrong one are compared
        // in the same way.
        auto e = routing::find_voice_capture_endpoint(c.captures, c.output);
        EXPECT_EQ(e ? std::optional<std::string>(e->id) : std::nullopt, c.want) << c.output.value_or("(none)");
    }
}

// The wish may be a display name ("Line" gives "c") or an id ("a" gives "a"). A wish that matches
// neither, or no wish, falls back to the BEACN microphone, and with none present the result is
// empty.
TEST(CaptureLookups, RawMicByNameOrIdElseBeacn) {
    const std::vector<Endpoint> captures{{"a", "Microphone (USB)"}, {"b", "Microphone (BEACN Mic)"}, {"c", "Line"}};
    EXPECT_EQ(routing::find_raw_mic_endpoint(captures, std::string("Line"))->id, "c");
    EXPECT_EQ(routing::find_raw_mic_endpoint(captures, std::string("a"))->id, "a");
    EXPECT_EQ(routing::find_raw_mic_endpoint(captures, std::string("Gone"))->id, "b");
    EXPECT_EQ(routing::find_raw_mic_endpoint(captures, std::nullopt)->id, "b");
    EXPECT_FALSE(routing::find_raw_mic_endpoint({captures[0]}, std::nullopt));
}

// Fixes the exact text, including key order and `null` for an absent path, then reads it back to
// an equal value. The reader accepts an unknown key such as "x".
TEST(SessionJson, WritesAndReadsBackTheEventPayload) {
    // The values are given by position, so reordering the fields of `AudioSession` would break
    // this line or silently change its meaning.
    AudioSession s{12, "obs.exe", std::nullopt, "OBS", std::string("icon.ico"), "active", "capture", "id", "Mic", false};
    const std::string text = routing::write_audio_sessions_json({s});
    EXPECT_EQ(text,
              R"([{"pid":12,"exe":"obs.exe","exePath":null,"displayName":"OBS","iconPath":"icon.ico","state":"active",)"
              R"("flow":"capture","endpointId":"id","endpointName":"Mic","systemSounds":false}])");
    auto back = routing::read_audio_sessions(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, std::vector<AudioSession>{s});

    // exePath and iconPath may be left out; every other key is required, once.
    EXPECT_TRUE(routing::read_audio_sessions(R"([{"pid":1,"exe":"","displayName":"","state":"active","flow":"render",)"
                                             R"("endpointId":"e","endpointName":"E","systemSounds":true,"x":1}])"));
    // `displayName` is missing.
    EXPECT_FALSE(routing::read_audio_sessions(R"([{"pid":1,"exe":"","state":"active","flow":"render",)"
                                              R"("endpointId":"e","endpointName":"E","systemSounds":true}])"));
    // `pid` appears twice, which is refused rather than settled by taking one of the values.
    EXPECT_FALSE(routing::read_audio_sessions(R"([{"pid":1,"pid":2,"exe":"","displayName":"","state":"active",)"
                                              R"("flow":"render","endpointId":"e","endpointName":"E","systemSounds":true}])"));
    // The top level must be the array itself, not an object that holds it.
    EXPECT_FALSE(routing::read_audio_sessions(R"({"sessions":[]})"));
}

// The slot keeps what it last saw between calls, so the order of the sends matters: each expected
// count depends on the list sent before it.
TEST(CaptureTrigger, WakesOnlyWhenOtherAppsRecordingChanges) {
    routing::CaptureSessionSlot slot;
    // Matches the pid of the "brannock.exe" session sent later, which must therefore not count as
    // another app.
    slot.own_pid = 99;
    int wakes = 0;
    slot.wake = [&] { ++wakes; };
    auto session = [](std::uint32_t pid, std::string exe, std::string flow, std::string state, std::string ep) {
        return AudioSession{pid, std::move(exe), std::nullopt, "", std::nullopt, std::move(state), std::move(flow),
                            std::move(ep), "E", false};
    };
    const auto a = session(1, "obs.exe", "capture", "active", "mic");
    const auto b = session(2, "discord.exe", "capture", "active", "mic");
    auto send = [&](std::vector<AudioSession> list) {
        routing::capture_session_trigger(slot, routing::write_audio_sessions_json(list));
    };
    send({a, b});
    EXPECT_EQ(wakes, 1);
    send({b, a});  // order only
    EXPECT_EQ(wakes, 1);
    // Adds a playback session, a recording by the own pid and an expired recording. None of them
    // counts, so the set is still the two active recorders.
    send({b, a, session(3, "game.exe", "render", "active", "spk"), session(99, "brannock.exe", "capture", "active", "mic"),
          session(4, "old.exe", "capture", "expired", "mic")});
    EXPECT_EQ(wakes, 1);
    // Only the state of pid 1 differs from the last list, and that alone is a change.
    auto inactive = a;
    inactive.state = "inactive";
    send({inactive, b});
    EXPECT_EQ(wakes, 2);
    // Valid JSON of the wrong shape and text that isn't JSON are both ignored without a wake.
    routing::capture_session_trigger(slot, "[1,2]");
    routing::capture_session_trigger(slot, "not json");
    EXPECT_EQ(wakes, 2);
}

// A feed's partner has the same name with "(Input)" dropped or turned into "(Output)", or with
// "CABLE Input" turned into "CABLE Output".
TEST(VmicMatch, PairsFeedsWithTheirCaptureEndpoints) {
    EXPECT_EQ(routing::paired_capture_name("Brannock Microphone (Input) (Brannock Virtual Audio)",
                                           {"Brannock Microphone (Input) x", "Brannock Microphone (Brannock Virtual Audio)"}),
              std::optional<std::string>("Brannock Microphone (Brannock Virtual Audio)"));
    EXPECT_EQ(routing::paired_capture_name("Brannock Stream Mic (Input)", {"Brannock Stream Mic (Output)"}),
              std::optional<std::string>("Brannock Stream Mic (Output)"));
    // Another microphone of the same family is no substitute.
    EXPECT_EQ(routing::paired_capture_name("Brannock Stream Mic (Input)", {"Brannock Chat Mic"}), std::nullopt);
    // The part in brackets must agree too, so the shorter name loses although it is listed first.
    EXPECT_EQ(routing::paired_capture_name("CABLE Input (VB-Audio Virtual Cable)",
                                           {"CABLE Output (VB-Audio)", "CABLE Output (VB-Audio Virtual Cable)"}),
              std::optional<std::string>("CABLE Output (VB-Audio Virtual Cable)"));
    // A name without an input marker has no partner, even when a capture has the identical name.
    EXPECT_EQ(routing::paired_capture_name("Speakers", {"Speakers"}), std::nullopt);
}

// The result has three places: 0 follows the given output name, 1 is the stream mic and 2 the chat
// mic. Places 1 and 2 take the driver's endpoints by name when they exist, otherwise the free
// cables in order.
TEST(VmicMatch, AssignsDriverThenCablesAndSkipsNamesInUse) {
    const std::vector<std::string> driver_r{"Brannock Microphone (Input) (B)", "Brannock Stream Mic (Input) (B)",
                                            "Brannock Chat Mic (Input) (B)"};
    const std::vector<std::string> driver_c{"Brannock Microphone (B)", "Brannock Stream Mic (B)", "Brannock Chat Mic (B)"};
    auto m = routing::match_vmic_endpoints(driver_r, driver_c, std::string("Brannock Microphone (Input) (B)"), {});
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].capture, std::optional<std::string>("Brannock Microphone (B)"));
    EXPECT_EQ(m[1].render, std::optional<std::string>("Brannock Stream Mic (Input) (B)"));
    EXPECT_EQ(m[1].backend, "driver");
    EXPECT_EQ(m[2].capture, std::optional<std::string>("Brannock Chat Mic (B)"));

    const std::vector<std::string> cables_r{"CABLE-A Input (VB-Audio Cable A)", "CABLE-B Input (VB-Audio Cable B)"};
    const std::vector<std::string> cables_c{"CABLE-A Output (VB-Audio Cable A)", "CABLE-B Output (VB-Audio Cable B)"};
    m = routing::match_vmic_endpoints(cables_r, cables_c, std::nullopt, {});
    // With no output name, place 0 stays empty; a cable isn't used to fill it.
    EXPECT_EQ(m[0].backend, "none");
    EXPECT_EQ(m[1].render, std::optional<std::string>(cables_r[0]));
    EXPECT_EQ(m[1].backend, "vbcable");
    EXPECT_EQ(m[2].render, std::optional<std::string>(cables_r[1]));

    // Cables aren't tied to a place by letter: when only cable B is present, it serves the stream
    // mic and the chat mic gets nothing.
    m = routing::match_vmic_endpoints({cables_r[1]}, {cables_c[1]}, std::nullopt, {});
    EXPECT_EQ(m[1].render, std::optional<std::string>(cables_r[1]));
    EXPECT_EQ(m[2].backend, "none");

    // The speakers chain's source is never a feed.
    m = routing::match_vmic_endpoints(cables_r, cables_c, std::nullopt, {cables_r[0]});
    // With cable A in use, B moves up to place 1 and nothing is left for place 2.
    EXPECT_EQ(m[1].render, std::optional<std::string>(cables_r[1]));
    EXPECT_EQ(m[2].render, std::nullopt);

    m = routing::match_vmic_endpoints({"Speakers"}, {}, std::string("Speakers"), {});
    // An output that is present but is neither the driver's nor a cable is still reported, as
    // "other" and without a capture. A name that isn't among the outputs, as in the next call,
    // gives "none".
    EXPECT_EQ(m[0].backend, "other");
    EXPECT_EQ(m[0].capture, std::nullopt);
    m = routing::match_vmic_endpoints({"Speakers"}, {}, std::string("Gone"), {});
    EXPECT_EQ(m[0].backend, "none");
}

}  // namespace
}  // namespace bnk::test

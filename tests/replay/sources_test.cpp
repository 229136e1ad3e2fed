// Loopback capture sources on the simulated machine, and the process table.
#include <gmock/gmock.h>

#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"
#include "platform/sim/sim_platform.hpp"
#include "replay/sources.hpp"
#include "support/idle_wait.hpp"

namespace bnk::replay {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace sim = platform::sim;

// Must equal the id under which the standard endpoints register the speakers, since the tests play
// to, flag and remove the device by it.
constexpr const char* kSpeakersId = "{0.0.0.00000000}.{sim-speakers}";

// Rows are pid, parent, executable. Names go in exactly as written, so they must be lower-case
// already, the form that snapshot_processes produces.
ProcessTable table(std::initializer_list<std::tuple<std::uint32_t, std::uint32_t, std::string>> rows) {
    ProcessTable t;
    for (const auto& [pid, parent, exe] : rows) t.map[pid] = {parent, exe};
    return t;
}

TEST(ProcessTable, RootsClimbOnlyThroughTheSameExecutable) {
    // Climbing from 12 passes 11 and 10 and stops there, because the parent of 10 is explorer.exe.
    // 30 and 31 form a cycle, and 40 is its own parent.
    const auto t = table({{1, 0, "explorer.exe"},
                          {10, 1, "discord.exe"},
                          {11, 10, "discord.exe"},
                          {12, 11, "discord.exe"},
                          {20, 1, "game.exe"},
                          {30, 31, "loop.exe"},
                          {31, 30, "loop.exe"},
                          {40, 40, "self.exe"}});
    struct Case {
        std::vector<std::uint32_t> pids;
        std::vector<std::uint32_t> roots;
    };
    // Pid 0 yields no root at all, whereas an unknown pid yields itself. Roots are compared in
    // order, following the pids that led to them.
    const Case cases[] = {
        {{0}, {}},
        {{20}, {20}},         // the parent is another program
        {{12, 11}, {10}},     // two children of one application: one root, once
        {{999}, {999}},       // unknown: its own root
        {{40}, {40}},         // its own parent
        {{12, 20, 0}, {10, 20}},
    };
    for (const auto& c : cases) EXPECT_EQ(t.root_pids(c.pids), c.roots) << ::testing::PrintToString(c.pids);
    // Two processes that are each other's parent end after 64 steps, on one of them.
    const auto loop = t.root_pids({30});
    ASSERT_EQ(loop.size(), 1u);
    // Which of the two comes out depends on how the steps are counted, so either is accepted; what
    // matters is that the climb ends with one root.
    EXPECT_TRUE(loop[0] == 30 || loop[0] == 31);
}

TEST(ProcessTable, NamesMatchWithoutCaseAndSnapshotsLowerCase) {
    const auto t = table({{10, 1, "discord.exe"}, {11, 10, "discord.exe"}, {20, 1, "déjà.exe"}});
    auto found = t.pids_of_exe("DISCORD.EXE");
    // Sorted so that the check does not depend on the order in which the table yields its matches.
    std::sort(found.begin(), found.end());
    EXPECT_THAT(found, ElementsAre(10, 11));
    EXPECT_THAT(t.pids_of_exe("DÉJÀ.EXE"), IsEmpty());  // only ASCII letters fold
    EXPECT_THAT(t.pids_of_exe("discord"), IsEmpty());

    sim::SimPlatform p(true);
    p.sim_audio().add_process(7, "C:\\Apps\\Spotify.EXE");
    // The snapshot keeps only the file name, cut from its folder and lower-cased, which is the
    // form the name lookup compares with.
    const auto snap = snapshot_processes(p.audio());
    ASSERT_TRUE(snap.map.contains(7));
    EXPECT_EQ(snap.map.at(7).exe, "spotify.exe");
}

class Loopback : public ::testing::Test {
protected:
    // Capturing the default output needs a default device, so the endpoints must exist before a
    // test calls start.
    void SetUp() override { sim::add_standard_endpoints(audio()); }
    sim::SimAudio& audio() { return platform->sim_audio(); }
    // The target is passed on as a plain number, as the function under test takes it. Only an app
    // capture needs the pid; for the others it stays 0.
    Result<std::unique_ptr<LoopbackSource>> start(LoopbackTarget t, std::uint32_t pid = 0) {
        return start_loopback_capture(platform->audio_ptr(), static_cast<std::uint32_t>(t), pid, "test", 2s);
    }
    // Takes what is in the ring now without waiting. The result is cut to the count that pop
    // reports, so no unfilled zeros pass for sound.
    static std::vector<float> drain(LoopbackSource& c) {
        std::vector<float> out(c.reader().size());
        out.resize(c.reader().pop(out));
        return out;
    }
    std::shared_ptr<sim::SimPlatform> platform = std::make_shared<sim::SimPlatform>(true);
};

TEST_F(Loopback, DesktopHearsOtherProgramsButNotThisOnesTree) {
    // The helper is a child of this process and plays 0.5. Leaving out just the own pid would let
    // it through, so the whole tree has to be excluded.
    const std::uint32_t own = audio().own_pid();
    audio().add_process(own, "/opt/brannock/brannock.exe");
    audio().add_process(own + 1, "/opt/brannock/helper.exe", own);
    audio().add_process(4100, "C:\\Games\\game.exe");
    audio().play(own + 1, sim::constant_source({0.5f}));
    audio().play(4100, sim::constant_source({0.25f, -0.25f}));
    auto c = start(LoopbackTarget::Desktop);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ((*c)->target(), 0u);
    audio().advance(100ms);
    const auto got = drain(**c);
    ASSERT_EQ(got.size() % 2, 0u);
    // 100 ms at 48 kHz is 4800 frames; asking for 4000 leaves some slack. Two samples make a
    // frame, and any trace of the helper's 0.5 would shift the exact values checked below.
    ASSERT_GE(got.size(), 2u * 4000);
    for (std::size_t i = 0; i < got.size(); i += 2) {
        ASSERT_FLOAT_EQ(got[i], 0.25f) << i;
        ASSERT_FLOAT_EQ(got[i + 1], -0.25f) << i;
    }
    // Stopping right after a start leaves no error text.
    (*c)->stop();
    EXPECT_TRUE((*c)->ended());
    EXPECT_FALSE((*c)->error());
}

TEST_F(Loopback, AppCaptureTakesOnlyItsProcessTree) {
    audio().add_process(50, "C:\\Apps\\discord.exe");
    audio().add_process(51, "C:\\Apps\\discord.exe", 50);
    audio().add_process(60, "C:\\Apps\\spotify.exe");
    // The sound comes from the child 51 while the capture is asked for 50, so it arrives only if
    // children are included. If spotify.exe leaked in, the samples would be 0.625 instead of
    // 0.125.
    audio().play(51, sim::constant_source({0.125f}));
    audio().play(60, sim::constant_source({0.5f}));
    auto c = start(LoopbackTarget::App, 50);
    ASSERT_TRUE(c) << c.error();
    audio().advance(50ms);
    const auto got = drain(**c);
    ASSERT_FALSE(got.empty());
    for (float v : got) ASSERT_FLOAT_EQ(v, 0.125f);
}

TEST_F(Loopback, FullRingDropsWholePacketsAndSilentPacketsAreZeros) {
    audio().add_process(60, "C:\\Apps\\spotify.exe");
    audio().play(60, sim::constant_source({0.5f}), kSpeakersId);
    auto c = start(LoopbackTarget::DefaultOutput);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ((*c)->target(), 2u);
    // Nobody drains for 3 s: the ring keeps its first 2 s and counts whole packets lost.
    audio().advance(3s);
    EXPECT_EQ((*c)->reader().size(), kLoopbackRingSamples);
    // One of the three seconds does not fit, which is 48000 frames. A 10 ms packet has 480 frames,
    // so a packet cut in part would break the multiple of 480.
    const auto dropped = (*c)->dropped();
    EXPECT_GE(dropped, 48000u);
    EXPECT_EQ(dropped % 480, 0u);
    (void)drain(**c);
    // Packets flagged silent arrive as zeros, then sound again.
    audio().flag_next_packets(kSpeakersId, 2, platform::packet_flags::Silent);
    // 40 ms are four packets of 960 samples, 3840 in all. The two flagged ones give 1920 zeros
    // although the source keeps playing, and the last two carry 0.5 again. The ring was drained
    // before, or these packets would be dropped as well.
    audio().advance(40ms);
    const auto got = drain(**c);
    EXPECT_EQ((*c)->dropped(), dropped);
    ASSERT_EQ(got.size(), 2u * 1920);
    for (std::size_t i = 0; i < 2 * 960; ++i) ASSERT_EQ(got[i], 0.0f) << i;
    EXPECT_FLOAT_EQ(got.back(), 0.5f);
}

TEST_F(Loopback, OpeningFailuresCarryTheirContext) {
    // One fault hits both the desktop and the app capture, yet each reports it in its own words.
    // It stays set below, where the default output fails for another reason: no device is left.
    audio().set_fault(sim::SimFault::ProcessLoopback, true);
    auto desktop = start(LoopbackTarget::Desktop);
    ASSERT_FALSE(desktop);
    EXPECT_THAT(desktop.error(), StartsWith("The sound server refused the per-app capture: "));
    auto app = start(LoopbackTarget::App, 50);
    ASSERT_FALSE(app);
    EXPECT_THAT(app.error(), StartsWith("The sound server refused to capture that app: "));
    audio().clear_default(platform::Flow::Render);
    auto out = start(LoopbackTarget::DefaultOutput);
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error(), StartsWith("No default output device: "));
    // Called directly because the helper takes only enum values; a number that is no target must
    // come back as an error.
    auto bad = start_loopback_capture(platform->audio_ptr(), 7, 0, "x");
    EXPECT_FALSE(bad);
}

TEST_F(Loopback, AnEndedCaptureKeepsItsError) {
    auto c = start(LoopbackTarget::DefaultOutput);
    ASSERT_TRUE(c) << c.error();
    audio().remove_endpoint(kSpeakersId);
    // The capture thread sees the end in its own (real) time.
    ASSERT_TRUE(test::eventually([&] {
        audio().advance(20ms);
        return (*c)->ended();
    }, 20s));
    ASSERT_TRUE((*c)->error());
    EXPECT_THAT(*(*c)->error(), StartsWith("The loopback capture stopped: "));
}

// The device's loss wakes the capture thread itself: it ends while the simulated time
// stands still, so its wait for packets may be long without the loss going unseen.
TEST(LoopbackLoss, ALostDeviceEndsTheCaptureWithoutATimeOut) {
    // Two ways to lose the device, each as a lambda without captures so that it converts to the
    // plain function pointer.
    const std::pair<const char*, void (*)(sim::SimAudio&)> cases[] = {
        {"unplugged", [](sim::SimAudio& a) { a.unplug(kSpeakersId); }},
        {"removed", [](sim::SimAudio& a) { a.remove_endpoint(kSpeakersId); }},
    };
    for (const auto& [name, lose] : cases) {
        SCOPED_TRACE(name);
        // A new machine for each case, as the previous one has lost its speakers.
        auto platform = std::make_shared<sim::SimPlatform>(true);
        sim::add_standard_endpoints(platform->sim_audio());
        auto c = start_loopback_capture(platform->audio_ptr(), static_cast<std::uint32_t>(LoopbackTarget::DefaultOutput), 0,
                                        "test", 2s);
        ASSERT_TRUE(c) << c.error();
        lose(platform->sim_audio());
        // Unlike the test above, nothing advances the simulated clock here, so a capture that
        // noticed the loss only through a simulated time-out would never end and the check would
        // fail.
        ASSERT_TRUE(test::eventually([&] { return (*c)->ended(); }, 20s));
        ASSERT_TRUE((*c)->error());
        EXPECT_THAT(*(*c)->error(), StartsWith("The loopback capture stopped: "));
    }
}

}  // namespace
}  // namespace bnk::replay

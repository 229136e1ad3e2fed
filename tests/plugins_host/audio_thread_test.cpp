/*
 * Calls the rack's audio code from the test's own thread, so each pass happens at a known moment
 * and its results can be read straight afterwards. A test writes numbered blocks into a shared
 * mapping, sends slot lists over an AudioLink, lets the thread handle the commands and process
 * what is pending, then reads samples and counters back from the mapping. An install must be
 * handled before blocks count, because earlier ones are skipped. The inputs are ramps and the
 * processor multiplies by small factors, so an output value shows which block, channel and slot it
 * came from. The last test uses a killed child process to check the clean-up of leftover mappings.
 */
#include "platform/sim/sim_clock.hpp"
#include "plugins/host/audio_thread.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace bnk::plugins::host {
namespace {

// out k = in k x (k + 1) for every vector; counts its start and stop calls.
class ScaleProcessor final : public PluginProcessor {
public:
    // Each pointer may be null, which turns its feature off. They are borrowed from the test, so
    // the counters and the cost must outlive the calls that use them.
    explicit ScaleProcessor(int* starts = nullptr, int* stops = nullptr, const platform::Nanos* cost = nullptr)
        : starts_(starts), stops_(stops), cost_(cost) {}
    void start_processing() override {
        if (starts_) ++*starts_;
    }
    void stop_processing() override {
        if (stops_) ++*stops_;
    }
    void process(const float* const* in, std::size_t n_in, float* const* out, std::size_t n_out,
                 std::uint32_t frames) override {
        // Processing time is simulated by moving the global clock forward. The cast is unchecked,
        // so a cost may be passed only while a SimClock is installed. The cost is read through the
        // pointer on each call, so a test can change it between blocks.
        if (cost_) static_cast<platform::sim::SimClock&>(platform::clock()).advance(*cost_);
        for (std::size_t k = 0; k < n_out; ++k) {
            // Outputs beyond the inputs become silence. The differing factors let a test tell
            // which outputs were used: an input of 2 gives 2 on output 0 and 4 on output 1.
            for (std::uint32_t i = 0; i < frames; ++i) out[k][i] = (k < n_in ? in[k][i] : 0.0f) * float(k + 1);
        }
    }

private:
    int* starts_;
    int* stops_;
    const platform::Nanos* cost_;
};

// Plays the main program against an audio thread driven pass by pass.
struct Rig {
    explicit Rig(std::uint32_t channel_field, unsigned rack_channels = 0) {
        auto created = PluginAudioMapping::create("test", channel_field);
        EXPECT_TRUE(created) << created.error();
        m = *created;
        // Without an explicit count the rack width follows the channel field with the same
        // clamping the tests expect of the audio thread: 0 and 1 give one channel, 2 and above
        // give two.
        rack = rack_channels ? rack_channels : (channel_field >= 2 ? 2 : 1);
        link = std::make_shared<AudioLink>();
        thread = std::make_unique<RackAudioThread>(link, m);
    }

    // Wraps a new ScaleProcessor with its own cells, so bypass and latency can be set for each
    // slot separately. It uses the rack width worked out in the constructor, which has to match
    // the mapping the slot will run on.
    std::unique_ptr<AudioSlot> slot(std::uint32_t key, std::uint64_t in, std::uint64_t out, bool left_only = false,
                                    int* starts = nullptr, int* stops = nullptr, const platform::Nanos* cost = nullptr) {
        auto cells = std::make_shared<SlotCells>();
        return std::make_unique<AudioSlot>(std::make_unique<ScaleProcessor>(starts, stops, cost), cells, key, in, out,
                                           rack, left_only);
    }

    // Hands the raw list over to the audio side; a test gets it back through TakeBack or Quit. The
    // command takes effect inside handle_commands(), which returns true as long as the thread
    // should go on.
    void install(SlotList* list) {
        link->send({AudioCommand::Kind::Install, 0, list});
        EXPECT_TRUE(thread->handle_commands());
    }

    // Writes the next block: channel 0 holds base + i, channel 1 holds 1000 + base + i.
    std::uint64_t write(float base = 0.0f) {
        // Sequence numbers start at 1 in a fresh mapping, as the stored value is that of the last
        // block written.
        std::uint64_t seq = m->u64(layout::kWriteSeqOff).load() + 1;
        for (unsigned i = 0; i < layout::kFrames; ++i) {
            m->input_channel(seq, 0)[i] = base + float(i);
            m->input_channel(seq, 1)[i] = 1000.0f + base + float(i);
        }
        // The number is stored after the samples, because it announces the block: a reader that
        // sees it may start copying at once.
        m->u64(layout::kWriteSeqOff).store(seq);
        return seq;
    }

    float out(std::uint64_t seq, unsigned ch, unsigned i) const { return m->output_channel(seq, ch)[i]; }
    std::uint64_t processed() const { return m->u64(layout::kProcessedSeqOff).load(); }
    std::uint64_t dropped() const { return m->u64(layout::kDroppedBlocksOff).load(); }
    std::uint64_t blocks() const { return m->u64(layout::kProcessedBlocksOff).load(); }

    std::shared_ptr<PluginAudioMapping> m;
    unsigned rack = 1;
    std::shared_ptr<AudioLink> link;
    std::unique_ptr<RackAudioThread> thread;
};

TEST(RackAudio, NothingHappensWithoutAnInstalledRack) {
    Rig r(1);
    r.write();
    // Even with a block written and the event signalled, a pass must leave the counters at zero
    // until a list is installed.
    r.m->signal();
    r.thread->process_pending();
    EXPECT_EQ(r.processed(), 0u);
    EXPECT_EQ(r.blocks(), 0u);
    EXPECT_EQ(r.m->u32(layout::kRackActiveOff).load(), 0u);
}

TEST(RackAudio, EmptyRackPassesBlocksThroughAndLeavesTheSecondHalfAlone) {
    Rig r(1);
    r.install(new SlotList());
    EXPECT_EQ(r.m->u32(layout::kRackActiveOff).load(), 1u);
    std::uint64_t seq = r.write(5.0f);
    // Marks the second output channel, which a one-channel rack must not touch. The value is
    // checked again after the pass.
    r.m->output_channel(seq, 1)[0] = -7.0f;
    r.thread->process_pending();
    EXPECT_EQ(r.processed(), seq);
    EXPECT_EQ(r.m->output_tag(seq).load(), seq);
    EXPECT_EQ(r.blocks(), 1u);
    EXPECT_EQ(r.out(seq, 0, 0), 5.0f);
    // The last frame of the block, 5 + 479 = 484, shows that the whole block was copied.
    EXPECT_EQ(r.out(seq, 0, 479), 484.0f);
    EXPECT_EQ(r.out(seq, 1, 0), -7.0f);
    EXPECT_EQ(r.m->i32(layout::kSlotProcessingOff).load(), -1);
}

TEST(RackAudio, OnlyTheNewestBlockIsProcessedAndTheRestCountAsDropped) {
    Rig r(1);
    r.install(new SlotList());
    for (int i = 0; i < 10; ++i) {
        r.write();
        r.thread->process_pending();
    }
    EXPECT_EQ(r.processed(), 10u);
    for (int i = 0; i < 4; ++i) r.write(float(i));
    r.thread->process_pending();
    // Blocks 11 to 14 were waiting and 14 was taken, so 14 - 10 - 1 = 3 were dropped. The count of
    // processed blocks rises by just one, from 10 to 11.
    EXPECT_EQ(r.dropped(), 3u);
    EXPECT_EQ(r.processed(), 14u);
    EXPECT_EQ(r.m->output_tag(14).load(), 14u);
    // Reads the same tag by its byte offset: block 14 belongs at index 2, and 2 x 8 bytes is 16.
    // This pins the layout itself, apart from the output_tag() helper.
    EXPECT_EQ(r.m->u64(layout::kOutputTagsOff + 16).load(), 14u);
    EXPECT_EQ(r.out(14, 0, 0), 3.0f);
    EXPECT_EQ(r.blocks(), 11u);
}

TEST(RackAudio, BlockOverwrittenDuringTheCopyIsDiscarded) {
    Rig r(1);
    r.install(new SlotList());
    for (int i = 0; i < 20; ++i) {
        r.write();
        r.thread->process_pending();
    }
    std::uint64_t tag_before = r.m->output_tag(20).load();
    // The hook runs inside process_pending(), after the input has been copied and before the block
    // is accepted, which makes the race repeatable. The lambda captures nothing and gets the rig
    // through the void pointer.
    r.thread->after_copy = [](void* arg) {
        auto* rig = static_cast<Rig*>(arg);
        for (int i = 0; i < 4; ++i) rig->write();
    };
    r.thread->after_copy_arg = &r;
    // Sequence 20 was handled; block 21 is lapped by 22..25 while it is copied.
    r.write();
    r.thread->process_pending();
    // Cleared before the next pass, or four more writes would overwrite that block as well.
    r.thread->after_copy = nullptr;
    EXPECT_EQ(r.processed(), 20u);
    EXPECT_EQ(r.dropped(), 0u);
    EXPECT_EQ(r.blocks(), 20u);
    EXPECT_EQ(r.m->output_tag(20).load(), tag_before);
    // The next pass takes the newest block; the three between count as dropped.
    r.thread->process_pending();
    EXPECT_EQ(r.processed(), 25u);
    // Block 21 was discarded and is not counted as dropped, so the count covers 22, 23 and 24: 25
    // - 21 - 1 = 3.
    EXPECT_EQ(r.dropped(), 3u);
}

TEST(RackAudio, InstallSkipsBlocksWrittenBefore) {
    Rig r(1);
    for (int i = 0; i < 3; ++i) r.write();
    r.install(new SlotList());
    r.thread->process_pending();
    // Installing takes the current sequence number as the starting point, so blocks 1 to 3 are
    // neither processed nor counted as dropped. Block 4 is the first to be handled.
    EXPECT_EQ(r.processed(), 0u);
    EXPECT_EQ(r.dropped(), 0u);
    std::uint64_t seq = r.write();
    r.thread->process_pending();
    EXPECT_EQ(r.processed(), seq);
    EXPECT_EQ(r.dropped(), 0u);
}

TEST(RackAudio, ChannelFieldIsClamped) {
    Rig zero(0);
    zero.install(new SlotList());
    std::uint64_t s = zero.write();
    zero.m->output_channel(s, 1)[3] = -1.0f;
    zero.thread->process_pending();
    EXPECT_EQ(zero.out(s, 1, 3), -1.0f);  // one channel

    Rig five(5);
    five.install(new SlotList());
    s = five.write();
    five.thread->process_pending();
    EXPECT_EQ(five.out(s, 1, 3), 1003.0f);  // two channels
}

TEST(RackAudio, ChannelAdaptation) {
    {
        Rig r(1);  // mono rack, 2-in 2-out: same samples in, outputs x1 and x2 averaged
        auto* list = new SlotList();
        list->push_back(r.slot(1, 2, 2));
        r.install(list);
        auto s = r.write(2.0f);
        r.thread->process_pending();
        EXPECT_FLOAT_EQ(r.out(s, 0, 0), 3.0f);
    }
    {
        Rig r(1);  // same with left only: output 0 alone
        auto* list = new SlotList();
        list->push_back(r.slot(1, 2, 2, true));
        r.install(list);
        auto s = r.write(2.0f);
        r.thread->process_pending();
        EXPECT_FLOAT_EQ(r.out(s, 0, 0), 2.0f);
    }
    {
        Rig r(2);  // stereo rack, 1-in 1-out: (L + R) / 2 in, copied to both
        auto* list = new SlotList();
        list->push_back(r.slot(1, 1, 1));
        r.install(list);
        auto s = r.write(0.0f);
        r.thread->process_pending();
        EXPECT_FLOAT_EQ(r.out(s, 0, 0), 500.0f);
        EXPECT_FLOAT_EQ(r.out(s, 1, 0), 500.0f);
    }
    {
        Rig r(2);  // stereo rack, 2-in 2-out: direct; slots form a chain
        auto* list = new SlotList();
        list->push_back(r.slot(1, 2, 2));
        list->push_back(r.slot(2, 2, 2));
        r.install(list);
        auto s = r.write(1.0f);
        r.thread->process_pending();
        // Both slots multiply by the channel's factor: the left sample stays 1 x 1 x 1 = 1, the
        // right one becomes 1001 x 2 x 2 = 4004. A slot left out of the chain would give 2002.
        EXPECT_FLOAT_EQ(r.out(s, 0, 0), 1.0f);
        EXPECT_FLOAT_EQ(r.out(s, 1, 0), 4004.0f);
    }
}

TEST(RackAudio, BypassDelaysByTheSlotLatency) {
    Rig r(1);
    auto* list = new SlotList();
    list->push_back(r.slot(1, 1, 1));
    (*list)[0]->cells->bypass = true;
    (*list)[0]->cells->latency = 100;
    // The test keeps its own reference to the cells, so it can change the latency after the list
    // has been handed over, without a new install.
    auto cells = (*list)[0]->cells;
    r.install(list);
    auto s1 = r.write(0.0f);
    r.thread->process_pending();
    for (unsigned i = 0; i < 100; ++i) ASSERT_EQ(r.out(s1, 0, i), 0.0f) << i;
    for (unsigned i = 100; i < 480; ++i) ASSERT_EQ(r.out(s1, 0, i), float(i - 100)) << i;
    auto s2 = r.write(480.0f);
    r.thread->process_pending();
    // The base of 480 continues the ramp of the first block, so the delay must carry over between
    // blocks: frame 0 here is stream sample 480 - 100 = 380.
    EXPECT_EQ(r.out(s2, 0, 0), 380.0f);

    cells->latency = 60000;  // capped at one second: the first block is all silence
    // Three blocks hold 1440 frames in all, far fewer than the new delay, so the output still
    // comes from the time before the first block.
    auto s3 = r.write(960.0f);
    r.thread->process_pending();
    for (unsigned i = 0; i < 480; ++i) ASSERT_EQ(r.out(s3, 0, i), 0.0f) << i;
}

TEST(RackAudio, SlotTimesAreSmoothed) {
    auto sim = std::make_shared<platform::sim::SimClock>();
    // The clock is global. The real one is put back at the end, after the inner scope has
    // destroyed the rig, so later tests do not run on simulated time.
    platform::set_clock(sim);
    {
        Rig r(1);
        platform::Nanos first = std::chrono::microseconds(1600);
        platform::Nanos second = std::chrono::microseconds(320);
        auto* list = new SlotList();
        list->push_back(r.slot(1, 1, 1, false, nullptr, nullptr, &first));
        list->push_back(r.slot(2, 1, 1, false, nullptr, nullptr, &second));
        r.install(list);
        r.write();
        r.thread->process_pending();
        // The first measurement is taken as it is; smoothing from zero would give 1600 / 16 = 100.
        EXPECT_EQ(r.m->slot_time(0).load(), 1600u);
        EXPECT_EQ(r.m->slot_time(1).load(), 320u);
        EXPECT_EQ(r.m->u32(layout::kLastBlockUsOff).load(), 1920u);
        first = std::chrono::microseconds(3200);
        second = std::chrono::microseconds(0);
        r.write();
        r.thread->process_pending();
        EXPECT_EQ(r.m->slot_time(0).load(), 1700u);  // 1600 x 15 / 16 + 3200 / 16
        EXPECT_EQ(r.m->slot_time(1).load(), 300u);   // 320 x 15 / 16 + 0
        // The time of the whole block is not smoothed: it is the plain sum 3200 + 0, as it was
        // 1600 + 320 before.
        EXPECT_EQ(r.m->u32(layout::kLastBlockUsOff).load(), 3200u);
    }
    platform::set_clock(std::make_shared<platform::SystemClock>());
}

TEST(RackAudio, TakeBackAndQuitHandTheSlotsBack) {
    Rig r(1);
    int starts = 0, stops = 0;
    auto* list = new SlotList();
    list->push_back(r.slot(3, 1, 1, false, &starts, &stops));
    r.install(list);
    EXPECT_EQ(starts, 1);
    r.link->send({AudioCommand::Kind::TakeBack, 9, nullptr});
    EXPECT_TRUE(r.thread->handle_commands());
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(r.m->u32(layout::kRackActiveOff).load(), 0u);
    AudioReturn back;
    // A zero wait is enough, since handle_commands() has already put the answer on the link. The
    // token matches the answer to its request.
    ASSERT_TRUE(r.link->receive(back, std::chrono::milliseconds(0)));
    EXPECT_EQ(back.token, 9u);
    ASSERT_NE(back.list, nullptr);
    ASSERT_EQ(back.list->size(), 1u);
    EXPECT_FALSE((*back.list)[0]->processing);

    // The returned list can be installed again as it is, and its processors are started a second
    // time.
    r.install(back.list);
    EXPECT_EQ(starts, 2);
    r.link->send({AudioCommand::Kind::Quit, 10, nullptr});
    // False tells the caller's loop to end; the slots are stopped and handed back first.
    EXPECT_FALSE(r.thread->handle_commands());
    EXPECT_EQ(stops, 2);
    EXPECT_EQ(r.m->u32(layout::kRackActiveOff).load(), 1u);  // Quit leaves it alone
    ASSERT_TRUE(r.link->receive(back, std::chrono::milliseconds(0)));
    EXPECT_EQ(back.token, 10u);
    // The receiver of a returned list owns it. The first one went back in with the second install,
    // so there is one list to free.
    delete back.list;
}

// Any header content the main program leaves (sequence numbers near the 64-bit end,
// odd channel fields, stale flags) is handled without a fault.
TEST(RackAudio, ArbitraryHeaderContentIsSafe) {
    // The fixed seed repeats the same sequence of draws on each run, so a failing round can be
    // reproduced.
    std::mt19937_64 rng(5);
    for (int round = 0; round < 200; ++round) {
        Rig r(static_cast<std::uint32_t>(rng()));
        for (std::size_t off = layout::kRackInUseOff; off < layout::kInputRingOff; off += 8) r.m->u64(off).store(rng());
        // Every third round starts within 8 of the largest 64-bit value, so the small steps below
        // can wrap past zero.
        if (round % 3 == 0) r.m->u64(layout::kWriteSeqOff).store(~0ull - (rng() % 8));
        // Built anew after the header has been scrambled, so that its constructor meets the random
        // content too.
        r.thread = std::make_unique<RackAudioThread>(r.link, r.m);
        auto* list = new SlotList();
        list->push_back(r.slot(1, rng() % 10, rng() % 10, rng() % 2));
        (*list)[0]->cells->bypass = rng() % 2;
        (*list)[0]->cells->latency = static_cast<std::uint32_t>(rng());
        r.install(list);
        // 123 is a marker: it stays if no pass processed a block, and becomes -1 once a slot run
        // has finished. Any other value would mean that a slot index was left behind.
        r.m->i32(layout::kSlotProcessingOff).store(123);
        for (int pass = 0; pass < 4; ++pass) {
            // About one pass in three jumps to a random number, which may lie behind the last one;
            // the others advance by 1 to 6 blocks.
            r.m->u64(layout::kWriteSeqOff).store(rng() % 3 == 0 ? rng() : r.m->u64(layout::kWriteSeqOff).load() + 1 + rng() % 6);
            r.thread->process_pending();
        }
        std::int32_t now = r.m->i32(layout::kSlotProcessingOff).load();
        EXPECT_TRUE(now == 123 || now == -1) << now;
    }
}

TEST(RackAudio, HeartbeatUsesTheSharedMonotonicClock) {
    Rig r(1);
    std::uint64_t before = heartbeat_now_ms();
    r.thread->write_heartbeat();
    std::uint64_t hb = r.m->u64(layout::kHeartbeatOff).load();
    // The bounds are inclusive because readings within the same millisecond are equal.
    EXPECT_GE(hb, before);
    EXPECT_LE(hb, heartbeat_now_ms());
}

// A run killed with its rack's mapping open leaves the mapping and its event behind; the
// next start removes them, and leaves those of a run that still goes on. /dev/shm is
// shared with every program the other tests start, and each start cleans it up too: what
// one clean-up removes is counted on copies of the names in a folder of the test's own.
TEST(RackMapping, ThoseOfAKilledRunAreRemovedAndALiveRunsStay) {
    namespace fs = std::filesystem;
    const auto names = [](const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator("/dev/shm")) {
            const std::string name = e.path().filename().string();
            // On Linux a named semaphore appears in /dev/shm with "sem." before its name, so both
            // the mapping and its event are found.
            if (name.starts_with(prefix) || name.starts_with("sem." + prefix)) out.push_back(name);
        }
        return out;
    };
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    // The child never returns into the test framework. It holds the mapping open until SIGKILL
    // ends it, so no destructor gets to remove the names.
    if (child == 0) {
        auto m = PluginAudioMapping::create("killed", 2);
        const char ok = m ? 'y' : 'n';
        [[maybe_unused]] auto w = ::write(fds[1], &ok, 1);
        while (true) ::pause();
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char got = 0;
    // Waits up to ten seconds for the child's report. The parent has closed its write end, so if
    // the child dies early the read meets the end of the pipe and made is false.
    const bool made = ::poll(&p, 1, 10000) == 1 && ::read(fds[0], &got, 1) == 1 && got == 'y';
    ::close(fds[0]);
    // Read while the run lives: nobody removes what a live run holds.
    const std::string dead_prefix = "brannock-plugins-" + std::to_string(child) + "-";
    const auto dead = names(dead_prefix);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked after the child has been killed and reaped, so a failed assertion leaves no process
    // behind.
    ASSERT_TRUE(made);
    ASSERT_EQ(dead.size(), 2u) << "the mapping and its event";

    auto live = PluginAudioMapping::create("live", 2);
    ASSERT_TRUE(live) << live.error();
    // The mapping's name starts with a slash that the directory entry lacks, hence substr(1).
    const auto alive = names(std::string((*live)->name()).substr(1));
    ASSERT_EQ(alive.size(), 2u);

    const fs::path copies = fs::temp_directory_path() / ("bnk-mappings-" + std::to_string(::getpid()));
    fs::create_directories(copies);
    for (const auto& n : dead) std::ofstream(copies / n).put('x');
    for (const auto& n : alive) std::ofstream(copies / n).put('x');
    // The copies are ordinary files holding one byte, so the clean-up has to tell dead from live
    // by the names. It should remove the child's two and keep this process's two.
    EXPECT_EQ(remove_dead_mappings(copies.string()), 2u);
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(copies)) kept.push_back(e.path().filename().string());
    // Directory order is unspecified, so both lists are sorted before they are compared.
    std::sort(kept.begin(), kept.end());
    auto expected = alive;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected);
    fs::remove_all(copies);

    // Now the real folder, where the number removed is not checked. Reopening the live mapping by
    // name shows that it survived.
    remove_dead_mappings();
    EXPECT_TRUE(names(dead_prefix).empty());
    auto reopened = PluginAudioMapping::open((*live)->name());
    EXPECT_TRUE(reopened) << reopened.error();
}

}  // namespace
}  // namespace bnk::plugins::host

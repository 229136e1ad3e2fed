// The speakers chain against private sound servers: a player plays into the product's
// speakers null sink, the chain captures that sink's monitor, processes the sound and
// plays it on another null sink, whose monitor this test records.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include "engine/glitch_log.hpp"
#include "engine/output/cells.hpp"
#include "engine/output/params.hpp"
#include "engine/output/rt_params.hpp"
#include "engine/output/run.hpp"
#include "engine/stream/render_level.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "engine_pulse/loop_delay.hpp"
#include "engine_pulse/voice_signal.hpp"
#include "platform_pulse/busy_loops_env.hpp"
#include "platform_pulse/daemon.hpp"

namespace bnk::engine::output {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;
using Clock = std::chrono::steady_clock;

constexpr const char* kTestOutput = "Test Output";

// A 16-bit stereo WAV: 0.5 s of silence, then a 1 kHz tone of peak 0.5.
std::string write_tone(const std::string& dir, double seconds) {
    const std::string path = dir + "/tone.wav";
    const std::uint32_t frames = static_cast<std::uint32_t>(48000 * (0.5 + seconds));
    std::vector<std::int16_t> pcm(2 * frames, 0);
    for (std::uint32_t i = 24000; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(
            std::lround(0.5 * 32767.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * (i - 24000) / 48000.0)));
        pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    test::write_wav_stereo16(path, pcm);
    return path;
}

// The left channel of a loopback capture, with the arrival time of each packet.
struct Take {
    SharedStream stream;
    std::shared_ptr<platform::CaptureService> capture;
    std::vector<float> left;
    std::vector<std::pair<std::size_t, Clock::time_point>> arrivals;

    void drain() {
        std::vector<float> l(8192), r(8192);
        while (true) {
            auto n = capture->next_packet_size();
            if (!n || *n == 0) return;
            auto p = capture->get_buffer();
            if (!p) return;
            const auto got = deinterleave_stereo(p->data, stream.format, p->frames, l, r);
            arrivals.emplace_back(left.size(), Clock::now());
            left.insert(left.end(), l.begin(), l.begin() + static_cast<std::ptrdiff_t>(got));
            (void)capture->release_buffer(p->frames);
        }
    }
    std::optional<std::size_t> first_above(float level) const {
        for (std::size_t i = 0; i < left.size(); ++i)
            if (std::fabs(left[i]) > level) return i;
        return std::nullopt;
    }
    std::optional<Clock::time_point> onset(float level) const {
        const auto i = first_above(level);
        if (!i) return std::nullopt;
        for (auto it = arrivals.rbegin(); it != arrivals.rend(); ++it)
            if (it->first <= *i) return it->second;
        return std::nullopt;
    }
};

class SpeakersOnPulse : public test::DaemonSuite {
protected:
    void SetUp() override {
        BNK_REQUIRE_SERVER(daemon->failure);
        audio = client();
        ASSERT_TRUE(audio->connected());
    }

    Take record(const std::string& endpoint) {
        Take t;
        auto ep = output_lookup_endpoint(*audio, endpoint);
        EXPECT_TRUE(ep) << ep.error();
        if (!ep) return t;
        auto s = output_open_stream(*audio, *ep, true, 3);
        EXPECT_TRUE(s) << s.error();
        if (!s) return t;
        t.stream = std::move(*s);
        t.capture = *t.stream.client->capture_service();
        EXPECT_TRUE(t.stream.client->start());
        return t;
    }

    std::shared_ptr<pulse::PulseAudioSystem> audio;
};

TEST_F(SpeakersOnPulse, PlayedIntoTheSpeakersSinkComesOutProcessed) {
    OutputParams params;
    params.chain.trimDb = -6.0f;
    OutputRunSetup setup;
    setup.source = std::string(pulse::kSpeakersName);
    setup.output = kTestOutput;
    setup.first = build_output_rt_params(params, false, 0.0f);
    auto run = OutputRun::start(audio, std::move(setup));
    ASSERT_TRUE(run) << run.error();

    Take at_source = record(std::string(pulse::kSpeakersName));
    Take at_output = record(kTestOutput);
    ASSERT_TRUE(at_source.capture && at_output.capture);
    // The output plays silence until its level has settled (its way then known).
    const auto settled_by = Clock::now() + 10s;
    while (Clock::now() < settled_by && (*run)->render_figures().way.load() == INT32_MIN) {
        at_source.stream.event->wait(20ms);
        at_source.drain();
        at_output.drain();
    }
    ASSERT_NE((*run)->render_figures().way.load(), INT32_MIN) << "the output's level never settled";

    const std::string file = write_tone(daemon->dir, 3.0);
    pid_t player = test::spawn({test::find_program("paplay"), "--device=" + std::string(pulse::kSpeakersSink),
                                "--latency-msec=20", file});
    ASSERT_GT(player, 0);
    const auto until = Clock::now() + 4500ms;
    while (Clock::now() < until) {
        at_source.stream.event->wait(20ms);
        at_source.drain();
        at_output.drain();
    }
    test::stop(player);

    const auto t_in = at_source.onset(0.2f);
    const auto t_out = at_output.onset(0.1f);
    ASSERT_TRUE(t_in) << "no tone in the speakers sink";
    ASSERT_TRUE(t_out) << "no tone at the output; " << at_output.left.size() << " samples recorded";
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(*t_out - *t_in).count();
    EXPECT_GE(latency, 0);
    EXPECT_LE(latency, 250) << "source to output took too long";

    // Trimmed by 6 dB: peak 0.5 comes out at about 0.25.
    const std::size_t from = *at_output.first_above(0.1f) + 9600;
    ASSERT_GT(at_output.left.size(), from + 48000);
    float peak = 0.0f;
    for (std::size_t i = from; i < from + 48000; ++i) peak = std::max(peak, std::fabs(at_output.left[i]));
    EXPECT_NEAR(peak, 0.5f * 0.501f, 0.02f);

    EXPECT_TRUE((*run)->live()) << (*run)->objects().error().value_or("");
    (*run)->stop();
    EXPECT_FALSE((*run)->objects().error());
}

TEST_F(SpeakersOnPulse, AMissingDeviceIsNamed) {
    OutputRunSetup setup;
    setup.source = "No Such Sink";
    setup.output = kTestOutput;
    auto run = OutputRun::start(audio, std::move(setup));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "Audio device \"No Such Sink\" was not found. Is it connected and enabled?");
}

// Every loss of the speakers chain's output in the glitch log, so far (its late wakes
// apart).
std::uint64_t output_glitches() {
    std::uint64_t n = 0;
    for (std::uint8_t kind = 0; kind < glitch::kKinds; ++kind)
        if (kind != glitch::kLate) n += glitch::glitch_count(kGlitchOutput, kind);
    return n;
}

// Every loss of audio on the chain's way in the glitch log so far (a capture's lost or
// overflowing packets, the output's losses; late wakes and slow blocks apart): each
// dropout the run counts is one of them.
std::uint64_t chain_losses() {
    std::uint64_t n = output_glitches();
    for (std::uint8_t kind = 0; kind < glitch::kKinds; ++kind)
        if (kind != glitch::kLate && kind != glitch::kOverrun) n += glitch::glitch_count(kGlitchSource, kind);
    return n;
}

// The late wakes of the chain's threads (a stall of the machine), so far.
std::uint64_t stalls_so_far() {
    return glitch::glitch_count(kGlitchSource, glitch::kLate) + glitch::glitch_count(kGlitchOutput, glitch::kLate);
}

// The chain's block.
constexpr std::size_t kBlock = 480;

// A private server of each kind with the speakers chain's sink on it, and a client of it.
class SpeakersOnServer : public ::testing::TestWithParam<test::ServerKind> {
protected:
    void SetUp() override {
        daemon.kind = GetParam();
        daemon.start();
        BNK_REQUIRE_SERVER(daemon.failure);
        if (test::find_program("parecord").empty()) GTEST_SKIP() << "parecord is not installed (Debian package pulseaudio-utils)";
        pulse::PulseOptions o;
        o.server = daemon.server;
        audio = std::make_shared<pulse::PulseAudioSystem>(o);
        ASSERT_TRUE(audio->wait_connected(5s));
        ASSERT_TRUE(test::eventually([&] { return output_endpoint_id(*audio, pulse::kSpeakersName).has_value(); }));
    }

    test::Daemon daemon;
    std::shared_ptr<pulse::PulseAudioSystem> audio;
};

class SpeakersStart : public SpeakersOnServer {};

// The playback stream (sink input) a process has open, by its index; empty when none.
std::string sink_input_of(pid_t pid) {
    const std::string all = test::run_output("LC_ALL=C pactl list sink-inputs");
    for (std::size_t at = all.find("Sink Input #"); at != std::string::npos;) {
        const std::size_t next = all.find("Sink Input #", at + 1);
        const std::string block = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (block.find("application.process.id = \"" + std::to_string(pid) + "\"") != std::string::npos)
            return block.substr(12, block.find('\n') - 12);
        at = next;
    }
    return {};
}

// Where a recording of the signal changes from one level to another (the sound played
// straight to a device, then the same sound through the chain): the last sample of the
// first stretch, the first of the second, and how many frames of the signal the change
// skipped (negative: repeated).
struct HandOver {
    std::size_t last = 0, first = 0;
    std::int64_t skipped = 0;
};

// The signal's position a sample carries at `level`, when it is one of its values.
std::optional<std::int64_t> position_of(float y, double level) {
    namespace v = test::voice;
    const double x = static_cast<double>(y) / level / v::kScale + 16384.0;
    const double r = std::round(x);
    if (y == 0.0f || std::fabs(x - r) > 0.05 || r < 0.0 || r >= v::kPeriod) return std::nullopt;
    return v::tables().inverse[static_cast<std::size_t>(r)];
}

// `after`: the recording read at the second level (its onset the second stretch's start).
std::optional<HandOver> hand_over(const std::vector<float>& rec, double before_gain, const test::voice::Analysis& after,
                                  double after_gain) {
    namespace v = test::voice;
    if (!after.onset) return std::nullopt;
    const std::vector<float> head(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(*after.onset));
    const auto before = v::analyse(head, before_gain, 0);
    if (!before.onset) return std::nullopt;
    HandOver h;
    h.first = *after.onset;
    for (std::size_t k = *after.onset; k-- > *before.onset;) {
        const auto p = position_of(rec[k], before_gain);
        if (p && v::wrap(static_cast<std::int64_t>(k) - *p - before.offset) == 0) {
            h.last = k;
            break;
        }
    }
    // The signal's positions there (modulo its period).
    const auto at_last = static_cast<std::int64_t>(h.last) - before.offset;
    const auto at_first = *position_of(rec[h.first], after_gain);
    h.skipped = v::wrap(at_first - at_last - 1);
    return h;
}

// What the losses left in a recording read from its onset on: its silence runs, its steps
// (but a frame the level keeper slips), and the longest of either.
struct Hits {
    std::size_t silences = 0, steps = 0;
    std::int64_t longest = 0;
};
Hits hits_of(const test::voice::Analysis& a) {
    Hits h;
    for (const auto& r : a.silences) {
        ++h.silences;
        h.longest = std::max(h.longest, r.frames);
    }
    for (const auto& st : a.steps)
        if (st.frames > 1 || st.frames < -1) {
            ++h.steps;
            h.longest = std::max(h.longest, std::abs(st.frames));
        }
    return h;
}

// Started while an app plays (on each server), the chain takes the app's sound over from
// the device it played on without a gap of its own: the app plays straight to the output
// device, the chain starts and the app is moved to the speakers sink at once (as making
// the speakers the default moves apps), and the output's recording goes on from the sound
// played straight to the same sound through the chain, later by the chain's way, neither
// skipping nor repeating any of it but what the server's move of a stream does (its old
// device gives back what it had not played yet, to a few frames; a block more for each
// loss counted on the way, a ring's backlog where the machine stalled). Nothing is counted
// as lost at the output that a stall of the machine (a late wake of the chain's threads)
// or a miss of the server's own does not explain, and each loss counted on the way leaves
// at most one silence and a stretch played off the way (a step and the step back), each a
// block at most unless the machine stalled the chain's threads (a dry device's gap is as
// long as the stall). (The signal tells its position modulo 0.68 s: the skip without the
// wait for the output's sound, about a second on PulseAudio, shows quiet.)
TEST_P(SpeakersStart, ACleanStartWithTheSoundAlreadyPlaying) {
    const std::string signal = daemon.dir + "/signal.raw";
    test::voice::write_raw_stereo(signal, 10.0);
    // Short fragments: a recorder ended by a signal loses what it was not handed yet.
    test::Recording heard(std::string(pulse::kSpeakersSink) + ".monitor", daemon.dir + "/source.raw", {"--latency-msec=5"});
    test::Recording out("bnk_test_out.monitor", daemon.dir + "/output.raw", {"--latency-msec=5"});
    ASSERT_TRUE(test::eventually([&] { return test::stream_device_of(out.pid, "source") == "bnk_test_out.monitor"; }))
        << "the output's recorder did not start";
    pid_t player = test::spawn({test::find_program("pacat"), "--playback", "--raw", "--format=float32le",
                                "--rate=48000", "--channels=2", "--device=bnk_test_out", "--client-name=Player", signal});
    ASSERT_GT(player, 0);
    test::StopAtEnd ender{&player};
    // (On PulseAudio a null sink that idled has rendered ahead, and the sound reaches its
    // monitor a while after it starts.)
    ASSERT_TRUE(test::eventually(
        [&] { return test::voice::analyse(test::voice::read_raw_left(out.file), 1.0, 0).known >= 9600; }, 10s))
        << "the sound played straight to the output did not reach its recording";
    const std::string input = sink_input_of(player);
    ASSERT_FALSE(input.empty()) << "the player has no stream";

    OutputParams params;
    params.chain.trimDb = -6.0f;
    const double gain = std::pow(10.0, params.chain.trimDb / 20.0);
    OutputRunSetup setup;
    setup.source = std::string(pulse::kSpeakersName);
    setup.output = kTestOutput;
    setup.first = build_output_rt_params(params, false, 0.0f);
    const auto glitches_from = output_glitches();
    const auto losses_from = chain_losses();
    const auto late_from = stalls_so_far();
    auto run = OutputRun::start(audio, std::move(setup));
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(test::run_output("pactl move-sink-input " + input + " " + std::string(pulse::kSpeakersSink)), "");
    EXPECT_TRUE(test::eventually([&] { return (*run)->render_figures().way.load() != INT32_MIN || !(*run)->live(); }, 10s))
        << "the output's level never settled";
    // A second of the chain's sound in the output's recording, however late a loaded server
    // hands it to the recorder (a recorder ended by a signal loses what it was not handed).
    // Where it never comes, the rig tells whether its recorder missed the window (moved off
    // the output, or handed nothing meanwhile) or the output had none of the chain's sound.
    const auto recorded = [&] { return std::filesystem::exists(out.file) ? std::filesystem::file_size(out.file) / 8 : 0; };
    const auto frames_at_move = recorded();
    const auto moved_at = Clock::now();
    const bool chain_heard = test::eventually(
        [&] {
            return !(*run)->live() ||
                   (Clock::now() - moved_at >= 1500ms &&
                    test::voice::analyse(test::voice::read_raw_left(out.file), gain, 0).known >= 48000);
        },
        20s);
    const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - moved_at).count();
    const std::string recorder_on = test::stream_device_of(out.pid, "source");
    const auto handed = recorded() - frames_at_move;
    (*run)->stop();
    out.finish();
    heard.finish();
    EXPECT_FALSE((*run)->objects().error()) << *(*run)->objects().error();
    // (Read once the threads have ended, with the glitch log's counts.)
    const auto dropouts = (*run)->objects().xruns();
    const auto missed = (*run)->render_figures().missed.load();
    const auto counted = output_glitches() - glitches_from;
    const auto losses = chain_losses() - losses_from;
    const auto stalls = stalls_so_far() - late_from;

    const auto source = test::voice::analyse(test::voice::read_raw_left(heard.file), 1.0, 0);
    const auto rec = test::voice::read_raw_left(out.file);
    // Every step from the chain's first sound on.
    const auto a = test::voice::analyse(rec, gain, 0);
    std::printf("on %s: the source %s\nthe output %s\n%llu dropouts, %llu losses (%llu at the output), %llu stalls, "
                "%llu misses\n",
                test::server_name(GetParam()), source.describe().c_str(), a.describe().c_str(),
                static_cast<unsigned long long>(dropouts), static_cast<unsigned long long>(losses),
                static_cast<unsigned long long>(counted), static_cast<unsigned long long>(stalls),
                static_cast<unsigned long long>(missed));
    if (!chain_heard) {
        const bool rig_missed = recorder_on != "bnk_test_out.monitor" || handed < 24 * static_cast<std::uint64_t>(waited_ms);
        ASSERT_FALSE(rig_missed) << "the rig's recorder missed its window: on \"" << recorder_on << "\", handed " << handed
                                 << " frames in the " << waited_ms << " ms after the move; " << a.describe();
        ADD_FAILURE() << "the recorder was handed " << handed << " frames in " << waited_ms
                      << " ms, with under a second of the chain's sound in them";
    }
    ASSERT_TRUE(a.onset) << "nothing of the chain's at the output; " << a.describe();
    EXPECT_NEAR(a.gain, gain, 1e-4) << a.describe();
    EXPECT_GE(a.known, static_cast<std::size_t>(48000)) << a.describe();
    const auto h = hand_over(rec, 1.0, a, gain);
    ASSERT_TRUE(h) << "no sound played straight to the output before the chain's; " << a.describe();
    std::printf("the sound played straight ends at %zu, the chain's starts at %zu (%.1f ms later), %lld frames skipped\n",
                h->last, h->first, static_cast<double>(h->first - h->last) / 48.0, static_cast<long long>(h->skipped));
    // (The move's own few frames are within a block; a loss counted on the way may leave a
    // block more, or, where the chain's threads stalled, all the render ring held: a
    // backlog thrown away.)
    const auto per_loss = static_cast<std::int64_t>(stalls ? kRenderRingSamples / 2 : kBlock);
    EXPECT_LE(std::abs(h->skipped), static_cast<std::int64_t>(kBlock) + static_cast<std::int64_t>(losses) * per_loss)
        << "the hand-over to the chain skipped (or, negative, repeated) that much of the sound";
    // (A gap the server left in the output without a word is told by its level keeper.)
    EXPECT_LE(counted, stalls + missed) << "the output counted losses of its own at the start; " << dropouts << " dropouts";
    // From the chain's first sound on, what the source itself did not have.
    const Hits own = hits_of(a), at_source = hits_of(source);
    EXPECT_LE(own.silences, at_source.silences + losses) << a.describe();
    EXPECT_LE(own.steps, at_source.steps + 2 * losses) << a.describe();
    if (stalls == 0) {
        EXPECT_LE(own.longest, static_cast<std::int64_t>(kBlock)) << a.describe();
    }
}

// A plug-in rack that holds the chain's thread once, when asked: a stall of the machine.
class StallingRack final : public SpeakersRackNode {
public:
    explicit StallingRack(std::shared_ptr<std::atomic<bool>> stall) : stall_(std::move(stall)) {}
    void process(std::span<float>, std::span<float>, std::uint32_t) noexcept override {
        if (stall_->exchange(false)) std::this_thread::sleep_for(150ms);
    }

private:
    std::shared_ptr<std::atomic<bool>> stall_;
};

// A real gap is still counted: the chain's thread stalls for a moment while it plays, the
// output runs dry, and that is a dropout of the run and an underrun of the speakers output
// in the glitch log.
TEST_P(SpeakersStart, AGapOfTheSourceIsCounted) {
    OutputRunSetup setup;
    setup.source = std::string(pulse::kSpeakersName);
    setup.output = kTestOutput;
    setup.first = build_output_rt_params(OutputParams{}, false, 0.0f);
    auto stall = std::make_shared<std::atomic<bool>>(false);
    setup.rack = std::make_unique<StallingRack>(stall);
    auto run = OutputRun::start(audio, std::move(setup));
    ASSERT_TRUE(run) << run.error();
    // Past the first audio (on PulseAudio it comes about two seconds after the start: the
    // idle speakers sink renders that far ahead) and the render level's settling.
    const auto blocks_lately = [] { return speakers_heartbeat.load() + 100 >= process_stamp_ms(); };
    ASSERT_TRUE(test::eventually(blocks_lately, 10s)) << "the chain made no block";
    const auto audio_since = Clock::now();
    ASSERT_TRUE(test::eventually([&] { return blocks_lately() && Clock::now() - audio_since > RenderLevel::kSettleLimit + 500ms; }, 10s))
        << "the chain stopped making blocks";
    const auto underruns_from = glitch::glitch_count(kGlitchOutput, glitch::kUnderrun);
    const auto xruns_from = (*run)->objects().xruns();
    stall->store(true);
    EXPECT_TRUE(test::eventually([&] { return glitch::glitch_count(kGlitchOutput, glitch::kUnderrun) > underruns_from; }, 3s))
        << "the output ran dry and nothing was counted";
    EXPECT_GT((*run)->objects().xruns(), xruns_from);
    (*run)->stop();
}

// A recording of `source` (48 kHz float stereo) while `file` (raw float, `channels`) plays
// into the speakers sink from start to end; the recording's file, or empty where the
// recorder or the player did not start or the player did not end in time.
std::string recorded_while_played(const test::Daemon& daemon, const std::string& source, const std::string& file,
                                  int channels) {
    test::Recording heard(source, daemon.dir + "/take.raw", {"--latency-msec=5"});
    if (!test::eventually([&] { return test::stream_device_of(heard.pid, "source") == source; })) return {};
    pid_t player = test::spawn({test::find_program("pacat"), "--playback", "--raw", "--format=float32le",
                                "--rate=48000", "--channels=" + std::to_string(channels),
                                "--device=" + std::string(pulse::kSpeakersSink), file});
    int status = 0;
    const bool ended = player > 0 && test::eventually([&] { return ::waitpid(player, &status, WNOHANG) == player; }, 15s);
    if (ended) player = -1;
    else test::stop(player);
    heard.finish();
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? heard.file : std::string();
}

// How a server's trip from the speakers sink to the chain's output is measured: the device
// the chain plays on (made here), and one take of the delay (ms; none where the take tells
// nothing).
struct TripMeasure {
    std::string output;
    std::function<std::optional<double>()> take;
};

// PulseAudio: the chain's output played back into the speakers sink it listens to, through
// a sink of its own that hands all it is given on to the speakers sink (the chain refuses
// its source as its output), a remapped sink with no buffer of its own. A burst of speech
// comes back once per trip, and the first return's delay in a recording of the speakers
// sink is the way from the source to the output.
void loop_back(const test::Daemon& daemon, TripMeasure& m) {
    const auto voice = test::loop::speech(daemon.dir);
    ASSERT_FALSE(voice.empty()) << "espeak-ng made no speech (Debian package espeak-ng)";
    std::vector<float> file(96000, 0.0f);
    std::copy(voice.begin(), voice.end(), file.begin() + 24000);
    const std::string burst = daemon.dir + "/burst.raw";
    std::ofstream(burst, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size() * sizeof(float)));
    ASSERT_EQ(daemon.load_module(fmt::format("module-remap-sink sink_name=bnk_test_back master={} "
                                             "sink_properties='device.description=\"Test Back\"'",
                                             pulse::kSpeakersSink)),
              "");
    m.output = "Test Back";
    m.take = [&daemon, voice, burst]() -> std::optional<double> {
        const auto take = recorded_while_played(daemon, std::string(pulse::kSpeakersSink) + ".monitor", burst, 1);
        if (take.empty()) return std::nullopt;
        const auto rec = test::voice::read_raw_left(take);
        const auto played = test::loop::played_at(rec, 0, rec.size() > voice.size() ? rec.size() - voice.size() : 0, voice);
        // (No return comes within a block; a take that finds one sooner is no measure.)
        const auto back = test::loop::possible_return(rec, played, voice, kBlock);
        if (!back) return std::nullopt;
        return *back / 48.0;
    };
}

// Runs pw-link on the daemon's graph; empty when it linked (or the link was there).
std::string pw_link(const test::Daemon& daemon, const std::string& from, const std::string& to) {
    const std::string out = daemon.pw_link({from, to});
    return out.empty() || out.find("File exists") != std::string::npos ? std::string() : out;
}

// A sink's own latency as its server tells it (ms).
std::optional<double> sink_latency_ms(const std::string& sink) {
    const std::string all = test::run_output("LC_ALL=C pactl list sinks");
    const auto at = all.find("Name: " + sink + "\n");
    if (at == std::string::npos) return std::nullopt;
    const auto l = all.find("Latency: ", at);
    if (l == std::string::npos || l > all.find("Name: ", at + 1)) return std::nullopt;
    return std::strtod(all.c_str() + l + 9, nullptr) / 1000.0;
}

// PipeWire: a remapped sink is a loopback of its own there (a sink, a playback stream and
// a buffer between them that no stream's timing tells), so nothing is looped. The speakers sink's monitor and the output's are
// linked into the two channels of one private sink: one recording of it holds what goes
// into the chain and what comes out, in the same graph cycles, and the delay between its
// channels (a signal whose every sample tells its position) is the way from the speakers
// sink to the output's sink, to the frame. The chain's figure runs from where the speakers
// sink plays to where the output's plays: the output sink's own latency is added to that
// and the speakers sink's taken off, as the server tells them (a null sink plays in the
// cycle it is given audio: none).
void side_by_side(const test::Daemon& daemon, float gain, TripMeasure& m) {
    if (test::find_program("pw-link").empty()) GTEST_SKIP() << "pw-link is not installed (Debian package pipewire-bin)";
    ASSERT_EQ(daemon.load_module("module-null-sink sink_name=bnk_test_probe format=float32le rate=48000 channels=2 "
                                 "sink_properties='device.description=\"Test Probe\"'"),
              "");
    const std::string speakers(pulse::kSpeakersSink);
    std::string why;
    ASSERT_TRUE(test::eventually([&] {
        why = pw_link(daemon, speakers + ":monitor_FL", "bnk_test_probe:playback_FL");
        if (why.empty()) why = pw_link(daemon, "bnk_test_out:monitor_FL", "bnk_test_probe:playback_FR");
        return why.empty();
    })) << why;
    const std::string signal = daemon.dir + "/signal.raw";
    test::voice::write_raw_stereo(signal, 3.0);
    m.output = kTestOutput;
    m.take = [&daemon, signal, gain, speakers]() -> std::optional<double> {
        const auto take = recorded_while_played(daemon, "bnk_test_probe.monitor", signal, 2);
        const auto out_latency = sink_latency_ms("bnk_test_out");
        const auto speakers_latency = sink_latency_ms(speakers);
        if (take.empty() || !out_latency || !speakers_latency) return std::nullopt;
        const auto [into, out_of] = test::voice::read_raw_channels(take);
        // The way in windows of a quarter second, each where neither channel has a gap or a
        // step: a dropout (the player's, the graph's or the chain's) cuts into a window or
        // two, and the graph keeps the chain's way fixed around them, so the median of the
        // windows is the way.
        constexpr std::size_t kWindow = 12000;
        std::vector<std::int64_t> ways;
        std::size_t cut = 0;
        for (std::size_t at = 0; at + kWindow <= into.size(); at += kWindow) {
            const auto window = [&](const std::vector<float>& ch) {
                return std::vector<float>(ch.begin() + static_cast<std::ptrdiff_t>(at),
                                          ch.begin() + static_cast<std::ptrdiff_t>(at + kWindow));
            };
            const auto a = test::voice::analyse(window(into), 1.0, 0);
            const auto b = test::voice::analyse(window(out_of), gain, 0);
            if (!a.onset || !b.onset) continue;
            if (a.silence_runs || b.silence_runs || !a.steps.empty() || !b.steps.empty() || a.foreign || b.foreign) {
                ++cut;
                continue;
            }
            ways.push_back(test::voice::wrap(b.offset - a.offset));
        }
        // (Most of the signal's windows, or no measure.)
        if (ways.size() < 5 || ways.size() < cut) {
            std::printf("%zu windows of the way measured, %zu cut by gaps\n", ways.size(), cut);
            return std::nullopt;
        }
        std::nth_element(ways.begin(), ways.begin() + static_cast<std::ptrdiff_t>(ways.size() / 2), ways.end());
        return static_cast<double>(ways[ways.size() / 2]) / 48.0 + *out_latency - *speakers_latency;
    };
}

class SpeakersLatency : public SpeakersOnServer {};

// What the chain reports (the way both servers' timing of the chain's capture stream and
// its output's tells, and the chain's look-ahead) is within 5 ms of the delay measured; a
// take a dropout cut into, or that the figure moved through, is no measure, and the next is
// taken (more while none measured anything); should every take meet dropouts, the one with
// fewest is held within what they may have moved the way and the figure.
TEST_P(SpeakersLatency, TheLatencyItReportsIsTheDelayMeasured) {
    OutputParams params;
    params.chain.trimDb = -12.0f;  // each trip round a loop quieter than the last
    TripMeasure measure;
    if (GetParam() == test::ServerKind::PulseAudio) ASSERT_NO_FATAL_FAILURE(loop_back(daemon, measure));
    else ASSERT_NO_FATAL_FAILURE(side_by_side(daemon, std::pow(10.0f, params.chain.trimDb / 20.0f), measure));
    if (IsSkipped()) return;
    ASSERT_TRUE(test::eventually([&] { return output_endpoint_id(*audio, measure.output).has_value(); }));
    OutputRunSetup setup;
    setup.source = std::string(pulse::kSpeakersName);
    setup.output = measure.output;
    setup.first = build_output_rt_params(params, false, 0.0f);
    auto run = OutputRun::start(audio, std::move(setup));
    ASSERT_TRUE(run) << run.error();
    const auto reported = [&]() -> std::optional<double> {
        const auto way = (*run)->render_figures().way.load();
        if (way == INT32_MIN) return std::nullopt;
        return way / 48.0 + (*run)->source_report().chainLatencyMs;
    };
    // Past the render level's settling.
    ASSERT_TRUE(test::eventually([&] { return reported().has_value(); }, 10s)) << "the servers never told the way";
    std::this_thread::sleep_for(RenderLevel::kSettleLimit);
    std::optional<std::pair<double, double>> trip;  // measured, reported
    // A take with dropouts, the one with fewest, should every take meet some (a loaded
    // machine): measured, reported, dropouts, how far the figure moved through it.
    std::optional<std::tuple<double, double, std::uint64_t, double>> counted;
    // Five takes; up to five more while none measured anything.
    for (int k = 0; !trip && (k < 5 || (k < 10 && !counted)); ++k) {
        const auto xruns = (*run)->objects().xruns();
        const auto before = reported();
        const auto measured = measure.take();
        const auto after = reported();
        const auto xruns_now = (*run)->objects().xruns();
        const auto& f = (*run)->render_figures();
        std::printf("take %d: measured %s ms, reported %s / %s ms, %llu dropouts; level %u, target %u, device %u, "
                    "%llu corrections, %llu frames dropped, %llu repeated\n",
                    k + 1, measured ? fmt::format("{:.2f}", *measured).c_str() : "nothing",
                    before ? fmt::format("{:.2f}", *before).c_str() : "nothing",
                    after ? fmt::format("{:.2f}", *after).c_str() : "nothing",
                    static_cast<unsigned long long>(xruns_now - xruns), f.level.load(), f.target.load(), f.device.load(),
                    static_cast<unsigned long long>(f.corrections.load()), static_cast<unsigned long long>(f.dropped.load()),
                    static_cast<unsigned long long>(f.repeated.load()));
        if (!measured || !before || !after) continue;
        const double figure_moved = std::fabs(*after - *before);
        if (xruns_now != xruns) {
            if (!counted || xruns_now - xruns < std::get<2>(*counted))
                counted = std::tuple{*measured, 0.5 * (*before + *after), xruns_now - xruns, figure_moved};
            continue;
        }
        if (figure_moved > 2.5) continue;
        trip = std::pair{*measured, 0.5 * (*before + *after)};
    }
    EXPECT_TRUE((*run)->live()) << (*run)->objects().error().value_or("");
    (*run)->stop();
    if (!trip && counted) {
        // Every take met dropouts: each may have moved the way by at most what the level
        // keeper lets one dropout add (on the graph, whose delay is fixed, nothing), and the
        // figure, which followed, is taken halfway through the take; so the figure is held
        // to the measure within that much more and half what it moved.
        const auto [measured, reported, dropouts, figure_moved] = *counted;
        std::printf("on %s every take met dropouts: measured %.2f ms, reported %.2f ms (moved %.2f), %llu dropouts\n",
                    test::server_name(GetParam()), measured, reported, figure_moved,
                    static_cast<unsigned long long>(dropouts));
        const double moved = GetParam() == test::ServerKind::PipeWire
                                 ? 0.0
                                 : static_cast<double>(dropouts) * RenderLevel::kMaxRaise / 48.0;
        EXPECT_NEAR(reported, measured, 5.0 + moved + 0.5 * figure_moved);
        return;
    }
    ASSERT_TRUE(trip) << "no take measured the delay with the figure standing still";
    std::printf("on %s: measured %.2f ms, reported %.2f ms\n", test::server_name(GetParam()), trip->first, trip->second);
    EXPECT_NEAR(trip->second, trip->first, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Servers, SpeakersLatency, ::testing::Values(test::ServerKind::PulseAudio, test::ServerKind::PipeWire),
                         [](const auto& info) { return std::string(test::server_name(info.param)); });

INSTANTIATE_TEST_SUITE_P(Servers, SpeakersStart, ::testing::Values(test::ServerKind::PulseAudio, test::ServerKind::PipeWire),
                         [](const auto& info) { return std::string(test::server_name(info.param)); });

}  // namespace
}  // namespace bnk::engine::output

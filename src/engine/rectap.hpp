#pragma once
// The recording taps' drain: moves what a tap holds (the engine's planar block rings or
// a loopback capture's ring) into a replay source's ring of interleaved frames, then
// keeps the ring's write position locked to the program clock by filling gaps with
// silence and inserting or dropping single frames. Runs on the replay thread only.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/handover.hpp"
#include "rt/spsc_ring.hpp"

namespace bnk::engine {

inline constexpr std::uint64_t kRecClockLag = 1440;
inline constexpr std::uint64_t kRecGapLimit = 4800;
// How far (in frames) a track whose clock is seen to part from the program's may sit from
// its place before it is followed (0.5 ms); how far one whose clock keeps with the
// program's may (2 ms: under load the best wakes of a minute still lie that far apart,
// and such a track is left frame for frame as it came); and the most frames one call
// repeats or drops for a track far off its place.
inline constexpr double kRecAlignBand = 24.0;
inline constexpr double kRecOneClockBand = 96.0;
inline constexpr double kRecMaxStep = 48.0;
// Off by more than this (10 ms), a track is not drifting but misplaced: it is brought in
// a few frames a call rather than at a clock's rate.
inline constexpr double kRecFarOff = 480.0;
// The window (frames of the clock) over which a track's highest lead is taken, and how
// many of the last windows are kept (two minutes). The line above them tells the track's
// place once kRecLineWindows are in (before, the highest lead of the last two windows
// does), and the rate the clocks part by from the second one on.
inline constexpr std::uint64_t kRecDriftWindow = 48000;
inline constexpr std::size_t kRecDriftWindows = 120;
inline constexpr std::size_t kRecLineWindows = 8;
// How fast the place may move apart from the clocks' rate (frames per frame of the clock:
// 4 frames a second) to go over to a new line.
inline constexpr double kRecPlaceSlew = 4.0 / 48000.0;
// The fastest two clocks are taken to part by (frames per frame of the clock: 500 ppm; a
// sound device's is off by tens). A steeper line is a path whose latency moves: a server
// that hands its audio on in pieces a little longer than a block has every block arrive
// later than the one before for seconds, until one comes a block sooner.
inline constexpr double kRecMaxParting = 0.0005;
// How many windows the line spans before it tells whether the clocks part (ten seconds): a
// path whose latency creeps or swells for a few seconds (a load coming on, a server taking
// on a new client) bends the first few like another clock. Before, a track off its place
// is neither followed nor taken to have had its latency change.
inline constexpr std::size_t kRecPartWindows = 10;
// Followed, a track is moved at most at 1.5 times the rate its clock parts from the
// program's, plus what brings it back to its place within kRecReturnTime (frames of the
// clock: 10 s), at least kRecReturnRate (frames per frame of the clock: 2 frames a
// second); it stops being followed inside a frame of its place once the clocks are no
// longer seen to part.
inline constexpr double kRecReturnRate = 2.0 / 48000.0;
inline constexpr double kRecReturnTime = 10.0 * 48000.0;

// A replay source's ring: interleaved frames written against the program clock, with an
// optional 16-bit mirror.
struct ReplayRing {
    // The newest `frames` frames before `end` are known to hold silence (a fresh storage
    // is all silence), so a silence fill need not write them again. Trusted only while
    // the counter still stands at `end`.
    struct SilentRun {
        std::uint64_t end = 0;
        std::uint64_t frames = 0;
    };
    struct Mirror {
        std::vector<std::int16_t> storage;
        std::uint32_t channels = 0;
        std::uint64_t capacity = 0;  // frames
        std::uint64_t counter = 0;
        SilentRun silent;
    };

    // `start`: the counter of the first frame to be written.
    ReplayRing(std::uint32_t channels, std::uint64_t capacity_frames, std::uint64_t start = 0);

    std::vector<float> storage;
    std::uint32_t channels = 1;
    std::uint64_t capacity = 0;  // frames
    std::uint64_t counter = 0;   // frames ever written
    std::uint64_t dropped = 0;
    std::uint64_t inserted = 0;
    std::optional<Mirror> mirror;
    SilentRun silent;

    void add_mirror(std::uint32_t channels, std::uint64_t capacity_frames);
    // Writes whole frames at the counter; frames that would put the counter beyond the
    // clock + 3360 (4800 in all while the clock is below 1440) are dropped and counted.
    void push(std::span<const float> samples, std::uint64_t clock);

    // Creates (wanted, none yet: true), re-sizes keeping the newest frames at their
    // absolute positions, or frees the 16-bit mirror. The f32 ring never moves.
    bool set_history(bool wanted, std::uint64_t frames);
    bool resize(bool keep, std::uint64_t frames) { return set_history(keep, frames); }

    // Frames [from, to) of one mirror channel, or of all channels interleaved, as
    // value / 32767; frames the mirror does not hold read as 0.
    static void read_mirror_channel(const Mirror& m, std::uint32_t channel, std::uint64_t from, std::uint64_t to,
                                    std::vector<float>& out);
    static void read_mirror_frames(const Mirror& m, std::uint64_t from, std::uint64_t to, std::vector<float>& out);
    // The same into spans of at least the window's size, without allocating.
    static void read_mirror_channel(const Mirror& m, std::uint32_t channel, std::uint64_t from, std::uint64_t to,
                                    std::span<float> out);
    static void read_mirror_frames(const Mirror& m, std::uint64_t from, std::uint64_t to, std::span<float> out);
    // Every channel in one sweep: plane c receives channel c (silence where absent).
    static void read_mirror_planes(const Mirror& m, std::uint64_t from, std::uint64_t to,
                                   std::span<const std::span<float>> planes);
    // Adds frames [from, to) of a mirror onto interleaved stereo `out` (a mono mirror
    // to both sides).
    static void add_mirror_stereo(const Mirror& m, std::uint64_t from, std::uint64_t to, std::span<float> out);
    // Adds `frames` 16-bit frames of `channels` channels onto interleaved stereo `dst` (a
    // mono source to both sides, the first two channels of more).
    static void add_frames_stereo(const std::int16_t* src, std::uint32_t channels, std::uint64_t frames, float* dst);
};

// One loopback capture (the desktop or an application) with its ring of interleaved
// stereo floats; made by the replay module. Stopped when its tap is replaced or dropped.
class LoopbackCapture {
public:
    virtual ~LoopbackCapture() = default;
    virtual rt::SampleReader& reader() = 0;
    // Signals the capture thread to stop and joins it.
    virtual void stop() = 0;
    // Set by the capture thread as its last act (stopped or failed).
    virtual bool ended() const { return false; }
    // The text that ended the thread, if any.
    virtual std::optional<std::string> error() const { return std::nullopt; }
    // What is captured: 0 everything but this program, 1 one process tree, 2 the
    // default output.
    virtual std::uint32_t target() const { return 0; }
    // Frames the ring could not take.
    virtual std::uint64_t dropped() const { return 0; }
    // How many frames the ring was given in all, and when the newest of them reached the
    // program (steady clock, ns); none where the capture does not tell.
    struct Stamp {
        std::uint64_t frames = 0;
        std::int64_t captured_ns = 0;
    };
    virtual std::optional<Stamp> newest() const { return std::nullopt; }
};

struct ReplaySource;

class RecTap {
public:
    struct None {};
    // Owns the capture; replacing or dropping the tap stops it.
    struct Loopback {
        explicit Loopback(std::unique_ptr<LoopbackCapture> c) : capture(std::move(c)) {}
        Loopback(Loopback&&) = default;
        Loopback& operator=(Loopback&& o) noexcept;
        ~Loopback();
        std::unique_ptr<LoopbackCapture> capture;
        std::uint64_t taken = 0;  // frames taken from the capture's ring
    };
    struct Engine {
        rt::SpscConsumer<EngineRecBlock> ring;
    };
    struct VirtualMics {
        rt::SpscConsumer<VmicRecBlock> ring;
    };
    struct Cohosts {
        rt::SpscConsumer<CohostRecBlock> ring;
    };
    using Variant = std::variant<None, Loopback, Engine, VirtualMics, Cohosts>;

    RecTap() = default;
    RecTap(Variant v) : v_(std::move(v)) {}
    RecTap& operator=(Variant v) {
        v_ = std::move(v);
        return *this;
    }
    const Variant& variant() const { return v_; }
    Variant& variant() { return v_; }
    // Channels of the frames this tap writes (0 for none).
    std::uint32_t channels() const;

    // Moves everything the tap holds into the source's ring and keeps the ring on the
    // program clock (frames at 48 kHz). Whether the tap held anything.
    // `now_ns`: the steady clock (ns) that `clock` stands for. Where it and the tap's
    // arrival times are known, a track's place is measured by when its newest frame was
    // taken in, not by when the pass found it: a block that waited for the pass does not
    // look like a clock that drifted.
    static bool drain(ReplaySource& source, std::uint64_t clock, std::int64_t now_ns = 0);

private:
    Variant v_;
};

struct ReplaySource {
    explicit ReplaySource(ReplayRing r) : ring(std::move(r)) {}
    ReplayRing ring;
    // Where the track sits against its place on the clock (frames, ahead positive). A
    // block is only ever taken in late (a wake or a pass that came after it), never
    // early, so a measured lead is at most the track's place: the highest lead of each
    // window of the clock is kept, and the line above them all (their upper hull at
    // their mean time) is the track's place and how fast its clock parts from the
    // program's. A load that holds every wake back for seconds lowers the windows it
    // lasts, under the line, and leaves the line where it was.
    double drift = 0.0;
    bool drift_started = false;
    // Frames moved on the ring since the estimate started (repeated positive, dropped
    // negative): the leads below are kept without them, as the clocks alone put them.
    double moved = 0.0;
    double peak = 0.0;              // the highest lead of this window
    std::uint64_t peak_at = 0;      // the clock at which it was measured
    std::uint64_t window_end = 0;   // the clock at which this window ends
    struct WindowPeak {
        double at = 0.0;    // clock
        double lead = 0.0;  // without `moved`
    };
    std::array<WindowPeak, kRecDriftWindows> peaks{};  // a ring, the newest at peaks_next - 1
    std::size_t peaks_count = 0, peaks_next = 0;
    // The line above the kept peaks: lead = level + slope × (clock - level_at), without
    // `moved`; the slope is the rate the clocks part by (frames per frame of the clock).
    double slope = 0.0, level = 0.0, level_at = 0.0;
    // How far the kept peaks lie under the line on average, and the clock they span.
    double spread = 0.0, span = 0.0;
    // The rate from the highest peak of each half of the kept windows.
    double halves_slope = 0.0;
    // The lead at which the track sits at its place (frames): 0 from its placement on; a
    // tap that tells of its gaps, on a clock that keeps with the program's, has a change
    // of its path's latency taken here rather than in its frames.
    double base = 0.0;
    // The place as last taken (without `moved`) and the clock then.
    double place_own = 0.0, place_at = 0.0;
    // Off by more than the band once: followed since, at the clocks' rate.
    bool following = false;
    // Frames that may be moved now (at most one), filled at the follow's pace.
    double budget = 1.0;
    std::uint64_t budget_at = 0;
    // When the newest block taken reached the program (steady clock, ns; 0 unknown).
    std::int64_t newest_ns = 0;
    // The first audio after silence is still being put at its place: a later block that
    // came in sooner after its capture than the first one moves it earlier, as long as
    // nothing of it can have been read. `placed_from` is where that audio starts.
    bool settling = false;
    std::uint64_t placed_from = 0;
    // The tap told when its audio arrived: passes that cannot tell are not measured.
    bool stamped = false;
    // The clock at the last pass that found audio in the tap (none: never).
    std::optional<std::uint64_t> last_fed;
    // No audio yet, or none since a pause or stall became silence from `silence_from` on:
    // the next audio goes straight to its place.
    bool after_silence = true;
    std::uint64_t silence_from = 0;
    std::vector<float> scratch;
    RecTap tap;
};


}  // namespace bnk::engine

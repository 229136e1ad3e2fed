#pragma once
// The echo canceller: what the computer plays (the reference, captured by loopback) is
// taken out of the microphone on a worker thread of its own. The audio thread hands
// each block over and takes the cancelled one back through lock-free rings (EchoLink);
// the worker pairs every block with the matching stretch of reference, keeps that
// reference aligned, runs the cancelling module and publishes its figures (EchoStats).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "result.hpp"
#include "rt/parker.hpp"
#include "rt/spsc_ring.hpp"

namespace bnk::platform {
class Clock;
}

namespace bnk::engine::dsp {

inline constexpr std::size_t kAecBlock = 480;
inline constexpr std::size_t kAecHistory = 4096;
inline constexpr std::size_t kAecRingSamples = 3840;        // 8 blocks each way
inline constexpr std::size_t kAecReferenceSamples = 48000;  // one second of reference
// How late cancelled audio comes out: the hand-over's block (a block goes to the worker
// and comes back with the next) and the canceller's own delay. The latency figures count
// it, and a block that came back too late is replaced by the microphone this far back,
// so the two never jump against each other.
inline constexpr std::size_t kAecFallbackDelay = kAecBlock + 240;
// A reference older than this is dead.
inline constexpr std::uint64_t kAecReferenceLiveMs = 500;

// The figures of one echo run, shared by the manager, both echo threads and the audio
// thread. Counters are atomic adds; every other field has one writer.
struct EchoStats {
    // The reference clock's last tick on the platform's steady clock, in ms (0: never).
    std::atomic<std::uint64_t> last_tick_ms{0};
    std::atomic<std::uint64_t> blocks_with_reference{0};
    std::atomic<std::uint64_t> blocks_without_reference{0};
    std::atomic<std::uint64_t> late_blocks{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> padded{0};
    std::atomic<float> erle_db{0.0f};
    std::atomic<std::int32_t> delay_ms{-1};
    std::atomic<float> cost_us{0.0f};
    std::atomic<float> ref_db{-100.0f};
    std::atomic<bool> last_block_live{false};
    // Raised by the audio thread's guard: the worker starts the canceller afresh.
    std::atomic<bool> reset_requested{false};
};
using AecShared = EchoStats;

// Milliseconds on the platform's steady clock, never 0 (0 means "never" in the stats).
std::uint64_t echo_clock_ms(const platform::Clock& clock);

// The audio thread's end of one echo run. One allocation, made off the audio thread.
struct EchoLink {
    std::array<float, kAecHistory> history{};
    rt::SampleWriter mic_out;  // to the worker
    rt::SampleReader clean_in;  // from the worker
    std::shared_ptr<EchoStats> stats;
    std::shared_ptr<rt::Parker> wake;
    std::uint64_t history_pos = 0;
};
using AecLink = EchoLink;

// What the hand-over did with one block.
struct EchoHandoverResult {
    bool took_output = false;  // a cancelled block replaced the microphone block
    bool live = false;         // ... and it was cancelled against a live reference
};

// The chain's side, once per block on the audio thread: keeps the block in the history,
// replaces it by a cancelled block when one is ready (keeping at most one block of
// backlog), sends the block to the worker when the whole block fits and wakes it.
// Without a cancelled block the block becomes the microphone kAecFallbackDelay samples
// earlier and the late block is counted. Never allocates, locks or waits.
EchoHandoverResult echo_handover(EchoLink& link, std::span<float> block) noexcept;

// The cancelling module: 48 kHz mono on both sides, 480-sample frames.
class EchoCanceller {
public:
    virtual ~EchoCanceller() = default;
    // One reference (render) frame.
    virtual void render(std::span<const float> reference) = 0;
    // One microphone (capture) frame, processed in place.
    virtual void process(std::span<float> capture) = 0;
    // The module's own figures, where it reports them.
    virtual std::optional<float> erle_db() = 0;
    virtual std::optional<std::int32_t> delay_ms() = 0;
    // Everything learnt is forgotten: the state of a new canceller.
    virtual void reset() = 0;
};

// The program's own canceller (engine/dsp/echo_filter.hpp); an error text when its
// transforms cannot be planned.
Result<std::unique_ptr<EchoCanceller>> make_echo_canceller();

// The worker's state, moved into `bnk-aec-dsp`.
class AecWorker {
public:
    AecWorker(std::unique_ptr<EchoCanceller> module, rt::SampleReader input, rt::SampleReader reference,
              rt::SampleWriter output, std::shared_ptr<EchoStats> stats, std::shared_ptr<std::atomic<bool>> stop,
              std::shared_ptr<rt::Parker> wake, const platform::Clock* clock);

    // Processes blocks while the input ring holds one, parks for at most 20 ms when none
    // waits, until the stop flag is raised.
    void run();
    // One block from the input ring; false when less than a block waits.
    bool process_block();

private:
    std::unique_ptr<EchoCanceller> module_;
    rt::SampleReader input_;
    rt::SampleReader reference_;
    rt::SampleWriter output_;
    std::shared_ptr<EchoStats> stats_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<rt::Parker> wake_;
    const platform::Clock* clock_;
    std::array<float, kAecBlock> capture_{};
    std::array<float, kAecBlock> dry_{};
    std::array<float, kAecBlock> reference_buf_{};
    std::uint32_t streak_ = 0;
    std::uint64_t blocks_ = 0;
    float mic_power_ = 0.0f;
    float out_power_ = 0.0f;
    float cost_ = 0.0f;
};

// The body of `bnk-aec-dsp`.
void run_echo_canceller(AecWorker worker);

}  // namespace bnk::engine::dsp

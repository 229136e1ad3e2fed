/*
 * Takes echo out of the microphone in two halves joined by sample rings. The audio thread calls
 * echo_handover, which swaps each block for one cancelled earlier, or for delayed microphone when
 * none is ready. On the other side AecWorker::run drains whole blocks through process_block, which
 * lines up the reference, runs the module and pushes the result. EchoStats carries flags and
 * figures between the two, and the module is touched by the worker alone once it has been moved
 * in.
 */
#include "engine/dsp/aec.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "engine/dsp/common.hpp"
#include "engine/dsp/echo_filter.hpp"
#include "engine/stream/stream_render_device.hpp"
#include "platform/clock.hpp"
#include "platform/realtime.hpp"

namespace bnk::engine::dsp {

std::uint64_t echo_clock_ms(const platform::Clock& clock) {
    const auto ns = clock.steady_now().time_since_epoch().count();
    // The added 1 keeps the result off 0, which the stats read as "never": 2,500,000 ns gives 3.
    return static_cast<std::uint64_t>(ns < 0 ? 0 : ns / 1'000'000) + 1;
}

namespace {

constexpr std::size_t kHistoryMask = kAecHistory - 1;
// Masking replaces a modulo only for a power of two: with 4096, position 4100 lands on index 4.
static_assert((kAecHistory & kHistoryMask) == 0);

// Sums in double so that small squares are not lost; an empty span gives 0.
float mean_square(std::span<const float> x) {
    double s = 0.0;
    for (float v : x) s += double(v) * double(v);
    return static_cast<float>(s / static_cast<double>(std::max<std::size_t>(x.size(), 1)));
}

}  // namespace

// The dry block must reach the history first, because step 2 overwrites it in place while steps 3
// and 5 still need it. Step 5 reads 720 samples back, so a block may hold at most 3376 samples
// before it overwrites what it needs.
EchoHandoverResult echo_handover(EchoLink& link, std::span<float> block) noexcept {
    const std::size_t n = block.size();
    const std::uint64_t start = link.history_pos;
    // 1. The dry block into the history.
    for (std::size_t i = 0; i < n; ++i) link.history[(start + i) & kHistoryMask] = block[i];
    link.history_pos = start + n;
    // 2. At most one block of backlog survives; then one cancelled block, when ready.
    EchoHandoverResult out;
    while (link.clean_in.size() >= 2 * n) link.clean_in.skip(n);
    // With 1200 samples waiting and n = 480, one block is skipped, this one is popped and 240
    // stay. Popping before the push below means the audio taken here was handed over in an earlier
    // call.
    if (link.clean_in.size() >= n) out.took_output = link.clean_in.pop(block) == n;
    // 3. The dry block (from the history) to the worker, only whole.
    if (link.mic_out.free_space() >= n) {
        const std::size_t at = start & kHistoryMask;
        // The stretch may wrap: a 480-sample block starting at 3840 goes out as 256 samples, then
        // 224 from the front.
        const std::size_t first = std::min(n, kAecHistory - at);
        link.mic_out.push(std::span<const float>(link.history.data() + at, first));
        if (n > first) link.mic_out.push(std::span<const float>(link.history.data(), n - first));
    }
    // 4.
    if (link.wake) link.wake->unpark();
    // 5. Nothing came back in time: the microphone as late as cancelled audio comes.
    if (out.took_output) {
        out.live = link.stats && link.stats->last_block_live.load(std::memory_order_relaxed);
    } else {
        if (link.stats) link.stats->late_blocks.fetch_add(1, std::memory_order_relaxed);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t at = start + i;
            // Nothing exists before position 0, so the first 720 positions give silence; position
            // 720 reads history[0].
            block[i] = at < kAecFallbackDelay ? 0.0f : link.history[(at - kAecFallbackDelay) & kHistoryMask];
        }
    }
    return out;
}

// ---- the cancelling module -------------------------------------------------------------

namespace {

// Adapts EchoFilter to the module interface. The filter wants both signals at once, so render only
// stores the reference and process uses it; render must therefore come first for each frame.
class FilterCanceller final : public EchoCanceller {
public:
    void render(std::span<const float> reference) override {
        std::copy_n(reference.begin(), std::min(reference.size(), reference_.size()), reference_.begin());
    }
    void process(std::span<float> capture) override {
        // A frame of any other length is left as it is.
        if (capture.size() == kAecBlock) filter_.process(reference_.data(), capture.data());
    }
    // The worker measures the echo loss itself, from the powers it sees.
    std::optional<float> erle_db() override { return std::nullopt; }
    std::optional<std::int32_t> delay_ms() override {
        const int d = filter_.echo_delay();
        if (d < 0) return std::nullopt;
        // 48 samples make a millisecond, so 240 samples report as 5; a negative delay means there
        // is no estimate.
        return static_cast<std::int32_t>(std::lround(static_cast<double>(d) / 48.0));
    }

    void reset() override { filter_.reset(); }

    bool planned() const { return filter_.planned(); }

private:
    EchoFilter filter_;
    std::array<float, kAecBlock> reference_{};
};

// Ties the hand-over's constants to the filter's: a changed frame or delay stops the build instead
// of shifting the fallback against cancelled audio.
static_assert(kEchoFilterBlock == kAecBlock && kAecFallbackDelay == kAecBlock + kEchoFilterDelay);

}  // namespace

Result<std::unique_ptr<EchoCanceller>> make_echo_canceller() {
    auto c = std::make_unique<FilterCanceller>();
    if (!c->planned()) return fail("the echo canceller could not be set up (its transforms could not be planned)");
    return std::unique_ptr<EchoCanceller>(std::move(c));
}

// ---- the worker -------------------------------------------------------------------------

AecWorker::AecWorker(std::unique_ptr<EchoCanceller> module, rt::SampleReader input, rt::SampleReader reference,
                     rt::SampleWriter output, std::shared_ptr<EchoStats> stats,
                     std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<rt::Parker> wake,
                     const platform::Clock* clock)
    : module_(std::move(module)),
      input_(std::move(input)),
      reference_(std::move(reference)),
      output_(std::move(output)),
      stats_(std::move(stats)),
      stop_(std::move(stop)),
      wake_(std::move(wake)),
      clock_(clock ? clock : &platform::clock()) {}

bool AecWorker::process_block() {
    constexpr std::size_t b = kAecBlock;
    if (input_.size() < b) return false;
    const std::uint64_t t0 = monotonic_us();
    input_.pop(std::span<float>(capture_));
    EchoStats& s = *stats_;

    // Reference: dead without a tick in the last 500 ms.
    const std::uint64_t now = echo_clock_ms(*clock_);
    const std::uint64_t last = s.last_tick_ms.load(std::memory_order_acquire);
    // A tick can land after now was read, so a later tick counts as age 0 rather than wrapping to
    // a huge unsigned number.
    const bool live = last != 0 && (now > last ? now - last : 0) < kAecReferenceLiveMs;
    if (!live) {
        // Queued samples are thrown away so that a returning reference does not start with old
        // audio.
        reference_.skip(reference_.size());
        streak_ = 0;
        reference_buf_.fill(0.0f);
    } else {
        const std::size_t a = reference_.size();
        if (a > b + 5760) {
            // Far too much queued (a burst): keep a block and a half.
            const std::size_t skipped = reference_.skip(a - b - 240);
            s.dropped.fetch_add(skipped, std::memory_order_relaxed);
            streak_ = 0;
        } else if (a > b + 960) {
            // A reference clock running fast: after half a second, one sample per block.
            if (++streak_ >= 50) s.dropped.fetch_add(reference_.skip(1), std::memory_order_relaxed);
        } else {
            streak_ = 0;
        }
        const std::size_t got = reference_.pop(std::span<float>(reference_buf_));
        if (got < b) {
            std::fill(reference_buf_.begin() + static_cast<std::ptrdiff_t>(got), reference_buf_.end(), 0.0f);
            s.padded.fetch_add(b - got, std::memory_order_relaxed);
        }
    }

    // The exchange clears the request as it reads it, so one request gives one reset, ahead of
    // this block.
    if (s.reset_requested.exchange(false, std::memory_order_relaxed)) module_->reset();
    module_->render(reference_buf_);
    // process works in place; the dry copy serves the fallback and the power comparison.
    dry_ = capture_;
    module_->process(capture_);
    // A canceller whose state is no longer numbers would give silence from now on: it
    // starts again, and this block goes out as the microphone heard it.
    bool finite = true;
    for (float v : capture_) finite = finite && std::isfinite(v);
    if (!finite) {
        module_->reset();
        capture_ = dry_;
    }
    // The dry block can itself hold values that are not finite, so each sample is checked again
    // here.
    for (float& v : capture_) v = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;

    const float r = 10.0f * std::log10(std::max(mean_square(reference_buf_), 1e-12f));
    s.ref_db.store(r, std::memory_order_relaxed);
    // Powers move only while the reference is above -60 dB, so pauses in playback do not water
    // down the measured echo loss.
    if (r > -60.0f) {
        mic_power_ += (mean_square(dry_) - mic_power_) * 0.05f;
        out_power_ += (mean_square(capture_) - out_power_) * 0.05f;
    }
    // Figures go out every tenth block. Smoothed powers of 0.01 before and 0.0001 after cancelling
    // give 20 dB.
    if (++blocks_ % 10 == 0) {
        float erle = 0.0f;
        if (auto own = module_->erle_db()) erle = *own;
        else if (mic_power_ > 1e-12f && out_power_ > 0.0f)
            erle = 10.0f * std::log10(mic_power_ / std::max(out_power_, 1e-12f));
        s.erle_db.store(erle, std::memory_order_relaxed);
        s.delay_ms.store(module_->delay_ms().value_or(-1), std::memory_order_relaxed);
    }
    (live ? s.blocks_with_reference : s.blocks_without_reference).fetch_add(1, std::memory_order_relaxed);
    s.last_block_live.store(live, std::memory_order_relaxed);
    // A full ring loses the whole block, never part of one, which keeps block boundaries intact.
    if (output_.free_space() >= b) output_.push(std::span<const float>(capture_));

    const float elapsed = static_cast<float>(elapsed_us(t0, monotonic_us()));
    cost_ += (elapsed - cost_) * 0.05f;
    s.cost_us.store(cost_, std::memory_order_relaxed);
    return true;
}

void AecWorker::run() {
    platform::join_pro_audio();
    auto& stop = *stop_;
    while (!stop.load(std::memory_order_acquire)) {
        // Parking follows only a pass that found no block, so work arriving during processing is
        // picked up without a wait.
        bool any = false;
        while (!stop.load(std::memory_order_relaxed) && process_block()) any = true;
        if (!any && wake_) wake_->park_timeout(std::chrono::milliseconds(20));
    }
}

void run_echo_canceller(AecWorker worker) { worker.run(); }

}  // namespace bnk::engine::dsp

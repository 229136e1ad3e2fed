#pragma once
// The look-ahead true-peak limiter of mastering: offline, on interleaved 48 kHz float
// frames fed block by block. It takes out what lies above 21.75 kHz (the limiters' guard
// band), keeps every sample and the values between samples (the shared true-peak
// detector) under a linear ceiling, starts lowering the gain 193 frames before a peak and
// recovers with a 60 ms release. Output lags input by 241 frames (the look-ahead, the
// detector's reach and the guard's) until the final call flushes it.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace bnk::takes {

class MasterLimiter {
public:
    static constexpr std::uint64_t kLatency = 241;
    static constexpr std::int64_t kLookAhead = 193;

    // channels >= 1; ceiling as a linear peak (10^(dB / 20)).
    MasterLimiter(std::size_t channels, float ceiling);

    // Appends whole interleaved frames (a trailing partial frame is ignored).
    void add_input(std::span<const float> interleaved);
    // The same with every sample times `gain` (each product rounded to float).
    void add_input(std::span<const float> interleaved, float gain);
    // The end of the input: frames after the last one count as silence.
    void finish();
    // Appends the limited frames done .. end - 1 to `out`. Before finish() `end` is held
    // to frames received - 241, the frames whose look-ahead has arrived.
    void process(std::uint64_t end, std::vector<float>& out);
    // The same frames in the limiter's own buffer, good until the next call.
    std::span<const float> process(std::uint64_t end);

    std::uint64_t received() const { return received_; }
    std::uint64_t done() const { return done_; }
    // The largest gain reduction applied so far, in dB.
    float reduction() const { return min_gain_ < 1.0f ? -20.0f * std::log10(min_gain_) : 0.0f; }
    float ceiling() const { return ceiling_; }
    // Whether every frame so far left at unity gain, so the output is the guarded input.
    bool untouched() const { return min_gain_ == 1.0f; }
    // The largest true peak (sample or in between, any channel) of the guarded input whose
    // peaks were worked out; after the final process() that covers the whole input, with
    // the silence around it. While untouched() it is the output's true peak.
    float input_peak() const { return input_peak_; }
    // The largest of the input's peaks at frames before `frame` (at most those worked out
    // while untouched()), taking in the frames since the last call.
    float peak_before(std::int64_t frame);

private:
    // Works out peak, need and held values until held[v] exists for every v <= last.
    void advance_held(std::int64_t last);
    // peaks_[i] = the peak of frame from + i for frames from .. to - 1.
    void compute_peaks(std::int64_t from, std::int64_t to);
    float held_at(std::int64_t v) const { return held_[static_cast<std::size_t>(v - held_base_)]; }
    void compact();
    void peaks_one_by_one(std::int64_t first, std::int64_t lo, std::int64_t hi);
    // Guards the input frames whose neighbours have all arrived (all of them once ended)
    // into x_.
    void guard_input();

    std::size_t channels_;
    float ceiling_;
    float release_;

    // Grows without zeroing what add_input() overwrites at once.
    template <class T>
    struct Unzeroed : std::allocator<T> {
        template <class U>
        struct rebind {
            using other = Unzeroed<U>;
        };
        template <class U, class... Args>
        void construct(U* p, Args&&... args) {
            if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
            else ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    };
    // The input, from frame raw_base_ (silence before frame 0), until the guard has read it.
    std::vector<float, Unzeroed<float>> raw_;
    std::int64_t raw_base_ = 0;
    std::uint64_t guarded_ = 0;  // frames in x_ from frame 0
    std::vector<float, Unzeroed<float>> x_;  // guarded interleaved frames from frame x_base_
    std::vector<float, Unzeroed<float>> out_;  // the frames of the last process(end)
    std::int64_t x_base_ = 0;
    std::uint64_t received_ = 0;
    bool ended_ = false;

    std::vector<float> peaks_, lane_, scratch_, gains_;
    float input_peak_ = 0.0f;
    // Peaks worked out but not yet taken by peak_before(), from frame pending_base_ on.
    std::vector<float> pending_;
    std::int64_t pending_base_ = 0;
    std::size_t pending_taken_ = 0;
    float taken_peak_ = 0.0f;

    std::int64_t next_need_ = -kLookAhead;  // the next need to work out
    float last_peak_ = 0.0f;                // the peak of frame next_need_
    // Sliding minimum of need over 193 values, a ring of (index, value) with values
    // increasing from head to tail.
    static constexpr std::size_t kQueue = 256;
    std::array<std::int64_t, kQueue> q_index_{};
    std::array<float, kQueue> q_value_{};
    std::size_t q_head_ = 0, q_tail_ = 0;
    // held[v] for v = held_base_ .. held_base_ + held_.size() - 1; the running sum holds
    // held[done_ - 1] .. held[summed_ - 1].
    std::vector<float> held_;
    std::int64_t held_base_ = -1;
    std::int64_t summed_ = -1;
    double held_sum_ = 0.0;

    std::uint64_t done_ = 0;
    float gain_ = 1.0f;
    float min_gain_ = 1.0f;  // the reduction is read from the lowest gain
};

}  // namespace bnk::takes

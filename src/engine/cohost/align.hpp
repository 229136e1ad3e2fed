#pragma once
// Alignment of the guests with the host: the delay lines the co-host stage runs, the
// alignment tap the audio thread sends to the measuring thread, the window analysis
// with its GCC-PHAT lag measurement, and the values derived from the probe lists.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/cohost/rt.hpp"
#include "engine/dsp/fft.hpp"

namespace bnk::engine::cohost {

// A block delay with a fixed ring; a changed delay crossfades linearly across the block.
class DelayAligner {
public:
    explicit DelayAligner(std::size_t ring = kAlignRing) : ring_(ring, 0.0f) {}
    // Writes `src` delayed by min(delay, ring - src length) samples into `dst`.
    void process(std::span<const float> src, std::uint64_t delay, std::span<float> dst) noexcept;
    std::size_t capacity() const { return ring_.size(); }

private:
    std::vector<float> ring_;
    std::size_t write_ = 0;
    std::uint64_t last_ = 0;
    bool started_ = false;
};

// One block of the alignment tap.
struct AlignmentTap {
    std::array<std::uint8_t, kGuests> valid{};
    std::array<float, kBlock> host{};
    std::array<std::array<float, kBlock>, kGuests> guests{};
    std::array<std::int32_t, kGuests> targets{};
};
inline constexpr std::size_t kTapRingSlots = 64;

// The lag measurement's work space: two 16384-point transforms.
struct AlignAnalyser {
    static constexpr int kSize = 16384;
    dsp::RealFft a{kSize};
    dsp::RealFft b{kSize};
};

struct LagResult {
    std::int32_t lag = 0;
    double confidence = 0.0;
};

// Generalised cross-correlation with phase transform over ±50 ms. A positive lag
// means `b` carries the common sound that many samples after `a`.
std::optional<LagResult> measure_alignment(AlignAnalyser& an, std::span<const float> a, std::span<const float> b);

// The probe lists of one guest.
struct Probes {
    std::vector<std::int32_t> a;  // host talking
    std::vector<std::int32_t> b;  // guest talking
    std::int32_t reference = 0;

    bool measured() const { return a.size() >= 3 && b.size() >= 3; }
    std::int32_t device_offset() const;
    std::int32_t acoustic() const;
    void clear() {
        a.clear();
        b.clear();
    }
};
// The upper median: element n/2 of a sorted copy (0 for an empty list).
std::int32_t median_i32(std::span<const std::int32_t> v);
// Keeps the 9 newest.
void append_probe(std::vector<std::int32_t>& list, std::int32_t lag);

// The measuring thread's window over the tap records.
class AlignWindow {
public:
    static constexpr std::size_t kLength = 8192;
    AlignWindow();
    // Adds one record; when the window is full, analyses it into the probes and starts
    // the next one.
    void add(const AlignmentTap& tap, AlignAnalyser& an, std::array<Probes*, kGuests> probes);
    std::size_t fill() const { return fill_; }

private:
    void analyse(AlignAnalyser& an, std::array<Probes*, kGuests> probes);
    std::array<std::vector<float>, kChannels> win_;
    std::size_t fill_ = 0;
    std::array<bool, kGuests> valid_{};
    std::array<std::int32_t, kGuests> targets_{};
};

}  // namespace bnk::engine::cohost

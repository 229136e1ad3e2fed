#pragma once
// The 4x interpolation that mastering measures and limits true peaks with: between two
// samples, three values from twelve neighbours (a windowed sinc normalised to unity gain
// per phase). The mastering limiter and the true-peak meter share it, so what the limiter
// keeps under its ceiling is what the meter reads.
#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace bnk::takes {

inline constexpr std::ptrdiff_t kInterpFirst = -5;  // taps at offsets -5 .. 6
inline constexpr std::size_t kInterpTaps = 12;
using InterpKernel = std::array<std::array<float, kInterpTaps>, 3>;

const InterpKernel& interpolation_kernel();

// For each i in 0 .. n - 1: the largest magnitude of x[i] and of the three values between
// x[i] and x[i + 1], where x may be read from x - 5 to x + n + 5. Written to out[i], or
// (when `out` is null) only the largest of them all is returned.
float interpolated_peaks(const float* x, std::size_t n, float* out);
// The same for interleaved stereo frames: out[2 i + c] is channel c's value at frame i,
// exactly as interpolated_peaks gives it for that channel alone.
void interpolated_peaks_stereo(const float* x, std::size_t frames, float* out);

// The largest magnitude of the samples (0 for none).
float sample_peak(std::span<const float> samples);

// The true peak of every channel of a stream of interleaved frames: the largest sample
// and in-between value seen, with silence before the first frame and after the last.
class TruePeakMeter {
public:
    explicit TruePeakMeter(unsigned channels);
    void add(std::span<const float> interleaved);
    // Takes up after the given frames (interleaved, the stream's last ones; silence before
    // them when fewer than eleven), as if they had been added, without reading their
    // peaks: the values from the sixth last of them on are read by what is added next.
    void seed(std::span<const float> last_frames);
    // Linear; counts the values after the last frame as if the stream ended now.
    double peak() const;

private:
    static constexpr std::size_t kKeep = kInterpTaps - 1;  // the last samples of each channel
    unsigned channels_;
    std::vector<std::array<float, kKeep>> tail_;
    std::vector<float> lane_;
    float peak_ = 0.0f;
};

}  // namespace bnk::takes

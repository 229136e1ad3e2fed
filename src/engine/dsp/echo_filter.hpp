#pragma once
// The echo canceller's own filter: 48 kHz mono, 480-sample blocks.
//
// A partitioned frequency-domain adaptive filter (overlap-save, 960-point transforms, 26
// partitions: 260 ms of echo path) models the room from the reference to the microphone.
// Two copies keep the talker safe: a background filter adapts on every block with a
// normalised step, and the foreground filter, whose echo estimate is subtracted, takes the
// background's taps only once the background has cancelled better for a few blocks in a
// row. When someone talks over the far end the background is thrown off and reset from
// the foreground, which goes on cancelling with what it learnt before, so the talker is
// neither subtracted nor filtered and no echo leaks out when the talk ends.
//
// What the linear filter leaves is taken out by a suppressor keyed on the echo estimate:
// per 100 Hz bin, the share of the error the residual echo explains (the estimate times
// the leak the filter shows while only the far end plays, taken five times over) is
// removed, down to -30 dB. Where the talker's voice is stronger than that residual the bin
// passes as it is. The same comparison, over the whole band, tells when someone talks at
// this end: the background then learns slowly and the foreground takes nothing from it
// for 200 ms. Its short-time transform (480 points, half-overlapped) delays the output by
// kEchoFilterDelay.
#include <array>
#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

namespace bnk::engine::dsp {

class RealFft;

inline constexpr std::size_t kEchoFilterBlock = 480;
inline constexpr std::size_t kEchoFilterDelay = 240;

class EchoFilter {
public:
    EchoFilter();
    ~EchoFilter();
    EchoFilter(const EchoFilter&) = delete;
    EchoFilter& operator=(const EchoFilter&) = delete;

    // One block: the reference the speakers played and the microphone block, cancelled in
    // place (kEchoFilterDelay samples late). Allocation-free.
    void process(const float* reference, float* mic);

    // Back to the state of a new filter: taps, spectra, suppressor and delay forgotten.
    // Allocation-free.
    void reset();

    // False when a transform could not be planned (the filter then passes silence).
    bool planned() const;
    // The delay of the echo path's strongest tap, in samples; -1 before the filter has
    // learnt one.
    int echo_delay() const { return echo_delay_; }

private:
    static constexpr std::size_t kN = kEchoFilterBlock;
    static constexpr std::size_t kM = 2 * kN;
    static constexpr std::size_t kBins = kN + 1;
    static constexpr std::size_t kParts = 26;
    static constexpr std::size_t kHop = kEchoFilterDelay;
    static constexpr std::size_t kWin = 2 * kHop;
    static constexpr std::size_t kWinBins = kHop + 1;
    using Spectrum = std::complex<float>;

    void filter(const std::vector<Spectrum>& w, float* out);
    void adapt_background(const float* error, float step);
    void constrain(std::size_t part);
    void suppress(const float* error, const float* estimate, float* out);
    void find_delay();

    std::unique_ptr<RealFft> fft_;    // kM points
    std::unique_ptr<RealFft> small_;  // kWin points, the suppressor's
    std::array<float, kM> ref_time_{};
    // The reference spectra of the last kParts blocks, newest at x_head_.
    std::vector<Spectrum> x_;
    std::size_t x_head_ = 0;
    std::vector<Spectrum> fore_, back_;
    std::array<float, kN> fore_out_{}, back_out_{}, fore_err_{}, back_err_{};
    float fore_energy_ = 0.0f, back_energy_ = 0.0f;
    int better_ = 0;
    std::uint64_t blocks_ = 0;
    bool adapted_ = false;
    // The suppressor: the last kWin samples of the error and of the echo estimate, the
    // overlap-add tail, and per bin the leak, the error power and the gain.
    std::array<float, kWin> err_hist_{}, est_hist_{}, window_{};
    std::array<float, kHop> tail_{};
    std::array<float, kWinBins> leak_{}, gain_{};
    bool double_talk_ = false;
    bool near_ = false;
    int hold_ = 0;
    float leak_ratio_ = 1.0f;  // the residual the leak predicts over the estimate, smoothed
    int echo_delay_ = -1;
};

}  // namespace bnk::engine::dsp

#pragma once
// Single-precision real FFTs for the chain's stages. FFTW's planner is not thread-safe, so
// every plan is made and destroyed under one process-wide lock, off the audio thread; the
// transforms themselves run lock-free on the object's own aligned buffers.
#include <complex>
#include <mutex>

struct fftwf_plan_s;

namespace bnk::engine::dsp {

// The lock around FFTW's planner (plan creation and destruction).
std::mutex& fft_planner_lock();

class RealFft {
public:
    // Plans a transform of `n` real samples (n >= 2); allocates. Not for the audio thread.
    explicit RealFft(int n);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    // False when FFTW could not plan the transforms; they then give zeros.
    bool planned() const { return fwd_ != nullptr; }
    int size() const { return n_; }
    int bins() const { return n_ / 2 + 1; }
    // Work buffers: n real samples and n/2 + 1 complex bins.
    float* time() { return time_; }
    std::complex<float>* freq() { return freq_; }

    // time -> freq. Leaves time as it was.
    void forward();
    // freq -> time, unnormalised (the result is n times the original); overwrites freq.
    void inverse();

private:
    int n_;
    float* time_ = nullptr;
    std::complex<float>* freq_ = nullptr;
    fftwf_plan_s* fwd_ = nullptr;
    fftwf_plan_s* inv_ = nullptr;
};

}  // namespace bnk::engine::dsp

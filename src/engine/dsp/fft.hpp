#pragma once
// Single-precision real FFTs for the chain's stages. FFTW's planner is not thread-safe, so
// every plan is made and destroyed under one process-wide lock, off the audio thread; the
// transforms themselves run lock-free on the object's own aligned buffers.
#include <complex>
#include <cstddef>
#include <mutex>

struct fftwf_plan_s;

namespace bnk::engine::dsp {

// The lock around FFTW's planner (plan creation and destruction).
std::mutex& fft_planner_lock();

// Real samples aligned as FFTW's own buffers, zeroed; allocates.
class RealBuffer {
public:
    explicit RealBuffer(std::size_t n);
    ~RealBuffer();
    RealBuffer(const RealBuffer&) = delete;
    RealBuffer& operator=(const RealBuffer&) = delete;
    float* data() { return data_; }
    const float* data() const { return data_; }

private:
    float* data_ = nullptr;
};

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
    // The same plan from `in` (n samples) instead of time(): the same result to the bit as
    // copying `in` there first. `in` must be aligned as FFTW allocates (RealBuffer).
    void forward(const float* in);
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

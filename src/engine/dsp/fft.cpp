#include "engine/dsp/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <new>

#include "log/log.hpp"

namespace bnk::engine::dsp {

std::mutex& fft_planner_lock() {
    static std::mutex m;
    return m;
}

RealBuffer::RealBuffer(std::size_t n) : data_(fftwf_alloc_real(std::max<std::size_t>(n, 1))) {
    if (!data_) throw std::bad_alloc();
    std::fill(data_, data_ + n, 0.0f);
}

RealBuffer::~RealBuffer() { fftwf_free(data_); }

RealFft::RealFft(int n) : n_(std::max(n, 2)) {
    std::lock_guard lock(fft_planner_lock());
    time_ = fftwf_alloc_real(static_cast<std::size_t>(n_));
    auto* f = fftwf_alloc_complex(static_cast<std::size_t>(bins()));
    if (!time_ || !f) {
        fftwf_free(time_);
        fftwf_free(f);
        throw std::bad_alloc();
    }
    freq_ = reinterpret_cast<std::complex<float>*>(f);
    std::fill(time_, time_ + n_, 0.0f);
    std::fill(freq_, freq_ + bins(), std::complex<float>{});
    // Estimated plans: a measured plan is faster but may differ from run to run, and
    // with it the rounding of every result; the same input must give the same output.
    fwd_ = fftwf_plan_dft_r2c_1d(n_, time_, f, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    inv_ = fftwf_plan_dft_c2r_1d(n_, f, time_, FFTW_ESTIMATE);
    if (!fwd_ || !inv_) {
        // Transforms then give silence instead of running a plan that does not exist.
        if (fwd_) fftwf_destroy_plan(fwd_);
        if (inv_) fftwf_destroy_plan(inv_);
        fwd_ = inv_ = nullptr;
        bnk::log::error("brannock_lib::engine::dsp", "dsp: could not plan an FFT of {} samples", n_);
    }
}

RealFft::~RealFft() {
    std::lock_guard lock(fft_planner_lock());
    if (fwd_) fftwf_destroy_plan(fwd_);
    if (inv_) fftwf_destroy_plan(inv_);
    fftwf_free(time_);
    fftwf_free(reinterpret_cast<fftwf_complex*>(freq_));
}

void RealFft::forward() {
    if (fwd_) fftwf_execute(fwd_);
    else std::fill(freq_, freq_ + bins(), std::complex<float>{});
}

void RealFft::forward(const float* in) {
    // FFTW's new-array execute never writes the input of a plan made to preserve it.
    if (fwd_) fftwf_execute_dft_r2c(fwd_, const_cast<float*>(in), reinterpret_cast<fftwf_complex*>(freq_));
    else std::fill(freq_, freq_ + bins(), std::complex<float>{});
}

void RealFft::inverse() {
    if (inv_) fftwf_execute(inv_);
    else std::fill(time_, time_ + n_, 0.0f);
}

}  // namespace bnk::engine::dsp

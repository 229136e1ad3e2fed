/*
 * Turns a stereo stream into two output queues by masking its short-time spectrum. Pushed samples
 * gather until n_ are held; that frame is windowed, transformed and stored in a ring of spectra,
 * and the input moves on by one hop. Once enough frames are analysed, the model fills masks for A_
 * frames, and each frame is masked, transformed back and overlap-added, giving h_ output frames. A
 * single FFT object serves both analysis and synthesis, so each result is copied out before the
 * next transform.
 */
#include "engine/dsp/karaoke/separator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "engine/dsp/fft.hpp"

namespace bnk::engine::dsp::karaoke {

std::vector<float> periodic_hann(std::size_t n) {
    std::vector<float> w(n);
    for (std::size_t i = 0; i < n; ++i)
        w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                      static_cast<double>(n)));
    return w;
}

StftSeparator::StftSeparator(std::size_t n, std::size_t hop, std::unique_ptr<StemModel> model)
    : n_(n), h_(hop), model_(std::move(model)) {
    if (h_ == 0 || n_ < 2 * h_ || n_ % h_ != 0) {
        std::fputs("the separator needs n a multiple of hop\n", stderr);
        std::abort();
    }
    F_ = n_ / 2 + 1;
    // Read once here: the ring and the mask buffer are sized from these values, so the model's
    // answers must not change later.
    A_ = model_->frames_per_call();
    B_ = model_->lookahead();
    Cc_ = model_->context();
    C_ = Cc_ + A_ + B_ + 1;
    fft_ = std::make_unique<RealFft>(static_cast<int>(n_));
    window_ = periodic_hann(n_);
    double s = 0.0;
    for (std::size_t j = 0; j < n_ / h_; ++j) s += static_cast<double>(window_[j * h_]) * window_[j * h_];
    // Undoes the two windowings and the transform's factor n. With n four hops long, the squared
    // window values at the hops are 0, 0.25, 1 and 0.25, so s = 1.5 and g_ = 1 / (1.5 n).
    g_ = static_cast<float>(1.0 / (s * static_cast<double>(n_)));
    in_l_.reserve(n_ + 16384);
    in_r_.reserve(n_ + 16384);
    // Leading silence completes the first frame after only h_ real samples; it is the lag that
    // delay() reports.
    in_l_.assign(n_ - h_, 0.0f);
    in_r_.assign(n_ - h_, 0.0f);
    hist_l_.assign(C_ * F_, Bin{});
    hist_r_.assign(C_ * F_, Bin{});
    masks_.assign(2 * A_ * F_, 0.0f);
    work_l_.assign(F_, Bin{});
    work_r_.assign(F_, Bin{});
    work_m_.assign(F_, Bin{});
    acc_l_.assign(n_, 0.0f);
    acc_r_.assign(n_, 0.0f);
    acc_m_.assign(n_, 0.0f);
    const std::size_t room = (2 * A_ + 4) * h_ + 131072;
    stereo_.reserve(room);
    mono_.reserve(room / 2);
}

StftSeparator::~StftSeparator() = default;

// Spans taken from the queues before this call must not be read after it, since the data may be
// cleared or shifted.
void StftSeparator::consume(std::size_t frames) {
    mono_head_ += std::min(frames, frames_ready());
    // Compact once the taken part dominates, so the queues keep their room.
    if (mono_head_ == mono_.size()) {
        mono_.clear();
        stereo_.clear();
        mono_head_ = 0;
    } else if (mono_head_ >= 16384 && mono_head_ * 2 >= mono_.size()) {
        mono_.erase(mono_.begin(), mono_.begin() + static_cast<std::ptrdiff_t>(mono_head_));
        stereo_.erase(stereo_.begin(), stereo_.begin() + static_cast<std::ptrdiff_t>(2 * mono_head_));
        mono_head_ = 0;
    }
}

void StftSeparator::push_samples(std::span<const float> in) {
    const std::size_t frames = in.size() / 2;
    std::size_t i = 0;
    while (i < frames) {
        const std::size_t take = std::min(frames - i, n_ - in_l_.size());
        for (std::size_t k = 0; k < take; ++k) {
            in_l_.push_back(in[2 * (i + k)]);
            in_r_.push_back(in[2 * (i + k) + 1]);
        }
        i += take;
        if (in_l_.size() == n_) {
            analyse();
            model_step();
        }
    }
}

void StftSeparator::analyse() {
    const std::size_t slot = static_cast<std::size_t>(analysed_ % C_);
    for (int c = 0; c < 2; ++c) {
        std::vector<float>& q = c == 0 ? in_l_ : in_r_;
        std::vector<Bin>& hist = c == 0 ? hist_l_ : hist_r_;
        float* t = fft_->time();
        for (std::size_t i = 0; i < n_; ++i) t[i] = q[i] * window_[i];
        fft_->forward();
        std::copy(fft_->freq(), fft_->freq() + F_, hist.begin() + static_cast<std::ptrdiff_t>(slot * F_));
        q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(h_));
    }
    ++analysed_;
}

void StftSeparator::model_step() {
    // The model looks B_ frames past the A_ it masks. With A_ = 2 and B_ = 1 the first call comes
    // after 3 frames, then one every 2. A_ must be at least 1 for the loop to end.
    while (analysed_ >= emitted_ + A_ + B_) {
        SpectrumWindow win{hist_l_, hist_r_, Cc_ + A_ + B_, F_, C_,
                           static_cast<std::int64_t>(emitted_) - static_cast<std::int64_t>(Cc_)};
        ++calls_;
        if (auto r = model_->process(win, masks_); !r) {
            // Zero masks mean no stem: the music passes whole, or with keep_stem_ turns silent,
            // and the stream goes on.
            std::fill(masks_.begin(), masks_.end(), 0.0f);
            last_error_ = r.error();
        }
        for (std::size_t j = 0; j < A_; ++j) synthesise(j, emitted_ + j);
        emitted_ += A_;
    }
}

void StftSeparator::inverse_add(const Bin* spectrum, std::vector<float>& acc) {
    Bin* f = fft_->freq();
    std::copy(spectrum, spectrum + F_, f);
    f[0].imag(0.0f);
    f[F_ - 1].imag(0.0f);
    fft_->inverse();
    const float* t = fft_->time();
    for (std::size_t i = 0; i < n_; ++i) acc[i] += t[i] * window_[i] * g_;
}

void StftSeparator::synthesise(std::size_t j, std::uint64_t t) {
    const std::size_t slot = static_cast<std::size_t>(t % C_);
    std::fill(work_m_.begin(), work_m_.end(), Bin{});
    for (int c = 0; c < 2; ++c) {
        const Bin* src = (c == 0 ? hist_l_ : hist_r_).data() + slot * F_;
        std::vector<Bin>& work = c == 0 ? work_l_ : work_r_;
        // Masks hold all frames of the left channel, then all of the right: with A_ = 2, right
        // frame 1 starts at 3 * F_.
        const float* m = masks_.data() + (static_cast<std::size_t>(c) * A_ + j) * F_;
        for (std::size_t b = 0; b < F_; ++b) {
            const float mb = std::clamp(m[b], 0.0f, 1.0f);
            const Bin x = src[b];
            const Bin stem = mb * x;
            work_m_[b] += 0.5f * stem;
            // With mask 0.8 and bleed 0.25, 0.2 + 0.2 = 0.4 of the bin remains.
            work[b] = keep_stem_ ? stem : x - stem + bleed_ * stem;
        }
        inverse_add(work.data(), c == 0 ? acc_l_ : acc_r_);
    }
    inverse_add(work_m_.data(), acc_m_);
    // Later frames start h_ samples on, so the first h_ sums are final; the rest then move to the
    // front for the next frame.
    for (std::size_t i = 0; i < h_; ++i) {
        stereo_.push_back(acc_l_[i]);
        stereo_.push_back(acc_r_[i]);
        mono_.push_back(acc_m_[i]);
    }
    for (std::vector<float>* acc : {&acc_l_, &acc_r_, &acc_m_}) {
        std::copy(acc->begin() + static_cast<std::ptrdiff_t>(h_), acc->end(), acc->begin());
        std::fill(acc->end() - static_cast<std::ptrdiff_t>(h_), acc->end(), 0.0f);
    }
}

}  // namespace bnk::engine::dsp::karaoke

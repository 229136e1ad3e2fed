// Signal sources of the simulated machine: what its capture endpoints and processes play.
#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_channels.hpp"

namespace bnk::platform::sim {

namespace {
class SineSource final : public SignalSource {
public:
    SineSource(double f, float a) : freq_(f), amp_(a) {}
    void fill(std::span<float> out, std::uint32_t channels, std::uint32_t rate, std::uint64_t pos) override {
        const std::size_t frames = out.size() / channels;
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(pos + i) / rate;
            const auto v = static_cast<float>(amp_ * std::sin(2.0 * std::numbers::pi * freq_ * t));
            for (std::uint32_t c = 0; c < channels; ++c) out[i * channels + c] = v;
        }
    }

private:
    double freq_;
    float amp_;
};

class ConstantSource final : public SignalSource {
public:
    explicit ConstantSource(std::vector<float> v) : v_(std::move(v)) {
        if (v_.empty()) v_.push_back(0.0f);
    }
    void fill(std::span<float> out, std::uint32_t channels, std::uint32_t, std::uint64_t) override {
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto c = i % channels;
            out[i] = v_[std::min<std::size_t>(c, v_.size() - 1)];
        }
    }

private:
    std::vector<float> v_;
};

class SamplesSource final : public SignalSource {
public:
    SamplesSource(std::vector<float> s, std::uint32_t ch, bool loop)
        : s_(std::move(s)), ch_(std::max<std::uint32_t>(ch, 1)), loop_(loop) {}
    void fill(std::span<float> out, std::uint32_t channels, std::uint32_t rate, std::uint64_t pos) override {
        const std::uint64_t total = s_.size() / ch_;
        const std::size_t frames = out.size() / channels;
        for (std::size_t i = 0; i < frames; ++i) {
            std::uint64_t f = pos + i;
            if (rate != 48000) f = static_cast<std::uint64_t>((static_cast<unsigned __int128>(f) * 48000) / rate);
            if (loop_ && total > 0) f %= total;
            for (std::uint32_t c = 0; c < channels; ++c) {
                out[i * channels + c] = f < total ? map_channel(&s_[f * ch_], ch_, c) : 0.0f;
            }
        }
    }

private:
    std::vector<float> s_;
    std::uint32_t ch_;
    bool loop_;
};

class DelayedSource final : public SignalSource {
public:
    DelayedSource(std::shared_ptr<SignalSource> inner, std::uint64_t delay, float gain)
        : inner_(std::move(inner)), delay_(delay), gain_(gain) {}
    void fill(std::span<float> out, std::uint32_t channels, std::uint32_t rate, std::uint64_t pos) override {
        std::fill(out.begin(), out.end(), 0.0f);
        if (!inner_) return;
        const std::size_t frames = out.size() / channels;
        const std::size_t lead = pos >= delay_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(delay_ - pos, frames));
        if (lead >= frames) return;
        inner_->fill(out.subspan(lead * channels, (frames - lead) * channels), channels, rate, pos + lead - delay_);
        for (auto& v : out) v *= gain_;
    }

private:
    std::shared_ptr<SignalSource> inner_;
    std::uint64_t delay_;
    float gain_;
};

class MixedSource final : public SignalSource {
public:
    explicit MixedSource(std::vector<std::shared_ptr<SignalSource>> parts) : parts_(std::move(parts)) {}
    void fill(std::span<float> out, std::uint32_t channels, std::uint32_t rate, std::uint64_t pos) override {
        std::fill(out.begin(), out.end(), 0.0f);
        scratch_.resize(out.size());
        for (auto& p : parts_) {
            if (!p) continue;
            std::fill(scratch_.begin(), scratch_.end(), 0.0f);
            p->fill(scratch_, channels, rate, pos);
            for (std::size_t i = 0; i < out.size(); ++i) out[i] += scratch_[i];
        }
    }

private:
    std::vector<std::shared_ptr<SignalSource>> parts_;
    std::vector<float> scratch_;
};

}  // namespace

std::shared_ptr<SignalSource> delayed_source(std::shared_ptr<SignalSource> inner, std::uint64_t delay_frames,
                                             float gain) {
    return std::make_shared<DelayedSource>(std::move(inner), delay_frames, gain);
}
std::shared_ptr<SignalSource> mixed_source(std::vector<std::shared_ptr<SignalSource>> parts) {
    return std::make_shared<MixedSource>(std::move(parts));
}

std::shared_ptr<SignalSource> sine_source(double freq, float amplitude) {
    return std::make_shared<SineSource>(freq, amplitude);
}
std::shared_ptr<SignalSource> silence_source() { return std::make_shared<ConstantSource>(std::vector<float>{0.0f}); }
std::shared_ptr<SignalSource> constant_source(std::vector<float> per_channel) {
    return std::make_shared<ConstantSource>(std::move(per_channel));
}
std::shared_ptr<SignalSource> samples_source(std::vector<float> interleaved, std::uint32_t channels, bool loop) {
    return std::make_shared<SamplesSource>(std::move(interleaved), channels, loop);
}

}  // namespace bnk::platform::sim

#pragma once
// The noise suppressor behind the denoiser: one 480-sample frame at 48 kHz in, one out,
// both in the 16-bit range (full scale 32768), the frame's voice probability returned.
// Every backend's output lags its input by exactly one frame.
#include <memory>
#include <string_view>

namespace bnk::engine::dsp {

inline constexpr int kSuppressorFrame = 480;

class Suppressor {
public:
    virtual ~Suppressor() = default;
    // `in` and `out` hold 480 samples each and may not overlap.
    virtual float process(const float* in, float* out) = 0;
    virtual std::string_view name() const = 0;
};

enum class SuppressorKind { Speex, Webrtc };

// The backend the chain uses (chosen by measured SNR gain on speech in noise).
inline constexpr SuppressorKind kDefaultSuppressor = SuppressorKind::Speex;

std::string_view suppressor_name(SuppressorKind kind);

// Allocates a fresh state; never called while a block is being processed.
std::unique_ptr<Suppressor> make_suppressor(SuppressorKind kind = kDefaultSuppressor);
// Frees a state handed around as a plain pointer (the engine's resource rings).
void release_suppressor(void* suppressor);

}  // namespace bnk::engine::dsp

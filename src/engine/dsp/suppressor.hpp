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

enum class SuppressorKind { Speex, Webrtc, Rnnoise };

// The backend the chain uses: RNNoise (the best measured gain on speech in noise, keyboard
// clicks included); speexdsp is the light one that game mode's override selects.
inline constexpr SuppressorKind kDefaultSuppressor = SuppressorKind::Rnnoise;
inline constexpr SuppressorKind kLightSuppressor = SuppressorKind::Speex;

std::string_view suppressor_name(SuppressorKind kind);

// Allocates a fresh state; never called while a block is being processed. When RNNoise
// cannot be set up (no address space for its memory) the light backend stands in.
std::unique_ptr<Suppressor> make_suppressor(SuppressorKind kind = kDefaultSuppressor);
// Frees a state handed around as a plain pointer (the engine's resource rings).
void release_suppressor(void* suppressor);

}  // namespace bnk::engine::dsp

#pragma once
// Sixteen-band channel vocoder of the voice block: envelope followers on band-passes of
// the voice shape the same bands of a carrier, either synthesised here (a saw or a
// five-voice supersaw on the key's root, its triad or the sung note) or read from an
// application's audio through a lock-free ring.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/dsp/biquad.hpp"
#include "engine/dsp/delay_line.hpp"
#include "engine/params/dsp_params.hpp"
#include "rt/spsc_ring.hpp"

namespace bnk::engine::dsp {

// The vocoder's own fields of the voice part.
struct VocoderSettings {
    std::int32_t octave = 0;
    float noise = 0.25f;
    float mix = 1.0f;
    std::uint8_t key = 0;
    std::uint8_t scale = 0;
    std::uint8_t carrier = 0;  // follow 0, note 1, chord 2, app 3
    std::uint8_t wave = 1;     // saw 0, supersaw 1
    bool operator==(const VocoderSettings&) const = default;
};
VocoderSettings vocoder_settings(const engine::VoiceParams& p);

// The reading end of an application's audio ring: keeps at most 1440 samples of backlog
// and plays only once 960 samples have gathered, so a starting or stalling source fades
// in from silence instead of stuttering.
class AppCarrierFeed {
public:
    explicit AppCarrierFeed(rt::SampleReader reader) : reader_(std::move(reader)) {}
    // Fills `out` from the ring (zeros while not primed or when the ring runs dry).
    void read(std::span<float> out);
    // Drops everything waiting and asks to prime again.
    void empty();
    bool primed() const { return primed_; }

private:
    void skip(std::size_t n);
    rt::SampleReader reader_;
    std::array<float, 480> discard_{};
    bool primed_ = false;
};

class Vocoder {
public:
    static constexpr std::size_t kBands = 16;
    static constexpr std::size_t kSlots = 15;
    static constexpr std::size_t kCarrier = 480;

    explicit Vocoder(const VocoderSettings& s);
    // Copies the settings; a changed mix glides over 480 samples.
    void set_params(const VocoderSettings& s);
    // Synthesises the carrier for the block and vocodes the block in place. `note` is a
    // fractional MIDI note (0 or below: none), steering the "follow" carrier while voiced.
    void process(std::span<float> block, float note, bool voiced);
    // Vocodes the block against the carrier buffer.
    void filter(std::span<float> block);
    std::span<float> carrier() { return carrier_; }
    void reset();

    // The notes the synthesised carrier plays now (0 for an unused note).
    std::array<float, 3> carrier_notes() const;
    float follow_note() const { return follow_; }
    const VocoderSettings& settings() const { return s_; }
    const LinearRamp& mix() const { return mix_; }
    float band_centre(std::size_t j) const { return centres_[j]; }
    float envelope(std::size_t j) const { return env_[j]; }

private:
    float base_note() const;
    void synthesise(std::size_t n);

    VocoderSettings s_;
    std::vector<float> carrier_;
    // The 16 constant-peak band-passes of one side (b1 = 0, b2 = -b0), kept band by band
    // in arrays so that one sample runs through all of them side by side.
    struct BandBank {
        std::array<float, kBands> b0{}, a1{}, a2{}, z1{}, z2{};
        void clear() {
            z1.fill(0.0f);
            z2.fill(0.0f);
        }
    };
    BandBank analysis_;
    BandBank synthesis_;
    std::array<float, kBands> env_{};
    std::array<float, kBands> centres_{};
    LinearRamp mix_;
    std::array<float, kSlots> phase_{};
    std::array<float, kSlots> inc_{};
    float follow_ = 48.0f;
    std::uint32_t noise_ = 0x12345678u;
};

}  // namespace bnk::engine::dsp

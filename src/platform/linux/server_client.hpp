#pragma once
// What an audio client on a sound server checks before its stream opens, whichever API
// carries the stream (the PulseAudio client library, or a node of PipeWire's graph): the
// device's mix format and periods, the formats it takes, the shared and low-latency
// set-ups. The stream itself is the derived client's.
#include <cstdint>

#include "platform/audio.hpp"

namespace bnk::platform {

// Default and minimum device periods (100-ns units) and the low-latency engine's periods
// in frames at 48 kHz: what a sound server's client asks for.
inline constexpr DevicePeriods kServerPeriods{100000, 30000};
inline constexpr EnginePeriods kServerEnginePeriods{480, 48, 240, 480};

inline std::uint32_t hns_to_frames(std::int64_t hns, std::uint32_t rate) {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(
        0, static_cast<std::int64_t>((static_cast<__int128>(hns) * rate + 5'000'000) / 10'000'000)));
}

// A capture's held packet given back: whole (or with 0), and only while one is held.
inline AudioStatus release_held_packet(std::uint32_t& held, std::uint32_t frames) {
    if (!held) return audio_fail_in_words(audio_code::OutOfOrder, "No packet is held");
    if (frames != 0 && frames != held) return audio_fail_in_words(audio_code::InvalidSize, "A packet is released whole");
    held = 0;
    return {};
}

// A device as its server tells it now.
struct ServerDevice {
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
    std::uint32_t mask = 0x3;
};

// How a stream is to open, from the client's initialise.
struct StreamPlan {
    bool capture = false;
    bool loopback = false;  // a capture of what a render endpoint plays
    std::uint32_t flags = 0;
    WaveFormat format;
    std::uint32_t period = 480;  // frames a capture hands over at a time
    std::uint32_t buffer = 960;  // frames of the stream's own buffer
    std::uint32_t server_period = 480;
};

class ServerClient : public AudioClient {
public:
    ServerClient(Flow flow, bool low_latency) : flow_(flow), low_latency_(low_latency) {}

    AudioStatus set_client_properties(const ClientProperties&) override;
    AudioResult<WaveFormat> mix_format() override;
    AudioResult<DevicePeriods> device_period() override;
    AudioStatus is_format_supported(ShareMode mode, const WaveFormat& f) override;
    AudioResult<EnginePeriods> shared_engine_period(const WaveFormat& f) override;
    AudioStatus initialize(ShareMode mode, std::uint32_t flags, std::int64_t buffer_hns, std::int64_t periodicity_hns,
                           const WaveFormat& f) override;
    AudioStatus initialize_shared_stream(std::uint32_t flags, std::uint32_t period_frames,
                                         const WaveFormat& f) override;

    // Whether the server can carry samples of this format (float or integer PCM).
    static bool sample_supported(const WaveFormat& f);
    static bool same_format(const WaveFormat& a, const WaveFormat& b);

protected:
    // The device now; an error once it is gone (or the server is).
    virtual AudioResult<ServerDevice> describe() = 0;
    // Whether a stream was opened (initialise may run once), and whether it was lost.
    virtual bool opened() const = 0;
    virtual bool lost() const = 0;
    virtual AudioStatus open(const StreamPlan& plan) = 0;

    Flow flow_;
    bool low_latency_;
};

}  // namespace bnk::platform

// The sound-server backends tell their failures in words.
namespace bnk::platform::pulse {
using in_words::audio_fail;
}  // namespace bnk::platform::pulse
namespace bnk::platform::pipewire {
using in_words::audio_fail;
}  // namespace bnk::platform::pipewire

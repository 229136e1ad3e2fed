#include "platform/linux/server_client.hpp"

namespace bnk::platform {

namespace {
// The most channels and the highest rate a sound server's stream carries.
constexpr std::uint32_t kMostChannels = 32;
constexpr std::uint32_t kHighestRate = 384000;
}  // namespace

bool ServerClient::sample_supported(const WaveFormat& f) {
    if (f.is_float()) return f.bits == 32;
    if (f.tag != WaveFormat::kTagPcm && !(f.is_extensible() && f.sub_format == WaveFormat::kSubPcm)) return false;
    return f.bits == 16 || f.bits == 24 || f.bits == 32;
}

bool ServerClient::same_format(const WaveFormat& a, const WaveFormat& b) {
    return a.channels == b.channels && a.sample_rate == b.sample_rate && a.bits == b.bits &&
           a.is_float() == b.is_float();
}

AudioStatus ServerClient::set_client_properties(const ClientProperties&) {
    if (lost()) return audio_fail_in_words(audio_code::DeviceInvalidated, "The device is no longer on the sound server");
    return {};  // the server applies no enhancements a raw stream would bypass
}

AudioResult<WaveFormat> ServerClient::mix_format() {
    auto d = describe();
    if (!d) return std::unexpected(d.error());
    return WaveFormat::extensible(static_cast<std::uint16_t>(d->channels), d->rate, 32, 32, d->mask, true);
}

AudioResult<DevicePeriods> ServerClient::device_period() {
    if (auto d = describe(); !d) return std::unexpected(d.error());
    return kServerPeriods;
}

AudioStatus ServerClient::is_format_supported(ShareMode mode, const WaveFormat& f) {
    auto mix = mix_format();
    if (!mix) return std::unexpected(mix.error());
    if (mode == ShareMode::Exclusive)
        return audio_fail_in_words(audio_code::UnsupportedFormat, "The format is not supported in exclusive mode");
    if (same_format(f, *mix)) return {};
    return audio_fail_in_words(audio_code::UnsupportedFormat, "The format is not supported in shared mode");
}

AudioResult<EnginePeriods> ServerClient::shared_engine_period(const WaveFormat&) {
    if (auto d = describe(); !d) return std::unexpected(d.error());
    if (!low_latency_) return audio_fail_in_words(audio_code::NoInterface, "No such interface supported");
    return kServerEnginePeriods;
}

AudioStatus ServerClient::initialize(ShareMode mode, std::uint32_t flags, std::int64_t buffer_hns, std::int64_t,
                                     const WaveFormat& f) {
    if (opened()) return audio_fail_in_words(audio_code::AlreadyInitialized, "The audio client is already initialised");
    auto mix = mix_format();
    if (!mix) return std::unexpected(mix.error());
    if (mode == ShareMode::Exclusive)
        return audio_fail_in_words(audio_code::ExclusiveModeNotAllowed, "Exclusive mode is not allowed on this device");
    const bool loopback = (flags & stream_flags::Loopback) != 0;
    if (loopback && flow_ != Flow::Render)
        return audio_fail_in_words(audio_code::WrongEndpointType, "Loopback needs a render endpoint");
    if (!sample_supported(f) || f.channels == 0 || f.channels > kMostChannels || f.sample_rate == 0 ||
        f.sample_rate > kHighestRate)
        return audio_fail_in_words(audio_code::UnsupportedFormat, "The format is not supported");
    if (!same_format(f, *mix) && !(flags & stream_flags::AutoConvertPcm))
        return audio_fail_in_words(audio_code::UnsupportedFormat, "The format is not supported in shared mode");
    StreamPlan plan;
    plan.capture = flow_ == Flow::Capture || loopback;
    plan.loopback = loopback;
    plan.flags = flags;
    plan.format = f;
    plan.period = hns_to_frames(kServerPeriods.default_hns, f.sample_rate);
    plan.buffer = std::max(hns_to_frames(buffer_hns, f.sample_rate), 2 * plan.period);
    // A recording is handed over a period at a time; a playback's whole buffer waits in
    // the server, where a late wake of ours cannot starve the device.
    plan.server_period = plan.capture ? plan.period : plan.buffer;
    return open(plan);
}

AudioStatus ServerClient::initialize_shared_stream(std::uint32_t flags, std::uint32_t period_frames,
                                                   const WaveFormat& f) {
    if (opened()) return audio_fail_in_words(audio_code::AlreadyInitialized, "The audio client is already initialised");
    auto mix = mix_format();
    if (!mix) return std::unexpected(mix.error());
    if (!low_latency_) return audio_fail_in_words(audio_code::NoInterface, "No such interface supported");
    if (!same_format(f, *mix) || !sample_supported(f))
        return audio_fail_in_words(audio_code::UnsupportedFormat, "The format is not supported in shared mode");
    const auto& p = kServerEnginePeriods;
    if (period_frames < p.minimum_frames || period_frames > p.maximum_frames || period_frames % p.fundamental_frames)
        return audio_fail_in_words(audio_code::InvalidDevicePeriod, "The period is not one the engine offers");
    StreamPlan plan;
    plan.capture = flow_ == Flow::Capture;
    plan.flags = flags;
    plan.format = f;
    plan.period = period_frames;
    plan.buffer = 2 * period_frames;
    plan.server_period = plan.capture ? period_frames : 2 * period_frames;
    return open(plan);
}

}  // namespace bnk::platform

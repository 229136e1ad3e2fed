#include "beacn/audio/messages/bass_enhancement.hpp"

#include "beacn/audio/messages/codec.hpp"
#include "beacn/log.hpp"

namespace beacn {
namespace {
using BassKind = BassEnhancement::Kind;
constexpr std::uint8_t kBassGroup = 4;

struct BassRow {
    int old_code;
    int new_code;  // -1: no key in the new numbering
    float lo, hi;  // float parameters only
};
// Indexed by parameter position.
constexpr BassRow kBassRows[] = {
    {10, -1, 0, 32},   {11, -1, 0, 100},  {12, 0, 0, 0},     {13, 1, 0, 0},    {14, 2, 0, 10},
    {0, -1, 1, 2000},  {1, -1, 1, 2000},  {2, -1, -50, 0},   {3, -1, 0, 5},    {4, -1, 0, 12},
    {5, -1, 0, 16},    {6, -1, 0, 160},   {7, -1, 0, 16},    {8, -1, 0, 160},  {9, -1, 0, 16},
};
constexpr std::size_t kBassEnabled = 2, kBassPreset = 3;
}  // namespace

Result<std::uint32_t> parameter_key(const BassEnhancement& m, const FirmwareVersion& fw) {
    const BassRow& r = kBassRows[m.param()];
    const int code = new_numbering(fw) ? r.new_code : r.old_code;
    if (code < 0) return refuse("Unexpected Bass Enhancement Key");
    return codec::make_key(kBassGroup, static_cast<std::uint8_t>(code));
}

Result<std::uint32_t> parameter_value(const BassEnhancement& m, std::uint32_t major, std::uint32_t minor) {
    if (!m.is_set()) return refuse("Attempting to Set value for Getter");
    const std::size_t p = m.param();
    if (p == kBassEnabled) return codec::set_bool(m.raw);
    if (p == kBassPreset) {
        if (m.raw > 3) return codec::set_int(m.raw, 0, 3);
        if (new_numbering(major, minor)) return m.raw;
        return std::bit_cast<std::uint32_t>(static_cast<float>(m.raw));
    }
    return codec::set_f32(m.f32(), kBassRows[p].lo, kBassRows[p].hi);
}

Result<BassEnhancement> decode_bass_enhancement(std::uint8_t param, std::uint8_t sub, std::uint32_t value,
                                                const FirmwareVersion& fw) {
    const bool fresh = new_numbering(fw);
    std::size_t p = BassEnhancement::param_count;
    for (std::size_t i = 0; i < BassEnhancement::param_count; ++i) {
        if ((fresh ? kBassRows[i].new_code : kBassRows[i].old_code) == param) p = i;
    }
    if (p == BassEnhancement::param_count)
        return refuse("Unexpected Bass Enhancement Key: " + codec::key_number(param, sub));
    BassEnhancement out{static_cast<BassKind>(p), 0, 0, 0};
    if (p == kBassEnabled) {
        auto v = codec::get_bool(value);
        if (!v) return std::unexpected(v.error());
        out.raw = *v;
        return out;
    }
    if (p == kBassPreset) {
        log(LogLevel::Debug, "beacn_lib::audio::messages::bass_enhancement",
            "Reading Bass Preset: [" + std::to_string(value & 0xFF) + ", " + std::to_string((value >> 8) & 0xFF) + ", " +
                std::to_string((value >> 16) & 0xFF) + ", " + std::to_string(value >> 24) + "]");
        if (fresh) {
            if (value > 3) return refuse("Unable to Find Mode");
            out.raw = value;
            return out;
        }
        const float f = std::bit_cast<float>(value);
        for (std::uint32_t code = 0; code <= 3; ++code) {
            if (f == static_cast<float>(code)) {
                out.raw = code;
                return out;
            }
        }
        return refuse("Unable to Find Mode");
    }
    auto v = codec::get_f32(value, kBassRows[p].lo, kBassRows[p].hi);
    if (!v) return std::unexpected(v.error());
    out.raw = *v;
    return out;
}

std::vector<BassEnhancement> bass_enhancement_getters(const FirmwareVersion& fw) {
    if (new_numbering(fw)) return {BassEnhancement::GetEnabled(), BassEnhancement::GetPreset(), BassEnhancement::GetAmount()};
    std::vector<BassEnhancement> out;
    for (std::size_t i = 0; i < BassEnhancement::param_count; ++i)
        out.push_back(BassEnhancement{static_cast<BassKind>(i + BassEnhancement::param_count), 0, 0, 0});
    return out;
}

std::vector<BassEnhancement> bass_amount_messages(float amount, std::uint32_t major, std::uint32_t minor) {
    if (new_numbering(major, minor)) return {BassEnhancement::Amount(BassAmount{amount})};
    return {BassEnhancement::Amount(BassAmount{amount}), BassEnhancement::Drive(BassDrive{3.2f * amount}),
            BassEnhancement::Mix(Percent{10.0f * amount})};
}

std::vector<BassEnhancement> bass_preset_messages(BassPreset preset, std::uint32_t major, std::uint32_t minor) {
    if (new_numbering(major, minor)) return {BassEnhancement::Preset(preset)};
    struct Values {
        float threshold, knee, makeup, ratio, cutoff, q, lower_cutoff, lower_q;
    };
    static constexpr Values kPresets[] = {
        {-27, 2, 6, 8, 102, 0.7f, 10, 0.2f},
        {-21, 2, 8, 5.5f, 105, 0.9f, 40, 0.2f},
        {0, 3, 0, 16, 160, 0.8f, 30, 0.7f},
        {-30, 3, 0, 8, 150, 0.7f, 30, 0.7f},
    };
    const auto idx = static_cast<std::size_t>(preset);
    const Values& v = kPresets[idx < 4 ? idx : 0];
    return {
        BassEnhancement::Preset(preset),
        BassEnhancement::Attack(TimeFrame{10}),
        BassEnhancement::Release(TimeFrame{250}),
        BassEnhancement::Threshold(BassThreshold{v.threshold}),
        BassEnhancement::Knee(BassKnee{v.knee}),
        BassEnhancement::MakeupGain(MakeUpGain{v.makeup}),
        BassEnhancement::Ratio(BassRatio{v.ratio}),
        BassEnhancement::Cutoff(BassCutoff{v.cutoff}),
        BassEnhancement::Q(BassQ{v.q}),
        BassEnhancement::LowerCutoff(BassCutoff{v.lower_cutoff}),
        BassEnhancement::LowerQ(BassQ{v.lower_q}),
    };
}

}  // namespace beacn

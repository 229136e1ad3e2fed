/*
 * Turns headphone EQ profiles into JSON and back, checks them, and computes the response and
 * preamp they lead to. Reading does not check ranges: a caller runs the sanitiser on the result as
 * a second step, which drops whole profiles through the same filter checks that an import uses.
 * The response and preamp functions then design biquads from the filters and add up their gains.
 * No lock is taken here, so settings shared between threads need the caller's lock for as long as
 * a matched profile pointer is in use.
 */
#include "engine/output/hpcal.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "engine/params/params_detail.hpp"
#include "json/excerpt.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"

namespace bnk::engine::output {

using bnk::json::field;
using bnk::json::Presence;
using nlohmann::json;

// The argument only picks the overload and carries no data. The tables are function-local statics,
// built on the first call, so the returned reference stays valid for later callers.
const bnk::json::RecordDesc<HpFilter>& record_descriptor(std::type_identity<HpFilter>) {
    static const bnk::json::FieldDesc<HpFilter> fields[] = {
        field<&HpFilter::kind>("kind", Presence::Defaulted),
        field<&HpFilter::fc>("fc", Presence::Defaulted),
        field<&HpFilter::gain>("gain", Presence::Defaulted),
        field<&HpFilter::q>("q", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<HpFilter> d{"struct HpFilter", "", [] { return HpFilter{}; }, fields};
    return d;
}

const bnk::json::RecordDesc<HpProfile>& record_descriptor(std::type_identity<HpProfile>) {
    static const bnk::json::FieldDesc<HpProfile> fields[] = {
        field<&HpProfile::device>("device", Presence::Defaulted),
        field<&HpProfile::name>("name", Presence::Defaulted),
        field<&HpProfile::preampDb>("preampDb", Presence::Defaulted),
        field<&HpProfile::filters>("filters", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<HpProfile> d{"struct HpProfile", "", [] { return HpProfile{}; }, fields};
    return d;
}

const bnk::json::RecordDesc<HpCalSettings>& record_descriptor(std::type_identity<HpCalSettings>) {
    static const bnk::json::FieldDesc<HpCalSettings> fields[] = {
        field<&HpCalSettings::enabled>("enabled", Presence::Defaulted),
        field<&HpCalSettings::profiles>("profiles", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<HpCalSettings> d{"struct HpCalSettings", "", [] { return HpCalSettings{}; },
                                                        fields};
    return d;
}

Result<HpCalSettings> read_hp_cal_settings(const json& value) {
    auto r = bnk::json::Codec<HpCalSettings>::value(value);
    // The reader's structured error is reduced to its text here, so callers can add their own
    // prefix.
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

void write_hp_cal_section(bnk::json::Writer& w, const HpCalSettings& s) { bnk::json::Codec<HpCalSettings>::write(w, s); }
void write_hp_cal_section(bnk::json::TreeWriter& w, const HpCalSettings& s) {
    bnk::json::Codec<HpCalSettings>::write(w, s);
}

json serialize_hp_profile_value(const HpProfile& p) { return bnk::json::record_tree(p); }

json hp_cal_settings_to_value(const HpCalSettings& s) { return bnk::json::record_tree(s); }

// Stops at the first bad filter. An empty list passes, so a caller that needs at least one filter
// must test for that itself.
Status validate_hp_filters(const std::vector<HpFilter>& filters) {
    using detail::msg_num;
    if (filters.size() > kMaxHpFilters) return fail(fmt::format("{} filters; at most {}", filters.size(), kMaxHpFilters));
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const HpFilter& f = filters[i];
        // Messages count from 1: index 0 is reported as "Filter 1".
        const std::size_t n = i + 1;
        if (f.kind != "peak" && f.kind != "lowShelf" && f.kind != "highShelf")
            return fail(fmt::format("Filter {}: unknown type \"{}\"", n, bnk::json::excerpt(f.kind)));
        // Written so that a NaN fails each test.
        if (!(f.fc >= 10.0f && f.fc <= 22000.0f))
            return fail(fmt::format("Filter {}: Fc {} Hz is outside 10..22000", n, msg_num(f.fc)));
        // Both ends of the range are allowed, so -30 and 30 pass and 30.5 fails.
        if (!(std::fabs(f.gain) <= 30.0f))
            return fail(fmt::format("Filter {}: gain {} dB is outside ±30", n, msg_num(f.gain)));
        if (!(f.q >= 0.05f && f.q <= 20.0f)) return fail(fmt::format("Filter {}: Q {} is outside 0.05..20", n, msg_num(f.q)));
    }
    return {};
}

void sanitize_hp_cal_settings(HpCalSettings& s) {
    // A failed status tests false, so one bad filter removes its whole profile. Dropping only that
    // filter would leave a different correction under the same name.
    std::erase_if(s.profiles, [](const HpProfile& p) { return !validate_hp_filters(p.filters); });
    for (HpProfile& p : s.profiles) {
        // No preamp is a valid state: effective_hp_preamp then uses the automatic value alone.
        if (!p.preampDb) continue;
        // Clamping cannot repair a NaN, so a value that is not finite goes back to automatic.
        // Finite ones are limited: 12 becomes 6 and -45 becomes -30.
        if (!std::isfinite(*p.preampDb)) p.preampDb.reset();
        else p.preampDb = std::clamp(*p.preampDb, -30.0f, 6.0f);
    }
}

std::uint8_t hp_filter_kind(std::string_view kind) {
    if (kind == "highShelf") return static_cast<std::uint8_t>(dsp::BiquadKind::HighShelf);
    if (kind == "lowShelf") return static_cast<std::uint8_t>(dsp::BiquadKind::LowShelf);
    return static_cast<std::uint8_t>(dsp::BiquadKind::Bell);
}

dsp::BiquadCoeffs design_hp_filter(const HpFilter& f) {
    // The rate must match the one response_db divides by, or computed curves would shift in
    // frequency against the designed filters.
    return dsp::design_biquad(hp_filter_kind(f.kind), f.fc, f.gain, f.q, 48000.0f);
}

namespace {

std::vector<dsp::BiquadCoeffs> design_all(const std::vector<HpFilter>& filters) {
    std::vector<dsp::BiquadCoeffs> out;
    out.reserve(filters.size());
    for (const HpFilter& f : filters) out.push_back(design_hp_filter(f));
    return out;
}

// Evaluates each biquad at angle w on the unit circle, with the leading denominator coefficient
// taken as 1. The sine terms have their sign flipped in numerator and denominator alike, which
// leaves the magnitudes unchanged. Filters in series multiply, so their dB values add.
double response_db(const std::vector<dsp::BiquadCoeffs>& coeffs, double freq_hz) {
    const double w = 2.0 * M_PI * freq_hz / 48000.0;
    const double c1 = std::cos(w), c2 = std::cos(2.0 * w), s1 = std::sin(w), s2 = std::sin(2.0 * w);
    double sum = 0.0;
    for (const dsp::BiquadCoeffs& c : coeffs) {
        const double nr = c.b0 + c.b1 * c1 + c.b2 * c2, ni = c.b1 * s1 + c.b2 * s2;
        const double dr = 1.0 + c.a1 * c1 + c.a2 * c2, di = c.a1 * s1 + c.a2 * s2;
        const double n = nr * nr + ni * ni, d = dr * dr + di * di;
        // n and d are squared magnitudes, hence 10 and not 20: a ratio of 4 is a gain of 2, about
        // 6.02 dB. The floor on d prevents a division by zero.
        sum += 10.0 * std::log10(n / std::max(d, 1e-30));
    }
    return sum;
}

}  // namespace

// Designs the filters anew on each call; a sweep over many frequencies is cheaper with design_all
// once and response_db per point.
double hp_response_db(const std::vector<HpFilter>& filters, double freq_hz) {
    return response_db(design_all(filters), freq_hz);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only A to Z are folded. Bytes of non-ASCII letters must match exactly, so "É" and "é"
        // differ.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

const HpProfile* match_hp_profile(const HpCalSettings& s, const std::optional<std::string>& device) {
    // With no device chosen the search is for the empty text, so a profile stored with an empty
    // device applies then. The result points into s.profiles and is invalid once that vector
    // changes.
    const std::string_view wanted = device ? std::string_view(*device) : std::string_view{};
    for (const HpProfile& p : s.profiles)
        if (ascii_iequal(p.device, wanted)) return &p;
    return nullptr;
}

float effective_hp_preamp(const HpProfile& p) {
    // Each filter is designed once for the whole sweep.
    const auto coeffs = design_all(p.filters);
    double peak = -3.4028235e38;
    for (int i = 0; i < 240; ++i) {
        // 24 steps per octave from 20 Hz: i = 24 gives 40 Hz and the last step, 239, about 19.9
        // kHz.
        const double f = 20.0 * std::pow(2.0, i / 24.0);
        if (f > 20000.0) continue;
        const double r = response_db(coeffs, f);
        if (std::isnan(r)) continue;
        peak = std::max(peak, r);
    }
    // A response that only cuts gives 0, not a boost. With a largest boost of 5.2 dB the automatic
    // value is -5.2; a stored preamp of -3 still yields -5.2, while one of -8 yields -8.
    const auto automatic = static_cast<float>(-std::max(peak, 0.0));
    return p.preampDb ? std::min(*p.preampDb, automatic) : automatic;
}

}  // namespace bnk::engine::output

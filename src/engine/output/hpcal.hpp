#pragma once
// Headphone calibration settings: the stored profiles (a parametric EQ per output
// device), their JSON forms, the filter checks and the sanitiser run on loading, the
// profile match against the output device and the preamp that takes back the largest
// boost. The import and status operations build on these.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/dsp/biquad.hpp"
#include "result.hpp"

namespace bnk::json {
class Writer;
class TreeWriter;
template <class R>
struct RecordDesc;
}  // namespace bnk::json

namespace bnk::engine::output {

struct HpFilter {
    std::string kind = "peak";  // "peak", "lowShelf" or "highShelf"
    float fc = 1000.0f;
    float gain = 0.0f;
    float q = 1.0f;
    bool operator==(const HpFilter&) const = default;
};

struct HpProfile {
    std::string device;
    std::string name;
    std::optional<float> preampDb;
    std::vector<HpFilter> filters;
    bool operator==(const HpProfile&) const = default;
};

struct HpCalSettings {
    bool enabled = false;
    std::vector<HpProfile> profiles;
    bool operator==(const HpCalSettings&) const = default;
};

inline constexpr std::size_t kMaxHpFilters = 16;

// Reads the settings from a value; the error is the reader's text.
Result<HpCalSettings> read_hp_cal_settings(const nlohmann::json& value);
// The `hpcal` member of output.json (the writer's current key already written).
void write_hp_cal_section(bnk::json::Writer& w, const HpCalSettings& s);
void write_hp_cal_section(bnk::json::TreeWriter& w, const HpCalSettings& s);
nlohmann::json serialize_hp_profile_value(const HpProfile& p);
nlohmann::json hp_cal_settings_to_value(const HpCalSettings& s);

// Nothing, or the first failure's message ("17 filters; at most 16", "Filter 1: Fc 25000
// Hz is outside 10..22000", ...).
Status validate_hp_filters(const std::vector<HpFilter>& filters);
// Drops profiles whose filters fail the checks; clamps or drops their preamps.
void sanitize_hp_cal_settings(HpCalSettings& s);

// Same length and the same bytes with ASCII letters compared case-insensitively.
bool ascii_iequal(std::string_view a, std::string_view b);

// The design kind of a filter: 2 high shelf, 1 low shelf, 0 peaking for any other text.
std::uint8_t hp_filter_kind(std::string_view kind);
dsp::BiquadCoeffs design_hp_filter(const HpFilter& f);
// The summed response in dB of the filters at `freq_hz` (0 for none).
double hp_response_db(const std::vector<HpFilter>& filters, double freq_hz);
// The first profile whose device equals `device` (the empty text when none is chosen)
// ignoring ASCII case, or null.
const HpProfile* match_hp_profile(const HpCalSettings& s, const std::optional<std::string>& device);
// The preamp that takes back the largest boost, never above 0 dB, and never above the
// profile's own preamp.
float effective_hp_preamp(const HpProfile& p);

const bnk::json::RecordDesc<HpFilter>& record_descriptor(std::type_identity<HpFilter>);
const bnk::json::RecordDesc<HpProfile>& record_descriptor(std::type_identity<HpProfile>);
const bnk::json::RecordDesc<HpCalSettings>& record_descriptor(std::type_identity<HpCalSettings>);

}  // namespace bnk::engine::output

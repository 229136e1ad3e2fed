#pragma once
// output.json: every setting of the speakers chain kept from one run to the next. Saved
// whole and atomically after each change; loaded once at start-up, keeping what still
// reads from a damaged file and bringing every section back inside its rules.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/output/autoswitch.hpp"
#include "engine/output/chain.hpp"
#include "engine/output/hpcal.hpp"
#include "result.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::engine::output {

inline constexpr std::string_view kParamsLog = "brannock_lib::engine::output::params";

// Voice levelling of call applications.
struct VoicesSettings {
    bool enabled = false;
    float targetLufs = -20.0f;
    float maxBoostDb = 15.0f;
    float maxCutDb = 18.0f;
    float ceilingDb = -3.0f;
    bool operator==(const VoicesSettings&) const = default;
};

// A band of the speakers cut while the user speaks.
struct UnmaskSettings {
    bool enabled = false;
    float lowHz = 1000.0f;
    float highHz = 4000.0f;
    float depthDb = 6.0f;
    float attackMs = 30.0f;
    float releaseMs = 300.0f;
    float thresholdDb = -50.0f;
    bool operator==(const UnmaskSettings&) const = default;
};

// Unmasking as the control APIs' "status" object and the state queries show it.
struct UnmaskSummary {
    bool enabled = false;
    float depthDb = 0.0f, lowHz = 0.0f, highHz = 0.0f;
    nlohmann::json to_value() const;
};

struct OutputParams {
    std::optional<std::string> sourceDevice;
    std::optional<std::string> outputDevice;
    std::optional<std::string> mode = std::string("Flat");
    bool autoSwitchEnabled = true;
    std::vector<AutoRule> autoSwitch;
    OutputChainSettings chain;
    VoicesSettings voices;
    UnmaskSettings unmask;
    HpCalSettings hpcal;
    bool operator==(const OutputParams&) const = default;
};

// output.json's name and top-level members, for the start-up check of the files.
settings::RecordFile output_record_file();

// <application data>/output.json, or nothing when that folder cannot be located.
std::optional<std::filesystem::path> output_json_path();

// The pretty text of the file (members in declaration order, no final line break).
std::string output_params_text(const OutputParams& p);
// The same members as compact text (the "output:params" payload).
std::string output_params_compact(const OutputParams& p);

// Errors: "No configuration directory available", "Could not create {}: {}",
// "Could not write {}: {}", "Could not replace {}: {}".
Status save_output_params(const OutputParams& p);
Status save_output_params_to(const std::filesystem::path& path, const OutputParams& p);

// The endpoint id a device text names, or nothing when it names no active endpoint.
using EndpointIdResolver = std::function<std::optional<std::string>(std::string_view)>;

// The settings of the last run; never fails (defaults where nothing usable is found).
// With a resolver, the devices are compared as the endpoints they name.
OutputParams load_output_params(const EndpointIdResolver& resolve = {});
OutputParams load_output_params_from(const std::filesystem::path& path, const EndpointIdResolver& resolve = {});

// Strict readers of the value form; no range or cross-member tests.
Result<OutputParams> read_output_params(const nlohmann::json& value);
bool output_params_loadable(const nlohmann::json& object);
Result<UnmaskSettings> read_unmask_settings(const nlohmann::json& value);
Result<VoicesSettings> read_voices_settings(const nlohmann::json& value);

// Value forms: objects keep keys in byte order, numbers widened, non-finite as null.
Result<nlohmann::json> serialize_output_params(const OutputParams& p);
nlohmann::json serialize_unmask_settings(const UnmaskSettings& u);
nlohmann::json serialize_voices_settings(const VoicesSettings& v);

// lowHz × 1.25 must not exceed highHz.
bool unmask_band_ok(const UnmaskSettings& u);

// The start-up normalisation of a loaded record (chain, calibration, voices, unmask,
// devices, rules, mode).
void normalise_output_params(OutputParams& p, const EndpointIdResolver& resolve = {});

// Whether the two device texts name the same endpoint: with a resolver, both resolve to
// one endpoint id; without one, the texts are equal.
bool same_device(const std::optional<std::string>& a, const std::optional<std::string>& b,
                 const EndpointIdResolver& resolve);

// The records' descriptors and path rules (params.cpp lists each record's fields once).
BNK_DECLARE_OUTPUT_RECORD(VoicesSettings)
BNK_DECLARE_OUTPUT_RECORD(UnmaskSettings)
BNK_DECLARE_OUTPUT_RECORD(OutputParams)
const rules::Rules<HpCalSettings>& path_rules(std::type_identity<HpCalSettings>);

}  // namespace bnk::engine::output

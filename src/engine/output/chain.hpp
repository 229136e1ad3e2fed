#pragma once
// The speakers chain's processing settings: the records, their defaults, their JSON
// forms (text and value), the checked change of one field by dotted path and the
// sanitiser that brings a whole chain back inside its ranges.
//
// Reading never tests ranges; set_output_chain_path refuses what is out of range and
// sanitize_output_chain puts defaults in its place, both by the records' path rules
// (chain.cpp lists each record's fields once, with their rules).
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "result.hpp"

namespace bnk::json {
class TextReader;
class Writer;
class TreeWriter;
template <class R>
struct RecordDesc;
}  // namespace bnk::json

namespace bnk::engine::rules {
template <class R>
struct Rules;
}  // namespace bnk::engine::rules

namespace bnk::engine::output {

struct OutputEqBand {
    bool enabled = false;
    std::string kind = "bell";
    float frequency = 1000.0f;
    float gain = 0.0f;
    float q = 1.0f;
    bool operator==(const OutputEqBand&) const = default;
};

std::vector<OutputEqBand> default_output_eq_bands();

struct OutputEq {
    bool enabled = false;
    std::vector<OutputEqBand> bands = default_output_eq_bands();
    bool operator==(const OutputEq&) const = default;
};

struct Footsteps {
    bool enabled = false;
    float boostDb = 5.0f;
    float lowHz = 1500.0f;
    float highHz = 5000.0f;
    float transient = 0.6f;
    float shelfDb = -6.0f;
    float shelfHz = 120.0f;
    bool upward = true;
    float floorDb = -40.0f;
    float maxGainDb = 9.0f;
    bool operator==(const Footsteps&) const = default;
};

struct ClaritySettings {
    bool enabled = false;
    float presenceDb = 3.0f;
    float presenceHz = 3000.0f;
    float mudDb = -4.0f;
    float mudHz = 250.0f;
    bool mono = false;
    bool operator==(const ClaritySettings&) const = default;
};

struct StereoSettings {
    bool enabled = false;
    float width = 100.0f;
    bool mono = false;
    float crossfeed = 0.0f;
    bool operator==(const StereoSettings&) const = default;
};

struct LevelerSettings {
    bool enabled = false;
    float targetLufs = -18.0f;
    float maxGainDb = 12.0f;
    float maxCutDb = 12.0f;
    float speedDbPerS = 2.0f;
    float freezeBelowLufs = -50.0f;
    bool operator==(const LevelerSettings&) const = default;
};

struct LimiterSettings {
    bool enabled = false;
    float ceiling = -1.0f;
    float release = 50.0f;
    bool operator==(const LimiterSettings&) const = default;
};

struct OutputChainSettings {
    bool bypass = false;
    float trimDb = 0.0f;
    OutputEq eq;
    Footsteps footsteps;
    ClaritySettings clarity;
    StereoSettings stereo;
    LevelerSettings leveler;
    LimiterSettings limiter;

    // The value form: keys in byte order, numbers widened to double, non-finite as null.
    nlohmann::json to_value() const;
    bool operator==(const OutputChainSettings&) const = default;
};

OutputChainSettings default_output_chain_settings();

// The six band kinds, in the order messages list them.
inline constexpr std::array<std::string_view, 6> kOutputBandKinds{"bell",    "lowShelf", "highShelf",
                                                                  "lowPass", "highPass", "notch"};

// Reads a chain from JSON text at the reader's position, consuming the value; the
// error is the reader's text with its position.
Result<OutputChainSettings> read_output_chain_settings(json::TextReader& reader);
// The same from an already parsed value (no position, no duplicate keys).
Result<OutputChainSettings> read_output_chain_value(const nlohmann::json& value);

// Writes the chain as one object, members in declaration order.
void write_json(json::Writer& w, const OutputChainSettings& chain);
void write_json(json::TreeWriter& w, const OutputChainSettings& chain);

// Sets one field named by `parts` (the path after "chain", split at "."); `full_path`
// is used in messages only. On an error the chain is unchanged.
Status set_output_chain_path(OutputChainSettings& chain, std::string_view full_path,
                             std::span<const std::string_view> parts, const nlohmann::json& value);

// Every field back inside its range (others at their defaults) and exactly ten bands.
void sanitize_output_chain(OutputChainSettings& chain);
// Nothing when every field passes the test of its path, else the first refusal's text.
Status check_output_chain(const OutputChainSettings& chain);

// Record descriptors of the JSON reader and the records' path rules (found by
// argument-dependent lookup).
#define BNK_DECLARE_OUTPUT_RECORD(T)                                     \
    const ::bnk::json::RecordDesc<T>& record_descriptor(std::type_identity<T>); \
    const rules::Rules<T>& path_rules(std::type_identity<T>);
BNK_DECLARE_OUTPUT_RECORD(OutputEqBand)
BNK_DECLARE_OUTPUT_RECORD(OutputEq)
BNK_DECLARE_OUTPUT_RECORD(Footsteps)
BNK_DECLARE_OUTPUT_RECORD(ClaritySettings)
BNK_DECLARE_OUTPUT_RECORD(StereoSettings)
BNK_DECLARE_OUTPUT_RECORD(LevelerSettings)
BNK_DECLARE_OUTPUT_RECORD(LimiterSettings)
BNK_DECLARE_OUTPUT_RECORD(OutputChainSettings)

}  // namespace bnk::engine::output

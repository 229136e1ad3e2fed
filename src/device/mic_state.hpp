#pragma once
// The whole state of one BEACN Mic: five device fields and eleven parts that mirror the
// microphone's parameter groups. One record serves the device thread, the published
// copy, the events, the command answers, last-known-good, the profiles and the backups.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "beacn/audio/messages/mod.hpp"
#include "json/reader.hpp"

namespace bnk::json {
class Writer;
class TreeWriter;
template <class R>
struct RecordDesc;
}  // namespace bnk::json

namespace bnk::device {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Suppressor {
    bool enabled = false;
    float amount = 0;
    std::string style;
    float sensitivity = 0;
    float adaptTime = 0;
    friend bool operator==(const Suppressor&, const Suppressor&) = default;
};

struct Expander {
    bool enabled = false;
    float threshold = 0;
    float ratio = 0;
    float attack = 0;
    float release = 0;
    friend bool operator==(const Expander&, const Expander&) = default;
};

struct Compressor {
    bool enabled = false;
    float threshold = 0;
    float ratio = 0;
    float attack = 0;
    float release = 0;
    float makeupGain = 0;
    friend bool operator==(const Compressor&, const Compressor&) = default;
};

template <class Set>
struct DynamicsPair {
    std::string mode = "simple";
    Set simple;
    Set advanced;
    friend bool operator==(const DynamicsPair&, const DynamicsPair&) = default;
};

struct EqBand {
    bool enabled = false;
    std::string kind = "notSet";
    float frequency = 1000.0f;
    float gain = 0.0f;
    float q = 0.7f;
    friend bool operator==(const EqBand&, const EqBand&) = default;
};

inline constexpr std::size_t kEqBands = 9;

struct EqBands {
    std::vector<EqBand> bands;
    friend bool operator==(const EqBands&, const EqBands&) = default;
};

struct EqState {
    std::string mode = "simple";
    EqBands simple{std::vector<EqBand>(kEqBands)};
    EqBands advanced{std::vector<EqBand>(kEqBands)};
    friend bool operator==(const EqState&, const EqState&) = default;
};

struct DeEsser {
    bool enabled = false;
    float amount = 0;
    friend bool operator==(const DeEsser&, const DeEsser&) = default;
};

struct Exciter {
    bool enabled = false;
    float amount = 0;
    float frequency = 0;
    friend bool operator==(const Exciter&, const Exciter&) = default;
};

struct BassEnhancement {
    bool enabled = false;
    std::string preset;
    float amount = 0, drive = 0, mix = 0, attack = 0, release = 0, threshold = 0, knee = 0, makeupGain = 0,
          ratio = 0, cutoff = 0, q = 0, lowerCutoff = 0, lowerQ = 0;
    friend bool operator==(const BassEnhancement&, const BassEnhancement&) = default;
};

struct Subwoofer {
    bool enabled = false;
    std::int32_t amount = 0;
    float ratio = 0;
    float makeupGain = 0;
    float mix = 0;
    friend bool operator==(const Subwoofer&, const Subwoofer&) = default;
};

struct HeadphoneEqBand {
    bool enabled = false;
    float amount = 0;
    friend bool operator==(const HeadphoneEqBand&, const HeadphoneEqBand&) = default;
};

struct HeadphoneEq {
    HeadphoneEqBand bass, mids, treble;
    friend bool operator==(const HeadphoneEq&, const HeadphoneEq&) = default;
};

struct Headphones {
    float level = 0;
    float micOutputGain = 0;
    std::string headphoneType;
    bool fxEnabled = false;
    bool micFromLoopback = false;
    float micMonitor = 0;
    bool micChannelsLinked = false;
    bool micClassCompliant = false;
    HeadphoneEq eq;
    friend bool operator==(const Headphones&, const Headphones&) = default;
};

struct Controls {
    bool mono = false;
    std::int32_t balance = 0;
    friend bool operator==(const Controls&, const Controls&) = default;
};

struct Lighting {
    std::string mode;
    Rgb colour1;
    Rgb colour2;
    std::int32_t speed = 0;
    std::uint32_t brightness = 0;
    std::string meterSource;
    float meterSensitivity = 0;
    std::string muteMode;
    Rgb muteColour;
    std::string suspendMode;
    std::uint32_t suspendBrightness = 0;
    friend bool operator==(const Lighting&, const Lighting&) = default;
};

// One path and its value, as MicState::path_values lists them.
using PathValue = std::pair<std::string, nlohmann::json>;

struct MicState {
    bool connected = false;
    std::string firmware;
    std::string serial;
    bool hwWritesEnabled = false;
    std::uint32_t micGain = 0;
    Suppressor suppressor;
    DynamicsPair<Expander> expander;
    DynamicsPair<Compressor> compressor;
    EqState eq;
    DeEsser deesser;
    Exciter exciter;
    BassEnhancement bass;
    Subwoofer subwoofer;
    Headphones headphones;
    std::optional<Controls> controls;
    Lighting lighting;

    friend bool operator==(const MicState&, const MicState&) = default;

    // Reads a record where the reader stands; nothing of a failed read is kept.
    static json::ReadResult<MicState> from_json(json::TextReader& r);
    // A whole document holding one record (for tests and tools).
    static json::ReadResult<MicState> from_text(std::string_view text);

    // The compact text appended to `out`.
    void to_json_compact(std::string& out) const;
    std::string to_json_compact() const;
    // The value tree: keys sorted, floats widened, NaN and infinities as null.
    nlohmann::json to_value() const;

    // The value at a dotted path of the value form, or nothing.
    std::optional<nlohmann::json> get_path(std::string_view path) const;
    // The value of one settable path as path_values gives it, found without building the
    // value tree; other paths go through get_path.
    std::optional<nlohmann::json> path_value(std::string_view path) const;
    // Every settable path with its value, in the order whole-state applies use.
    std::vector<PathValue> path_values() const;
    // Stores a message the microphone confirmed; false when the record has no place for it.
    bool apply_message(const beacn::Message& m);
};

// The record's descriptor, so that files holding a state describe it as a field.
const json::RecordDesc<MicState>& record_descriptor(std::type_identity<MicState>);

// The record as one JSON value, fields in their order (both writers).
void write_json(json::Writer& w, const MicState& s);
void write_json(json::TreeWriter& w, const MicState& s);

// The value a dotted path names inside a value tree made by to_value, or null.
const nlohmann::json* find_path(const nlohmann::json& root, std::string_view path);

// A colour packed red-low as the value form's object {r, g, b}.
nlohmann::json colour_value(std::uint32_t packed);

// Whether the firmware text is older than 1.3 (first two numbers only).
bool firmware_older_than_1_3(std::string_view firmware);

}  // namespace bnk::device

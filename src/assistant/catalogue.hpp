#pragma once
// The catalogue of the chain's knobs: every parameter path the AI producer, MIDI, the
// song render and the assistant may name, with its range, pace and kind. Constant data;
// lookups allocate nothing and run on any thread, the audio thread included.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace bnk::assistant {

enum class ChainParamKind : std::uint8_t { Number, Frequency, Switch, Choice };

struct ChainParam {
    std::string_view path;
    std::string_view unit;
    std::span<const std::string_view> choices;
    float min = 0.0f;
    float max = 0.0f;
    float slew_per_second = 0.0f;
    float max_step = 0.0f;
    ChainParamKind kind = ChainParamKind::Number;
    bool hardware = false;
};

inline constexpr std::size_t kChainParamCount = 86;
extern const std::array<ChainParam, kChainParamCount> CHAIN_PARAMS;

enum class PluginRack : std::uint8_t { micPre, micPost, speakers };

struct PluginParamPath {
    PluginRack rack = PluginRack::micPre;
    std::uint32_t key = 0;
    bool bypass = false;
    std::uint32_t id = 0;  // the parameter id when not the bypass switch
    bool operator==(const PluginParamPath&) const = default;
};

// "plugin.<rack>.<key>.<id|bypass>", or nothing.
std::optional<PluginParamPath> parse_plugin_param_path(std::string_view path);
// The row describing a path: a table row, a plug-in row, a macro or reference row.
const ChainParam* find_chain_param(std::string_view path);
// The value held to the row's range; a path without a row is not clamped.
float clamp_to_catalogue(std::string_view path, float value);

}  // namespace bnk::assistant

#pragma once
// Built-in test plug-ins of the kind "internal" (gain, stereo, delay, hang, abort, params:N
// with N parameters, and the loaders that hang or end the process), available only when
// BNK_PLUGINHOST_INTERNAL is "1".
#include "plugins/host/unit.hpp"

#include <array>
#include <string_view>

namespace bnk::plugins::host {

inline constexpr const char* kInternalEnv = "BNK_PLUGINHOST_INTERNAL";
// What a scan of "internal:" lists.
inline constexpr std::array<std::string_view, 5> kInternalScanList = {"gain", "stereo", "delay:256", "abort", "hang:50"};

Result<LoadedPlugin> load_internal_plugin(std::string_view uid);

// Reads an unsigned decimal argument: optional "+", one or more digits, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// Ends the process at once, without clean-up or further output (the fail-fast end).
[[noreturn]] void fail_fast();

}  // namespace bnk::plugins::host

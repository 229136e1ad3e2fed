#pragma once
// OSC 1.0 messages: the writer (messages only) and the reader (messages and bundles,
// time tags ignored), for the int, float, string, true and false arguments.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.hpp"

namespace bnk::lights {

struct OscTrue {
    bool operator==(const OscTrue&) const = default;
};
struct OscFalse {
    bool operator==(const OscFalse&) const = default;
};
using OscArg = std::variant<std::int32_t, float, std::string, OscTrue, OscFalse>;

struct OscMessage {
    std::string address;
    std::vector<OscArg> args;
};

std::string encode_osc_message(const OscMessage& m);
// Appends the packet's messages in order; on failure the caller drops them all.
Status decode_osc_packet(std::string_view bytes, int depth, std::vector<OscMessage>& messages);
// The OSC-string at `cursor`, moving the cursor past its padding.
Result<std::string> read_osc_string(std::string_view bytes, std::size_t& cursor);

}  // namespace bnk::lights

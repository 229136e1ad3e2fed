#pragma once
// The line protocol between the main program and a plug-in host: framing ("BNP ",
// one compact JSON value, a line feed), the records carried inside the lines and the
// text form of plug-in states. Shared by the host and by the main program's side.
#include "result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bnk::plugins::host {

inline constexpr std::string_view kLinePrefix = "BNP ";
// Nesting deeper than this makes a line invalid.
inline constexpr int kMaxNesting = 128;

// One parsed line. Objects that held a member twice keep the last value; the
// duplicates are listed by the JSON pointer of the object and the member name, so
// that record readers that refuse duplicates can tell.
struct ParsedLine {
    nlohmann::json value;
    std::vector<std::pair<std::string, std::string>> duplicates;

    ParsedLine();
    ~ParsedLine();
    ParsedLine(ParsedLine&&) noexcept;
    ParsedLine& operator=(ParsedLine&&) noexcept;
};

// Reads one line (with or without its line end): trailing carriage returns and line
// feeds are ignored; a line without the prefix, with text that is not exactly one
// JSON value, or nested too deeply gives nothing. Never throws.
std::optional<ParsedLine> parse_line(std::string_view line);

// A request line as the host reads it: the parsed value, or why it was refused and the
// request's top-level "id" when that was read before the fault (null otherwise). A line
// of the prefix alone is an empty request; a line without the prefix is no request.
struct RequestLine {
    std::optional<ParsedLine> parsed;
    std::string error;
    nlohmann::json id;
};
RequestLine read_request_line(std::string_view line);

// The whole line for a value: prefix, compact JSON with sorted keys, line feed.
std::string format_line(const nlohmann::json& value);

// ---- records -------------------------------------------------------------------

struct SlotSpec {
    std::uint32_t key = 0;
    std::string kind;
    std::string path;
    std::string uid;
    bool bypass = false;
    std::string fold;
    std::optional<std::string> state;
};

struct SlotReport {
    std::string adapt;
    std::optional<std::string> error;
    bool has_editor = false;
    std::uint32_t inputs = 0;
    std::uint32_t key = 0;
    std::uint32_t latency = 0;
    std::string name;
    bool ok = false;
    std::uint32_t outputs = 0;
    std::uint32_t params = 0;
    std::string vendor;
};

struct ParamInfo {
    std::string name;
    std::string units;
    std::string text;
    double value = 0.0;
    double default_value = 0.0;
    std::uint32_t id = 0;
    std::int32_t steps = 0;
    bool automatable = false;
    bool read_only = false;
};

struct ScannedClass {
    std::string category;
    bool has_editor = false;
    std::uint32_t inputs = 0;
    std::string kind;
    std::uint32_t latency = 0;
    bool mono_ok = false;
    std::string name;
    std::uint32_t outputs = 0;
    std::uint32_t params = 0;
    std::string path;
    bool stereo_ok = false;
    std::string uid;
    std::string vendor;
    std::string version;
};

struct Skipped {
    std::string error;
    std::string name;
};

nlohmann::json to_json(const SlotSpec& s);
nlohmann::json to_json(const SlotReport& r);
nlohmann::json to_json(const ParamInfo& p);
nlohmann::json to_json(const ScannedClass& c);
nlohmann::json to_json(const Skipped& s);

// Reads the "slots" of a setRack request: an array of slot objects or slot arrays.
// `duplicates` are those of the parsed line; `pointer` is the JSON pointer of `slots`
// inside the parsed value. The error is the description of the first problem
// ("missing field `uid`", "invalid type: map, expected a sequence", ...).
Result<std::vector<SlotSpec>> read_slot_specs(
    const nlohmann::json& slots, const std::vector<std::pair<std::string, std::string>>& duplicates = {},
    std::string_view pointer = "/slots");

// Reads a setRack result (the main program's side). Entries that are not reports are skipped.
std::vector<SlotReport> read_slot_reports(const nlohmann::json& result);

// ---- state text ----------------------------------------------------------------

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Standard alphabet; "=", blanks, carriage returns and line feeds are skipped anywhere;
// any other character makes the text invalid; leftover bits at the end are dropped.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace bnk::plugins::host

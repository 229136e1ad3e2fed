#include "plugins/host/protocol.hpp"

#include "json/tree.hpp"
#include "json/writer.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace bnk::plugins::host {

using nlohmann::json;

ParsedLine::ParsedLine() = default;
ParsedLine::~ParsedLine() = default;
ParsedLine::ParsedLine(ParsedLine&&) noexcept = default;
ParsedLine& ParsedLine::operator=(ParsedLine&&) noexcept = default;

namespace {

std::string pointer_token(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

// Builds the value tree itself so that it can refuse deep nesting before recursing
// and note members given twice (the stock parser silently keeps the last). A fault
// (nesting too deep) is noted and the rest of the text is still read, so that a
// request's "id" after it can be answered.
// The parser's code for a number past the double range (1e999); it stops there.
constexpr int kNumberOverflow = 406;
constexpr std::string_view kOutOfRange = "request line holds a number outside the double range";

class TreeBuilder final : public nlohmann::json_sax<json> {
public:
    json root;
    std::vector<std::pair<std::string, std::string>> duplicates;
    std::string fault;        // the first fault; empty while the text is sound
    std::optional<json> id;   // the top-level "id", once its value is complete

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override {
        // NaN and infinities are no JSON numbers; 1e999 reads as infinite.
        if (!std::isfinite(v)) {
            note(std::string(kOutOfRange));
            return put(json(nullptr));
        }
        return put(json(v));
    }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (skipping_ > 0) return true;
        json* top = stack_.back();
        if (top->contains(k)) duplicates.emplace_back(pointer(), k);
        pending_key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        if (e.id == kNumberOverflow) note(std::string(kOutOfRange));
        else note(fmt::format("request line is not one JSON value (error at byte {})", position + kLinePrefix.size()));
        return false;
    }

private:
    void note(std::string text) {
        if (fault.empty()) fault = std::move(text);
    }
    std::string pointer() const {
        std::string p;
        for (std::size_t i = 1; i < tokens_.size(); ++i) p += "/" + tokens_[i];
        return p;
    }
    std::string next_token() const {
        if (stack_.empty()) return {};
        json* top = stack_.back();
        if (top->is_array()) return std::to_string(top->size());
        return pointer_token(pending_key_);
    }
    bool at_top_id() const {
        return stack_.size() == 1 && stack_.back()->is_object() && pending_key_ == "id";
    }
    json* insert(json&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json* top = stack_.back();
        if (top->is_array()) {
            top->push_back(std::move(v));
            return &top->back();
        }
        json& slot = (*top)[pending_key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(json&& v) {
        if (skipping_ > 0) return true;
        json* p = insert(std::move(v));
        if (at_top_id()) id = *p;
        return true;
    }
    bool open(json&& container) {
        if (skipping_ > 0 || stack_.size() >= static_cast<std::size_t>(kMaxNesting)) {
            note(fmt::format("request line nested deeper than {}", kMaxNesting));
            ++skipping_;
            return true;
        }
        std::string token = next_token();
        json* p = insert(std::move(container));
        stack_.push_back(p);
        tokens_.push_back(std::move(token));
        return true;
    }
    bool close() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        json* done = stack_.back();
        const bool was_id = tokens_.back() == "id";  // the key an inner object read last is no guide here
        stack_.pop_back();
        tokens_.pop_back();
        if (was_id && stack_.size() == 1 && stack_.back()->is_object()) id = *done;
        return true;
    }

    std::vector<json*> stack_;
    std::vector<std::string> tokens_;
    std::string pending_key_;
    std::size_t skipping_ = 0;  // open containers below the nesting limit, not kept
};

}  // namespace

RequestLine read_request_line(std::string_view line) {
    RequestLine out;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line == kLinePrefix.substr(0, kLinePrefix.size() - 1)) line = kLinePrefix;  // "BNP" with its blank cut off
    if (line.size() < kLinePrefix.size() || line.substr(0, kLinePrefix.size()) != kLinePrefix) {
        out.error = "not a request line";
        return out;
    }
    std::string_view body = line.substr(kLinePrefix.size());
    if (body.find_first_not_of(" \t") == std::string_view::npos) {
        out.error = "empty request line";
        return out;
    }
    // A NUL byte would end the parser's input early and hide what follows it; the text
    // before it is still read for the id.
    const std::size_t nul = body.find('\0');
    if (nul != std::string_view::npos) body = body.substr(0, nul);
    try {
        TreeBuilder builder;
        const bool read =
            json::sax_parse(body.begin(), body.end(), &builder, json::input_format_t::json, true, false);
        if (nul != std::string_view::npos) {
            out.error = "request line holds a NUL byte";
        } else if (!read || !builder.fault.empty()) {
            out.error = builder.fault.empty() ? "request line is not one JSON value" : builder.fault;
        }
        if (!out.error.empty()) {
            if (builder.id) out.id = std::move(*builder.id);
            return out;
        }
        ParsedLine parsed;
        parsed.value = std::move(builder.root);
        parsed.duplicates = std::move(builder.duplicates);
        out.parsed = std::move(parsed);
    } catch (...) {
        out.parsed.reset();
        out.error = "request line could not be read";
    }
    return out;
}

std::optional<ParsedLine> parse_line(std::string_view line) {
    RequestLine r = read_request_line(line);
    return std::move(r.parsed);
}

std::string format_line(const json& value) {
    std::string line(kLinePrefix);
    // Texts from plug-ins (names, units, values) may hold any bytes: every line goes out
    // as valid UTF-8.
    line += bnk::json::to_valid_utf8(bnk::json::dump(value, bnk::json::Layout::Compact));
    line += '\n';
    return line;
}

// ---- records -------------------------------------------------------------------

json to_json(const SlotSpec& s) {
    json j = json::object();
    j["bypass"] = s.bypass;
    j["fold"] = s.fold;
    j["key"] = s.key;
    j["kind"] = s.kind;
    j["path"] = s.path;
    j["state"] = s.state ? json(*s.state) : json(nullptr);
    j["uid"] = s.uid;
    return j;
}

json to_json(const SlotReport& r) {
    json j = json::object();
    j["adapt"] = r.adapt;
    j["error"] = r.error ? json(*r.error) : json(nullptr);
    j["hasEditor"] = r.has_editor;
    j["inputs"] = r.inputs;
    j["key"] = r.key;
    j["latency"] = r.latency;
    j["name"] = r.name;
    j["ok"] = r.ok;
    j["outputs"] = r.outputs;
    j["params"] = r.params;
    j["vendor"] = r.vendor;
    return j;
}

json to_json(const ParamInfo& p) {
    json j = json::object();
    j["automatable"] = p.automatable;
    j["default"] = p.default_value;
    j["id"] = p.id;
    j["name"] = p.name;
    j["readOnly"] = p.read_only;
    j["steps"] = p.steps;
    j["text"] = p.text;
    j["units"] = p.units;
    j["value"] = p.value;
    return j;
}

json to_json(const ScannedClass& c) {
    json j = json::object();
    j["category"] = c.category;
    j["hasEditor"] = c.has_editor;
    j["inputs"] = c.inputs;
    j["kind"] = c.kind;
    j["latency"] = c.latency;
    j["monoOk"] = c.mono_ok;
    j["name"] = c.name;
    j["outputs"] = c.outputs;
    j["params"] = c.params;
    j["path"] = c.path;
    j["stereoOk"] = c.stereo_ok;
    j["uid"] = c.uid;
    j["vendor"] = c.vendor;
    j["version"] = c.version;
    return j;
}

json to_json(const Skipped& s) {
    json j = json::object();
    j["error"] = s.error;
    j["name"] = s.name;
    return j;
}

namespace {

std::string unexpected(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_float: {
            std::string t;
            bnk::json::append_f64(t, v.get<double>());
            return fmt::format("floating point `{}`", t);
        }
        case json::value_t::string: {
            std::string t;
            bnk::json::append_quoted(t, v.get_ref<const std::string&>());
            return "string " + t;
        }
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

Result<std::uint32_t> read_key(const json& v) {
    if (v.is_number_unsigned()) {
        std::uint64_t n = v.get<std::uint64_t>();
        if (n > 0xFFFFFFFFull) return fail(fmt::format("invalid value: integer `{}`, expected u32", n));
        return static_cast<std::uint32_t>(n);
    }
    if (v.is_number_integer()) {
        std::int64_t n = v.get<std::int64_t>();
        if (n < 0 || n > 0xFFFFFFFFll) return fail(fmt::format("invalid value: integer `{}`, expected u32", n));
        return static_cast<std::uint32_t>(n);
    }
    return fail(invalid_type(v, "u32"));
}

Result<std::string> read_string(const json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<bool> read_bool(const json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Result<std::optional<std::string>> read_state(const json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return std::optional<std::string>(v.get<std::string>());
}

constexpr const char* kFieldOrder[] = {"key", "kind", "path", "uid", "bypass", "fold", "state"};

// Reads one field into the setup; `i` is its place in kFieldOrder.
Status read_field(SlotSpec& setup, int i, const json& v) {
    switch (i) {
        case 0: {
            auto k = read_key(v);
            if (!k) return fail(k.error());
            setup.key = *k;
            return {};
        }
        case 1:
        case 2:
        case 3:
        case 5: {
            auto s = read_string(v);
            if (!s) return fail(s.error());
            (i == 1 ? setup.kind : i == 2 ? setup.path : i == 3 ? setup.uid : setup.fold) = std::move(*s);
            return {};
        }
        case 4: {
            auto b = read_bool(v);
            if (!b) return fail(b.error());
            setup.bypass = *b;
            return {};
        }
        default: {
            auto s = read_state(v);
            if (!s) return fail(s.error());
            setup.state = std::move(*s);
            return {};
        }
    }
}

Result<SlotSpec> read_slot_spec(const json& v, const std::vector<std::pair<std::string, std::string>>& duplicates,
                                const std::string& pointer) {
    SlotSpec setup;
    if (v.is_array()) {
        if (v.size() < 4 || v.size() > 7) {
            return fail(fmt::format("invalid length {}, expected struct SlotSpec with 4 to 7 elements", v.size()));
        }
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto r = read_field(setup, static_cast<int>(i), v[i]);
            if (!r) return fail(r.error());
        }
        return setup;
    }
    if (!v.is_object()) return fail(invalid_type(v, "struct SlotSpec"));
    for (const auto& [where, name] : duplicates) {
        if (where != pointer) continue;
        for (const char* f : kFieldOrder) {
            if (name == f) return fail(fmt::format("duplicate field `{}`", f));
        }
    }
    for (int i = 0; i < 7; ++i) {
        auto it = v.find(kFieldOrder[i]);
        if (it == v.end()) {
            if (i < 4) return fail(fmt::format("missing field `{}`", kFieldOrder[i]));
            continue;
        }
        auto r = read_field(setup, i, *it);
        if (!r) return fail(r.error());
    }
    return setup;
}

}  // namespace

Result<std::vector<SlotSpec>> read_slot_specs(const json& slots,
                                              const std::vector<std::pair<std::string, std::string>>& duplicates,
                                              std::string_view pointer) {
    if (!slots.is_array()) return fail(invalid_type(slots, "a sequence"));
    std::vector<SlotSpec> out;
    out.reserve(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        auto setup = read_slot_spec(slots[i], duplicates, fmt::format("{}/{}", pointer, i));
        if (!setup) return fail(setup.error());
        out.push_back(std::move(*setup));
    }
    return out;
}

std::vector<SlotReport> read_slot_reports(const json& result) {
    std::vector<SlotReport> out;
    if (!result.is_array()) return out;
    auto u32 = [](const json& o, const char* k) -> std::uint32_t {
        auto it = o.find(k);
        if (it == o.end() || !it->is_number_unsigned()) return 0;
        return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    };
    auto str = [](const json& o, const char* k) -> std::string {
        auto it = o.find(k);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto boolean = [](const json& o, const char* k) {
        auto it = o.find(k);
        return it != o.end() && it->is_boolean() && it->get<bool>();
    };
    for (const auto& e : result) {
        if (!e.is_object() || !e.contains("key") || !e["key"].is_number_unsigned()) continue;
        SlotReport r;
        r.adapt = str(e, "adapt");
        if (auto it = e.find("error"); it != e.end() && it->is_string()) r.error = it->get<std::string>();
        r.has_editor = boolean(e, "hasEditor");
        r.inputs = u32(e, "inputs");
        r.key = u32(e, "key");
        r.latency = u32(e, "latency");
        r.name = str(e, "name");
        r.ok = boolean(e, "ok");
        r.outputs = u32(e, "outputs");
        r.params = u32(e, "params");
        r.vendor = str(e, "vendor");
        out.push_back(std::move(r));
    }
    return out;
}

// ---- state text ----------------------------------------------------------------

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = bytes[i] << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    int pending = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=' || c == ' ' || c == '\r' || c == '\n') continue;
        else return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<std::uint8_t>((bits >> pending) & 0xFF));
        }
    }
    return out;
}

}  // namespace bnk::plugins::host

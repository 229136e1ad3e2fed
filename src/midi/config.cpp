// midi.json and the mapping records: reading, checking, repairing and writing.
#include <fmt/format.h>

#include <cmath>

#include "automation/actions.hpp"
#include "log/log.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "midi/mod.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"
#include "settings_files/text.hpp"

namespace bnk::midi {

using nlohmann::json;
namespace jr = bnk::json;

namespace {

constexpr std::string_view kCurves[] = {"linear", "log", "exp", "sCurve"};
constexpr std::string_view kSourceTypes[] = {"cc", "note", "pitchBend", "aftertouch", "program"};
constexpr std::string_view kTargetKinds[] = {"param", "action", "command"};

std::string unknown_variant(std::string_view got, std::span<const std::string_view> names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) list += i + 1 == names.size() ? " or " : ", ";
        list += fmt::format("`{}`", names[i]);
    }
    return fmt::format("unknown variant `{}`, expected {}", got, names.size() == 1 ? list : "one of " + list);
}

Result<const json*> need(const json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end()) return fail(jr::missing_field(key));
    return &*it;
}

// Whole numbers only: 3.0 and 3e0 are refused, as the stored form never has them.
Result<std::uint64_t> read_uint(const json& v, std::uint64_t max, std::string_view what) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        const auto n = v.get<std::uint64_t>();
        if (n <= max) return n;
        return fail(jr::invalid_value(fmt::format("integer `{}`", n), what));
    }
    if (v.is_number_integer()) return fail(jr::invalid_value(jr::describe_value(v), what));
    return fail(jr::invalid_type(jr::describe_value(v), what));
}

Result<float> read_f32(const json& v) {
    if (!v.is_number()) return fail(jr::invalid_type(jr::describe_value(v), "f32"));
    return static_cast<float>(v.get<double>());
}

Result<bool> read_bool(const json& v) {
    if (!v.is_boolean()) return fail(jr::invalid_type(jr::describe_value(v), "a boolean"));
    return v.get<bool>();
}

Result<std::string> read_text(const json& v) {
    if (!v.is_string()) return fail(jr::invalid_type(jr::describe_value(v), "a string"));
    return v.get<std::string>();
}

template <class T, class F>
Status optional_key(const json& obj, std::string_view key, T& out, F&& read) {
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    auto r = read(*it);
    if (!r) return fail(std::move(r.error()));
    out = std::move(*r);
    return {};
}

template <class F>
Status nullable_key(const json& obj, std::string_view key, F&& read) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    return read(*it);
}

Result<Source> read_source(const json& v) {
    if (!v.is_object()) return fail(jr::invalid_type(jr::describe_value(v), "internally tagged enum Source"));
    auto t = v.find("type");
    if (t == v.end()) return fail(jr::missing_field("type"));
    if (!t->is_string()) return fail(jr::invalid_type(jr::describe_value(*t), "variant identifier"));
    const auto& name = t->get_ref<const std::string&>();
    Source s;
    std::size_t i = 0;
    while (i < std::size(kSourceTypes) && kSourceTypes[i] != name) ++i;
    if (i == std::size(kSourceTypes)) return fail(unknown_variant(name, kSourceTypes));
    s.type = static_cast<Source::Type>(i);
    if (s.type == Source::Type::PitchBend || s.type == Source::Type::Aftertouch) return s;
    auto n = need(v, "number");
    if (!n) return fail(n.error());
    auto num = read_uint(**n, 255, "u8");
    if (!num) return fail(num.error());
    s.number = static_cast<std::uint8_t>(*num);
    return s;
}

json source_value(const Source& s) {
    json o{{"type", std::string(kSourceTypes[static_cast<int>(s.type)])}};
    if (!(s.type == Source::Type::PitchBend || s.type == Source::Type::Aftertouch)) o["number"] = s.number;
    return o;
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

void write_target(bnk::json::Writer& w, const Target& t) {
    w.begin_object();
    w.key("kind").str(kTargetKinds[static_cast<int>(t.kind)]);
    switch (t.kind) {
        case Target::Kind::Param: w.key("path").str(t.path); break;
        case Target::Kind::Action: w.key("action").value(t.action); break;
        case Target::Kind::Command:
            w.key("command").str(t.command);
            w.key("arg").str(t.arg);
            break;
    }
    w.end_object();
}

void write_mapping(bnk::json::Writer& w, const Mapping& m) {
    w.begin_object();
    w.key("id").u64(m.id);
    w.key("device").opt_str(m.device);
    w.key("channel");
    if (m.channel) w.u64(*m.channel);
    else w.null();
    w.key("source").begin_object();
    w.key("type").str(kSourceTypes[static_cast<int>(m.source.type)]);
    if (!(m.source.type == Source::Type::PitchBend || m.source.type == Source::Type::Aftertouch))
        w.key("number").u64(m.source.number);
    w.end_object();
    w.key("target");
    write_target(w, m.target);
    w.key("min").f32(m.min);
    w.key("max").f32(m.max);
    w.key("curve").str(curve_name(m.curve));
    w.key("invert").boolean(m.invert);
    w.key("pickup").boolean(m.pickup);
    w.key("mode").str(hotkeys::mode_name(m.mode));
    w.key("label").opt_str(m.label);
    w.end_object();
}

std::string config_text(const MidiConfig& c) {
    bnk::json::Writer w(bnk::json::Layout::Pretty, 1024);
    w.begin_object();
    w.key("version").u64(c.version);
    w.key("enabled").boolean(c.enabled);
    w.key("disabledDevices").begin_array();
    for (const auto& d : c.disabledDevices) w.str(d);
    w.end_array();
    w.key("mappings").begin_array();
    for (const auto& m : c.mappings) write_mapping(w, m);
    w.end_array();
    const auto& n = c.notes;
    w.key("notes").begin_object();
    w.key("enabled").boolean(n.enabled);
    w.key("to").str(n.to);
    w.key("device").opt_str(n.device);
    w.key("channel");
    if (n.channel) w.u64(*n.channel);
    else w.null();
    w.key("velocity").boolean(n.velocity);
    w.key("sustain").boolean(n.sustain);
    w.key("modWheel").boolean(n.modWheel);
    w.key("vibratoCents").f32(n.vibratoCents);
    w.end_object();
    w.key("nextId").u64(c.nextId);
    w.end_object();
    return w.take();
}

}  // namespace

json f32_value(float v) { return bnk::json::f32_number(v); }

std::string_view curve_name(Curve c) { return kCurves[static_cast<int>(c)]; }

float apply_curve(Curve c, float v) {
    switch (c) {
        case Curve::Linear: return v;
        case Curve::Log: return std::log10(1.0f + 9.0f * v);
        case Curve::Exp: return (std::pow(10.0f, v) - 1.0f) / 9.0f;
        case Curve::SCurve: return v * v * (3.0f - 2.0f * v);
    }
    return v;
}

std::string Source::describe() const {
    static constexpr const char* kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    switch (type) {
        case Type::Cc: return fmt::format("CC {}", number);
        case Type::Note: return fmt::format("note {}{}", kNames[number % 12], number / 12 - 1);
        case Type::PitchBend: return "pitch bend";
        case Type::Aftertouch: return "aftertouch";
        case Type::Program: return fmt::format("program {}", number + 1);
    }
    return {};
}

const MidiCommandRow* find_midi_command(std::string_view command) {
    for (const auto& row : MIDI_COMMANDS)
        if (row.command == command) return &row;
    return nullptr;
}

json Target::to_value() const {
    json o{{"kind", std::string(kTargetKinds[static_cast<int>(kind)])}};
    switch (kind) {
        case Kind::Param: o["path"] = path; break;
        case Kind::Action: o["action"] = action; break;
        case Kind::Command:
            o["command"] = command;
            o["arg"] = arg;
            break;
    }
    return o;
}

Result<Target> Target::read_json_value(const json& v) {
    if (!v.is_object()) return fail(jr::invalid_type(jr::describe_value(v), "internally tagged enum Target"));
    auto k = v.find("kind");
    if (k == v.end()) return fail(jr::missing_field("kind"));
    if (!k->is_string()) return fail(jr::invalid_type(jr::describe_value(*k), "variant identifier"));
    const auto& name = k->get_ref<const std::string&>();
    Target t;
    if (name == "param") {
        t.kind = Kind::Param;
        auto p = need(v, "path");
        if (!p) return fail(p.error());
        auto s = read_text(**p);
        if (!s) return fail(s.error());
        t.path = *s;
    } else if (name == "action") {
        t.kind = Kind::Action;
        auto a = need(v, "action");
        if (!a) return fail(a.error());
        t.action = **a;
    } else if (name == "command") {
        t.kind = Kind::Command;
        for (auto [key, out] : {std::pair<std::string_view, std::string*>{"command", &t.command}, {"arg", &t.arg}}) {
            auto p = need(v, key);
            if (!p) return fail(p.error());
            auto s = read_text(**p);
            if (!s) return fail(s.error());
            *out = *s;
        }
    } else {
        return fail(unknown_variant(name, kTargetKinds));
    }
    return t;
}

json Mapping::to_value() const {
    return {{"id", id},
            {"device", device ? json(*device) : json(nullptr)},
            {"channel", channel ? json(*channel) : json(nullptr)},
            {"source", source_value(source)},
            {"target", target.to_value()},
            {"min", f32_value(min)},
            {"max", f32_value(max)},
            {"curve", std::string(curve_name(curve))},
            {"invert", invert},
            {"pickup", pickup},
            {"mode", std::string(hotkeys::mode_name(mode))},
            {"label", label ? json(*label) : json(nullptr)}};
}

Result<Mapping> Mapping::read_json_value(const json& v) {
    if (!v.is_object()) return fail(jr::invalid_type(jr::describe_value(v), "struct Mapping"));
    Mapping m;
    auto id = need(v, "id");
    if (!id) return fail(id.error());
    auto idv = read_uint(**id, 0xFFFFFFFFull, "u32");
    if (!idv) return fail(idv.error());
    m.id = static_cast<std::uint32_t>(*idv);
    if (auto r = nullable_key(v, "device", [&](const json& x) -> Status {
            auto s = read_text(x);
            if (!s) return fail(s.error());
            m.device = *s;
            return {};
        });
        !r)
        return fail(r.error());
    if (auto r = nullable_key(v, "channel", [&](const json& x) -> Status {
            auto n = read_uint(x, 255, "u8");
            if (!n) return fail(n.error());
            m.channel = static_cast<std::uint8_t>(*n);
            return {};
        });
        !r)
        return fail(r.error());
    auto src = need(v, "source");
    if (!src) return fail(src.error());
    auto source = read_source(**src);
    if (!source) return fail(source.error());
    m.source = *source;
    auto tgt = need(v, "target");
    if (!tgt) return fail(tgt.error());
    auto target = Target::read_json_value(**tgt);
    if (!target) return fail(target.error());
    m.target = std::move(*target);
    if (auto r = optional_key(v, "min", m.min, read_f32); !r) return fail(r.error());
    if (auto r = optional_key(v, "max", m.max, read_f32); !r) return fail(r.error());
    if (auto r = optional_key(v, "curve", m.curve, [](const json& x) -> Result<Curve> {
            if (!x.is_string()) return fail(jr::invalid_type(jr::describe_value(x), "variant identifier"));
            for (std::size_t i = 0; i < std::size(kCurves); ++i)
                if (kCurves[i] == x.get_ref<const std::string&>()) return static_cast<Curve>(i);
            return fail(unknown_variant(x.get<std::string>(), kCurves));
        });
        !r)
        return fail(r.error());
    if (auto r = optional_key(v, "invert", m.invert, read_bool); !r) return fail(r.error());
    if (auto r = optional_key(v, "pickup", m.pickup, read_bool); !r) return fail(r.error());
    if (auto r = optional_key(v, "mode", m.mode, hotkeys::read_trigger_mode); !r) return fail(r.error());
    if (auto r = nullable_key(v, "label", [&](const json& x) -> Status {
            auto s = read_text(x);
            if (!s) return fail(s.error());
            m.label = *s;
            return {};
        });
        !r)
        return fail(r.error());
    return m;
}

Status Mapping::validate() {
    if (channel && *channel > 15) return fail("channel must be 0..15 (1..16 on the device), or null for any");
    const auto share = [](float x) { return x >= 0.0f && x <= 1.0f; };  // NaN fails, -0 passes
    if (!share(min) || !share(max)) return fail("min and max are shares of the target's range, 0..1");
    switch (target.kind) {
        case Target::Kind::Param:
            if (source.is_button())
                return fail(source.describe() + " is a button; a parameter needs a knob, fader, pitch bend or aftertouch");
            if (settings::trim_unicode(target.path).empty()) return fail("the parameter is missing");
            break;
        case Target::Kind::Action:
            if (auto a = automation::read_action(target.action); !a) return fail(a.error());
            break;
        case Target::Kind::Command:
            if (!find_midi_command(target.command)) {
                std::string list;
                for (const auto& row : MIDI_COMMANDS) list += (list.empty() ? "" : ", ") + std::string(row.command);
                return fail(fmt::format("\"{}\" cannot be mapped (one of {})", target.command, list));
            }
            if (settings::trim_unicode(target.arg).empty()) return fail(target.command + " needs a name");
            break;
    }
    if (label && scalar_count(*label) > 60) return fail("a label is at most 60 characters");
    if (label) {
        std::string trimmed(settings::trim_unicode(*label));
        if (trimmed.empty()) label.reset();
        else label = std::move(trimmed);
    }
    return {};
}

json NoteSettings::serialize() const {
    return {{"enabled", enabled},
            {"to", to},
            {"device", device ? json(*device) : json(nullptr)},
            {"channel", channel ? json(*channel) : json(nullptr)},
            {"velocity", velocity},
            {"sustain", sustain},
            {"modWheel", modWheel},
            {"vibratoCents", f32_value(vibratoCents)}};
}

Result<NoteSettings> NoteSettings::from_json(const json& v) {
    if (!v.is_object()) return fail(jr::invalid_type(jr::describe_value(v), "struct NoteSettings"));
    NoteSettings n;
    if (auto r = optional_key(v, "enabled", n.enabled, read_bool); !r) return fail(r.error());
    if (auto r = optional_key(v, "to", n.to, read_text); !r) return fail(r.error());
    if (auto r = nullable_key(v, "device", [&](const json& x) -> Status {
            auto s = read_text(x);
            if (!s) return fail(s.error());
            n.device = *s;
            return {};
        });
        !r)
        return fail(r.error());
    if (auto r = nullable_key(v, "channel", [&](const json& x) -> Status {
            auto c = read_uint(x, 255, "u8");
            if (!c) return fail(c.error());
            n.channel = static_cast<std::uint8_t>(*c);
            return {};
        });
        !r)
        return fail(r.error());
    if (auto r = optional_key(v, "velocity", n.velocity, read_bool); !r) return fail(r.error());
    if (auto r = optional_key(v, "sustain", n.sustain, read_bool); !r) return fail(r.error());
    if (auto r = optional_key(v, "modWheel", n.modWheel, read_bool); !r) return fail(r.error());
    if (auto r = optional_key(v, "vibratoCents", n.vibratoCents, read_f32); !r) return fail(r.error());
    return n;
}

void NoteSettings::normalize() {
    if (to != "tune" && to != "both" && to != "harmony") to = "harmony";
    if (channel && *channel > 15) channel.reset();
    vibratoCents = std::isfinite(vibratoCents) ? std::clamp(vibratoCents, 0.0f, 100.0f) : 40.0f;
}

json MidiConfig::to_value() const {
    json maps = json::array();
    for (const auto& m : mappings) maps.push_back(m.to_value());
    return {{"version", version}, {"enabled", enabled},   {"disabledDevices", disabledDevices},
            {"mappings", maps},   {"notes", notes.serialize()}, {"nextId", nextId}};
}

Result<MidiConfig> MidiConfig::read_json_value(const json& v) {
    if (!v.is_object()) return fail(jr::invalid_type(jr::describe_value(v), "struct MidiConfig"));
    MidiConfig c;
    const auto u32 = [](const json& x) -> Result<std::uint32_t> {
        auto n = read_uint(x, 0xFFFFFFFFull, "u32");
        if (!n) return fail(n.error());
        return static_cast<std::uint32_t>(*n);
    };
    if (auto r = optional_key(v, "version", c.version, u32); !r) return fail(r.error());
    if (auto r = optional_key(v, "enabled", c.enabled, read_bool); !r) return fail(r.error());
    if (auto r = optional_key(v, "disabledDevices", c.disabledDevices, [](const json& x) -> Result<std::vector<std::string>> {
            if (!x.is_array()) return fail(jr::invalid_type(jr::describe_value(x), "a sequence"));
            std::vector<std::string> out;
            for (const auto& e : x) {
                auto s = read_text(e);
                if (!s) return fail(s.error());
                out.push_back(*s);
            }
            return out;
        });
        !r)
        return fail(r.error());
    if (auto r = optional_key(v, "mappings", c.mappings, [](const json& x) -> Result<std::vector<Mapping>> {
            if (!x.is_array()) return fail(jr::invalid_type(jr::describe_value(x), "a sequence"));
            std::vector<Mapping> out;
            for (const auto& e : x) {
                auto m = Mapping::read_json_value(e);
                if (!m) return fail(m.error());
                out.push_back(std::move(*m));
            }
            return out;
        });
        !r)
        return fail(r.error());
    if (auto r = optional_key(v, "notes", c.notes, NoteSettings::from_json); !r) return fail(r.error());
    if (auto r = optional_key(v, "nextId", c.nextId, u32); !r) return fail(r.error());
    return c;
}

void MidiConfig::normalize() {
    version = 1;
    std::vector<Mapping> kept;
    for (auto& m : mappings) {
        if (!m.validate()) continue;
        if (std::any_of(kept.begin(), kept.end(), [&](const Mapping& k) { return k.id == m.id; })) continue;
        kept.push_back(std::move(m));
    }
    if (kept.size() > kMaxMappings) kept.resize(kMaxMappings);
    mappings = std::move(kept);
    std::uint64_t highest = 0;
    for (const auto& m : mappings) highest = std::max<std::uint64_t>(highest, m.id);
    // Past the top id the counter stays at its largest value.
    const auto above = static_cast<std::uint32_t>(std::min<std::uint64_t>(highest + 1, 0xFFFFFFFFull));
    nextId = std::max(nextId, above);
    if (nextId == 0) nextId = 1;
    notes.normalize();
}

// Written by hand, every member always: its written form names them.
settings::RecordFile midi_record_file() {
    return {"midi.json", settings::written_members(MidiConfig{}.to_value())};
}

}  // namespace bnk::midi

namespace bnk::settings {
template <>
struct JsonRecord<midi::MidiConfig> {
    static midi::MidiConfig defaults() { return {}; }
    static nlohmann::json to_value(const midi::MidiConfig& c) { return c.to_value(); }
    static Result<midi::MidiConfig> read_value(const nlohmann::json& v) { return midi::MidiConfig::read_json_value(v); }
};
}  // namespace bnk::settings

namespace bnk::midi {

MidiConfig load_midi_config(const std::optional<std::filesystem::path>& path) {
    MidiConfig c = path ? settings::load_lenient<MidiConfig>(*path) : MidiConfig{};
    c.normalize();
    return c;
}

Status save_midi_config(const std::optional<std::filesystem::path>& path, const MidiConfig& config) {
    if (!path) return {};
    std::string text;
    try {
        text = config_text(config);
    } catch (const std::exception& e) {
        log::warn(kMidiLog, "midi: {}", e.what());
        return fail(e.what());
    }
    if (auto r = settings::write_json_text_atomically(*path, text); !r) {
        log::warn(kMidiLog, "midi: {}", r.error());
        return fail(r.error());
    }
    return {};
}

}  // namespace bnk::midi

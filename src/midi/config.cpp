// midi.json and the mapping records: reading, checking, repairing and writing.
#include <fmt/format.h>

#include <cmath>

#include "automation/actions.hpp"
#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "json/reader_tagged.hpp"
#include "midi/mod.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"
#include "settings_files/text.hpp"

namespace bnk::midi {

using nlohmann::json;
namespace jr = bnk::json;
using jr::Presence;

namespace {

// Each table's order is the enum's order: read_named casts the matching index to the enum and
// stored_name indexes with the enum's value. Reordering a table or inserting a name in the middle
// changes which enumerator a stored word gives, so a table and its enum have to change together.
constexpr std::string_view kCurves[] = {"linear", "log", "exp", "sCurve"};
constexpr std::string_view kSourceTypes[] = {"cc", "note", "pitchBend", "aftertouch", "program"};
constexpr std::string_view kTargetKinds[] = {"param", "action", "command"};

// Builds the error for a word outside a table, with commas between the names and "or" before the
// last. For kTargetKinds it ends in "expected one of `param`, `action` or `command`"; a table with
// a single name leaves out "one of". The rejected word goes through excerpt before it is quoted.
std::string unknown_variant(std::string_view got, std::span<const std::string_view> names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) list += i + 1 == names.size() ? " or " : ", ";
        list += fmt::format("`{}`", names[i]);
    }
    return fmt::format("unknown variant `{}`, expected {}", bnk::json::excerpt(got), names.size() == 1 ? list : "one of " + list);
}

// The match is exact, so "CC" does not read as "cc". A value that is no string and a string that
// is not in the table fail with different messages.
template <class E, const auto& Names>
Result<E> read_named(const json& v) {
    if (!v.is_string()) return fail(jr::invalid_type(jr::describe_value(v), "variant identifier"));
    const auto& name = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < std::size(Names); ++i)
        if (Names[i] == name) return static_cast<E>(i);
    return fail(unknown_variant(name, Names));
}

// The enum value must lie inside the table, since it is used directly as the index.
template <class E, const auto& Names>
std::string_view stored_name(E e) {
    return Names[static_cast<std::size_t>(e)];
}

// The codecs are templates with an unused parameter because jr::field takes its codec as a
// template name, as ShortF32 is passed below.
template <class>
using CurveCodec = jr::NameCodec<Curve, &read_named<Curve, kCurves>, &stored_name<Curve, kCurves>>;
template <class>
using SourceTypeCodec =
    jr::NameCodec<Source::Type, &read_named<Source::Type, kSourceTypes>, &stored_name<Source::Type, kSourceTypes>>;
template <class>
using TargetKindCodec =
    jr::NameCodec<Target::Kind, &read_named<Target::Kind, kTargetKinds>, &stored_name<Target::Kind, kTargetKinds>>;
// Trigger modes use the hotkeys' own reader and names, so a mapping and a hotkey spell a mode the
// same way.
template <class>
using ModeCodec = jr::NameCodec<TriggerMode, &hotkeys::read_trigger_mode, &hotkeys::mode_name>;

// A float; the value tree keeps its shortest text (as the file and the events give it),
// where the tree writer would keep its exact value.
template <class>
struct ShortF32 : jr::Codec<float> {
    static void write(jr::Writer& w, float v) { w.f32(v); }
    static void write(jr::TreeWriter& w, float v) { w.value(jr::f32_number(v)); }
};

// These predicates tie a key to the variants that carry it: the held_field entries below name one
// each, so that "number" belongs to cc, note and program sources only, and "arg" to command
// targets only.
bool has_number(const Source& s) { return !(s.type == Source::Type::PitchBend || s.type == Source::Type::Aftertouch); }
bool is_param(const Target& t) { return t.kind == Target::Kind::Param; }
bool is_action(const Target& t) { return t.kind == Target::Kind::Action; }
bool is_command(const Target& t) { return t.kind == Target::Kind::Command; }

// Shared by the read functions below. The record reader's structured error is flattened to its
// text here, because their Result carries a plain message.
template <class R>
Result<R> read_described(const json& v) {
    auto r = jr::read_record_value(v, jr::descriptor_of<R>());
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

// Counts code points by skipping UTF-8 continuation bytes, which have the form 10xxxxxx. "é" is
// the bytes C3 A9 and counts as one, so a limit built on this does not punish accented text.
std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// The descriptor and its field array are function-local statics because callers get a reference
// and the descriptor refers to the array; both have to outlive the call. The other descriptors
// follow the same pattern.
const jr::RecordDesc<Source>& record_descriptor(std::type_identity<Source>) {
    static const jr::FieldDesc<Source> fields[] = {
        jr::field<&Source::type, SourceTypeCodec>("type", Presence::Required),
        jr::held_field<&Source::number, &has_number>("number"),
    };
    static const jr::RecordDesc<Source> desc{"internally tagged enum Source", "", [] { return Source{}; }, fields,
                                             jr::Forms::ObjectOnly};
    return desc;
}

// "kind" decides which of the other keys apply: a path for a parameter, an action string for an
// action, a command with its argument for a command.
const jr::RecordDesc<Target>& record_descriptor(std::type_identity<Target>) {
    static const jr::FieldDesc<Target> fields[] = {
        jr::field<&Target::kind, TargetKindCodec>("kind", Presence::Required),
        jr::held_field<&Target::path, &is_param>("path"),
        jr::held_field<&Target::action, &is_action>("action"),
        jr::held_field<&Target::command, &is_command>("command"),
        jr::held_field<&Target::arg, &is_command>("arg"),
    };
    static const jr::RecordDesc<Target> desc{"internally tagged enum Target", "", [] { return Target{}; }, fields,
                                             jr::Forms::ObjectOnly};
    return desc;
}

// A mapping cannot exist without its id, source and target; the other keys may be left out. Range
// and content checks are not made here but in Mapping::validate.
const jr::RecordDesc<Mapping>& record_descriptor(std::type_identity<Mapping>) {
    static const jr::FieldDesc<Mapping> fields[] = {
        jr::field<&Mapping::id>("id", Presence::Required),
        jr::field<&Mapping::device>("device", Presence::Defaulted),
        jr::field<&Mapping::channel>("channel", Presence::Defaulted),
        jr::field<&Mapping::source>("source", Presence::Required),
        jr::field<&Mapping::target>("target", Presence::Required),
        jr::field<&Mapping::min, ShortF32>("min", Presence::Defaulted),
        jr::field<&Mapping::max, ShortF32>("max", Presence::Defaulted),
        jr::field<&Mapping::curve, CurveCodec>("curve", Presence::Defaulted),
        jr::field<&Mapping::invert>("invert", Presence::Defaulted),
        jr::field<&Mapping::pickup>("pickup", Presence::Defaulted),
        jr::field<&Mapping::mode, ModeCodec>("mode", Presence::Defaulted),
        jr::field<&Mapping::label>("label", Presence::Defaulted),
    };
    static const jr::RecordDesc<Mapping> desc{"struct Mapping", "", [] { return Mapping{}; }, fields,
                                              jr::Forms::ObjectOnly};
    return desc;
}

const jr::RecordDesc<NoteSettings>& record_descriptor(std::type_identity<NoteSettings>) {
    static const jr::FieldDesc<NoteSettings> fields[] = {
        jr::field<&NoteSettings::enabled>("enabled", Presence::Defaulted),
        jr::field<&NoteSettings::to>("to", Presence::Defaulted),
        jr::field<&NoteSettings::device>("device", Presence::Defaulted),
        jr::field<&NoteSettings::channel>("channel", Presence::Defaulted),
        jr::field<&NoteSettings::velocity>("velocity", Presence::Defaulted),
        jr::field<&NoteSettings::sustain>("sustain", Presence::Defaulted),
        jr::field<&NoteSettings::modWheel>("modWheel", Presence::Defaulted),
        jr::field<&NoteSettings::vibratoCents, ShortF32>("vibratoCents", Presence::Defaulted),
    };
    static const jr::RecordDesc<NoteSettings> desc{"struct NoteSettings", "", [] { return NoteSettings{}; }, fields,
                                                   jr::Forms::ObjectOnly};
    return desc;
}

// No key is required at this level, so a file that has only some of the keys can still be read.
// The keys listed here also feed midi_record_file.
const jr::RecordDesc<MidiConfig>& record_descriptor(std::type_identity<MidiConfig>) {
    static const jr::FieldDesc<MidiConfig> fields[] = {
        jr::field<&MidiConfig::version>("version", Presence::Defaulted),
        jr::field<&MidiConfig::enabled>("enabled", Presence::Defaulted),
        jr::field<&MidiConfig::disabledDevices>("disabledDevices", Presence::Defaulted),
        jr::field<&MidiConfig::mappings>("mappings", Presence::Defaulted),
        jr::field<&MidiConfig::notes>("notes", Presence::Defaulted),
        jr::field<&MidiConfig::nextId>("nextId", Presence::Defaulted),
    };
    static const jr::RecordDesc<MidiConfig> desc{"struct MidiConfig", "", [] { return MidiConfig{}; }, fields,
                                                 jr::Forms::ObjectOnly};
    return desc;
}

json f32_value(float v) { return bnk::json::f32_number(v); }

std::string_view curve_name(Curve c) { return kCurves[static_cast<int>(c)]; }

// Expects v in 0..1, and each curve keeps 0 at 0 and 1 at 1, so the ends of a mapping's range stay
// reachable. At 0.5, Log gives log10(5.5), about 0.74, and Exp gives about 0.24; the two are
// inverses of each other. SCurve gives 0.5 there but 0.156 at 0.25.
float apply_curve(Curve c, float v) {
    switch (c) {
        case Curve::Linear: return v;
        case Curve::Log: return std::log10(1.0f + 9.0f * v);
        case Curve::Exp: return (std::pow(10.0f, v) - 1.0f) / 9.0f;
        case Curve::SCurve: return v * v * (3.0f - 2.0f * v);
    }
    return v;
}

// Notes are named with 60 as C4: 60 % 12 is 0, "C", and 60 / 12 - 1 is 4. Note 0 is therefore
// "C-1". Programs are stored from 0 and shown from 1.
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

// The result points into the MIDI_COMMANDS table, so the caller does not own it; null means the
// command cannot be mapped.
const MidiCommandRow* find_midi_command(std::string_view command) {
    for (const auto& row : MIDI_COMMANDS)
        if (row.command == command) return &row;
    return nullptr;
}

json Target::to_value() const { return jr::record_tree(*this); }

Result<Target> Target::read_json_value(const json& v) { return read_described<Target>(v); }

json Mapping::to_value() const { return jr::record_tree(*this); }

Result<Mapping> Mapping::read_json_value(const json& v) { return read_described<Mapping>(v); }

// Checks a mapping and, only when every check has passed, tidies its label, so a failed call
// leaves the mapping unchanged. min may be larger than max: apply_param then runs the range
// backwards, and with 0.8 and 0.2 a full turn ends at 0.2.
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
            // The action is parsed only to see that it is valid. The mapping keeps the string, and
            // apply_action parses it again when a message arrives.
            if (auto a = automation::read_action(target.action); !a) return fail(a.error());
            break;
        case Target::Kind::Command:
            if (!find_midi_command(target.command)) {
                std::string list;
                for (const auto& row : MIDI_COMMANDS) list += (list.empty() ? "" : ", ") + std::string(row.command);
                return fail(
                    fmt::format("\"{}\" cannot be mapped (one of {})", bnk::json::excerpt(target.command), list));
            }
            if (settings::trim_unicode(target.arg).empty()) return fail(target.command + " needs a name");
            break;
    }
    // Measured before trimming, so blanks at the ends count towards the 60.
    if (label && scalar_count(*label) > 60) return fail("a label is at most 60 characters");
    // A label of blanks only becomes no label.
    if (label) {
        std::string trimmed(settings::trim_unicode(*label));
        if (trimmed.empty()) label.reset();
        else label = std::move(trimmed);
    }
    return {};
}

json NoteSettings::serialize() const { return jr::record_tree(*this); }

Result<NoteSettings> NoteSettings::from_json(const json& v) { return read_described<NoteSettings>(v); }

// Repairs in place and rejects nothing. A channel above 15 becomes unset, which route_note takes
// as any channel. The isfinite test comes first because clamp would let NaN through: NaN and
// infinity give 40, while 250 gives 100.
void NoteSettings::normalize() {
    if (to != "tune" && to != "both" && to != "harmony") to = "harmony";
    if (channel && *channel > 15) channel.reset();
    vibratoCents = std::isfinite(vibratoCents) ? std::clamp(vibratoCents, 0.0f, 100.0f) : 40.0f;
}

json MidiConfig::to_value() const { return jr::record_tree(*this); }

Result<MidiConfig> MidiConfig::read_json_value(const json& v) { return read_described<MidiConfig>(v); }

// Makes a loaded configuration consistent, whatever the file held. A bad mapping is dropped on its
// own and the rest survive. Ids must be unique because the host keeps its pickup and button memory
// by mapping id; of two equal ids the first wins.
void MidiConfig::normalize() {
    version = 1;
    std::vector<Mapping> kept;
    for (auto& m : mappings) {
        // validate also trims the label, so what is kept is already tidy.
        if (!m.validate()) continue;
        if (std::any_of(kept.begin(), kept.end(), [&](const Mapping& k) { return k.id == m.id; })) continue;
        kept.push_back(std::move(m));
    }
    // The cap comes after the bad and repeated entries are gone, so they take no places; the
    // earliest mappings stay.
    if (kept.size() > kMaxMappings) kept.resize(kMaxMappings);
    mappings = std::move(kept);
    // Held in 64 bits so that adding 1 to the largest 32-bit id cannot wrap to 0.
    std::uint64_t highest = 0;
    for (const auto& m : mappings) highest = std::max<std::uint64_t>(highest, m.id);
    // Past the top id the counter stays at its largest value.
    const auto above = static_cast<std::uint32_t>(std::min<std::uint64_t>(highest + 1, 0xFFFFFFFFull));
    // The counter is raised but not lowered, which keeps the id of a deleted mapping from being
    // handed out again. Ids 3 and 7 with a stored counter of 5 give 8; with a stored counter of 20
    // it stays 20.
    nextId = std::max(nextId, above);
    if (nextId == 0) nextId = 1;
    notes.normalize();
}

// The key list comes from the descriptor, so a field added there is known here too.
settings::RecordFile midi_record_file() {
    return {"midi.json", jr::field_keys(jr::descriptor_of<MidiConfig>())};
}

}  // namespace bnk::midi

namespace bnk::settings {
// This specialization has to stand before load_midi_config, whose load_lenient<MidiConfig> call
// uses it.
template <>
struct JsonRecord<midi::MidiConfig> {
    static midi::MidiConfig defaults() { return {}; }
    static nlohmann::json to_value(const midi::MidiConfig& c) { return c.to_value(); }
    static Result<midi::MidiConfig> read_value(const nlohmann::json& v) { return midi::MidiConfig::read_json_value(v); }
};
}  // namespace bnk::settings

namespace bnk::midi {

// Without a path the defaults are used. normalize runs in either case, so callers get unique ids
// and a usable counter.
MidiConfig load_midi_config(const std::optional<std::filesystem::path>& path) {
    MidiConfig c = path ? settings::load_lenient<MidiConfig>(*path) : MidiConfig{};
    c.normalize();
    return c;
}

// Having no path counts as success, with nothing written. Building the text can throw, and that is
// turned into a failed Status like a write error; both are logged here, so a caller need not log
// them again.
Status save_midi_config(const std::optional<std::filesystem::path>& path, const MidiConfig& config) {
    if (!path) return {};
    std::string text;
    try {
        text = jr::record_text(config, jr::Layout::Pretty, 1024);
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

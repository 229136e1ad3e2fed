/*
 * Reads and writes the hotkey file and defines the JSON form of its records. Two descriptors list
 * the fields of a binding and of the file, and the tree, the text and the list of known keys all
 * derive from them. Loading goes through the lenient settings reader, which reaches this code by
 * the JsonRecord specialization, and then drops sound bindings; saving renders the record and
 * hands it to the atomic writer. Loading never reports failure to its caller but falls back to a
 * default record, while saving returns its error.
 */
#include "hotkeys/file.hpp"

#include <nlohmann/json.hpp>

#include <functional>

#include <cstdio>

#include "log/log.hpp"
#include "json/excerpt.hpp"
#include "json/reader_tagged.hpp"
#include "json/tree.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"

namespace bnk::hotkeys {

using automation::Action;
using automation::ActionId;
using nlohmann::json;

namespace {

namespace bj = bnk::json;

// In the order of TriggerMode's values, because mode_name indexes this list and read_trigger_mode
// casts the position back.
constexpr std::string_view kModes[] = {"press", "hold", "toggle"};

// An action by its stored name, or by its position in the table (which stands for the name).
Result<Action> read_action_name(const json& v) {
    Action a;
    if (v.is_string()) {
        const auto& name = v.get_ref<const std::string&>();
        std::size_t i = 0;
        while (i < automation::kActionCount && automation::ACTION_TABLE[i].name != name) ++i;
        // The search stops at kActionCount when no row has the name, which is one past the last
        // valid id.
        if (i == automation::kActionCount) return fail("unknown variant `" + bnk::json::excerpt(name) + "`");
        a.id = static_cast<ActionId>(i);
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
               v.get<std::int64_t>() < static_cast<std::int64_t>(automation::kActionCount)) {
        // The range check above has to come before this cast, as the id is later used as a table
        // index.
        a.id = static_cast<ActionId>(v.get<std::int64_t>());
    } else {
        return fail(bj::invalid_type(bj::describe_value(v), "an action name"));
    }
    return a;
}

template <class>
using ActionCodec = bj::NameCodec<Action, &read_action_name, &action_name>;
template <class>
using ModeCodec = bj::NameCodec<TriggerMode, &read_trigger_mode, &mode_name>;

// Decides whether soundId has a meaning for this binding; the reader and the field descriptor both
// use it.
bool plays_no_sound(const Binding& b) { return b.action.id != ActionId::Sound; }

// The sound's id belongs to the action, and only a sound's binding has one; read after the
// action, which the value form reads first.
bj::ReadStatus read_sound_id(const json& v, Binding& b) {
    // For other actions the value is passed over unchecked, so a leftover soundId of the wrong
    // type does not cost the binding.
    if (plays_no_sound(b)) return {};
    const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    // The type test comes first because get would cut 7.5 down to 7. The highest id accepted is
    // 4294967295; 4294967296 gets the same error as a negative number.
    if (!whole || v.get<std::uint64_t>() > 0xFFFFFFFFull)
        return std::unexpected(bj::ReadError(bj::invalid_type(bj::describe_value(v), "u32")));
    b.action.soundId = static_cast<std::uint32_t>(v.get<std::uint64_t>());
    return {};
}

// Parses the value into a tree first so that the text form and the value form share one set of
// checks.
bj::ReadStatus read_sound_id_text(bj::TextReader& r, Binding& b) {
    auto v = bj::Codec<json>::text(r);
    if (!v) return std::unexpected(std::move(v.error()));
    return read_sound_id(*v, b);
}

template <class W>
void write_sound_id(W& w, const Binding& b) {
    w.u64(b.action.soundId);
}

}  // namespace

const bj::RecordDesc<Binding>& record_descriptor(std::type_identity<Binding>) {
    // Keep action ahead of soundId, since reading the id depends on the action already being in
    // the binding.
    static const bj::FieldDesc<Binding> fields[] = {
        bj::field<&Binding::action, ActionCodec>("action", bj::Presence::Required),
        {"soundId", bj::Presence::Required, &read_sound_id_text, &read_sound_id, &write_sound_id<bj::Writer>,
         &write_sound_id<bj::TreeWriter>, &plays_no_sound},
        bj::field<&Binding::shortcut>("shortcut", bj::Presence::Required),
        bj::field<&Binding::mode, ModeCodec>("mode", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<Binding> desc{"struct Binding", "", [] { return Binding{}; }, fields,
                                              bj::Forms::ObjectOnly};
    return desc;
}

const bj::RecordDesc<HotkeyFile>& record_descriptor(std::type_identity<HotkeyFile>) {
    static const bj::FieldDesc<HotkeyFile> fields[] = {
        bj::field<&HotkeyFile::pushToTalkEnabled>("pushToTalkEnabled", bj::Presence::Defaulted),
        bj::field<&HotkeyFile::bindings>("bindings", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<HotkeyFile> desc{"struct HotkeyFile", "", [] { return HotkeyFile{}; }, fields,
                                                 bj::Forms::ObjectOnly};
    return desc;
}

namespace {

json file_value(const HotkeyFile& f) { return bj::record_tree(f); }

// What follows a dropped binding's name: its shortcut and action as the file gives them,
// bindings[1] ("Ctrl+Alt+K", "mic.mute"). The file is parsed again only when asked.
std::function<std::string(const std::string&)> binding_detail(std::string_view text) {
    // Shared by the copies of the returned function, so the text is parsed once at most. A failed
    // parse is kept as null and not tried again. The text itself is held only as a view and must
    // outlive the function.
    auto file = std::make_shared<std::optional<json>>();
    return [text, file](const std::string& name) -> std::string {
        if (!*file)
            *file = bnk::json::parse_tree(settings::skip_byte_order_marks(text), bnk::json::kMaxNesting)
                        .value_or(json());
        const json& f = **file;
        std::size_t index = 0;
        // Takes the index from the start of the name, so "bindings[1]" gives 1 and a longer name
        // beginning that way gives the same entry. Names of other fields get no detail.
        if (!f.is_object() || std::sscanf(name.c_str(), "bindings[%zu]", &index) != 1) return {};
        const auto list = f.find("bindings");
        if (list == f.end() || !list->is_array() || index >= list->size()) return {};
        const json& e = (*list)[index];
        if (!e.is_object()) return {};
        std::vector<std::string> parts;
        // Dumping each excerpt as a JSON string adds the quotes and escapes; the replace handler
        // keeps invalid UTF-8 from throwing. If only one of the two keys holds a string, the
        // result has that one alone.
        for (const char* key : {"shortcut", "action"})
            if (auto it = e.find(key); it != e.end() && it->is_string())
                parts.push_back(json(bnk::json::excerpt(it->get_ref<const std::string&>()))
                                    .dump(-1, ' ', false, json::error_handler_t::replace));
        if (parts.empty()) return {};
        return " (" + parts[0] + (parts.size() > 1 ? ", " + parts[1] : "") + ")";
    };
}

}  // namespace

std::string_view mode_name(TriggerMode m) { return kModes[static_cast<std::size_t>(m)]; }

Result<TriggerMode> read_trigger_mode(const json& v) {
    if (!v.is_string()) return fail(bj::invalid_type(bj::describe_value(v), "variant identifier"));
    const auto& s = v.get_ref<const std::string&>();
    // The match is exact, so "Hold" is refused.
    for (std::size_t i = 0; i < 3; ++i)
        if (kModes[i] == s) return static_cast<TriggerMode>(i);
    return fail("unknown variant `" + bnk::json::excerpt(s) + "`, expected one of `press`, `hold`, `toggle`");
}

std::string_view action_name(const Action& a) { return a.name(); }

// The strict reading: the first error is returned as text and no partial record comes back.
Result<HotkeyFile> read_hotkey_file(const json& v) {
    auto r = bj::read_record_value(v, bj::descriptor_of<HotkeyFile>());
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

std::string hotkeys_text(const HotkeyFile& f) { return bj::record_text(f, bj::Layout::Pretty, 256); }

// The known keys come from the descriptor, so a field added there is included without a change
// here.
settings::RecordFile hotkeys_record_file() {
    return {"hotkeys.json", bj::field_keys(bj::descriptor_of<HotkeyFile>())};
}

}  // namespace bnk::hotkeys

namespace bnk::settings {
// A specialization must be declared before the first use that would instantiate it, so this has to
// stay above load_hotkeys_text.
template <>
struct JsonRecord<hotkeys::HotkeyFile> {
    static hotkeys::HotkeyFile defaults() { return {}; }
    static nlohmann::json to_value(const hotkeys::HotkeyFile& f) { return hotkeys::file_value(f); }
    static Result<hotkeys::HotkeyFile> read_value(const nlohmann::json& v) { return hotkeys::read_hotkey_file(v); }
    static std::string file_text(const hotkeys::HotkeyFile& f) { return hotkeys::hotkeys_text(f); }
};
}  // namespace bnk::settings

namespace bnk::hotkeys {

HotkeyFile load_hotkeys_text(const std::string& text, const std::filesystem::path& path) {
    // A binding left out names itself, so that a chord the user set up is never lost
    // without a word.
    auto read = settings::read_lenient_file<HotkeyFile>(path, text, {"hotkeys", kHotkeysLog, binding_detail(text)});
    if (!read) return {};
    HotkeyFile f = std::move(read->record);
    // The descriptor accepts sound bindings, yet none leaves this function, so a later save of the
    // returned record does not contain them.
    std::erase_if(f.bindings, [](const Binding& b) { return b.action.id == ActionId::Sound; });
    return f;
}

// A missing data folder and a file that gives no text both end in the default record.
HotkeyFile load_hotkeys_file() {
    auto dir = settings::app_data_dir();
    if (!dir) return {};
    const auto path = *dir / kHotkeysFile;
    auto text = settings::detail::read_module_file(path);
    if (!text) return {};
    return load_hotkeys_text(*text, path);
}

// Replaces the whole file with this record, so the caller must pass every binding it wants to
// keep.
Status save_hotkeys(const HotkeyFile& f) {
    auto dir = settings::app_data_dir();
    if (!dir) return fail(dir.error());
    return settings::write_json_text_atomically(*dir / kHotkeysFile, hotkeys_text(f));
}

}  // namespace bnk::hotkeys

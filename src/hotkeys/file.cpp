#include "hotkeys/file.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "log/log.hpp"
#include "json/writer.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"

namespace bnk::hotkeys {

using automation::Action;
using automation::ActionId;
using nlohmann::json;

namespace {

constexpr std::string_view kModes[] = {"press", "hold", "toggle"};

std::string kind_of(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean `" + v.dump() + "`";
        case json::value_t::string: return "string \"" + v.get<std::string>() + "\"";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + kind_of(v) + ", expected " + std::string(expected);
}

Result<Action> read_binding_action(const json& obj) {
    auto it = obj.find("action");
    if (it == obj.end()) return fail("missing field `action`");
    Action a;
    if (it->is_string()) {
        const auto& name = it->get_ref<const std::string&>();
        std::size_t i = 0;
        while (i < automation::kActionCount && automation::ACTION_TABLE[i].name != name) ++i;
        if (i == automation::kActionCount) return fail("unknown variant `" + name + "`");
        a.id = static_cast<ActionId>(i);
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
               it->get<std::int64_t>() < static_cast<std::int64_t>(automation::kActionCount)) {
        // The position in the table stands for the name.
        a.id = static_cast<ActionId>(it->get<std::int64_t>());
    } else {
        return fail(invalid_type(*it, "an action name"));
    }
    if (a.id != ActionId::Sound) return a;
    auto id = obj.find("soundId");
    if (id == obj.end()) return fail("missing field `soundId`");
    const bool whole = id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0);
    if (!whole || id->get<std::uint64_t>() > 0xFFFFFFFFull) return fail(invalid_type(*id, "u32"));
    a.soundId = static_cast<std::uint32_t>(id->get<std::uint64_t>());
    return a;
}

Result<Binding> read_binding(const json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "struct Binding"));
    Binding b;
    auto action = read_binding_action(v);
    if (!action) return fail(action.error());
    b.action = *action;
    auto sc = v.find("shortcut");
    if (sc == v.end()) return fail("missing field `shortcut`");
    if (!sc->is_string()) return fail(invalid_type(*sc, "a string"));
    b.shortcut = sc->get<std::string>();
    if (auto m = v.find("mode"); m != v.end()) {
        auto mode = read_trigger_mode(*m);
        if (!mode) return fail(mode.error());
        b.mode = *mode;
    }
    return b;
}

json file_value(const HotkeyFile& f) {
    json out = json::object();
    out["pushToTalkEnabled"] = f.pushToTalkEnabled;
    json list = json::array();
    for (const auto& b : f.bindings) {
        json e = json::object();
        e["action"] = std::string(action_name(b.action));
        if (b.action.id == ActionId::Sound) e["soundId"] = b.action.soundId;
        e["shortcut"] = b.shortcut;
        e["mode"] = std::string(mode_name(b.mode));
        list.push_back(std::move(e));
    }
    out["bindings"] = std::move(list);
    return out;
}

// The dropped names, each binding with its shortcut and action as the file gives them:
// bindings[1] ("Ctrl+Alt+K", "mic.mute").
std::string dropped_names(std::string_view text, const std::vector<std::string>& dropped) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const json file = json::parse(text, nullptr, false);
    const json* list = nullptr;
    if (file.is_object())
        if (auto it = file.find("bindings"); it != file.end() && it->is_array()) list = &*it;
    std::string out;
    for (const std::string& name : dropped) {
        if (!out.empty()) out += ", ";
        out += name;
        std::size_t index = 0;
        if (!list || std::sscanf(name.c_str(), "bindings[%zu]", &index) != 1 || index >= list->size()) continue;
        const json& e = (*list)[index];
        if (!e.is_object()) continue;
        std::vector<std::string> parts;
        for (const char* key : {"shortcut", "action"})
            if (auto it = e.find(key); it != e.end() && it->is_string())
                parts.push_back(it->dump(-1, ' ', false, json::error_handler_t::replace));
        if (parts.empty()) continue;
        out += " (" + parts[0] + (parts.size() > 1 ? ", " + parts[1] : "") + ")";
    }
    return out;
}

}  // namespace

std::string_view mode_name(TriggerMode m) { return kModes[static_cast<std::size_t>(m)]; }

Result<TriggerMode> read_trigger_mode(const json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "variant identifier"));
    const auto& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < 3; ++i)
        if (kModes[i] == s) return static_cast<TriggerMode>(i);
    return fail("unknown variant `" + s + "`, expected one of `press`, `hold`, `toggle`");
}

std::string_view action_name(const Action& a) { return a.name(); }

Result<HotkeyFile> read_hotkey_file(const json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "struct HotkeyFile"));
    HotkeyFile f;
    if (auto p = v.find("pushToTalkEnabled"); p != v.end()) {
        if (!p->is_boolean()) return fail(invalid_type(*p, "a boolean"));
        f.pushToTalkEnabled = p->get<bool>();
    }
    if (auto list = v.find("bindings"); list != v.end()) {
        if (!list->is_array()) return fail(invalid_type(*list, "a sequence"));
        for (const auto& e : *list) {
            auto b = read_binding(e);
            if (!b) return fail(b.error());
            f.bindings.push_back(std::move(*b));
        }
    }
    return f;
}

std::string hotkeys_text(const HotkeyFile& f) {
    bnk::json::Writer w(bnk::json::Layout::Pretty, 256);
    w.begin_object();
    w.key("pushToTalkEnabled").boolean(f.pushToTalkEnabled);
    w.key("bindings").begin_array();
    for (const auto& b : f.bindings) {
        w.begin_object();
        w.key("action").str(action_name(b.action));
        if (b.action.id == ActionId::Sound) w.key("soundId").u64(b.action.soundId);
        w.key("shortcut").str(b.shortcut);
        w.key("mode").str(mode_name(b.mode));
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

// Written by hand, every member always: its written form names them.
settings::RecordFile hotkeys_record_file() {
    return {"hotkeys.json", settings::written_members(file_value(HotkeyFile{}))};
}

}  // namespace bnk::hotkeys

namespace bnk::settings {
template <>
struct JsonRecord<hotkeys::HotkeyFile> {
    static hotkeys::HotkeyFile defaults() { return {}; }
    static nlohmann::json to_value(const hotkeys::HotkeyFile& f) { return hotkeys::file_value(f); }
    static Result<hotkeys::HotkeyFile> read_value(const nlohmann::json& v) { return hotkeys::read_hotkey_file(v); }
};
}  // namespace bnk::settings

namespace bnk::hotkeys {

HotkeyFile load_hotkeys_text(const std::string& text, const std::filesystem::path& path) {
    auto read = settings::read_lenient<HotkeyFile>(text);
    if (!read) {
        log::warn(kHotkeysLog, "hotkeys: ignoring unreadable {}: {}{}", settings::path_text(path), read.error(),
                  settings::keep_unusable_file(path));
        return {};
    }
    // A binding left out names itself, so that a chord the user set up is never lost
    // without a word.
    if (!read->dropped.empty()) {
        log::warn(kHotkeysLog, "hotkeys: dropped unreadable entries in {}: {}{}", settings::path_text(path),
                  dropped_names(text, read->dropped), settings::keep_unusable_file(path));
    }
    settings::keep_unknown_entries(path, read->unknown);
    HotkeyFile f = std::move(read->record);
    std::erase_if(f.bindings, [](const Binding& b) { return b.action.id == ActionId::Sound; });
    return f;
}

HotkeyFile load_hotkeys_file() {
    auto dir = settings::app_data_dir();
    if (!dir) return {};
    const auto path = *dir / kHotkeysFile;
    auto text = settings::detail::read_module_file(path);
    if (!text) return {};
    return load_hotkeys_text(*text, path);
}

Status save_hotkeys(const HotkeyFile& f) {
    auto dir = settings::app_data_dir();
    if (!dir) return fail(dir.error());
    return settings::write_json_text_atomically(*dir / kHotkeysFile, hotkeys_text(f));
}

}  // namespace bnk::hotkeys

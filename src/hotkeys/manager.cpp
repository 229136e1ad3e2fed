#include "hotkeys/manager.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "hotkeys/catalogue.hpp"
#include "json/excerpt.hpp"
#include "json/writer.hpp"
#include "platform/platform.hpp"
#include "settings_files/text.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "soundboard/library.hpp"
#include "soundboard/mod.hpp"

namespace bnk::hotkeys {

using automation::Action;
using automation::ActionId;
using automation::ActionKind;

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void write_action(json::Writer& w, const Action& a) {
    w.key("action").str(a.name());
    if (a.id == ActionId::Sound) w.key("soundId").u64(a.soundId);
}

// Tracked actions tell the page when their key goes down and up.
bool held_tracked(const Action& a, TriggerMode mode) {
    const ActionKind k = a.kind();
    if (mode == TriggerMode::Press) return k == ActionKind::Hold;
    if (mode == TriggerMode::Hold) return k == ActionKind::Hold || k == ActionKind::Toggle;
    return false;
}

struct Cell {
    std::mutex m;
    std::weak_ptr<HotkeyManager> manager;
};
Cell& cell() {
    static Cell c;
    return c;
}

}  // namespace

std::string shortcut_text(const platform::Accelerator& keys) {
    std::string out;
    if (keys.ctrl) out += "Ctrl+";
    if (keys.shift) out += "Shift+";
    if (keys.alt) out += "Alt+";
    if (keys.super) out += "Win+";
    return out + keys.key;
}

// Bytes; the longest chord of real key names is a few dozen.
constexpr std::size_t kLongestShortcut = 256;

Result<Chord> parse_shortcut(std::string_view text) {
    const std::string_view trimmed = settings::trim_unicode(text);
    if (trimmed.empty()) return fail("Empty shortcut");
    // No chord of keys is anywhere near this long: refused before its pieces are looked at.
    if (trimmed.size() > kLongestShortcut)
        return fail(fmt::format("\"{}\" is not a valid shortcut: it is too long", bnk::json::excerpt(trimmed)));
    std::string joined;
    std::size_t start = 0;
    for (;;) {
        const auto plus = trimmed.find('+', start);
        std::string piece = lower_ascii(settings::trim_unicode(
            trimmed.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
        if (piece == "win" || piece == "windows" || piece == "meta" || piece == "cmd") piece = "super";
        joined += piece;
        if (plus == std::string_view::npos) break;
        joined += '+';
        start = plus + 1;
    }
    auto keys = platform::parse_accelerator(joined);
    if (!keys) return fail(fmt::format("\"{}\" is not a valid shortcut: {}", bnk::json::excerpt(text), keys.error()));
    return Chord{*keys, shortcut_text(*keys)};
}

HotkeyManager::HotkeyManager(std::weak_ptr<shell::App> app, std::shared_ptr<engine::EngineShared> engine,
                             std::shared_ptr<soundboard::SoundboardState> soundboard, HotkeyFile file)
    : app_(std::move(app)), engine_(std::move(engine)), soundboard_(std::move(soundboard)), file_(std::move(file)) {}

void HotkeyManager::set_self(std::weak_ptr<HotkeyManager> self) {
    std::lock_guard g(self_m_);
    self_ = std::move(self);
}

platform::GlobalShortcuts& HotkeyManager::facility() { return engine_->platform().shortcuts(); }

bool HotkeyManager::push_to_talk_enabled() {
    std::lock_guard g(m_);
    return file_.pushToTalkEnabled;
}

HotkeyFile HotkeyManager::file() {
    std::lock_guard g(m_);
    return file_;
}

TriggerMode HotkeyManager::mode_locked(const Action& action) const {
    for (const auto& b : file_.bindings)
        if (b.action.id == action.id) return b.mode;
    return TriggerMode::Press;
}

automation::ActionContext HotkeyManager::context(bool pushToTalk) const {
    return automation::ActionContext{engine_, soundboard_, pushToTalk, true};
}

Status HotkeyManager::facility_register(const Chord& chord) {
    std::weak_ptr<HotkeyManager> weak;
    {
        std::lock_guard g(self_m_);
        weak = self_;
    }
    return facility().register_shortcut(platform::accelerator_text(chord.keys), [weak, id = chord.text](bool pressed) {
        if (auto m = weak.lock()) m->handle_shortcut_event(id, pressed);
    });
}

namespace {

// The chord of a text for one action, refused when reserved or owned by another action.
Result<Chord> checked_chord(std::mutex& m, const std::map<std::string, Action>& owners, const Action& action,
                            std::string_view text) {
    auto chord = parse_shortcut(text);
    if (!chord) return fail(chord.error());
    if (chord->text == kReservedShortcut)
        return fail(fmt::format("{} is reserved for the microphone mute", kReservedShortcut));
    std::lock_guard g(m);
    if (auto it = owners.find(chord->text); it != owners.end() && !(it->second == action))
        return fail(fmt::format("{} is already used by \"{}\"", chord->text, action_label(it->second)));
    return chord;
}

}  // namespace

Result<std::string> HotkeyManager::register_binding(const Action& action, std::string_view text) {
    std::lock_guard reg(register_m_);
    auto chord = checked_chord(m_, owners_, action, text);
    if (!chord) return fail(chord.error());
    std::optional<std::string> error;
    if (auto s = facility_register(*chord); !s) {
        error = fmt::format("The system refused {}: {}", chord->text, s.error());
        log::warn(kHotkeysLog, "hotkeys: {}", *error);
    }
    std::lock_guard g(m_);
    owners_[chord->text] = action;
    registrations_[action] = HotkeyRegistration{chord->text, error, *chord};
    return chord->text;
}

Result<std::string> HotkeyManager::register_action(const Action& action, std::optional<std::string> shortcut) {
    const bool sound = action.id == ActionId::Sound;
    {
        std::unique_lock reg(register_m_);
        std::optional<Chord> chord;
        if (shortcut && !settings::trim_unicode(*shortcut).empty()) {
            // Everything that can refuse the new chord is asked before the old one goes.
            auto c = checked_chord(m_, owners_, action, settings::trim_unicode(*shortcut));
            if (!c) return fail(c.error());
            chord = std::move(*c);
            if (sound) {
                if (!soundboard_) return fail(fmt::format("No sound with id {}", action.soundId));
                std::lock_guard g(soundboard_->library.m);
                const auto& list = soundboard_->library.lib.sounds;
                if (std::none_of(list.begin(), list.end(), [&](const auto& s) { return s.id == action.soundId; }))
                    return fail(fmt::format("No sound with id {}", action.soundId));
            }
        }

        std::optional<HotkeyRegistration> old;
        {
            std::lock_guard g(m_);
            if (auto it = registrations_.find(action); it != registrations_.end()) {
                old = std::move(it->second);
                registrations_.erase(it);
                owners_.erase(old->chord.text);
            }
            held_.erase(action);
        }
        if (old && !old->error) facility().unregister_shortcut(platform::accelerator_text(old->chord.keys));
        if (chord) {
            std::optional<std::string> error;
            if (auto s = facility_register(*chord); !s) {
                error = fmt::format("The system refused {}: {}", chord->text, s.error());
                log::warn(kHotkeysLog, "hotkeys: {}", *error);
            }
            std::lock_guard g(m_);
            owners_[chord->text] = action;
            registrations_[action] = HotkeyRegistration{chord->text, error, *chord};
        }
        reg.unlock();

        const std::optional<std::string> stored = chord ? std::optional<std::string>(chord->text) : std::nullopt;
        if (sound) {
            if (!soundboard_) return fail(fmt::format("No sound with id {}", action.soundId));
            auto& L = soundboard_->library;
            std::lock_guard g(L.m);
            auto it = std::find_if(L.lib.sounds.begin(), L.lib.sounds.end(),
                                   [&](const auto& s) { return s.id == action.soundId; });
            if (it == L.lib.sounds.end()) return fail(fmt::format("No sound with id {}", action.soundId));
            it->hotkey = stored;
            auto folder = L.need_folder();
            if (!folder) return fail(folder.error());
            if (auto s = soundboard::SoundLibrary::save(*folder, L.lib); !s) return fail(s.error());
        } else {
            std::lock_guard g(m_);
            const TriggerMode mode = mode_locked(action);
            std::erase_if(file_.bindings, [&](const Binding& b) { return b.action.id == action.id; });
            if (stored) file_.bindings.push_back(Binding{action, *stored, mode});
            if (auto s = save_hotkeys(file_); !s) return fail(s.error());
        }
    }
    emit_hotkeys_changed();
    return snapshot_state();
}

Result<std::string> HotkeyManager::register_hotkeys(const nlohmann::json& value, std::optional<std::string> shortcut) {
    auto action = automation::read_action(value);
    if (!action) return fail(shell::invalid_arg_text("action", "hotkey_set", action.error()));
    return register_action(*action, std::move(shortcut));
}

Result<std::string> HotkeyManager::set_mode(const Action& action, TriggerMode mode) {
    if (action.id == ActionId::Sound)
        return fail("A sound's hotkey plays the sound its own way (set on the Soundboard page)");
    {
        std::lock_guard g(m_);
        auto it = std::find_if(file_.bindings.begin(), file_.bindings.end(),
                               [&](const Binding& b) { return b.action.id == action.id; });
        if (it == file_.bindings.end())
            return fail(fmt::format("\"{}\" has no hotkey yet; set one first", action_label(action)));
        it->mode = mode;
        held_.erase(Action{action.id, 0});
        if (auto s = save_hotkeys(file_); !s) return fail(s.error());
    }
    emit_hotkeys_changed();
    return snapshot_state();
}

Result<bool> HotkeyManager::set_push_to_talk(bool enabled) {
    {
        std::lock_guard g(m_);
        file_.pushToTalkEnabled = enabled;
        if (auto s = save_hotkeys(file_); !s) return fail(s.error());
    }
    std::lock_guard g(m_);
    auto it = held_.find(Action{ActionId::PushToTalk, 0});
    return it != held_.end() && it->second;
}

std::string HotkeyManager::snapshot_state() {
    std::lock_guard g(m_);
    json::Writer w;
    w.begin_object();
    w.key("pushToTalkEnabled").boolean(file_.pushToTalkEnabled);
    w.key("bindings").begin_array();
    auto row = [&](const Action& a, TriggerMode mode) {
        const HotkeyRegistration* r = nullptr;
        if (auto it = registrations_.find(a); it != registrations_.end()) r = &it->second;
        const auto h = held_.find(a);
        w.begin_object();
        write_action(w, a);
        w.key("label").str(action_label(a));
        w.key("shortcut");
        r ? (void)w.str(r->text) : (void)w.null();
        w.key("registered").boolean(r && !r->error);
        w.key("error").opt_str(r ? r->error : std::nullopt);
        w.key("held").boolean(h != held_.end() && h->second);
        w.key("mode").str(mode_name(mode));
        w.end_object();
    };
    for (std::size_t i = 0; i + 1 < automation::kActionCount; ++i) {
        const Action a{static_cast<ActionId>(i), 0};
        row(a, mode_locked(a));
    }
    // The map orders sounds by id already.
    for (const auto& [a, r] : registrations_)
        if (a.id == ActionId::Sound) row(a, TriggerMode::Press);
    w.end_array();
    w.key("reserved").begin_array().begin_object();
    w.key("label").str(kReservedLabel).key("shortcut").str(kReservedShortcut);
    w.end_object().end_array();
    w.key("mouseSupported").boolean(false);
    w.end_object();
    return w.take();
}

void HotkeyManager::emit_hotkeys_changed() {
    auto app = app_.lock();
    if (!app) return;
    app->emit("hotkeys:changed", snapshot_state());
}

void HotkeyManager::handle_shortcut_event(const std::string& chord, bool pressed) {
    Action owner;
    TriggerMode mode = TriggerMode::Press;
    {
        std::lock_guard g(m_);
        auto it = owners_.find(chord);
        if (it == owners_.end()) return;
        owner = it->second;
        if (owner.id != ActionId::Sound) mode = mode_locked(owner);
    }
    if (held_tracked(owner, mode)) {
        std::optional<bool> before;
        {
            std::lock_guard g(m_);
            if (auto it = held_.find(owner); it != held_.end()) before = it->second;
            held_[owner] = pressed;
        }
        // A second press without a release (or the reverse) changes nothing.
        if (before && *before == pressed) return;
        if (auto app = app_.lock()) {
            json::Writer w;
            w.begin_object();
            write_action(w, owner);
            w.key("held").boolean(pressed);
            w.end_object();
            app->emit("hotkeys:held", w.take());
        }
    } else if (!pressed) {
        return;
    }
    const bool ptt = push_to_talk_enabled();
    if (auto s = run_hotkey_action(context(ptt), owner, pressed, mode); !s)
        log::warn(kHotkeysLog, "hotkey {}: {}", action_label(owner), s.error());
}

std::shared_ptr<HotkeyManager> published_hotkeys() {
    std::lock_guard g(cell().m);
    return cell().manager.lock();
}

bool push_to_talk_enabled() {
    auto m = published_hotkeys();
    return m && m->push_to_talk_enabled();
}

void start_hotkeys(shell::App& app) {
    auto engine = app.try_state<engine::EngineShared>();
    if (!engine) {
        log::warn(kHotkeysLog, "hotkeys: not started: the mic engine is not available in this process");
        return;
    }
    auto sounds = app.try_state<soundboard::SoundboardState>();
    auto manager = std::make_shared<HotkeyManager>(app.weak_from_this(), engine, sounds, load_hotkeys_file());
    manager->set_self(manager);

    for (const auto& b : manager->file().bindings)
        if (auto r = manager->register_binding(b.action, b.shortcut); !r) log::warn(kHotkeysLog, "hotkeys: {}", r.error());
    if (sounds) {
        std::vector<soundboard::Sound> list;
        {
            std::lock_guard g(sounds->library.m);
            list = sounds->library.lib.sounds;
        }
        for (const auto& s : list) {
            if (!s.hotkey) continue;
            if (auto r = manager->register_binding(Action{ActionId::Sound, s.id}, *s.hotkey); !r)
                log::warn(kHotkeysLog, "hotkeys: sound {}: {}", s.id, r.error());
        }
    }
    if (manager->push_to_talk_enabled()) (void)engine::set_engine_param(*engine, "muted", nlohmann::json(true), false);

    {
        std::lock_guard g(cell().m);
        // An earlier manager that still lives keeps the cell.
        if (cell().manager.expired()) cell().manager = manager;
    }
    app.manage<HotkeyManager>(manager);
    app.manage<shell::HotkeyControl>(manager);
    if (sounds) {
        std::weak_ptr<HotkeyManager> weak = manager;
        std::lock_guard g(sounds->hotkeys_m);
        sounds->register_hotkey = [weak](std::uint32_t id, std::optional<std::string> shortcut) -> Status {
            auto m = weak.lock();
            if (!m) return fail(std::string(soundboard::kHotkeysNotAvailable));
            auto r = m->register_action(Action{ActionId::Sound, id}, std::move(shortcut));
            if (!r) return fail(r.error());
            return {};
        };
    }
}

}  // namespace bnk::hotkeys

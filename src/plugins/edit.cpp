// Rack editing: every operation changes the configuration under its lock, saves
// plugins.json, then makes the running rack follow (the rack load, or only the
// real-time settings for what the main program carries out itself).
#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/output/hpcal.hpp"
#include "plugins/mod.hpp"
#include "plugins/session.hpp"
#include "plugins/state.hpp"

#include <fmt/format.h>

#include <cmath>

namespace bnk::plugins {

namespace {

using engine::output::ascii_iequal;

std::string no_slot(std::uint32_t key) { return fmt::format("No plugin in slot {}", key); }

// Call with config_m held. 0 is not handed out, because normalisation reads it as no key; nextKey
// 7 returns 7 and leaves 8.
std::uint32_t next_key(PluginsConfig& c) {
    const std::uint32_t key = c.nextKey == 0 ? 1 : c.nextKey;
    c.nextKey = key + 1;
    return key;
}

// The pointer leads into rack.slots, so it is good only while config_m is held and the list is not
// changed.
Slot* find_slot(Rack& rack, std::uint32_t key) {
    for (auto& s : rack.slots)
        if (s.key == key) return &s;
    return nullptr;
}

std::string blocklisted_text(std::string_view name) {
    return fmt::format("{} is on the blocklist; retry it under Plugins \u203a Blocklist first", name);
}

}  // namespace

Status PluginManager::remove_slot(std::size_t index, std::uint32_t key) {
    {
        std::lock_guard g(config_m);
        auto& slots = config.racks.at(index).slots;
        // A key that matches nothing returns before the save, so neither the file nor the host is
        // touched.
        if (std::erase_if(slots, [&](const Slot& s) { return s.key == key; }) == 0) return fail(no_slot(key));
    }
    {
        std::lock_guard g(rack(index).state_m);
        // state_m is taken after config_m is released; the operations here do not nest the two.
        rack(index).crash_history.erase(key);
    }
    save_plugins_config(*this);
    return PluginHostSession::start_and_load(*this, index);
}

Status PluginManager::move_slot(std::size_t index, std::uint32_t key, std::uint64_t to) {
    {
        std::lock_guard g(config_m);
        auto& slots = config.racks.at(index).slots;
        auto it = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.key == key; });
        if (it == slots.end()) return fail(no_slot(key));
        Slot moving = std::move(*it);
        slots.erase(it);
        // The target counts positions in the list without the moved slot: in A, B, C, moving A to
        // 1 leaves B, C and gives B, A, C. Anything past the end, such as 9, goes last. The
        // comparison is made before the cast, so a large 64-bit value is not cut short.
        const std::size_t at = to > slots.size() ? slots.size() : static_cast<std::size_t>(to);
        slots.insert(slots.begin() + static_cast<std::ptrdiff_t>(at), std::move(moving));
    }
    save_plugins_config(*this);
    return PluginHostSession::start_and_load(*this, index);
}

Result<std::uint32_t> PluginManager::add_slot(std::size_t index, const std::string& uid,
                                              const std::optional<std::string>& path,
                                              std::optional<std::uint64_t> at) {
    std::optional<ScannedClass> chosen;
    {
        std::lock_guard g(cache_m);
        for (auto& c : build_catalog(cache.entries)) {
            // uid may hold a class's uid or its name, the name compared without regard to ASCII
            // case. The first match in catalogue order wins; a given path narrows the choice to
            // one file.
            if (c.uid != uid && !ascii_iequal(c.name, uid)) continue;
            // Paths are told apart exactly: on this system two spellings are two files.
            if (path && c.path != *path) continue;
            chosen = std::move(c);
            break;
        }
    }
    if (!chosen) return fail(fmt::format("No scanned plugin \"{}\"; scan for plugins first", bnk::json::excerpt(uid)));
    std::uint32_t key = 0;
    {
        std::lock_guard g(config_m);
        Rack& r = config.racks.at(index);
        if (r.slots.size() >= kMaxSlots) return fail(fmt::format("A rack holds at most {} plugins", kMaxSlots));
        for (const auto& b : config.blocklist)
            if (b.path == chosen->path) return fail(blocklisted_text(chosen->name));
        // The key is drawn after the last check, so a refused call uses none up.
        key = next_key(config);
        Slot s;
        s.key = key;
        s.kind = chosen->kind;
        s.path = chosen->path;
        s.uid = chosen->uid;
        s.name = chosen->name;
        s.vendor = chosen->vendor;
        // With three slots, 0 to 3 insert at that place (3 is the end), while 4 or no index
        // appends.
        if (at && *at <= r.slots.size()) r.slots.insert(r.slots.begin() + static_cast<std::ptrdiff_t>(*at), std::move(s));
        else r.slots.push_back(std::move(s));
    }
    save_plugins_config(*this);
    // The slot is stored and saved by now and stays so when the host cannot be started; the caller
    // then gets the error in place of the key.
    if (auto s = PluginHostSession::start_and_load(*this, index); !s) return fail(s.error());
    return key;
}

Result<bool> PluginManager::set_bypass(std::size_t index, std::optional<std::uint32_t> key, BypassRequest request) {
    auto next = [request](bool now) { return request == BypassRequest::Toggle ? !now : request == BypassRequest::On; };
    bool value = false;
    {
        std::lock_guard g(config_m);
        Rack& r = config.racks.at(index);
        if (key) {
            Slot* s = find_slot(r, *key);
            if (!s) return fail(no_slot(*key));
            value = s->bypass = next(s->bypass);
        } else {
            value = r.bypass = next(r.bypass);
        }
    }
    save_plugins_config(*this);
    if (key) {
        if (auto s = PluginHostSession::start_and_load(*this, index); !s) return fail(s.error());
        return value;
    }
    // The whole rack: the audio side carries it out; the host keeps its plug-ins.
    RackRuntime& r = rack(index);
    {
        std::lock_guard g(r.state_m);
        bool any_loaded = false;
        for (const auto& [k, rep] : r.load_reports) any_loaded = any_loaded || rep.ok;
        // The flag is raised only if the rack is not bypassed, at least one load report is ok and
        // shared->loaded is set. Switching bypass off on a rack without reports therefore still
        // stores 0.
        const bool engage = !value && any_loaded && r.shared->loaded.load();
        r.mapping->u32(host::layout::kRackInUseOff).store(engage ? 1 : 0);
    }
    refresh_latency_table(*this);
    emit_plugins_state(*this);
    return value;
}

Status PluginManager::configure_rack(std::size_t index, std::optional<std::uint32_t> key,
                                     const std::optional<std::string>& fold, const std::optional<std::string>& mode,
                                     std::optional<float> budget_ms) {
    // Every argument is checked before any is written, so a refused call changes nothing.
    if (fold && key && *fold != "sum" && *fold != "left")
        return fail(fmt::format("fold is sum or left, not \"{}\"", bnk::json::excerpt(*fold)));
    if (mode && *mode != "same" && *mode != "next")
        return fail(fmt::format("mode is same or next, not \"{}\"", bnk::json::excerpt(*mode)));
    // The limits are those of normalize_plugins_config, but a value outside them is refused, not
    // clamped: 6 fails here and would become 5 there.
    if (budget_ms && !(std::isfinite(*budget_ms) && *budget_ms >= 0.5f && *budget_ms <= 5.0f))
        return fail("the wait budget is 0.5..5 ms");
    {
        std::lock_guard g(config_m);
        Rack& r = config.racks.at(index);
        if (fold && key) {
            Slot* s = find_slot(r, *key);
            if (!s) return fail(no_slot(*key));
            s->fold = *fold;
        }
        if (mode) r.mode = *mode;
        if (budget_ms) r.budgetMs = *budget_ms;
    }
    save_plugins_config(*this);
    {
        std::lock_guard g(config_m);
        // The rack is read from the configuration again, under the lock, so an edit that came in
        // during the save is included in the settings applied.
        apply_rack_settings(*rack(index).shared, config.racks.at(index));
    }
    if (fold) {
        // mode and budget have been applied by the step above; a new fold needs the rack loaded
        // again.
        if (auto s = PluginHostSession::start_and_load(*this, index); !s) return s;
    }
    refresh_latency_table(*this);
    emit_plugins_state(*this);
    return {};
}

Status PluginManager::retry_slot(std::size_t index, std::uint32_t key) {
    std::optional<Slot> copy;
    {
        std::lock_guard g(config_m);
        Slot* s = find_slot(config.racks.at(index), key);
        if (!s) return fail(no_slot(key));
        // Copied because stored_slot_refusal takes config_m itself, so the lock has to be released
        // before that call.
        copy = *s;
    }
    // A slot held back because it may not load stays held back until it may.
    if (auto refused = stored_slot_refusal(*copy)) return fail(*refused);
    {
        std::lock_guard g(config_m);
        // Looked up again, as the slot may have been removed while the lock was free.
        if (Slot* s = find_slot(config.racks.at(index), key)) s->disabled.reset();
    }
    {
        RackRuntime& r = rack(index);
        std::lock_guard g(r.state_m);
        // The slot's crash record and the rack's restart counters are reset together, so the load
        // below starts from zero with gave_up unset.
        r.crash_history.erase(key);
        r.restart_attempts = 0;
        r.crashes_in_row = 0;
        r.gave_up = false;
        r.restart_at.reset();
    }
    save_plugins_config(*this);
    return PluginHostSession::start_and_load(*this, index);
}

// Returns why the slot may not load, or nullopt if it may. It takes cache_m and config_m in turn,
// so call it with neither held.
std::optional<std::string> PluginManager::stored_slot_refusal(const Slot& slot) {
    const std::string_view name = slot.name.empty() ? std::string_view(slot.uid) : std::string_view(slot.name);
    bool catalogued = false;
    {
        std::lock_guard g(cache_m);
        for (const auto& e : cache.entries) {
            // A file whose scan ended in an error does not count, even if classes are listed for
            // it. The match below is exact on kind, path and uid.
            if (e.error) continue;
            for (const auto& c : e.classes)
                if (c.kind == slot.kind && c.path == slot.path && c.uid == slot.uid) catalogued = true;
        }
    }
    if (!catalogued) return fmt::format("{} is not among the scanned plugins; scan for plugins, then retry it", name);
    std::lock_guard g(config_m);
    for (const auto& b : config.blocklist)
        if (b.path == slot.path) return blocklisted_text(name);
    return std::nullopt;
}

// This text is also the mark of a quarantined slot: is_quarantine_reason compares against it word
// for word. After a change to the wording or to kQuarantineAfter, reasons stored earlier are no
// longer recognised.
std::string quarantine_text() {
    return fmt::format("Crashed {} times in 10 minutes, so it is bypassed. Retry to load it again.", kQuarantineAfter);
}

bool is_quarantine_reason(const std::optional<std::string>& reason) { return reason && *reason == quarantine_text(); }

std::string gave_up_text(std::uint64_t times) {
    return fmt::format("The plug-in host crashed {} times in a row, so Brannock stopped restarting it.", times);
}

std::string gave_up_rack_text(std::uint64_t times) { return gave_up_text(times) + " Retry to start it again."; }

Status PluginManager::replace_rack_slots(std::size_t index, const std::vector<Slot>& given, std::optional<bool> bypass,
                                         RackLoad load) {
    // Racks::at would take any index past 1 as the speakers, so the range is checked here.
    if (index >= kRacks) return fail(fmt::format("No rack {}", index));
    // A stored set may name any file: only catalogued, non-blocklisted plug-ins load. A
    // quarantined one stays held back until it is retried, whether the set kept it so or
    // the rack holds it so now.
    std::vector<Slot> slots;
    for (std::size_t i = 0; i < given.size() && i < kMaxSlots; ++i) {
        Slot s = given[i];
        // Read before the next line overwrites disabled. The refusal is worked out afresh, so an
        // old reason that no longer applies is dropped, and only a quarantine is carried over.
        const bool quarantined = is_quarantine_reason(s.disabled);
        s.disabled = stored_slot_refusal(s);
        if (!s.disabled && quarantined) s.disabled = quarantine_text();
        slots.push_back(std::move(s));
    }
    {
        std::lock_guard g(config_m);
        for (auto& s : slots) {
            // The given keys are ignored, so they cannot clash with keys in other racks. The loop
            // also compares with the rack's present slots, which is why those are replaced only
            // after it.
            s.key = next_key(config);
            if (s.disabled) continue;
            for (const auto& now : config.racks.at(index).slots)
                if (is_quarantine_reason(now.disabled) && now.kind == s.kind && now.path == s.path && now.uid == s.uid)
                    s.disabled = now.disabled;
        }
        Rack& r = config.racks.at(index);
        r.slots = std::move(slots);
        if (bypass) r.bypass = *bypass;
    }
    save_plugins_config(*this);
    {
        std::lock_guard g(rack(index).state_m);
        // The reports belong to the slots just replaced; left in place, they could make set_bypass
        // count a plug-in as loaded.
        rack(index).load_reports.clear();
    }
    if (load == RackLoad::Wait) return PluginHostSession::start_and_load(*this, index);
    // The thread is detached, so it keeps the manager alive through self. Its failure is only
    // logged, since this call returns without waiting for it.
    auto self = shared_from_this();
    try {
        crash::start_thread("bnk-plug-start", [self, index] {
            if (auto s = PluginHostSession::start_and_load(*self, index); !s)
                log::warn(kPluginsLog, "plugins: {} host: {}", kRackNames[index], s.error());
        }).detach();
    } catch (...) {
        // Supervision starts the rack on its next tick.
    }
    emit_plugins_state(*this);
    return {};
}

Result<std::shared_ptr<PluginHostSession>> PluginManager::running_host(std::size_t index) {
    RackRuntime& r = rack(index);
    std::lock_guard g(r.session_m);
    if (!r.session) return fail("The plugin host for this rack is not running");
    // The shared_ptr is copied under session_m, so the caller's session stays alive even if the
    // rack drops its own afterwards.
    return r.session;
}

Status replace_rack_slots(PluginManager& m, std::size_t rack, const std::vector<Slot>& slots,
                          std::optional<bool> bypass) {
    return m.replace_rack_slots(rack, slots, bypass, RackLoad::Background);
}

void check_stored_racks(PluginManager& m) {
    bool changed = false;
    for (std::size_t i = 0; i < kRacks; ++i) {
        std::vector<Slot> copy;
        {
            std::lock_guard g(m.config_m);
            copy = m.config.racks.at(i).slots;
        }
        for (const auto& s : copy) {
            // A slot that is already held back keeps its reason, and so a quarantine is not
            // overwritten by another text.
            if (s.disabled) continue;
            auto refused = m.stored_slot_refusal(s);
            if (!refused) continue;
            std::lock_guard g(m.config_m);
            // Found again by key, because the list may have changed since the copy was made; a
            // slot gone by then is passed over.
            for (auto& t : m.config.racks.at(i).slots)
                if (t.key == s.key) t.disabled = *refused;
            changed = true;
        }
    }
    if (changed) save_plugins_config(m);
}

}  // namespace bnk::plugins

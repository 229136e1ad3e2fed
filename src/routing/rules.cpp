// The remembered per-executable choices and routing an application's processes.
#include <fmt/format.h>

#include <algorithm>

#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "json/writer.hpp"
#include "mixer/audio.hpp"
#include "mixer/files.hpp"
#include "mixer/text.hpp"
#include "platform/audio.hpp"
#include "routing/mod.hpp"
#include "soundboard/library.hpp"

namespace bnk::routing {

using platform::Flow;

namespace {

// Gives one spelling for a name however it was typed: " Game.EXE " becomes "game.exe".
std::string rule_key(std::string_view exe) { return mixer::lower_text(mixer::trim_text(exe)); }

// Saves the list (rules lock held); a failure is logged and the list stays in memory.
void save_locked(RoutingState& state) {
    // No path means there was no app data folder at load time; the rules then live in memory only.
    if (!state.rules_path) return;
    if (auto r = save_routing_rules(*state.rules_path, state.rules); !r)
        log::warn(kRoutingLog, "could not save {}: {}", state.rules_path->string(), r.error());
}

}  // namespace

Status save_routing_rules(const std::filesystem::path& path, const std::vector<AppRule>& rules) {
    json::Writer w(json::Layout::Pretty, 256 + 96 * rules.size());
    settings::write_json(w, settings::Rules{rules});
    return mixer::write_mixer_file(path, w.text());
}

// Adds or changes the rule for one app and saves the list. Search, change and save happen under
// one lock, so two callers cannot both add the same app.
void remember_routing_rule(RoutingState& state, std::string_view exe, std::string_view target) {
    const std::string key = rule_key(exe);
    if (key.empty()) return;  // a rule for "" would stand for processes whose image is unreadable
    std::lock_guard g(state.rules_m);
    auto it = std::find_if(state.rules.begin(), state.rules.end(), [&](const AppRule& r) { return platform::same_app(r.exe, key); });
    if (it != state.rules.end()) {
        // Choosing the same target again keeps the old time stamp and spares a file write.
        if (it->target == target) return;
        it->target = std::string(target);
        it->added_at = soundboard::now_utc_parts();
    } else {
        state.rules.push_back({key, std::string(target), soundboard::now_utc_parts()});
        // The list is kept in name order after each addition; a changed target needs no sorting
        // because the name stays.
        std::stable_sort(state.rules.begin(), state.rules.end(),
                         [](const AppRule& a, const AppRule& b) { return a.exe < b.exe; });
    }
    save_locked(state);
}

// Removes every entry that names the same app, duplicates included, and writes the file only if
// something was removed.
void forget_routing_rule(RoutingState& state, std::string_view exe) {
    const std::string key = rule_key(exe);
    std::lock_guard g(state.rules_m);
    const auto before = state.rules.size();
    std::erase_if(state.rules, [&](const AppRule& r) { return platform::same_app(r.exe, key); });
    if (state.rules.size() != before) save_locked(state);
}

// Hands out a copy so that callers can search it, or keep pointers into it, without holding the
// lock.
std::vector<AppRule> routing_rules_copy(RoutingState& state) {
    std::lock_guard g(state.rules_m);
    return state.rules;
}

// A rule for the app itself beats one for its executable, wherever the two stand in the list. The
// result points into the caller's vector and is null if no rule fits, so that vector must outlive
// it and stay unchanged.
const AppRule* rule_of_app(const std::vector<AppRule>& rules, std::string_view app) {
    const std::string_view exe = platform::app_executable(app);
    const AppRule* own = nullptr;
    const AppRule* of_exe = nullptr;
    for (const auto& r : rules) {  // a name listed twice: the later rule wins
        if (mixer::trim_text(r.exe).empty()) continue;
        if (platform::same_app(r.exe, app)) own = &r;
        else if (exe != app && platform::same_app(r.exe, exe)) of_exe = &r;
    }
    return own ? own : of_exe;
}

// Moves the recording side of all the app's running processes and returns how many were moved. The
// target is resolved first, so a bad one fails before any process is touched. One success is
// enough for the call to succeed and for the rule to be updated.
Result<std::size_t> set_app_default_endpoint(RoutingState& state, std::string_view exe, std::string_view target) {
    const std::string key = rule_key(exe);
    // An empty name would match every session whose image cannot be read.
    if (key.empty()) return fail("no app was given");
    auto endpoint = resolve_route_target(state, Flow::Capture, target);
    if (!endpoint) return fail(endpoint.error());

    auto names = map_endpoint_ids_to_names(state.audio());
    auto sessions = enumerate_audio_sessions(state.audio(), names ? *names : EndpointNames{});
    if (!sessions) return fail(sessions.error());
    // The app itself, and for an executable the apps of it that have no rule of their own,
    // as its rule will cover them at their next launch.
    const auto rules = routing_rules_copy(state);
    // With an executable as the key, an app that runs under it is included unless it has a rule of
    // its own. A rule that reaches the app just through its executable does not exclude it.
    auto falls_under = [&](const std::string& app) {
        if (platform::same_app(app, key)) return true;
        if (!platform::same_app(platform::app_executable(app), key)) return false;
        const AppRule* own = rule_of_app(rules, app);
        return !own || !platform::same_app(own->exe, app);
    };
    std::vector<std::uint32_t> pids;
    for (const auto& s : *sessions)
        if (s.pid != 0 && falls_under(s.exe)) pids.push_back(s.pid);
    // An app without an audio session is looked up among the running processes. That search also
    // accepts parts of names, so "game.exe" would find "mygame.exe"; same_app filters such hits
    // out.
    if (pids.empty())
        for (const auto& [name, pid] : find_pids_by_exe_names(state.audio(), {key}))
            if (platform::same_app(name, key)) pids.push_back(pid);
    // One process can own several sessions. Sorting puts equal ids side by side for unique, so 12,
    // 7, 12 becomes 7, 12 and each process is moved and counted once.
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    if (pids.empty())
        return fail(bnk::json::excerpt(key) +
                    " is not running; start it and try again (Brannock remembers the choice once it has been set).");

    auto policy = open_audio_policy_config(state.audio());
    if (!policy) return fail(policy.error());
    const std::optional<std::string> id = *endpoint ? std::optional<std::string>((*endpoint)->id) : std::nullopt;
    const std::string shown = mixer::app_display_name(key, "", false);
    std::size_t changed = 0;
    std::optional<std::string> last_error;
    for (std::uint32_t pid : pids) {
        auto route = policy_endpoint_path(pid, Flow::Capture, id);
        Status applied = route ? apply_and_confirm_route(state, *policy->iface, *route, *endpoint, shown)
                               : Status(fail(route.error()));
        // A process that refuses does not stop the others. Its error is reported only if none
        // could be moved, and then the last error is the one shown.
        if (!applied) {
            last_error = applied.error();
            continue;
        }
        ++changed;
        // Locked for the insert alone, so the lock is not held while the next route waits to
        // settle.
        std::lock_guard g(state.pids_m);
        state.routed_pids.insert(pid);
    }
    if (changed == 0) return fail(last_error.value_or("The sound system did not accept the change"));
    // The rule changes only after a process was moved. A target that is not remembered removes the
    // old rule, which would otherwise contradict the new choice.
    if (is_remembered_target(target)) remember_routing_rule(state, key, target);
    else forget_routing_rule(state, key);
    log::info(kRoutingLog, "routing: {} ({} process(es)) -> {}", key, changed,
              *endpoint ? (*endpoint)->name : std::string("(system default)"));
    return changed;
}

}  // namespace bnk::routing

// A plug-in's parameters and editor window, through the rack's running host.
#include "log/log.hpp"
#include "plugins/mod.hpp"
#include "plugins/session.hpp"
#include "plugins/state.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace bnk::plugins {

using nlohmann::json;
using namespace std::chrono_literals;

// A list comes back whole or not at all: a missing host, a failed request, a reply that is no
// array or one unreadable entry turns the call into an error. path_value searches this list for a
// single parameter.
Result<std::vector<ParamInfo>> PluginManager::list_rack_params(std::size_t index, std::uint32_t key) {
    auto host = running_host(index);
    if (!host) return fail(host.error());
    auto reply = (*host)->request(json{{"cmd", "params"}, {"key", key}}, 5s);
    if (!reply) return fail(reply.error());
    if (!reply->is_array()) return fail("invalid type: expected a sequence of parameters");
    std::vector<ParamInfo> out;
    for (const auto& e : *reply) {
        auto p = read_param_info(e);
        if (!p) return fail(p.error());
        out.push_back(std::move(*p));
    }
    return out;
}

// The change is recorded only after the host has answered, so a failed request leaves no trace in
// unsaved_params. The returned info is read from the host's reply, not built from the value passed
// in.
Result<ParamInfo> PluginManager::set_param(std::size_t index, std::uint32_t key, std::uint32_t param, double value) {
    // NaN compares false with both bounds and would pass the range tests, so finiteness is tested
    // as well.
    if (!std::isfinite(value) || value < 0.0 || value > 1.0) return fail("a parameter value is 0..1");
    auto host = running_host(index);
    if (!host) return fail(host.error());
    auto reply = (*host)->request(json{{"cmd", "setParam"}, {"key", key}, {"param", param}, {"value", value}}, 5s);
    if (!reply) return fail(reply.error());
    {
        RackRuntime& r = rack(index);
        std::lock_guard g(r.state_m);
        // An existing mark is kept, so it tells the time of the oldest change since it was last
        // cleared.
        if (!r.states_dirty_since) r.states_dirty_since = platform::clock().steady_now();
        // One entry is kept per plug-in and parameter. Two changes to {7, 3} numbered 4 and 5
        // leave one entry with number 5, which forget_saved_params with upto 4 does not drop.
        r.unsaved_params[{key, param}] = {value, ++r.param_seq};
    }
    return read_param_info(*reply);
}

// The matching changes are copied under the lock and sent without it, since a single request may
// take 5 s and set_param needs the same lock.
void PluginManager::reapply_unsaved_params(std::size_t index, PluginHostSession& host,
                                           const std::set<std::uint32_t>& keys) {
    RackRuntime& r = rack(index);
    std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, RackRuntime::UnsavedParam>> changes;
    {
        std::lock_guard g(r.state_m);
        for (const auto& [at, change] : r.unsaved_params)
            if (keys.contains(at.first)) changes.emplace_back(at, change);
    }
    if (changes.empty()) return;
    std::size_t sent = 0;
    std::set<std::uint32_t> changed;
    for (const auto& [at, change] : changes) {
        {
            // A newer change made meanwhile goes out by itself.
            std::lock_guard g(r.state_m);
            // The entry may also have gone since the copy was made, for instance through
            // forget_saved_params; then there is nothing left to send.
            auto now = r.unsaved_params.find(at);
            if (now == r.unsaved_params.end() || now->second.seq != change.seq) continue;
        }
        auto reply = host.request(
            json{{"cmd", "setParam"}, {"key", at.first}, {"param", at.second}, {"value", change.value}}, 5s);
        if (!reply) {
            log::warn(kPluginsLog, "plugins: {} host: a parameter change could not be made again: {}", kRackNames[index],
                      reply.error());
            // An exited host can take none of the remaining changes; after other failures the next
            // one is still tried.
            if (host.has_exited()) break;
            continue;
        }
        ++sent;
        changed.insert(at.first);
    }
    if (sent == 0) return;
    // A change is answered once queued: the rack goes live only once its plug-ins have taken
    // them, which a read of their lists waits for.
    for (std::uint32_t key : changed)
        if (auto read = host.request(json{{"cmd", "params"}, {"key", key}}, 5s); !read)
            log::warn(kPluginsLog, "plugins: {} host: the changes made again could not be read back: {}",
                      kRackNames[index], read.error());
    log::info(kPluginsLog, "plugins: {} host: {} parameter change(s) made since the last states save made again",
              kRackNames[index], sent);
    std::lock_guard g(r.state_m);
    // The changes sent again are still listed as unsaved, so the rack must count as dirty for
    // them.
    if (!r.states_dirty_since) r.states_dirty_since = platform::clock().steady_now();
}

// With upto 10, a change numbered 10 to a taken plug-in is dropped and one numbered 11 stays. A
// plug-in that is present but not taken keeps its changes, and one no longer present loses them
// whatever their number.
void PluginManager::forget_saved_params(std::size_t index, std::uint64_t upto, const std::set<std::uint32_t>& taken,
                                        const std::set<std::uint32_t>& present) {
    RackRuntime& r = rack(index);
    std::lock_guard g(r.state_m);
    std::erase_if(r.unsaved_params, [&](const auto& e) {
        const std::uint32_t key = e.first.first;
        return !present.contains(key) || (taken.contains(key) && e.second.seq <= upto);
    });
}

// A path without a parameter reads the slot's bypass from the configuration. One with a parameter
// asks the running host and may block for the length of that request. Text that does not parse, an
// unknown slot or parameter and a failed request give no value.
std::optional<json> PluginManager::path_value(std::string_view text) {
    auto path = parse_plugin_param_path(text);
    if (!path) return std::nullopt;
    if (!path->param) {
        std::lock_guard g(config_m);
        for (const auto& s : config.racks.at(path->rack).slots)
            if (s.key == path->key) return json(s.bypass);
        return std::nullopt;
    }
    auto list = list_rack_params(path->rack, path->key);
    if (!list) return std::nullopt;
    for (const auto& p : *list) {
        if (p.id != *path->param) continue;
        // Three decimals are kept: 0.123456 becomes 123.456, then 123, then 0.123.
        const double rounded = std::round(p.value * 1000.0) / 1000.0;
        // JSON has no NaN or infinity, so null stands for a parameter that exists without a usable
        // number, while nullopt means it was not found.
        return std::isfinite(rounded) ? json(rounded) : json(nullptr);
    }
    return std::nullopt;
}

Result<json> PluginManager::open_editor(std::size_t index, std::uint32_t key, bool open) {
    std::function<std::optional<OwnerWindow>()> hook;
    {
        std::lock_guard g(owner_hook_m);
        // The copy keeps the hook callable after the lock is released, even if owner_hook is
        // replaced meanwhile.
        hook = owner_hook;
    }
    // Asked outside the lock: the shell answers from its own loop.
    std::optional<OwnerWindow> owner = open && hook ? hook() : std::nullopt;
    json request{{"cmd", "editor"}, {"key", key}, {"open", open}};
    if (owner) {
        // 60 px right of and below the main window's corner, owned by it.
        request["owner"] = static_cast<std::int64_t>(owner->handle);
        if (owner->corner) {
            // The sum is made unsigned, where wrapping is defined, and then turned back: a corner
            // at -100 gives -40.
            request["x"] = static_cast<std::int32_t>(static_cast<std::uint32_t>(owner->corner->first) + 60u);
            request["y"] = static_cast<std::int32_t>(static_cast<std::uint32_t>(owner->corner->second) + 60u);
        }
    }
    auto host = running_host(index);
    if (!host) return fail(host.error());
    auto reply = (*host)->request(std::move(request), 15s);
    if (!reply) return fail(reply.error());
    {
        RackRuntime& r = rack(index);
        std::lock_guard g(r.state_m);
        auto it = reply->is_object() ? reply->find("open") : reply->end();
        // The set follows the host's answer, not the request: without a true "open" in the reply
        // the key is removed, even after a request to open.
        if (reply->is_object() && it != reply->end() && it->is_boolean() && it->get<bool>()) r.open_editors.insert(key);
        else r.open_editors.erase(key);
    }
    // The result is dropped on purpose, so a failed save does not turn a successful close into an
    // error.
    if (!open) (void)save_states(index);
    emit_plugins_state(*this);
    return std::move(*reply);
}

}  // namespace bnk::plugins

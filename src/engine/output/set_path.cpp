/*
 * Tries a list of path and value changes on a copy of the settings, swaps the copy in under the
 * engine lock, then commits the save and announces the change once the lock is released. A running
 * chain gets a new real-time block, or a restart when a device name differs from before. The
 * single-change call goes through the list version, so both follow the same steps.
 */
#include "engine/output/set_path.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/output/control.hpp"
#include "engine/output/voices.hpp"
#include "engine/params/params_detail.hpp"
#include "engine/params/params_rules.hpp"
#include "platform/device_names.hpp"

namespace bnk::engine::output {

namespace {

bool is_device_path(std::string_view path) { return path == "sourceDevice" || path == "outputDevice"; }

}  // namespace

Status apply_output_path(OutputParams& p, std::string_view path, const nlohmann::json& value) {
    const auto segs = detail::split_path(path);
    return rules::walk(rules::rules_of<OutputParams>(), p, segs, path, value);
}

Result<OutputParams> set_output_setting(const std::shared_ptr<OutputEngine>& shared, std::string_view path,
                                        const nlohmann::json& value) {
    // The one-element span below points at this local pair, which lives until the call returns.
    const std::pair<std::string, nlohmann::json> change{std::string(path), value};
    return set_output_settings(shared, std::span(&change, 1));
}

Result<OutputParams> set_output_settings(const std::shared_ptr<OutputEngine>& shared,
                                         std::span<const std::pair<std::string, nlohmann::json>> changes) {
    OutputEngine& e = *shared;
    bool live = false, restart = false;
    StagedSave save;
    // Looks at the paths named, not at whether values differ: setting a voices member to its
    // present value still refreshes the voices status.
    auto any = [&](auto pred) {
        return std::any_of(changes.begin(), changes.end(), [&](const auto& c) { return pred(std::string_view(c.first)); });
    };
    {
        std::lock_guard g(e.lock);
        const OutputParams before = e.params;
        // Changes go into a copy, so a refusal at the third of three returns with e.params
        // untouched; when a path appears twice, the later value wins.
        OutputParams next = e.params;
        for (const auto& [path, value] : changes) {
            if (auto r = apply_output_path(next, path, value); !r) return fail(std::move(r.error()));
            // Where the chain plays is where the user listens: one of Brannock's own devices
            // would send what they hear back into Brannock.
            if (path == "outputDevice" && value.is_string() && !platform::is_real_output(value.get_ref<const std::string&>()))
                return fail(platform::not_an_output_text(value.get_ref<const std::string&>()));
        }
        e.params = std::move(next);
        save = stage_save_locked(e);
        live = chain_live(e);
        // A device set to the value it already has keeps the chain as it is.
        restart = live && (before.sourceDevice != e.params.sourceDevice || before.outputDevice != e.params.outputDevice);
        if (live && !restart) (void)publish_locked(e);
    }
    commit_save(e, save);
    // This function's lock is already released when the start runs. If the start fails, its error
    // is returned with the new settings in place, and the params event below is not sent.
    if (restart) {
        if (auto r = start_output_engine(shared); !r) return fail(std::move(r.error()));
    } else if ((live && any([](std::string_view p) { return p == "chain.limiter.enabled"; })) ||
               any([](std::string_view p) { return p.starts_with("autoSwitch"); })) {
        emit_output_status(e);
    }
    if (any([](std::string_view p) { return p.starts_with("voices.") || is_device_path(p); })) refresh_voices_status(e);
    emit_output_params(e);
    // Taken after the lock was released, so it can already hold another caller's later change.
    return output_params_snapshot(e);
}

}  // namespace bnk::engine::output

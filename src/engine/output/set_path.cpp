#include "engine/output/set_path.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/output/control.hpp"
#include "engine/output/voices.hpp"
#include "engine/params/params_detail.hpp"

namespace bnk::engine::output {

namespace {

Status set_device(OutputParams& p, bool source, std::string_view path, const nlohmann::json& value) {
    std::optional<std::string> next;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (!detail::trim_unicode(text).empty()) next = text;
    } else if (!value.is_null()) {
        return fail(fmt::format("{} needs a device name or null", path));
    }
    const auto& other = source ? p.outputDevice : p.sourceDevice;
    if (next && other && *next == *other)
        return fail(source ? "The source and the output cannot be the same device (that would be a feedback loop)"
                           : "The output cannot be the source device itself (that would be a feedback loop)");
    (source ? p.sourceDevice : p.outputDevice) = std::move(next);
    return {};
}

bool is_device_path(std::string_view path) { return path == "sourceDevice" || path == "outputDevice"; }

}  // namespace

Status apply_output_path(OutputParams& p, std::string_view path, const nlohmann::json& value) {
    const auto parts = detail::split_path(path);
    if (parts.size() == 1) {
        if (path == "autoSwitch") {
            auto rules = parse_autoswitch_rules(path, value);
            if (!rules) return fail(std::move(rules.error()));
            p.autoSwitch = std::move(*rules);
            return {};
        }
        if (path == "autoSwitchEnabled") return detail::assign(detail::read_bool(path, value), p.autoSwitchEnabled);
        if (path == "sourceDevice") return set_device(p, true, path, value);
        if (path == "outputDevice") return set_device(p, false, path, value);
        return detail::unknown(path);
    }
    if (parts[0] == "chain")
        return set_output_chain_path(p.chain, path, std::span<const std::string_view>(parts).subspan(1), value);
    if (parts.size() == 2) {
        if (parts[0] == "hpcal" && parts[1] == "enabled") return detail::assign(detail::read_bool(path, value), p.hpcal.enabled);
        if (parts[0] == "voices") return set_voices_member(p.voices, parts[1], path, value);
        if (parts[0] == "unmask") {
            UnmaskSettings copy = p.unmask;
            if (auto r = set_unmask_member(copy, parts[1], path, value); !r) return r;
            if (!unmask_band_ok(copy))
                return fail(fmt::format(
                    "{}: the band needs its top at least a third of an octave above its bottom ({:.0f} .. {:.0f} Hz)", path,
                    copy.lowHz, copy.highHz));
            p.unmask = copy;
            return {};
        }
    }
    return detail::unknown(path);
}

Result<OutputParams> set_output_setting(const std::shared_ptr<OutputEngine>& shared, std::string_view path,
                                        const nlohmann::json& value) {
    const std::pair<std::string, nlohmann::json> change{std::string(path), value};
    return set_output_settings(shared, std::span(&change, 1));
}

Result<OutputParams> set_output_settings(const std::shared_ptr<OutputEngine>& shared,
                                         std::span<const std::pair<std::string, nlohmann::json>> changes) {
    OutputEngine& e = *shared;
    bool live = false, restart = false;
    StagedSave save;
    auto any = [&](auto pred) {
        return std::any_of(changes.begin(), changes.end(), [&](const auto& c) { return pred(std::string_view(c.first)); });
    };
    {
        std::lock_guard g(e.lock);
        const OutputParams before = e.params;
        OutputParams next = e.params;
        for (const auto& [path, value] : changes)
            if (auto r = apply_output_path(next, path, value); !r) return fail(std::move(r.error()));
        e.params = std::move(next);
        save = stage_save_locked(e);
        live = chain_live(e);
        // A device set to the value it already has keeps the chain as it is.
        restart = live && (before.sourceDevice != e.params.sourceDevice || before.outputDevice != e.params.outputDevice);
        if (live && !restart) (void)publish_locked(e);
    }
    commit_save(e, save);
    if (restart) {
        if (auto r = start_output_engine(shared); !r) return fail(std::move(r.error()));
    } else if ((live && any([](std::string_view p) { return p == "chain.limiter.enabled"; })) ||
               any([](std::string_view p) { return p.starts_with("autoSwitch"); })) {
        emit_output_status(e);
    }
    if (any([](std::string_view p) { return p.starts_with("voices.") || is_device_path(p); })) refresh_voices_status(e);
    emit_output_params(e);
    return output_params_snapshot(e);
}

}  // namespace bnk::engine::output

/*
 * Puts a stored JSON snapshot back onto the part of the program it was taken for: mic sections, a
 * plug-in rack, the speakers chain or the headphone calibration. The target's kind picks the
 * route, and the host supplies the callbacks or engine for it; where one is absent, the call fails
 * with a message. Two helpers cut an object down to chosen keys and turn a tree into dotted paths.
 */
#include "engine/output/compare.hpp"

#include "engine/output/chain.hpp"
#include "engine/output/hpcal_ops.hpp"
#include "engine/output/mod.hpp"
#include "engine/output/modes.hpp"

namespace bnk::engine::output {

// Keys that are absent are left out rather than set to null: {"a": 1, "b": 2} with keys a and c
// gives {"a": 1}. A value that is no object gives {}.
nlohmann::json pick_json_keys(const nlohmann::json& value, const std::vector<std::string_view>& keys) {
    nlohmann::json out = nlohmann::json::object();
    if (!value.is_object()) return out;
    for (std::string_view k : keys)
        if (auto it = value.find(k); it != value.end()) out[std::string(k)] = *it;
    return out;
}

// With prefix "eq", {"bands": [{"gain": 3}]} adds the one pair "eq.bands.0.gain" and 3. Null
// counts as a leaf and is added, but an empty object or array adds nothing.
void flatten_json_paths(const std::string& prefix, const nlohmann::json& value,
                        std::vector<std::pair<std::string, nlohmann::json>>& out) {
    auto join = [&](const std::string& key) { return prefix.empty() ? key : prefix + "." + key; };
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) flatten_json_paths(join(it.key()), it.value(), out);
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) flatten_json_paths(join(std::to_string(i)), value[i], out);
    } else {
        out.emplace_back(prefix, value);
    }
}

Status apply_compare_snapshot(CompareHost& host, const CompareTarget& target, const nlohmann::json& value) {
    using Kind = CompareTarget::Kind;
    switch (target.kind) {
        case Kind::MicSections: {
            std::vector<std::pair<std::string, nlohmann::json>> pairs;
            if (value.is_object()) {
                for (const std::string& section : target.sections) {
                    auto it = value.find(section);
                    if (it != value.end()) flatten_json_paths(section, *it, pairs);
                }
            }
            // All paths go over in one call. A section the snapshot lacks adds no pairs, so it is
            // not part of the change.
            if (!host.mic_set_paths) return fail("The mic engine is not available");
            return host.mic_set_paths(std::move(pairs));
        }
        case Kind::Rack: {
            if (!host.replace_rack_slots) return fail("Plugins are not available");
            // A snapshot without "slots" hands over an empty list, while a missing or non-boolean
            // "bypass" stays unset, which the callee can tell from false.
            nlohmann::json slots = nlohmann::json::array();
            std::optional<bool> bypass;
            if (value.is_object()) {
                if (auto it = value.find("slots"); it != value.end()) slots = *it;
                if (auto it = value.find("bypass"); it != value.end() && it->is_boolean()) bypass = it->get<bool>();
            }
            return host.replace_rack_slots(target.rack, slots, bypass);
        }
        case Kind::Speakers: {
            if (!host.speakers) return fail("The speakers chain is not available");
            auto chain = read_output_chain_value(value);
            if (!chain) return fail("Speakers chain: " + chain.error());
            // What reaches the ears is held to the ranges a change by hand has to keep.
            if (auto r = check_output_chain(*chain); !r) return fail("Speakers chain: " + r.error());
            std::string mode;
            {
                // The current mode name is kept, or "" when there is none, so applying a snapshot
                // does not rename the mode. The lock is released before apply_mode_chain is
                // called.
                std::lock_guard g(host.speakers->lock);
                mode = host.speakers->params.mode.value_or("");
            }
            apply_mode_chain(*host.speakers, mode, *chain, false);
            return {};
        }
        case Kind::HeadphoneCalibration:
            if (!host.speakers) return fail("The speakers chain is not available");
            return replace_hp_cal_settings(*host.speakers, value);
    }
    return {};
}

}  // namespace bnk::engine::output

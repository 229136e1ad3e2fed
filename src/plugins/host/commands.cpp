/*
 * Answers the host's JSON requests and turns what the plug-ins report into event lines.
 * handle_request picks a cmd_ function by the "cmd" string; these work on the HostRack and return
 * a result or an error sentence, which make_reply wraps with the request's id. pump_events goes
 * the other way, draining the events of the slots and writing them with rack.emit. Replacing slots
 * and re-activating a plug-in need the rack taken back from the audio side first and handed back
 * afterwards. Loading, activating and reading parameters or state happen between rack.mark and
 * rack.unmark, so an early exit in between must unmark too.
 */
#include "plugins/host/commands.hpp"

#include "json/writer.hpp"
#include "plugins/host/clap_host.hpp"
#include "plugins/host/editor.hpp"
#include "plugins/host/internal_plugins.hpp"
#include "plugins/host/vst3_host.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace bnk::plugins::host {

using nlohmann::json;

namespace {

// "key" and "param": the low 32 bits of a non-negative JSON integer.
Result<std::uint32_t> read_u32(const json& req, const char* field) {
    auto it = req.find(field);
    // A negative number, a fraction or a string gets the same "missing" sentence as an absent
    // field. The parser stores non-negative integers as unsigned; the signed test accepts values
    // built in code from a signed type.
    if (it == req.end() || !(it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))) {
        return fail(fmt::format("missing \"{}\"", field));
    }
    // Larger numbers wrap instead of failing: 4294967297 becomes 1 and then names slot or
    // parameter 1.
    return static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xFFFFFFFFu);
}

// Integers count as values too, and no range is checked here; the number goes to slot_set_param as
// it came.
Result<double> read_value(const json& req) {
    auto it = req.find("value");
    if (it == req.end() || !it->is_number()) return fail("missing \"value\"");
    return it->get<double>();
}

json params_json(const std::vector<ParamInfo>& ps) {
    json a = json::array();
    for (const auto& p : ps) a.push_back(to_json(p));
    return a;
}

std::string no_plugin(std::uint32_t key) { return "no plugin in slot " + std::to_string(key); }

Result<json> cmd_params(HostRack& rack, const json& req) {
    auto key = read_u32(req, "key");
    if (!key) return fail(key.error());
    HostSlot* s = rack.find(*key);
    if (!s) return fail(no_plugin(*key));
    // A change is answered once queued; the plug-in takes it on the audio thread's next
    // pass. The list read after it shows it.
    rack.await_params(*key);
    rack.mark(*key);
    auto ps = s->unit->params();
    rack.unmark();
    return params_json(ps);
}

// The fields are checked in the order key, param, value, so a request lacking several is told of
// the first. The reply is the parameter's info as slot_set_param returns it.
Result<json> cmd_set_param(HostRack& rack, const json& req) {
    auto key = read_u32(req, "key");
    if (!key) return fail(key.error());
    auto param = read_u32(req, "param");
    if (!param) return fail(param.error());
    auto value = read_value(req);
    if (!value) return fail(value.error());
    auto info = rack.slot_set_param(*key, *param, *value);
    if (!info) return fail(info.error());
    return to_json(*info);
}

Result<json> cmd_get_state(HostRack& rack, const json& req) {
    auto key = read_u32(req, "key");
    if (!key) return fail(key.error());
    auto state = rack.slot_save_state(*key);
    if (!state) return fail(state.error());
    return json{{"state", base64_encode(*state)}};
}

// Gives an object from slot key, written in decimal, to base64 state. A plug-in that fails to save
// is left out, so one failure does not cost the caller the other states.
Result<json> cmd_get_states(HostRack& rack) {
    json out = json::object();
    // The keys are copied first and looked up again after the wait, so the loop holds no iterator
    // or pointer into rack.slots while plug-ins run.
    std::vector<std::uint32_t> keys;
    for (const auto& s : rack.slots) keys.push_back(s->key);
    // One wait without a key stands in for a wait per slot: parameter changes are answered when
    // queued, and the states should include them.
    rack.await_params();
    for (std::uint32_t key : keys) {
        HostSlot* s = rack.find(key);
        if (!s) continue;
        rack.mark(key);
        auto state = s->unit->save_state();
        rack.unmark();
        if (state) out[std::to_string(key)] = base64_encode(*state);
    }
    return out;
}

// Makes the rack match the wanted list: old slots are kept, replaced or dropped, new ones loaded,
// and one report is given per wanted slot. A failed load is reported in its entry and does not
// fail the request.
Result<json> cmd_set_rack(HostRack& rack, const json& req,
                          const std::vector<std::pair<std::string, std::string>>& duplicates) {
    json empty = json::array();
    auto it = req.find("slots");
    // A request without "slots" is read as an empty list. The named local is needed because the
    // reference must outlive this line.
    const json& slots = it == req.end() ? empty : *it;
    auto specs = read_slot_specs(slots, duplicates, "/slots");
    if (!specs) return fail("bad slots: " + specs.error());
    if (specs->size() > kMaxSlots) return fail("a rack holds at most 8 plugins");
    // Taken back only after the list has passed its checks, so a refused request leaves the
    // running rack untouched. From here on, the function must reach hand_back_rack.
    if (auto taken = rack.take_back_rack(); !taken) return fail(taken.error());

    std::vector<std::uint32_t> new_keys;
    for (const auto& s : *specs) new_keys.push_back(s.key);

    std::vector<std::unique_ptr<HostSlot>> kept;
    {
        // rack.slots is emptied and refilled below in the order of the wanted list, so a new order
        // alone needs no reload.
        auto old = std::move(rack.slots);
        rack.slots.clear();
        for (auto& hs : old) {
            // Only the key decides here; whether the slot still wants the same plug-in is settled
            // per entry below.
            if (std::find(new_keys.begin(), new_keys.end(), hs->key) != new_keys.end()) {
                kept.push_back(std::move(hs));
            } else {
                // The cells identify the slot's audio half, so they must be read before the move
                // empties hs.
                rack.drop_held(hs->cells);
                rack.drop_host_slot(std::move(hs));
            }
        }
    }

    std::vector<SlotReport> reports;
    for (const auto& wanted : *specs) {
        SlotReport report;
        report.key = wanted.key;
        // Reuse needs the same key, path and uid. If slot 3 asks for another uid, this finds
        // nothing and the search for the key alone below retires the old plug-in.
        auto same = std::find_if(kept.begin(), kept.end(), [&](const auto& hs) {
            return hs->key == wanted.key && hs->path == wanted.path && hs->uid == wanted.uid;
        });
        // A reused plug-in keeps its running settings: a state sent with the request is not loaded
        // into it.
        if (same != kept.end()) {
            std::unique_ptr<HostSlot> hs = std::move(*same);
            // The moved-from entry must go, since later searches dereference every pointer in
            // kept.
            kept.erase(same);
            hs->cells->bypass.store(wanted.bypass, std::memory_order_relaxed);
            // The audio half is found by the cells it shares with the host slot. Its left_only
            // flag is a plain field, changed while the rack is taken back.
            for (auto& a : rack.held) {
                if (a->cells == hs->cells) {
                    a->left_only = wanted.fold == "left";
                    break;
                }
            }
            hs->kind = wanted.kind;
            hs->path = wanted.path;
            hs->uid = wanted.uid;
            hs->fold = wanted.fold;
            hs->bypass = wanted.bypass;
            report.ok = true;
            report.adapt = describe_adaptation(rack.channels(), *hs);
            report.name = hs->name;
            report.vendor = hs->vendor;
            report.latency = hs->cells->latency.load();
            report.inputs = static_cast<std::uint32_t>(hs->inputs);
            report.outputs = static_cast<std::uint32_t>(hs->outputs);
            report.params = hs->param_count;
            report.has_editor = hs->has_editor;
            rack.slots.push_back(std::move(hs));
            reports.push_back(std::move(report));
            continue;
        }
        // The old plug-in goes before the new one is loaded. If that load then fails, the slot is
        // missing from the rack instead of falling back to the old plug-in.
        auto replaced = std::find_if(kept.begin(), kept.end(), [&](const auto& hs) { return hs->key == wanted.key; });
        if (replaced != kept.end()) {
            std::unique_ptr<HostSlot> hs = std::move(*replaced);
            kept.erase(replaced);
            rack.drop_held(hs->cells);
            rack.drop_host_slot(std::move(hs));
        }

        rack.mark(wanted.key);
        auto loaded = load_plugin(wanted.kind, wanted.path, wanted.uid, rack.channels());
        if (!loaded) {
            rack.unmark();
            report.ok = false;
            report.error = loaded.error();
            reports.push_back(std::move(report));
            continue;
        }
        // Trouble with the saved state does not undo the load: the report stays ok and carries
        // this sentence as its error.
        std::optional<std::string> warning;
        if (wanted.state && !wanted.state->empty()) {
            auto bytes = base64_decode(*wanted.state);
            if (!bytes) {
                warning = "loaded, but its saved settings were not restored: the plugin state is not valid base64";
            } else if (auto r = loaded->unit->load_state(*bytes); !r) {
                warning = "loaded, but its saved settings were not restored: " + r.error();
            }
        }
        // Asked after the state is loaded, so the answers describe the plug-in with its restored
        // settings.
        bool has_editor = loaded->unit->has_editor();
        auto param_count = static_cast<std::uint32_t>(loaded->unit->params().size());
        std::uint32_t latency = loaded->unit->latency();
        rack.unmark();

        // Shared by the AudioSlot and the HostSlot; bypass and latency pass between the two
        // through it.
        auto cells = std::make_shared<SlotCells>();
        cells->bypass.store(wanted.bypass);
        cells->latency.store(latency);
        // The loaded plug-in is split here: the processor goes to the audio half in rack.held,
        // while the unit stays with the HostSlot on the main thread.
        rack.held.push_back(std::make_unique<AudioSlot>(std::move(loaded->processor), cells, wanted.key, loaded->inputs,
                                                        loaded->outputs, rack.channels(), wanted.fold == "left"));
        auto hs = std::make_unique<HostSlot>();
        hs->kind = wanted.kind;
        hs->path = wanted.path;
        hs->uid = wanted.uid;
        hs->fold = wanted.fold;
        hs->key = wanted.key;
        hs->bypass = wanted.bypass;
        hs->name = loaded->name;
        hs->vendor = loaded->vendor;
        hs->unit = std::move(loaded->unit);
        hs->cells = cells;
        hs->inputs = loaded->inputs;
        hs->outputs = loaded->outputs;
        hs->param_count = param_count;
        hs->has_editor = has_editor;

        report.ok = true;
        report.error = warning;
        report.adapt = describe_adaptation(rack.channels(), *hs);
        report.name = hs->name;
        report.vendor = hs->vendor;
        report.latency = latency;
        report.inputs = static_cast<std::uint32_t>(hs->inputs);
        report.outputs = static_cast<std::uint32_t>(hs->outputs);
        report.params = param_count;
        report.has_editor = has_editor;
        rack.slots.push_back(std::move(hs));
        reports.push_back(std::move(report));
    }
    // Left over only when keys repeat.
    for (auto& hs : kept) {
        rack.drop_held(hs->cells);
        rack.drop_host_slot(std::move(hs));
    }
    kept.clear();

    rack.hand_back_rack();

    json out = json::array();
    for (auto& r : reports) {
        // The latency is read again because handing the rack back may have changed it since the
        // report was filled in. A key without a slot, as after a failed load, keeps the report's
        // value.
        if (HostSlot* s = rack.find(r.key)) r.latency = s->cells->latency.load();
        out.push_back(to_json(r));
    }
    return out;
}

}  // namespace

// The format name must match exactly, case included. The channel count matters only to the VST3
// loader.
Result<LoadedPlugin> load_plugin(const std::string& kind, const std::string& path, const std::string& uid,
                                 unsigned channels) {
    if (kind == "internal") return load_internal_plugin(uid);
    if (kind == "vst3") return load_vst3_plugin(path, uid, channels);
    if (kind == "clap") return load_clap_plugin(path, uid);
    return fail(fmt::format("unknown plugin format \"{}\"", kind));
}

Result<json> handle_request(HostRack& rack, const json& request,
                            const std::vector<std::pair<std::string, std::string>>& duplicates) {
    std::string cmd;
    // A request that is no object, or whose "cmd" is no string, leaves cmd empty and ends as an
    // unknown command.
    if (request.is_object()) {
        if (auto it = request.find("cmd"); it != request.end() && it->is_string()) cmd = it->get<std::string>();
    }
    if (cmd == "ping") return json{{"pong", true}};
    if (cmd == "hello") return json{{"pid", static_cast<std::uint32_t>(getpid())}, {"version", 1}};
    if (cmd == "setRack") return cmd_set_rack(rack, request, duplicates);
    if (cmd == "params") return cmd_params(rack, request);
    if (cmd == "setParam") return cmd_set_param(rack, request);
    if (cmd == "getState") return cmd_get_state(rack, request);
    if (cmd == "getStates") return cmd_get_states(rack);
    if (cmd == "editor") return editor_request(rack, request);
    std::string quoted;
    bnk::json::append_quoted(quoted, cmd);
    return fail("unknown command " + quoted);
}

json make_reply(const json& id, const Result<json>& outcome) {
    if (outcome) return json{{"id", id}, {"ok", true}, {"result", *outcome}};
    return json{{"error", outcome.error()}, {"id", id}, {"ok", false}};
}

// Window changes are handled before the plug-ins' own events, and restarts wait until the events
// of all slots have been read.
void pump_events(HostRack& rack) {
    serve_vst3_run_loop();
    pump_editor_windows(rack);
    rack.collect_returns();
    bool resum = false;
    std::vector<std::uint32_t> restarts;
    std::vector<UnitEvent> events;
    for (std::size_t i = 0; i < rack.slots.size(); ++i) {
        HostSlot& s = *rack.slots[i];
        events.clear();
        s.unit->take_events(events);
        // Holds the last value per parameter, in order of first appearance. Events 5=0.1, 7=0.3,
        // 5=0.9 are written as 5=0.9, then 7=0.3, after the slot's other events.
        std::vector<std::pair<std::uint32_t, double>> pending;
        for (const auto& e : events) {
            switch (e.kind) {
                case UnitEvent::Kind::Param: {
                    auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.first == e.id; });
                    if (it != pending.end()) it->second = e.value;
                    else pending.emplace_back(e.id, e.value);
                    break;
                }
                case UnitEvent::Kind::LatencyChanged: resum = true; break;
                case UnitEvent::Kind::Restart: restarts.push_back(s.key); break;
                case UnitEvent::Kind::StateDirty: rack.emit(json{{"event", "stateDirty"}, {"key", s.key}}); break;
                case UnitEvent::Kind::EditorClosed: editor_closed_by_plugin(rack, s); break;
                case UnitEvent::Kind::EditorResize: editor_resized_by_plugin(rack, s, e.width, e.height); break;
            }
        }
        for (const auto& [id, value] : pending) {
            // JSON has no NaN or infinity, so such a value goes out as null.
            json v = std::isfinite(value) ? json(value) : json(nullptr);
            rack.emit(json{{"event", "param"}, {"id", id}, {"key", s.key}, {"value", v}});
        }
    }
    // Removing neighbours is enough without sorting, as keys were added slot by slot: 5, 5, 3
    // becomes 5, 3.
    restarts.erase(std::unique(restarts.begin(), restarts.end()), restarts.end());
    for (std::uint32_t key : restarts) {
        // Without the rack the plug-in is not re-activated, and the loop moves on to the next key.
        // Once it is taken, each path below hands it back, even when activate fails.
        if (!rack.take_back_rack()) continue;
        HostSlot* s = rack.find(key);
        if (!s) {
            rack.hand_back_rack();
            continue;
        }
        rack.mark(key);
        auto r = s->unit->activate();
        rack.unmark();
        if (!r) rack.emit(json{{"event", "log"}, {"message", fmt::format("slot {}: restart failed: {}", key, r.error())}});
        rack.hand_back_rack();
    }
    // Runs once however many slots reported a change, and after the restarts.
    if (resum) rack.sum_latency();
}

}  // namespace bnk::plugins::host

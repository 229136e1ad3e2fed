// The control API's looper and instrument actions: argument checks, the module call and
// the reply's shape. The looper module announces its own changes.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "automation/api_support.hpp"
#include "automation/toggle_lock.hpp"
#include "json/excerpt.hpp"
#include "json/writer.hpp"
#include "looper/commands.hpp"
#include "looper/mod.hpp"
#include "remote/dispatch.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"
#include "soundboard/library.hpp"

namespace bnk::looper {

namespace {

using nlohmann::json;
using remote::ApiError;
using remote::ApiHub;
using remote::ApiResult;

// Quoted in both error texts of looper.action. It is plain text, not derived from parse_looper_op,
// so a change to the accepted ops has to be repeated here.
constexpr std::string_view kOps = "(cycle, release, record, overdub, play, stop, undo, redo, clear)";

// A member of an object argument, or none.
const json* member(const json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// A member of the wrong type gets the same "missing" text as an absent one: {"path": 5} is
// answered as if path had not been sent.
std::expected<std::string, ApiError> string_arg(const json& args, std::string_view key, std::string_view missing) {
    const json* v = member(args, key);
    if (!v || !v->is_string()) return remote::api_fail(std::string(missing));
    return v->get<std::string>();
}

// Only an absent member is refused. An explicit null is a value and goes on to the setting code,
// which decides what it means.
std::expected<json, ApiError> value_arg(const json& args) {
    const json* v = member(args, "value");
    if (!v) return remote::api_fail("missing \"value\"");
    return *v;
}

ApiResult state_reply(const Result<LooperState>& r) {
    if (!r) return remote::api_fail(r.error());
    return automation::api::reply_value([&] { return r->to_value(); });
}

// The instrument's status with the instrument settings and whether the mic engine runs.
ApiResult instrument_reply(const Result<LooperState>& r) {
    if (!r) return remote::api_fail(r.error());
    return automation::api::reply_value([&] {
        bnk::json::TreeWriter status;
        engine::instrument::write_json(status, r->instrument);
        json out = status.take();
        // The two extra members can only be added to an object; a status of another shape is
        // returned as it is.
        if (out.is_object()) {
            bnk::json::TreeWriter settings;
            engine::instrument::write_json(settings, r->settings.instrument);
            out["settings"] = settings.take();
            out["engineRunning"] = r->engineRunning;
        }
        return out;
    });
}

// A handler that needs the looper: 503 without it.
template <class F>
void serve(std::string name, std::weak_ptr<LooperShared> weak, F body) {
    // The handler keeps a weak pointer, so a registered action does not keep the looper alive
    // after its owner lets go.
    remote::set_action_handler(std::move(name), [weak = std::move(weak), body](const std::shared_ptr<ApiHub>&,
                                                                                const json& args) -> ApiResult {
        return body(weak, args);
    });
}

// The shared pointer handed back keeps the looper alive while the handler works, so a handler must
// hold it in a local until its reply is built.
std::expected<std::shared_ptr<LooperShared>, ApiError> need(const std::weak_ptr<LooperShared>& weak) {
    auto l = weak.lock();
    if (!l) return std::unexpected(remote::module_unavailable(remote::unavailable::kLooper));
    return l;
}

// A whole number read as a signed 32-bit value (its low 32 bits); anything else: none.
std::optional<std::int32_t> whole_i32(const json& args, std::string_view key) {
    const json* v = member(args, key);
    if (!v) return std::nullopt;
    // Unsigned is tested first because the JSON library also counts unsigned numbers as integers,
    // and a value above the signed 64-bit range must not be read as signed. The cut wraps:
    // 4294967295 becomes -1 and 4294967298 becomes 2. A number written as 1.0 is a float and gives
    // none.
    if (v->is_number_unsigned()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v->get<std::uint64_t>()));
    if (v->is_number_integer()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v->get<std::int64_t>()));
    return std::nullopt;
}

// A non-negative whole number taken by its low 32 bits; anything else: none.
std::optional<std::uint32_t> sound_id(const json& args) {
    const json* v = member(args, "id");
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    // Parsed text stores a non-negative number as unsigned, so this branch sees negative numbers,
    // which are refused, and signed values built in code. Ids wrap like the unsigned ones above:
    // 4294967297 becomes 1.
    if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(i));
    }
    return std::nullopt;
}

ApiResult sound_reply(const Result<soundboard::Sound>& r) {
    if (!r) return remote::api_fail(r.error());
    // The sound's own serialised text is parsed back into a tree, so the reply has the same
    // members as that text.
    return automation::api::reply_value([&] { return json::parse(r->serialize()); });
}

}  // namespace

// Accepts a null looper: the weak pointer is then empty and the actions are still registered, each
// answering through need() that the module is unavailable. Handlers that require an argument check
// it before need(), so a malformed request gets its argument error even when no looper exists.
void publish_api_actions(const std::shared_ptr<LooperShared>& looper) {
    using W = const std::weak_ptr<LooperShared>&;
    const std::weak_ptr<LooperShared> weak = looper;
    serve("looper.state", weak, [](W w, const json&) -> ApiResult {
        auto l = need(w);
        if (!l) return std::unexpected(l.error());
        return state_reply(looper_snapshot(**l));
    });
    serve("looper.set", weak, [](W w, const json& args) -> ApiResult {
        auto path = string_arg(args, "path", "missing \"path\" (e.g. quantize, feedback, tracks.2.muted)");
        if (!path) return std::unexpected(path.error());
        // instrument.set adds this prefix itself and answers with the instrument's status instead
        // of the whole looper state, so the prefixed form is turned away here before the value is
        // even looked at.
        if (path->size() >= 11 && path->starts_with("instrument."))
            return remote::api_fail("instrument settings go through instrument.set");
        auto value = value_arg(args);
        if (!value) return std::unexpected(value.error());
        auto l = need(w);
        if (!l) return std::unexpected(l.error());
        return state_reply(looper_set_setting(**l, *path, *value, Caller::Outside));
    });
    serve("looper.action", weak, [](W w, const json& args) -> ApiResult {
        auto op = string_arg(args, "op", fmt::format("missing \"op\" {}", kOps));
        if (!op) return std::unexpected(op.error());
        const auto parsed = parse_looper_op(*op);
        if (!parsed) return remote::api_fail(fmt::format("unknown op \"{}\" {}", bnk::json::excerpt(*op), kOps));
        // The track is optional; when it is absent, looper_track_op receives none and makes the
        // choice itself.
        const auto track = remote::arg_opt_u64(args, "track");
        auto l = need(w);
        if (!l) return std::unexpected(l.error());
        return state_reply(looper_track_op(**l, track, *parsed));
    });
    serve("looper.all", weak, [](W w, const json& args) -> ApiResult {
        auto what = string_arg(args, "what", "missing \"what\" (stopAll, playAll, undoAll, redoAll, clearAll)");
        if (!what) return std::unexpected(what.error());
        auto l = need(w);
        if (!l) return std::unexpected(l.error());
        return state_reply(looper_all_op(**l, *what));
    });
    serve("looper.select", weak, [](W w, const json& args) -> ApiResult {
        const auto track = remote::arg_opt_u64(args, "track");
        // A missing step, or one that is not a whole number, counts as 1. Negative steps pass
        // through.
        const std::int32_t step = whole_i32(args, "step").value_or(1);
        auto l = need(w);
        if (!l) return std::unexpected(l.error());
        return state_reply((*l)->select_tracks(track, step));
    });
    serve("looper.devices", weak, [](W w, const json&) -> ApiResult {
        auto l = need(w);
        if (!l) return std::unexpected(l.error());
        return automation::api::reply_value([&] { return looper_list_devices(**l); });
    });
    serve("chop.grab", weak, [](W w, const json&) -> ApiResult {
        auto l = need(w);
        if (!l) return std::unexpected(l.error());
        return sound_reply(chop_grab_from_replay(**l));
    });
    serve("chop.set", weak, [](W w, const json& args) -> ApiResult {
        const auto id = sound_id(args);
        if (!id) return remote::api_fail("missing \"id\" (a sound id from sound.list)");
        auto l = need(w);
        if (!l) return std::unexpected(l.error());
        // The whole argument object serves as the patch. The id inside it does no harm, because
        // apply_chop_settings looks up only chop, formant, midi, low and high.
        return sound_reply(apply_chop_settings(**l, *id, args));
    });
    serve("chop.play", weak, [](W w, const json& args) -> ApiResult {
        const auto id = sound_id(args);
        if (!id) return remote::api_fail("missing \"id\" (a chop pad's sound id)");
        // A missing degree plays degree 0. The allowed range is checked in chop_play_note, after
        // the wrap to 32 bits.
        const std::int32_t degree = whole_i32(args, "degree").value_or(0);
        auto l = need(w);
        if (!l) return std::unexpected(l.error());
        // Playing yields a status without a value, so the reply is a fixed object made here.
        if (auto r = chop_play_note(**l, *id, degree, 1.0f); !r) return remote::api_fail(r.error());
        return json{{"ok", true}};
    });
    serve("instrument.state", weak, [](W w, const json&) -> ApiResult {
        auto l = need(w);
        if (!l) return std::unexpected(l.error());
        return instrument_reply(looper_snapshot(**l));
    });
    serve("instrument.set", weak, [](W w, const json& args) -> ApiResult {
        auto path = string_arg(args, "path", "missing \"path\" (e.g. device, model, cab, gateDb, levelDb)");
        if (!path) return std::unexpected(path.error());
        auto value = value_arg(args);
        if (!value) return std::unexpected(value.error());
        auto l = need(w);
        if (!l) return std::unexpected(l.error());
        // The caller's "gateDb" becomes "instrument.gateDb", the path under which the looper
        // settings hold it.
        return instrument_reply(looper_set_setting(**l, "instrument." + *path, *value, Caller::Outside));
    });
    serve("instrument.toggle", weak, [](W w, const json& args) -> ApiResult {
        auto l = need(w);
        if (!l) return std::unexpected(l.error());
        // There are two layers here: the outer one carries an argument error, and the inner one is
        // empty when "on" was left out, which turns the call into a flip.
        auto on = automation::api::arg_opt_bool(args, "on");
        if (!on) return std::unexpected(on.error());
        // The hotkey's lock: a flip never reads a value another flip is about to change.
        return automation::locked_toggle(automation::ActionId::InstrumentToggle, [&] {
            // The current value must be read inside the lock. Read outside, two flips could both
            // see false and both write true, leaving the switch on instead of back where it was.
            const bool value = on->value_or(!(*l)->settings_snapshot().instrument.enabled);
            return instrument_reply(looper_set_setting(**l, "instrument.enabled", json(value), Caller::Outside));
        });
    });
}

void publish_api_parts(shell::App& app) {
    auto lp = app.try_state<LooperShared>();
    // Published before the null test on purpose of the reply: without a looper the actions still
    // exist and report it unavailable. Only the status part needs a live looper and is left out.
    publish_api_actions(lp);
    if (!lp) return;
    shell::set_status_part("looper", shell::weak_part(lp, [](LooperShared& l) {
        return looper_summary(looper_snapshot(l));
    }));
}

}  // namespace bnk::looper

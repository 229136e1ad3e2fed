/*
 * Looks an action name up in a table sorted at compile time, runs the row's handler and returns a
 * JSON value or an ApiError with a status. Rows without a handler are served from process-wide
 * slots that modules fill while the program runs. One mutex guards those slots; callables are
 * copied out under it and run after it is released. Handlers that change the engine also announce
 * the new record through emit_after_action. dispatch_command_text gives the answer as text and
 * shares one build of the two snapshots among simultaneous callers.
 */
#include "remote/dispatch.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <mutex>

#include "engine/engine.hpp"
#include "engine/metering/metering.hpp"
#include "engine/params/params.hpp"
#include "engine/status.hpp"
#include "history/history.hpp"
#include "json/excerpt.hpp"
#include "json/writer.hpp"
#include "remote/catalogue.hpp"
#include "remote/flips.hpp"
#include "remote/http.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"

namespace bnk::remote {

using nlohmann::json;

// ---- argument readers ----

namespace {

// A missing key, an explicit null and arguments that are not an object all give nullptr, so the
// readers below report each of them as missing. The pointer leads into args and is good only as
// long as args is.
const json* member(const json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
}

std::unexpected<ApiError> missing(std::string_view key) { return api_fail("missing \"" + std::string(key) + "\""); }
std::unexpected<ApiError> must_be(std::string_view key, std::string_view what) {
    return api_fail("\"" + std::string(key) + "\" must be " + std::string(what));
}

}  // namespace

std::expected<std::string, ApiError> arg_str(const json& args, std::string_view key) {
    const json* v = member(args, key);
    if (!v) return missing(key);
    if (!v->is_string()) return must_be(key, "a string");
    return v->get<std::string>();
}

std::expected<std::int64_t, ApiError> arg_i64(const json& args, std::string_view key) {
    const json* v = member(args, key);
    if (!v) return missing(key);
    // The JSON parser stores non-negative integers as unsigned, and is_number_integer is true for
    // those too, so the unsigned case has to come first. 9223372036854775808 is one above the
    // int64 limit and is refused here, where a plain cast would make it negative. 5.0 is a float
    // and falls through to the last line.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return must_be(key, "a whole number");
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return must_be(key, "a whole number");
}

std::expected<std::uint64_t, ApiError> arg_u64(const json& args, std::string_view key) {
    const json* v = member(args, key);
    if (!v) return missing(key);
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A value built in C++ from an int is stored as signed even when positive, so json(5) arrives
    // here and gives 5, while -1 is refused rather than wrapped to a huge number.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return must_be(key, "a whole number");
}

// A value of the wrong type counts as absent: with "stepS" given as the string "10" this returns
// nothing, and act_history goes on with its default.
std::optional<std::uint64_t> arg_opt_u64(const json& args, std::string_view key) {
    auto v = arg_u64(args, key);
    if (!v) return std::nullopt;
    return *v;
}

std::expected<double, ApiError> arg_f64(const json& args, std::string_view key) {
    const json* v = member(args, key);
    if (!v) return missing(key);
    // Integers pass as well, so 3 is read as 3.0.
    if (!v->is_number()) return must_be(key, "a number");
    return v->get<double>();
}

std::expected<bool, ApiError> arg_bool(const json& args, std::string_view key) {
    const json* v = member(args, key);
    if (!v) return missing(key);
    if (!v->is_boolean()) return must_be(key, "true or false");
    return v->get<bool>();
}

std::expected<json, ApiError> arg_value(const json& args, std::string_view key) {
    const json* v = member(args, key);
    if (!v) return missing(key);
    return *v;
}

ApiError module_unavailable(std::string_view text) { return ApiError{std::string(text), 503}; }

// To be held across a read of the mute state and the write that depends on it. Without it two
// toggles at once could both read false and both write true, leaving the microphone muted instead
// of back where it was.
std::mutex& mic_mute_lock() {
    static std::mutex m;
    return m;
}

ActionDispatch hub_dispatch(const std::shared_ptr<ApiHub>& hub) {
    // An empty function, not one that fails, so that a holder can test for it as action_forwarder
    // does.
    if (!hub) return {};
    std::weak_ptr<ApiHub> weak = hub;
    return [weak](const std::string& name, const json& args) -> Result<json> {
        // The shared pointer keeps the hub alive for the whole call. Result carries only a
        // message, so the status of an ApiError is dropped on the way out.
        auto hub = weak.lock();
        if (!hub) return fail("the control API is not available");
        auto r = dispatch_command(hub, name, args);
        if (!r) return fail(r.error().message);
        return std::move(*r);
    };
}

ActionDispatch action_forwarder(ActionDispatch d) {
    return [d = std::move(d)](const std::string& name, const json& args) -> Result<json> {
        // Calling an empty std::function throws std::bad_function_call; the test turns that case
        // into an ordinary error, and the forwarder itself can be called either way.
        if (!d) return fail("unknown action: " + bnk::json::excerpt(name));
        return d(name, args);
    };
}

// ---- events and slots ----

void emit_after_action(ApiHub& hub, std::string_view name, const json& payload) {
    if (!after_action_events(hub)) return;
    broadcast_api_event(*hub.channels, name, payload);
}

bool after_action_events(const ApiHub& hub) { return !hub.channels->tapInstalled.load(); }

namespace {

// The mutex covers every field. The map compares with std::less<>, which lets dispatch_command
// search it by string_view without building a string.
struct Slots {
    std::mutex m;
    DefaultMicOps defaultmic;
    ModuleActions mixer;
    std::map<std::string, ActionHandler, std::less<>> handlers;
    std::optional<std::string> profile;
    std::optional<std::string> scene;
};

Slots& slots() {
    static Slots s;
    return s;
}

}  // namespace

void set_default_mic_ops(DefaultMicOps ops) {
    std::lock_guard g(slots().m);
    slots().defaultmic = std::move(ops);
}

void set_mixer_actions(ModuleActions run) {
    std::lock_guard g(slots().m);
    slots().mixer = std::move(run);
}

void set_action_handler(std::string name, ActionHandler handler) {
    std::lock_guard g(slots().m);
    // A second registration replaces the first. The name must belong to a table row whose handler
    // is null: dispatch_command answers 404 for an unknown name and does not look here for a row
    // that has its own handler.
    slots().handlers[std::move(name)] = std::move(handler);
}

void clear_module_slots() {
    shell::clear_parts();
    // The parts are cleared before this mutex is taken; the fields below go together under it, so
    // current_profile_and_scene cannot see one of its two values cleared and the other not.
    std::lock_guard g(slots().m);
    slots().mixer = {};
    slots().handlers.clear();
    slots().defaultmic = {};
    slots().profile.reset();
    slots().scene.reset();
}

void set_current_profile(std::string name) {
    std::lock_guard g(slots().m);
    slots().profile = std::move(name);
}

void set_current_scene(std::string name) {
    std::lock_guard g(slots().m);
    slots().scene = std::move(name);
}

std::pair<std::optional<std::string>, std::optional<std::string>> current_profile_and_scene() {
    std::lock_guard g(slots().m);
    return {slots().profile, slots().scene};
}

void follow_current_selection(shell::App& app) {
    app.listen("automation:current", [](std::string_view, const std::string& payload) {
        // The last argument turns parse exceptions off, so bad text gives a discarded value, which
        // is no object and is ignored. The keys are taken separately: a payload with only "scene"
        // leaves the profile as it was.
        auto v = json::parse(payload, nullptr, false);
        if (!v.is_object()) return;
        if (auto p = v.find("profile"); p != v.end() && p->is_string()) set_current_profile(p->get<std::string>());
        if (auto s = v.find("scene"); s != v.end() && s->is_string()) set_current_scene(s->get<std::string>());
    });
}


Result<std::filesystem::path> action_file_in(std::string_view path, std::span<const std::filesystem::path> folders) {
    namespace fs = std::filesystem;
    const std::string refusal = "That file is not in a folder this action may read.";
    // The system's file calls end a name at the first NUL, so such a path would be checked as a
    // different, shorter one.
    if (path.empty() || path.find('\0') != std::string_view::npos) return fail(refusal);
    const fs::path p{std::string(path)};
    if (!p.is_absolute()) return fail(refusal);
    std::error_code ec;
    // Resolves links and ".." parts, so the folder test below works on the file's real location
    // and not on the spelling given. It fails when the file does not exist.
    const fs::path real = fs::canonical(p, ec);
    if (ec) return fail("That file does not exist.");
    if (!fs::is_regular_file(real, ec)) return fail("That is not a file.");
    // With the folder /a/b, the file /a/b/c.wav is c.wav relative to it and is accepted.
    // /a/bc/d.wav becomes ../bc/d.wav and is refused, though a comparison of leading characters
    // would let it in. A folder that cannot be resolved is skipped, and success returns the
    // resolved path, which is the one that was tested.
    for (const auto& folder : folders) {
        const fs::path base = fs::canonical(folder, ec);
        if (ec) continue;
        auto rel = real.lexically_relative(base);
        if (!rel.empty() && *rel.begin() != ".." && rel.is_relative()) return real;
    }
    return fail(refusal);
}

// ---- actions ----

namespace {

using Handler = ApiResult (*)(const std::shared_ptr<ApiHub>&, const json&);

std::unexpected<ApiError> serialise_failure(const std::exception& e) {
    return api_fail(std::string("could not serialise the result: ") + e.what(), 500);
}

// The module operation's record as the reply value; a writer failure is status 500.
template <class F>
ApiResult result_to_value(F&& f) {
    // Making the record and converting it to JSON both happen inside the try, so a standard
    // exception from either becomes a reply instead of leaving the dispatcher.
    try {
        return json(f());
    } catch (const std::exception& e) {
        return serialise_failure(e);
    }
}

// Hands out shared ownership, so the engine stays alive while a handler uses it even if the
// context lets go of it.
std::expected<std::shared_ptr<engine::EngineShared>, ApiError> need_engine(const ApiHub& hub) {
    if (!hub.context || !hub.context->engine) return std::unexpected(module_unavailable(unavailable::kEngine));
    return hub.context->engine;
}

ApiResult act_ping(const std::shared_ptr<ApiHub>& hub, const json&) {
    return json{{"pong", true}, {"serverTimeMs", server_time_ms()}, {"version", hub->context->version}};
}

ApiResult act_api_version(const std::shared_ptr<ApiHub>& hub, const json&) {
    return json{{"apiVersion", API_VERSION}, {"version", hub->context->version}};
}

ApiResult act_commands(const std::shared_ptr<ApiHub>&, const json&) {
    json out = json::array();
    for (const auto& row : API_ACTION_CATALOGUE)
        out.push_back({{"name", row.name}, {"args", row.args}, {"summary", row.summary}});
    return out;
}

ApiResult act_status(const std::shared_ptr<ApiHub>& hub, const json&) {
    return hub->status_build.get([&] { return result_to_value([&] { return status_object(*hub->context); }); });
}

ApiResult act_state(const std::shared_ptr<ApiHub>& hub, const json&) {
    return hub->state_build.get([&] { return result_to_value([&] { return state_snapshot(*hub); }); });
}

ApiResult act_meters(const std::shared_ptr<ApiHub>& hub, const json&) {
    auto m = meter_snapshot(*hub->context);
    // Having no frame to show is a normal answer here, null, and not an error.
    return m ? *m : json(nullptr);
}

ApiResult act_clients(const std::shared_ptr<ApiHub>& hub, const json&) {
    return api_clients_value(list_api_clients(*hub));
}

ApiResult act_history(const std::shared_ptr<ApiHub>& hub, const json& args) {
    // Tested before the arguments, so without the module the answer is 503 even for a bad range;
    // act_mute_set does it the other way round.
    if (!hub->context->history) return std::unexpected(module_unavailable(unavailable::kHistory));
    auto from = arg_i64(args, "from");
    if (!from) return std::unexpected(from.error());
    auto to = arg_i64(args, "to");
    if (!to) return std::unexpected(to.error());
    // The step is 60 when none can be read. The cap keeps the cast from going negative:
    // 18446744073709551615 becomes 9223372036854775807, which history_check_range then judges like
    // any other step.
    const std::uint64_t step_u = arg_opt_u64(args, "stepS").value_or(60);
    const auto step = static_cast<std::int64_t>(
        std::min<std::uint64_t>(step_u, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    if (auto ok = history::history_check_range(*from, *to, step); !ok) return api_fail(ok.error());
    auto rows = history::history_run_query(hub->context->history.get(), *from, *to, step);
    if (!rows) return api_fail(rows.error());
    // The rows are filled by position, so the order below must follow the members of
    // engine::HistoryRow; two swapped values of the same type would still compile.
    std::vector<engine::HistoryRow> out;
    out.reserve(rows->size());
    for (const auto& r : *rows)
        out.push_back({r.t, r.lufsShort, r.lufsIntegrated, r.noiseFloorDb, r.gainDb, r.speech, r.spectralTilt,
                       r.sibilance, r.peakIn});
    auto v = engine::serialize_history_rows(out);
    if (!v) return api_fail(v.error(), 500);
    return std::move(*v);
}

// ---- engine ----

ApiResult mute_reply(ApiHub& hub, engine::EngineShared& e, bool muted) {
    auto p = engine::set_engine_param_and_snapshot(e, "muted", json(muted));
    if (!p) return api_fail(p.error());
    // The full parameter record is needed only for the event, so it is not built when nothing
    // would be sent.
    if (after_action_events(hub)) {
        auto params = result_to_value([&] { return p->to_value(); });
        if (!params) return params;
        emit_after_action(hub, "engine:params", *params);
    }
    // Reports what the setter's snapshot holds, not the value that was asked for.
    return json{{"muted", p->muted}};
}

ApiResult act_mute_get(const std::shared_ptr<ApiHub>& hub, const json&) {
    auto e = need_engine(*hub);
    if (!e) return std::unexpected(e.error());
    return json{{"muted", engine::engine_params_snapshot(**e).muted}};
}

ApiResult act_mute_set(const std::shared_ptr<ApiHub>& hub, const json& args) {
    auto muted = arg_bool(args, "muted");
    if (!muted) return std::unexpected(muted.error());
    auto e = need_engine(*hub);
    if (!e) return std::unexpected(e.error());
    return mute_reply(*hub, **e, *muted);
}

ApiResult act_mute_toggle(const std::shared_ptr<ApiHub>& hub, const json&) {
    auto e = need_engine(*hub);
    if (!e) return std::unexpected(e.error());
    // Held until mute_reply returns, so the read, the write and any event of one toggle are
    // finished before the next toggle reads.
    std::lock_guard g(mic_mute_lock());
    const bool now = engine::engine_params_snapshot(**e).muted;
    return mute_reply(*hub, **e, !now);
}

ApiResult act_engine_params(const std::shared_ptr<ApiHub>& hub, const json&) {
    auto e = need_engine(*hub);
    if (!e) return std::unexpected(e.error());
    return result_to_value([&] { return engine::engine_params_snapshot(**e).to_value(); });
}

ApiResult act_engine_set(const std::shared_ptr<ApiHub>& hub, const json& args) {
    auto path = arg_str(args, "path");
    if (!path) return std::unexpected(path.error());
    // Absent or null: the setter decides whether null is acceptable.
    const json value = arg_value(args, "value").value_or(json(nullptr));
    auto e = need_engine(*hub);
    if (!e) return std::unexpected(e.error());
    auto p = engine::set_engine_param_and_snapshot(**e, *path, value);
    if (!p) return api_fail(p.error());
    auto out = result_to_value([&] { return p->to_value(); });
    // A record that could not be serialised is answered as an error and sends no event.
    if (out) emit_after_action(*hub, "engine:params", *out);
    return out;
}

ApiResult act_engine_status(const std::shared_ptr<ApiHub>& hub, const json&) {
    auto e = need_engine(*hub);
    if (!e) return std::unexpected(e.error());
    return result_to_value([&] { return engine::engine_status_to_value(engine::engine_build_status(**e)); });
}

ApiResult act_engine_start(const std::shared_ptr<ApiHub>& hub, const json&) {
    auto e = need_engine(*hub);
    if (!e) return std::unexpected(e.error());
    auto s = engine::start_engine(**e);
    if (!s) return api_fail(s.error());
    auto out = result_to_value([&] { return engine::engine_status_to_value(*s); });
    if (out) emit_after_action(*hub, "engine:status", *out);
    return out;
}

ApiResult act_engine_stop(const std::shared_ptr<ApiHub>& hub, const json&) {
    auto e = need_engine(*hub);
    if (!e) return std::unexpected(e.error());
    const auto s = engine::stop_engine(**e);
    auto out = result_to_value([&] { return engine::engine_status_to_value(s); });
    if (out) emit_after_action(*hub, "engine:status", *out);
    return out;
}

ApiResult act_voice_status(const std::shared_ptr<ApiHub>& hub, const json&) {
    return result_to_value([&] { return voice_status_value(*hub->context); });
}

// ---- the system default microphone ----

DefaultMicOps default_mic_ops() {
    // Returns a copy, so the operation runs without the mutex, and a module that replaces the slot
    // meanwhile cannot destroy the function during the call.
    std::lock_guard g(slots().m);
    return slots().defaultmic;
}

ApiResult act_defaultmic_get(const std::shared_ptr<ApiHub>&, const json&) {
    auto ops = default_mic_ops();
    if (!ops.status) return std::unexpected(module_unavailable(unavailable::kDefaultMic));
    auto r = ops.status();
    if (!r) return api_fail(r.error());
    return std::move(*r);
}

ApiResult act_defaultmic_set(const std::shared_ptr<ApiHub>&, const json& args) {
    // Read first, so a missing target is reported as the caller's error even while no module
    // serves the action.
    auto target = arg_str(args, "target");
    if (!target) return std::unexpected(target.error());
    auto ops = default_mic_ops();
    if (!ops.set) return std::unexpected(module_unavailable(unavailable::kDefaultMic));
    auto r = ops.set(*target);
    if (!r) return api_fail(r.error());
    return std::move(*r);
}

// ---- the Speakers mixer ----

// An action name as a template argument, so each table row gets its own handler.
template <std::size_t N>
struct ActionName {
    // N counts the literal's closing NUL: for "ping" it is 5, and view() gives 4 bytes. The array
    // has to stay public, since a class with private members cannot be the type of a template
    // argument.
    char text[N];
    constexpr ActionName(const char (&v)[N]) { std::copy_n(v, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

template <ActionName A>
ApiResult act_mixer(const std::shared_ptr<ApiHub>& hub, const json& args) {
    // Handler has no parameter for the name, so it comes from A, and one runner can serve all the
    // mixer rows. The runner is called after the lock has ended because the mutex is not
    // recursive: one that called set_current_scene under it would hang.
    ModuleActions run;
    {
        std::lock_guard g(slots().m);
        run = slots().mixer;
    }
    if (!run) return std::unexpected(module_unavailable(unavailable::kMixer));
    return run(A.view(), *hub, args);
}

// ---- the OBS connection while its module is absent ----

// No connection set up reads as null, not as an error.
ApiResult act_obs_state_absent(const std::shared_ptr<ApiHub>&, const json&) { return json(nullptr); }

// A missing scene is the caller's error before the module's absence.
ApiResult act_obs_scene_set_absent(const std::shared_ptr<ApiHub>&, const json& args) {
    if (auto scene = arg_str(args, "scene"); !scene) return std::unexpected(scene.error());
    return std::unexpected(module_unavailable(unavailable::kObs));
}

// ---- the name table ----

struct Action {
    std::string_view name;
    Handler handler;                // null: served by a module that starts in this process
    std::string_view unavailable;  // the 503 text while none serves it; empty: the generic one
    Handler absent = nullptr;       // what it answers instead of the 503, where that differs
};

constexpr Action kActions[] = {
#include "remote/actions_table.inc"
};
constexpr std::size_t kActionCount = std::size(kActions);
// Adding or removing a row means changing this count too, which catches a row lost or doubled
// while editing the table.
static_assert(kActionCount == 242);

// Shorter names come first and equal lengths go by bytes, so "zz" sorts before "abc". The sort and
// the search must both use this order, or lower_bound would miss rows.
constexpr bool by_length_then_bytes(const Action& a, const Action& b) {
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
}

// Sorts a copy, so the table itself can keep any order. The result is a constant, which lets
// threads search it without a lock.
constexpr auto make_index() {
    std::array<Action, kActionCount> sorted{};
    for (std::size_t i = 0; i < kActionCount; ++i) sorted[i] = kActions[i];
    std::sort(sorted.begin(), sorted.end(), by_length_then_bytes);
    return sorted;
}

constexpr auto kIndex = make_index();

// After the sort equal names are neighbours, so comparing each with the one before is enough. With
// a duplicate, lower_bound would stop at the first and the second row could not be reached.
constexpr bool names_distinct() {
    for (std::size_t i = 1; i < kActionCount; ++i)
        if (kIndex[i - 1].name == kIndex[i].name) return false;
    return true;
}
static_assert(names_distinct(), "action names must be distinct");

const Action* find_action(std::string_view name) {
    // Turns other lengths away before the search. A new row with a name shorter than 4 or longer
    // than 27 bytes would compile but not be found, so the bounds must move with it.
    if (name.size() < 4 || name.size() > 27) return nullptr;
    const Action probe{name, nullptr, {}, nullptr};
    auto it = std::lower_bound(kIndex.begin(), kIndex.end(), probe, by_length_then_bytes);
    // lower_bound gives the first row not ordered before the name, which for an unknown name is
    // some other action or the end.
    if (it == kIndex.end() || it->name != name) return nullptr;
    return &*it;
}

}  // namespace

// True also for a row that nothing serves at the moment, so an accepted name can still be answered
// with 503.
bool action_accepted(std::string_view name) { return find_action(name) != nullptr; }
std::size_t accepted_action_count() { return kActionCount; }

ApiTextResult result_text(ApiResult r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return bnk::json::dump(*r, bnk::json::Layout::Compact);
}

ApiTextResult dispatch_command_text(const std::shared_ptr<ApiHub>& hub, std::string_view name, const json& args) {
    // The ordinary way: dispatch, then write the value as text. The "state" branch does not use it
    // or the table, so a change to the state handler has to be matched in state_snapshot_text.
    const auto text = [&] { return result_text(dispatch_command(hub, name, args)); };
    // A snapshot asked for by many calls at once (a phone pipelining them) is built and
    // written once for all who asked while it was made. The state is written as text
    // straight away: the same text as its tree's, without the tree.
    if (name == "state")
        return hub->state_text_build.get([&]() -> ApiTextResult {
            try {
                return state_snapshot_text(*hub);
            } catch (const std::exception& e) {
                return serialise_failure(e);
            }
        });
    if (name == "status") return hub->status_text_build.get(text);
    return text();
}

ApiResult dispatch_command(const std::shared_ptr<ApiHub>& hub, std::string_view name, const json& args) {
    const Action* a = find_action(name);
    if (!a) return api_fail("unknown command \"" + bnk::json::excerpt(name) + "\"", 404);
    // Such a row is answered by the first of these that exists: the handler a module registered,
    // the row's absent answer, its own 503 text, the generic 503.
    if (!a->handler) {
        // Copied under the lock and run outside it, so a slow action does not hold up others and
        // may itself dispatch another action.
        ActionHandler served;
        {
            std::lock_guard g(slots().m);
            if (auto it = slots().handlers.find(name); it != slots().handlers.end()) served = it->second;
        }
        if (served) return served(hub, args);
        if (a->absent) return a->absent(hub, args);
        if (!a->unavailable.empty()) return std::unexpected(module_unavailable(a->unavailable));
        return std::unexpected(
            module_unavailable("the action \"" + std::string(name) + "\" is not available in this process"));
    }
    return a->handler(hub, args);
}

}  // namespace bnk::remote

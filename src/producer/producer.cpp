#include "producer/producer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "assistant/catalogue.hpp"
#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "device/manager.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/status.hpp"
#include "json/key_rules.hpp"
#include "platform/clock.hpp"
#include "platform/credentials.hpp"
#include "settings/mod.hpp"
#include "shell/app.hpp"
#include "producer/calibration/base_profile.hpp"
#include "producer/fast_loop.hpp"
#include "producer/text.hpp"

namespace bnk::producer {

namespace {

constexpr std::string_view kArrow = " \u2192 ";

std::string compact(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "/a/b/c" from "a.b.c"; looked up without throwing.
std::optional<nlohmann::json> lookup_dotted(const nlohmann::json& tree, std::string_view dotted) {
    std::string ptr = "/";
    for (char c : dotted) ptr.push_back(c == '.' ? '/' : c);
    try {
        nlohmann::json::json_pointer jp(ptr);
        if (!tree.contains(jp)) return std::nullopt;
        return rounded(tree.at(jp));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::int64_t unix_ms_now(const Producer& p) {
    const auto t = p.clock().system_now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

nlohmann::json engine_tree(Producer& p) {
    if (!p.deps.engine) return nlohmann::json::object();
    return engine::engine_params_snapshot(*p.deps.engine).to_value();
}

// A float member as a JSON number, null when it is not finite.
nlohmann::json num(float v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace

Producer::Producer(ProducerDeps d)
    : deps(std::move(d)), window((deps.clock ? *deps.clock : platform::clock()).steady_now().time_since_epoch()) {
    auto ch = engine::make_meters_channel(kMeterChannelRoom);
    meters = std::move(ch.sender);
    receiver_.emplace(std::move(ch.receiver));
}

platform::Clock& Producer::clock() const { return deps.clock ? *deps.clock : platform::clock(); }

std::optional<engine::MetersReceiver> Producer::take_receiver() {
    std::lock_guard g(small_);
    auto r = std::move(receiver_);
    receiver_.reset();
    return r;
}
void Producer::set_app(std::weak_ptr<shell::App> app) {
    std::lock_guard g(small_);
    app_ = std::move(app);
}
std::shared_ptr<shell::App> Producer::app() const {
    std::lock_guard g(small_);
    return app_.lock();
}
void Producer::set_assistant(std::shared_ptr<const AssistantTarget> t) {
    std::lock_guard g(small_);
    assistant_ = std::move(t);
}
void Producer::set_plugins(std::shared_ptr<const PluginTarget> t) {
    std::lock_guard g(small_);
    plugins_ = std::move(t);
}
std::shared_ptr<const AssistantTarget> Producer::assistant() const {
    std::lock_guard g(small_);
    return assistant_;
}
std::shared_ptr<const PluginTarget> Producer::plugins() const {
    std::lock_guard g(small_);
    return plugins_;
}

void Producer::wake() {
    {
        std::lock_guard g(wake_m);
        woken = true;
    }
    wake_cv.notify_all();
    slow_cv.notify_all();
}

void Producer::frame_offered() {
    bool now = false;
    {
        std::lock_guard g(wake_m);
        ++unread;
        now = frame_wanted || unread >= kFramesPerWake;
        if (now) woken = true;
    }
    if (now) wake_cv.notify_all();
}

std::vector<TelemetrySample> Producer::telemetry_snapshot() const {
    std::lock_guard g(lock);
    return {telemetry.begin(), telemetry.end()};
}

std::vector<ProducerAction> Producer::tail(std::size_t n) const {
    std::lock_guard g(lock);
    const std::size_t k = std::min(std::max<std::size_t>(n, 1), actions.size());
    return {actions.rbegin(), actions.rbegin() + static_cast<std::ptrdiff_t>(k)};
}

namespace {

std::string pct(float x) { return fmt::format("{:.0f} %", 100.0 * x); }

std::string join_and(const std::vector<std::string>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " and " : "") + v[i];
    return out;
}

}  // namespace

std::string suppression_note(bool enabled, bool locked, float strength, float ceiling,
                             const std::vector<std::string>& stacked) {
    if (enabled && locked) return fmt::format("Locked at {}: the producer leaves noise suppression alone.", pct(strength));
    if (enabled && !stacked.empty())
        return fmt::format("Holding at {}: {} also suppress{} noise on your voice, so the producer will not push harder.",
                           pct(strength), join_and(stacked), stacked.size() == 1 ? "es" : "");
    if (enabled && ceiling < 0.999f)
        return fmt::format("At {}; the producer may adjust it up to your {} ceiling.", pct(strength), pct(ceiling));
    if (enabled) return fmt::format("At {}; the producer may adjust it.", pct(strength));
    if (!stacked.empty()) return fmt::format("Noise suppression is off; {} handles it.", join_and(stacked));
    return "Noise suppression is off.";
}

std::optional<CalibrationStatus> Producer::calibration() const {
    std::lock_guard g(lock);
    return calibration_latest;
}

nlohmann::json Producer::calibration_value() const {
    auto c = calibration();
    return c ? c->to_value() : nlohmann::json(nullptr);
}

nlohmann::json Producer::build_status() {
    // Engine, device, keyring, environment and files are read before the producer lock.
    const std::string source = api_key_source();
    // Only the sections the status reads, in the record's own form (the whole record's
    // tree costs most of a build, and the slow loop builds one every 5 s), read in place
    // under the engine's lock rather than from a copy of every parameter.
    nlohmann::json tree = nlohmann::json::object();
    engine::Denoise dn;
    const auto read_sections = [&](const engine::EngineParams& params) {
        tree["gate"] = engine::section_to_value(params.gate);
        tree["deesser"] = engine::section_to_value(params.deesser);
        tree["hpf"] = engine::section_to_value(params.hpf);
        tree["gain"] = engine::section_to_value(params.gain);
        tree["eq"] = nlohmann::json::array();
        if (!params.eq.empty()) tree["eq"].push_back(engine::section_to_value(params.eq.front()));
        dn = params.denoise;
    };
    if (deps.engine) {
        std::lock_guard g(deps.engine->lock);
        read_sections(deps.engine->core.params);
    } else {
        read_sections(engine::EngineParams{});
    }
    bool engine_running = false;
    if (deps.engine) engine_running = engine::engine_status_running(*deps.engine);
    std::optional<device::MicState> mic;
    if (deps.device) mic = device::device_state_snapshot(*deps.device);
    const bool connected = mic && mic->connected;
    const bool hw = hw_writes_allowed();
    const auto base = read_base_profile();
    nlohmann::json calibration_v = calibration_value();

    ProducerSettings s;
    std::optional<engine::Meters> m;
    std::size_t log_len = 0;
    bool fast = false;
    nlohmann::json slow;
    std::vector<std::string> stacked_copy;
    std::optional<std::string> refused;
    {
        std::lock_guard g(lock);
        const auto now = clock().steady_now().time_since_epoch();
        // A last frame later than now also counts.
        fast = fast_running && last_frame_at && now - *last_frame_at < std::chrono::seconds(2);
        s = settings;
        m = last_meters;
        log_len = actions.size();
        nlohmann::json next = nullptr;
        if (next_call_at)
            next = *next_call_at > now
                       ? std::chrono::duration_cast<std::chrono::seconds>(*next_call_at - now).count()
                       : 0;
        std::size_t calls = 0;
        for (const auto& c : call_times)
            if (c > now || now - c <= std::chrono::seconds(3600)) ++calls;
        auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
        slow = nlohmann::json{
            {"state", slow_state.empty() ? std::string("off") : slow_state},
            {"detail", slow_detail},
            {"nextCallInS", next},
            {"callsThisHour", calls},
            {"lastCallAt", opt(last_call_at)},
            {"lastError", opt(last_error)},
            {"lastConfidence", last_confidence ? num(*last_confidence) : nlohmann::json(nullptr)},
            {"lastSummary", opt(last_summary)},
            {"pendingReverts", pending_reverts.size()},
            {"tokensIn", tokens_in},
            {"tokensOut", tokens_out},
            {"tokensCacheRead", tokens_cache_read},
            {"tokensCacheWrite", tokens_cache_write},
        };
        stacked_copy = stacked_apps;
        refused = last_refused;
    }
    auto at = [&](std::string_view path, nlohmann::json fallback) {
        auto v = lookup_dotted(tree, path);
        return v ? *v : fallback;
    };
    const engine::Meters mm = m.value_or(engine::Meters{});
    const bool have = m.has_value();
    nlohmann::json live{
        {"gateThreshold", at("gate.threshold", 0)},
        {"deesserAmount", at("deesser.amount", 0)},
        {"hpfFrequency", at("hpf.frequency", 0)},
        {"lowShelfGain", at("eq.0.gain", 0)},
        {"lowShelfEnabled", at("eq.0.enabled", false)},
        {"gainDb", num(have ? mm.gainDb : 0.0f)},
        {"micGain", connected ? nlohmann::json(mic->micGain) : nlohmann::json(nullptr)},
        {"suppressorSensitivity", connected ? num(mic->suppressor.sensitivity) : nlohmann::json(nullptr)},
        {"noiseFloorDb", num(have ? mm.noiseFloorDb : -100.0f)},
        {"sibilance", num(have ? mm.sibilance : 0.0f)},
        {"plosivesPerS", num(have ? mm.plosivesPerS : 0.0f)},
        // What the de-esser and high-pass rules judge: the voice after the chain.
        {"sibilanceOut", num(have ? mm.sibilanceOut : 0.0f)},
        {"sibilanceTarget", num(kSibilanceGoal)},
        {"plosivesOutPerS", num(have ? mm.plosivesOutPerS : 0.0f)},
        {"proximityDb", num(have ? mm.proximityDb : 0.0f)},
        {"lufsShort", num(have ? mm.lufsShort : -100.0f)},
        {"lufsIntegrated", num(have ? mm.lufsIntegrated : -100.0f)},
        {"speechRmsDb", num(have ? mm.speechRmsDb : -100.0f)},
        {"speechActive", have && mm.speechActive},
        {"clipCount", have ? mm.clipCount : 0},
        {"peakIn", num(have ? mm.peakIn : -100.0f)},
    };
    nlohmann::json suppression{
        {"enabled", dn.enabled},
        {"strength", num(dn.strength)},
        {"ceiling", num(dn.ceiling)},
        {"locked", dn.lock},
        {"voiceProtect", dn.voiceProtect},
        {"stacked", stacked_copy},
        {"lastRefused", refused ? nlohmann::json(*refused) : nlohmann::json(nullptr)},
        {"note", suppression_note(dn.enabled, dn.lock, dn.strength, dn.ceiling, stacked_copy)},
    };
    nlohmann::json out = nlohmann::json::object();
    out["settings"] = ProducerSettings::to_value(s);
    out["autoGain"] = at("gain.mode", "") == "auto";
    out["fastRunning"] = fast && engine_running;
    out["engineRunning"] = engine_running;
    out["slow"] = std::move(slow);
    out["apiKeyPresent"] = source != "none";
    out["apiKeySource"] = source;
    out["hwWritesEnabled"] = hw;
    out["micConnected"] = connected;
    out["live"] = std::move(live);
    out["calibration"] = std::move(calibration_v);
    out["baseProfileSavedAt"] = base ? nlohmann::json(base->savedAt) : nlohmann::json(nullptr);
    out["logLen"] = log_len;
    out["suppression"] = std::move(suppression);
    return out;
}

void Producer::emit_state() {
    auto a = app();
    if (!a) return;
    a->emit("producer:state", compact(build_status()));
}

void Producer::emit_state_coalesced() {
    const std::int64_t now = clock().steady_now().time_since_epoch().count();
    std::int64_t last = last_engine_emit_ns.load();
    if (now - last < std::chrono::nanoseconds(std::chrono::milliseconds(250)).count() || !last_engine_emit_ns.compare_exchange_strong(last, now)) {
        engine_emit_pending.store(true);
        return;
    }
    engine_emit_pending.store(false);
    emit_state();
}

void Producer::flush_coalesced_state() {
    if (engine_emit_pending.exchange(false)) {
        last_engine_emit_ns.store(clock().steady_now().time_since_epoch().count());
        emit_state();
    }
}

std::shared_ptr<Producer> load_producer_store(ProducerDeps deps) {
    ProducerSettings s = load_producer_settings(deps.settings_path);
    LogReadBack log = read_producer_log(deps.log_path);
    auto p = std::make_shared<Producer>(std::move(deps));
    p->settings = s;
    p->actions = std::move(log.actions);
    p->next_id = log.next_id;
    return p;
}

double round4(double v) {
    if (!std::isfinite(v)) return v;
    const double r = std::round(v * 10000.0) / 10000.0;
    return std::isfinite(r) ? r : v;
}

nlohmann::json rounded(const nlohmann::json& v) {
    if (v.is_number_float()) return round4(v.get<double>());
    return v;
}

bool hw_writes_allowed() { return settings::hw_writes_effective(); }

std::optional<nlohmann::json> read_producer_param(Producer& p, std::string_view param) {
    if (param == "denoise.userStrength") param = "denoise.strength";
    if (param.starts_with("mic.")) {
        if (!p.deps.device) return std::nullopt;
        return lookup_dotted(device::device_state_snapshot(*p.deps.device).to_value(), param.substr(4));
    }
    if (param.size() >= 7 && param.starts_with("plugin.")) {
        auto racks = p.plugins();
        if (!racks || !racks->read) return std::nullopt;
        auto v = racks->read(param);
        if (!v) return std::nullopt;
        return rounded(*v);
    }
    if (param.starts_with("macro.")) {
        auto a = p.assistant();
        if (!a || !a->macro_position) return nlohmann::json(0);
        std::string_view id = param;
        while (id.starts_with("macro.")) id.remove_prefix(6);
        return rounded(nlohmann::json(a->macro_position(id).value_or(0.0f)));
    }
    if (param == "reference.amount") return lookup_dotted(engine_tree(p), "toneMatch.amount");
    if (param == "reference.enabled") return lookup_dotted(engine_tree(p), "toneMatch.enabled");
    if (param == "reference.profile") {
        auto a = p.assistant();
        if (!a || !a->selected_reference) return nlohmann::json(nullptr);
        auto n = a->selected_reference();
        return n ? nlohmann::json(*n) : nlohmann::json(nullptr);
    }
    return lookup_dotted(engine_tree(p), param);
}

std::string rfc3339_local(std::int64_t unix_ms) {
    const std::time_t secs = static_cast<std::time_t>(unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000);
    const int ms = static_cast<int>(unix_ms - static_cast<std::int64_t>(secs) * 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    const long off = tm.tm_gmtoff;
    if (off == 0) return out + "Z";
    const long a = off < 0 ? -off : off;
    return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

ProducerAction record_producer_action(Producer& p, ProducerAction a) {
    {
        std::lock_guard g(p.lock);
        a.id = p.next_id++;
        p.actions.push_back(a);
        while (p.actions.size() > kLogInMemory) p.actions.pop_front();
    }
    append_action_line(p.deps.log_path, a);
    log::info(kProducerLog, "producer[{}] {} {} \u2192 {} ({}){}", source_label(a.source), a.param, compact(a.from),
              compact(a.to), a.reason, a.applied ? "" : " [not applied]");
    if (auto app = p.app()) {
        try {
            app->emit("producer:action", compact(a.to_value()));
        } catch (const std::exception&) {
        }
    }
    return a;
}

Status set_plugin_param_checked(const PluginTarget* racks, std::string_view param, const nlohmann::json& to) {
    if (!racks || !racks->set_param || !racks->set_bypass) return fail(std::string(kPluginsNotRunning));
    const auto path = assistant::parse_plugin_param_path(param);
    if (!path) return fail(fmt::format("{}: not a plugin parameter", bnk::json::excerpt(param)));
    const auto rack = static_cast<std::size_t>(path->rack);
    if (path->bypass) {
        if (!to.is_boolean()) return fail("bypass needs true or false");
        return racks->set_bypass(rack, path->key, to.get<bool>());
    }
    if (!to.is_number()) return fail("a plugin parameter needs a number 0..1");
    return racks->set_param(rack, path->key, path->id, to.get<double>());
}

namespace {

Status apply_assistant(Producer& p, std::string_view param, const nlohmann::json& to) {
    auto a = p.assistant();
    if (!a) return fail(std::string(kAssistantNotRunning));
    auto missing = [] { return fail(std::string(kAssistantNotRunning)); };
    if (param == "reference.amount") {
        if (!to.is_number()) return fail(fmt::format("{} needs a number", param));
        return a->set_tone_match_amount ? a->set_tone_match_amount(to.get<float>()) : missing();
    }
    if (param == "reference.profile") {
        if (!to.is_string()) return fail("reference.profile needs a name");
        return a->select_reference ? a->select_reference(to.get<std::string>()) : missing();
    }
    if (param == "reference.enabled") {
        if (!to.is_boolean()) return fail("reference.enabled needs true or false");
        return a->set_tone_match_enabled ? a->set_tone_match_enabled(to.get<bool>()) : missing();
    }
    std::string_view id = param;
    while (id.starts_with("macro.")) id.remove_prefix(6);
    if (!to.is_number()) return fail(fmt::format("{} needs a number", param));
    return a->apply_macro ? a->apply_macro(id, to.get<float>()) : missing();
}

}  // namespace

Result<ProducerAction> apply_producer_change(Producer& p, ProducerSource source, std::string_view param,
                                             nlohmann::json to, std::string reason,
                                             std::optional<std::uint64_t> undo_of) {
    ProducerAction a;
    a.from = read_producer_param(p, param).value_or(nlohmann::json(nullptr));
    a.to = rounded(to);
    const std::int64_t ms = unix_ms_now(p);
    a.at = rfc3339_local(ms);
    a.atMs = ms < 1 ? 0 : static_cast<std::uint64_t>(ms);
    a.source = source;
    a.param = std::string(param);
    a.reason = reason;
    a.undoOf = undo_of;
    a.hardware = param.size() >= 4 && param.starts_with("mic.");

    const std::string from_text = compact(a.from), to_text = compact(a.to);
    if (a.hardware) {
        const std::string dev_path(param.substr(4));
        if (!hw_writes_allowed()) {
            a.reason = fmt::format("skipped: hardware writes disabled ({}=1 not set); wanted {} {}{}{}: {}", kHwWritesVar,
                                   dev_path, from_text, kArrow, to_text, reason);
            return record_producer_action(p, std::move(a));
        }
        if (!p.deps.device || !device::device_state_snapshot(*p.deps.device).connected) {
            a.reason = fmt::format("skipped: mic not connected; wanted {} {}{}{}: {}", dev_path, from_text, kArrow,
                                   to_text, reason);
            return record_producer_action(p, std::move(a));
        }
        auto r = device::device_send_set(*p.deps.device, dev_path, a.to);
        if (!r) {
            a.reason = fmt::format("failed: {}; wanted {}: {}", r.error(), dev_path, reason);
            return record_producer_action(p, std::move(a));
        }
    } else {
        Status st;
        if ((param.size() >= 6 && param.starts_with("macro.")) || (param.size() >= 10 && param.starts_with("reference.")))
            st = apply_assistant(p, param, a.to);
        else if (param.size() >= 7 && param.starts_with("plugin."))
            st = set_plugin_param_checked(p.plugins().get(), param, a.to);
        else if (!p.deps.engine)
            st = fail("the mic engine is not running");
        else
            st = engine::set_engine_param(*p.deps.engine, param, a.to, false);
        if (!st) {
            a.reason = fmt::format("failed: {}; wanted {}{}{}: {}", st.error(), param, kArrow, to_text, reason);
            record_producer_action(p, std::move(a));
            return fail(st.error());
        }
    }
    a.applied = true;
    ProducerAction stored = record_producer_action(p, std::move(a));
    if (undo_of) {
        std::lock_guard g(p.lock);
        for (auto& e : p.actions)
            if (e.id == *undo_of) e.undone = true;
    }
    p.emit_state();
    return stored;
}

namespace {

// One control however a change names it.
std::string hold_key(std::string_view param) {
    return std::string(param == "denoise.userStrength" ? std::string_view("denoise.strength") : param);
}

// The same setting: numbers within what a stored 32-bit float keeps of a rounded value.
bool same_setting(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_number() && b.is_number()) {
        const double x = a.get<double>(), y = b.get<double>();
        return std::fabs(x - y) <= 1e-4 * std::max(1.0, std::fabs(y));
    }
    return a == b;
}

}  // namespace

Result<ProducerAction> producer_undo_action(Producer& p, std::uint64_t id) {
    std::optional<ProducerAction> found;
    {
        std::lock_guard g(p.lock);
        for (const auto& e : p.actions)
            if (e.id == id) found = e;
    }
    if (!found) return fail(fmt::format("No producer action #{} in the log", id));
    if (!found->applied) return fail(fmt::format("Action #{} was never applied, nothing to undo", id));
    if (found->undone) return fail(fmt::format("Action #{} is already undone", id));
    if (found->from.is_null()) return fail(fmt::format("Action #{} has no previous value to restore", id));
    {
        std::lock_guard g(p.lock);
        std::erase_if(p.pending_reverts, [id](const PendingRevert& r) { return r.actionId == id; });
    }
    auto undone = apply_producer_change(p, ProducerSource::User, found->param, found->from,
                                        fmt::format("undo #{} ({})", id, found->reason), id);
    // Without a hold the rule that made the change makes it again a second later.
    if (undone && undone->applied) {
        std::lock_guard g(p.lock);
        p.user_holds[hold_key(found->param)] = undone->to;
    }
    return undone;
}

bool held_by_user(Producer& p, std::string_view param) {
    const std::string key = hold_key(param);
    nlohmann::json held;
    {
        std::lock_guard g(p.lock);
        auto it = p.user_holds.find(key);
        if (it == p.user_holds.end()) return false;
        held = it->second;
    }
    // Read without the producer lock: the engine and the device take their own. A control
    // that cannot be read now has not been seen to move.
    const auto now = read_producer_param(p, key);
    if (!now || same_setting(*now, held)) return true;
    std::lock_guard g(p.lock);
    if (auto it = p.user_holds.find(key); it != p.user_holds.end() && it->second == held) p.user_holds.erase(it);
    return false;
}

Result<nlohmann::json> producer_set_setting(Producer& p, std::string_view path, const nlohmann::json& value) {
    if (path == "auto.gain") {
        if (!value.is_boolean()) return fail("auto.gain needs true or false");
        if (!p.deps.engine) return fail("the mic engine is not running");
        if (auto st = engine::set_engine_param(*p.deps.engine, "gain.mode", value.get<bool>() ? "auto" : "manual", false);
            !st)
            return fail(st.error());
        p.emit_state();
        return p.build_status();
    }
    std::unique_lock g(p.lock);
    ProducerSettings& s = p.settings;
    if (auto st = json::apply_key(json::descriptor_of<ProducerSettings>(), s, path, value,
                                  "Unknown producer setting {0}");
        !st)
        return fail(st.error());
    sanitize(s);
    if (path == "targetSpeechRmsDb") {
        const float target = s.targetSpeechRmsDb;
        g.unlock();
        if (!p.deps.engine) return fail("the mic engine is not running");
        if (auto st = engine::set_engine_param(*p.deps.engine, "gain.targetDb", target, false); !st)
            return fail(st.error());
        g.lock();
    }
    Status saved = p.deps.settings_path ? write_producer_file(*p.deps.settings_path, settings_file_text(p.settings))
                                        : Status(fail("No configuration directory available"));
    if (!saved) log::warn(kProducerLog, "producer: could not save settings: {}", saved.error());
    g.unlock();
    p.emit_state();
    return p.build_status();
}

namespace {

std::optional<std::string> env_api_key() {
    if (const char* env = std::getenv(std::string(kApiKeyVar).c_str())) {
        std::string k = trim(env);
        if (!k.empty()) return k;
    }
    return std::nullopt;
}

// The keyring's key, trimmed (none when none or blank); false when the read failed.
bool read_stored_key(platform::Credentials& store, std::optional<std::string>& out) {
    out.reset();
    auto r = store.read(platform::secret_name::kLanguageModel);
    if (!r) return false;
    if (!*r) return true;
    std::string k = trim(**r);
    platform::wipe_secret(**r);
    if (!k.empty()) out = std::move(k);
    return true;
}

void wipe_key(std::optional<std::string>& k) {
    if (k) platform::wipe_secret(*k);
    k.reset();
}

}  // namespace

std::optional<std::string> producer_api_key(platform::Credentials* store) {
    if (auto k = env_api_key()) return k;
    if (!store) return std::nullopt;
    std::optional<std::string> k;
    (void)read_stored_key(*store, k);
    return k;
}

Producer::~Producer() { wipe_key(stored_key_); }

const std::optional<std::string>& Producer::stored_key_locked() {
    const auto now = clock().steady_now();
    const bool due = !key_read_at_ || (!stored_key_ && now - *key_read_at_ >= kKeyRecheck);
    if (due && deps.credentials) {
        wipe_key(stored_key_);
        if (read_stored_key(*deps.credentials, stored_key_)) key_read_at_ = now;
        else key_read_at_.reset();
    }
    return stored_key_;
}

std::optional<std::string> Producer::api_key() {
    if (auto k = env_api_key()) return k;
    std::lock_guard g(key_m_);
    return stored_key_locked();
}

std::string Producer::api_key_source() {
    if (env_api_key()) return "env";
    if (!deps.credentials) return "none";
    std::lock_guard g(key_m_);
    return stored_key_locked() ? "credential-manager" : "none";
}

void Producer::forget_api_key() {
    std::lock_guard g(key_m_);
    wipe_key(stored_key_);
    key_read_at_.reset();
}

Status producer_store_api_key(platform::Credentials& store, std::string key) {
    std::string k = trim(key);
    platform::wipe_secret(key);
    if (k.empty()) {
        auto r = store.remove(platform::secret_name::kLanguageModel);
        if (!r) {
            if (r.error().unavailable) return fail("System keyring unavailable: " + r.error().message);
            return fail("Could not remove the key: " + r.error().message);
        }
        return {};
    }
    if (k.size() < kApiKeyPrefix.size() || !k.starts_with(kApiKeyPrefix)) {
        platform::wipe_secret(k);
        return fail(fmt::format("That does not look like an Anthropic API key (they start with {})", kApiKeyPrefix));
    }
    auto r = store.write(platform::secret_name::kLanguageModel, k);
    platform::wipe_secret(k);
    if (!r) {
        if (r.error().unavailable) return fail("System keyring unavailable: " + r.error().message);
        return fail("Could not store the key: " + r.error().message);
    }
    return {};
}

}  // namespace bnk::producer

// Changes of the configuration (settings, applications, mix-minus, presets), sending
// an application to a virtual microphone, and the command handlers.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "json/key_rules.hpp"
#include "json/writer.hpp"
#include "routing/mod.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"
#include "vmics/commands.hpp"
#include "vmics/mod.hpp"

namespace bnk::vmics {

namespace {

std::string no_such_mic(std::string_view id) {
    return fmt::format("There is no virtual mic called \"{}\" (use main, stream or chat).", bnk::json::excerpt(id));
}

// The flags follow the order of kOutputs, not that of the configuration, so reordering the outputs
// is not seen as a change. An output missing from the configuration counts as disabled.
std::array<bool, 3> enabled_flags(const VmicsConfig& c) {
    std::array<bool, 3> out{};
    for (std::size_t n = 0; n < kOutputs.size(); ++n)
        for (const auto& o : c.outputs)
            if (o.id == kOutputs[n].id) {
                out[n] = o.enabled;
                break;
            }
    return out;
}

// The change sequence: normalise and save the copy, put it in force, clear the error
// slot; the caller's `after` runs once the configuration lock is released.
struct Committed {
    bool outputs_changed = false;
};
// The lock is held from copying to replacing, so two changes cannot overwrite each other. The
// change works on a copy, and a refusal or a failed save leaves the configuration in force
// untouched.
Result<Committed> commit(VmicsShared& s, const std::function<Status(VmicsConfig&)>& change) {
    std::lock_guard g(s.config_m);
    VmicsConfig copy = s.config;
    if (auto r = change(copy); !r) return fail(r.error());
    normalize_vmics_config(copy);
    if (auto r = save_vmics_config(s.file_path, copy); !r) return fail(r.error());
    // The comparison needs the old configuration, so it comes before the move, and it uses the
    // normalised copy because that is what takes effect.
    Committed c{enabled_flags(copy) != enabled_flags(s.config)};
    s.config = std::move(copy);
    {
        // error_m is taken while config_m is held; code that needs both must keep this order or
        // risk a deadlock.
        std::lock_guard e(s.error_m);
        s.error.reset();
    }
    return c;
}

// Called after commit has returned and released config_m. Reconciling comes first, so that the
// state sent out and the one returned reflect the change.
VmicsState finish(VmicsShared& s) {
    vmics_reconcile(s);
    emit_vmics_state(s);
    return build_vmics_state(s);
}

// The pointer leads into c.outputs and is valid only until that vector is changed.
OutputConfig* find_output(VmicsConfig& c, std::string_view id) {
    for (auto& o : c.outputs)
        if (o.id == id) return &o;
    return nullptr;
}

// Used for log text only: a value that cannot be written becomes "null", so logging does not fail
// a change that is already saved.
std::string compact(const nlohmann::json& v) {
    try {
        return json::dump(v, json::Layout::Compact);
    } catch (const std::exception&) {
        return "null";
    }
}

}  // namespace

// The lock is released before the restart callback runs, so the callback may take runtime_m
// itself. Without a callback this counts as success.
Status reopen_vmic_outputs(VmicsShared& s) {
    {
        std::lock_guard g(s.runtime_m);
        s.render_targets_in_effect.reset();
    }
    if (!s.restart_engine) return {};
    return s.restart_engine();
}

Result<VmicsState> set_vmic_value(VmicsShared& s, std::string_view id, std::string_view path,
                                  const nlohmann::json& value) {
    auto c = commit(s, [&](VmicsConfig& copy) -> Status {
        OutputConfig* o = find_output(copy, id);
        if (!o) return fail(no_such_mic(id));
        return json::apply_key(json::descriptor_of<OutputConfig>(), *o, path, value, "Unknown virtual mic setting \"{0}\"");
    });
    if (!c) return fail(c.error());
    log::info(kVmicsLog, "vmics: {}.{} = {}", id, path, compact(value));
    // Only a changed enabled flag makes the outputs reopen; other settings go straight to finish.
    // If reopening fails, the error is returned although the setting is already saved and in
    // force.
    if (c->outputs_changed)
        if (auto r = reopen_vmic_outputs(s); !r) return fail(r.error());
    return finish(s);
}

Result<VmicsState> set_vmic_app(VmicsShared& s, std::string_view id, std::string_view exe_text, bool on,
                                std::optional<double> db) {
    auto c = commit(s, [&](VmicsConfig& copy) -> Status {
        // The name is normalised before it is checked, so the check, the search and the stored
        // entry all use the same form.
        const std::string exe = normalize_exe(exe_text);
        if (!valid_app_name(exe))
            return fail(fmt::format("\"{}\" is not an app's file name like \"spotify\"", bnk::json::excerpt(exe)));
        // NaN would pass both range comparisons, hence the separate isfinite test. The level is
        // checked even when the app is being removed.
        if (db && (!std::isfinite(*db) || *db < kMinDb || *db > kMaxAppDb))
            return fail("An app's level must be between -40 and 6 dB");
        OutputConfig* o = find_output(copy, id);
        if (!o) return fail(no_such_mic(id));
        auto it = std::find_if(o->apps.begin(), o->apps.end(), [&](const AppSend& a) { return platform::same_app(a.exe, exe); });
        // Removing an app that is not in the list succeeds without changing it.
        if (!on) {
            std::erase_if(o->apps, [&](const AppSend& a) { return platform::same_app(a.exe, exe); });
        } else if (it != o->apps.end()) {
            // Switching on an app that is already listed keeps its level unless a new one is
            // given; a new entry without a level starts at 0 dB.
            if (db) it->db = static_cast<float>(*db);
        } else {
            // The limit applies to new entries only, so the level of a listed app can still be
            // changed when the list is full.
            if (o->apps.size() >= kMaxApps)
                return fail(fmt::format("One virtual mic can mix up to {} apps; remove one first.", kMaxApps));
            o->apps.push_back({exe, db ? static_cast<float>(*db) : 0.0f});
        }
        return {};
    });
    if (!c) return fail(c.error());
    return finish(s);
}

Result<VmicsState> set_vmics_mix_minus(VmicsShared& s, bool on) {
    auto c = commit(s, [&](VmicsConfig& copy) -> Status {
        copy.mixMinus = on;
        return {};
    });
    if (!c) return fail(c.error());
    return finish(s);
}

Result<VmicsState> apply_vmics_preset(VmicsShared& s, std::string_view id) {
    // The id is checked before commit, so the last branch below can only mean "twoCalls".
    if (id != "reset" && id != "streamer" && id != "twoCalls")
        return fail(fmt::format("Unknown preset \"{}\"", bnk::json::excerpt(id)));
    auto c = commit(s, [&](VmicsConfig& copy) -> Status {
        // Reads the outputs as they are before the preset, so it must be called before
        // copy.outputs is replaced. An unknown output gives an empty list.
        auto old_apps = [&](std::string_view out) {
            for (const auto& o : copy.outputs)
                if (o.id == out) return o.apps;
            return std::vector<AppSend>{};
        };
        auto make = [](std::string_view out, bool enabled, const char* voice, bool soundboard, std::vector<AppSend> apps) {
            OutputConfig o = default_output_config(out);
            o.enabled = enabled;
            o.voice = voice;
            o.soundboard = soundboard;
            o.looper = o.instrument = true;
            o.apps = std::move(apps);
            return o;
        };
        std::vector<OutputConfig> next;
        // "reset" carries no apps over from the old outputs. "streamer" keeps those of main and
        // stream and empties chat; "twoCalls" keeps only chat's and switches stream off. mixMinus
        // is left alone by all three.
        if (id == "reset") {
            for (const auto& row : kOutputs) next.push_back(default_output_config(row.id));
        } else if (id == "streamer") {
            next = {make("main", true, "processed", true, old_apps("main")),
                    make("stream", true, "processed", true, old_apps("stream")),
                    make("chat", true, "processed", false, {})};
        } else {
            next = {make("main", true, "clean", false, {}), make("stream", false, "processed", true, {}),
                    make("chat", true, "processed", true, old_apps("chat"))};
        }
        copy.outputs = std::move(next);
        return {};
    });
    if (!c) return fail(c.error());
    log::info(kVmicsLog, "vmics: preset {}", id);
    // For example, "twoCalls" applied while all three outputs are enabled turns the flags from on,
    // on, on into on, off, on, which reopens the outputs. If they already match, that step is
    // skipped.
    if (c->outputs_changed)
        if (auto r = reopen_vmic_outputs(s); !r) return fail(r.error());
    return finish(s);
}

Result<VmicsState> send_app_to_vmic(VmicsShared& s, std::string_view exe, std::string_view id) {
    // The id is translated to the routing module's target: "main" becomes "brannock", "stream"
    // becomes "vmic:stream", and "default" stays as it is.
    std::string target;
    if (id == "main") target = "brannock";
    else if (id == "stream" || id == "chat") target = "vmic:" + std::string(id);
    else if (id == "default") target = "default";
    else
        return fail(fmt::format("There is no virtual mic called \"{}\".", bnk::json::excerpt(id)));
    // The choice is kept by the routing module and not in this configuration, so commit is not
    // used; the refresh afterwards lets the returned state pick it up.
    if (auto r = routing::set_app_default_endpoint(*s.routing, exe, target); !r) return fail(r.error());
    vmics_refresh(s);
    return finish(s);
}

// ---- command handlers ----

namespace {

using shell::App;
using shell::InvokeRequest;

std::shared_ptr<VmicsShared> need_state(App& app, InvokeRequest& req) { return shell::state_or_refuse<VmicsShared>(app, req); }

using shell::take_arg;

void answer(InvokeRequest& r, const Result<VmicsState>& st) {
    if (st) r.reply.resolve_json(write_vmics_state_json(*st));
    else r.reply.reject(st.error());
}

// Bodies save files, open captures and talk to the audio system: the blocking pool.
void run_blocking(App& app, InvokeRequest&& req, std::function<Result<VmicsState>()> body) {
    // The body is moved into the task and its result, good or bad, becomes the one answer to the
    // request.
    shell::run_blocking(app, std::move(req), "virtual microphone task",
                        [body = std::move(body)](InvokeRequest& r) { answer(r, body()); });
}

}  // namespace

void vmics_state(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    run_blocking(app, std::move(req), [s]() -> Result<VmicsState> { return build_vmics_state(*s); });
}

void vmics_set(App& app, InvokeRequest&& req) {
    // The handlers below share this pattern: a null state ends the call, arguments are read before
    // the request is moved away, and the lambda holds the shared state until the task is done.
    auto s = need_state(app, req);
    if (!s) return;
    std::string id, path;
    if (!take_arg(req, "id", id) || !take_arg(req, "path", path)) return;
    // Any JSON value, null included; only a missing key is refused.
    nlohmann::json value;
    // The value is taken as it stands, so null reaches the setting's own check instead of being
    // mistaken for a missing argument. Other request forms go through shell::arg, which supplies
    // the error text.
    if (!req.is_bytes() && req.args().is_object() && req.args().contains("value")) {
        value = req.args()["value"];
    } else {
        auto v = shell::arg<nlohmann::json>(req, "value");
        if (!v) return (void)req.reply.reject(v.error());
        value = std::move(*v);
    }
    run_blocking(app, std::move(req), [s, id = std::move(id), path = std::move(path), value = std::move(value)] {
        return set_vmic_value(*s, id, path, value);
    });
}

void vmics_set_app(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::string id, exe;
    bool on = false;
    std::optional<double> db;
    if (!take_arg(req, "id", id) || !take_arg(req, "exe", exe) || !take_arg(req, "on", on) || !take_arg(req, "db", db)) return;
    run_blocking(app, std::move(req), [s, id = std::move(id), exe = std::move(exe), on, db] {
        return set_vmic_app(*s, id, exe, on, db);
    });
}

void vmics_set_mix_minus(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    bool on = false;
    if (!take_arg(req, "on", on)) return;
    run_blocking(app, std::move(req), [s, on] { return set_vmics_mix_minus(*s, on); });
}

// Needs neither the module's state nor the blocking pool, so it answers at once.
void vmics_presets(App&, InvokeRequest&& req) { req.reply.resolve_json(serialize_vmics_presets()); }

void vmics_apply_preset(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::string preset;
    if (!take_arg(req, "preset", preset)) return;
    run_blocking(app, std::move(req), [s, preset = std::move(preset)] { return apply_vmics_preset(*s, preset); });
}

void vmics_send_app(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::string exe, id;
    if (!take_arg(req, "exe", exe) || !take_arg(req, "id", id)) return;
    run_blocking(app, std::move(req), [s, exe = std::move(exe), id = std::move(id)] {
        return send_app_to_vmic(*s, exe, id);
    });
}

}  // namespace bnk::vmics

/*
 * Answers the front-end's commands for the speakers chain, its modes and the headphone
 * calibration. A handler gets the engine, takes its arguments, then either replies at once from a
 * snapshot or moves the request into a job on the blocking pool, where devices and files are dealt
 * with. Arguments have to be taken before that move, because the request belongs to the job
 * afterwards. Jobs that use the engine capture its shared_ptr by value, which keeps it alive until
 * they end. The engine's params are shared with other threads and are touched under its lock.
 */
#include "engine/output/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>

#include "engine/output/control.hpp"
#include "engine/output/hpcal_ops.hpp"
#include "engine/output/modes.hpp"
#include "engine/output/set_path.hpp"
#include "engine/output/voices.hpp"
#include "engine/stream/stream_endpoint.hpp"
#include "json/excerpt.hpp"
#include "platform/platform.hpp"
#include "settings_files/files.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"

namespace bnk::engine::output {

namespace {

using shell::App;
using shell::InvokeRequest;

// Null means the request has already been refused, so callers just return and must not reply
// again.
std::shared_ptr<OutputEngine> need_engine(App& app, InvokeRequest& req) { return shell::state_or_refuse<OutputEngine>(app, req); }

// The body runs on the blocking pool; one that throws answers "output task failed: ".
void run_blocking(App& app, InvokeRequest&& req, std::function<void(InvokeRequest&)> body) {
    // The request is moved in and handed back to the body by reference, so the body has to give
    // the reply; the handler can no longer do so.
    shell::run_blocking(app, std::move(req), "output task", std::move(body));
}

using shell::take_arg;

// This and the two helpers below turn a Result into exactly one reply: the value as JSON, or the
// error's text as a rejection.
void answer_params(InvokeRequest& r, const Result<OutputParams>& p) {
    if (p) r.reply.resolve_json(output_params_json(*p));
    else r.reply.reject(p.error());
}

void answer_hpcal(InvokeRequest& r, const Result<HpCalStatus>& s) {
    if (s) r.reply.resolve_json(hp_cal_status_json(*s));
    else r.reply.reject(s.error());
}

void answer_status(InvokeRequest& r, const Result<OutputStatus>& s) {
    if (s) r.reply.resolve_json(output_status_json(*s));
    else r.reply.reject(s.error());
}

// The chain takes what a playback device plays: a text that names an input device (by id
// or name) and no playback device is refused where it is set, not met at the next start.
// A name the system does not list now (a device unplugged for the moment) is kept.
Status check_source_device(OutputEngine& e, const nlohmann::json& value) {
    // A value that is not a string, such as null, names no device and is left for
    // set_output_setting to judge.
    if (!value.is_string() || !e.platform) return {};
    const std::string& text = value.get_ref<const std::string&>();
    auto en = e.platform->audio().create_enumerator();
    // The check refuses only on positive evidence, so when the system cannot be asked the change
    // goes ahead.
    if (!en) return {};
    const auto names_it = [&](platform::Flow flow) {
        // Only active endpoints are listed, which is why an unplugged device is found in neither
        // flow and passes.
        auto eps = (*en)->endpoints(flow, platform::kStateActive);
        if (!eps) return false;
        for (const auto& ep : *eps) {
            // An endpoint whose id or properties cannot be read is skipped rather than ending the
            // search. The name matches either as the system gives it or in the form
            // stock_cable_label makes of it.
            if (auto id = ep->id(); id && *id == text) return true;
            if (auto props = ep->properties(); props && props->friendly_name &&
                                               (*props->friendly_name == text || stock_cable_label(*props->friendly_name) == text))
                return true;
        }
        return false;
    };
    // Playback is asked first, so a name that both flows carry is accepted and the input devices
    // are not even listed. Found in neither flow also passes; only "not playback, but input"
    // reaches the refusal.
    if (names_it(platform::Flow::Render) || !names_it(platform::Flow::Capture)) return {};
    return fail(fmt::format(
        "\"{}\" is an input device (a microphone); the speakers chain takes its sound from a playback device: pick "
        "one of the sources",
        bnk::json::excerpt(text)));
}

}  // namespace

void output_status(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    req.reply.resolve_json(output_status_json(output_status_snapshot(*e)));
}

void output_params(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    req.reply.resolve_json(output_params_json(output_params_snapshot(*e)));
}

void output_list_sources(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    run_blocking(app, std::move(req), [e](InvokeRequest& r) {
        auto list = list_output_sources(*e);
        if (list) r.reply.resolve_json(output_sources_json(*list));
        else r.reply.reject(list.error());
    });
}

void output_start(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    // Starting takes the shared_ptr itself, so it can share ownership of the engine beyond this
    // job; stopping needs only a reference.
    run_blocking(app, std::move(req), [e](InvokeRequest& r) { answer_status(r, start_output_engine(e)); });
}

void output_stop(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    run_blocking(app, std::move(req), [e](InvokeRequest& r) { answer_status(r, stop_output_engine(*e)); });
}

void output_set(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    std::string path;
    if (!take_arg(req, "path", path)) return;
    // Any value is welcome, null included; only a missing key is refused.
    nlohmann::json value;
    // The key is looked up directly so that null arrives as a value: {"value": null} goes on with
    // null, while {} falls through to take_arg, which gives the refusal.
    if (!req.is_bytes() && req.args().is_object() && req.args().contains("value")) {
        value = req.args()["value"];
    } else if (!take_arg(req, "value", value)) {
        return;
    }
    run_blocking(app, std::move(req), [e, path = std::move(path), value = std::move(value)](InvokeRequest& r) {
        // Runs inside the job because it lists devices, and before the setting is stored, so a
        // refused device leaves the params as they were.
        if (path == "sourceDevice")
            if (auto s = check_source_device(*e, value); !s) return (void)r.reply.reject(s.error());
        answer_params(r, set_output_setting(e, path, value));
    });
}

void output_voices_route(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    std::string exe;
    if (!take_arg(req, "exe", exe)) return;
    run_blocking(app, std::move(req), [e, exe = std::move(exe)](InvokeRequest& r) { answer_status(r, route_call_app(*e, exe)); });
}

void mode_list(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    // The list comes from the modes folder alone, so the job captures no engine; the test above
    // still refuses the command when there is none.
    run_blocking(app, std::move(req), [](InvokeRequest& r) {
        auto folder = modes_folder();
        if (!folder) return (void)r.reply.reject(folder.error());
        auto list = list_output_modes(*folder);
        if (!list) return (void)r.reply.reject(list.error());
        r.reply.resolve_json(modes_json(*list));
    });
}

void mode_load(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    std::string name;
    if (!take_arg(req, "name", name)) return;
    // Answers with the whole params, because a loaded mode replaces more than one field.
    run_blocking(app, std::move(req), [e, name = std::move(name)](InvokeRequest& r) { answer_params(r, load_output_mode(*e, name)); });
}

void mode_save(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    std::string name;
    if (!take_arg(req, "name", name)) return;
    run_blocking(app, std::move(req), [e, name = std::move(name)](InvokeRequest& r) {
        OutputChainSettings chain;
        {
            // The chain is copied under the lock and the file work is done without it. A change
            // made after this copy is not part of the saved mode.
            std::lock_guard g(e->lock);
            chain = e->params.chain;
        }
        auto folder = modes_folder();
        if (!folder) return (void)r.reply.reject(folder.error());
        auto trimmed = validate_mode_name(name);
        if (!trimmed) return (void)r.reply.reject(trimmed.error());
        // Only the copy is sanitised: the file gets values in range and ten bands, and the playing
        // chain is left alone.
        sanitize_output_chain(chain);
        OutputMode mode{*trimmed, now_utc_parts(), is_builtin_mode_name(*trimmed), std::move(chain)};
        // The file is written before the params name the mode, so a failed write leaves the
        // current mode as it was.
        if (auto w = save_mode_file(*folder, mode); !w) return (void)r.reply.reject(w.error());
        StagedSave save;
        {
            // The new name and the staged save belong under one lock, so that what is staged
            // includes that name. The commit follows once the lock is released.
            std::lock_guard g(e->lock);
            e->params.mode = mode.name;
            save = stage_save_locked(*e);
        }
        commit_save(*e, save);
        emit_output_params(*e);
        emit_output_status(*e);
        // The reply holds the mode as saved, with the trimmed name and sanitised chain, which can
        // differ from what was sent.
        r.reply.resolve_json(mode_json(mode));
    });
}

void mode_delete(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    std::string name;
    if (!take_arg(req, "name", name)) return;
    run_blocking(app, std::move(req), [name = std::move(name)](InvokeRequest& r) {
        auto folder = modes_folder();
        if (!folder) return (void)r.reply.reject(folder.error());
        auto trimmed = validate_mode_name(name);
        if (!trimmed) return (void)r.reply.reject(trimmed.error());
        auto file = find_mode_file(*folder, *trimmed);
        if (!file)
            return (void)r.reply.reject(fmt::format("No output mode named \"{}\"", bnk::json::excerpt(*trimmed)));
        std::error_code ec;
        // The error_code form returns false without an error when the file vanished after the
        // lookup; the empty ec then selects the "already gone" text.
        if (!std::filesystem::remove(*file, ec) || ec)
            return (void)r.reply.reject(fmt::format("Could not delete {}: {}", settings::path_text(*file),
                                                    ec ? ec.message() : std::string("it is already gone")));
        // Read after the removal, so the reply no longer holds the deleted mode. A rejection from
        // here on concerns the listing; the file is already deleted.
        auto list = list_output_modes(*folder);
        if (!list) return (void)r.reply.reject(list.error());
        r.reply.resolve_json(modes_json(*list));
    });
}

void mode_step(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    // Signed, so the one command can step in both directions.
    std::int32_t delta = 0;
    if (!take_arg(req, "delta", delta)) return;
    run_blocking(app, std::move(req), [e, delta](InvokeRequest& r) { answer_params(r, step_output_mode(*e, delta)); });
}

// Headphone calibration: the same operations the control API's hpcal actions run.
void hpcal_state(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    req.reply.resolve_json(hp_cal_status_json(headphone_calibration_state(*e)));
}

void hpcal_import(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    std::string text;
    std::optional<std::string> name, device;
    // The || chain stops at the first refusal, so a request with several bad arguments is still
    // answered once. Name and device are optional and may be null; text may not.
    if (!take_arg(req, "text", text) || !take_arg(req, "name", name) || !take_arg(req, "device", device)) return;
    run_blocking(app, std::move(req), [e, text = std::move(text), name = std::move(name),
                                       device = std::move(device)](InvokeRequest& r) {
        answer_hpcal(r, import_autoeq_profile(*e, text, name, device));
    });
}

void hpcal_set_enabled(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    bool on = false;
    if (!take_arg(req, "on", on)) return;
    run_blocking(app, std::move(req), [e, on](InvokeRequest& r) { answer_hpcal(r, set_hp_cal_enabled(*e, on)); });
}

void hpcal_remove(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    // Null stands for the system default output, whose profiles are stored under "".
    std::optional<std::string> device;
    if (!take_arg(req, "device", device)) return;
    run_blocking(app, std::move(req), [e, device = device.value_or("")](InvokeRequest& r) {
        answer_hpcal(r, remove_hp_profile(*e, device));
    });
}

}  // namespace bnk::engine::output

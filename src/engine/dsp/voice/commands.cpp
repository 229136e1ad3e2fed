/*
 * Answers the commands for voice status, presets, ambience files, hotkeys and voice models. A
 * handler reads its arguments first, then run_voice_task moves the request to the blocking pool,
 * where the body does the slow work and resolves or rejects the reply; voice_status alone answers
 * directly. Bodies hold the engine through a shared pointer, and engine parameters are read and
 * changed through the engine's own functions. One status writer serves both the command and the
 * published state part. Imports check free space, then the file itself, and only then copy.
 */
#include "engine/dsp/voice/commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <system_error>

#include "engine/dsp/voice/ambience.hpp"
#include "engine/dsp/voice/mod.hpp"
#include "engine/dsp/voice/neural/builtin.hpp"
#include "engine/dsp/voice/neural/mod.hpp"
#include "engine/dsp/voice/neural/rvc/index.hpp"
#include "engine/dsp/voice/presets.hpp"
#include "engine/engine.hpp"
#include "engine/neural_load.hpp"
#include "json/excerpt.hpp"
#include "json/writer.hpp"
#include "platform/free_space.hpp"
#include "platform/platform.hpp"
#include "settings_files/files.hpp"
#include "settings_files/text.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"
#include "shell/hotkey_control.hpp"

namespace bnk::engine::voice {

namespace fs = std::filesystem;
using shell::App;
using shell::InvokeRequest;

namespace {

// On a null result the callers return at once and leave the reply alone.
std::shared_ptr<EngineShared> need_engine(App& app, InvokeRequest& req) { return shell::state_or_refuse<EngineShared>(app, req); }

// Runs a body on the blocking pool; a body that ends abnormally answers
// "voice task failed: " and what went wrong.
// Imports copy files of any size from outside: the drive keeps its floor of free space.
Status room_for_import(const std::shared_ptr<EngineShared>& e, const Result<fs::path>& folder, const fs::path& source) {
    // A folder that cannot be found passes here, because the import that follows looks it up again
    // and reports that error itself.
    if (!folder) return {};
    std::error_code ec;
    const auto size = fs::file_size(source, ec);
    // A size that cannot be read counts as 0, so a missing source is left for the import to name.
    return platform::check_free_space(e ? &e->platform().desktop() : nullptr, *folder, ec ? 0 : size);
}

// The body may run after the handler has returned, so it must capture values and shared pointers,
// never references to the handler's locals.
void run_voice_task(App& app, InvokeRequest&& req, std::function<void(InvokeRequest&)> body) {
    shell::run_blocking(app, std::move(req), "voice task", std::move(body));
}

template <class T>
void answer(InvokeRequest& r, const Result<T>& v, std::string (*write)(const T&)) {
    if (v) r.reply.resolve_json(write(*v));
    else r.reply.reject(v.error());
}

// Can reject at two points: when the change of parameters failed, and when the new parameters
// cannot be written as JSON.
void answer_params(InvokeRequest& r, Result<EngineParams> p) {
    if (!p) {
        r.reply.reject(p.error());
        return;
    }
    auto text = engine_params_to_json(std::move(*p));
    if (text) r.reply.resolve_json(std::move(*text));
    else r.reply.reject(text.error());
}

std::string list_text(const std::vector<VoicePreset>& l) { return voice_presets_to_json_compact(l); }

std::string names_text(const std::vector<std::string>& names) {
    json::Writer w(json::Layout::Compact, 64);
    w.begin_array();
    for (const auto& n : names) w.str(n);
    w.end_array();
    return w.take();
}

// Assumes 48 kHz: 480 samples give 10 ms, 1023 give 21.3125 ms.
float samples_ms(std::uint64_t samples) { return static_cast<float>(samples) * 1000.0f / 48000.0f; }

}  // namespace

// Takes the parameters by value and turns an exception from the serializer into a failed result,
// so callers have one error path.
Result<std::string> engine_params_to_json(EngineParams params) {
    try {
        return params.to_json_compact();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

namespace {

// The voice status object, as text or as a value tree.
template <class W>
void write_voice_status(W& w, EngineShared& engine) {
    // Held until the object is complete, because the strings and the neural voice are read
    // straight from the core and all fields should describe the same moment.
    std::lock_guard g(engine.lock);
    const EngineCore& c = engine.core;
    // The latencies follow this composed block, whereas "held" below is read from the stored
    // parameters.
    const DspParams b = compose_dsp_block(c);
    const bool enabled = b.voice.enabled;
    const std::uint64_t pitch = enabled && b.voice.pitch ? 1023 : 0;
    const std::uint64_t neural = enabled && b.voice.neural ? b.voice.neuralLatency : 0;
    // Only the sum is capped, at 16384 samples or about 341.3 ms; the separate pitch and neural
    // figures are not, so together they can exceed the stage figure.
    const std::uint64_t stage = enabled ? std::min<std::uint64_t>(pitch + neural, 16384) : 0;
    // The first match wins: while a model loads the state is "loading" even if a voice is still in
    // place, and "parked" shows only when no voice is.
    const char* state = neural_loading(c)                             ? "loading"
                        : c.neural_voice                              ? "loaded"
                        : c.neural_parked                             ? "parked"
                                                                      : "off";
    w.begin_object();
    w.key("neuralState").str(state);
    if (c.neural_parked) w.key("neuralParkedReason").str(*c.neural_parked);
    else w.key("neuralParkedReason").null();
    w.key("stageLatencyMs").f32(samples_ms(stage));
    w.key("pitchLatencyMs").f32(samples_ms(pitch));
    w.key("neuralLatencyMs").f32(samples_ms(neural));
    w.key("held").boolean(c.params.voice.held);
    if (c.neural_voice) {
        // A voice of another type still gets a "neural" object, filled from a default view, so
        // readers find the same keys.
        const auto* running = dynamic_cast<const neural::RunningVoice*>(c.neural_voice.get());
        const neural::VoiceView v = running ? running->view() : neural::VoiceView{};
        w.key("neural").begin_object();
        w.key("name").str(v.name);
        w.key("provider").str(v.provider);
        w.key("frameMs").f32(static_cast<float>(v.frame) * 1000.0f / 48000.0f);
        // Latency is counted in blocks of 480 samples, 10 ms each: 3 blocks give 30 ms. The budget
        // and timing fields below are microseconds divided by 1000.
        w.key("latencyMs").f32(static_cast<float>(v.latency_blocks * 480) * 1000.0f / 48000.0f);
        w.key("budgetMs").f32(static_cast<float>(v.budget_us) / 1000.0f);
        w.key("avgMs").f32(static_cast<float>(v.avg_us) / 1000.0f);
        w.key("maxMs").f32(static_cast<float>(v.max_us) / 1000.0f);
        w.key("frames").u64(v.frames);
        w.key("late").u64(v.late);
        w.key("misses").u64(v.misses);
        w.key("errors").u64(v.errors);
        w.key("detail").str(v.detail);
        // The order must match the slots of v.stage_us, since names and times are paired by index;
        // a new stage needs a name here and a higher loop bound.
        static constexpr const char* kStages[] = {"resample", "hubert", "index", "rmvpe", "synth", "crossfade"};
        w.key("stages").begin_array();
        for (std::size_t i = 0; i < 6; ++i) {
            // Stages with no time are left out, so the array may hold fewer than six entries and
            // must be read by name, not by position.
            if (v.stage_us[i] == 0) continue;
            w.begin_object();
            w.key("name").str(kStages[i]);
            w.key("avgMs").f32(static_cast<float>(v.stage_us[i]) / 1000.0f);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    } else {
        w.key("neural").null();
    }
    if (c.neural_error) w.key("neuralError").str(*c.neural_error);
    else w.key("neuralError").null();
    w.key("neuralAvailable").boolean(true);
    if (c.ambience) w.key("ambienceLoaded").str(c.ambience->name);
    else w.key("ambienceLoaded").null();
    // 15 ms is 720 samples at 48 kHz, the same length as TuneBlock::kDryDelay; the two have to
    // change together.
    w.key("tuneLatencyMs").f32(b.tune.enabled ? 15.0f : 0.0f);
    w.end_object();
}

}  // namespace

std::string voice_status_json(EngineShared& engine) {
    json::Writer w(json::Layout::Compact, 512);
    write_voice_status(w, engine);
    return w.take();
}

// The same object as voice_status_json, built as a value so that it can be placed inside a larger
// state without being parsed again.
nlohmann::json voice_status_value(EngineShared& engine) {
    json::TreeWriter w(json::F32Tree::AsText);
    write_voice_status(w, engine);
    return w.take();
}

// Reads memory only, so it answers on the calling thread; it can still wait there for the engine
// lock.
void voice_status(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    req.reply.resolve_json(voice_status_json(*e));
}

void voice_preset_list(App& app, InvokeRequest&& req) {
    // The engine only decides whether the command is accepted; the listing itself reads the voices
    // folder.
    auto e = need_engine(app, req);
    if (!e) return;
    run_voice_task(app, std::move(req), [](InvokeRequest& r) {
        auto dir = voices_dir();
        if (!dir) return (void)r.reply.reject(dir.error());
        answer(r, list_voice_presets(*dir), &list_text);
    });
}

namespace {

using PresetBody = std::function<void(EngineShared&, const fs::path& dir, const std::string& name, InvokeRequest&)>;

// A preset command with a "name": the engine, the argument and the voices folder, then
// the body on the blocking pool.
void run_named(App& app, InvokeRequest&& req, PresetBody body) {
    auto e = need_engine(app, req);
    if (!e) return;
    auto name = shell::arg<std::string>(req, "name");
    if (!name) return (void)req.reply.reject(name.error());
    // Capturing e keeps the engine alive until the body is done, even if the app lets go of it
    // meanwhile.
    run_voice_task(app, std::move(req), [e, name = std::move(*name), body = std::move(body)](InvokeRequest& r) {
        auto dir = voices_dir();
        if (!dir) return (void)r.reply.reject(dir.error());
        body(*e, *dir, name, r);
    });
}

}  // namespace

void voice_preset_save(App& app, InvokeRequest&& req) {
    run_named(app, std::move(req), [](EngineShared& e, const fs::path& dir, const std::string& name, InvokeRequest& r) {
        // A copy of the live parameters, so later changes to the engine do not reach the preset
        // being written.
        const EngineParams live = engine_params_snapshot(e);
        auto trimmed = settings::validate_profile_name(name);
        if (!trimmed) return (void)r.reply.reject(trimmed.error());
        VoicePreset preset{*trimmed, now_utc_parts(), is_builtin_name(*trimmed), live.voice, {}};
        // Held is a passing state and not part of the sound, so it is cleared in the copy; the
        // engine's own value stays as it is.
        preset.voice.held = false;
        // The stored voice carries its own preset name, so loading it also restores which preset
        // is selected.
        preset.voice.preset = *trimmed;
        // The file is written before the engine is told the new name, so a failed save leaves the
        // current selection alone.
        if (auto s = save_voice_preset(dir, preset); !s) return (void)r.reply.reject(s.error());
        (void)set_engine_param(e, "voice.preset", nlohmann::json(*trimmed), false);
        r.reply.resolve_json(voice_preset_to_json_compact(preset));
    });
}

// Replaces the engine's voice parameters with the stored ones and answers with the full engine
// parameters, not just the preset.
void voice_preset_load(App& app, InvokeRequest&& req) {
    run_named(app, std::move(req), [](EngineShared& e, const fs::path& dir, const std::string& name, InvokeRequest& r) {
        auto preset = load_voice_preset(dir, name);
        if (!preset) return (void)r.reply.reject(preset.error());
        answer_params(r, replace_voice_params(e, std::move(preset->voice)));
    });
}

void voice_preset_delete(App& app, InvokeRequest&& req) {
    run_named(app, std::move(req), [](EngineShared&, const fs::path& dir, const std::string& name, InvokeRequest& r) {
        // Validated before the path is built; the trimmed name is used for both the built-in test
        // and the file name, so added spaces do not get round the refusal.
        auto trimmed = settings::validate_profile_name(name);
        if (!trimmed) return (void)r.reply.reject(trimmed.error());
        // A deleted built-in would never come back (the folder's marker says they were written).
        if (is_builtin_name(*trimmed))
            return (void)r.reply.reject(fmt::format(
                "\"{}\" is one of Brannock's built-in voices and cannot be deleted; save your own under another name.",
                *trimmed));
        const fs::path path = dir / (*trimmed + ".json");
        std::error_code ec;
        // Looks at the entry itself without following a link, so a link whose target is gone can
        // still be deleted.
        if (!fs::exists(fs::symlink_status(path, ec)) || ec)
            return (void)r.reply.reject(fmt::format("No voice preset named \"{}\"", bnk::json::excerpt(name)));
        // remove gives false without an error when the file vanished after the check above; the
        // message then says "not found".
        if (!fs::remove(path, ec) || ec)
            return (void)r.reply.reject(
                fmt::format("Could not delete {}: {}", settings::path_text(path), ec ? ec.message() : "not found"));
        answer(r, list_voice_presets(dir), &list_text);
    });
}

void voice_preset_step(App& app, InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    auto delta = shell::arg<std::int32_t>(req, "delta");
    if (!delta) return (void)req.reply.reject(delta.error());
    // Only the sign counts, so one request moves at most one preset: 5 becomes 1, -3 becomes -1
    // and 0 stays 0.
    const std::int32_t step = *delta > 0 ? 1 : *delta < 0 ? -1 : 0;
    run_voice_task(app, std::move(req), [e, step](InvokeRequest& r) { answer_params(r, step_voice_preset(*e, step)); });
}

void voice_ambience_list(App& app, InvokeRequest&& req) {
    run_voice_task(app, std::move(req), [](InvokeRequest& r) {
        auto dir = ambience_dir();
        if (!dir) return (void)r.reply.reject(dir.error());
        r.reply.resolve_json(names_text(list_ambience_files(*dir)));
    });
}

void voice_ambience_import(App& app, InvokeRequest&& req) {
    auto path = shell::arg<std::string>(req, "path");
    if (!path) return (void)req.reply.reject(path.error());
    // The engine may be null here, as it serves only the free-space check; importing works without
    // it.
    run_voice_task(app, std::move(req), [e = app.try_state<EngineShared>(), path = std::move(*path)](InvokeRequest& r) {
        if (auto room = room_for_import(e, ambience_dir(), path); !room) return (void)r.reply.reject(room.error());
        auto name = import_ambience(fs::path(path));
        if (!name) return (void)r.reply.reject(name.error());
        json::Writer w;
        w.str(*name);
        r.reply.resolve_json(w.take());
    });
}

void hotkey_push_to_talk(App& app, InvokeRequest&& req) {
    auto hk = app.try_state<shell::HotkeyControl>();
    if (!hk) return (void)req.reply.reject(shell::missing_state_text("state", req.command));
    auto e = need_engine(app, req);
    if (!e) return;
    auto enabled = shell::arg<bool>(req, "enabled");
    if (!enabled) return (void)req.reply.reject(enabled.error());
    // Order matters: the hotkey mode is switched first, because its answer tells whether the key
    // is down right now, and the mute follows from that. Switching on with the key already down
    // leaves the sound unmuted.
    run_voice_task(app, std::move(req), [hk, e, on = *enabled](InvokeRequest& r) {
        auto held = hk->set_push_to_talk(on);
        if (!held) return (void)r.reply.reject(held.error());
        // Push-to-talk on mutes until the key is held; off always unmutes.
        const bool muted = on && !*held;
        if (auto s = set_engine_param(*e, "muted", nlohmann::json(muted), false); !s)
            return (void)r.reply.reject(s.error());
        // Sent after the mute is set, so a listener that reads the state back finds both changes.
        hk->emit_hotkeys_changed();
        r.reply.resolve_json(hk->snapshot_state());
    });
}

void hotkey_set(App& app, InvokeRequest&& req) {
    auto hk = app.try_state<shell::HotkeyControl>();
    if (!hk) return (void)req.reply.reject(shell::missing_state_text("state", req.command));
    auto action = shell::arg<nlohmann::json>(req, "action");
    if (!action) return (void)req.reply.reject(action.error());
    // Only the outer shape is checked here; the fields of the action are left to register_hotkeys,
    // whose error text is passed on.
    if (!action->is_object())
        return (void)req.reply.reject(shell::invalid_arg_text(
            "action", req.command, shell::argread::type_reason(*action, "internally tagged enum Action")));
    auto shortcut = shell::arg<std::optional<std::string>>(req, "shortcut");
    if (!shortcut) return (void)req.reply.reject(shortcut.error());
    run_voice_task(app, std::move(req), [hk, action = std::move(*action), shortcut = std::move(*shortcut)](InvokeRequest& r) {
        auto state = hk->register_hotkeys(action, shortcut);
        if (!state) return (void)r.reply.reject(state.error());
        r.reply.resolve_json(std::move(*state));
    });
}

// ---- voice models ----------------------------------------------------------------------

namespace {

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The text after the last dot of a file name whose dot is not its first character.
std::string extension_of(const fs::path& p) {
    // "voice.v2.ONNX" gives "onnx"; "voice" and ".onnx" give an empty text, which matches no
    // allowed extension.
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : lower_ascii(name.substr(dot + 1));
}

std::string json_text(const std::string& s) {
    json::Writer w(json::Layout::Compact, s.size() + 8);
    w.str(s);
    return w.take();
}

}  // namespace

// A missing or unreadable folder is no error: the list then holds just "identity".
std::vector<std::string> list_voice_models(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (!ec)
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code e2;
            if (!it->is_regular_file(e2) || e2) continue;
            if (extension_of(it->path()) == "onnx") names.push_back(it->path().filename().string());
        }
    std::sort(names.begin(), names.end());
    // Added after the sort so that it stays first. It has no file behind it; an "identity.onnx" in
    // the folder is listed as an entry of its own.
    names.insert(names.begin(), "identity");
    return names;
}

// Overload for a list of strings, picked by calls such as {"onnx"}; the ambience import uses the
// one taking a span. The extension is lowered before the comparison, so allowed must be lower
// case.
Result<std::string> import_into_folder(const fs::path& folder, const fs::path& source,
                                       const std::vector<std::string>& allowed) {
    std::error_code ec;
    const std::string shown = bnk::json::excerpt(settings::path_text(source), bnk::json::kExcerptPathChars);
    if (!fs::is_regular_file(source, ec)) return fail(shown + " is not a file");
    if (std::find(allowed.begin(), allowed.end(), extension_of(source)) == allowed.end()) {
        std::string list;
        for (const auto& a : allowed) list += (list.empty() ? "" : " / ") + a;
        return fail("Only " + list + " files can be imported here");
    }
    fs::create_directories(folder, ec);
    if (ec) return fail("Could not create " + folder.string() + ": " + ec.message());
    const fs::path name = source.filename();
    if (name.empty()) return fail("Bad file name");
    const fs::path dest = folder / name;
    // Compared as text once "." and ".." are resolved: "models/../models/a.onnx" counts as
    // "models/a.onnx", and nothing is copied.
    if (dest.lexically_normal() == source.lexically_normal()) return name.string();
    // Copied beside the destination and renamed, so a failed copy never leaves half a model under its name.
    const fs::path part = folder / ("." + name.string() + ".import-tmp");
    // Overwriting lets a new import replace a part file left by an interrupted one. The part's
    // extension is "import-tmp", so list_voice_models does not show it.
    fs::copy_file(source, part, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(part, dest, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(part, ignored);
        return fail("Could not copy " + shown + ": " + ec.message());
    }
    return name.string();
}

// Walks the top-level fields by their lengths and skips the contents, so even a very large model
// is checked with little reading and memory. It proves the outer structure, not that the graph can
// run.
Status check_onnx_file(const fs::path& path) {
    const std::string refusal = path.filename().string() + " is not an ONNX model";
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("Could not open " + path.string() + ": " + std::strerror(errno));
    std::error_code ec;
    const std::uint64_t size = fs::file_size(path, ec);
    if (ec) return fail("Could not open " + path.string() + ": " + ec.message());
    // Reads a protobuf varint: seven bits per byte, lowest group first, with the high bit set
    // while more follow. The bytes AC 02 give 0x2C + (2 << 7) = 300. The end of the file or more
    // than ten bytes is a failure.
    auto varint = [&](std::uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const int c = in.get();
            if (c == EOF) return false;
            v |= static_cast<std::uint64_t>(c & 0x7F) << shift;
            if ((c & 0x80) == 0) return true;
        }
        return false;
    };
    // A model is a protobuf message whose top-level fields all parse to the end of the
    // file and include the format version (1) and the graph (7).
    bool has_version = false;
    bool has_graph = false;
    std::uint64_t at = 0;
    while (at < size) {
        std::uint64_t key = 0;
        if (!varint(key)) return fail(refusal);
        // The key packs the field number above three bits of wire type: 0x3A is 58, so field 7
        // with wire type 2, which is the graph.
        const std::uint64_t field = key >> 3;
        const unsigned wire = static_cast<unsigned>(key & 7);
        // Field numbers start at 1, so a file beginning with a zero byte is refused at once.
        if (field == 0) return fail(refusal);
        std::uint64_t skip = 0;
        if (wire == 0) {
            std::uint64_t v = 0;
            if (!varint(v)) return fail(refusal);
            // Assigned rather than only set, so when the field repeats the last value counts;
            // version 0 is taken as no version.
            if (field == 1) has_version = v > 0;
        } else if (wire == 1 || wire == 5) {
            skip = wire == 1 ? 8 : 4;
        } else if (wire == 2) {
            if (!varint(skip)) return fail(refusal);
            if (field == 7) has_graph = true;
        } else {
            // Wire types 3 and 4 are the old groups, 6 and 7 are undefined; none has a length that
            // could be skipped.
            return fail(refusal);
        }
        const auto here = static_cast<std::uint64_t>(in.tellg());
        // Seeking past the end would not fail by itself, so a cut-off file is caught here.
        // Comparing with what is left, instead of adding skip to here, cannot overflow on a huge
        // length.
        if (skip > size - here) return fail(refusal);
        in.seekg(static_cast<std::streamoff>(skip), std::ios::cur);
        at = here + skip;
    }
    // An empty file never enters the loop and is refused here.
    if (!has_version || !has_graph) return fail(refusal);
    return {};
}

Result<std::string> import_voice_model(const fs::path& source) {
    // Tested first so that a checkpoint gets advice on exporting it instead of the general message
    // about allowed files.
    if (extension_of(source) == "pth")
        return fail("This is a PyTorch checkpoint (.pth). Export it to ONNX first; the exact command is in docs/VOICE.md");
    auto dir = neural::models_dir();
    if (!dir) return fail(dir.error());
    std::error_code ec;
    // Other extensions and missing files skip this check on purpose: import_into_folder below has
    // the fitting message for them.
    if (extension_of(source) == "onnx" && fs::is_regular_file(source, ec))
        if (auto st = check_onnx_file(source); !st) return fail(st.error());
    auto name = import_into_folder(*dir, source, {"onnx"});
    if (!name) return name;
    // A matching index file is optional; when one is found it is copied into the same folder under
    // its own name. The answer is the model's name either way.
    if (auto index = neural::rvc::find_index_file(source))
        if (auto r = import_into_folder(*dir, *index, {"index"}); !r) return fail(r.error());
    return name;
}

Result<std::string> create_identity_model() {
    auto dir = neural::models_dir();
    if (!dir) return fail(dir.error());
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return fail("Could not create " + dir->string() + ": " + ec.message());
    const fs::path file = *dir / "identity.onnx";
    const auto bytes = neural::build_identity_model();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing writes out what is still buffered, so a full disk may show up only now; the stream
    // is therefore tested again afterwards.
    if (out) out.close();
    if (!out) return fail("Could not write " + file.string() + ": " + std::strerror(errno));
    return std::string("identity.onnx");
}

void voice_model_list(App& app, InvokeRequest&& req) {
    run_voice_task(app, std::move(req), [](InvokeRequest& r) {
        auto dir = neural::models_dir();
        if (!dir) return (void)r.reply.reject(dir.error());
        json::Writer w(json::Layout::Compact, 128);
        w.begin_array();
        for (const auto& n : list_voice_models(*dir)) w.str(n);
        w.end_array();
        r.reply.resolve_json(w.take());
    });
}

void voice_model_import(App& app, InvokeRequest&& req) {
    auto path = shell::arg<std::string>(req, "path");
    if (!path) return (void)req.reply.reject(path.error());
    run_voice_task(app, std::move(req), [e = app.try_state<EngineShared>(), source = *path](InvokeRequest& r) {
        if (auto room = room_for_import(e, neural::models_dir(), source); !room) return (void)r.reply.reject(room.error());
        auto name = import_voice_model(source);
        if (!name) return (void)r.reply.reject(name.error());
        r.reply.resolve_json(json_text(*name));
    });
}

void voice_model_create_identity(App& app, InvokeRequest&& req) {
    run_voice_task(app, std::move(req), [](InvokeRequest& r) {
        auto name = create_identity_model();
        if (!name) return (void)r.reply.reject(name.error());
        r.reply.resolve_json(json_text(*name));
    });
}

void start_module(App& app) {
    // Without an engine in the app's state nothing is installed and nothing is reported.
    if (auto e = app.try_state<EngineShared>()) install_voice_resources(*e);
}

void publish_api_parts(const std::shared_ptr<EngineShared>& engine) {
    if (!engine) return;
    shell::set_state_part("presets", []() -> std::optional<nlohmann::json> {
        auto dir = voices_dir();
        // Failures give an empty array instead of no value, so readers of the state can treat
        // "presets" as a list.
        if (!dir) return nlohmann::json::array();
        auto list = recent_voice_preset_summaries(*dir);
        if (!list) return nlohmann::json::array();
        return std::move(*list);
    });
    // The callback receives the engine as an argument and captures no shared pointer, so the
    // lambda itself does not keep the engine alive.
    shell::set_state_part("voice", shell::weak_part(engine, [](EngineShared& en) -> std::optional<nlohmann::json> {
                              return voice_status_value(en);
                          }));
}

}  // namespace bnk::engine::voice

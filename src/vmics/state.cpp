// The state record the front-end, the commands and the control API share, its JSON
// form, the notice about missing endpoints and the emission of "vmics:state".
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "mixer/audio.hpp"
#include "engine/vmix_levels.hpp"
#include "engine/rectap.hpp"
#include "json/writer.hpp"
#include "routing/mod.hpp"
#include "vmics/mod.hpp"

namespace bnk::vmics {

namespace bj = bnk::json;

const std::array<VmicsPreset, 3>& vmics_preset_list() {
    static const std::array<VmicsPreset, 3> list{{
        {"streamer", "Streamer (Stream + Chat)",
         "Stream Mic: your voice, the soundboard and the apps you add (game, music) for OBS. Chat Mic: your voice "
         "only, for Discord. Microphone: unchanged."},
        {"twoCalls", "Two calls at once",
         "Microphone: clean voice (no voice changer, no soundboard) for Zoom / Teams. Chat Mic: your voice with the "
         "voice changer and the soundboard, for Discord."},
        {"reset", "One mic (reset)", "Only the Microphone output, as before: processed voice and the soundboard."},
    }};
    return list;
}

std::optional<std::string> build_vmics_notice(const std::vector<VmicEndpoint>& endpoints, bool added_at_start) {
    std::vector<const VmicEndpoint*> extra;
    for (const auto& e : endpoints)
        if (e.id != "main") extra.push_back(&e);
    if (std::none_of(extra.begin(), extra.end(), [](const VmicEndpoint* e) { return e->render.has_value(); }))
        return std::string("Only one virtual microphone exists on this PC, so only the Microphone output is available.") +
               (added_at_start ? " Brannock adds \"Brannock Stream Mic\" and \"Brannock Chat Mic\" to the sound server "
                                 "when it starts; starting Brannock again brings them back."
                               : "");
    std::vector<std::string> sentences;
    std::vector<std::string> cables, missing;
    for (const auto* e : extra) {
        if (e->backend == "vbcable") cables.push_back(fmt::format("{} uses \"{}\"", e->label, e->render.value_or("")));
        if (!e->render) missing.push_back(e->label);
    }
    auto join = [](const std::vector<std::string>& parts) {
        std::string out;
        for (const auto& p : parts) {
            if (!out.empty()) out += " and ";
            out += p;
        }
        return out;
    };
    // The extra mics are the sound server's devices Brannock makes, not a driver's.
    if (!cables.empty())
        sentences.push_back("Brannock's own extra mics are missing from the sound server, so " + join(cables) + ".");
    if (!missing.empty())
        sentences.push_back(join(missing) + (missing.size() == 1 ? " has" : " have") + " no device: " +
                            std::string(routing::missing_vmic_device_remedy(added_at_start)) + ".");
    if (sentences.empty()) return std::nullopt;
    std::string out;
    for (const auto& s : sentences) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

namespace {

bool lower_less(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    return a.size() < b.size();
}

}  // namespace

VmicsState build_vmics_state(VmicsShared& s) {
    const ConfigCopy config = vmics_config_snapshot(s);
    bool running = false;
    std::vector<engine::VirtualMicOutputStatus> live;
    if (s.engine) {
        running = engine::engine_status_running(*s.engine);
        live = engine::live_vmic_output_status(*s.engine);
    }
    VmicsState st;
    std::lock_guard g(s.runtime_m);
    // An app is in an output's mix only while that output is mixed: the app's slot may be
    // capturing for another output.
    const std::array<bool, 3> mixed = live_outputs(s);
    for (std::size_t n = 0; n < kOutputs.size(); ++n) {
        const auto& row = kOutputs[n];
        VmicOutputState o;
        auto it = std::find_if(config.outputs.begin(), config.outputs.end(),
                               [&](const OutputConfig& c) { return c.id == row.id; });
        o.config = it != config.outputs.end() ? *it : default_output_config(row.id);
        o.label = std::string(row.label);
        for (const auto& e : s.endpoints)
            if (e.index == n) {
                o.render = e.render;
                o.capture = e.capture;
                o.backend = e.backend;
            }
        if (n == 0) {
            o.running = running;
        } else if (auto l = std::find_if(live.begin(), live.end(), [&](const auto& x) { return x.number == n; });
                   l != live.end()) {
            o.running = l->ok;
            o.error = l->error;
        } else if (auto r = std::find_if(s.render_status.begin(), s.render_status.end(),
                                         [&](const VmicRenderStatus& x) { return x.index == n; });
                   r != s.render_status.end()) {
            o.error = r->error;
        }
        const float p = s.link ? engine::VMIX_BUS_PEAKS[n].load(std::memory_order_relaxed) : 0.0f;
        o.peakDb = p <= 1e-10f ? -100.0f : std::max(20.0f * std::log10(p), -100.0f);
        if (auto r = s.recorders.find(std::string(row.id)); r != s.recorders.end()) o.recorders = r->second;
        for (const auto& a : o.config.apps) {
            VmicAppState as{a.exe, {}, a.db, false, false, std::nullopt};
            const AppSlot* slot = nullptr;
            for (std::size_t k = 0; k < kMaxApps; ++k)
                if (s.slot_table[k] == a.exe) {
                    if (s.app_slots[k]) slot = &*s.app_slots[k];
                    break;
                }
            as.captured = slot && (slot->capture || slot->karaoke_fed) && o.config.enabled && mixed[n];
            for (const auto& note : s.notes)
                if (note.output == row.id && note.exe == a.exe) {
                    as.note = note.note;
                    break;
                }
            if (!as.note && slot && o.running && !as.captured) as.note = slot->note;
            auto p = s.playing.find(a.exe);
            as.running = p != s.playing.end();
            as.name = as.running ? p->second.name : mixer::app_label_from_exe(a.exe);
            o.apps.push_back(std::move(as));
        }
        st.outputs.push_back(std::move(o));
    }
    st.mixMinus = config.mixMinus;
    st.engineRunning = running;
    if (!s.endpoints.empty()) st.notice = build_vmics_notice(s.endpoints, s.routing && s.routing->adds_own_devices());
    for (const auto& [exe, p] : s.playing) st.apps.push_back({exe, p.name, true, {}});
    for (const auto& [id, recs] : s.recorders)
        for (const auto& r : recs) {
            auto e = std::find_if(st.apps.begin(), st.apps.end(), [&](const VmicsAppEntry& x) { return platform::same_app(x.exe, r.exe); });
            if (e == st.apps.end()) st.apps.push_back({r.exe, r.name, false, {id}});
            else if (std::find(e->recordsFrom.begin(), e->recordsFrom.end(), id) == e->recordsFrom.end())
                e->recordsFrom.push_back(id);
        }
    std::stable_sort(st.apps.begin(), st.apps.end(),
                     [](const VmicsAppEntry& a, const VmicsAppEntry& b) { return lower_less(a.name, b.name); });
    if (std::none_of(st.apps.begin(), st.apps.end(), [](const VmicsAppEntry& e) { return e.exe == "brannock-karaoke.exe"; }))
        st.apps.push_back({"brannock-karaoke.exe", mixer::app_label_from_exe("brannock-karaoke.exe"), false, {}});
    {
        std::lock_guard e(s.error_m);
        st.error = s.error;
    }
    return st;
}

namespace {

template <class W>
void write_presets(W& w) {
    w.begin_array();
    for (const auto& p : vmics_preset_list()) {
        w.begin_object();
        w.key("id").str(p.id);
        w.key("name").str(p.name);
        w.key("description").str(p.description);
        w.end_object();
    }
    w.end_array();
}

template <class W>
void write_state(W& w, const VmicsState& st) {
    w.begin_object();
    w.key("outputs").begin_array();
    for (const auto& o : st.outputs) {
        const auto& c = o.config;
        w.begin_object();
        w.key("id").str(c.id);
        w.key("label").str(o.label);
        w.key("enabled").boolean(c.enabled);
        w.key("voice").str(c.voice);
        w.key("mic").str(c.mic);
        w.key("voiceDb").f32(c.voiceDb);
        w.key("soundboard").boolean(c.soundboard);
        w.key("soundboardDb").f32(c.soundboardDb);
        w.key("looper").boolean(c.looper);
        w.key("looperDb").f32(c.looperDb);
        w.key("instrument").boolean(c.instrument);
        w.key("instrumentDb").f32(c.instrumentDb);
        w.key("render").opt_str(o.render);
        w.key("capture").opt_str(o.capture);
        w.key("backend").str(o.backend);
        w.key("running").boolean(o.running);
        w.key("error").opt_str(o.error);
        w.key("peakDb").f32(o.peakDb);
        w.key("recorders").begin_array();
        for (const auto& r : o.recorders) {
            w.begin_object();
            w.key("exe").str(r.exe);
            w.key("name").str(r.name);
            w.key("pid").u64(r.pid);
            w.key("active").boolean(r.active);
            w.end_object();
        }
        w.end_array();
        w.key("apps").begin_array();
        for (const auto& a : o.apps) {
            w.begin_object();
            w.key("exe").str(a.exe);
            w.key("name").str(a.name);
            w.key("db").f32(a.db);
            w.key("running").boolean(a.running);
            w.key("captured").boolean(a.captured);
            w.key("note").opt_str(a.note);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.key("mixMinus").boolean(st.mixMinus);
    w.key("notice").opt_str(st.notice);
    w.key("engineRunning").boolean(st.engineRunning);
    w.key("apps").begin_array();
    for (const auto& a : st.apps) {
        w.begin_object();
        w.key("exe").str(a.exe);
        w.key("name").str(a.name);
        w.key("playing").boolean(a.playing);
        w.key("recordsFrom").begin_array();
        for (const auto& id : a.recordsFrom) w.str(id);
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.key("presets");
    write_presets(w);
    w.key("error").opt_str(st.error);
    w.end_object();
}

}  // namespace

std::string write_vmics_state_json(const VmicsState& st) {
    bj::Writer w(bj::Layout::Compact, 2048);
    write_state(w, st);
    return w.take();
}

nlohmann::json serialize_vmics_state(const VmicsState& st) {
    bj::TreeWriter w;
    write_state(w, st);
    return w.take();
}

std::string serialize_vmics_presets() {
    bj::Writer w(bj::Layout::Compact, 512);
    write_presets(w);
    return w.take();
}

nlohmann::json serialize_vmics_presets_value() {
    bj::TreeWriter w;
    write_presets(w);
    return w.take();
}

void emit_vmics_state(VmicsShared& s) {
    const VmicsState st = build_vmics_state(s);
    {
        std::lock_guard g(s.runtime_m);
        s.last_emit = s.clock().steady_now();
    }
    std::lock_guard g(s.emitter_m);
    if (!s.emitter) return;
    std::string text;
    try {
        text = write_vmics_state_json(st);
    } catch (const std::exception&) {
        return;  // a record that cannot be written is not sent
    }
    s.emitter(std::move(text));
}

}  // namespace bnk::vmics

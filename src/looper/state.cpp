// The looper's state record: built from the settings, the node's status and the
// engine's meters; written as command answers and "looper:state" events.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "engine/metering/analysis.hpp"
#include "engine/engine_shared.hpp"
#include "engine/looper/node.hpp"
#include "looper/mod.hpp"

namespace bnk::looper {

namespace {

// Gathers the settings, the node's atomics, the meters and the runtime handles into one record and
// serialises it. looper_snapshot fills the record, and a single template walks it for both the
// compact text and the value tree, so the two hold the same members. emit_looper_state keeps the
// text and the time under runtime_m, where the looper thread compares them to decide on the next
// push, and then sends the tree. The two looper_summary overloads cut the state to a short form
// and have to change together.
constexpr double kRate = 48'000.0;

using engine::instrument::peak_db;

float round2(float v) { return std::round(v * 100.0f) / 100.0f; }

// Code 0 and codes above 5 read as "empty". The texts are also compared, in looper_snapshot
// ("recording") and in the looper thread's busy() ("stopped", "empty"), so a rename has to reach
// those places.
const char* state_name(std::uint8_t code) {
    switch (code) {
        case 1: return "countIn";
        case 2: return "recording";
        case 3: return "playing";
        case 4: return "overdubbing";
        case 5: return "stopped";
        default: return "empty";
    }
}

template <class W>
void write_opt_f32(W& w, std::string_view key, const std::optional<float>& v) {
    w.key(key);
    if (v) w.f32(*v);
    else w.null();
}

// W is the text writer or the tree writer. At rest the looper thread compares the whole text with
// the last one pushed, so a member that changes by itself would cause a push on each pass.
template <class W>
void write_state(W& w, const LooperState& s) {
    w.begin_object();
    w.key("settings");
    write_json(w, s.settings);
    w.key("engineRunning").boolean(s.engineRunning);
    w.key("allocated").boolean(s.allocated);
    w.key("memoryBytes").u64(s.memoryBytes);
    w.key("maxSeconds").u64(s.maxSeconds);
    w.key("masterS").f32(s.masterS);
    write_opt_f32(w, "bars", s.bars);
    w.key("tempo").f32(s.tempo);
    w.key("countIn").u64(s.countIn);
    w.key("selected").u64(s.selected);
    w.key("compMs").f32(s.compMs);
    w.key("costUs").u64(s.costUs);
    w.key("tracks").begin_array();
    for (const auto& t : s.tracks) {
        w.begin_object();
        w.key("track").u64(t.track);
        w.key("state").str(t.state);
        w.key("lengthS").f32(t.lengthS);
        w.key("positionS").f32(t.positionS);
        w.key("progress").f32(t.progress);
        w.key("multiple").f32(t.multiple);
        w.key("undo").u64(t.undo);
        w.key("redo").u64(t.redo);
        w.key("closing").boolean(t.closing);
        w.key("peakDb").f32(t.peakDb);
        w.key("levelDb").f32(t.levelDb);
        w.key("muted").boolean(t.muted);
        w.key("reverse").boolean(t.reverse);
        w.key("half").boolean(t.half);
        w.key("waveform").begin_array();
        for (float p : t.waveform) w.f32(p);
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.key("clockOut").begin_object();
    w.key("enabled").boolean(s.clockOut.enabled);
    w.key("port").opt_str(s.clockOut.port);
    w.key("running").boolean(s.clockOut.running);
    w.key("error").opt_str(s.clockOut.error);
    w.end_object();
    w.key("instrument");
    write_json(w, s.instrument);
    w.key("refused").u64(s.refused);
    w.end_object();
}

double round2d(const nlohmann::json& v) {
    if (!v.is_number()) return 0.0;
    const double x = v.get<double>() * 100.0;
    return std::round(x) / 100.0;
}

// Returns a copy, or null when the key is missing or v is no object, so lookups can be nested
// without checks between them.
nlohmann::json at(const nlohmann::json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(std::string(key));
    return it == v.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace

std::string LooperState::write_json() const {
    json::Writer w(json::Layout::Compact, 4096);
    write_state(w, *this);
    return w.take();
}

nlohmann::json LooperState::to_value() const {
    json::TreeWriter w;
    write_state(w, *this);
    return w.take();
}

// Holds runtime_m from the runtime reads to the end, because the looper thread moves the clock and
// capture handles out under that lock. The node's fields are separate atomic loads, so a length
// and a position may come from slightly different moments.
LooperState looper_snapshot(LooperShared& looper) {
    LooperState st;
    st.settings = looper.settings_snapshot();
    const auto& s = st.settings;
    auto& e = *looper.engine;
    std::shared_ptr<engine::looper::LooperMeters> meters = looper.port->meters();
    std::lock_guard rt_lock(looper.runtime_m);
    auto& rt = looper.rt;
    float music_tempo = 120.0f;
    float out_ms = 0.0f;
    {
        // The engine's lock is taken inside runtime_m here, so code that holds the engine's lock
        // must not wait for runtime_m.
        std::lock_guard g(e.lock);
        st.engineRunning = e.core.running;
        music_tempo = e.core.params.music.tempo;
        if (e.core.running) out_ms = std::max(e.core.base_latency_ms + e.core.safety_ms, 0.0f);
    }
    const auto* node = rt.node.get();
    st.allocated = node != nullptr;
    st.maxSeconds = s.maxSeconds;
    st.tempo = node && node->tempo.load() > 0.0f ? node->tempo.load() : music_tempo;
    const double b = std::max<std::uint8_t>(s.beatsPerBar, 1);
    // Whole samples in a bar: 4 beats at 120 give 4 * 60 / 120 * 48000 = 96000. The minimum of one
    // beat and the tempo clamp keep zero out of this division and the one for the bar count.
    const double bar = std::round(b * 60.0 / std::clamp(static_cast<double>(st.tempo), 20.0, 400.0) * kRate);
    const double master = node ? node->master_length.load() : 0.0;
    for (std::size_t i = 0; i < 4; ++i) {
        auto& t = st.tracks[i];
        t.track = static_cast<std::uint32_t>(i + 1);
        const auto& ts = s.tracks[i];
        t.levelDb = ts.levelDb;
        t.muted = ts.muted;
        t.reverse = ts.reverse;
        t.half = ts.half;
        if (!node) continue;
        const auto& ns = node->tracks[i];
        const std::uint8_t code = ns.state.load();
        const double len = ns.length.load(), pos = ns.position.load();
        t.state = state_name(code);
        t.lengthS = static_cast<float>(len / kRate);
        t.positionS = static_cast<float>(pos / kRate);
        // While a recording has no length yet, progress is measured against the longest take: 6 s
        // of a 60 s limit gives 0.1.
        if (len > 0) t.progress = static_cast<float>(pos / len);
        else if (t.state == "recording") t.progress = static_cast<float>(pos / (s.maxSeconds * kRate));
        t.multiple = master > 0 ? static_cast<float>(len / master) : 0.0f;
        t.peakDb = peak_db(ns.peak.load());
        t.undo = ns.undo.load();
        t.redo = ns.redo.load();
        t.closing = ns.closing.load() != 0;
        const std::uint8_t buf = ns.buffer.load();
        // A take still being recorded may have no length, so its position stands in and the
        // waveform grows with it.
        const double n = len > 0 ? len : pos;
        if (code >= 1 && code <= 5 && buf < node->buffers() && n > 0) {
            // One peak byte covers 2048 samples: a length of 96000 gives 46.875, rounded up to 47
            // so the last part counts. The cap keeps the reads within the node's peak bytes.
            const std::size_t c = std::min<std::size_t>(static_cast<std::size_t>(std::ceil(n / 2048.0)), node->peak_bytes());
            for (std::size_t k = 0; k < 64; ++k) {
                // Splits c peak bytes over 64 points and keeps the highest of each share, so short
                // peaks survive. With c = 47, points 0 and 1 both read byte 0, as hi is at least
                // lo + 1, and point 63 reads byte 46.
                const std::size_t lo = k * c / 64;
                const std::size_t hi = std::min(std::max((k + 1) * c / 64, lo + 1), c);
                std::uint8_t m = 0;
                for (std::size_t q = lo; q < hi; ++q) m = std::max(m, node->peak(buf, q));
                t.waveform[k] = lo < hi ? round2(static_cast<float>(m) / 255.0f) : 0.0f;
            }
        }
    }
    st.masterS = static_cast<float>(master / kRate);
    // Whole only while the tempo fits the loop: 192000 samples are 2 bars of 4 beats at 120, but
    // 1.67 at 100, where a bar is 115200.
    if (s.quantize == "bars" && master > 0) st.bars = static_cast<float>(master / bar);
    st.countIn = node ? node->count_in.load() : 0;
    st.refused = node ? node->refused.load() : 0;
    // Widened to 64 bits before multiplying, so a large buffer does not wrap: node_seconds 60 and
    // node_undo 2 give 60 * 8 * 192000 = 92160000.
    st.memoryBytes = node ? static_cast<std::uint64_t>(rt.node_seconds) * (rt.node_undo + 6u) * 192'000u : 0;
    st.selected = static_cast<std::uint8_t>(s.selected + 1);
    st.compMs = static_cast<float>(meters->compensation.load() * 1000.0 / kRate);
    st.costUs = meters->cost_us.load();
    // Clock output.
    st.clockOut.enabled = s.clockOut.enabled;
    st.clockOut.port = s.clockOut.port;
    if (rt.clock) {
        // The handle stays in place after its thread ends, until the looper thread takes it out,
        // so the flag and not the pointer tells whether the clock runs.
        st.clockOut.running = !rt.clock->ended->load();
        st.clockOut.error = rt.clock->error->get();
    }
    if (!st.clockOut.error) st.clockOut.error = rt.clock_error;
    // Instrument.
    engine::instrument::InstrumentCapture capture;
    capture.running = rt.instrument != nullptr;
    if (rt.instrument) capture.error = rt.instrument->error();
    if (!capture.error) capture.error = rt.instrument_error;
    auto& in = st.instrument;
    in = engine::instrument::make_instrument_status(s.instrument, capture, rt.inst, meters->instrument, out_ms);
    // The capture's reader counts the underruns; the figures live only while it runs.
    in.underruns = rt.instrument ? rt.instrument->underruns->load() : 0;
    in.live = in.live && capture.running;
    return st;
}

// text is either empty, and then made here, or the compact text of this same st, because it is
// stored as the reference for the next comparison.
void emit_looper_state(LooperShared& looper, const LooperState& st, std::string text) {
    if (text.empty()) text = st.write_json();
    const nlohmann::json state = st.to_value();
    {
        std::lock_guard g(looper.runtime_m);
        looper.rt.last_text = std::move(text);
        looper.rt.last_push = looper.clock().steady_now();
    }
    // The sender is copied under its lock and called after both locks here are released, so one
    // that calls back into the looper does not block on them.
    EventSender sender;
    {
        std::lock_guard g(looper.sender_m);
        sender = looper.sender;
    }
    if (sender) sender("looper:state", state.dump());
}

// The tree may lack members: missing switches become false, missing times and tempo 0, and the
// other members null.
nlohmann::json looper_summary(const nlohmann::json& state) {
    nlohmann::json out = nlohmann::json::object();
    const auto enabled = at(at(state, "settings"), "enabled");
    out["enabled"] = enabled.is_null() ? nlohmann::json(false) : enabled;
    const auto running = at(state, "engineRunning");
    out["engineRunning"] = running.is_null() ? nlohmann::json(false) : running;
    out["selected"] = at(state, "selected");
    out["masterS"] = round2d(at(state, "masterS"));
    out["tempo"] = round2d(at(state, "tempo"));
    out["countIn"] = at(state, "countIn");
    nlohmann::json tracks = nlohmann::json::array();
    const auto list = at(state, "tracks");
    if (list.is_array())
        for (const auto& t : list) {
            nlohmann::json o = nlohmann::json::object();
            for (const char* k : {"track", "state", "undo", "redo"}) o[k] = at(t, k);
            o["lengthS"] = round2d(at(t, "lengthS"));
            o["progress"] = round2d(at(t, "progress"));
            tracks.push_back(std::move(o));
        }
    out["tracks"] = std::move(tracks);
    const auto inst = at(at(state, "instrument"), "enabled");
    out["instrument"] = inst.is_null() ? nlohmann::json(false) : inst;
    const auto clock = at(at(state, "clockOut"), "running");
    out["clockOut"] = clock.is_null() ? nlohmann::json(false) : clock;
    return out;
}

// Floats are widened to double before rounding, so 2.35f is stored as 2.35 without float noise; a
// value that is not finite becomes 0.
nlohmann::json looper_summary(const LooperState& s) {
    // The same members as the summary of the state's tree, read from the record itself:
    // "status" asks for it on every call and the whole tree is most of its cost.
    const auto round2f = [](float v) { return std::isfinite(v) ? std::round(static_cast<double>(v) * 100.0) / 100.0 : 0.0; };
    nlohmann::json out = nlohmann::json::object();
    out["enabled"] = s.settings.enabled;
    out["engineRunning"] = s.engineRunning;
    out["selected"] = static_cast<std::uint64_t>(s.selected);
    out["masterS"] = round2f(s.masterS);
    out["tempo"] = round2f(s.tempo);
    out["countIn"] = static_cast<std::uint64_t>(s.countIn);
    nlohmann::json tracks = nlohmann::json::array();
    for (const auto& t : s.tracks) {
        nlohmann::json& o = tracks.emplace_back(nlohmann::json::object());
        o["track"] = static_cast<std::uint64_t>(t.track);
        o["state"] = t.state;
        o["undo"] = static_cast<std::uint64_t>(t.undo);
        o["redo"] = static_cast<std::uint64_t>(t.redo);
        o["lengthS"] = round2f(t.lengthS);
        o["progress"] = round2f(t.progress);
    }
    out["tracks"] = std::move(tracks);
    out["instrument"] = s.instrument.enabled;
    out["clockOut"] = s.clockOut.running;
    return out;
}

}  // namespace bnk::looper

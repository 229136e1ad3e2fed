/*
 * Turns key estimates and engine parameters into the music state, writes it as compact JSON and
 * decides when a new state goes out. publish compares a neutralised text with the last one sent,
 * calls the emitter and then keeps the copy that music_state_snapshot overlays with current
 * parameters. Sleeping and waking share one mutex and condition variable, while the bus handle and
 * live signals sit in a process-wide slot under its own lock.
 */
#include "musicbus/state.hpp"

#include <chrono>
#include <cmath>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "json/writer.hpp"

namespace bnk::musicbus {

namespace {

using namespace std::chrono_literals;


void write_key(json::Writer& w, const std::optional<KeyView>& k) {
    if (!k) {
        w.null();
        return;
    }
    w.begin_object();
    w.key("key").u64(k->key);
    w.key("keyName").str(k->keyName);
    w.key("scale").str(k->scale);
    w.key("name").str(k->name);
    w.key("confidence").f32(k->confidence);
    w.end_object();
}

// A clock before the epoch gives a negative count, which would wrap to a huge unsigned number, so
// it becomes 0.
std::uint64_t epoch_ms() {
    const auto t = platform::clock().system_now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct Slot {
    std::mutex m;
    std::shared_ptr<MusicBus> bus;
    MusicSignals signals;
};
Slot& slot() {
    static Slot s;
    return s;
}

std::atomic<std::int32_t> g_transpose{0};

}  // namespace

MusicState musicbus_build_state(const engine::EngineParams& p) { return automation::idle_music_state(p, epoch_ms()); }

// Tonic 9 in minor with confidence 0.876 gives "A minor" and 0.88. Every mode but Minor reads as
// major, so callers must rule out None first.
KeyView key_view(const KeyEstimate& e) {
    KeyView v;
    v.key = e.tonic;
    v.keyName = KEY_NAMES[e.tonic % 12];
    v.scale = e.mode == KeyMode::Minor ? "minor" : "major";
    v.name = v.keyName + " " + v.scale;
    v.confidence = std::round(e.confidence * 100.0f) / 100.0f;
    return v;
}

std::string serialize_music_state(const MusicState& s) {
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.key("ts").u64(s.ts);
    w.key("enabled").boolean(s.enabled);
    w.key("listen").str(s.listen);
    w.key("lockKey").boolean(s.lockKey);
    w.key("follow").boolean(s.follow);
    w.key("status").str(s.status);
    w.key("note").opt_str(s.note);
    w.key("capturing").opt_str(s.capturing);
    w.key("captureMode").opt_str(s.captureMode);
    w.key("key");
    write_key(w, s.key);
    w.key("hearing");
    write_key(w, s.hearing);
    w.key("tempo");
    if (s.tempo) {
        w.begin_object();
        w.key("bpm").f32(s.tempo->bpm);
        w.key("confidence").f32(s.tempo->confidence);
        w.key("periodMs").f32(s.tempo->periodMs);
        w.key("phase").f32(s.tempo->phase);
        w.end_object();
    } else {
        w.null();
    }
    w.key("heardS").f32(s.heardS);
    w.key("needsS").f32(s.needsS);
    w.key("levelDb").f32(s.levelDb);
    w.key("cpuPercent").f32(s.cpuPercent);
    w.key("carrier").boolean(s.carrier);
    w.key("echo").boolean(s.echo);
    w.key("sources").begin_array();
    for (const auto& o : s.sources) {
        w.begin_object();
        w.key("listen").str(o.listen);
        w.key("label").str(o.label);
        w.key("playing").boolean(o.playing);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

// 3.2 s and 3.9 s heard both become 3, and 119.6 and 120.4 bpm both 120, so such drift does not
// count as a change.
std::string comparison_text(const MusicState& state) {
    MusicState c = state;
    c.ts = 0;
    c.levelDb = 0.0f;
    c.cpuPercent = 0.0f;
    c.heardS = std::floor(c.heardS);
    if (c.tempo) {
        c.tempo->bpm = std::round(c.tempo->bpm);
        c.tempo->confidence = c.tempo->periodMs = c.tempo->phase = 0.0f;
    }
    if (c.key) c.key->confidence = 0.0f;
    if (c.hearing) c.hearing->confidence = 0.0f;
    return serialize_music_state(c);
}

// Without an engine the default parameters are used, so stored() has an answer before the first
// publication.
MusicBus::MusicBus(std::shared_ptr<engine::EngineShared> e) : engine(std::move(e)) {
    state_ = musicbus_build_state(engine ? engine::engine_params_snapshot(*engine) : engine::EngineParams{});
}

void MusicBus::set_emitter(std::function<void(const MusicState&)> emitter) {
    std::lock_guard g(emitter_m_);
    emitter_ = std::move(emitter);
}

MusicState MusicBus::stored() const {
    std::lock_guard g(state_m_);
    return state_;
}

void MusicBus::publish(const MusicState& state, bool force, PublisherMemory& memory, platform::SteadyTime now) {
    std::string text = comparison_text(state);
    const bool changed = text != memory.last;
    // A publication caused by a change restarts the 250 ms too, so the heartbeat only fills
    // stretches without changes.
    const bool due = force && (!memory.at || now - *memory.at >= 250ms);
    if (!changed && !due) return;
    memory.last = std::move(text);
    memory.at = now;
    {
        // The emitter runs under this lock and must not call set_emitter, which would take it
        // again. state_ is replaced only afterwards, so stored() gives the previous state during
        // the call.
        std::lock_guard g(emitter_m_);
        if (emitter_) emitter_(state);
    }
    std::lock_guard g(state_m_);
    state_ = state;
}

void MusicBus::request_stop() {
    {
        // Setting the flag under the lock keeps it from falling between a sleeper's check and its
        // wait, where the notification would be missed.
        std::lock_guard g(wake_m_);
        stop.store(true);
    }
    wake_cv_.notify_all();
}

// A wake that came before a wakeable nap ends it at once, because woken_ is still set. Leaving
// clears the flag, so one wake does not cut several naps short.
void MusicBus::nap(platform::Nanos d, bool wakeable) {
    std::unique_lock lk(wake_m_);
    platform::clock().wait_for(lk, wake_cv_, d, [&] { return stop.load() || (wakeable && woken_); });
    woken_ = false;
}

void MusicBus::wake() {
    {
        std::lock_guard g(wake_m_);
        woken_ = true;
    }
    wake_cv_.notify_all();
}

// Parameter changes show here without waiting for the next publication; the heard figures stay as
// last published.
MusicState music_state_snapshot(MusicBus& bus) {
    MusicState s = bus.stored();
    if (!bus.engine) return s;
    const auto p = engine::engine_params_snapshot(*bus.engine);
    s.enabled = p.music.analyser.enabled;
    s.listen = p.music.analyser.listen;
    s.lockKey = p.music.analyser.lockKey;
    s.follow = p.music.source == "followMusic";
    s.echo = p.voice.echo.enabled;
    return s;
}

void set_music_bus_handle(std::shared_ptr<MusicBus> bus) {
    std::lock_guard g(slot().m);
    slot().bus = std::move(bus);
}

// Leaves the slot alone when it holds another bus by now. The guard is declared last and so
// destroyed first, which frees the lock before the bus reference goes.
void retire_music_bus_handle(const MusicBus& bus) {
    std::shared_ptr<MusicBus> gone;  // let go outside the lock
    std::lock_guard g(slot().m);
    if (slot().bus.get() == &bus) gone = std::move(slot().bus);
}

std::shared_ptr<MusicBus> music_bus_handle() {
    std::lock_guard g(slot().m);
    return slot().bus;
}

MusicSignals music_signals() {
    std::lock_guard g(slot().m);
    return slot().signals;
}

void set_music_signals(MusicSignals s) {
    std::lock_guard g(slot().m);
    slot().signals = std::move(s);
}

// The first call gives 1, and one 250 ms later gives 251. 0 never comes out, so it stays distinct
// as the default of updatedAt.
std::uint64_t music_signals_now_ms() {
    static const platform::SteadyTime start = platform::clock().steady_now();
    const auto d = platform::clock().steady_now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + 1;
}

std::int32_t karaoke_follow_transpose() { return g_transpose.load(); }
void set_karaoke_follow_transpose(std::int32_t semitones) { g_transpose.store(semitones); }

}  // namespace bnk::musicbus

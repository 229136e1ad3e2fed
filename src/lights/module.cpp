/*
 * Holds the lights module's shared state: the settings, the Hue and Govee results, the counters
 * shown to the front-end and the signals that end its threads. One module lives in a process-wide
 * cell. Settings changes go through save_and_apply, which writes the file before memory, and
 * publish_state then builds the full status and hands it to the emit hook. The timing helpers
 * share one clock origin, and the pauses end early once stop_threads sets the stop flag.
 */
#include "lights/module.hpp"

#include <algorithm>
#include <cmath>

#include "json/writer.hpp"
#include "platform/clock.hpp"

namespace bnk::lights {

using nlohmann::json;

namespace {

std::mutex g_cell_m;
// Read and written only under g_cell_m. Callers get their own shared_ptr, so a module in use
// outlives its removal from the cell.
std::shared_ptr<LightsModule> g_cell;

json opt(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }
// JSON has no NaN or infinity, so such values become null.
json num(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// One documented OSC address. types holds the argument's OSC type tag; brackets list the
// alternatives of an argument that may be left out.
struct CatalogueRow {
    const char* address;
    const char* types;
    const char* meaning;
};

// Read only to fill "addresses" in the status, so a row here describes a message and does not
// cause it to be sent.
constexpr CatalogueRow kOut[] = {
    {"/brannock/voice/level", "f", "your voice, 0..1 (-60..0 dBFS peak)"},
    {"/brannock/voice/db", "f", "your voice's peak, dBFS"},
    {"/brannock/voice/active", "i", "1 while the voice activity detector hears speech"},
    {"/brannock/voice/onset", "i", "1 on each syllable / hit in your voice (impulse)"},
    {"/brannock/mute", "i", "1 while the mic is muted"},
    {"/brannock/music/level", "f", "the music, 0..1 (the analyser's source)"},
    {"/brannock/music/onset", "i", "1 on each onset in the music (impulse)"},
    {"/brannock/beat", "i", "the beat count, on each beat (impulse; from the music's tempo)"},
    {"/brannock/beat/phase", "f", "0..1 through the current beat"},
    {"/brannock/bpm", "f", "the music's tempo"},
    {"/brannock/key", "s", "the music's key, e.g. \"A minor\" (on change and once a second)"},
    {"/brannock/key/tonic", "i", "0..11 (0 = C)"},
    {"/brannock/key/minor", "i", "1 for a minor key"},
    {"/brannock/loudness/short", "f", "your voice's short-term loudness, LUFS"},
    {"/brannock/speakers/level", "f", "what the speakers chain plays, 0..1"},
    {"/brannock/speakers/db", "f", "what the speakers chain plays, peak dBFS"},
    {"/brannock/looper/bar", "i", "the looper's bar, 1-based (while loops play)"},
    {"/brannock/looper/beat", "i", "the beat in that bar, 1-based"},
    {"/brannock/looper/phase", "f", "0..1 through the master loop"},
};

// Also descriptive only, shown as "inAddresses"; a new row does not add handling for its address.
constexpr CatalogueRow kIn[] = {
    {"/brannock/mute", "[i|f|T|F]", "no argument: toggle; otherwise muted = the argument (1 / 0)"},
    {"/brannock/action/<name>", "[i|f|T|F]", "any hotkey action by name (action.list); argument 0 = the release"},
    {"/brannock/sound/<id>", "[i|f|T|F]", "play a soundboard sound; argument 0 = the release"},
    {"/brannock/lights", "[i|f|T|F]", "lights on / off; no argument: toggle"},
    {"/brannock/lights/preset", "s", "voiceGlow, beatFlash, keyColours or muteRed"},
};

template <std::size_t N>
json catalogue(const CatalogueRow (&rows)[N]) {
    json out = json::array();
    for (const auto& r : rows) out.push_back({{"address", r.address}, {"types", r.types}, {"meaning", r.meaning}});
    return out;
}

}  // namespace

// Tells whether something periodic should run at t, in milliseconds, and books the next time. The
// first call and a changed period are due at once. At 10 Hz the period is 100: a call at 0 books
// 100, and one at 130 is due and books 200, which keeps the rhythm. If the next call comes only at
// 350, it is more than a period late, so 450 is booked and the missed turns are dropped.
bool Schedule::due(double t, double rate_or_period, bool is_period) {
    // The lower bound of 0.1 Hz avoids a division by zero and caps the period of a rate at ten
    // seconds.
    const double p = is_period ? rate_or_period : 1000.0 / std::max(rate_or_period, 0.1);
    if (!timed || std::abs(p - period) > 1e-9) {
        timed = true;
        period = p;
        next_due = t + p;
        return true;
    }
    if (next_due > t) return false;
    next_due = (t - next_due > p ? t : next_due) + p;
    return true;
}

json serialize_reactive_frame(const ReactiveFrame& f) {
    json m = {{"live", f.music.live},
              {"db", num(f.music.db)},
              {"level", num(f.music.level)},
              {"onset", f.music.onset},
              {"onsets", f.music.onsets},
              {"beat", f.music.beat},
              {"beats", f.music.beats},
              {"phase", num(f.music.phase)},
              {"bpm", f.music.bpm ? num(*f.music.bpm) : json(nullptr)},
              {"key", opt(f.music.key)},
              {"tonic", f.music.tonic ? json(*f.music.tonic) : json(nullptr)},
              {"scale", opt(f.music.scale)}};
    // Stays null when the frame carries no looper, so the key is present either way.
    json looper = nullptr;
    if (f.looper)
        looper = {{"bar", f.looper->bar}, {"bars", f.looper->bars}, {"beat", f.looper->beat}, {"phase", num(f.looper->phase)}};
    return {{"t", f.t},
            {"muted", f.muted},
            {"voice",
             {{"db", num(f.voice.db)},
              {"level", num(f.voice.level)},
              {"active", f.voice.active},
              {"onset", f.voice.onset},
              {"onsets", f.voice.onsets}}},
            {"music", std::move(m)},
            {"loudness", f.loudness ? num(*f.loudness) : json(nullptr)},
            {"speakers", {{"db", num(f.speakers.db)}, {"level", num(f.speakers.level)}}},
            {"looper", std::move(looper)}};
}

std::string LightsStatus::text() const { return bnk::json::dump(value, bnk::json::Layout::Compact); }

LightsModule::LightsModule(std::optional<std::filesystem::path> path, LightsSettings s,
                           std::shared_ptr<LightsNetwork> net, KeyStore k)
    : settings_path(std::move(path)), network(std::move(net)), keys(std::move(k)), settings_(std::move(s)) {
    // Reads settings_ and not s, which has been moved from by now.
    hue.bridge = settings_.lights.hue.bridge;
    hue.paired = settings_.lights.hue.username.has_value();
}

// The first module wins: if the cell is already filled, the new one is dropped and the existing
// one returned. Callers must therefore go on with the returned pointer.
std::shared_ptr<LightsModule> LightsModule::create(std::optional<std::filesystem::path> path, LightsSettings s,
                                                   std::shared_ptr<LightsNetwork> net, KeyStore keys) {
    auto m = std::make_shared<LightsModule>(std::move(path), std::move(s), std::move(net), std::move(keys));
    std::lock_guard g(g_cell_m);
    if (!g_cell) g_cell = m;
    return g_cell;
}

std::shared_ptr<LightsModule> lights_module() {
    std::lock_guard g(g_cell_m);
    return g_cell;
}
// Replaces the cell's content whatever it held, unlike create.
void set_lights_module(std::shared_ptr<LightsModule> m) {
    std::lock_guard g(g_cell_m);
    g_cell = std::move(m);
}
void clear_lights_module() { set_lights_module(nullptr); }

// Returns a copy, so callers read it without a lock. To change settings, hold save_m from the
// snapshot to the save, as the pairing does.
LightsSettings LightsModule::settings_snapshot() const {
    std::lock_guard g(settings_m_);
    return settings_;
}

void LightsModule::store_settings(LightsSettings s) {
    std::lock_guard g(settings_m_);
    settings_ = std::move(s);
}

void LightsModule::apply_settings(const LightsSettings& s) {
    {
        std::lock_guard g(hue_m);
        // The lights and the error belong to the old bridge, so they go when the address changes;
        // other settings changes keep them.
        if (s.lights.hue.bridge != hue.bridge) {
            hue.bridge = s.lights.hue.bridge;
            hue.lights.clear();
            hue.error.reset();
        }
        hue.paired = s.lights.hue.username.has_value();
    }
    // Runs after hue_m is released, so hue_m and settings_m_ are not nested here.
    store_settings(s);
}

// The file comes first: if saving fails, the settings in memory stay as they were and the two
// still agree.
Status LightsModule::save_and_apply(const LightsSettings& s) {
    if (auto r = save_lights_settings(settings_path, s, keys); !r) return r;
    apply_settings(s);
    return {};
}

// Fills only hooks that are still empty, so a second call cannot replace one in use. The feed is
// taken as a whole, and only if both of its functions are set.
void LightsModule::connect(SnapshotSource snapshot, ReactiveFeed feed, EmitHook e, DispatchHook dispatch) {
    if (!snapshot_source) snapshot_source = std::move(snapshot);
    if (!reactive_feed.subscribers && feed.subscribers && feed.publish) reactive_feed = std::move(feed);
    if (!emit) emit = std::move(e);
    if (!dispatch_action) dispatch_action = std::move(dispatch);
}

float flash_hz(const LightSettings& l) {
    // NaN needs its own case, because clamp would pass it through. A setting of 12 becomes 8, and
    // then 3 when safe is on; 0 becomes 0.5.
    float hz = std::isnan(l.maxFlashHz) ? 0.5f : std::clamp(l.maxFlashHz, 0.5f, 8.0f);
    if (l.safe) hz = std::min(hz, 3.0f);
    return hz;
}

json osc_out_catalogue() { return catalogue(kOut); }
json osc_in_catalogue() { return catalogue(kIn); }

// Builds the whole picture for the front-end. runtime_m is taken first, and osc_in_m, hue_m and
// govee_m one at a time inside it; a caller must hold none of them, and code that nests them must
// keep this order.
LightsStatus LightsModule::status() {
    const LightsSettings s = settings_snapshot();
    json settings = LightsSettings::serialize(s);
    if (auto it = settings.find("lights"); it != settings.end() && it->contains("hue")) {
        json& h = (*it)["hue"];
        h["paired"] = s.lights.hue.username.has_value();
        // The bridge key must not reach the front-end, which learns only whether one exists.
        h.erase("username");
    }
    json out;
    out["settings"] = std::move(settings);
    {
        std::lock_guard g(runtime_m);
        out["running"] = {{"feed", running.feed}, {"osc", running.osc}, {"lights", running.lights}, {"preview", running.preview}};
        // This hook runs under runtime_m, so it must not call back into status().
        out["subscribers"] = reactive_feed.subscribers ? reactive_feed.subscribers() : 0;
        out["framesSent"] = frames_sent;
        out["osc"] = {{"sent", osc_sent}, {"errors", osc_errors}, {"error", opt(osc_error)}};
        {
            std::lock_guard gi(osc_in_m);
            out["oscIn"] = {{"listening", opt(osc_in.listening)},
                            {"received", osc_in.received},
                            {"ignored", osc_in.ignored},
                            {"error", opt(osc_in.error)}};
        }
        {
            std::lock_guard gh(hue_m);
            json lights = json::array();
            for (const auto& l : hue.lights)
                lights.push_back({{"id", l.id}, {"name", l.name}, {"reachable", l.reachable}, {"colour", l.colour}});
            out["hue"] = {{"bridge", opt(hue.bridge)}, {"paired", hue.paired}, {"lights", std::move(lights)}, {"error", opt(hue.error)}};
        }
        json govee = json::array();
        for (const auto& d : s.lights.govee.devices)
            govee.push_back({{"ip", d.ip}, {"sku", d.sku}, {"device", d.device}, {"enabled", d.enabled}});
        out["govee"] = std::move(govee);
        {
            std::lock_guard gg(govee_m);
            out["goveeError"] = opt(govee_error);
        }
    }
    json presets = json::array();
    for (auto p : kPresets) presets.push_back(std::string(p));
    out["presets"] = std::move(presets);
    // The limit in force after flash_hz, which can be lower than the stored maxFlashHz.
    out["flashHz"] = static_cast<double>(flash_hz(s.lights));
    out["addresses"] = osc_out_catalogue();
    out["inAddresses"] = osc_in_catalogue();
    return LightsStatus{std::move(out)};
}

// Emits after status() has released its locks, so a listener may call back into the module. A
// std::exception from the hook is swallowed, since the action it reports has already happened.
LightsStatus LightsModule::publish_state() {
    LightsStatus st = status();
    if (emit) {
        try {
            emit(kStateEvent, st.value);
        } catch (const std::exception&) {
        }
    }
    return st;
}

namespace {
// The module clock's zero: its first reading.
platform::SteadyTime module_start() {
    // Set once, by whichever thread asks first; the language makes this initialisation
    // thread-safe.
    static const platform::SteadyTime start = platform::clock().steady_now();
    return start;
}
}  // namespace

std::uint64_t LightsModule::now_ms() {
    // Fetched before the second reading, so that the first call measures from an origin that is
    // not later than now.
    const platform::SteadyTime start = module_start();
    const auto d = platform::clock().steady_now() - start;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // Counts from 1, so 0 is never returned: 0 ms after the start gives 1, and 250.7 ms gives 251.
    return (ms > 0 ? static_cast<std::uint64_t>(ms) : 0) + 1;
}

// Sets the end to five seconds from now; repeated calls move it and do not add up.
void LightsModule::extend_preview() { preview_until.store(now_ms() + 5000); }

// Waits for the given time or until the stop. False means the module is stopping, and the calling
// loop should end.
bool LightsModule::pause(std::uint64_t ms) {
    std::unique_lock lk(stop_m);
    platform::clock().wait_for(lk, stop_cv, std::chrono::milliseconds(ms), [this] { return stopping.load(); });
    return !stopping.load();
}

bool LightsModule::pause_until(std::uint64_t at) {
    // now_ms reads `at` from (at - 1) whole milliseconds after the start on.
    const platform::SteadyTime deadline = module_start() + std::chrono::milliseconds(at > 0 ? at - 1 : 0);
    std::unique_lock lk(stop_m);
    platform::clock().wait_until(lk, stop_cv, deadline, [this] { return stopping.load(); });
    return !stopping.load();
}

// Wakes the waiting threads and joins them. It must not run on one of those threads, which would
// then wait for itself.
void LightsModule::stop_threads() {
    {
        // The flag changes under stop_m, so a thread cannot test it, miss the notification and
        // then go to sleep.
        std::lock_guard g(stop_m);
        stopping.store(true);
    }
    stop_cv.notify_all();
    {
        // The empty lock does the same for slot_cv: a thread that saw the flag unset under slot_m
        // is already waiting once this lock is gained, so the notification reaches it.
        std::lock_guard g(slot_m);
    }
    slot_cv.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
    threads.clear();
}

std::string mask_key(std::string text, const std::optional<std::string>& key) {
    // An empty key would match at every position, and the loop would never end.
    if (!key || key->empty()) return text;
    static constexpr std::string_view kMask = "<bridge key>";
    std::size_t at = 0;
    while ((at = text.find(*key, at)) != std::string::npos) {
        text.replace(at, key->size(), kMask);
        // Continues behind the mask, so a key that occurs in the mask text itself, such as "key",
        // is not replaced again and again.
        at += kMask.size();
    }
    return text;
}

}  // namespace bnk::lights

#pragma once
// The soundboard's module state and its playback: the decoded-sound cache, the mixer's
// four places (parked, hosted by the engine, playing standalone, handed back), the
// engine's hosting hook, the standalone player "bnk-soundboard", the emitter
// "bnk-sound-emit", random play and the status record.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "result.hpp"
#include "soundboard/library.hpp"
#include "soundboard/mixer.hpp"
#include "soundboard/recorder.hpp"

namespace bnk::shell {
class App;
}
namespace bnk::platform {
class Platform;
class Clock;
}  // namespace bnk::platform

namespace bnk::soundboard {

inline constexpr std::uint64_t kCacheCapBytes = 268'435'456;
inline constexpr std::string_view kNoOutputDevice =
    "No output device to play sounds on (pick your headphones in Audio setup)";

// Decoded samples of library sounds, least recently used evicted past the cap.
class SoundCache {
public:
    explicit SoundCache(std::uint64_t cap = kCacheCapBytes) : cap_(cap) {}

    // The cached clip (now the most recent), or a decode of the sound's file.
    Result<SharedClip> get_or_decode(const SoundboardState& state, std::uint32_t id);
    // Also works out the clip's waveform, kept after the samples are evicted.
    void insert(std::uint32_t id, SharedClip clip);
    void remove(std::uint32_t id);
    // The waveform (engine::waveform_pairs) of each sound decoded so far.
    std::unordered_map<std::uint32_t, std::vector<std::int16_t>> waveforms() const;
    std::uint64_t bytes() const;
    std::uint64_t cap() const { return cap_; }
    // Ids least recently used first.
    std::vector<std::uint32_t> order() const;
    bool contains(std::uint32_t id) const;
    // The sounds whose file was gone when they were last decoded, in id order.
    std::vector<std::uint32_t> missing() const;

private:
    void insert_locked(std::uint32_t id, SharedClip clip);
    mutable std::mutex m_;
    std::unordered_map<std::uint32_t, SharedClip> map_;
    std::list<std::uint32_t> order_;
    std::unordered_map<std::uint32_t, std::vector<std::int16_t>> waveforms_;
    std::set<std::uint32_t> missing_;
    std::uint64_t bytes_ = 0;
    const std::uint64_t cap_;
};

// Mixers travelling back from a dropped render closure or an ended standalone player.
class HandBack {
public:
    void send(std::unique_ptr<SoundboardMixer> m);
    // Every waiting mixer, oldest first.
    std::vector<std::unique_ptr<SoundboardMixer>> take_all();

private:
    std::mutex m_;
    std::vector<std::unique_ptr<SoundboardMixer>> q_;
};

struct StandalonePlayer {
    std::string device;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
};

// Sets or clears (nothing) the keyboard shortcut of a library sound; installed by the
// hotkeys module. Answers its refusal text.
using SoundHotkeyRegistrar = std::function<Status(std::uint32_t sound_id, std::optional<std::string> shortcut)>;
inline constexpr std::string_view kHotkeysNotAvailable = "Hotkeys are not available in this build";

struct SoundboardState {
    SoundLibrary library;
    SoundCache cache;
    SoundRecorder recorder;

    std::shared_ptr<engine::EngineShared> engine;
    std::shared_ptr<platform::Platform> platform;
    // meVolume of the engine parameters, kept in step by the engine's listener.
    std::shared_ptr<std::atomic<float>> me_volume = std::make_shared<std::atomic<float>>(1.0f);

    std::shared_ptr<HandBack> hand_back = std::make_shared<HandBack>();

    std::mutex app_m;
    std::weak_ptr<shell::App> app;

    std::mutex control_m;  // the control lock
    MixerControl control;

    std::mutex mixer_m;
    std::unique_ptr<SoundboardMixer> parked;

    std::mutex player_m;
    std::optional<StandalonePlayer> player;

    std::mutex emitter_m;
    std::thread emitter;
    std::shared_ptr<std::atomic<bool>> emitter_running = std::make_shared<std::atomic<bool>>(false);

    std::atomic<bool> engine_hosting{false};

    std::mutex hotkeys_m;
    SoundHotkeyRegistrar register_hotkey;

    // Ends the side threads at shutdown.
    std::mutex stop_m;
    std::condition_variable stop_cv;
    bool stopping = false;
    std::thread preload;

    std::mutex self_m;
    std::weak_ptr<SoundboardState> self;

    explicit SoundboardState(std::uint64_t cache_cap = kCacheCapBytes) : cache(cache_cap) {}
    ~SoundboardState();
    SoundboardState(const SoundboardState&) = delete;
    SoundboardState& operator=(const SoundboardState&) = delete;

    platform::Clock& clock() const;
};

// Builds the state around a loaded library: the mixer parked, its queues, the engine's
// hosting hook (holding a weak reference) installed.
std::shared_ptr<SoundboardState> make_soundboard_state(Library lib, std::optional<std::filesystem::path> folder,
                                                       std::shared_ptr<engine::EngineShared> engine,
                                                       std::uint64_t cache_cap = kCacheCapBytes);

// ---- playback ----

Status soundboard_play_sound(SoundboardState& state, std::uint32_t id);
// The id started, none when no sound without `hold` exists.
Result<std::optional<std::uint32_t>> soundboard_play_random(SoundboardState& state);
// Under the control lock.
Status soundboard_send(SoundboardState& state, SoundboardCommand command);
std::vector<std::uint32_t> soundboard_playing_ids(SoundboardState& state);
void soundboard_start_playback_thread(SoundboardState& state);
void soundboard_start_emitter(SoundboardState& state);
// The device the standalone player would use now: the monitor device, else the
// listening device the audio setup picks.
Result<std::string> soundboard_pick_device(SoundboardState& state);

// The status record (SoundboardStatus) as compact JSON text.
std::string soundboard_list_sounds(SoundboardState& state);
// The soundboard's part of the control APIs' state: the listing without its sounds, the
// recorder's members (but the take) in place of the recorder.
nlohmann::json soundboard_state_part(SoundboardState& state);

// The removal of a library sound; answers the status text afterwards.
Result<std::string> soundboard_remove_sound(SoundboardState& state, std::uint32_t id);

// The body of "bnk-snd-preload".
void soundboard_preload(SoundboardState& state);

// The two process-wide activity marks the mixer's ducking reads.
struct SoundboardActivity {
    std::atomic<bool> active{false};
    std::atomic<std::uint64_t> last_render_ms{0};  // ms since the process start + 1; 0: never
};
SoundboardActivity& soundboard_activity();
// Whether the soundboard sounded within the last 250 ms.
bool soundboard_sounding(platform::Clock& clock);

// Stops the standalone player, the emitter, the preload and the recorder (shutdown).
void soundboard_shutdown(SoundboardState& state);

}  // namespace bnk::soundboard

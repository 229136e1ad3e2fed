#pragma once
// Type-to-speak: the shared host (settings, job queue, status), the worker thread
// "bnk-speak" that speaks one queued text at a time into the mic chain, saying and
// stopping, the floating speak box and the state pushed as "speak:state".
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/speech.hpp"
#include "platform/clock.hpp"
#include "result.hpp"
#include "speak/settings.hpp"
#include "speak/synth.hpp"

namespace bnk::engine {
class EngineShared;
}

namespace bnk::speak {

inline constexpr std::string_view kSpeakLog = "brannock_lib::speak";
inline constexpr std::size_t kMaxWaiting = 8;
inline constexpr std::size_t kHistory = 30;
inline constexpr std::size_t kRemotePerMinute = 20;
inline constexpr std::string_view kNotReady = "Type to speak is not ready yet";
inline constexpr std::string_view kNoBox = "The speak box is not available in this process";

// How type-to-speak drives the mic engine.
class SpeakEngineBridge {
public:
    virtual ~SpeakEngineBridge() = default;
    virtual bool chain_running() = 0;
    virtual Status start_chain() = 0;
    virtual void hold_neural_voice(bool hold) = 0;
    // "off", "loading", "loaded", "parked" or "error".
    virtual std::string neural_status() = 0;
    virtual Status queue_clip(std::uint32_t id, engine::SpeechClipRef clip, bool raw) = 0;
    virtual void stop_playback() = 0;
    virtual std::shared_ptr<engine::SpeechPlayback> playback_block() = 0;
    virtual void reclaim_clips() = 0;
};
std::shared_ptr<SpeakEngineBridge> engine_bridge(std::shared_ptr<engine::EngineShared> engine);

struct SpeakJob {
    std::string text;
    std::optional<std::string> voice;  // a voice id
    std::optional<bool> raw;           // none: the setting applies when the job starts
};

struct SpeakState {
    std::string phase = "idle";
    std::optional<std::string> text;
    float progress = 0.0f;
    float durationSecs = 0.0f;
    bool raw = false;
    std::uint64_t queued = 0;
    std::optional<std::string> error;
    std::vector<std::string> history;
    std::vector<Phrase> phrases;
    bool chainRunning = false;
    std::string neural = "off";
};
std::string speak_state_json(const SpeakState& s);
nlohmann::json speak_state_value(const SpeakState& s);

struct SpeakStatus {
    std::string phase = "idle";
    std::vector<std::string> history;
    std::vector<Phrase> phrases;
    std::optional<std::string> text;
    std::optional<std::string> error;
    float progress = 0.0f;
    float durationSecs = 0.0f;
    bool raw = false;
};

using StateListener = std::function<void(const SpeakState&)>;
using BoxController = std::function<Status(bool show)>;

class SpeakHost {
public:
    SpeakHost(std::optional<std::filesystem::path> path, std::shared_ptr<SpeakEngineBridge> bridge,
              std::shared_ptr<SpeechSynth> synth, platform::Clock& clock, SpeakSettings settings);

    const std::optional<std::filesystem::path> path;
    const std::shared_ptr<SpeakEngineBridge> bridge;
    const std::shared_ptr<SpeechSynth> synth;
    platform::Clock& clock;

    std::mutex settings_m;
    SpeakSettings settings;
    // Held across a whole patch, so speak.json and memory always hold the same record.
    std::mutex patch_m;

    std::mutex queue_m;
    std::condition_variable queue_cv;
    std::deque<SpeakJob> queue;

    std::mutex status_m;
    SpeakStatus status;

    std::atomic<std::uint64_t> stop_counter{0};

    std::mutex rate_m;
    std::deque<platform::SteadyTime> remote_window;

    std::mutex listener_m;
    StateListener listener;

    std::mutex box_m;
    std::shared_ptr<BoxController> box;

    std::mutex voices_m;
    std::optional<std::vector<VoiceInfo>> voice_cache;

    std::atomic<std::uint32_t> next_clip_id{1};
    // Set at shutdown: the worker leaves its loop.
    std::atomic<bool> quitting{false};
};

std::shared_ptr<SpeakHost> speak_load_state(std::shared_ptr<engine::EngineShared> engine,
                                            std::shared_ptr<platform::SpeechVoices> voices);
// The same with every part given (tests).
std::shared_ptr<SpeakHost> make_speak_host(std::optional<std::filesystem::path> path,
                                           std::shared_ptr<SpeakEngineBridge> bridge,
                                           std::shared_ptr<SpeechSynth> synth, platform::Clock& clock);

SpeakState speak_build_state(SpeakHost& host);
void speak_set_phase(SpeakHost& host, std::string_view phase, std::optional<std::string> text, bool raw);
// Builds the state and passes it to the listener.
void speak_notify(SpeakHost& host);

Result<SpeakSettings> apply_speak_patch(SpeakHost& host, const SpeakPatch& patch);
SpeakSettings speak_settings_copy(SpeakHost& host);

Result<SpeakState> speak_enqueue_text(SpeakHost& host, std::string_view text, std::optional<std::string> voice,
                                      std::optional<bool> raw, bool from_remote);
SpeakState speak_stop_all(SpeakHost& host);
Status open_speak_box(SpeakHost& host);

// The worker's body; returns only when the host is quitting.
void speak_worker(std::shared_ptr<SpeakHost> host);
// Shapes a decoded clip: 5 ms fades at both ends, then a peak of 0.7 × volume.
// Error: "The voice produced only silence".
Status shape_speech(std::vector<float>& samples, float volume);

// The process-wide host, published by the setup hook.
void publish_speak_host(std::shared_ptr<SpeakHost> host);
std::shared_ptr<SpeakHost> published_speak_host();

}  // namespace bnk::speak

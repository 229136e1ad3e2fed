#pragma once
// The voice assistant's one state object: the reference library, the job slot, the last
// tone match, the gain calibration's status, the cancel flags, the emitter of
// "assistant:state" and the host through which it reaches the engine, the hardware
// microphone, the replay buffer, the decoder and (when they exist) the AI producer and
// the vocal separator. The operations of the assistant take it by reference.
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "assistant/library.hpp"
#include "assistant/state.hpp"
#include "assistant/tone_match.hpp"
#include "log/threads.hpp"
#include "engine/params/params.hpp"
#include "engine/rectap.hpp"
#include "result.hpp"

namespace bnk::assistant {

using ChangeList = std::vector<std::pair<std::string, nlohmann::json>>;

// The hardware facts the gain plan needs.
struct MicGainInfo {
    std::uint32_t micGain = 0;
    bool connected = false;
    bool writesAllowed = false;
};

// One change made through the AI producer's change path: whether it took effect, and
// when not, the reason it gives.
struct ChangeOutcome {
    bool applied = true;
    std::string reason;
};

struct SeparatedVocal {
    std::vector<float> left, right;
    std::string model;
};

struct StereoClip {
    std::vector<float> left, right;
};

// The assistant's reach into the rest of the program. The application's host is made
// over the running modules (host.cpp); tests give their own.
class AssistantHost {
public:
    virtual ~AssistantHost() = default;
    // The mic engine's parameters: a path's value, a batch written all or nothing, and
    // a copy of the live record.
    virtual std::optional<nlohmann::json> read_param(std::string_view path) = 0;
    virtual Status write_params(const ChangeList& changes) = 0;
    virtual engine::EngineParams params() = 0;
    // The single-parameter setter (saving engine.json at once).
    virtual Status set_param(std::string_view path, const nlohmann::json& value) = 0;
    virtual bool chain_running() = 0;
    virtual MicGainInfo mic_gain_info() = 0;
    // The AI producer's change path with source "user".
    virtual Result<ChangeOutcome> producer_change(std::string_view path, const nlohmann::json& value,
                                                  std::string_view reason) = 0;
    // The replay buffer: absent when the module is not running.
    virtual bool replay_available() = 0;
    virtual Result<std::vector<float>> take_last_speech(std::uint32_t seconds) = 0;
    // Local audio files decoded to mono 48 kHz.
    virtual Result<std::vector<float>> decode_file(const std::filesystem::path& path) = 0;
    // Whether decode_file would start on the file (not audio, an unreadable rate, too
    // long: refused at once, in its words).
    virtual Status probe_file(const std::filesystem::path&) { return {}; }
    // The vocal of a song file, as two channels at 48 kHz.
    virtual Result<SeparatedVocal> separate_vocal(const std::filesystem::path& path) = 0;
    // A local audio file as its two channels at 48 kHz (a mono file twice).
    virtual Result<StereoClip> decode_stereo(const std::filesystem::path&) {
        return fail("Stereo decoding is not available");
    }
    // A per-application capture of the first process tree running `app`.
    virtual Result<std::unique_ptr<engine::LoopbackCapture>> start_app_capture(std::string_view app) = 0;
};

class AssistantShared : public std::enable_shared_from_this<AssistantShared> {
public:
    AssistantShared(std::shared_ptr<AssistantHost> host, AssistantLibrary library);
    ~AssistantShared();

    const std::shared_ptr<AssistantHost> host;

    // The state lock: held for in-memory work only.
    std::mutex m;
    AssistantLibrary library;
    std::optional<AssistantJob> job;
    std::optional<std::string> job_error;
    std::optional<ToneMatchResult> tone_match;
    std::optional<GainCalStatus> gaincal;

    std::atomic<bool> job_cancel{false};
    std::atomic<bool> gaincal_cancel{false};
    // Raised once at shutdown: every job and the calibration end at their next check.
    std::atomic<bool> stopping{false};

    // Starts a worker thread that the module joins at shutdown.
    Status start_worker(crash::ThreadName name, std::function<void()> body);
    // Joins every worker (shutdown).
    void join_workers();

    void install_emitter(std::function<void(const nlohmann::json&)> emitter);
    void send_state(const nlohmann::json& value);

    // Serialises the library's writes; taken before the state lock, never inside it.
    std::mutex save_m;

private:
    std::mutex emitter_m_;
    std::function<void(const nlohmann::json&)> emitter_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex workers_m_;
    std::vector<Worker> workers_;
};

// ---- the state object's operations ----
void save_assistant_library(AssistantShared& a);
void emit_assistant_state(AssistantShared& a);
AssistantState build_assistant_state(AssistantShared& a);
// The "assistant" entry of the control API's status (the four macro positions, the
// selected reference, the match and a running calibration's step), from the records
// themselves: the whole state also reads every parameter each macro moves.
nlohmann::json assistant_status_value(AssistantShared& a);
// Fills the job slot, or "Still busy with "<label>"; wait for it or cancel it".
Status start_assistant_job(AssistantShared& a, std::string kind, std::string label);

// ---- tone match ----
Status recompute_tone_match(AssistantShared& a);
// Scales fitted gains into the chain's -6..6 dB per section, keeping their shape.
void fit_to_chain_sections(std::vector<float>& gains);
Result<AssistantState> assistant_set_tone_match(AssistantShared& a, std::optional<bool> enabled,
                                                std::optional<float> amount);
Result<AssistantState> assistant_select_reference(AssistantShared& a, std::string_view name);

// ---- tone macros ----
struct ToneMacroMove {
    std::string_view path;
    std::string_view enable_path;  // empty: none
    float at_plus;
    float at_minus;
};
struct ToneMacro {
    std::string_view id, label, low, high;
    std::vector<ToneMacroMove> moves;
};
const std::vector<ToneMacro>& assistant_macros();
const std::vector<std::string>& macro_paths();
float macro_offset(const std::map<std::string, float>& values, std::string_view path);
bool macros_centred(const std::map<std::string, float>& values);
// The contribution of one move at a position.
float move_contribution(const ToneMacroMove& m, float position);

Result<AssistantState> assistant_apply_macro(AssistantShared& a, std::string_view id, float value);
Result<AssistantState> assistant_step_macro(AssistantShared& a, std::string_view id, float delta);
Result<AssistantState> assistant_recentre(AssistantShared& a);
Result<AssistantState> assistant_keep_macros(AssistantShared& a);

// ---- suggestions ----
void add_suggestion(std::vector<Suggestion>& list, std::string_view path, float current, float proposed,
                    std::string reason);
// The rules over the voice's and the reference's analyses and the chain's parameters.
void suggestion_rules(const Analysis& voice, const Analysis& ref, const engine::EngineParams& p,
                      std::vector<Suggestion>& suggestions, std::vector<std::string>& notes);
Result<AssistantState> assistant_apply_suggestions(AssistantShared& a);

// Routes the AI producer's seven assistant paths ("macro.*", "reference.*") to the
// assistant's operations; nothing for any other path.
std::optional<Result<AssistantState>> assistant_producer_change(AssistantShared& a, std::string_view path,
                                                                const nlohmann::json& value);

// ---- rounding helpers shared by the operations ----
float round_to(float v, float scale);  // half away from zero: round(v × scale) / scale

}  // namespace bnk::assistant

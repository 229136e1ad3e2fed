#pragma once
// The fast loop: the producer's live picture of the voice from the meter frames, and the
// seven local correction rules that move the gate, denoise, the mic's suppressor, the
// de-esser, the high-pass corner, the low shelf and the mic's gain in small paced steps.
// Also the guard that keeps the producer's own changes off what the user must ask for.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/metering/meters_reader.hpp"
#include "producer/settings.hpp"

namespace bnk::engine {
struct EngineParams;
}

namespace bnk::producer {

class Producer;

inline constexpr std::string_view kFastLog = "brannock_lib::producer::fast";

// The sibilance index the de-esser rule steers the voice after the chain toward.
inline constexpr float kSibilanceGoal = 0.12f;

// How far below the measured speech level the producer's own changes keep the gate.
inline constexpr float kGateBelowSpeechDb = 8.0f;
// The highest gate threshold the producer may set by itself: the speech level less the
// margin, or none while no speech has been measured.
std::optional<float> gate_ceiling_db(float speech_rms_db);

// What the change guard weighs besides the path and the two values.
struct GuardInputs {
    std::vector<std::string> stacked;  // other noise suppression found on the voice
    float ceiling = 1.0f;              // the engine's "denoise.ceiling"
    bool lock = false;                 // the engine's "denoise.lock"
    bool user_asked = false;
    float speech_rms_db = engine::kUnmeasuredDb;  // the meters' speech level
};
// Nothing when the change may go ahead, else the refusal text.
std::optional<std::string> guard_producer_change(const GuardInputs& in, std::string_view path,
                                                 const nlohmann::json& current, const nlohmann::json& proposed);

// The hardware microphone as one rules pass sees it.
struct MicFacts {
    bool connected = false;
    bool suppressor_enabled = false;
    float sensitivity = 0.0f;
    std::uint32_t micGain = 0;
};

struct FastPassInput {
    const engine::Meters* meters = nullptr;
    const engine::EngineParams* params = nullptr;
    MicFacts mic;
    AutoFlags flags;
    std::vector<std::string> stacked;
    bool hw_allowed = false;
};

// A change a rule made, applied after the pass.
struct PendingChange {
    std::string path;
    nlohmann::json to;
    std::string reason;
    bool hardware = false;
};

// The rules with their own memory: smoothing, timers and the change times per path.
// The memory starts afresh with every run of the loop.
class FastRules {
public:
    using Instant = std::chrono::nanoseconds;  // a monotonic reading
    std::vector<PendingChange> pass(const FastPassInput& in, Instant now);

    std::optional<float> smoothed_floor() const { return floor_; }
    std::uint32_t speech_passes() const { return speech_passes_; }

private:
    // Which way a path last moved and what its rule wants now. A move back needs its
    // reason held for longer than the move out did, so a correction that hides its own
    // cause (the high-pass hides the bursts it cut) holds instead of hunting.
    struct Course {
        int moved = 0;                        // +1 or -1: the direction of the last move
        std::chrono::nanoseconds out_held{};  // how long that run's reason had held when it began
        int wants = 0;                        // the direction the rule wants
        Instant since{}, seen{};              // since when it has wanted it, and when last
    };
    // The rule's wish for the path this pass (0: none); true when a move that way may go
    // now. `urgent` moves (a clipping capture) are never held back.
    bool heading(const std::string& path, int direction, Instant now, bool urgent = false);
    // The step time when the path's one-second cooldown has passed.
    std::optional<double> cooldown(const std::string& path, Instant now) const;
    // Records the move's direction for the path's course.
    void note_move(const std::string& path, int direction, Instant now);
    void push_local(std::vector<PendingChange>& out, std::string path, nlohmann::json to, std::string reason,
                    Instant now, int direction);
    // Whether the 5 s hardware pacing lets the path through; records the attempt.
    bool hw_pacing(const std::string& path, Instant now);
    void submit_hw(std::vector<PendingChange>& out, const FastPassInput& in, std::string path, nlohmann::json to,
                   std::string reason, Instant now, int direction);

    std::optional<float> floor_, proximity_;
    std::uint32_t speech_passes_ = 0;
    // The de-esser's measure: the voice after the chain, averaged over a whole window of
    // speech heard with the amount in force (a fresh window after every change of it).
    double sibilance_sum_ = 0.0;
    std::uint32_t sibilance_count_ = 0;
    std::optional<float> sibilance_amount_;
    std::optional<Instant> first_pass_;
    std::map<std::string, Instant, std::less<>> local_, hardware_, disabled_;
    std::map<std::string, Course, std::less<>> course_;
    std::optional<Instant> software_gain_since_, quiet_since_;
};

// One frame into the producer's live state: flags, instants, the one-second summary,
// the newest snapshot.
void handle_meter_frame(Producer& p, const engine::Meters& m);
// One rules pass over the producer's newest snapshot: reads the engine, the mic and the
// flags, runs the rules and applies what they made through the change path. `params`
// keeps the engine's sections the rules read from one pass to the next (its other
// sections are never looked at), so a pass copies no whole record.
void fast_rules_pass(Producer& p, FastRules& rules, engine::EngineParams& params);
void fast_rules_pass(Producer& p, FastRules& rules);
// The body of "producer-fast": until the stop flag, a rules pass every 100 ms while
// meters flow, taking the frames that came since at each; none flowing, it waits for one.
void run_fast_loop(const std::shared_ptr<Producer>& p, engine::MetersReceiver rx);

}  // namespace bnk::producer

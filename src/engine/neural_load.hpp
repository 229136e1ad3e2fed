#pragma once
// The neural voice is never loaded under the engine lock: a change queues the load
// (load_neural_voice), and start_neural_load runs it on its own thread once the lock is
// released; the status says "loading" meanwhile. This state sits beside the engine core
// and, like it, is read and written only with the engine lock held.
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "engine/engine_shared.hpp"

namespace bnk::engine {

struct NeuralLoadState {
    struct Job {
        std::uint64_t seq = 0;
        NeuralVoiceConfig config;
        std::shared_ptr<NeuralVoice> replaced;  // released on the loading thread
    };
    // A parked voice to load again with these settings.
    struct Reload {
        NeuralVoiceConfig config;
        VoiceNeural snapshot;
    };
    // A later change bumps the number; a load whose number is old is dropped.
    std::uint64_t seq = 0;
    bool loading = false;
    std::optional<Job> pending;
    std::optional<Reload> reload;
    // One loader thread at a time: it takes the queued work in turn while `busy`, and is
    // joined when the engine ends (`closed`).
    std::thread loader;
    bool busy = false;
    bool closed = false;
};

// The state of one engine (engine lock held); made on first use.
NeuralLoadState& neural_load_state(const EngineCore& core);
// Drops it when the engine ends.
void forget_neural_load_state(const EngineCore& core);
// Whether a load of the voice runs (a change's or a parked voice's reload).
bool neural_loading(const EngineCore& core);

// Runs the queued load or reload, if any, on the thread "bnk-voice-load"; call without
// the lock. `announce` false: the caller sends "engine:status" right after.
void start_neural_load(EngineShared& engine, bool announce = true);
// Ends the loader for good and joins it (the engine ends); call without the lock.
void stop_neural_loader(EngineShared& engine);

// Like push_engine_resource, and answers whether the audio thread will get the item.
bool push_engine_resource_checked(RunningEngine& engine, ResourceItem item);

inline constexpr std::string_view kNeuralRingFull =
    "The neural voice could not be handed to the audio thread; choose it again";

}  // namespace bnk::engine

#pragma once
// How the looper meets the engine: each engine state has one looper port (made on first
// use, living as long as that engine), and a start hands its run's node to the capture
// thread of the same audio system.
#include <memory>

namespace bnk::platform {
class AudioSystem;
}
namespace bnk::engine {
class EngineShared;
}

namespace bnk::engine::looper {

class LooperPort;
class EngineLooper;

std::shared_ptr<LooperPort> looper_port(EngineShared& engine);

// Start: the node waits here until the capture thread takes it; a start that fails, or
// a stop, takes back what the capture thread never took (dropping it hands its objects
// back to the port to be parked).
void offer_node(platform::AudioSystem& audio, std::unique_ptr<EngineLooper> node);
std::unique_ptr<EngineLooper> take_node(platform::AudioSystem& audio);

}  // namespace bnk::engine::looper

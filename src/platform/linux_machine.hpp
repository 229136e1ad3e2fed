#pragma once
// The linux machine around an audio system made by the caller (the short special
// modes, which make their sound-server client without the product's own endpoints).
#include <memory>

namespace bnk::platform {
class AudioSystem;
class Platform;
std::shared_ptr<Platform> make_linux_platform(std::shared_ptr<AudioSystem> audio);
}  // namespace bnk::platform

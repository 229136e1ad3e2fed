/*
 * Keeps one flag per thread, which a scope raises and lowers for its own thread only.
 */
#include "engine/audio_thread.hpp"

namespace bnk::engine {

namespace {
thread_local bool t_audio_thread = false;
}

bool on_audio_thread() noexcept { return t_audio_thread; }

AudioThreadScope::AudioThreadScope() noexcept { t_audio_thread = true; }

// Clears without counting, so scopes must not nest.
AudioThreadScope::~AudioThreadScope() { t_audio_thread = false; }

}  // namespace bnk::engine

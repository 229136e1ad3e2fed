#pragma once
// Marks the real-time part of an audio thread's cycle, so that the test build's
// allocation and lock counters can tell it apart.

namespace bnk::engine {

// True on an audio thread while an AudioThreadScope is open.
bool on_audio_thread() noexcept;

class AudioThreadScope {
public:
    AudioThreadScope() noexcept;
    ~AudioThreadScope();
    AudioThreadScope(const AudioThreadScope&) = delete;
    AudioThreadScope& operator=(const AudioThreadScope&) = delete;
};

}  // namespace bnk::engine

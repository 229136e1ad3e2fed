#pragma once
// The microphone mute's flip lock. No hotkey variant flips the mute (push to talk holds
// it), so the actions that read and then write it share this lock: two quick flips never
// both read the old value.
#include <mutex>

namespace bnk::remote {

std::mutex& mic_mute_lock();

}  // namespace bnk::remote

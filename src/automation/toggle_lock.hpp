#pragma once
// The lock of one switch. Hotkeys, MIDI and the control APIs read and write a flip under
// it, so two quick presses from anywhere never both read the old value.
#include <mutex>

#include "automation/actions.hpp"

namespace bnk::automation {

std::mutex& toggle_lock(ActionId id);

template <class F>
auto locked_toggle(ActionId id, F&& body) {
    std::lock_guard g(toggle_lock(id));
    return body();
}

}  // namespace bnk::automation

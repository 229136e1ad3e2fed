#pragma once
// Wakes "bnk-cohost" from its sleep while the engine is stopped: the engine started or
// stopped, its settings changed, or the thread must end. Every monitor of the process
// wakes (there is one engine; tests make more, and a spare wake costs one check).
namespace bnk::engine::cohost {

void wake_cohost_monitors();

}  // namespace bnk::engine::cohost

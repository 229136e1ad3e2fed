/*
 * Two process-wide lists behind one mutex link engine starts to the capture side. One pairs each
 * engine state with its port, made on the first lookup; the other holds nodes waiting for an audio
 * system, put in by offer_node() and removed by take_node(), which returns null when none waits.
 */
#include "engine/looper/link.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "engine/engine_shared.hpp"
#include "engine/looper/node.hpp"

namespace bnk::engine::looper {

namespace {

std::mutex g_m;
// One port per live engine state; entries of engines that are gone are dropped.
std::vector<std::pair<std::weak_ptr<EngineShared>, std::shared_ptr<LooperPort>>> g_ports;
std::vector<std::pair<platform::AudioSystem*, std::unique_ptr<EngineLooper>>> g_offered;

}  // namespace

std::shared_ptr<LooperPort> looper_port(EngineShared& engine) {
    const std::weak_ptr<EngineShared> self = engine.weak_from_this();
    std::shared_ptr<LooperPort> dropped;  // released outside the lock
    std::lock_guard g(g_m);
    for (auto it = g_ports.begin(); it != g_ports.end();) {
        if (it->first.expired()) {
            dropped = std::move(it->second);
            it = g_ports.erase(it);
            continue;
        }
        // Compares ownership instead of addresses, so a new engine at a reused address cannot
        // match an old entry.
        if (!it->first.owner_before(self) && !self.owner_before(it->first)) return it->second;
        ++it;
    }
    auto port = std::make_shared<LooperPort>();
    g_ports.emplace_back(self, port);
    return port;
}

void offer_node(platform::AudioSystem& audio, std::unique_ptr<EngineLooper> node) {
    // Declared before the guard, so a replaced node runs its destructor after the mutex is
    // released.
    std::unique_ptr<EngineLooper> displaced;
    std::lock_guard g(g_m);
    for (auto& [a, n] : g_offered)
        if (a == &audio) {
            displaced = std::exchange(n, std::move(node));
            return;
        }
    g_offered.emplace_back(&audio, std::move(node));
}

std::unique_ptr<EngineLooper> take_node(platform::AudioSystem& audio) {
    std::lock_guard g(g_m);
    for (auto it = g_offered.begin(); it != g_offered.end(); ++it)
        if (it->first == &audio) {
            auto n = std::move(it->second);
            g_offered.erase(it);
            return n;
        }
    return nullptr;
}

}  // namespace bnk::engine::looper

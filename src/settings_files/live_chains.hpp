#pragma once
// Below the settings module: the engines register and probe it, the updater asks it.
#include <functional>
#include <mutex>
#include <utility>

namespace bnk::settings {

// Whether the mic chain and the speakers chain are live. Registered once (by the mic
// engine); each chain's module sets its own probe. Missing, nothing counts as live.
class LiveChainsState {
public:
    void set_mic_probe(std::function<bool()> probe) {
        std::lock_guard g(m_);
        mic_ = std::move(probe);
    }
    void set_speakers_probe(std::function<bool()> probe) {
        std::lock_guard g(m_);
        speakers_ = std::move(probe);
    }
    bool mic_live() const { return ask(&LiveChainsState::mic_); }
    bool speakers_live() const { return ask(&LiveChainsState::speakers_); }

private:
    bool ask(std::function<bool()> LiveChainsState::*which) const {
        std::function<bool()> probe;
        {
            std::lock_guard g(m_);
            probe = this->*which;
        }
        return probe && probe();
    }
    mutable std::mutex m_;
    std::function<bool()> mic_;
    std::function<bool()> speakers_;
};

}  // namespace bnk::settings

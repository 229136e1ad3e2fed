#include "platform/sim/sim_platform.hpp"

#include "platform/sim/sim_scenario.hpp"

namespace bnk::platform::sim {

SimPlatform::SimPlatform(bool own_clock) {
    if (own_clock) {
        sim_clock_ = std::make_shared<SimClock>();
        clock_ = sim_clock_;
    } else {
        clock_ = clock_ptr();
    }
    audio_ = std::make_shared<SimAudio>(clock_);
    if (!own_clock) {
        // The program's embedded default: a working machine on real time. Tests that
        // own the clock script their own endpoints.
        add_standard_endpoints(*audio_);
        // Browser tests of the running program give the machine a voice this way.
        load_scenario_from_env(*audio_);
        // Nobody reads what this machine rendered: keep only a short tail of it.
        audio_->keep_rendered(false);
        audio_->start_driver();
    }
}

}  // namespace bnk::platform::sim

#include "platform/sim/sim_platform.hpp"

namespace bnk::platform::sim {

SimPlatform::SimPlatform(bool own_clock) {
    if (own_clock) {
        sim_clock_ = std::make_shared<SimClock>();
        clock_ = sim_clock_;
    } else {
        clock_ = clock_ptr();
    }
}

}  // namespace bnk::platform::sim

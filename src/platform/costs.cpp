/*
 * Hands back the simulated platform's own reader, or one reader built on first use and shared
 * process-wide.
 */
#include "platform/costs.hpp"

#include "platform/sim/sim_platform.hpp"

namespace bnk::platform {

ProcessCosts& process_costs(Platform& platform) {
    if (auto* sim = dynamic_cast<sim::SimPlatform*>(&platform)) return sim->sim_costs();
    static const std::unique_ptr<ProcessCosts> own = make_proc_costs();
    return *own;
}

}  // namespace bnk::platform

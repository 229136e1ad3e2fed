#include "platform/system_facts.hpp"

#include "platform/platform.hpp"

namespace bnk::platform {

std::shared_ptr<SystemFacts> system_facts(Platform& platform) {
    if (platform.kind() == Kind::Sim) return sim::sim_system_facts();
    static const std::shared_ptr<SystemFacts> linux = make_linux_system_facts();
    return linux;
}

}  // namespace bnk::platform

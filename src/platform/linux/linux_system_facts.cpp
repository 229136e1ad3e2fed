// Linux has no registry, boot start options, service manager for kernel drivers or
// driver store: every question answers "not on this system" as an empty answer.
#include "platform/system_facts.hpp"

namespace bnk::platform {

namespace {

class LinuxSystemFacts final : public SystemFacts {
public:
    bool kernel_facts() const override { return false; }
    std::optional<std::string> start_options() override { return std::nullopt; }
    std::optional<std::uint32_t> code_integrity_options() override { return std::nullopt; }
    std::optional<std::uint32_t> hvci_enabled() override { return std::nullopt; }
    std::optional<std::uint32_t> secure_boot_enabled() override { return std::nullopt; }
    std::optional<std::string> run_pnputil(const std::vector<std::string>&) override { return std::nullopt; }
    std::optional<std::vector<ServiceState>> query_services(const std::vector<std::string>&) override {
        return std::nullopt;
    }
    std::vector<std::string> installed_programs() override { return {}; }
    std::vector<std::string> epic_games() override { return {}; }
};

}  // namespace

std::shared_ptr<SystemFacts> make_linux_system_facts() { return std::make_shared<LinuxSystemFacts>(); }

}  // namespace bnk::platform

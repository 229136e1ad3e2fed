#pragma once
// What the anti-cheat probe asks of the operating system: the boot's start options, the
// code-integrity options, Secure Boot and memory integrity, the driver store's listing,
// the state of named services and drivers, and the installed programs. Windows keeps
// these in its registry, service manager and driver store; Linux has none of them and
// says so (`kernel_facts` false); sim scripts every answer.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bnk::platform {

class Platform;

struct ServiceState {
    std::string name;  // as the service manager holds it
    bool running = false;
};

class SystemFacts {
public:
    virtual ~SystemFacts() = default;
    // Whether this system has kernel drivers, boot options and a service manager at all.
    virtual bool kernel_facts() const = 0;
    // The boot's start options text; none when it cannot be read.
    virtual std::optional<std::string> start_options() = 0;
    // The code-integrity options word; none when the query fails.
    virtual std::optional<std::uint32_t> code_integrity_options() = 0;
    // The registry's memory-integrity and Secure Boot switches; none when not found.
    virtual std::optional<std::uint32_t> hvci_enabled() = 0;
    virtual std::optional<std::uint32_t> secure_boot_enabled() = 0;
    // The driver store tool's standard output for these arguments; none when it cannot
    // start or exits with another code than 0.
    virtual std::optional<std::string> run_pnputil(const std::vector<std::string>& args) = 0;
    // The named services and drivers that exist, each with whether it runs (names
    // compared ignoring ASCII case); none when the service manager does not open.
    virtual std::optional<std::vector<ServiceState>> query_services(const std::vector<std::string>& names) = 0;
    // The display names of the system's installed programs and of the Epic launcher's
    // games (empty where there are none).
    virtual std::vector<std::string> installed_programs() = 0;
    virtual std::vector<std::string> epic_games() = 0;
};

// The platform's facility (one per process and kind).
std::shared_ptr<SystemFacts> system_facts(Platform& platform);

// Linux: none of these exist (Steam's libraries are read by the caller).
std::shared_ptr<SystemFacts> make_linux_system_facts();

namespace sim {
// A scripted Windows machine.
class SimSystemFacts final : public SystemFacts {
public:
    struct Script {
        std::optional<std::string> startOptions;
        std::optional<std::uint32_t> codeIntegrity;
        std::optional<std::uint32_t> hvci;
        std::optional<std::uint32_t> secureBoot;
        // pnputil's output per argument list joined by blanks; a missing entry fails.
        std::map<std::string, std::string> pnputil;
        bool serviceManagerOpens = true;
        std::map<std::string, bool> services;  // name -> running
        std::vector<std::string> installed;
        std::vector<std::string> epic;
    };
    bool kernel_facts() const override { return true; }
    std::optional<std::string> start_options() override;
    std::optional<std::uint32_t> code_integrity_options() override;
    std::optional<std::uint32_t> hvci_enabled() override;
    std::optional<std::uint32_t> secure_boot_enabled() override;
    std::optional<std::string> run_pnputil(const std::vector<std::string>& args) override;
    std::optional<std::vector<ServiceState>> query_services(const std::vector<std::string>& names) override;
    std::vector<std::string> installed_programs() override;
    std::vector<std::string> epic_games() override;

    void set_script(Script s);
    Script script() const;
    // How many driver store listings ran (the probe caches them).
    std::size_t pnputil_runs() const;

private:
    mutable std::mutex m_;
    Script s_;
    std::size_t runs_ = 0;
};
std::shared_ptr<SimSystemFacts> sim_system_facts();
}  // namespace sim

}  // namespace bnk::platform

#pragma once
// The inbound firewall rule for the remote's port: netsh run elevated where the machine
// has that firewall (the sim machine), and on Linux a plain answer naming the port to
// allow, since this program changes no Linux firewall.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/elevation.hpp"
#include "result.hpp"

namespace bnk::platform {
class Platform;
}

namespace bnk::remote {

// netsh's parameters for the rule: one text each after the program name.
std::vector<std::string> firewall_rule_args(const std::string& exe_path, std::uint16_t port);

// Runs netsh elevated through `elevation` and answers the success text, or the error text.
Result<std::string> add_firewall_rule_with(platform::Elevation& elevation, const std::string& exe_path,
                                           std::uint16_t port);

// The machine's own way: elevated netsh on the sim machine, the plain refusal on Linux.
Result<std::string> add_remote_firewall_rule(const std::shared_ptr<platform::Platform>& platform,
                                             const std::string& exe_path, std::uint16_t port);

// The sim machine's netsh behind its administrator prompt: records each run's
// arguments and answers a scripted exit code.
class SimNetsh final : public platform::Elevation {
public:
    enum class Answer { Accept, Cancel, StartFails };
    bool process_elevated() override { return false; }
    using platform::Elevation::run_elevated;
    std::expected<platform::ElevatedResult, platform::ElevationError> run_elevated(
        const platform::ElevatedRequest& request) override;
    void set_answer(Answer a);
    void set_exit_code(std::uint32_t code);
    std::vector<std::vector<std::string>> runs() const;
    // A netsh run that another elevated program made (the removal script's delete).
    void record(std::vector<std::string> args);

private:
    mutable std::mutex m_;
    Answer answer_ = Answer::Accept;
    std::uint32_t exit_code_ = 0;
    std::vector<std::vector<std::string>> runs_;
};

// The sim machine's netsh (made on first use); null for other machines.
SimNetsh* sim_netsh(const std::shared_ptr<platform::Platform>& platform);

}  // namespace bnk::remote

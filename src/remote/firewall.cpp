/*
 * Builds the netsh arguments for an inbound TCP allow rule, runs them through an elevation
 * interface and turns each outcome into one sentence for the user. The platform decides the path:
 * a sim platform gets the SimNetsh registered for it, and other platforms get an error text that
 * names the port. SimNetsh answers from settings made beforehand and keeps the arguments of the
 * runs it accepted. Its own mutex guards those settings and records, while a global mutex guards
 * the registry.
 */
#include "remote/firewall.hpp"

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "remote/mod.hpp"

namespace bnk::remote {

namespace {
constexpr std::string_view kFirewallLog = "brannock_lib::remote::firewall";
}

std::vector<std::string> firewall_rule_args(const std::string& exe_path, std::uint16_t port) {
    // The path goes as one argument; the elevated start quotes it for the tool.
    return {"advfirewall", "firewall", "add", "rule", "name=\"" + std::string(kFirewallRuleName) + "\"", "dir=in",
            "action=allow", "program=\"" + exe_path + "\"", "protocol=TCP", "localport=" + std::to_string(port)};
}

Result<std::string> add_firewall_rule_with(platform::Elevation& elevation, const std::string& exe_path,
                                           std::uint16_t port) {
    // Refused before the prompt appears, so nobody is asked to approve a rule that names no
    // program.
    if (exe_path.empty()) return fail("could not find our own executable: the path of the running program is unknown");
    auto run = elevation.run_elevated("netsh.exe", firewall_rule_args(exe_path, port), false);
    // No value means netsh never ran; a value is its exit code, of which only 0 counts as success.
    if (!run) {
        if (run.error().cancelled) return fail("the administrator prompt was cancelled; no firewall rule was added");
        return fail("could not start netsh elevated: " + run.error().message);
    }
    if (*run != 0)
        return fail("netsh exited with code " + std::to_string(*run) + "; the rule may already exist or was refused");
    log::info(kFirewallLog, "remote: firewall rule \"{}\" added for port {}", kFirewallRuleName, port);
    return "Firewall rule \"" + std::string(kFirewallRuleName) + "\" added: inbound TCP " + std::to_string(port) +
           " for " + exe_path;
}

Result<std::string> add_remote_firewall_rule(const std::shared_ptr<platform::Platform>& platform,
                                             const std::string& exe_path, std::uint16_t port) {
    if (SimNetsh* netsh = sim_netsh(platform)) return add_firewall_rule_with(*netsh, exe_path, port);
    // Never a success text: nothing was changed here.
    return fail("no firewall rule is made on this system: Brannock does not change Linux firewalls. If a firewall "
                "(ufw, firewalld) is on, allow inbound TCP port " +
                std::to_string(port) + " from your local network, for example: sudo ufw allow " + std::to_string(port) +
                "/tcp");
}

std::expected<platform::ElevatedResult, platform::ElevationError> SimNetsh::run_elevated(
    const platform::ElevatedRequest& request) {
    std::lock_guard g(m_);
    // Both failing answers return before the run is stored, but a run with a nonzero exit code is
    // still stored.
    if (answer_ == Answer::Cancel)
        return std::unexpected(platform::ElevationError{.cancelled = true, .message = "The operation was canceled by the user. (os error 1223)"});
    if (answer_ == Answer::StartFails)
        return std::unexpected(
            platform::ElevationError{.message = "The system cannot find the file specified. (os error 2)"});
    runs_.push_back(request.args);
    return platform::ElevatedResult{exit_code_, {}, false};
}

void SimNetsh::set_answer(Answer a) {
    std::lock_guard g(m_);
    answer_ = a;
}

void SimNetsh::set_exit_code(std::uint32_t code) {
    std::lock_guard g(m_);
    exit_code_ = code;
}

void SimNetsh::record(std::vector<std::string> args) {
    std::lock_guard g(m_);
    runs_.push_back(std::move(args));
}

std::vector<std::vector<std::string>> SimNetsh::runs() const {
    std::lock_guard g(m_);
    return runs_;
}

namespace {
struct SimEntry {
    std::weak_ptr<platform::Platform> owner;
    // Only compared with other addresses, never dereferenced; the weak owner tells whether it
    // still means anything.
    const platform::Platform* key = nullptr;
    std::shared_ptr<SimNetsh> netsh;
};
std::mutex g_sim_m;
std::vector<SimEntry> g_sim;
}  // namespace

SimNetsh* sim_netsh(const std::shared_ptr<platform::Platform>& platform) {
    if (!platform || platform->kind() != platform::Kind::Sim) return nullptr;
    std::lock_guard g(g_sim_m);
    // Must come before the search: a new platform can be allocated at a dead one's address and
    // would then inherit its netsh and recorded runs.
    std::erase_if(g_sim, [](const SimEntry& e) { return e.owner.expired(); });
    for (auto& e : g_sim)
        if (e.key == platform.get()) return e.netsh.get();
    // The SimNetsh has its own heap object, so the returned pointer stays valid when the vector
    // grows or moves its entries. It ends once its platform is gone and a later lookup clears the
    // entry.
    g_sim.push_back({platform, platform.get(), std::make_shared<SimNetsh>()});
    return g_sim.back().netsh.get();
}

}  // namespace bnk::remote

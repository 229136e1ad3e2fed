#include <algorithm>

#include "platform/system_facts.hpp"

namespace bnk::platform::sim {

namespace {

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

std::optional<std::string> SimSystemFacts::start_options() {
    std::lock_guard g(m_);
    return s_.startOptions;
}
std::optional<std::uint32_t> SimSystemFacts::code_integrity_options() {
    std::lock_guard g(m_);
    return s_.codeIntegrity;
}
std::optional<std::uint32_t> SimSystemFacts::hvci_enabled() {
    std::lock_guard g(m_);
    return s_.hvci;
}
std::optional<std::uint32_t> SimSystemFacts::secure_boot_enabled() {
    std::lock_guard g(m_);
    return s_.secureBoot;
}

std::optional<std::string> SimSystemFacts::run_pnputil(const std::vector<std::string>& args) {
    std::string key;
    for (const auto& a : args) key += (key.empty() ? "" : " ") + a;
    std::lock_guard g(m_);
    ++runs_;
    auto it = s_.pnputil.find(key);
    if (it == s_.pnputil.end()) return std::nullopt;
    return it->second;
}

std::optional<std::vector<ServiceState>> SimSystemFacts::query_services(const std::vector<std::string>& names) {
    std::lock_guard g(m_);
    if (!s_.serviceManagerOpens) return std::nullopt;
    std::vector<ServiceState> out;
    for (const auto& n : names)
        for (const auto& [name, running] : s_.services)
            if (lower(name) == lower(n) &&
                std::none_of(out.begin(), out.end(), [&](const ServiceState& s) { return s.name == name; }))
                out.push_back({name, running});
    return out;
}

std::vector<std::string> SimSystemFacts::installed_programs() {
    std::lock_guard g(m_);
    return s_.installed;
}
std::vector<std::string> SimSystemFacts::epic_games() {
    std::lock_guard g(m_);
    return s_.epic;
}

void SimSystemFacts::set_script(Script s) {
    std::lock_guard g(m_);
    s_ = std::move(s);
}
SimSystemFacts::Script SimSystemFacts::script() const {
    std::lock_guard g(m_);
    return s_;
}
std::size_t SimSystemFacts::pnputil_runs() const {
    std::lock_guard g(m_);
    return runs_;
}

std::shared_ptr<SimSystemFacts> sim_system_facts() {
    static const auto facts = std::make_shared<SimSystemFacts>();
    return facts;
}

}  // namespace bnk::platform::sim

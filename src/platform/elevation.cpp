#include "platform/elevation.hpp"

#include <sys/wait.h>

#include <vector>

#include "platform/child_process.hpp"
#include "platform/platform.hpp"

namespace bnk::platform {

std::expected<std::uint32_t, ElevationError> LinuxElevation::run_elevated(const std::filesystem::path& exe,
                                                                          const std::vector<std::string>& args, bool) {
    auto child = ChildProcess::spawn(exe, args);
    if (!child) return std::unexpected(ElevationError{false, child.error()});
    (*child)->close_stdin();
    (*child)->wait();
    const int status = (*child)->exit_status();
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    return 0u;
}

bool SimElevation::process_elevated() {
    std::lock_guard g(m_);
    return elevated_;
}

std::expected<std::uint32_t, ElevationError> SimElevation::run_elevated(const std::filesystem::path& exe,
                                                                        const std::vector<std::string>& args, bool) {
    Answer answer;
    InProcessRunner runner;
    {
        std::lock_guard g(m_);
        ++prompts_;
        answer = answer_;
        runner = runner_;
    }
    if (answer == Answer::Cancel) return std::unexpected(ElevationError{true, "The operation was canceled by the user."});
    if (answer == Answer::StartFails || !runner)
        return std::unexpected(ElevationError{false, "The system cannot find the file specified. (os error 2)"});
    (void)exe;
    return runner(args, answer == Answer::Accept);
}

void SimElevation::set_in_process_runner(InProcessRunner runner) {
    std::lock_guard g(m_);
    runner_ = std::move(runner);
}

void SimElevation::set_answer(Answer a) {
    std::lock_guard g(m_);
    answer_ = a;
}

void SimElevation::set_process_elevated(bool on) {
    std::lock_guard g(m_);
    elevated_ = on;
}

int SimElevation::prompts() const {
    std::lock_guard g(m_);
    return prompts_;
}

namespace {

struct SimEntry {
    std::weak_ptr<Platform> owner;
    const Platform* key = nullptr;
    std::shared_ptr<SimElevation> elevation;
};
std::mutex g_sim_m;
std::vector<SimEntry> g_sim;

}  // namespace

SimElevation* sim_elevation(const std::shared_ptr<Platform>& platform) {
    if (!platform || platform->kind() != Kind::Sim) return nullptr;
    std::lock_guard g(g_sim_m);
    std::erase_if(g_sim, [](const SimEntry& e) { return e.owner.expired(); });
    for (auto& e : g_sim)
        if (e.key == platform.get()) return e.elevation.get();
    g_sim.push_back({platform, platform.get(), std::make_shared<SimElevation>()});
    return g_sim.back().elevation.get();
}

Elevation& elevation_of(const std::shared_ptr<Platform>& platform) {
    if (SimElevation* s = sim_elevation(platform)) return *s;
    static LinuxElevation linux_elevation;
    return linux_elevation;
}

}  // namespace bnk::platform

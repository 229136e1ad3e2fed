#include "platform/elevation.hpp"

#include <sys/wait.h>

#include "platform/child_process.hpp"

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

}  // namespace bnk::platform

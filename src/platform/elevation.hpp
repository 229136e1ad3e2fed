#pragma once
// Running a step of the program with administrator rights, and asking whether this
// process has them. On Linux the audio steps that need them elsewhere (endpoint names)
// go to the user's own sound server, so the program's own executable is simply run
// and waited for; the sim machine scripts the prompt's answer and runs the step in
// this process on the simulated machine.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bnk::platform {

struct ElevationError {
    bool cancelled = false;  // the user said no at the prompt
    std::string message;     // the system's text otherwise
};

class Elevation {
public:
    virtual ~Elevation() = default;
    virtual bool process_elevated() = 0;
    // Runs `exe` with `args` (after the program name) elevated, waits without a time
    // limit and answers its exit code.
    virtual std::expected<std::uint32_t, ElevationError> run_elevated(const std::filesystem::path& exe,
                                                                      const std::vector<std::string>& args,
                                                                      bool show_window) = 0;
    // The program's own helper modes, for machines that run them in this process
    // (args, elevated) -> exit code. Others ignore it.
    using InProcessRunner = std::function<std::uint32_t(const std::vector<std::string>& args, bool elevated)>;
    virtual void set_in_process_runner(InProcessRunner) {}
};

class LinuxElevation final : public Elevation {
public:
    bool process_elevated() override { return true; }
    std::expected<std::uint32_t, ElevationError> run_elevated(const std::filesystem::path& exe,
                                                              const std::vector<std::string>& args,
                                                              bool show_window) override;
};

class SimElevation final : public Elevation {
public:
    enum class Answer { Accept, Cancel, RunUnelevated, StartFails };
    bool process_elevated() override;
    std::expected<std::uint32_t, ElevationError> run_elevated(const std::filesystem::path& exe,
                                                              const std::vector<std::string>& args,
                                                              bool show_window) override;
    void set_in_process_runner(InProcessRunner runner) override;

    // Scripting.
    void set_answer(Answer a);
    void set_process_elevated(bool on);
    int prompts() const;

private:
    mutable std::mutex m_;
    Answer answer_ = Answer::Accept;
    bool elevated_ = false;
    int prompts_ = 0;
    InProcessRunner runner_;
};

class Platform;

// The elevation facility of a machine: the sim machine's own scripted one, else the
// Linux one.
Elevation& elevation_of(const std::shared_ptr<Platform>& platform);
// The sim machine's scripted elevation (created on first use); null for other kinds.
SimElevation* sim_elevation(const std::shared_ptr<Platform>& platform);

}  // namespace bnk::platform

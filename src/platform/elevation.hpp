#pragma once
// Running a step of the program with administrator rights, and asking whether this
// process has them. A step's input goes to the child's standard input, never into its
// arguments or environment, where other users could read it; its exit code and a
// bounded standard output come back.
//
// Linux: the step runs through pkexec unless this process is privileged already;
// steps that change only the user's own session (endpoint names on the user's sound
// server) run as the user. pkexec hands the step a clean environment (root's home, no
// session variables): what the step needs goes into its input. Sim: the prompt's answer is scripted, each run is recorded
// with its input, and the program's own helper modes run in this process.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace bnk::platform {

inline constexpr std::string_view kElevationCancelled = "The administrator prompt was cancelled; nothing was changed.";

struct ElevationError {
    bool cancelled = false;     // the user said no at the prompt
    bool no_exit_code = false;  // it ran, but ended without an exit code (a signal)
    std::string message;        // the system's text otherwise
};

// What callers answer: the cancellation text, "Could not start <exe>: <message>", or
// "<exe> ended without an exit code (<message>)".
std::string elevation_failure_text(const std::filesystem::path& exe, const ElevationError& error);

struct ElevatedRequest {
    std::filesystem::path exe;
    std::vector<std::string> args;  // after the program name
    bool show_window = false;
    // Written to the child's standard input, which is then closed.
    std::string input;
    // The most of the child's standard output kept; the rest is read and dropped.
    std::size_t output_limit = 64 * 1024;
    // The step changes only the user's own session on machines where that needs no
    // rights (endpoint names on linux): it runs there as the user, without a prompt.
    bool session_only = false;
};

struct ElevatedResult {
    std::uint32_t exit_code = 0;
    std::string output;
    bool output_cut = false;  // the output went past the limit
};

class Elevation {
public:
    virtual ~Elevation() = default;
    virtual bool process_elevated() = 0;
    // Whether this process may do the steps that change only the user's own session.
    virtual bool session_steps_allowed() { return process_elevated(); }
    // Runs the step elevated and waits without a time limit.
    virtual std::expected<ElevatedResult, ElevationError> run_elevated(const ElevatedRequest& request) = 0;
    // A step without input whose output nobody reads: its exit code.
    std::expected<std::uint32_t, ElevationError> run_elevated(const std::filesystem::path& exe,
                                                              const std::vector<std::string>& args,
                                                              bool show_window);
    // The program's own helper modes, for machines that run them in this process
    // (args, elevated) -> exit code. Others ignore it.
    using InProcessRunner = std::function<std::uint32_t(const std::vector<std::string>& args, bool elevated)>;
    virtual void set_in_process_runner(InProcessRunner) {}
};

class LinuxElevation final : public Elevation {
public:
    // `launcher` asks for the rights (found on PATH when it has no folder); `privileged`
    // overrides the process's own answer (tests).
    explicit LinuxElevation(std::filesystem::path launcher = "pkexec", std::optional<bool> privileged = {});
    using Elevation::run_elevated;
    bool process_elevated() override;
    bool session_steps_allowed() override { return true; }
    std::expected<ElevatedResult, ElevationError> run_elevated(const ElevatedRequest& request) override;

private:
    std::filesystem::path launcher_;
    std::optional<bool> privileged_;
};

class SimElevation final : public Elevation {
public:
    // NoExitCode: the step ran but ended without an exit code (killed by a signal).
    enum class Answer { Accept, Cancel, RunUnelevated, StartFails, NoExitCode };
    using Elevation::run_elevated;
    bool process_elevated() override;
    std::expected<ElevatedResult, ElevationError> run_elevated(const ElevatedRequest& request) override;
    void set_in_process_runner(InProcessRunner runner) override;

    // Scripting: the prompt's answer, this process's rights, and what an accepted run
    // answers (instead of the in-process helper modes).
    void set_answer(Answer a);
    void set_process_elevated(bool on);
    void set_result(std::optional<ElevatedResult> result);
    int prompts() const;
    // Every run asked for, with its input, in order.
    std::vector<ElevatedRequest> runs() const;

private:
    mutable std::mutex m_;
    Answer answer_ = Answer::Accept;
    bool elevated_ = false;
    int prompts_ = 0;
    InProcessRunner runner_;
    std::optional<ElevatedResult> result_;
    std::vector<ElevatedRequest> runs_;
};

class Platform;

// The elevation facility of a machine (Platform::elevation()).
Elevation& elevation_of(const std::shared_ptr<Platform>& platform);
// The sim machine's scripted elevation; null for other kinds.
SimElevation* sim_elevation(const std::shared_ptr<Platform>& platform);

// Makes `folder` (whose parent exists) ready for an elevated step's files: created
// owner-only (0700), or, when it exists, a real folder (not a link) of this user,
// tightened to 0700.
Status prepare_private_folder(const std::filesystem::path& folder);

}  // namespace bnk::platform

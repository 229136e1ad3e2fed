#pragma once
// A child program with piped standard input and output and its standard error sent to
// the null device: started, written to, polled, terminated and reaped.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace bnk::platform {

// The system's message for `err` followed by " (os error N)".
std::string os_error_text(int err);

struct SpawnOptions {
    // Standard error on a pipe (take_stderr) instead of the null device.
    bool pipe_stderr = false;
    // Standard output to the null device instead of a pipe (for a child whose output
    // nobody reads: a full pipe would stall it).
    bool null_stdout = false;
    // The child's working folder; the caller's when empty.
    std::filesystem::path working_dir;
};

class ChildProcess {
public:
    // Starts `exe` with `args` (after the program name), the current environment and
    // folder. The error is the system's text (os_error_text).
    static Result<std::unique_ptr<ChildProcess>> spawn(const std::filesystem::path& exe,
                                                       const std::vector<std::string>& args,
                                                       const SpawnOptions& options = {});
    // Closes what is still open; reaps the child when it has ended (a running child is
    // left running).
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

    // The read end of the child's output, handed to its one reader (who closes it);
    // -1 once taken.
    int take_stdout();
    // The read end of the child's standard error when it was piped; -1 otherwise or once taken.
    int take_stderr();
    // Writes all of `bytes` to the child's input, repeating partial writes. A closed
    // pipe is an error (EPIPE), never a signal. Errors are os_error_text.
    Status write_all(std::string_view bytes);
    // Closes the child's input; later writes fail with EBADF.
    void close_stdin();
    bool stdin_open() const { return in_ >= 0; }

    // Ends the child at once (SIGKILL); failures are ignored.
    void terminate();
    // Whether it has ended (reaps it when it has).
    bool has_exited();
    // Waits until it has ended and reaps it.
    void wait();
    // The raw wait status once reaped.
    int exit_status() const { return status_; }

private:
    ChildProcess() = default;
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::mutex reap_m_;
};

}  // namespace bnk::platform

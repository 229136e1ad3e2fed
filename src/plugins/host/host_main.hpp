#pragma once
// The host program's entry: command line, exit codes, rack mode's start-up, its main
// loop over the queued input lines and its orderly stop.
#include "plugins/host/rack.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bnk::plugins::host {

inline constexpr std::string_view kUsage = "usage: bnk-pluginhost scan <path> | rack <mapping> <channels>\n";

// A scan that could not examine its file says why on its line and ends with 1, so the
// code alone does not report a failed scan as done.
enum ExitCode : int { kExitOk = 0, kExitScanError = 1, kExitUsage = 2, kExitFatal = 3, kExitNoAudioThread = 4 };

// Runs the program for the arguments after its name and gives the exit code. The
// caller ends the process with it at once (threads may still be blocked in reads).
int host_main(const std::vector<std::string>& args);

// The channel argument: unsigned decimal (optional "+"), anything else 1; clamped to 1..2.
unsigned parse_channel_count(std::string_view text);

// Writes one protocol line to standard output in a single locked write.
void write_line(const nlohmann::json& value);

// Whether `bytes` are valid UTF-8.
bool valid_utf8(std::string_view bytes);

// Request lines longer than this are refused unread; the answer carries id null.
inline constexpr std::size_t kMaxLineBytes = 16u << 20;
inline constexpr std::string_view kLineTooLong = "request line longer than 16 MiB";
inline constexpr std::string_view kNotUtf8 = "request line is not valid UTF-8";

// The rack's two sides once attached: the HostRack on the calling thread and the
// running audio thread.
class RackRuntime {
public:
    // Starts the audio thread and installs the empty rack. Fails only when the thread
    // cannot be created.
    static Result<std::unique_ptr<RackRuntime>> start(std::shared_ptr<PluginAudioMapping> mapping,
                                                      unsigned channels, EmitLine emit);
    ~RackRuntime();

    HostRack& rack() { return *rack_; }
    // The orderly stop: closes editors, quits the audio thread and waits up to `wait`
    // for its slots, then releases the plug-ins. When the audio thread does not answer
    // (a plug-in is stuck in processing) nothing is torn down: the process ends instead.
    bool shutdown(std::chrono::milliseconds wait = std::chrono::seconds(2));
    // The final release after the loop: frees the rack when the audio thread ended,
    // otherwise leaves everything to the end of the process.
    void release();

private:
    RackRuntime() = default;
    std::unique_ptr<HostRack> rack_;
    std::thread audio_;
    bool ended_ = false;
};

}  // namespace bnk::plugins::host

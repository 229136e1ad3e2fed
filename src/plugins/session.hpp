#pragma once
// One running plug-in host (bnk-pluginhost) of a rack: starting it with pipes, the
// line protocol on its input and output (requests matched to replies by id, the start
// result, the events for the supervisor), the rack load that makes the host hold what
// the configuration says, and the stop.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace bnk::platform {
class ChildProcess;
class Clock;
}

namespace bnk::plugins {

class PluginManager;

namespace session_detail {
struct PendingTable;
struct EventQueue;
}  // namespace session_detail

// Texts of the host side.
inline constexpr std::string_view kHostClosed = "the plugin host is closed";
inline constexpr std::string_view kHostStopped = "the plugin host stopped";
inline constexpr std::string_view kHostFailed = "the plugin host failed";
inline constexpr std::string_view kHostFailedToStart = "the plugin host failed to start";
inline constexpr std::string_view kNoStartAnswer = "the plugin host did not start (no answer in 10 s)";
inline constexpr std::string_view kNotAnswered = "the plugin host did not answer";
// How to build the host when it is missing.
inline constexpr std::string_view kHostBuildCommand = "cmake --build build --target bnk-pluginhost";

// Starts the host with piped input and output. Errors: the "is missing" text when the
// file is not there, "Could not start the plugin host: " and the system's text.
Result<std::unique_ptr<platform::ChildProcess>> spawn_plugin_host(const std::filesystem::path& host_exe,
                                                                  const std::vector<std::string>& args);

// Hosts are real processes on real time: their waits use the machine's clock even where
// the rest of the program runs on a simulated one.
platform::Clock& host_clock();

// One protocol line's value, or nothing when the line is not a protocol line.
std::optional<nlohmann::json> parse_host_line(std::string_view line);

class PluginHostSession {
public:
    ~PluginHostSession();
    PluginHostSession(const PluginHostSession&) = delete;
    PluginHostSession& operator=(const PluginHostSession&) = delete;

    // Sends `request` (an object with "cmd" and its members) with the next id and waits
    // up to `timeout` for the reply's result or error text; `stuck`, checked every 100 ms,
    // gives up early with its own text.
    Result<nlohmann::json> request(nlohmann::json request, std::chrono::milliseconds timeout,
                                   const std::function<std::optional<std::string>()>& stuck = {});

    // Makes the rack's host hold the rack's enabled slots: starts a host when none runs,
    // stops it when the rack has nothing to run. Holds the rack's operation lock.
    static Status start_and_load(PluginManager& m, std::size_t rack);

    // Tells the host to quit, closes its input and gives it `timeout` to end before it
    // is terminated.
    static void quit(const std::shared_ptr<PluginHostSession>& session, std::chrono::milliseconds timeout);
    // The same for several hosts at once: one `timeout` for all of them.
    static void quit_all(const std::vector<std::shared_ptr<PluginHostSession>>& sessions,
                         std::chrono::milliseconds timeout);

    // Ends the host at once; failures are ignored.
    void terminate();
    bool has_exited();
    // Ends the host at once and waits until it is gone.
    void terminate_and_wait();
    // The raw wait status once the host has ended (see has_exited).
    int exit_status();
    std::uint32_t pid() const { return pid_; }
    // The next event the host announced ("param", "latency", "stateDirty", ...), if any.
    bool poll_event(nlohmann::json& out);
    // Whether the host's output has ended (no more events will come).
    bool events_closed();

private:
    PluginHostSession() = default;
    void send_quit();
    friend struct SessionStarter;

    std::shared_ptr<session_detail::PendingTable> pending_;
    std::mutex child_m_;
    std::unique_ptr<platform::ChildProcess> child_;
    std::mutex input_m_;
    bool input_open_ = false;
    std::atomic<std::uint64_t> next_id_{1};
    std::shared_ptr<session_detail::EventQueue> events_;
    std::uint32_t pid_ = 0;
};

}  // namespace bnk::plugins

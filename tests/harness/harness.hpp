#pragma once
// In-process back end for application tests: starts the back end on the simulated
// machine with a temporary data folder, calls commands by name with JSON arguments,
// awaits the replies and collects the emitted events.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/startup.hpp"

namespace bnk::platform::sim {
class SimPlatform;
class SimClock;
class SimAudio;
class SimDesktop;
}  // namespace bnk::platform::sim

namespace bnk::test {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Points HOME and XDG_CONFIG_HOME at a folder for the lifetime of the object.
class HomeGuard {
public:
    explicit HomeGuard(const std::filesystem::path& home);
    ~HomeGuard();

private:
    std::string old_home_, old_xdg_;
    bool had_home_, had_xdg_;
};

struct Event {
    std::string name;
    std::string payload;
    nlohmann::json value() const;
};

struct CallResult {
    bool ok = false;
    bool answered = false;
    std::string text;  // the raw JSON text of the answer
    nlohmann::json value;
    // The error sentence when !ok.
    std::string error() const { return value.is_string() ? value.get<std::string>() : text; }
};

class Backend {
public:
    Backend();
    // On a home of the test's own, so that a second start finds what the first one left.
    explicit Backend(const std::filesystem::path& home);
    ~Backend();

    CallResult call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                    std::chrono::milliseconds timeout = std::chrono::seconds(10), const std::string& window = "main");

    std::vector<Event> events() const;
    void clear_events();
    // Waits (real time) for an event of that name emitted after the last clear.
    std::optional<Event> wait_event(const std::string& name,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

    shell::App& app() { return *backend_.app; }
    platform::sim::SimClock& clock();
    // The simulated audio machine the back end runs on.
    platform::sim::SimAudio& sim_audio();
    // The simulated desktop (system facts, opened folders and links).
    platform::sim::SimDesktop& sim_desktop();
    // The whole simulated machine (MIDI ports and the rest).
    platform::sim::SimPlatform& sim_platform() { return *platform_; }
    // The same, for a test that keeps the machine running while the back end ends.
    std::shared_ptr<platform::sim::SimPlatform> sim_platform_ptr() const { return platform_; }
    const std::filesystem::path& home() const { return home_path_; }
    // The application-data folder of this run.
    std::filesystem::path data_dir() const;

private:
    TempDir home_;
    std::filesystem::path home_path_;
    HomeGuard home_guard_;
    std::shared_ptr<platform::sim::SimPlatform> platform_;
    lib::Backend backend_;
    // Shared with the event listener: a module thread that outlives a bounded shutdown
    // step may still emit after this object is gone.
    struct Sink {
        std::mutex m;
        std::condition_variable cv;
        std::vector<Event> events;
    };
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace bnk::test

/*
 * Starts a back end inside the test process on a simulated platform, with HOME pointed at a given
 * or temporary folder, and turns its asynchronous replies and events into calls a test can wait
 * on. Construction redirects the environment, starts the back end, attaches the event listener and
 * then runs the setup hook. Destruction stops the back end before the environment is put back and
 * the temporary folder removed. Events reach the test through one mutex-guarded sink, while each
 * command call waits on a slot of its own.
 */
#include "harness.hpp"

#include <unistd.h>

#include <cstdlib>
#include <random>

#include "platform/sim/sim_platform.hpp"
#include "shell/app.hpp"

namespace bnk::test {

TempDir::TempDir() {
    const auto base = std::filesystem::temp_directory_path();
    std::random_device rd;
    for (;;) {
        auto p = base / ("bnk-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        // create_directory returns false when the folder already exists, so a name collision just
        // draws another number.
        if (std::filesystem::create_directory(p)) {
            path_ = p;
            break;
        }
    }
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

HomeGuard::HomeGuard(const std::filesystem::path& home) {
    const char* h = std::getenv("HOME");
    const char* x = std::getenv("XDG_CONFIG_HOME");
    // Unset and set-to-empty are kept apart, because the destructor unsets the first and restores
    // the second.
    had_home_ = h != nullptr;
    had_xdg_ = x != nullptr;
    if (h) old_home_ = h;
    if (x) old_xdg_ = x;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
}

HomeGuard::~HomeGuard() {
    if (had_home_) ::setenv("HOME", old_home_.c_str(), 1);
    else ::unsetenv("HOME");
    if (had_xdg_) ::setenv("XDG_CONFIG_HOME", old_xdg_.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}

nlohmann::json Event::value() const { return nlohmann::json::parse(payload, nullptr, false); }

Backend::Backend() : Backend(std::filesystem::path()) {}

// Member order matters: home_path_ must be set before home_guard_ uses it, and both precede
// start_backend in the body.
Backend::Backend(const std::filesystem::path& home)
    : home_path_(home.empty() ? home_.path() : home),
      home_guard_(home_path_),
      platform_(std::make_shared<platform::sim::SimPlatform>(true)) {
    lib::StartOptions options;
    options.platform = platform_;
    backend_ = lib::start_backend(std::move(options));
    // Listening starts before the setup hook, so events the hook emits are recorded too.
    backend_.app->listen("", [sink = sink_](std::string_view name, const std::string& payload) {
        {
            std::lock_guard g(sink->m);
            sink->events.push_back({std::string(name), payload});
        }
        sink->cv.notify_all();
    });
    // No front-end host here: the setup hook runs at once.
    backend_.app->run_setup_hook();
}

Backend::~Backend() { lib::stop_backend(backend_); }

platform::sim::SimClock& Backend::clock() { return *platform_->sim_clock(); }

platform::sim::SimAudio& Backend::sim_audio() { return platform_->sim_audio(); }

platform::sim::SimDesktop& Backend::sim_desktop() { return platform_->sim_desktop(); }

std::filesystem::path Backend::data_dir() const { return home_path_ / ".config" / "Brannock"; }

CallResult Backend::call(const std::string& command, nlohmann::json args, std::chrono::milliseconds timeout,
                         const std::string& window) {
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<shell::Outcome> outcome;
    };
    // Shared with the reply callback, so an answer that arrives after the timeout still writes to
    // live memory.
    auto slot = std::make_shared<Slot>();
    shell::Reply reply(command, [slot](shell::Outcome o) {
        {
            std::lock_guard g(slot->m);
            slot->outcome = std::move(o);
        }
        slot->cv.notify_all();
    });
    backend_.app->invoke(shell::InvokeRequest(command, window, std::move(args), std::move(reply)));

    CallResult r;
    std::unique_lock lk(slot->m);
    if (!slot->cv.wait_for(lk, timeout, [&] { return slot->outcome.has_value(); })) return r;
    r.answered = true;
    r.ok = slot->outcome->ok;
    r.text = slot->outcome->json;
    // With exceptions off, text that is not JSON gives a discarded value instead of a throw.
    r.value = nlohmann::json::parse(r.text, nullptr, false);
    return r;
}

std::vector<Event> Backend::events() const {
    std::lock_guard g(sink_->m);
    return sink_->events;
}

void Backend::clear_events() {
    std::lock_guard g(sink_->m);
    sink_->events.clear();
}

std::optional<Event> Backend::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lk(sink_->m);
    std::optional<Event> found;
    // The predicate runs before the first wait, so an event already recorded returns at once. The
    // earliest match wins and stays in the list, so the same call finds it again until
    // clear_events.
    sink_->cv.wait_for(lk, timeout, [&] {
        for (const auto& e : sink_->events)
            if (e.name == name) {
                found = e;
                return true;
            }
        return false;
    });
    return found;
}

}  // namespace bnk::test

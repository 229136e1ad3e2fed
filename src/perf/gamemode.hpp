#pragma once
// Game mode: the perf module's shared state, the detection of full-screen games by the
// thread "perf", the switching rules with the user's override, the effects on the
// engine, the producer and the meters, the list of what it changes, and the idle unload
// of the neural voice the same thread does.
#include <nlohmann/json_fwd.hpp>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "perf/costs.hpp"
#include "perf/settings.hpp"
#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::engine {
class EngineShared;
}
namespace bnk::platform {
class Platform;
}
namespace bnk::shell {
class App;
}

namespace bnk::perf {

inline constexpr std::string_view kStateEvent = "perf:state";

enum class Manual { None, On, Off };

// What game mode drives besides the meters' flag; each may be absent.
struct PerfLinks {
    std::shared_ptr<engine::EngineShared> engine;
    // The AI producer's game-mode pause flag.
    std::function<void(bool)> pause_producer;
};

// The game-mode fields, under the state lock.
struct GameModeFields {
    std::optional<std::uint64_t> sinceMs;
    std::vector<std::string> changes;
    std::optional<std::string> game;
    std::optional<platform::SteadyTime> first_seen;
    std::optional<platform::SteadyTime> last_seen;
    bool confirmed = false;
    // The neural voice's unload time: not computed before the first application; then
    // whole seconds, or never (none).
    bool unload_computed = false;
    std::optional<std::uint64_t> unload_after_s;
    bool slow_meters = false, light_denoise = false, pause_producer = false;
    bool detected = false;
    bool active = false;
    bool parked_by_game = false;
    Manual manual = Manual::None;
    // Why this desktop cannot tell a game is in front (game mode is then manual only).
    std::optional<std::string> detection_unavailable;
};

class PerfState {
public:
    PerfState(std::shared_ptr<platform::Platform> platform, std::optional<std::filesystem::path> file,
              PerfSettings settings, PerfLinks links);
    ~PerfState();
    PerfState(const PerfState&) = delete;
    PerfState& operator=(const PerfState&) = delete;

    platform::Platform& platform() { return *platform_; }
    std::shared_ptr<platform::Platform> platform_ptr() const { return platform_; }
    const std::optional<std::filesystem::path>& file() const { return file_; }
    const PerfLinks& links() const { return links_; }
    PerfSettings settings() const;
    GameModeFields fields() const;

    // The settings lock and record (perf_set holds it across its file write).
    mutable std::mutex settings_m;
    PerfSettings settings_record;
    // The state lock and the game-mode fields.
    mutable std::mutex m;
    GameModeFields gm;
    // The cost sampler, under its own lock.
    std::mutex sampler_m;
    CostSampler sampler;
    // The application handle for events; none sent before it is set.
    void set_app(std::weak_ptr<shell::App> app);
    std::shared_ptr<shell::App> app() const;

    // The thread "perf" and its stop signal, which the thread shares: it holds the state
    // only during a pass.
    struct ThreadControl {
        std::mutex m;
        std::condition_variable cv;
        bool stop = false;
    };
    std::shared_ptr<ThreadControl> control = std::make_shared<ThreadControl>();
    std::mutex thread_m;
    std::thread thread;

private:
    std::shared_ptr<platform::Platform> platform_;
    std::optional<std::filesystem::path> file_;
    PerfLinks links_;
    mutable std::mutex app_m_;
    std::weak_ptr<shell::App> app_;
};

// Builds the state: performance.json from the application-data folder (defaults
// without it or the file), the handles it drives. Never fails.
std::shared_ptr<PerfState> perf_load_state(std::shared_ptr<platform::Platform> platform, PerfLinks links);

// One key changed, saved (when the state has a file), applied; the snapshot or the
// error text, with nothing changed on an error.
Result<std::string> perf_set(PerfState& s, std::string_view path, const nlohmann::json& value);

// Recomputes `active` and applies every effect, then rebuilds the changes and emits.
void perf_apply_game_mode(PerfState& s);
// The user's choice: on, off, or none for automatic; kept only while it differs from
// what detection gives. Answer: the snapshot.
std::string perf_game_mode_set(PerfState& s, std::optional<bool> on);
std::string perf_toggle_game_mode(PerfState& s);
// Whether game mode is on.
bool perf_game_mode_active(const PerfState& s);

// The PerfStateView as compact JSON text, and as a value (for the control APIs).
std::string perf_state_snapshot(PerfState& s);
Result<nlohmann::json> serialize_game_mode(PerfState& s);
void emit_perf_state(PerfState& s);
void perf_build_changes(PerfState& s);

// What one look at the desktop saw.
struct DesktopLook {
    std::uint32_t notification_state = 0;
    bool window = false;
    bool fullscreen = false;
    bool shell = false;
    std::optional<std::string> name;
};
// Whether the look is a game in front.
bool game_candidate(const DesktopLook& look);
// The executables that never count as games, Windows and Linux names.
bool game_excluded(std::string_view exe);
// Looks at the desktop; fails with the reason where it cannot tell at all.
Result<DesktopLook> observe_desktop(platform::Platform& platform);

// One pass of the thread: detection, then the idle unload of the neural voice.
void perf_detect(PerfState& s);
void perf_idle_unload(PerfState& s);
void perf_pass(PerfState& s);

// The thread "perf": a pass about once a second until stopped.
void start_perf_thread(const std::shared_ptr<PerfState>& s);
void stop_perf_thread(PerfState& s);

}  // namespace bnk::perf

#pragma once
// MIDI clock output: 24 Timing Clocks per quarter note at the looper's tempo, Start on a
// quarter of the loop's grid, Stop when the loop goes; placed on the engine's capture
// clock and delayed by the output latency.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace bnk::platform {
class Clock;
class MidiOutConnection;
}
namespace bnk::engine::looper {
struct LooperMeters;
}

namespace bnk::looper {

struct ErrorText;
class LooperShared;

inline constexpr std::uint8_t kTimingClock = 0xF8, kStart = 0xFA, kStop = 0xFC;

struct ClockReading {
    std::optional<std::uint64_t> anchor;  // loop anchor on the capture clock, frames
    float tempo = 120.0f;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> pair;  // (frames, µs)
    double delay_us = 0.0;
};

using ClockSource = std::function<ClockReading()>;

// The reading over the engine's meters and the looper (none: no anchor, tempo 120).
ClockSource clock_source(std::shared_ptr<engine::looper::LooperMeters> meters, std::shared_ptr<LooperShared> looper,
                         float offset_ms);

// What one turn of the clock thread decides.
struct ClockStep {
    enum class Kind : std::uint8_t { Wait, Sleep, Send } kind = Kind::Wait;
    std::uint8_t message = 0;
    double position = 0.0;  // frames
    double due_us = 0.0;
    double sleep_us = 0.0;
    std::optional<std::uint64_t> anchor;
};

// The thread's state: origin estimate, grid and started flag.
class ClockCore {
public:
    ClockStep turn(const ClockReading& r, double now_us);
    // After the step's message went out.
    void sent(const ClockStep& step);
    bool started() const { return started_; }

private:
    bool have_origin_ = false;
    double origin_ = 0.0;
    double window_start_ = 0.0;
    std::optional<double> window_min_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> last_pair_;
    bool started_ = false;
    std::optional<std::uint64_t> start_anchor_;
    std::optional<double> last_clock_;
    double f_ = 1000.0;
};

// The body of "bnk-midi-clock".
void looper_clock_thread(std::unique_ptr<platform::MidiOutConnection> connection, ClockSource source,
                         std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ErrorText> error,
                         platform::Clock& clock);

}  // namespace bnk::looper

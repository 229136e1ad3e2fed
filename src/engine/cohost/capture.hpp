#pragma once
// A capture thread of a co-host mic (or the instrument): opens the device as a 10 ms
// shared event-driven stream, turns every packet into mono floats and pushes it whole
// into its CaptureFifo, stamping the PacketClock. Started by spawn_cohost_thread, which
// waits up to 3 s for the thread's start report.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/cohost/rt.hpp"
#include "engine/stream/stream_render_device.hpp"
#include "result.hpp"
#include "platform/oneshot.hpp"

namespace bnk::platform {
class AudioSystem;
}

namespace bnk::engine::cohost {

inline constexpr std::string_view kCohostLog = "brannock_lib::engine::cohost";
inline constexpr std::string_view kCaptureLog = "brannock_lib::engine::cohost::capture";

// The cells a capture thread shares with its owner.
struct CaptureCells {
    std::string device;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ErrorSlot> error = std::make_shared<ErrorSlot>();
    std::shared_ptr<std::atomic<std::uint64_t>> frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<PacketClock> clock = std::make_shared<PacketClock>();
};

// The handle of a running capture thread; dropping it stops and joins the thread.
class CohostCapture {
public:
    CohostCapture(CaptureCells cells, std::thread thread) : cells_(std::move(cells)), thread_(std::move(thread)) {}
    CohostCapture(CohostCapture&&) = default;
    CohostCapture& operator=(CohostCapture&&) = default;
    ~CohostCapture() { stop(); }

    const std::string& device() const { return cells_.device; }
    bool ended() const { return cells_.ended->load(); }
    std::optional<std::string> error() const;
    std::uint64_t frames() const { return cells_.frames->load(); }
    std::shared_ptr<const PacketClock> packet_clock() const { return cells_.clock; }
    // Raises the stop flag and joins the thread.
    void stop();

private:
    CaptureCells cells_;
    std::thread thread_;
};

// The thread body: one start report (success or an error text), then capture until
// the stop flag (quiet end) or an error (the error slot filled and logged).
void run_cohost_capture(platform::AudioSystem& audio, CaptureCells cells, CaptureFifo::Producer fifo,
                        rt::oneshot::Sender<Result<void>> report);

// Starts a capture thread named `thread_name` on `device` and waits up to 3 s for its
// start report. A thread that does not report in time is told to stop and joined once
// it ends (reap_late_captures).
Result<std::unique_ptr<CohostCapture>> spawn_cohost_thread(platform::AudioSystem& audio, std::string_view thread_name,
                                                           const std::string& device, CaptureFifo::Producer fifo);
// Joins the late starters that have ended (all of them, waiting, with `wait`).
void reap_late_captures(bool wait);

}  // namespace bnk::engine::cohost

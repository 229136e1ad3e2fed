#pragma once
// Echo cancelling on the engine's side: which playback device is the reference, whether
// cancelling runs (from "aec.mode" and the device's form factor), the two echo threads
// (`bnk-aec-ref` records the reference by loopback, `bnk-aec-dsp` cancels) and the
// status record behind "aec:status" and `aec_status`.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/dsp/aec.hpp"
#include "engine/stream/stream_render_device.hpp"
#include "result.hpp"
#include "rt/spsc_ring.hpp"

namespace bnk::platform {
class AudioSystem;
class Clock;
}  // namespace bnk::platform
namespace bnk::platform {
struct EndpointInfo;
}

namespace bnk::engine {

inline constexpr std::string_view kAecLog = "brannock_lib::engine::aec";

// What kind of device the user listens on.
enum class ListenClass : std::uint8_t { Unknown = 0, Speakers = 1, Headphones = 2 };
std::string_view listen_class_text(ListenClass c);
// The listening device's class, for the other modules (the double-processing check).
// The other process-wide echo flag, whether cancelling runs, is AEC_RUNNING.
inline std::atomic<std::uint8_t> LISTEN_CLASS{0};

// The inputs of one reconcile.
struct AecInputs {
    std::string mode;
    std::optional<std::string> reference;
    std::optional<std::string> listen_device;  // the speakers chain's output while it runs
    bool chain_running = false;                // the mic engine runs and is healthy
    // The output the audio set-up plays everything in (id and name as chosen there): the
    // device the user listens on while the speakers chain is off, when it is plugged in.
    struct ListenChoice {
        std::string id, name;
    };
    std::optional<ListenChoice> listen_choice;
};

// The record behind "aec:status" and `aec_status`.
struct AecStatus {
    std::string mode;
    bool active = false;
    bool wanted = false;
    std::string reason;
    std::optional<std::string> device;
    std::string listen;
    std::optional<std::uint32_t> formFactor;
    bool referenceLive = false;
    std::optional<std::string> referenceError;
    float erleDb = 0.0f;
    std::optional<std::int32_t> delayMs;
    float costUs = 0.0f;
    float latencyMs = 0.0f;
    float refDb = -100.0f;
    std::uint64_t dropped = 0;
    std::uint64_t padded = 0;

    // The sixteen keys in order, compact.
    std::string serialize() const;
    nlohmann::json to_value() const;
    // Every field equal; a float that is not a number never equals.
    bool same_as(const AecStatus& o) const;
};

// The echo link ring's entries: a link, or none (cancelling ends).
using EchoLinkEntry = std::unique_ptr<dsp::EchoLink>;
inline constexpr std::size_t kEchoLinkSlots = 4;
inline constexpr std::size_t kEchoRetiredSlots = 8;

// The capture thread's ends of the link rings of one run.
struct EchoLinkEnds {
    rt::SpscConsumer<EchoLinkEntry> links;
    rt::SpscProducer<EchoLinkEntry> retired;
};

// The two echo threads of one run.
struct AecThreads {
    std::string device;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<dsp::EchoStats> stats;
    std::shared_ptr<ErrorSlot> error;
    std::thread reference;
    std::shared_ptr<std::atomic<bool>> reference_done;
    std::thread canceller;
    std::shared_ptr<std::atomic<bool>> canceller_done;
    std::shared_ptr<rt::Parker> wake;

    AecThreads() = default;
    AecThreads(AecThreads&&) = default;
    AecThreads& operator=(AecThreads&&) = default;
    // Whether either thread has ended (or was never there).
    bool finished() const;
};

struct StartedEcho {
    AecThreads threads;
    EchoLinkEntry link;
};

// Starts `bnk-aec-ref` on the device, waits up to 3 s for its loopback to run, then
// starts `bnk-aec-dsp`. Errors: the reference thread's texts, ""{}" did not start its
// loopback in time", "Could not start the echo reference thread: {}", "Could not start
// the echo canceller's thread: {}". A reference thread that missed the time limit is
// told to stop and handed to `late` to be joined once it has ended (joined here without).
Result<StartedEcho> start_echo_threads(const std::string& device, platform::AudioSystem& audio,
                                       const platform::Clock& clock, std::vector<AecThreads>* late = nullptr);
// Raises the stop flag and joins both threads.
void stop_echo_threads(AecThreads threads);

// What the reference thread gets.
struct EchoReferenceArgs {
    std::string device;
    std::shared_ptr<dsp::EchoStats> stats;
    std::shared_ptr<std::atomic<bool>> stop;
    rt::SampleWriter ring;
    std::shared_ptr<ErrorSlot> error;
};
// The body of `bnk-aec-ref`; `started` gets nothing on success or the error text.
void run_echo_reference(platform::AudioSystem& audio, const platform::Clock& clock, EchoReferenceArgs args,
                        std::function<void(Status)> started);

// The first render endpoint whose friendly name (else id) is `name`; none when the list
// fails or nothing matches.
std::optional<platform::EndpointInfo> find_render_device_by_name(platform::AudioSystem& audio,
                                                                   std::string_view name);

// The echo-cancel state of the engine. `m` (the echo-cancel lock) guards the fields and
// is held only for copies and flips; `serial` keeps reconciles and the engine's echo
// steps from overlapping and is the lock held across device opens and joins.
class AecState {
public:
    AecState() = default;
    // Threads still there are stopped and joined, never left running.
    ~AecState();
    AecState(const AecState&) = delete;
    AecState& operator=(const AecState&) = delete;

    mutable std::mutex m;
    AecStatus status;
    std::optional<AecThreads> threads;
    std::optional<std::pair<std::string, std::string>> last_warning;
    rt::SpscProducer<EchoLinkEntry> link_out;
    rt::SpscConsumer<EchoLinkEntry> retired_in;
    bool running = false;
    // Reference threads whose start timed out, joined once they have ended.
    std::vector<AecThreads> late;

    std::mutex serial;

    // Re-chooses the reference, decides, starts or stops the echo threads, rebuilds the
    // status and stores both process-wide flags; true when `running` changed. The
    // caller holds `serial`.
    bool reconcile(const AecInputs& in, platform::AudioSystem& audio, const platform::Clock& clock);
    // A copy of the status under `m`.
    AecStatus snapshot() const;

    // The engine's start: stops any threads and makes fresh link rings; the capture
    // thread gets the returned ends. The caller holds `serial`.
    EchoLinkEnds reset_for_start();
    // The engine's stop (and a failed start): drops the ring ends and stops the threads.
    // The caller holds `serial`.
    void stop_for_engine();
};

}  // namespace bnk::engine

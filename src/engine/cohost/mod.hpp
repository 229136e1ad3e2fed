#pragma once
// The co-host runtime: the four guest slots kept in step with the co-host settings
// (capture thread and strip per running guest, retries of lost or missing devices),
// the delays that line the guests up with the host, the co-host parameter block for
// the audio thread, the status record ("cohost:status") and the guests' notices.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/cohost/align.hpp"
#include "engine/cohost/capture.hpp"
#include "engine/cohost/rt.hpp"
#include "engine/handover.hpp"
#include "engine/params/params.hpp"
#include "platform/clock.hpp"
#include "rt/spsc_ring.hpp"
#include "rt/triple_buffer.hpp"

namespace bnk::platform {
class AudioSystem;
}
namespace bnk::engine {
class EngineShared;
}

namespace bnk::engine::cohost {

struct CohostStrip;

// Set while the link exists, align is "auto" and a slot is active: the audio loop then
// sends one alignment tap per block.
inline std::atomic<bool> ALIGN_TAP_ON{false};
// Set while a level check reads the check ring: the audio loop then sends one check
// item per block.
inline std::atomic<bool> CHECK_WANTS_DATA{false};

// One entry of the command queue to the audio thread: install `strip` (null: remove).
struct CohostCommand {
    CohostStrip* strip = nullptr;
    std::size_t slot = 0;
};

// The audio loop's ends of the co-host link.
struct CohostLoopEnds {
    rt::TripleReader<CohostBlock> block;
    rt::SpscConsumer<CohostCommand> commands;
    rt::SpscProducer<CohostStrip*> returns;
    std::shared_ptr<CohostMeters> meters;
    rt::SpscProducer<AlignmentTap> tap;
    rt::SpscProducer<CohostRecBlock> track;  // the recorder's co-host tracks
    rt::SpscProducer<CohostCheckItem> check;  // the level check's items
};

// The control ends, kept by the runtime.
struct CohostLink {
    rt::TripleWriter<CohostBlock> block;
    rt::SpscProducer<CohostCommand> commands;
    rt::SpscConsumer<CohostStrip*> returns;
    std::shared_ptr<CohostMeters> meters;
    rt::SpscConsumer<AlignmentTap> tap;
    // Shared with a running level check, which drains it without the cohost lock.
    std::shared_ptr<CohostCheckReader> check;
};

std::pair<CohostLink, CohostLoopEnds> make_cohost_link();
// Frees a strip off the audio thread.
void release_strip(CohostStrip* strip);

struct CohostSlot {
    std::string state;
    Probes probes;
    std::unique_ptr<CohostCapture> capture;
    std::optional<std::string> running_device;
    std::optional<std::string> message;
    std::optional<platform::SteadyTime> retry_at;
    bool active = false;
    std::uint32_t delay = 0;  // d_i of the last reconcile
};

struct CohostMicStatus {
    std::uint32_t index = 1;
    std::string name;
    std::optional<std::string> device;
    std::string state = "off";
    std::optional<std::string> message;
    bool muted = false;
    float driftPpm = 0.0f, fillMs = 0.0f, targetMs = 0.0f;
    std::uint64_t underruns = 0, overflows = 0;
    float latencyMs = 0.0f, alignMs = 0.0f;
    bool measured = false;
    std::optional<float> deviceOffsetMs, acousticMs;
    bool operator==(const CohostMicStatus&) const = default;
};

struct CohostStatus {
    bool enabled = false;
    bool active = false;
    std::string hostName = "Host";
    float addedLatencyMs = 0.0f;
    std::string align = "auto";
    bool automix = true;
    std::array<CohostMicStatus, kGuests> mics{};
    float costUs = 0.0f;
    std::string note;
    bool operator==(const CohostStatus&) const = default;
};
nlohmann::json cohost_status_to_value(const CohostStatus& s);

struct CohostNotice {
    std::string text;
    bool good = false;
};

// What sync_cohosts gathers before a reconcile.
struct ReconcileInput {
    CohostSettings settings;
    std::uint32_t host_latency = 0;  // H
    std::uint32_t c = 0;             // C
    std::uint32_t v = 0;             // V
    std::optional<std::vector<std::string>> devices;  // capture device names, when listed
    bool running = false;
};

struct ReconcileOutcome {
    std::vector<CohostNotice> notices;
    bool latency_changed = false;
    bool status_changed = false;
};

class CohostRuntime {
public:
    CohostRuntime(platform::AudioSystem& audio, platform::Clock& clock) : audio_(&audio), clock_(&clock) {}
    ~CohostRuntime();

    std::array<CohostSlot, kGuests> slots;
    CohostStatus status;
    std::optional<CohostBlock> last_block;
    std::optional<CohostLink> link;
    // The link was opened by an engine start that has not finished yet: a reconcile that
    // finds no engine then must keep it.
    bool link_starting = false;
    std::uint32_t added_latency = 0;
    // The measuring thread's state.
    std::unique_ptr<AlignAnalyser> analyser;
    std::unique_ptr<AlignWindow> window;

    bool needs_device_list(const CohostSettings& s, bool running) const;
    ReconcileOutcome reconcile(const ReconcileInput& in);
    // Stops every capture and removes every strip (the engine stopped).
    void stop_all();
    // Takes the alignment taps waiting in the link into the probes (measuring thread).
    void measure_taps();
    std::array<bool, kGuests> running_slots() const;

private:
    platform::AudioSystem* audio_;
    platform::Clock* clock_;
};

// The engine's co-host state: the cohost lock around the runtime, the notice sink and
// the measuring thread.
struct CohostState {
    CohostState(platform::AudioSystem& audio, platform::Clock& clock) : rt(audio, clock) {}
    std::mutex lock;
    CohostRuntime rt;
    std::mutex sink_m;
    std::function<void(const std::string&, bool)> notice_sink;
};

// The reconcile's only entry (see the callers in the engine).
void sync_cohosts(EngineShared& engine);
CohostStatus clone_cohost_status(EngineShared& engine);
// The meters payload, or null without a meters record.
nlohmann::json cohost_meters_value(EngineShared& engine);
// The co-host ends a starting engine hands its audio loop (nothing unless co-hosts are
// enabled); the runtime keeps the control ends.
std::optional<CohostLoopEnds> open_cohost_link(EngineShared& engine, bool enabled);
// The engine stopped: the link goes away (the next reconcile stops the captures).
void close_cohost_link(EngineShared& engine);
// The recorder takes the newest co-host track tap (empty when none was made since).
CohostRecTapReader take_cohost_record_tap(EngineShared& engine);
// The reader of the level check's ring, or null without a co-host link.
std::shared_ptr<CohostCheckReader> cohost_check_reader(EngineShared& engine);
// Installs the receiver of the guests' notices (text, good).
void set_cohost_notice_sink(EngineShared& engine, std::function<void(const std::string&, bool)> sink);

// "bnk-cohost": every 100 ms the taps and "cohost:meters", once a second the reconcile.
// Ends when the engine state is gone or `stop` is set.
auto start_cohost_monitor(std::weak_ptr<EngineShared> engine, std::shared_ptr<std::atomic<bool>> stop) -> std::thread;

// The co-host runtime's "active" flag in the control APIs' "status" object (absent
// without a runtime or once the engine is gone).
void publish_api_parts(const std::shared_ptr<EngineShared>& engine);

}  // namespace bnk::engine::cohost

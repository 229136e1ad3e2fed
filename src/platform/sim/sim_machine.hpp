#pragma once
// The simulated machine's state, shared by its parts: endpoints and their render
// timelines, the streams clients open on them, the processes' sessions, and the
// machine's own clock work (sim_machine.cpp). Internal to the simulated audio system.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/audio.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_events.hpp"

namespace bnk::platform::sim {

// The program falls back on this machine where no sound server answers, so its user reads
// these failures too: in words.
using in_words::audio_fail;

inline constexpr std::int64_t kNsPerSec = 1'000'000'000;

inline std::uint64_t frames_in(std::int64_t ns, std::uint32_t rate) {
    if (ns <= 0) return 0;
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(ns) * rate) / kNsPerSec);
}

// The time (ns after the origin) at which frame count `f` is complete.
inline std::int64_t ns_for(std::uint64_t f, std::uint32_t rate) {
    const auto num = static_cast<unsigned __int128>(f) * kNsPerSec;
    return static_cast<std::int64_t>((num + rate - 1) / rate);
}

inline std::int64_t hns_to_frames(std::int64_t hns, std::uint32_t rate) {
    return static_cast<std::int64_t>((static_cast<__int128>(hns) * rate + 5'000'000) / 10'000'000);
}

// ---- sample conversion between device bytes and floats (the sim's own) ----

struct Layout {
    std::uint32_t channels = 2;
    std::uint32_t bytes = 4;
    bool is_float = true;
};

inline Layout layout_of(const WaveFormat& f) {
    return Layout{f.channels, static_cast<std::uint32_t>(f.bits / 8), f.is_float()};
}

void store_sample(std::byte* p, const Layout& l, float v);
float load_sample(const std::byte* p, const Layout& l);

// ---- the machine's state ----

struct SessionRec {
    std::string instance;
    std::uint32_t pid = 0;
    std::string display;
    std::string role;  // the stream's media role, lower case
    std::string icon;
    bool system_sounds = false;
    SessionState state = SessionState::Inactive;
    float volume = 1.0f;
    bool mute = false;
    float peak = 0.0f;
    Flow flow = Flow::Render;
    bool follows_default = false;
    std::shared_ptr<SignalSource> source;
    std::uint64_t pos = 0;
};

struct StreamCore;

// What a render endpoint played, in chunks of fixed size: appending never copies what
// is already kept, so a step of a long run costs what the first one did. (One growing
// vector reallocated under the machine lock: at five minutes a step of 0.6 s, which the
// engine's threads took for their own lateness.)
class RenderedTape {
public:
    void append(const float* p, std::size_t n) {
        while (n > 0) {
            if (chunks_.empty() || chunks_.back().size() == kChunk) {
                // A chunk let go of the front serves again: a kept tail allocates nothing.
                if (spares_.empty()) {
                    chunks_.emplace_back();
                } else {
                    chunks_.push_back(std::move(spares_.back()));
                    spares_.pop_back();
                }
                chunks_.back().clear();
                chunks_.back().reserve(kChunk);
            }
            auto& c = chunks_.back();
            const std::size_t take = std::min(n, kChunk - c.size());
            c.insert(c.end(), p, p + take);
            p += take;
            n -= take;
            size_ += take;
        }
    }
    std::size_t size() const { return size_; }
    void clear() {
        chunks_.clear();
        head_ = 0;
        size_ = 0;
    }
    // Keeps the newest `n` samples.
    void keep_last(std::size_t n) {
        while (size_ > n) {
            const std::size_t drop = size_ - n;
            const std::size_t front = chunks_.front().size() - head_;
            if (drop >= front) {
                std::rotate(chunks_.begin(), chunks_.begin() + 1, chunks_.end());
                spares_.push_back(std::move(chunks_.back()));
                chunks_.pop_back();
                head_ = 0;
                size_ -= front;
            } else {
                head_ += drop;
                size_ -= drop;
            }
        }
    }
    std::vector<float> copy() const {
        std::vector<float> out;
        out.reserve(size_);
        for (std::size_t i = 0; i < chunks_.size(); ++i)
            out.insert(out.end(), chunks_[i].begin() + static_cast<std::ptrdiff_t>(i == 0 ? head_ : 0), chunks_[i].end());
        return out;
    }

private:
    static constexpr std::size_t kChunk = std::size_t{1} << 16;
    std::vector<std::vector<float>> chunks_;
    std::vector<std::vector<float>> spares_;
    std::size_t head_ = 0;  // samples already let go of the front chunk
    std::size_t size_ = 0;
};

struct Ep {
    SimEndpointSetup setup;
    EndpointState state = EndpointState::Active;
    bool present = true;
    bool held_exclusive = false;
    StreamCore* own_exclusive = nullptr;
    std::shared_ptr<SignalSource> source;
    std::int64_t origin = 0;  // ns of device frame 0
    // render timeline
    std::uint64_t finalized = 0;
    std::vector<float> pending;
    RenderedTape recording;
    std::uint64_t underruns = 0;
    float volume = 1.0f;
    bool mute = false;
    float peak = 0.0f;
    std::vector<std::shared_ptr<SessionRec>> sessions;
    std::vector<float> scratch;
    std::vector<float> session_mix;  // one session's stretch while finalizing, reused
    // A virtual cable: what the render side plays, its capture side records. The render
    // side keeps its last second by device frame; the capture side reads it by time.
    std::weak_ptr<Ep> cable_from;  // capture side
    bool feeds_cable = false;      // render side
    std::vector<float> cable_tail;
    std::uint64_t cable_base = 0;  // device frame of the tail's first frame

    std::uint32_t rate() const { return setup.mix_format.sample_rate ? setup.mix_format.sample_rate : 48000; }
    std::uint32_t ch() const { return std::max<std::uint32_t>(setup.mix_format.channels, 1); }
};

enum class StreamKind { Render, Capture, Loopback, ProcessLoopback };

inline bool wakes_on_loss(StreamKind k) { return k == StreamKind::Loopback || k == StreamKind::ProcessLoopback; }

struct Slot {
    std::vector<std::byte> data;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    std::uint64_t pos = 0;
};

struct StreamCore {
    StreamKind kind = StreamKind::Render;
    std::shared_ptr<Ep> ep;  // null for process loopback
    std::uint32_t target_pid = 0;
    bool include_tree = true;
    ShareMode mode = ShareMode::Shared;
    std::uint32_t flags = 0;
    WaveFormat fmt;
    Layout layout;
    std::uint32_t bpf = 0;
    std::uint32_t rate = 48000;
    std::uint32_t ch = 2;
    std::uint32_t period = 480;
    std::uint32_t buffer = 960;
    std::uint32_t packet = 480;
    std::shared_ptr<SimEvent> event;
    std::atomic<bool> invalid{false};
    bool running = false;
    std::int64_t start_ns = 0;
    std::uint64_t ticks = 0;
    std::int64_t next_due = 0;
    std::uint64_t dev_offset = 0;  // endpoint frame at start (render) / source frame (capture)
    std::uint64_t done_frames = 0; // stream frames consumed (render) or delivered (capture)
    // render ring (client writes, machine reads)
    std::vector<std::byte> ring;
    std::uint32_t ring_frames = 0;
    std::atomic<std::uint64_t> wpos{0};
    std::atomic<std::uint64_t> rpos{0};
    std::vector<std::byte> wrap_scratch;
    bool wrapped_get = false;
    std::uint32_t got_frames = 0;
    // capture slots (machine writes, client reads)
    std::vector<Slot> slots;
    std::atomic<std::uint64_t> shead{0};
    std::atomic<std::uint64_t> stail{0};
    std::atomic<std::uint32_t> queued{0};
    std::uint32_t next_flags = 0;
    std::uint32_t flag_count = 0;
    std::uint32_t flag_bits = 0;
    std::uint64_t device_pos = 0;
    // loopback feed (machine side)
    std::vector<float> feed;
    // process loopback: the sessions' audio by stream frame, from acc_base on
    std::vector<float> acc;
    std::uint64_t acc_base = 0;
    std::uint64_t acc_fed = 0;  // end of what its processes played into acc
    std::vector<float> scratch;
};

struct SimAudio::Impl : std::enable_shared_from_this<SimAudio::Impl> {
    std::shared_ptr<Clock> clock;
    std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
    mutable std::mutex m;
    std::vector<std::shared_ptr<Ep>> endpoints;
    std::map<std::pair<Flow, Role>, std::string> defaults;
    std::vector<StreamCore*> streams;
    struct Proc {
        std::uint32_t pid;
        std::uint32_t parent;
        std::string path;
    };
    std::vector<Proc> processes;
    std::map<std::tuple<std::uint32_t, Flow, Role>, std::string> persisted;
    std::uint64_t next_session = 1;
    std::uint32_t self_pid = 4242;
    std::uint32_t faults = 0;
    std::shared_ptr<DeviceListenerSet> listeners = std::make_shared<DeviceListenerSet>();
    std::atomic<bool> driver_run{false};
    // As on the system the product was designed for, a loopback capture gets no packets
    // while nothing plays on its endpoint.
    bool loopback_needs_playback = true;
    std::thread driver;
    std::mutex drive_m;  // one advance at a time
    // Everything an endpoint rendered is kept (tests read it), or only its last seconds.
    bool keep_all_rendered = true;
    static constexpr std::uint32_t kRenderedRingSeconds = 2;
    // The real-time driver sleeps while nothing needs the machine's time, and between
    // the streams' periods otherwise; a start or a new session kicks it.
    std::condition_variable idle_cv;
    bool driver_sleeping = false;
    bool driver_kicked = false;
    // With no stream due, processes playing are mixed at this pace (their meters move).
    static constexpr std::int64_t kSessionPaceNs = 10'000'000;

    std::int64_t now() const { return clock->steady_now().time_since_epoch().count(); }
    bool fault(SimFault f) const { return (faults >> static_cast<unsigned>(f)) & 1u; }

    std::shared_ptr<Ep> find(std::string_view id) const;

    // ---- notifications (called without the machine lock) ----
    void notify(const std::vector<DeviceNotification>& ns) { listeners->notify(ns); }

    // Streams on an endpoint that leaves the active state stop for good.
    void invalidate_streams(const Ep* ep);

    // When a default endpoint is no longer active, the first other active one takes over.
    void fix_defaults(std::vector<DeviceNotification>& out);

    std::optional<std::string> default_id(Flow flow, Role role) const;

    // Where a process's session goes when it names no endpoint.
    std::shared_ptr<Ep> endpoint_for_process(std::uint32_t pid, Flow flow);

    void move_following_sessions(std::uint32_t pid, Flow flow);

    bool in_tree(std::uint32_t pid, std::uint32_t root) const;

    // ---- device time ----

    void tick_render(StreamCore& s);

    void push_packet(StreamCore& s, const float* frames_f, std::uint32_t n, std::uint32_t flags);

    std::uint32_t take_flags(StreamCore& s);

    // Capture frames [pos, ...) of a cable's capture side: the frames its render side
    // played at the same instants; silence where nothing was played.
    static void fill_from_cable(const Ep& from, const Ep& to, std::vector<float>& out, std::uint32_t rate,
                                std::uint64_t pos);

    void tick_capture(StreamCore& s, std::int64_t t);

    void tick_loopback(StreamCore& s);

    void feed_loopbacks(const Ep& ep, const float* mix, std::size_t frames);

    // Adds a session's stretch (device frames from ep.finalized on) to the process
    // loopback streams that take its process, by time.
    void feed_process_loopbacks(const Ep& ep, std::uint32_t pid, const std::vector<float>& audio, std::size_t frames);

    // A process of the stream's tree plays into some render endpoint.
    bool process_playing(const StreamCore& s) const;

    // Stream frames [acc_base, upto) pass without packets.
    static void skip_process_audio(StreamCore& s, std::uint64_t upto);

    // As on the system the product was designed for, a process loopback gets packets
    // only while its processes play: what they played is handed out, then the silence
    // after it passes without packets.
    void tick_process_loopback(StreamCore& s, std::int64_t t);

    // A client's render stream runs on the endpoint, or a process plays into it.
    bool playing(const Ep& ep) const;

    void finalize(Ep& ep, std::int64_t t);

    // Microphone packets due by `t` (machine lock held). They are handed out after the
    // render periods of the same instant have been served and settled: which of two
    // threads woken at once runs first must not decide a test's latency.
    void run_capture_due(std::int64_t t);

    // Everything else due at time `t` (machine lock held). With `one_period`, a render
    // stream is served one period at most: the rest wait until its thread had its wake.
    void run_due(std::int64_t t, bool one_period = false);
    // A render stream has a period due that its thread has not been woken for yet.
    bool render_behind(std::int64_t t) const;
    // Every such stream's thread is back in its wait, its last wake taken.
    bool behind_threads_waiting(std::int64_t t) const;

    std::optional<std::int64_t> next_due_time() const;

    void advance(Nanos d);

    bool session_active() const;

    // Something needs the machine's time to pass: a device stream runs, a process plays,
    // or a loopback stream is to get packets of silence. A loopback that gets packets
    // only while something plays waits for that like everything else.
    bool busy() const;

    // The driver's next instant: the earliest stream period due, or the sessions' pace.
    std::int64_t next_wake(std::int64_t t) const;

    // After an idle sleep: render timelines move to now without rendering the silence,
    // and loopback streams skip the periods that passed without packets.
    void skip_idle_time(std::int64_t t);

    // Whoever starts something kicks the driver (machine lock held), out of its idle
    // sleep or its wait for the next period, since the new work may be due sooner.
    void wake_driver();

    void drive_real_time();
};

using ImplPtr = std::shared_ptr<SimAudio::Impl>;

// The objects a client reaches the machine through (sim_clients.cpp, sim_devices.cpp).
std::unique_ptr<AudioClient> make_client(ImplPtr impl, std::shared_ptr<Ep> ep, bool low_latency,
                                         std::uint32_t target_pid = 0, bool include_tree = true,
                                         bool process_loopback = false);
std::shared_ptr<DeviceEnumerator> make_enumerator(ImplPtr impl);
std::shared_ptr<AppEndpointPolicy> make_app_policy(ImplPtr impl);
std::shared_ptr<SystemEndpointPolicy> make_system_policy(ImplPtr impl, SimAudio* owner);
// The machine's scripted policy refusals go with it.
void forget_refusals(const SimAudio* audio);

}  // namespace bnk::platform::sim

#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_channels.hpp"
#include "platform/sim/sim_policy_faults.hpp"
#include "crash/threads.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform/change_watch.hpp"
#include "platform/sim/sim_clock.hpp"

namespace bnk::platform::sim {

namespace {

constexpr std::int64_t kNsPerSec = 1'000'000'000;

std::uint64_t frames_in(std::int64_t ns, std::uint32_t rate) {
    if (ns <= 0) return 0;
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(ns) * rate) / kNsPerSec);
}

// The time (ns after the origin) at which frame count `f` is complete.
std::int64_t ns_for(std::uint64_t f, std::uint32_t rate) {
    const auto num = static_cast<unsigned __int128>(f) * kNsPerSec;
    return static_cast<std::int64_t>((num + rate - 1) / rate);
}

std::int64_t hns_to_frames(std::int64_t hns, std::uint32_t rate) {
    return static_cast<std::int64_t>((static_cast<__int128>(hns) * rate + 5'000'000) / 10'000'000);
}

// ---- sample conversion between device bytes and floats (the sim's own) ----

struct Layout {
    std::uint32_t channels = 2;
    std::uint32_t bytes = 4;
    bool is_float = true;
};

Layout layout_of(const WaveFormat& f) {
    return Layout{f.channels, static_cast<std::uint32_t>(f.bits / 8), f.is_float()};
}

void store_sample(std::byte* p, const Layout& l, float v) {
    if (l.is_float) {
        std::memcpy(p, &v, 4);
        return;
    }
    const double c = std::clamp(static_cast<double>(v), -1.0, 1.0);
    if (l.bytes == 2) {
        auto s = static_cast<std::int16_t>(std::lround(c * 32767.0));
        std::memcpy(p, &s, 2);
    } else if (l.bytes == 3) {
        auto s = static_cast<std::int32_t>(std::lround(c * 8388607.0));
        p[0] = static_cast<std::byte>(s & 0xFF);
        p[1] = static_cast<std::byte>((s >> 8) & 0xFF);
        p[2] = static_cast<std::byte>((s >> 16) & 0xFF);
    } else {
        auto s = static_cast<std::int32_t>(std::clamp(std::llround(c * 2147483647.0), -2147483648ll, 2147483647ll));
        std::memcpy(p, &s, 4);
    }
}

float load_sample(const std::byte* p, const Layout& l) {
    if (l.is_float) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    if (l.bytes == 2) {
        std::int16_t s;
        std::memcpy(&s, p, 2);
        return static_cast<float>(s) / 32768.0f;
    }
    if (l.bytes == 3) {
        std::int32_t s = static_cast<std::int32_t>(std::to_integer<std::uint32_t>(p[0]) |
                                                   (std::to_integer<std::uint32_t>(p[1]) << 8) |
                                                   (std::to_integer<std::uint32_t>(p[2]) << 16));
        if (s & 0x800000) s |= ~0xFFFFFF;
        return static_cast<float>(s) / 8388608.0f;
    }
    std::int32_t s;
    std::memcpy(&s, p, 4);
    return static_cast<float>(static_cast<double>(s) / 2147483648.0);
}

}  // namespace

Result<std::shared_ptr<SignalSource>> wav_source(const std::string& path, bool loop) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("Could not read {}: the file cannot be opened", path));
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u16 = [&](std::size_t o) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[o]) |
                                          (static_cast<unsigned char>(bytes[o + 1]) << 8));
    };
    auto u32 = [&](std::size_t o) { return static_cast<std::uint32_t>(u16(o) | (u16(o + 2) << 16)); };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return fail(fmt::format("Could not read {}: not a WAVE file", path));
    std::size_t off = 12;
    std::optional<Layout> layout;
    std::vector<float> samples;
    while (off + 8 <= bytes.size()) {
        const std::uint32_t size = u32(off + 4);
        const std::size_t body = off + 8;
        const std::size_t end = std::min<std::size_t>(bytes.size(), body + size);
        if (std::memcmp(bytes.data() + off, "fmt ", 4) == 0 && size >= 16) {
            const auto tag = u16(body);
            Layout l{u16(body + 2), static_cast<std::uint32_t>(u16(body + 14) / 8), tag == 3};
            if (tag == 0xFFFE && size >= 40) l.is_float = u16(body + 24) == 3;
            layout = l;
        } else if (std::memcmp(bytes.data() + off, "data", 4) == 0 && layout) {
            const std::size_t stride = layout->bytes;
            for (std::size_t p = body; p + stride <= end; p += stride)
                samples.push_back(load_sample(reinterpret_cast<const std::byte*>(bytes.data() + p), *layout));
            break;
        }
        off = body + size + (size & 1);
    }
    if (!layout || layout->channels == 0 || layout->bytes == 0)
        return fail(fmt::format("Could not read {}: no usable fmt chunk", path));
    return samples_source(std::move(samples), layout->channels, loop);
}


// =====================================================================
// Events: auto-reset, waiting on the machine's time.

namespace {

class SimEvent;

// Registry of the machine's events: wakes time-outs when the simulated time moves
// and lets the machine wait until the threads it woke are blocked again.
struct EventHub {
    std::shared_ptr<Clock> clock;
    SimClock* sim = nullptr;
    std::mutex m;
    std::vector<SimEvent*> events;

    std::int64_t now() const { return clock->steady_now().time_since_epoch().count(); }
    void wake_expired();
    // Waits until every thread the machine woke is blocked again: in a wait on one of
    // its events, or asleep on the simulated clock.
    void settle();
    std::optional<std::int64_t> earliest_deadline();
};

// Lock order: hub.m before an event's own lock; an event's thread never takes hub.m
// while holding its own lock.
class SimEvent final : public AudioEvent {
public:
    explicit SimEvent(std::shared_ptr<EventHub> hub) : hub_(std::move(hub)) {
        std::lock_guard g(hub_->m);
        hub_->events.push_back(this);
    }
    ~SimEvent() override {
        std::lock_guard g(hub_->m);
        std::erase(hub_->events, this);
    }

    void signal() override {
        std::lock_guard g(m_);
        signalled_ = true;
        // The thread that serves this event owes the machine a return to its wait.
        if (served_) owed_.store(true);
        cv_.notify_all();
    }

    bool wait(Nanos timeout) override {
        std::unique_lock lk(m_);
        if (signalled_) {
            signalled_ = false;
            return true;
        }
        // About to block: whatever the machine woke us for has been handled.
        owed_.store(false);
        server_ = std::this_thread::get_id();
        deadline_ = hub_->now() + timeout.count();
        waiting_ = true;
        served_ = true;
        if (hub_->sim) {
            cv_.wait(lk, [&] { return signalled_ || hub_->now() >= deadline_; });
        } else {
            cv_.wait_for(lk, timeout, [&] { return signalled_; });
        }
        waiting_ = false;
        const bool got = signalled_;
        signalled_ = false;
        return got;
    }

    // Hub lock held.
    void wake_if_expired(std::int64_t now) {
        std::lock_guard g(m_);
        if (waiting_ && now >= deadline_) {
            owed_.store(true);
            cv_.notify_all();
        }
    }
    std::optional<std::int64_t> deadline_after(std::int64_t now) {
        std::lock_guard g(m_);
        if (waiting_ && deadline_ > now) return deadline_;
        return std::nullopt;
    }
    // The thread starting a stream is the one that will wait on its event: from now on
    // it owes the machine a first wait, even if it is slow to get there.
    void expect_server() {
        std::lock_guard g(m_);
        if (waiting_) return;
        served_ = true;
        server_ = std::this_thread::get_id();
        owed_.store(true);
    }
    // The owning stream stopped: nobody will come back to this event for the machine.
    void release_pending() { owed_.store(false); }
    bool pending() const { return owed_.load(); }
    bool blocked() {
        std::lock_guard g(m_);
        return waiting_;
    }
    // Its thread waits here with nothing to wake it: not signalled, deadline ahead.
    bool idle(std::int64_t now) {
        std::lock_guard g(m_);
        return waiting_ && !signalled_ && now < deadline_;
    }
    std::thread::id server() {
        std::lock_guard g(m_);
        return server_;
    }

private:
    std::shared_ptr<EventHub> hub_;
    std::mutex m_;
    std::condition_variable cv_;
    bool signalled_ = false;
    bool waiting_ = false;
    bool served_ = false;
    std::thread::id server_;
    std::int64_t deadline_ = 0;
    std::atomic<bool> owed_{false};
};

void EventHub::wake_expired() {
    std::lock_guard g(m);
    const auto t = now();
    for (auto* e : events) e->wake_if_expired(t);
}

std::optional<std::int64_t> EventHub::earliest_deadline() {
    std::lock_guard g(m);
    const auto t = now();
    std::optional<std::int64_t> best;
    for (auto* e : events)
        if (auto d = e->deadline_after(t); d && (!best || *d < *best)) best = d;
    return best;
}

void EventHub::settle() {
    if (!sim) return;
    // A stream thread that never comes back (stuck in a callback) must not hang a
    // test for ever; 5 s of real time is far beyond any block's work.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        {
            std::lock_guard g(m);
            // An owed event is settled once the thread that serves it waits on it again
            // or sleeps on the simulated clock; the thread driving the time serves none.
            // Counting sleepers instead would let an unrelated thread's sleep pass for it.
            // A thread that serves several events waits on one of them: blocked on any
            // of the machine's events, it has settled them all.
            const auto self = std::this_thread::get_id();
            std::vector<std::thread::id> blocked;
            const auto t = now();
            for (SimEvent* e : events)
                if (e->idle(t)) blocked.push_back(e->server());
            const bool busy = std::any_of(events.begin(), events.end(), [&](SimEvent* e) {
                if (!e->pending()) return false;
                const auto id = e->server();
                return id != self && !sim->is_sleeping(id) && std::find(blocked.begin(), blocked.end(), id) == blocked.end();
            });
            if (!busy) return;
        }
        if (std::chrono::steady_clock::now() > give_up) return;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

}  // namespace

// =====================================================================
// The machine's state.

namespace {

struct SessionRec {
    std::string instance;
    std::uint32_t pid = 0;
    std::string display;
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
    std::vector<float> recording;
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

bool wakes_on_loss(StreamKind k) { return k == StreamKind::Loopback || k == StreamKind::ProcessLoopback; }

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

std::string derive_description(const std::string& name) {
    const auto p = name.find(" (");
    return p == std::string::npos ? name : name.substr(0, p);
}
std::string derive_interface(const std::string& name) {
    const auto p = name.find(" (");
    if (p == std::string::npos) return {};
    std::string rest = name.substr(p + 2);
    if (!rest.empty() && rest.back() == ')') rest.pop_back();
    return rest;
}

}  // namespace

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

    std::shared_ptr<Ep> find(std::string_view id) const {
        for (auto& e : endpoints)
            if (e->setup.id == id && e->present) return e;
        return nullptr;
    }

    // ---- notifications (called without the machine lock) ----
    void notify(const std::vector<DeviceNotification>& ns) { listeners->notify(ns); }

    // Streams on an endpoint that leaves the active state stop for good.
    void invalidate_streams(const Ep* ep) {
        for (auto* s : streams) {
            if (s->ep.get() != ep) continue;
            s->invalid.store(true);
            s->running = false;
            if (!s->event) continue;
            // A loopback's thread wakes to the loss (as Pulse wakes it), and the machine
            // waits until it has taken it in, as after a time-out; a microphone's or a
            // render thread finds it at its next read or period.
            if (wakes_on_loss(s->kind)) s->event->signal();
            else s->event->release_pending();
        }
    }

    // When a default endpoint is no longer active, the first other active one takes over.
    void fix_defaults(std::vector<DeviceNotification>& out) {
        for (auto flow : {Flow::Render, Flow::Capture}) {
            for (auto role : {Role::Console, Role::Multimedia, Role::Communications}) {
                auto it = defaults.find({flow, role});
                const bool ok = it != defaults.end() && [&] {
                    auto e = find(it->second);
                    return e && e->state == EndpointState::Active;
                }();
                if (ok) continue;
                std::string next;
                for (auto& e : endpoints)
                    if (e->present && e->setup.flow == flow && e->state == EndpointState::Active) {
                        next = e->setup.id;
                        break;
                    }
                const std::string before = it != defaults.end() ? it->second : std::string{};
                if (next.empty()) {
                    if (it != defaults.end()) defaults.erase(it);
                } else {
                    defaults[{flow, role}] = next;
                }
                if (before != next) {
                    DeviceNotification n;
                    n.kind = DeviceNotification::Kind::DefaultChanged;
                    n.id = next;
                    n.flow = flow;
                    n.role = role;
                    out.push_back(n);
                }
            }
        }
    }

    std::optional<std::string> default_id(Flow flow, Role role) const {
        auto it = defaults.find({flow, role});
        if (it == defaults.end()) return std::nullopt;
        return it->second;
    }

    // Where a process's session goes when it names no endpoint.
    std::shared_ptr<Ep> endpoint_for_process(std::uint32_t pid, Flow flow) {
        auto it = persisted.find({pid, flow, Role::Console});
        if (it != persisted.end()) {
            if (auto e = find(endpoint_id_of_interface_path(it->second, flow)); e && e->state == EndpointState::Active)
                return e;
        }
        if (auto d = default_id(flow, Role::Console)) return find(*d);
        return nullptr;
    }

    void move_following_sessions(std::uint32_t pid, Flow flow) {
        auto target = endpoint_for_process(pid, flow);
        for (auto& e : endpoints) {
            if (e.get() == target.get()) continue;
            for (auto it = e->sessions.begin(); it != e->sessions.end();) {
                if ((*it)->pid == pid && (*it)->follows_default && (*it)->flow == flow && target) {
                    target->sessions.push_back(*it);
                    it = e->sessions.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    bool in_tree(std::uint32_t pid, std::uint32_t root) const {
        for (int steps = 0; steps < 64; ++steps) {
            if (pid == root) return true;
            auto it = std::find_if(processes.begin(), processes.end(), [&](const Proc& p) { return p.pid == pid; });
            if (it == processes.end() || it->parent == 0 || it->parent == pid) return false;
            pid = it->parent;
        }
        return false;
    }

    // ---- device time ----

    void tick_render(StreamCore& s) {
        auto& ep = *s.ep;
        const std::uint32_t dc = ep.ch();
        const std::uint64_t avail = s.wpos.load(std::memory_order_acquire) - s.rpos.load(std::memory_order_relaxed);
        const std::uint32_t take = static_cast<std::uint32_t>(std::min<std::uint64_t>(avail, s.period));
        const std::uint64_t begin = s.done_frames;
        const std::uint64_t end = begin + s.period;
        // Device frames this period covers.
        const std::uint64_t d0 = s.dev_offset + (s.rate == ep.rate() ? begin : begin * ep.rate() / s.rate);
        const std::uint64_t d1 = s.dev_offset + (s.rate == ep.rate() ? end : end * ep.rate() / s.rate);
        if (d1 > ep.finalized) {
            const std::size_t need = static_cast<std::size_t>(d1 - ep.finalized) * dc;
            if (ep.pending.size() < need) ep.pending.resize(need, 0.0f);
        }
        s.scratch.resize(s.ch);
        for (std::uint64_t d = d0; d < d1; ++d) {
            if (d < ep.finalized) continue;
            const std::uint64_t sf = (s.rate == ep.rate() ? d - s.dev_offset : (d - s.dev_offset) * s.rate / ep.rate());
            const std::uint64_t rel = sf - begin;
            if (rel >= take) continue;
            const std::uint64_t frame = s.rpos.load(std::memory_order_relaxed) + rel;
            const std::byte* src = s.ring.data() + (frame % s.ring_frames) * s.bpf;
            for (std::uint32_t c = 0; c < s.ch; ++c) s.scratch[c] = load_sample(src + c * s.layout.bytes, s.layout);
            float* dst = &ep.pending[static_cast<std::size_t>(d - ep.finalized) * dc];
            for (std::uint32_t c = 0; c < dc; ++c) dst[c] += map_channel(s.scratch.data(), s.ch, c);
        }
        if (take < s.period) ep.underruns += s.period - take;
        s.rpos.fetch_add(take, std::memory_order_release);
        s.done_frames = end;
        if (s.event) s.event->signal();
    }

    void push_packet(StreamCore& s, const float* frames_f, std::uint32_t n, std::uint32_t flags) {
        if (s.queued.load() + n > s.buffer || s.shead.load() - s.stail.load() >= s.slots.size()) {
            s.next_flags |= packet_flags::DataDiscontinuity;
            return;
        }
        auto& slot = s.slots[s.shead.load() % s.slots.size()];
        if (slot.data.size() < static_cast<std::size_t>(n) * s.bpf) slot.data.resize(static_cast<std::size_t>(n) * s.bpf);
        for (std::uint32_t i = 0; i < n; ++i)
            for (std::uint32_t c = 0; c < s.ch; ++c)
                store_sample(slot.data.data() + i * s.bpf + c * s.layout.bytes, s.layout, frames_f[i * s.ch + c]);
        slot.frames = n;
        slot.flags = flags | s.next_flags;
        slot.pos = s.device_pos;
        s.next_flags = 0;
        s.device_pos += n;
        s.queued.fetch_add(n);
        s.shead.fetch_add(1, std::memory_order_release);
    }

    std::uint32_t take_flags(StreamCore& s) {
        if (s.flag_count == 0) return 0;
        --s.flag_count;
        return s.flag_bits;
    }

    // Capture frames [pos, ...) of a cable's capture side: the frames its render side
    // played at the same instants; silence where nothing was played.
    static void fill_from_cable(const Ep& from, const Ep& to, std::vector<float>& out, std::uint32_t rate,
                                std::uint64_t pos) {
        const std::uint32_t fc = from.ch(), dc = to.ch();
        const std::uint64_t have = from.cable_tail.size() / fc;
        const std::size_t frames = out.size() / dc;
        for (std::size_t i = 0; i < frames; ++i) {
            const std::int64_t at = to.origin + ns_for(pos + i, rate) - from.origin;
            if (at < 0) continue;
            const std::uint64_t rf = frames_in(at, from.rate());
            if (rf < from.cable_base || rf >= from.cable_base + have) continue;
            const float* src = &from.cable_tail[(rf - from.cable_base) * fc];
            for (std::uint32_t c = 0; c < dc; ++c) out[i * dc + c] = map_channel(src, fc, c);
        }
    }

    void tick_capture(StreamCore& s, std::int64_t t) {
        auto& ep = *s.ep;
        std::uint64_t avail = frames_in(t - s.start_ns, s.rate);
        if (ep.setup.clock_ppm != 0.0)
            avail = static_cast<std::uint64_t>(static_cast<double>(avail) * (1.0 + ep.setup.clock_ppm * 1e-6));
        if (ep.setup.jitter_packets > 0) {
            const std::uint64_t hold = ((s.ticks * 2654435761ull) >> 13) % (ep.setup.jitter_packets + 1);
            const std::uint64_t back = hold * s.packet;
            avail = avail > back ? avail - back : 0;
        }
        const std::uint32_t dc = ep.ch();
        bool any = false;
        while (s.done_frames + s.packet <= avail) {
            std::vector<float>& dev = ep.scratch;
            dev.assign(static_cast<std::size_t>(s.packet) * dc, 0.0f);
            if (ep.source) ep.source->fill(dev, dc, s.rate, s.dev_offset + s.done_frames);
            else if (auto from = ep.cable_from.lock()) fill_from_cable(*from, ep, dev, s.rate, s.dev_offset + s.done_frames);
            s.scratch.resize(static_cast<std::size_t>(s.packet) * s.ch);
            for (std::uint32_t i = 0; i < s.packet; ++i)
                for (std::uint32_t c = 0; c < s.ch; ++c)
                    s.scratch[i * s.ch + c] = map_channel(&dev[i * dc], dc, c);
            push_packet(s, s.scratch.data(), s.packet, take_flags(s));
            s.done_frames += s.packet;
            any = true;
        }
        if (any && s.event) s.event->signal();
    }

    void tick_loopback(StreamCore& s) {
        bool any = false;
        std::size_t off = 0;
        const std::size_t have = s.feed.size() / s.ch;
        while (have - off > 0) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(have - off, s.period));
            push_packet(s, &s.feed[off * s.ch], n, take_flags(s));
            off += n;
            any = true;
        }
        s.feed.erase(s.feed.begin(), s.feed.begin() + static_cast<std::ptrdiff_t>(off * s.ch));
        s.done_frames += off;
        if (any && s.event) s.event->signal();
    }

    void feed_loopbacks(const Ep& ep, const float* mix, std::size_t frames) {
        const std::uint32_t dc = ep.ch();
        for (auto* s : streams) {
            if (!s->running || s->kind != StreamKind::Loopback || s->ep.get() != &ep) continue;
            const std::size_t base = s->feed.size();
            s->feed.resize(base + frames * s->ch);
            for (std::size_t i = 0; i < frames; ++i)
                for (std::uint32_t c = 0; c < s->ch; ++c) s->feed[base + i * s->ch + c] = map_channel(&mix[i * dc], dc, c);
        }
    }

    // Adds a session's stretch (device frames from ep.finalized on) to the process
    // loopback streams that take its process, by time.
    void feed_process_loopbacks(const Ep& ep, std::uint32_t pid, const std::vector<float>& audio, std::size_t frames) {
        const std::uint32_t dc = ep.ch();
        for (auto* s : streams) {
            if (!s->running || s->kind != StreamKind::ProcessLoopback) continue;
            if (in_tree(pid, s->target_pid) != s->include_tree) continue;
            const std::int64_t at_ns = ep.origin + ns_for(ep.finalized, ep.rate()) - s->start_ns;
            std::int64_t first = at_ns >= 0 ? static_cast<std::int64_t>(frames_in(at_ns, s->rate))
                                            : -static_cast<std::int64_t>(frames_in(-at_ns, s->rate)) - 1;
            for (std::size_t i = 0; i < frames; ++i) {
                const std::int64_t idx = first + static_cast<std::int64_t>(i) - static_cast<std::int64_t>(s->acc_base);
                if (idx < 0) continue;
                const auto need = static_cast<std::size_t>(idx + 1) * s->ch;
                if (s->acc.size() < need) s->acc.resize(need, 0.0f);
                for (std::uint32_t c = 0; c < s->ch; ++c)
                    s->acc[static_cast<std::size_t>(idx) * s->ch + c] += map_channel(&audio[i * dc], dc, c);
                s->acc_fed = std::max(s->acc_fed, s->acc_base + static_cast<std::uint64_t>(idx) + 1);
            }
        }
    }

    // A process of the stream's tree plays into some render endpoint.
    bool process_playing(const StreamCore& s) const {
        for (auto& e : endpoints)
            for (auto& r : e->sessions)
                if (r->state == SessionState::Active && r->source && r->flow == Flow::Render &&
                    in_tree(r->pid, s.target_pid) == s.include_tree)
                    return true;
        return false;
    }

    // Stream frames [acc_base, upto) pass without packets.
    static void skip_process_audio(StreamCore& s, std::uint64_t upto) {
        if (upto <= s.acc_base) return;
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(upto - s.acc_base) * s.ch, s.acc.size());
        s.acc.erase(s.acc.begin(), s.acc.begin() + static_cast<std::ptrdiff_t>(n));
        s.acc_base = upto;
    }

    // As on the system the product was designed for, a process loopback gets packets
    // only while its processes play: what they played is handed out, then the silence
    // after it passes without packets.
    void tick_process_loopback(StreamCore& s, std::int64_t t) {
        const std::uint64_t now_frames = frames_in(t - s.start_ns, s.rate);
        const bool live = !loopback_needs_playback || process_playing(s);
        const std::uint64_t upto = live ? now_frames : std::min(now_frames, std::max(s.acc_fed, s.acc_base));
        if (upto > s.acc_base) {
            const auto n = static_cast<std::size_t>(upto - s.acc_base);
            if (s.acc.size() < n * s.ch) s.acc.resize(n * s.ch, 0.0f);
            s.feed.insert(s.feed.end(), s.acc.begin(), s.acc.begin() + static_cast<std::ptrdiff_t>(n * s.ch));
            s.acc.erase(s.acc.begin(), s.acc.begin() + static_cast<std::ptrdiff_t>(n * s.ch));
            s.acc_base = upto;
        }
        skip_process_audio(s, now_frames);
        tick_loopback(s);
    }

    // A client's render stream runs on the endpoint, or a process plays into it.
    bool playing(const Ep& ep) const {
        for (auto* s : streams)
            if (s->running && s->kind == StreamKind::Render && s->ep.get() == &ep) return true;
        for (auto& r : ep.sessions)
            if (r->state == SessionState::Active && r->source && r->flow == Flow::Render) return true;
        return false;
    }

    void finalize(Ep& ep, std::int64_t t) {
        if (ep.setup.flow != Flow::Render) return;
        std::uint64_t upto = frames_in(t - ep.origin, ep.rate());
        for (auto* s : streams) {
            if (s->ep.get() != &ep || !s->running || s->kind != StreamKind::Render) continue;
            const std::uint64_t d = s->dev_offset + (s->rate == ep.rate() ? s->done_frames : s->done_frames * ep.rate() / s->rate);
            upto = std::min(upto, d);
        }
        if (upto <= ep.finalized) return;
        const std::uint32_t dc = ep.ch();
        const auto frames = static_cast<std::size_t>(upto - ep.finalized);
        if (ep.pending.size() < frames * dc) ep.pending.resize(frames * dc, 0.0f);
        std::vector<float>& sess = ep.session_mix;
        sess.resize(frames * dc);
        for (auto& r : ep.sessions) {
            if (r->state != SessionState::Active || !r->source || r->flow != Flow::Render) continue;
            std::fill(sess.begin(), sess.end(), 0.0f);
            r->source->fill(sess, dc, ep.rate(), r->pos);
            r->pos += frames;
            const float g = r->mute ? 0.0f : r->volume;
            float pk = 0.0f;
            for (auto& v : sess) {
                v *= g;
                pk = std::max(pk, std::fabs(v));
            }
            r->peak = pk;
            for (std::size_t i = 0; i < frames * dc; ++i) ep.pending[i] += sess[i];
            feed_process_loopbacks(ep, r->pid, sess, frames);
        }
        const float g = ep.mute ? 0.0f : ep.volume;
        float pk = 0.0f;
        for (std::size_t i = 0; i < frames * dc; ++i) {
            ep.pending[i] *= g;
            pk = std::max(pk, std::fabs(ep.pending[i]));
        }
        ep.peak = pk;
        ep.recording.insert(ep.recording.end(), ep.pending.begin(), ep.pending.begin() + static_cast<std::ptrdiff_t>(frames * dc));
        if (ep.feeds_cable) {
            if (ep.cable_base + ep.cable_tail.size() / dc != ep.finalized) {
                ep.cable_tail.clear();
                ep.cable_base = ep.finalized;
            }
            ep.cable_tail.insert(ep.cable_tail.end(), ep.pending.begin(),
                                 ep.pending.begin() + static_cast<std::ptrdiff_t>(frames * dc));
            const std::size_t keep = static_cast<std::size_t>(ep.rate()) * dc;
            if (ep.cable_tail.size() > 2 * keep) {
                const std::size_t drop = ep.cable_tail.size() - keep;
                ep.cable_tail.erase(ep.cable_tail.begin(), ep.cable_tail.begin() + static_cast<std::ptrdiff_t>(drop));
                ep.cable_base += drop / dc;
            }
        }
        if (!keep_all_rendered) {
            const std::size_t keep = static_cast<std::size_t>(ep.rate()) * dc * kRenderedRingSeconds;
            if (ep.recording.size() > keep + keep / 2)
                ep.recording.erase(ep.recording.begin(),
                                   ep.recording.end() - static_cast<std::ptrdiff_t>(keep));
        }
        if (!loopback_needs_playback || playing(ep)) feed_loopbacks(ep, ep.pending.data(), frames);
        ep.pending.erase(ep.pending.begin(), ep.pending.begin() + static_cast<std::ptrdiff_t>(frames * dc));
        ep.finalized = upto;
    }

    // Microphone packets due by `t` (machine lock held). They are handed out after the
    // render periods of the same instant have been served and settled: which of two
    // threads woken at once runs first must not decide a test's latency.
    void run_capture_due(std::int64_t t) {
        for (auto* s : streams)
            if (s->running && s->kind == StreamKind::Capture)
                while (s->running && s->next_due <= t) {
                    tick_capture(*s, s->next_due);
                    ++s->ticks;
                    s->next_due = s->start_ns + ns_for((s->ticks + 1) * s->period, s->rate);
                }
    }

    // Everything else due at time `t` (machine lock held).
    void run_due(std::int64_t t) {
        for (auto* s : streams)
            if (s->running && s->kind == StreamKind::Render)
                while (s->running && s->next_due <= t) {
                    tick_render(*s);
                    ++s->ticks;
                    s->next_due = s->start_ns + ns_for((s->ticks + 1) * s->period, s->rate);
                }
        for (auto& e : endpoints)
            if (e->present) finalize(*e, t);
        for (auto* s : streams)
            if (s->running && s->kind != StreamKind::Render && s->kind != StreamKind::Capture)
                while (s->running && s->next_due <= t) {
                    if (s->kind == StreamKind::ProcessLoopback) tick_process_loopback(*s, s->next_due);
                    else tick_loopback(*s);
                    ++s->ticks;
                    s->next_due = s->start_ns + ns_for((s->ticks + 1) * s->period, s->rate);
                }
    }

    std::optional<std::int64_t> next_due_time() const {
        std::optional<std::int64_t> best;
        for (auto* s : streams)
            if (s->running && (!best || s->next_due < *best)) best = s->next_due;
        return best;
    }

    void advance(Nanos d) {
        std::lock_guard drive(drive_m);
        auto* sc = hub->sim;
        const std::int64_t target = now() + d.count();
        while (true) {
            std::int64_t step_to = target;
            {
                std::lock_guard g(m);
                if (auto due = next_due_time(); due && *due < step_to) step_to = std::max(*due, now());
            }
            if (auto dl = hub->earliest_deadline(); dl && *dl < step_to) step_to = *dl;
            if (sc && step_to > now()) sc->advance(Nanos{step_to - now()});
            {
                std::lock_guard g(m);
                run_due(now());
            }
            hub->wake_expired();
            hub->settle();
            {
                std::lock_guard g(m);
                run_capture_due(now());
            }
            hub->settle();
            if (now() >= target) break;
        }
    }

    bool session_active() const {
        for (auto& e : endpoints)
            for (auto& r : e->sessions)
                if (r->state == SessionState::Active && r->source) return true;
        return false;
    }

    // Something needs the machine's time to pass: a device stream runs, a process plays,
    // or a loopback stream is to get packets of silence. A loopback that gets packets
    // only while something plays waits for that like everything else.
    bool busy() const {
        for (auto* s : streams) {
            if (!s->running) continue;
            if (s->kind == StreamKind::Render || s->kind == StreamKind::Capture || !loopback_needs_playback)
                return true;
        }
        return session_active();
    }

    // The driver's next instant: the earliest stream period due, or the sessions' pace.
    std::int64_t next_wake(std::int64_t t) const {
        std::optional<std::int64_t> due = next_due_time();
        if (session_active()) due = std::min(due.value_or(t + kSessionPaceNs), t + kSessionPaceNs);
        return due.value_or(t + kSessionPaceNs);
    }

    // After an idle sleep: render timelines move to now without rendering the silence,
    // and loopback streams skip the periods that passed without packets.
    void skip_idle_time(std::int64_t t) {
        for (auto& e : endpoints) {
            if (e->setup.flow != Flow::Render) continue;
            e->finalized = std::max(e->finalized, frames_in(t - e->origin, e->rate()));
            e->pending.clear();
        }
        for (auto* s : streams) {
            if (!s->running || (s->kind != StreamKind::Loopback && s->kind != StreamKind::ProcessLoopback)) continue;
            if (s->next_due > t) continue;
            const std::uint64_t at = frames_in(t - s->start_ns, s->rate);
            if (s->kind == StreamKind::ProcessLoopback) skip_process_audio(*s, at);
            s->ticks = at / std::max<std::uint32_t>(s->period, 1);
            s->next_due = s->start_ns + ns_for((s->ticks + 1) * s->period, s->rate);
        }
    }

    // Whoever starts something kicks the driver (machine lock held), out of its idle
    // sleep or its wait for the next period, since the new work may be due sooner.
    void wake_driver() {
        driver_kicked = true;
        if (driver_sleeping) {
            driver_sleeping = false;
            skip_idle_time(now());
        }
        idle_cv.notify_all();
    }

    void drive_real_time() {
        std::unique_lock g(m);
        while (driver_run.load()) {
            if (!busy()) {
                driver_sleeping = true;
                idle_cv.wait(g, [&] { return !driver_run.load() || !driver_sleeping; });
                driver_sleeping = false;
                continue;
            }
            const std::int64_t t = now();
            const std::int64_t wake = next_wake(t);
            if (wake > t) {
                driver_kicked = false;
                idle_cv.wait_for(g, std::chrono::nanoseconds(wake - t),
                                 [&] { return !driver_run.load() || driver_kicked; });
                if (driver_kicked) continue;
            }
            run_due(now());
            run_capture_due(now());
        }
    }
};

// =====================================================================
// Clients.

namespace {

using ImplPtr = std::shared_ptr<SimAudio::Impl>;

class SimRender final : public RenderService {
public:
    explicit SimRender(std::shared_ptr<StreamCore> s) : s_(std::move(s)) {}
    AudioResult<std::span<std::byte>> get_buffer(std::uint32_t frames) override {
        auto& s = *s_;
        if (s.invalid.load()) return audio_fail(audio_code::DeviceInvalidated, "The audio device has been invalidated");
        const std::uint64_t used = s.wpos.load(std::memory_order_relaxed) - s.rpos.load(std::memory_order_acquire);
        if (frames > s.ring_frames - used)
            return audio_fail(audio_code::BufferTooLarge, "The requested buffer is larger than the free space");
        s.got_frames = frames;
        const std::uint64_t at = s.wpos.load(std::memory_order_relaxed) % s.ring_frames;
        if (at + frames <= s.ring_frames) {
            s.wrapped_get = false;
            return std::span<std::byte>(s.ring.data() + at * s.bpf, static_cast<std::size_t>(frames) * s.bpf);
        }
        s.wrapped_get = true;
        return std::span<std::byte>(s.wrap_scratch.data(), static_cast<std::size_t>(frames) * s.bpf);
    }
    AudioStatus release_buffer(std::uint32_t frames, std::uint32_t flags) override {
        auto& s = *s_;
        if (s.invalid.load()) return audio_fail(audio_code::DeviceInvalidated, "The audio device has been invalidated");
        if (frames > s.got_frames) return audio_fail(audio_code::InvalidSize, "Released more frames than were taken");
        const std::uint64_t w = s.wpos.load(std::memory_order_relaxed);
        if (flags & packet_flags::Silent) {
            for (std::uint32_t i = 0; i < frames; ++i)
                std::memset(s.ring.data() + ((w + i) % s.ring_frames) * s.bpf, 0, s.bpf);
        } else if (s.wrapped_get) {
            for (std::uint32_t i = 0; i < frames; ++i)
                std::memcpy(s.ring.data() + ((w + i) % s.ring_frames) * s.bpf, s.wrap_scratch.data() + i * s.bpf, s.bpf);
        }
        s.got_frames = 0;
        s.wpos.store(w + frames, std::memory_order_release);
        return {};
    }

private:
    std::shared_ptr<StreamCore> s_;
};

class SimCapture final : public CaptureService {
public:
    explicit SimCapture(std::shared_ptr<StreamCore> s) : s_(std::move(s)) {}
    AudioResult<std::uint32_t> next_packet_size() override {
        auto& s = *s_;
        if (s.invalid.load()) return audio_fail(audio_code::DeviceInvalidated, "The audio device has been invalidated");
        if (s.shead.load(std::memory_order_acquire) == s.stail.load()) return 0u;
        return s.slots[s.stail.load() % s.slots.size()].frames;
    }
    AudioResult<CapturePacket> get_buffer() override {
        auto& s = *s_;
        if (s.invalid.load()) return audio_fail(audio_code::DeviceInvalidated, "The audio device has been invalidated");
        if (s.shead.load(std::memory_order_acquire) == s.stail.load())
            return audio_fail(0x08890001, "The capture buffer is empty");
        const auto& slot = s.slots[s.stail.load() % s.slots.size()];
        return CapturePacket{std::span<const std::byte>(slot.data.data(), static_cast<std::size_t>(slot.frames) * s.bpf),
                             slot.frames, slot.flags, slot.pos};
    }
    AudioStatus release_buffer(std::uint32_t frames) override {
        auto& s = *s_;
        if (s.shead.load(std::memory_order_acquire) == s.stail.load())
            return audio_fail(audio_code::OutOfOrder, "No packet is held");
        const auto& slot = s.slots[s.stail.load() % s.slots.size()];
        if (frames != 0 && frames != slot.frames) return audio_fail(audio_code::InvalidSize, "A packet is released whole");
        s.queued.fetch_sub(slot.frames);
        s.stail.fetch_add(1, std::memory_order_release);
        return {};
    }
    bool event_on_loss() const override { return wakes_on_loss(s_->kind); }

private:
    std::shared_ptr<StreamCore> s_;
};

bool same_format(const WaveFormat& a, const WaveFormat& b) {
    return a.channels == b.channels && a.sample_rate == b.sample_rate && a.bits == b.bits &&
           a.is_float() == b.is_float();
}

// The exclusive format bit an accepted format answers to (or -1).
int exclusive_format_bit(const WaveFormat& f) {
    const auto valid = f.is_extensible() ? f.valid_bits : f.bits;
    if (f.is_float() && f.bits == 32) return 0;
    if (!f.is_float() && f.bits == 32 && valid == 24) return 1;
    if (!f.is_float() && f.bits == 24) return 2;
    if (!f.is_float() && f.bits == 16) return 3;
    return -1;
}

class SimClient final : public AudioClient {
public:
    SimClient(ImplPtr impl, std::shared_ptr<Ep> ep, bool low_latency, std::uint32_t target_pid = 0,
              bool include_tree = true, bool process_loopback = false)
        : impl_(std::move(impl)), ep_(std::move(ep)), low_latency_(low_latency), target_pid_(target_pid),
          include_tree_(include_tree), process_loopback_(process_loopback) {}

    ~SimClient() override {
        if (!core_) return;
        std::lock_guard g(impl_->m);
        core_->running = false;
        if (core_->event) core_->event->release_pending();
        std::erase(impl_->streams, core_.get());
        if (ep_ && ep_->own_exclusive == core_.get()) ep_->own_exclusive = nullptr;
    }

    AudioStatus set_client_properties(const ClientProperties& p) override {
        if (auto e = gone()) return *e;
        if ((p.options & ClientProperties::kOptionRaw) && ep_ && !ep_->setup.raw_capture)
            return audio_fail(audio_code::InvalidArg, "The device does not offer raw capture");
        return {};
    }
    AudioResult<WaveFormat> mix_format() override {
        if (process_loopback_) return audio_fail(audio_code::NotImplemented, "The process loopback has no mix format");
        if (auto e = gone()) return *e;
        return ep_->setup.mix_format;
    }
    AudioResult<DevicePeriods> device_period() override {
        if (auto e = gone()) return *e;
        if (process_loopback_) return DevicePeriods{};
        return ep_->setup.periods;
    }
    AudioStatus is_format_supported(ShareMode mode, const WaveFormat& f) override {
        if (auto e = gone()) return *e;
        if (process_loopback_) {
            // A process loopback has no device format: it takes any rate and channel
            // count, in shared mode only.
            if (mode == ShareMode::Exclusive)
                return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in exclusive mode");
            if (f.channels == 0 || f.sample_rate == 0 || f.bits == 0)
                return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in shared mode");
            return {};
        }
        if (mode == ShareMode::Shared) {
            if (same_format(f, ep_->setup.mix_format)) return {};
            return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in shared mode");
        }
        const int bit = exclusive_format_bit(f);
        if (bit < 0 || f.sample_rate != 48000 ||
            !((ep_->setup.exclusive_formats >> bit) & 1u) || f.channels != ep_->setup.mix_format.channels)
            return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in exclusive mode");
        return {};
    }
    AudioResult<EnginePeriods> shared_engine_period(const WaveFormat&) override {
        if (auto e = gone()) return *e;
        if (!low_latency_ || process_loopback_) return audio_fail(audio_code::NoInterface, "No such interface supported");
        return ep_->setup.engine_periods;
    }

    AudioStatus initialize(ShareMode mode, std::uint32_t flags, std::int64_t buffer_hns, std::int64_t periodicity_hns,
                           const WaveFormat& f) override {
        if (core_) return audio_fail(audio_code::AlreadyInitialized, "The audio client is already initialised");
        if (auto e = gone()) return *e;
        if (f.channels == 0 || f.sample_rate == 0 || f.bits == 0)
            return audio_fail(audio_code::UnsupportedFormat, "The format is not supported");
        std::lock_guard g(impl_->m);
        if (process_loopback_) {
            const auto period = static_cast<std::uint32_t>(hns_to_frames(100000, f.sample_rate));
            const auto buffer = static_cast<std::uint32_t>(std::max<std::int64_t>(hns_to_frames(buffer_hns, f.sample_rate), 2 * period));
            return make_core(StreamKind::ProcessLoopback, mode, flags, f, period, buffer);
        }
        auto& ep = *ep_;
        if (ep.own_exclusive != nullptr || (mode == ShareMode::Exclusive && ep.held_exclusive))
            return audio_fail(audio_code::DeviceInUse, "The device is already in use");
        const std::uint32_t rate = f.sample_rate;
        if (mode == ShareMode::Exclusive) {
            if (!ep.setup.exclusive_allowed)
                return audio_fail(audio_code::ExclusiveModeNotAllowed, "Exclusive mode is not allowed on this device");
            if (!is_format_supported(ShareMode::Exclusive, f))
                return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in exclusive mode");
            if ((flags & stream_flags::EventCallback) && buffer_hns != periodicity_hns)
                return audio_fail(audio_code::InvalidDevicePeriod, "The buffer duration must equal the period");
            if (periodicity_hns < ep.setup.periods.minimum_hns)
                return audio_fail(audio_code::InvalidDevicePeriod, "The period is below the device's minimum");
            const auto frames = static_cast<std::uint32_t>(hns_to_frames(periodicity_hns, rate));
            const auto align = ep.setup.exclusive_alignment_frames;
            if (align > 0 && frames % align != 0) {
                proposed_ = ((frames + align - 1) / align) * align;
                return audio_fail(audio_code::BufferSizeNotAligned, "The buffer size is not aligned");
            }
            auto st = make_core(ep.setup.flow == Flow::Capture ? StreamKind::Capture : StreamKind::Render, mode, flags,
                                f, frames, frames);
            if (st) ep.own_exclusive = core_.get();
            return st;
        }
        const bool loopback = (flags & stream_flags::Loopback) != 0;
        if (loopback && ep.setup.flow != Flow::Render)
            return audio_fail(audio_code::WrongEndpointType, "Loopback needs a render endpoint");
        if (!same_format(f, ep.setup.mix_format)) {
            const bool asks_convert = (flags & stream_flags::AutoConvertPcm) != 0;
            if (!asks_convert || !ep.setup.converts)
                return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in shared mode");
        }
        const auto dev_period = static_cast<std::uint32_t>(hns_to_frames(ep.setup.periods.default_hns, rate));
        std::uint32_t buffer = static_cast<std::uint32_t>(hns_to_frames(buffer_hns, rate));
        buffer = std::max(buffer, 2 * dev_period);
        if (ep.setup.shared_buffer_frames) buffer = ep.setup.shared_buffer_frames;
        const auto kind = loopback ? StreamKind::Loopback
                                   : (ep.setup.flow == Flow::Capture ? StreamKind::Capture : StreamKind::Render);
        return make_core(kind, mode, flags, f, dev_period, buffer);
    }

    AudioStatus initialize_shared_stream(std::uint32_t flags, std::uint32_t period_frames,
                                         const WaveFormat& f) override {
        if (core_) return audio_fail(audio_code::AlreadyInitialized, "The audio client is already initialised");
        if (auto e = gone()) return *e;
        if (!low_latency_) return audio_fail(audio_code::NoInterface, "No such interface supported");
        std::lock_guard g(impl_->m);
        auto& ep = *ep_;
        if (ep.own_exclusive) return audio_fail(audio_code::DeviceInUse, "The device is already in use");
        if (!same_format(f, ep.setup.mix_format))
            return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in shared mode");
        const auto& p = ep.setup.engine_periods;
        if (period_frames < p.minimum_frames || period_frames > p.maximum_frames ||
            (p.fundamental_frames && period_frames % p.fundamental_frames != 0))
            return audio_fail(audio_code::InvalidDevicePeriod, "The period is not one the engine offers");
        const std::uint32_t buffer = ep.setup.low_latency_buffer_frames ? ep.setup.low_latency_buffer_frames : 4 * period_frames;
        return make_core(ep.setup.flow == Flow::Capture ? StreamKind::Capture : StreamKind::Render, ShareMode::Shared,
                         flags, f, period_frames, buffer);
    }

    AudioResult<std::uint32_t> buffer_size() override {
        if (!core_) {
            if (proposed_) return proposed_;
            return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        }
        return core_->buffer;
    }
    AudioResult<std::uint32_t> current_padding() override {
        if (!core_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        if (core_->invalid.load()) return audio_fail(audio_code::DeviceInvalidated, "The audio device has been invalidated");
        if (core_->kind == StreamKind::Render)
            return static_cast<std::uint32_t>(core_->wpos.load() - core_->rpos.load());
        return core_->queued.load();
    }
    AudioStatus set_event_handle(std::shared_ptr<AudioEvent> event) override {
        if (!core_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        auto ev = std::dynamic_pointer_cast<SimEvent>(event);
        if (!ev) return audio_fail(audio_code::InvalidArg, "The event does not belong to this machine");
        std::lock_guard g(impl_->m);
        core_->event = std::move(ev);
        return {};
    }
    AudioStatus start() override {
        if (!core_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        std::lock_guard g(impl_->m);
        auto& s = *core_;
        if (s.invalid.load()) return audio_fail(audio_code::DeviceInvalidated, "The audio device has been invalidated");
        if (s.running) return audio_fail(audio_code::NotStopped, "The stream is already running");
        if ((s.flags & stream_flags::EventCallback) && !s.event)
            return audio_fail(audio_code::EventHandleNotSet, "No event handle was set");
        impl_->wake_driver();
        // Like an audio engine that serves every stream on one cycle, a stream's periods
        // fall on its period's grid, whenever Start came: how long a start took in real
        // time must not shift one stream's periods against another's.
        const std::int64_t grid = std::max<std::int64_t>(ns_for(std::max<std::uint32_t>(s.period, 1), s.rate), 1);
        const auto t = (impl_->now() + grid - 1) / grid * grid;
        if (!s.started_once) {
            s.started_once = true;
            s.start_ns = t;
            if (s.ep) {
                const auto ep_rate = s.ep->rate();
                if (s.kind == StreamKind::Render) {
                    s.dev_offset = std::max(frames_in(t - s.ep->origin, ep_rate), s.ep->finalized);
                } else if (s.kind == StreamKind::Capture) {
                    s.dev_offset = frames_in(t - s.ep->origin, s.rate);
                }
            }
        } else {
            // A restart continues the stream's own timeline from now.
            s.start_ns = t - ns_for(s.done_frames, s.rate);
        }
        s.ticks = s.done_frames / std::max<std::uint32_t>(s.period, 1);
        s.next_due = s.start_ns + ns_for((s.ticks + 1) * s.period, s.rate);
        s.running = true;
        if (s.event) s.event->expect_server();
        return {};
    }
    AudioStatus stop() override {
        if (!core_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        std::lock_guard g(impl_->m);
        core_->running = false;
        if (core_->event) core_->event->release_pending();
        return {};
    }
    AudioResult<std::shared_ptr<RenderService>> render_service() override {
        if (!core_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        if (core_->kind != StreamKind::Render)
            return audio_fail(audio_code::WrongEndpointType, "A render service needs a render stream");
        return std::static_pointer_cast<RenderService>(std::make_shared<SimRender>(core_));
    }
    AudioResult<std::shared_ptr<CaptureService>> capture_service() override {
        if (!core_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        if (core_->kind == StreamKind::Render)
            return audio_fail(audio_code::WrongEndpointType, "A capture service needs a capture stream");
        return std::static_pointer_cast<CaptureService>(std::make_shared<SimCapture>(core_));
    }

private:
    struct Core : StreamCore {
        bool started_once = false;
    };

    std::optional<std::unexpected<AudioError>> gone() const {
        if (process_loopback_) return std::nullopt;
        if (!ep_->present || ep_->state != EndpointState::Active)
            return audio_fail(audio_code::DeviceInvalidated, "The audio device has been invalidated");
        if (core_ && core_->invalid.load())
            return audio_fail(audio_code::DeviceInvalidated, "The audio device has been invalidated");
        return std::nullopt;
    }

    // Machine lock held.
    AudioStatus make_core(StreamKind kind, ShareMode mode, std::uint32_t flags, const WaveFormat& f,
                          std::uint32_t period, std::uint32_t buffer) {
        auto c = std::make_shared<Core>();
        c->kind = kind;
        c->ep = ep_;
        c->target_pid = target_pid_;
        c->include_tree = include_tree_;
        c->mode = mode;
        c->flags = flags;
        c->fmt = f;
        c->layout = layout_of(f);
        c->bpf = f.channels * (f.bits / 8);
        c->rate = f.sample_rate;
        c->ch = f.channels;
        c->period = std::max<std::uint32_t>(period, 1);
        c->buffer = std::max<std::uint32_t>(buffer, c->period);
        if (kind == StreamKind::Render) {
            // Exclusive streams are double-buffered: the client may queue a whole buffer
            // while the device still plays the previous one.
            c->ring_frames = mode == ShareMode::Exclusive ? 2 * c->buffer : c->buffer;
            c->ring.assign(static_cast<std::size_t>(c->ring_frames) * c->bpf, std::byte{0});
            c->wrap_scratch.assign(static_cast<std::size_t>(c->ring_frames) * c->bpf, std::byte{0});
        } else {
            std::uint32_t packet = c->period;
            if (kind == StreamKind::Capture && ep_ && ep_->setup.packet_frames && c->rate == ep_->rate())
                packet = ep_->setup.packet_frames;
            c->packet = packet;
            const std::uint32_t largest = std::max(packet, c->period);
            const std::size_t count = c->buffer / std::max<std::uint32_t>(std::min(packet, c->period), 1) + 4;
            c->slots.resize(count);
            for (auto& s : c->slots) s.data.assign(static_cast<std::size_t>(largest) * c->bpf, std::byte{0});
            c->feed.reserve(static_cast<std::size_t>(c->buffer) * c->ch * 2);
        }
        core_ = c;
        impl_->streams.push_back(c.get());
        return {};
    }

    ImplPtr impl_;
    std::shared_ptr<Ep> ep_;
    bool low_latency_;
    std::uint32_t target_pid_;
    bool include_tree_;
    bool process_loopback_;
    std::shared_ptr<Core> core_;
    std::uint32_t proposed_ = 0;
};

// ---- sessions, volumes, endpoints, enumerator, policies ----

class SimSession final : public AudioSession {
public:
    SimSession(ImplPtr impl, std::shared_ptr<SessionRec> r) : impl_(std::move(impl)), r_(std::move(r)) {}
    AudioResult<std::uint32_t> process_id() override { return locked([&] { return r_->pid; }); }
    AudioResult<std::string> instance_id() override { return locked([&] { return r_->instance; }); }
    AudioResult<std::string> display_name() override { return locked([&] { return r_->display; }); }
    AudioResult<std::string> icon_path() override { return locked([&] { return r_->icon; }); }
    AudioResult<bool> is_system_sounds() override { return locked([&] { return r_->system_sounds; }); }
    AudioResult<SessionState> state() override { return locked([&] { return r_->state; }); }
    AudioResult<float> volume() override { return locked([&] { return r_->volume; }); }
    AudioStatus set_volume(float v) override {
        if (!(v >= 0.0f && v <= 1.0f)) return audio_fail(audio_code::InvalidArg, "The volume is outside 0 to 1");
        std::lock_guard g(impl_->m);
        r_->volume = v;
        return {};
    }
    AudioResult<bool> mute() override { return locked([&] { return r_->mute; }); }
    AudioStatus set_mute(bool m) override {
        std::lock_guard g(impl_->m);
        r_->mute = m;
        return {};
    }
    AudioResult<float> peak() override {
        return locked([&] { return r_->state == SessionState::Active ? r_->peak : 0.0f; });
    }

private:
    template <class F>
    auto locked(F f) -> AudioResult<decltype(f())> {
        std::lock_guard g(impl_->m);
        return f();
    }
    ImplPtr impl_;
    std::shared_ptr<SessionRec> r_;
};

class SimSessionManager final : public SessionManager {
public:
    SimSessionManager(ImplPtr impl, std::shared_ptr<Ep> ep) : impl_(std::move(impl)), ep_(std::move(ep)) {}
    AudioResult<std::vector<std::shared_ptr<AudioSession>>> sessions() override {
        std::lock_guard g(impl_->m);
        std::vector<std::shared_ptr<AudioSession>> out;
        for (auto& r : ep_->sessions) out.push_back(std::make_shared<SimSession>(impl_, r));
        return out;
    }

private:
    ImplPtr impl_;
    std::shared_ptr<Ep> ep_;
};

class SimEndpointVolume final : public EndpointVolume {
public:
    SimEndpointVolume(ImplPtr impl, std::shared_ptr<Ep> ep) : impl_(std::move(impl)), ep_(std::move(ep)) {}
    AudioResult<float> volume() override {
        std::lock_guard g(impl_->m);
        return ep_->volume;
    }
    AudioStatus set_volume(float v) override {
        if (!(v >= 0.0f && v <= 1.0f)) return audio_fail(audio_code::InvalidArg, "The volume is outside 0 to 1");
        std::lock_guard g(impl_->m);
        ep_->volume = v;
        return {};
    }
    AudioResult<bool> mute() override {
        std::lock_guard g(impl_->m);
        return ep_->mute;
    }
    AudioStatus set_mute(bool m) override {
        std::lock_guard g(impl_->m);
        ep_->mute = m;
        return {};
    }
    AudioResult<float> peak() override {
        std::lock_guard g(impl_->m);
        return ep_->peak;
    }

private:
    ImplPtr impl_;
    std::shared_ptr<Ep> ep_;
};

class SimEndpoint final : public AudioEndpoint {
public:
    SimEndpoint(ImplPtr impl, std::shared_ptr<Ep> ep) : impl_(std::move(impl)), ep_(std::move(ep)) {}
    AudioResult<std::string> id() const override { return ep_->setup.id; }
    Flow flow() const override { return ep_->setup.flow; }
    AudioResult<EndpointState> state() const override {
        std::lock_guard g(impl_->m);
        return ep_->present ? ep_->state : EndpointState::NotPresent;
    }
    AudioResult<EndpointProperties> properties() const override {
        std::lock_guard g(impl_->m);
        EndpointProperties p;
        const auto& s = ep_->setup;
        if (s.name_readable) p.friendly_name = s.name;
        p.device_desc = s.description.empty() ? derive_description(s.name) : s.description;
        const auto iface = s.interface_name.empty() ? derive_interface(s.name) : s.interface_name;
        if (!iface.empty()) p.interface_name = iface;
        if (!s.enumerator.empty()) p.enumerator_name = s.enumerator;
        p.container_id = s.container_id;
        p.form_factor = s.form_factor;
        return p;
    }
    AudioResult<std::unique_ptr<AudioClient>> activate_client(bool low_latency) override {
        std::lock_guard g(impl_->m);
        if (!ep_->present || ep_->state != EndpointState::Active)
            return audio_fail(audio_code::DeviceInvalidated, "The audio device has been invalidated");
        if (low_latency && !ep_->setup.low_latency_client)
            return audio_fail(audio_code::NoInterface, "No such interface supported");
        return std::unique_ptr<AudioClient>(std::make_unique<SimClient>(impl_, ep_, low_latency));
    }
    AudioResult<std::shared_ptr<EndpointVolume>> activate_endpoint_volume() override {
        return std::static_pointer_cast<EndpointVolume>(std::make_shared<SimEndpointVolume>(impl_, ep_));
    }
    AudioResult<std::shared_ptr<SessionManager>> activate_session_manager() override {
        return std::static_pointer_cast<SessionManager>(std::make_shared<SimSessionManager>(impl_, ep_));
    }

private:
    ImplPtr impl_;
    std::shared_ptr<Ep> ep_;
};

class SimEnumerator final : public DeviceEnumerator {
public:
    explicit SimEnumerator(ImplPtr impl) : impl_(std::move(impl)) {}
    AudioResult<std::vector<std::shared_ptr<AudioEndpoint>>> endpoints(Flow flow, std::uint32_t mask) override {
        std::lock_guard g(impl_->m);
        if (impl_->fault(flow == Flow::Render ? SimFault::ListRender : SimFault::ListCapture))
            return audio_fail(audio_code::Fail, "The endpoints cannot be listed");
        std::vector<std::shared_ptr<AudioEndpoint>> out;
        for (auto& e : impl_->endpoints) {
            if (e->setup.flow != flow) continue;
            const auto st = e->present ? static_cast<std::uint32_t>(e->state) : static_cast<std::uint32_t>(EndpointState::NotPresent);
            if (st & mask) out.push_back(std::make_shared<SimEndpoint>(impl_, e));
        }
        return out;
    }
    AudioResult<std::shared_ptr<AudioEndpoint>> device(std::string_view id) override {
        std::lock_guard g(impl_->m);
        for (auto& e : impl_->endpoints)
            if (e->setup.id == id) return std::static_pointer_cast<AudioEndpoint>(std::make_shared<SimEndpoint>(impl_, e));
        return audio_fail(audio_code::NotFound, "Element not found");
    }
    AudioResult<std::shared_ptr<AudioEndpoint>> default_endpoint(Flow flow, Role role) override {
        std::lock_guard g(impl_->m);
        auto id = impl_->default_id(flow, role);
        if (!id) return audio_fail(audio_code::NotFound, "Element not found");
        auto e = impl_->find(*id);
        if (!e) return audio_fail(audio_code::NotFound, "Element not found");
        return std::static_pointer_cast<AudioEndpoint>(std::make_shared<SimEndpoint>(impl_, e));
    }
    AudioResult<Subscription> register_listener(DeviceListener listener) override {
        return impl_->listeners->add(std::move(listener));
    }

private:
    ImplPtr impl_;
};

class SimAppPolicy final : public AppEndpointPolicy {
public:
    explicit SimAppPolicy(ImplPtr impl) : impl_(std::move(impl)) {}
    int variant() const override { return 0; }
    AudioStatus set_persisted_default_endpoint(std::uint32_t pid, Flow flow, Role role,
                                               std::optional<std::string> path) override {
        std::lock_guard g(impl_->m);
        if (pid == 0) return audio_fail(audio_code::InvalidArg, "The parameter is incorrect");
        if (path) impl_->persisted[{pid, flow, role}] = *path;
        else impl_->persisted.erase({pid, flow, role});
        impl_->move_following_sessions(pid, flow);
        return {};
    }
    AudioResult<std::optional<std::string>> persisted_default_endpoint(std::uint32_t pid, Flow flow, Role role) override {
        std::lock_guard g(impl_->m);
        if (pid == 0) return audio_fail(audio_code::InvalidArg, "The parameter is incorrect");
        auto it = impl_->persisted.find({pid, flow, role});
        if (it == impl_->persisted.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    AudioStatus clear_all_persisted_endpoints() override {
        std::lock_guard g(impl_->m);
        std::vector<std::pair<std::uint32_t, Flow>> moved;
        for (auto& [k, v] : impl_->persisted) moved.emplace_back(std::get<0>(k), std::get<1>(k));
        impl_->persisted.clear();
        for (auto& [pid, flow] : moved) impl_->move_following_sessions(pid, flow);
        return {};
    }

private:
    ImplPtr impl_;
};

// Refusals of the system endpoint policy, per machine: bits 0..2 the default of a role,
// bit 3 endpoint names.
constexpr std::uint32_t kRefuseRenameBit = 1u << 3;
std::mutex g_refusals_m;
std::map<const SimAudio*, std::uint32_t> g_refusals;

bool policy_refuses(const SimAudio* audio, std::uint32_t bit) {
    std::lock_guard g(g_refusals_m);
    auto it = g_refusals.find(audio);
    return it != g_refusals.end() && (it->second & bit) != 0;
}

void set_refusal(const SimAudio* audio, std::uint32_t bit, bool on) {
    std::lock_guard g(g_refusals_m);
    auto& bits = g_refusals[audio];
    bits = on ? (bits | bit) : (bits & ~bit);
}

class SimSystemPolicy final : public SystemEndpointPolicy {
public:
    SimSystemPolicy(ImplPtr impl, SimAudio* owner) : impl_(std::move(impl)), owner_(owner) {}
    AudioStatus set_default_endpoint(std::string_view id, Role role) override {
        Flow flow;
        {
            std::lock_guard g(impl_->m);
            auto e = impl_->find(id);
            if (!e || e->state != EndpointState::Active) return audio_fail(audio_code::NotFound, "Element not found");
            if (policy_refuses(owner_, 1u << static_cast<unsigned>(role)))
                return audio_fail(0x80070005, "Access is denied.");
            flow = e->setup.flow;
        }
        owner_->set_default(flow, role, id);
        return {};
    }
    AudioStatus set_device_description(std::string_view id, std::string_view description) override {
        std::string name;
        {
            std::lock_guard g(impl_->m);
            auto e = impl_->find(id);
            if (!e) return audio_fail(audio_code::NotFound, "Element not found");
            if (policy_refuses(owner_, kRefuseRenameBit)) return audio_fail(0x80070005, "Access is denied.");
            const auto iface = e->setup.interface_name.empty() ? derive_interface(e->setup.name) : e->setup.interface_name;
            if (e->setup.interface_name.empty()) e->setup.interface_name = iface;
            name = iface.empty() ? std::string(description) : fmt::format("{} ({})", description, iface);
            e->setup.description = std::string(description);
        }
        owner_->rename(id, name);
        return {};
    }

private:
    ImplPtr impl_;
    SimAudio* owner_;
};

}  // namespace

// =====================================================================

SimAudio::SimAudio(std::shared_ptr<Clock> clock) : impl_(std::make_shared<Impl>()) {
    impl_->clock = std::move(clock);
    impl_->hub->clock = impl_->clock;
    impl_->hub->sim = dynamic_cast<SimClock*>(impl_->clock.get());
}

SimAudio::~SimAudio() {
    stop_driver();
    std::lock_guard g(g_refusals_m);
    g_refusals.erase(this);
}

void refuse_default_role(SimAudio& audio, Role role, bool on) { set_refusal(&audio, 1u << static_cast<unsigned>(role), on); }

void refuse_renames(SimAudio& audio, bool on) { set_refusal(&audio, kRefuseRenameBit, on); }

AudioResult<std::shared_ptr<DeviceEnumerator>> SimAudio::create_enumerator() {
    {
        std::lock_guard g(impl_->m);
        if (impl_->fault(SimFault::EnumeratorCreate))
            return audio_fail(audio_code::Fail, "The audio service is not running");
    }
    return std::static_pointer_cast<DeviceEnumerator>(std::make_shared<SimEnumerator>(impl_));
}

AudioResult<std::shared_ptr<AudioEvent>> SimAudio::create_event() {
    return std::static_pointer_cast<AudioEvent>(std::make_shared<SimEvent>(impl_->hub));
}

AudioResult<std::shared_ptr<AppEndpointPolicy>> SimAudio::app_endpoint_policy() {
    {
        std::lock_guard g(impl_->m);
        if (impl_->fault(SimFault::AppPolicy)) return audio_fail(audio_code::NoInterface, "No such interface supported");
    }
    return std::static_pointer_cast<AppEndpointPolicy>(std::make_shared<SimAppPolicy>(impl_));
}

AudioResult<std::shared_ptr<SystemEndpointPolicy>> SimAudio::system_endpoint_policy() {
    return std::static_pointer_cast<SystemEndpointPolicy>(std::make_shared<SimSystemPolicy>(impl_, this));
}

AudioResult<std::unique_ptr<AudioClient>> SimAudio::activate_process_loopback(std::uint32_t pid, bool include_tree) {
    {
        std::lock_guard g(impl_->m);
        if (impl_->fault(SimFault::ProcessLoopback))
            return audio_fail(audio_code::NotImplemented, "Per-process loopback is not available");
    }
    return std::unique_ptr<AudioClient>(std::make_unique<SimClient>(impl_, nullptr, false, pid, include_tree, true));
}

std::optional<std::string> SimAudio::process_image_path(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    std::lock_guard g(impl_->m);
    for (auto& p : impl_->processes)
        if (p.pid == pid) return p.path;
    return std::nullopt;
}

std::vector<ProcessEntry> SimAudio::process_snapshot() {
    std::lock_guard g(impl_->m);
    std::vector<ProcessEntry> out;
    for (auto& p : impl_->processes) out.push_back({p.pid, p.parent, exe_name_of_path(p.path)});
    return out;
}

std::uint32_t SimAudio::own_pid() { return impl_->self_pid; }

void SimAudio::add_endpoint(SimEndpointSetup setup) {
    std::vector<DeviceNotification> ns;
    {
        std::lock_guard g(impl_->m);
        if (auto old = impl_->find(setup.id)) {
            old->present = false;
            impl_->invalidate_streams(old.get());
        }
        auto e = std::make_shared<Ep>();
        e->state = setup.state;
        e->setup = std::move(setup);
        e->origin = impl_->now();
        impl_->endpoints.push_back(e);
        ns.push_back({DeviceNotification::Kind::Added, e->setup.id, e->setup.flow, Role::Console, e->state});
        impl_->fix_defaults(ns);
    }
    impl_->notify(ns);
}

void SimAudio::remove_endpoint(std::string_view id) {
    std::vector<DeviceNotification> ns;
    {
        std::lock_guard g(impl_->m);
        auto e = impl_->find(id);
        if (!e) return;
        e->present = false;
        impl_->invalidate_streams(e.get());
        std::erase(impl_->endpoints, e);
        ns.push_back({DeviceNotification::Kind::StateChanged, e->setup.id, e->setup.flow, Role::Console,
                      EndpointState::NotPresent});
        ns.push_back({DeviceNotification::Kind::Removed, e->setup.id, e->setup.flow, Role::Console,
                      EndpointState::NotPresent});
        impl_->fix_defaults(ns);
    }
    impl_->notify(ns);
}

void SimAudio::set_state(std::string_view id, EndpointState state) {
    std::vector<DeviceNotification> ns;
    {
        std::lock_guard g(impl_->m);
        auto e = impl_->find(id);
        if (!e || e->state == state) return;
        e->state = state;
        if (state != EndpointState::Active) impl_->invalidate_streams(e.get());
        ns.push_back({DeviceNotification::Kind::StateChanged, e->setup.id, e->setup.flow, Role::Console, state});
        impl_->fix_defaults(ns);
    }
    impl_->notify(ns);
}

void SimAudio::set_default(Flow flow, Role role, std::string_view id) {
    std::vector<DeviceNotification> ns;
    {
        std::lock_guard g(impl_->m);
        auto& slot = impl_->defaults[{flow, role}];
        if (slot == id) return;
        slot = std::string(id);
        ns.push_back({DeviceNotification::Kind::DefaultChanged, std::string(id), flow, role, EndpointState::Active});
        std::vector<std::pair<std::uint32_t, Flow>> followers;
        for (auto& e : impl_->endpoints)
            for (auto& r : e->sessions)
                if (r->follows_default) followers.emplace_back(r->pid, r->flow);
        for (auto& [pid, f] : followers) impl_->move_following_sessions(pid, f);
    }
    impl_->notify(ns);
}

void SimAudio::set_default(Flow flow, std::string_view id) {
    for (auto role : {Role::Console, Role::Multimedia, Role::Communications}) set_default(flow, role, id);
}

void SimAudio::clear_default(Flow flow) {
    std::vector<DeviceNotification> ns;
    {
        std::lock_guard g(impl_->m);
        for (auto role : {Role::Console, Role::Multimedia, Role::Communications})
            if (impl_->defaults.erase({flow, role}))
                ns.push_back({DeviceNotification::Kind::DefaultChanged, {}, flow, role, EndpointState::Active});
    }
    impl_->notify(ns);
}

void SimAudio::rename(std::string_view id, std::string name) {
    std::vector<DeviceNotification> ns;
    {
        std::lock_guard g(impl_->m);
        auto e = impl_->find(id);
        if (!e) return;
        e->setup.name = std::move(name);
        e->setup.description.clear();
        ns.push_back({DeviceNotification::Kind::PropertyChanged, e->setup.id, e->setup.flow, Role::Console, e->state});
    }
    impl_->notify(ns);
}

void SimAudio::set_mix_format(std::string_view id, WaveFormat format) {
    std::vector<DeviceNotification> ns;
    {
        std::lock_guard g(impl_->m);
        auto e = impl_->find(id);
        if (!e) return;
        e->setup.mix_format = format;
        impl_->invalidate_streams(e.get());
        ns.push_back({DeviceNotification::Kind::PropertyChanged, e->setup.id, e->setup.flow, Role::Console, e->state});
    }
    impl_->notify(ns);
}

void SimAudio::hold_exclusive(std::string_view id, bool held) {
    std::lock_guard g(impl_->m);
    if (auto e = impl_->find(id)) e->held_exclusive = held;
}

void SimAudio::connect_cable(std::string_view render_id, std::string_view capture_id) {
    std::lock_guard g(impl_->m);
    auto r = impl_->find(render_id);
    auto c = impl_->find(capture_id);
    if (!r || !c || r->setup.flow != Flow::Render || c->setup.flow != Flow::Capture) return;
    r->feeds_cable = true;
    c->cable_from = r;
}

void SimAudio::set_source(std::string_view id, std::shared_ptr<SignalSource> source) {
    std::lock_guard g(impl_->m);
    if (auto e = impl_->find(id)) e->source = std::move(source);
}

void SimAudio::flag_next_packets(std::string_view id, std::uint32_t count, std::uint32_t flags) {
    std::lock_guard g(impl_->m);
    for (auto* s : impl_->streams)
        if (s->ep && s->ep->setup.id == id && s->kind != StreamKind::Render) {
            s->flag_count = count;
            s->flag_bits = flags;
        }
}

std::vector<float> SimAudio::rendered(std::string_view id) const {
    std::lock_guard g(impl_->m);
    for (auto& e : impl_->endpoints)
        if (e->setup.id == id) return e->recording;
    return {};
}

std::uint32_t SimAudio::channels(std::string_view id) const {
    std::lock_guard g(impl_->m);
    auto e = impl_->find(id);
    return e ? e->ch() : 0;
}

void SimAudio::clear_rendered(std::string_view id) {
    std::lock_guard g(impl_->m);
    if (auto e = impl_->find(id)) e->recording.clear();
}

std::uint64_t SimAudio::underrun_frames(std::string_view id) const {
    std::lock_guard g(impl_->m);
    auto e = impl_->find(id);
    return e ? e->underruns : 0;
}

std::size_t SimAudio::running_streams(std::string_view id) const {
    std::lock_guard g(impl_->m);
    return static_cast<std::size_t>(std::count_if(impl_->streams.begin(), impl_->streams.end(), [&](StreamCore* s) {
        return s->running && s->ep && s->ep->setup.id == id;
    }));
}

std::size_t SimAudio::blocked_waiters() const {
    std::lock_guard g(impl_->hub->m);
    return static_cast<std::size_t>(
        std::count_if(impl_->hub->events.begin(), impl_->hub->events.end(), [](SimEvent* e) { return e->blocked(); }));
}

void SimAudio::add_process(std::uint32_t pid, std::string image_path, std::uint32_t parent_pid) {
    const ChangeWatch::BumpOnExit changed{audio_changes()};
    std::lock_guard g(impl_->m);
    std::erase_if(impl_->processes, [&](const Impl::Proc& p) { return p.pid == pid; });
    impl_->processes.push_back({pid, parent_pid, std::move(image_path)});
}

void SimAudio::exit_process(std::uint32_t pid) {
    const ChangeWatch::BumpOnExit changed{audio_changes()};
    std::lock_guard g(impl_->m);
    std::erase_if(impl_->processes, [&](const Impl::Proc& p) { return p.pid == pid; });
    for (auto& e : impl_->endpoints)
        for (auto& r : e->sessions)
            if (r->pid == pid) {
                r->state = SessionState::Expired;
                r->source = nullptr;
                r->peak = 0.0f;
            }
}

std::string SimAudio::play(std::uint32_t pid, std::shared_ptr<SignalSource> source, std::optional<std::string> endpoint_id,
                           std::string display_name, Flow flow) {
    const ChangeWatch::BumpOnExit changed{audio_changes()};
    std::lock_guard g(impl_->m);
    std::shared_ptr<Ep> ep = endpoint_id ? impl_->find(*endpoint_id) : impl_->endpoint_for_process(pid, flow);
    if (!ep) return {};
    auto r = std::make_shared<SessionRec>();
    r->instance = fmt::format("{{sim-session}}|{}|{}|{}", ep->setup.id, pid, impl_->next_session++);
    r->pid = pid;
    r->display = std::move(display_name);
    r->state = SessionState::Active;
    r->flow = ep->setup.flow;
    r->follows_default = !endpoint_id.has_value();
    r->source = std::move(source);
    impl_->wake_driver();
    ep->sessions.push_back(r);
    return r->instance;
}

std::string SimAudio::record(std::uint32_t pid, std::optional<std::string> endpoint_id, std::string display_name,
                             bool active) {
    auto id = play(pid, silence_source(), std::move(endpoint_id), std::move(display_name), Flow::Capture);
    if (!active && !id.empty()) stop_playing(id);
    return id;
}

void SimAudio::stop_playing(std::string_view instance_id) {
    const ChangeWatch::BumpOnExit changed{audio_changes()};
    std::lock_guard g(impl_->m);
    for (auto& e : impl_->endpoints)
        for (auto& r : e->sessions)
            if (r->instance == instance_id) {
                r->state = SessionState::Inactive;
                r->peak = 0.0f;
            }
}

void SimAudio::add_system_sounds(std::string_view endpoint_id) {
    const ChangeWatch::BumpOnExit changed{audio_changes()};
    std::lock_guard g(impl_->m);
    auto ep = impl_->find(endpoint_id);
    if (!ep) return;
    auto r = std::make_shared<SessionRec>();
    r->instance = fmt::format("{{sim-session}}|{}|system-sounds", ep->setup.id);
    r->pid = 0;
    r->system_sounds = true;
    r->display = "@%SystemRoot%\\System32\\AudioSrv.Dll,-202";
    r->state = SessionState::Inactive;
    ep->sessions.push_back(r);
}

void SimAudio::set_fault(SimFault f, bool on) {
    std::lock_guard g(impl_->m);
    const auto bit = 1u << static_cast<unsigned>(f);
    impl_->faults = on ? (impl_->faults | bit) : (impl_->faults & ~bit);
}

void SimAudio::advance(Nanos d) { impl_->advance(d); }

void SimAudio::set_loopback_needs_playback(bool on) {
    std::lock_guard g(impl_->m);
    impl_->loopback_needs_playback = on;
    impl_->wake_driver();
}

void SimAudio::start_driver() {
    if (impl_->hub->sim || impl_->driver_run.exchange(true)) return;
    impl_->driver = crash::start_thread("bnk-sim-audio", [impl = impl_] { impl->drive_real_time(); });
}

void SimAudio::keep_rendered(bool all) {
    std::lock_guard g(impl_->m);
    impl_->keep_all_rendered = all;
}

void SimAudio::stop_driver() {
    if (!impl_->driver_run.exchange(false)) return;
    {
        std::lock_guard g(impl_->m);
        impl_->idle_cv.notify_all();
    }
    if (impl_->driver.joinable()) impl_->driver.join();
}

}  // namespace bnk::platform::sim

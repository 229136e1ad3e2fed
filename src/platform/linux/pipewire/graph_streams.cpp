// Audio clients on the graph: each stream a node of its own, processed in the data
// thread's real-time callback, which only moves frames between the graph's buffers and a
// placed ring (see PlacedRing) and counts what went wrong.
#include <fmt/format.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/latency-utils.h>

#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <thread>

#include "log/log.hpp"
#include "platform/linux/pipewire/graph_core.hpp"
#include "platform/linux/pipewire/placed_ring.hpp"
#include "platform/linux/server_client.hpp"

namespace bnk::platform::pipewire {

namespace {

std::unexpected<AudioError> invalidated() {
    return audio_fail(audio_code::DeviceInvalidated, "The device is no longer on the sound server");
}
// Why a stream was lost, told by its calls (words made in advance: its data thread tells it too).
enum class Lost : std::uint8_t { Gone, NotLinked, NoSessionManager };
std::unexpected<AudioError> lost_as(Lost why) {
    switch (why) {
        case Lost::NotLinked:
            return audio_fail(audio_code::DeviceInvalidated,
                              "The sound server's session manager did not connect the stream to the device");
        case Lost::NoSessionManager:
            return audio_fail(audio_code::DeviceInvalidated,
                              "No session manager runs on the sound server to connect the stream to the device");
        case Lost::Gone: break;
    }
    return invalidated();
}
std::unexpected<AudioError> not_initialised() {
    return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
}

// Speaker positions of the channel-mask bits, in bit order.
constexpr std::uint32_t kMaskPositions[] = {
    SPA_AUDIO_CHANNEL_FL,  SPA_AUDIO_CHANNEL_FR,  SPA_AUDIO_CHANNEL_FC,  SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL,
    SPA_AUDIO_CHANNEL_RR,  SPA_AUDIO_CHANNEL_FLC, SPA_AUDIO_CHANNEL_FRC, SPA_AUDIO_CHANNEL_RC,  SPA_AUDIO_CHANNEL_SL,
    SPA_AUDIO_CHANNEL_SR,  SPA_AUDIO_CHANNEL_TC,  SPA_AUDIO_CHANNEL_TFL, SPA_AUDIO_CHANNEL_TFC, SPA_AUDIO_CHANNEL_TFR,
    SPA_AUDIO_CHANNEL_TRL, SPA_AUDIO_CHANNEL_TRC, SPA_AUDIO_CHANNEL_TRR};

spa_audio_info_raw raw_info(const WaveFormat& f) {
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = f.sample_rate;
    info.channels = std::min<std::uint32_t>(f.channels, SPA_AUDIO_MAX_CHANNELS);
    if (info.channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        return info;
    }
    const std::uint32_t mask = f.is_extensible() ? f.channel_mask : 0;
    std::uint32_t c = 0;
    if (mask != 0 && static_cast<std::uint32_t>(__builtin_popcount(mask)) == info.channels)
        for (unsigned bit = 0; bit < std::size(kMaskPositions) && c < info.channels; ++bit)
            if (mask & (1u << bit)) info.position[c++] = kMaskPositions[bit];
    if (c != info.channels)
        for (c = 0; c < info.channels; ++c)
            info.position[c] = c < std::size(kMaskPositions) ? kMaskPositions[c] : SPA_AUDIO_CHANNEL_AUX0 + c;
    return info;
}

// A frame's place, in the graph's frames.
constexpr std::uint32_t kBlock = 480;

// The least delay a playback keeps behind the capture's places: what the graph's cycles
// need of the chain's blocks. A block handed on in the capture's cycle is played from the
// next cycle on (a playback node may run before the chain has made it). When a cycle
// begins, the newest block ends where the capture's cycles last crossed a block's end, at
// most a block less the grain of the cycles' places against the blocks behind; the cycle
// then plays its own frames. At 256-frame cycles that is 704 frames, less than a block
// and a cycle. A playback that runs after the chain in the capture's own cycle (a
// follower, below) plays the block made in that cycle: a cycle less.
constexpr std::uint32_t least_delay(std::uint32_t cycle, std::uint32_t grain, bool after_capture = false) {
    return (after_capture ? 0 : cycle) + kBlock - std::gcd(grain, kBlock);
}

// How long a stream whose device (or server) went away waits for it to come back before
// it is lost, once a session manager runs (a restart of the server, or of its session
// manager that makes the device, takes well under a second; while none runs, the device
// may come back with the next): a device gone for good is told as soon as the program's
// threads would tell audio that stopped coming (3 s).
constexpr auto kGiveUp = std::chrono::seconds(3);
// Tries to come back at most this often while its device is there again.
constexpr auto kRetry = std::chrono::milliseconds(250);
// A stream whose links went (its session manager went away) stays: the next one links it.
// One a session manager has left unlinked this long, on a loaded machine too, it never will.
constexpr auto kUnlinkedLimit = std::chrono::seconds(10);

struct GraphStream;

// Playbacks that run each cycle right after the capture that runs the chain in its own
// cycle (the lead): the graph leaves such a node out of its cycles (node.trigger) until the
// lead, done with the cycle, triggers it, so its sink waits for the block the chain made
// in that cycle and plays it a cycle sooner. While the lead's node is not running (made
// anew, gone, or held up a few cycles) any other node of ours triggers them, as the graph
// would have, so their sinks never wait for a node that nothing runs. Touched by the data
// thread: no lock.
struct Followers {
    static constexpr int kMost = 4;
    std::array<std::atomic<GraphStream*>, kMost> slots{};
    std::atomic<int> busy{0};      // triggers under way on the data thread
    std::atomic<int> followed{0};  // followers there are
    std::atomic<GraphStream*> lead{nullptr};
    // The lead's node waits for a follower: the follower's device feeds the lead's (a sink
    // that plays into the microphone's own device, a cycle in the graph). The followers
    // then play as plain playbacks: any node of ours that runs first in a cycle triggers
    // them, and they keep a plain playback's delay, or the graph would wait for ever.
    std::atomic<bool> looped{false};
    // Where the lead's node ran last, while it runs.
    std::atomic<bool> led{false};
    std::atomic<std::uint32_t> led_clock{0};
    std::atomic<std::uint64_t> led_pos{0};
    std::atomic<std::uint32_t> led_frames{0};
    // Whether the lead waits for them is proven, not guessed: a lead held up by another
    // program's node (its microphone's, on a busy machine) stands still for a few cycles
    // too, and a monitor taken for a looped one would keep a cycle more for the rest of the
    // run. A lead that waits for its followers runs exactly in the cycle another node first
    // triggered them in after it stood still, and stands still again at once: that, so
    // many times in a row, is the proof. `forced_at`: the place of that first cycle since
    // the lead last ran (-1: none).
    static constexpr int kLoopProof = 3;
    std::atomic<std::int64_t> forced_at{-1};
    std::atomic<int> proofs{0};
    // Whether the lead waits for its followers is looked at anew (its node or theirs is new).
    void look_again() {
        looped.store(false, std::memory_order_relaxed);
        proofs.store(0, std::memory_order_relaxed);
        forced_at.store(-1, std::memory_order_relaxed);
    }
    // Returns once no trigger that may have read a follower from before is under way.
    void settle() const {
        while (busy.load()) std::this_thread::yield();
    }
};
Followers& followers() {
    static Followers f;
    return f;
}

// One stream node. The loop's callbacks, the data thread's process callback and the
// program's threads share it; the process callback neither allocates, locks nor logs.
// When its device goes away, or the whole server, the stream is away, not lost: a node of
// the same name, on the same connection or on the one made again after a restart, takes
// it back (a stream of the same recipe), at places that go on from where it was.
struct GraphStream final : LossWatcher, std::enable_shared_from_this<GraphStream> {
    // The connection the stream is on and its node there: written under `gm` with that
    // connection's loop lock held; read under either.
    mutable std::mutex gm;
    std::shared_ptr<Graph> graph;
    pw_stream* s = nullptr;
    spa_hook hook{};
    std::shared_ptr<Timeline> timeline;
    // The recipe: what the node is made of and where it goes.
    std::string node_name;
    std::string stream_name;
    pw_properties* props = nullptr;
    spa_audio_info_raw info{};
    bool capture = false;
    std::uint32_t channels = 2;
    std::uint32_t period = 480;  // a capture's packet
    std::unique_ptr<PlacedRing> ring;
    bool follows = false;  // a playback the lead triggers (see Followers)
    // The cycle it was last triggered for (run_followers').
    std::uint32_t triggered_clock = 0;
    std::uint64_t triggered_at = ~std::uint64_t{0};
    std::atomic<std::uint32_t> target{SPA_ID_INVALID};
    bool formatted = false;  // under the loop's lock
    // Away: waiting for its device (loop threads').
    std::atomic<bool> away{false};
    std::chrono::steady_clock::time_point away_since{}, last_try{}, unlinked_since{};
    std::atomic<bool> unlinked{false};  // its node's links are gone (the loop's thread tells)
    // Waiting for the server for a while of its own (see CaptureService::awaiting_server):
    // unlinked, or away while no session manager runs.
    std::atomic<bool> held{false};
    bool remade = false;  // made anew, and not yet back (linked)
    std::atomic<bool> clock_stands{false};  // see watch_clock
    std::atomic<Lost> lost_why{Lost::Gone};
    std::atomic<bool> revived{false};  // a new node took over: the next cycle begins anew
    std::atomic<bool> invalid{false};
    std::atomic<bool> running{false};
    std::atomic<bool> idle{false};
    std::atomic<bool> resumed{false};  // back from an idle, the stream's node stood still
    std::atomic<bool> data_woken{false};
    std::atomic<AudioEvent*> event{nullptr};
    std::vector<std::shared_ptr<AudioEvent>> events;  // keeps every event handed in alive
    std::atomic<spa_io_position*> io{nullptr};
    std::atomic<std::uint32_t> discontinuity{0};  // breaks since the last packet
    std::atomic<std::uint32_t> stalled{0};        // cycles run late since the last packet
    // Counters, written by the process callback.
    std::atomic<std::uint64_t> dry{0}, silent{0}, late{0}, missed{0}, overflow{0};
    // Whether the stream's device drives the graph now, and the graph's cycle (frames).
    std::atomic<bool> drives{false};
    std::atomic<std::uint32_t> cycle_frames{0};
    // A playback's delay: what it holds beyond its least (set by the program), and what it
    // keeps now (published by the process callback; 0 before the audio began).
    std::atomic<std::uint32_t> extra{0};
    std::atomic<std::uint32_t> kept{0};
    // The place of the next cycle's first frame, once a cycle ran (published by the process
    // callback for a writer that gives no places).
    std::atomic<std::int64_t> next_cycle{-1};

    // The process callback's own.
    bool have_prev = false;
    std::uint64_t prev_pos = 0;
    std::uint32_t prev_frames = 0;
    std::uint32_t prev_clock = 0;
    std::uint64_t counted = 0;  // a capture's frames, when the graph tells no position
    std::uint32_t longest_cycle = kNodeCycle;
    std::uint32_t window_longest = 0;  // the longest cycle since `calm` began
    std::uint64_t calm = 0;            // frames since a cycle as long as `longest_cycle`
    std::uint32_t grain = 0;           // the greatest divisor of every cycle's length
    std::uint32_t delay = 0;
    double allowance = 0.0;
    std::vector<float> last_out;  // a playback's last cycle (allocated at open)
    bool replayable = false;      // it holds the cycle played last
    bool ran_behind = false;      // its last run was placed behind the driver (see cycle)
    std::int64_t stale_at = -1;   // a playback's last cycle the driver ran behind its time
    std::int64_t told_wait = -1;  // the last wait of the graph it told as the program's
    bool was_after_capture = false;  // its last cycle's least delay was a follower's

    ~GraphStream() override {
        drop_stream();
        auto& f = followers();
        GraphStream* me = this;
        if (f.lead.compare_exchange_strong(me, nullptr)) f.led.store(false);
        for (auto& slot : f.slots) {
            me = this;
            if (slot.compare_exchange_strong(me, nullptr)) f.followed.fetch_sub(1);
        }
        f.settle();
        if (props) pw_properties_free(props);
    }

    std::shared_ptr<Graph> current_graph() const {
        std::lock_guard g(gm);
        return graph;
    }
    // Runs `f` on the node under its connection's lock, where there is one.
    template <class F>
    void with_stream(F&& f) {
        const auto g = current_graph();
        if (!g) return;
        Graph::Lock l(*g);
        pw_stream* now = nullptr;
        {
            std::lock_guard lk(gm);
            if (graph == g) now = s;
        }
        if (now) f(now);
    }
    // Lets go of the node, on whichever connection it is. Its cycles may run on the data
    // thread until the library has taken it out of the graph (pw_stream_destroy does that
    // first, and our listener goes with the stream), so the node stays ours until then;
    // what it tells on its way out (unconnected) is no loss.
    std::atomic<bool> dropping{false};
    void drop_stream() {
        const auto g = current_graph();
        if (!g) return;
        Graph::Lock l(*g);
        pw_stream* old = nullptr;
        {
            std::lock_guard lk(gm);
            if (graph == g) old = s;
        }
        if (!old) return;
        dropping.store(true);
        // Nothing triggers it from here, nor takes it for the lead's.
        set_live(nullptr);
        if (auto& f = followers(); f.lead.load() == this) f.led.store(false);
        pw_stream_destroy(old);
        {
            std::lock_guard lk(gm);
            if (s == old) s = nullptr;
        }
        dropping.store(false);
    }

    // The node of the recipe on `g` (its lock held).
    bool connect_on(const std::shared_ptr<Graph>& g) {
        pw_stream* made = pw_stream_new(g->stream_core, stream_name.c_str(), pw_properties_copy(props));
        if (!made) return false;
        {
            std::lock_guard lk(gm);
            graph = g;
            s = made;
        }
        spa_zero(hook);
        pw_stream_add_listener(made, &hook, &kEvents, this);
        std::uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                  PW_STREAM_FLAG_RT_PROCESS);
        if (idle.load()) flags = static_cast<pw_stream_flags>(flags | PW_STREAM_FLAG_INACTIVE);
        if (follows) flags = static_cast<pw_stream_flags>(flags | PW_STREAM_FLAG_TRIGGER);
        if (pw_stream_connect(made, capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) <
            0)
            return false;
        live_graph.store(g.get());
        return true;
    }

    // The node the data thread may trigger, and its connection (see Followers): a
    // follower's only while it streams, with its buffers there (the graph runs no node
    // before it started, nor after it paused, and a trigger must not either).
    std::atomic<pw_stream*> live{nullptr};
    void set_live(pw_stream* now) {
        if (live.exchange(now) && !now) followers().settle();
    }
    std::atomic<Graph*> live_graph{nullptr};

    // Takes a follower's place (see Followers); false where all are taken. A new follower
    // (the monitor moved to another device) may not feed the lead where the last one did.
    bool take_follower_slot() {
        auto& f = followers();
        for (auto& slot : f.slots) {
            GraphStream* none = nullptr;
            if (slot.compare_exchange_strong(none, this)) {
                f.followed.fetch_add(1);
                f.look_again();
                return true;
            }
        }
        return false;
    }

    // After this node's cycle, on the data thread: the lead has the followers triggered;
    // any other node does while the lead's has not run for a few cycles (gone, made anew,
    // held up, or waiting for them), as the graph would have run them. The triggers run
    // from the connection's pace event, not in here: a trigger first runs what the loop's
    // thread asked of the data thread, which must not happen inside a node's cycle.
    static constexpr std::uint64_t kLeadHeld = 3;  // cycles
    void pace_followers() {
        auto& f = followers();
        if (follows || f.followed.load(std::memory_order_relaxed) == 0) return;
        if (f.lead.load(std::memory_order_relaxed) == this) {
            // (See Followers::kLoopProof.)
            const std::int64_t forced = f.forced_at.exchange(-1, std::memory_order_relaxed);
            const bool proof = forced >= 0 && forced == static_cast<std::int64_t>(prev_pos);
            const int proofs = proof ? f.proofs.load(std::memory_order_relaxed) + 1 : 0;
            f.proofs.store(proofs, std::memory_order_relaxed);
            if (proofs >= Followers::kLoopProof) f.looped.store(true, std::memory_order_relaxed);
            f.led_clock.store(prev_clock, std::memory_order_relaxed);
            f.led_pos.store(prev_pos, std::memory_order_relaxed);
            f.led_frames.store(prev_frames, std::memory_order_relaxed);
            f.led.store(true, std::memory_order_release);
        } else if (!f.looped.load(std::memory_order_relaxed) && f.led.load(std::memory_order_acquire) &&
                   f.led_clock.load(std::memory_order_relaxed) == prev_clock) {
            const std::uint64_t led_end =
                f.led_pos.load(std::memory_order_relaxed) + f.led_frames.load(std::memory_order_relaxed);
            const std::uint64_t cycle = std::max(prev_frames, 1u);
            // (This node may run before the lead in a cycle: the lead then ran the one before.)
            if (prev_pos < led_end + (kLeadHeld - 1) * cycle) return;
            std::int64_t none = -1;
            f.forced_at.compare_exchange_strong(none, static_cast<std::int64_t>(prev_pos), std::memory_order_relaxed);
        }
        if (Graph* g = live_graph.load(std::memory_order_relaxed); g && g->pace)
            pw_loop_signal_event(g->data_loop, g->pace);
    }

    void wake() {
        if (auto* e = event.load(std::memory_order_acquire)) e->signal();
    }
    // A capture's reader run in this cycle instead of woken (see CaptureService::run_in_cycle).
    std::atomic<void (*)(void*)> reader{nullptr};
    std::atomic<void*> reader_ctx{nullptr};
    std::atomic<bool> reading{false};
    void set_reader(void (*fn)(void*), void* ctx) {
        // The capture that runs the chain in its cycle leads the followers (until it is
        // seen to wait for them).
        if (fn && followers().lead.exchange(this) != this) followers().look_again();
        if (fn) reader_ctx.store(ctx);
        reader.store(fn);
        if (!fn)
            while (reading.load()) std::this_thread::yield();
    }
    // Runs the reader, or wakes the stream's thread where there is none.
    void hand_on_packets() {
        reading.store(true);
        if (auto* fn = reader.load()) fn(reader_ctx.load());
        else wake();
        reading.store(false);
    }
    // Away until a node of its device's name is there again; what it told of its timing
    // is not known meanwhile. The program's thread is woken to see that nothing comes.
    void go_away() {
        if (invalid.load() || away.exchange(true)) return;
        away_since = std::chrono::steady_clock::now();
        remade = false;
        cycle_frames.store(0, std::memory_order_relaxed);
        delay_known.store(false, std::memory_order_relaxed);
        kept.store(0, std::memory_order_relaxed);
        wake();
    }
    // Its device's node gone, the stream goes with it at once (it is made anew when the
    // device is back). One left there (a session manager starting again removes none) was
    // linked by the new session manager to the device's new node as soon as it came, and
    // destroyed while that link was made, it left the new node erring every cycle of the
    // graph, with no audio for whoever records after it.
    void node_gone(std::uint32_t id) override {
        if (id == target.load() && !invalid.load()) renew();
    }
    void graph_gone() override { go_away(); }
    bool clock_stands_still() const override { return clock_stands.load(std::memory_order_relaxed); }
    // Every stream's node goes before their connection does (one left there would be
    // destroyed with it, under its stream), lost ones too.
    void renew() override {
        go_away();
        drop_stream();
    }
    // It stands still until linked again: its ports are made anew for the next session
    // manager (see Graph::PortRefresh), which a node the graph runs refuses.
    // A node that stands still is left out where the graph picks its nodes' drivers: one
    // whose driver went meanwhile (the microphone the session manager made) would run on
    // with that driver's clock, which stands still. It is made anew instead.
    bool paused = false;
    std::uint32_t paused_driver = SPA_ID_INVALID;
    void session_gone(const std::shared_ptr<Graph>& now) override {
        if (invalid.load() || away.load()) return;
        pw_stream* mine = nullptr;
        {
            std::lock_guard lk(gm);
            if (graph == now) mine = s;
        }
        if (!mine) return;
        const spa_io_position* p = io.load(std::memory_order_acquire);
        paused_driver = p ? p->clock.id : SPA_ID_INVALID;
        pw_stream_set_active(mine, false);
        paused = true;
        away_since = std::chrono::steady_clock::now();
    }
    // The node of the recipe made anew on `now` (its lock held): what it told of its timing
    // is not known until its first cycle.
    bool make_anew(const std::shared_ptr<Graph>& now) {
        paused = false;
        drop_stream();
        formatted = false;
        io.store(nullptr, std::memory_order_release);
        cycle_frames.store(0, std::memory_order_relaxed);
        delay_known.store(false, std::memory_order_relaxed);
        drives.store(false, std::memory_order_relaxed);
        kept.store(0, std::memory_order_relaxed);
        revived.store(true, std::memory_order_release);
        unlinked.store(false, std::memory_order_relaxed);
        clock_stands.store(false, std::memory_order_relaxed);
        watched_clock = SPA_ID_INVALID;
        still_cycles.store(0, std::memory_order_relaxed);
        return connect_on(now);
    }
    // Whether its node is on `now` with its links (`now`'s lock held); since when it has
    // been without them is kept. A node made a moment ago may not be on the graph yet: its
    // links are still to come.
    bool watch_links(const std::shared_ptr<Graph>& now, std::chrono::steady_clock::time_point t) {
        pw_stream* mine = nullptr;
        {
            std::lock_guard lk(gm);
            if (graph == now) mine = s;
        }
        const std::uint32_t node = mine ? pw_stream_get_node_id(mine) : SPA_ID_INVALID;
        const bool linked = node != SPA_ID_INVALID && now->linked(node);
        if (linked) {
            unlinked.store(false, std::memory_order_relaxed);
            unlinked_since = {};
            return true;
        }
        if (unlinked_since == std::chrono::steady_clock::time_point{}) unlinked_since = t;
        unlinked.store(node != SPA_ID_INVALID, std::memory_order_relaxed);
        return false;
    }
    void lose(Lost why) {
        lost_why.store(why);
        invalid.store(true);
        held.store(false);
        running.store(false);
        away.store(false);
        wake();
    }
    // True once nothing is left to watch for: the stream is lost, or on the graph with its
    // links. A stream is made anew only once its node went; whether made anew or left there
    // without its links (its session manager went), it is back only once linked.
    bool revive(const std::shared_ptr<Graph>& now) override {
        if (invalid.load()) return true;
        const auto t = std::chrono::steady_clock::now();
        const bool managed = now->session_running.load();
        // Made anew once the next session manager runs: a node made while none runs is now
        // and then left without the voice by the one that comes.
        if (managed && !away.load() && paused && paused_driver != SPA_ID_INVALID && !now->nodes.contains(paused_driver)) {
            log::info(kLog, "platform: the driver of the stream on {} went while it stood still; it is made anew",
                      node_name);
            if (!make_anew(now)) {
                go_away();
                return false;
            }
            remade = true;
            unlinked_since = t;
        }
        if (!away.load()) {
            if (watch_links(now, t)) {
                held.store(false);
                if (std::exchange(paused, false)) {
                    pw_stream* mine = nullptr;
                    {
                        std::lock_guard lk(gm);
                        if (graph == now) mine = s;
                    }
                    if (mine && !idle.load()) pw_stream_set_active(mine, true);
                    remade = true;
                }
                // Made anew or stood still, it may be on another driver now: its next cycle
                // begins anew. (One that ran on while a link went and came keeps its place.)
                if (remade) revived.store(true, std::memory_order_release);
                if (std::exchange(remade, false))
                    log::info(kLog, "platform: the stream on {} is back after {} ms", node_name,
                              std::chrono::duration_cast<std::chrono::milliseconds>(t - away_since).count());
                return true;
            }
            held.store(true);
            // A session manager that leaves it unlinked this long (from when it came) will not
            // link it: lost, so that its thread tells so.
            const auto from = std::max(unlinked_since, now->session_since);
            if (managed && t - from > kUnlinkedLimit) {
                log::warn(kLog, "platform: the session manager did not link the stream on {}; it is closed", node_name);
                lose(Lost::NotLinked);
                return true;
            }
            return false;
        }
        // Its device may come back with the next session manager: given up only while one runs.
        held.store(!managed);
        if (managed && t - std::max(away_since, now->session_since) > kGiveUp) {
            log::warn(kLog, "platform: {} did not come back; its stream is closed", node_name);
            lose(Lost::Gone);
            return true;
        }
        const auto id = now->node_id(node_name);
        if (!id || t - last_try < kRetry) return false;
        last_try = t;
        target.store(*id);
        if (!make_anew(now)) return false;
        away.store(false);
        remade = true;
        unlinked_since = t;
        return false;
    }
    static const pw_stream_events kEvents;

    // The cycle's place on the graph's timeline and its driver, where the graph tells.
    // `late`: the stream runs this cycle once the driver began the next, or past three
    // quarters of it: the thread that runs our nodes (the capture's comes last) woke that
    // late, and the nodes after ours (the sinks and their recorders) have little of the
    // cycle left. `behind`: the first of those, a cycle owed run once the driver began the
    // next (see Timeline).
    // `stale`: the driver itself is behind (its next cycle was due already): the server, or
    // the whole machine, stood still and now runs the cycles it owes one after another.
    void cycle(std::uint64_t& pos, std::uint32_t& clock, std::uint32_t& length, std::uint32_t frames,
               bool* late = nullptr, bool* behind = nullptr, bool* stale = nullptr) {
        const spa_io_position* p = io.load(std::memory_order_acquire);
        if (p) {
            watch_clock(*p);
            const auto owed =
                next_place(p->clock.id).transform([](std::uint64_t v) { return static_cast<std::int64_t>(v); });
            const std::int64_t now = monotonic_ns();
            const bool soon = timeline->began == 0 || now - timeline->began < cycle_ns(*p) / 2;
            const std::uint64_t before = timeline->last_duration;  // the cycle before's, as place() moves on
            const auto placed = timeline->place(p->clock.id, p->clock.position, p->clock.duration, owed, soon);
            // Read once a cycle, by its first node: the nodes after it run later in it.
            if (placed.fresh) {
                const auto next = static_cast<std::int64_t>(p->clock.next_nsec);
                // (A burst is told against the cycle before: the first of a longer quantum
                // follows a shorter one, on time however soon after it it came.)
                timeline->stale = timeline->behind(now, next, before ? cycle_ns(*p, before) : cycle_ns(*p));
                timeline->began = now;
                if (placed.wait) {
                    // How far the driver ran behind its time (one of a burst of cycles owed
                    // says nothing of how long it stood: as long as it may).
                    std::optional<std::int64_t> behind;
                    if (timeline->stale) behind = next != 0 && now >= next ? now - next : INT64_MAX / 2;
                    timeline->tell_wait(now, behind, cycle_ns(*p));
                }
                if (!timeline->stale) watch_next(*p);
            }
            const bool behind_driver = timeline->stale;
            // The first cycle after a wait that was not the program's began when the server
            // got to it, not at the driver's time for it, which passed while it stood still
            // (a server stopped a while runs it at once, its time a grid point before): how
            // late it runs tells nothing of this thread.
            const bool after_others_wait = !timeline->waited_ours && timeline->waited_at == placed.at;
            if (late)
                *late = !behind_driver && !after_others_wait && (placed.ahead || past_three_quarters(*p, now));
            if (behind) *behind = placed.ahead;
            if (stale) *stale = behind_driver;
            pos = static_cast<std::uint64_t>(placed.at);
            clock = p->clock.id;
            length = static_cast<std::uint32_t>(p->clock.duration);
            // Its timing is not known while it is away: its node may still run in the
            // graph's cycles, with nothing linked to it.
            if (!away.load(std::memory_order_relaxed)) {
                drives.store(clock == target.load(std::memory_order_relaxed), std::memory_order_relaxed);
                cycle_frames.store(length, std::memory_order_relaxed);
            }
        } else {
            pos = counted;
            clock = 0;
            length = frames;
        }
        counted = pos + frames;
    }

    // A driver's position moves on every cycle. One that stands still while this node runs
    // cycle after cycle is not a running driver's: the server handed the node the clock of
    // a driver that went, and every cycle would take the same place (a capture's audio
    // reaching nobody). The loop's thread makes the streams anew (see renew_streams).
    // Until then its timing is not known (the outputs' dry cycles meanwhile are its loss):
    // a cycle woken for twice reads alike once.
    static constexpr std::uint32_t kStillCycles = 8, kStillUnknown = 2;
    std::uint32_t watched_clock = SPA_ID_INVALID;
    std::uint64_t watched_position = 0;
    std::atomic<std::uint32_t> still_cycles{0};
    void watch_clock(const spa_io_position& p) {
        // (A follower runs in the lead's cycle, on the lead's driver: the lead tells.)
        if (follows) return;
        if (p.clock.id != watched_clock || p.clock.position != watched_position) {
            watched_clock = p.clock.id;
            watched_position = p.clock.position;
            still_cycles.store(0, std::memory_order_relaxed);
            return;
        }
        const std::uint32_t still = still_cycles.load(std::memory_order_relaxed) + 1;
        still_cycles.store(still, std::memory_order_relaxed);
        if (still != kStillCycles) return;
        clock_stands.store(true, std::memory_order_relaxed);
        if (Graph* g = live_graph.load(std::memory_order_relaxed); g && g->revive_event)
            pw_loop_signal_event(pw_thread_loop_get_loop(g->loop), g->revive_event);
    }

    // Where this node's next cycle starts on `clock`'s timeline, once it ran one there.
    std::optional<std::uint64_t> next_place(std::uint32_t clock) const {
        if (!have_prev || clock != prev_clock) return std::nullopt;
        return prev_pos + prev_frames;
    }
    // Cycles the graph ran without this node in between (it was late, or the graph was).
    std::uint64_t skipped(std::uint64_t pos, std::uint32_t clock) const {
        const auto next = next_place(clock);
        return next && pos > *next ? pos - *next : 0;
    }
    void seen(std::uint64_t pos, std::uint32_t clock, std::uint32_t frames) {
        next_cycle.store(static_cast<std::int64_t>(pos + frames), std::memory_order_release);
        have_prev = true;
        prev_pos = pos;
        prev_clock = clock;
        prev_frames = frames;
    }

    static std::int64_t monotonic_ns() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }
    static std::int64_t cycle_ns(const spa_io_position& p) { return cycle_ns(p, p.clock.duration); }
    // A cycle of `frames` at the driver's rate.
    static std::int64_t cycle_ns(const spa_io_position& p, std::uint64_t frames) {
        if (p.clock.rate.denom == 0) return 0;
        return static_cast<std::int64_t>(static_cast<double>(frames) * 1e9 * p.clock.rate.num /
                                         static_cast<double>(p.clock.rate.denom));
    }
    // Whether `now` is past three quarters of the cycle the driver began (its start is on
    // the monotonic clock).
    static bool past_three_quarters(const spa_io_position& p, std::int64_t now) {
        if (p.clock.nsec == 0 || p.clock.rate.denom == 0) return false;
        return now - static_cast<std::int64_t>(p.clock.nsec) > cycle_ns(p) * 3 / 4;
    }
    // Sets the data thread's watch for a little after the next cycle is due (see
    // Timeline::tell_wait); a cycle that comes in time sets it again before it goes off.
    void watch_next(const spa_io_position& p) {
        Graph* g = live_graph.load(std::memory_order_relaxed);
        if (!g || !g->watch || p.clock.nsec == 0 || p.clock.rate.denom == 0) return;
        const std::int64_t due = timeline->watch_for(static_cast<std::int64_t>(p.clock.nsec), cycle_ns(p));
        timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
        pw_loop_update_timer(g->data_loop, g->watch, &at, nullptr, true);
    }

    // A loss of the graph's told to the program (a missed cycle: the server's).
    void lost_cycle() {
        missed.fetch_add(1, std::memory_order_relaxed);
        discontinuity.fetch_add(1, std::memory_order_relaxed);
    }

    // Every buffer the graph has for us: the last one is this cycle's, those before it (a
    // backlog, after a late cycle of ours) came the cycles before, each where it belongs.
    void process_capture() {
        if (revived.exchange(false, std::memory_order_acq_rel)) {
            have_prev = false;
            discontinuity.fetch_add(1, std::memory_order_relaxed);
            // (Its node made anew, maybe on other devices: whether it waits for a follower
            // is seen again.)
            if (followers().lead.load(std::memory_order_relaxed) == this) followers().look_again();
        }
        constexpr int kMost = 8;
        pw_buffer* got[kMost];
        int n = 0;
        while (n < kMost)
            if (pw_buffer* b = pw_stream_dequeue_buffer(s))
                got[n++] = b;
            else
                break;
        if (n == 0) return;
        const std::uint32_t bpf = channels * sizeof(float);
        std::uint32_t frames[kMost]{};
        const float* src[kMost]{};
        std::uint64_t total = 0;
        for (int i = 0; i < n; ++i) {
            spa_data& d = got[i]->buffer->datas[0];
            if (d.data && d.chunk) {
                const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
                const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
                frames[i] = size / bpf;
                src[i] = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset);
            }
            total += frames[i];
        }
        std::uint64_t pos = 0;
        std::uint32_t clock = 0, length = 0;
        bool late = false;
        cycle(pos, clock, length, frames[n - 1], &late);
        const std::uint64_t first = pos + frames[n - 1] - std::min<std::uint64_t>(total, pos + frames[n - 1]);
        if (late && running.load(std::memory_order_relaxed)) stalled.fetch_add(1, std::memory_order_relaxed);
        if (running.load(std::memory_order_relaxed)) {
            // What the graph ran without us is a hole of silence in its place. A wait of
            // the graph loses nothing here, but it is a miss of a cycle (a device of the
            // machine's heard it): the server's, or the program's where the graph waited
            // for its own thread (see Timeline::tell_wait); told by the captures alone,
            // apart from a cycle lost beside it (one late wake of ours may hold both).
            const std::uint64_t filled = next_place(clock).value_or(0);
            const std::uint64_t gap = skipped(first, clock);
            const std::uint64_t from = gap > 0 ? filled : pos;
            const bool waited =
                pos >= filled && timeline->waited(static_cast<std::int64_t>(from), static_cast<std::int64_t>(pos));
            // (Where the graph waited for the program itself, its own thread was late.)
            const auto miss = [&] {
                if (waited && timeline->waited_ours) stalled.fetch_add(1, std::memory_order_relaxed);
                else lost_cycle();
            };
            if (gap > 0) miss();
            if (waited) miss();
            // Woken twice for one cycle (a late wake of ours came as two), the second time
            // with audio for places it already filled: the places stay as they are, and that
            // audio is lost. Right after the graph waited for the program's own thread the
            // loss is that thread's too, not the server's.
            if (first < filled && total > 0) {
                if (timeline->waited_ours && timeline->just_after_wait(static_cast<std::int64_t>(pos), frames[n - 1]))
                    stalled.fetch_add(1, std::memory_order_relaxed);
                else lost_cycle();
            }
            if (gap > 0 && gap < 48000) ring->write_silence(gap, static_cast<std::int64_t>(filled));
            std::uint64_t at = first;
            for (int i = 0; i < n; ++i) {
                if (frames[i] == 0 || !src[i]) continue;
                const std::uint32_t over =
                    at < filled ? static_cast<std::uint32_t>(std::min<std::uint64_t>(filled - at, frames[i])) : 0;
                if (over == frames[i]) {
                    at += frames[i];
                    continue;
                }
                const std::size_t w = ring->write(
                    std::span<const float>(src[i] + std::size_t{over} * channels, std::size_t{frames[i] - over} * channels),
                    static_cast<std::int64_t>(at + over));
                if (w + over < frames[i]) {
                    // The program fell behind: the newest audio is left out.
                    overflow.fetch_add(frames[i] - over - w, std::memory_order_relaxed);
                    discontinuity.fetch_add(1, std::memory_order_relaxed);
                }
                at += frames[i];
            }
        }
        // A cycle the graph made longer than the audio it handed in (the first of a longer
        // quantum: the driver had filled it at the old one) leaves the rest of its places
        // without audio, as the driver's next position tells: silence there now, so the
        // chain's blocks reach the cycle's end in it and the playbacks find them in time.
        std::uint32_t cycle_frames_seen = frames[n - 1];
        if (io.load(std::memory_order_relaxed) && length > cycle_frames_seen) {
            if (running.load(std::memory_order_relaxed)) {
                lost_cycle();
                ring->write_silence(length - cycle_frames_seen, static_cast<std::int64_t>(pos + cycle_frames_seen));
            }
            cycle_frames_seen = length;
        }
        const bool ready = running.load(std::memory_order_relaxed) && ring->queued() >= period;
        seen(pos, clock, cycle_frames_seen);
        for (int i = 0; i < n; ++i) pw_stream_queue_buffer(s, got[i]);
        if (ready) hand_on_packets();
    }

    // What a playback's cycle left out, for the program's threads. Audio not there where
    // the server was late (`servers`: the driver ran the cycle behind its time, having stood
    // still with the server or the machine, or the graph had just waited for another node)
    // is the server's miss, not the program's.
    void count(const CycleTake& take, bool servers = false) {
        if (take.dry) (servers ? missed : dry).fetch_add(1, std::memory_order_relaxed);
        if (take.silent) silent.fetch_add(take.silent, std::memory_order_relaxed);
        if (take.late && ring->begun()) late.fetch_add(take.late, std::memory_order_relaxed);
    }

    void process_playback() {
        pw_buffer* b = pw_stream_dequeue_buffer(s);
        if (!b) return;
        spa_data& d = b->buffer->datas[0];
        if (!d.data || !d.chunk) {
            pw_stream_queue_buffer(s, b);
            return;
        }
        const std::uint32_t bpf = channels * sizeof(float);
        std::uint32_t frames = d.maxsize / bpf;
        std::uint64_t pos = 0;
        std::uint32_t clock = 0, length = 0;
        bool behind = false, stale = false;
        cycle(pos, clock, length, frames, nullptr, &behind, &stale);
        if (b->requested > 0)
            frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(b->requested));
        // Asked again in the cycle it was asked too little of (a triggered node, at the
        // first cycle of a longer quantum, is asked for the old one first): the rest of
        // the cycle, from where the first call left off.
        const bool same_cycle = have_prev && clock == prev_clock && pos == prev_pos;
        const std::uint32_t offset = same_cycle && length > prev_frames ? prev_frames : 0;
        // Never more than the cycle (at the first cycle of a shorter quantum a triggered
        // node is asked for the old one: the sink would play the rest over the cycles after
        // without running it, which then find its audio gone by).
        if (length > 0) frames = std::min(frames, length - offset);
        auto* out = static_cast<float*>(d.data);
        const std::span<float> span(out, std::size_t{frames} * channels);
        if (resumed.exchange(false, std::memory_order_acq_rel) | revived.exchange(false, std::memory_order_acq_rel)) {
            have_prev = false;
            ring->rebegin();
        }
        if (!running.load(std::memory_order_relaxed) || idle.load(std::memory_order_relaxed)) {
            std::fill(span.begin(), span.end(), 0.0f);
            if (idle.load(std::memory_order_relaxed) && ring->begun()) ring->restart();
            kept.store(0, std::memory_order_relaxed);
            replayable = false;
        } else if (offset > 0) {
            count(ring->play(static_cast<std::int64_t>(pos + offset) - static_cast<std::int64_t>(delay), span));
            replayable = false;
        } else if (replayable && same_cycle && frames == prev_frames) {
            // Woken again for the cycle it just played (a late wake of ours came as two):
            // the same audio again, whichever of the two the sink takes.
            std::copy_n(last_out.begin(), span.size(), span.begin());
        } else {
            const bool placed = ring->head_position().has_value();
            // The graph waited for the program's own thread (see Timeline::tell_wait): its
            // sink had nothing from it in time, the program's gap, told once a wait.
            const bool ours = ring->begun() && have_prev && clock == prev_clock && timeline->waited_ours &&
                              timeline->waited(static_cast<std::int64_t>(prev_pos), static_cast<std::int64_t>(pos));
            if (ours && timeline->waited_at != told_wait) {
                told_wait = timeline->waited_at;
                dry.fetch_add(1, std::memory_order_relaxed);
            }
            if (const std::uint64_t gap = skipped(pos, clock); gap > 0 && ring->begun()) {
                // Its wakes for the cycle it owed and for the driver's came as one after the
                // graph waited: its sink, after it, waited too, so it plays on from where it
                // was (the delay grows by the cycle and goes back a frame at a time), where it
                // has audio to play on from (none while its capture is away: the delay stays).
                // Any other cycle run without it was its sink's loss.
                if (placed && gap <= kNodeCycle * 4 &&
                    timeline->waited(static_cast<std::int64_t>(pos - gap), static_cast<std::int64_t>(pos))) {
                    if (ring->queued() > 0) delay += static_cast<std::uint32_t>(gap);
                } else if (!(follows && ran_behind) && !ours) {
                    // (A follower triggered so late that the driver had begun the next cycle
                    // ran once for both, and is not triggered again in that one: the cycle
                    // it skips now is the capture's lateness, told there as a late wake.)
                    missed.fetch_add(1, std::memory_order_relaxed);
                }
            }
            int slip = 0;
            if (placed) {
                // The least delay the graph's longest cycle needs (see least_delay); above it
                // what the program asks for, reached a frame at a time. A longer need (a
                // longer cycle) holds from this cycle on: the delay goes up by it at once,
                // what was played is not played again (a run of silence), and nothing runs
                // dry; a shorter one is given back a frame at a time.
                const bool measured = grain != 0;
                // (A follower whose device feeds the capture runs before it: see Followers.)
                const bool after_capture = follows && !followers().looped.load(std::memory_order_relaxed);
                const std::uint32_t was = least_delay(longest_cycle, grain, was_after_capture);
                follow_cycle(length > 0 ? length : frames);
                grain = std::gcd(grain, frames);
                const std::uint32_t least = least_delay(longest_cycle, grain, after_capture);
                was_after_capture = after_capture;
                const std::uint32_t target = least + extra.load(std::memory_order_relaxed);
                if (!ring->begun()) {
                    delay = target;
                    allowance = 0.0;
                } else if (measured && least > was) {
                    delay += least - was;
                }
                if (ring->begun() && delay != target) {
                    // 48 frames a second toward more, 12 toward less.
                    allowance += static_cast<double>(frames) * (delay < target ? 48.0 : 12.0) / 48000.0;
                    if (allowance >= 1.0) {
                        allowance -= 1.0;
                        slip = delay < target ? 1 : -1;
                    }
                }
            }
            const CycleTake take =
                ring->play(static_cast<std::int64_t>(pos) - static_cast<std::int64_t>(delay), span, slip);
            delay = static_cast<std::uint32_t>(static_cast<std::int64_t>(delay) + slip);
            // (Audio not there in the cycles right after a wait of the graph for another node
            // is that wait's miss, as is one in a cycle the driver runs behind its time or in
            // the few after it: a cycle of the capture's it ran once for two there, told as
            // the server's by the capture, leaves the blocks short for as long as the delay.)
            const bool after_wait =
                !timeline->waited_ours && timeline->just_after_wait(static_cast<std::int64_t>(pos), frames);
            if (stale) stale_at = static_cast<std::int64_t>(pos);
            const bool after_stale = Timeline::in_the_few_from(stale_at, static_cast<std::int64_t>(pos), frames);
            count(take, stale || after_wait || after_stale);
            kept.store(placed && ring->begun() ? delay : 0, std::memory_order_relaxed);
            replayable = span.size() <= last_out.size();
            if (replayable) std::copy(span.begin(), span.end(), last_out.begin());
            if (!data_woken.load(std::memory_order_relaxed)) wake();
        }
        seen(pos, clock, offset + frames);
        ran_behind = behind;
        d.chunk->offset = 0;
        d.chunk->stride = static_cast<std::int32_t>(bpf);
        d.chunk->size = frames * bpf;
        pw_stream_queue_buffer(s, b);
    }

    // The longest cycle the delay allows for: a longer one at once, and back down to the
    // longest of the last while once none so long came for that while (another client that
    // asked the graph for a longer cycle has gone).
    static constexpr std::uint64_t kCalm = 2 * 48000;
    void follow_cycle(std::uint32_t frames) {
        if (frames >= longest_cycle) {
            longest_cycle = frames;
            calm = 0;
            window_longest = 0;
            return;
        }
        window_longest = std::max(window_longest, frames);
        calm += frames;
        if (calm >= kCalm) {
            longest_cycle = std::max(window_longest, kNodeCycle);
            calm = 0;
            window_longest = 0;
        }
    }

    // The stream's own delay to its device (frames), where the graph told it. A device that
    // drives the graph takes a cycle's audio at the next cycle (a sink plays it then, a
    // source hands on what it took in during the cycle before): a cycle more than the
    // latency the graph tells. Read in the stream's own cycle, where its node is sure to
    // be there (the loop's thread destroys a node it makes anew, and the timing it keeps
    // with it), and published for the program's threads.
    std::atomic<bool> delay_known{false};
    std::atomic<std::int32_t> delay_frames{0};
    void publish_delay() {
        pw_time t{};
        if (pw_stream_get_time_n(s, &t, sizeof t) < 0 || t.rate.denom == 0 || t.now == 0) {
            delay_known.store(false, std::memory_order_relaxed);
            return;
        }
        double frames = static_cast<double>(t.delay) * 48000.0 * t.rate.num / t.rate.denom;
        if (drives.load(std::memory_order_relaxed)) frames += cycle_frames.load(std::memory_order_relaxed);
        delay_frames.store(static_cast<std::int32_t>(std::lround(std::clamp(frames, -1e6, 1e6))),
                           std::memory_order_relaxed);
        delay_known.store(true, std::memory_order_release);
    }
    std::optional<std::int32_t> device_delay() const {
        // Not known before the stream's first cycle (whether its device drives is not either).
        // Nor while it is away or its links are gone: it has no device then; nor while its
        // clock stands still (see watch_clock).
        if (away.load() || cycle_frames.load(std::memory_order_relaxed) == 0 ||
            !delay_known.load(std::memory_order_acquire) || unlinked.load(std::memory_order_relaxed) ||
            still_cycles.load(std::memory_order_relaxed) >= kStillUnknown)
            return std::nullopt;
        return delay_frames.load(std::memory_order_relaxed);
    }

    static void on_process(void* data) {
        auto* st = static_cast<GraphStream*>(data);
        if (st->capture)
            st->process_capture();
        else
            st->process_playback();
        if (!st->away.load(std::memory_order_relaxed)) st->publish_delay();
        st->pace_followers();
    }
    static void on_io_changed(void* data, std::uint32_t id, void* area, std::uint32_t) {
        if (id == SPA_IO_Position) static_cast<GraphStream*>(data)->io.store(static_cast<spa_io_position*>(area));
    }
    static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* st = static_cast<GraphStream*>(data);
        const auto g = st->current_graph();
        if (st->dropping.load()) return;
        if (st->follows) st->set_live(state == PW_STREAM_STATE_STREAMING ? st->s : nullptr);
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
            st->go_away();
            g->revive_soon();
        }
        pw_thread_loop_signal(g->loop, false);
    }
    static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
        auto* st = static_cast<GraphStream*>(data);
        if (id == SPA_PARAM_Format && param) st->formatted = true;
        pw_thread_loop_signal(st->current_graph()->loop, false);
    }
};

const pw_stream_events GraphStream::kEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .state_changed = GraphStream::on_state_changed,
    .io_changed = GraphStream::on_io_changed,
    .param_changed = GraphStream::on_param_changed,
    .process = GraphStream::on_process,
};

class GraphRender final : public RenderService {
public:
    explicit GraphRender(std::shared_ptr<GraphStream> s)
        : s_(std::move(s)), scratch_(s_->ring->capacity() * s_->channels * sizeof(float)) {}
    AudioResult<std::span<std::byte>> get_buffer(std::uint32_t frames) override {
        if (s_->invalid.load()) return lost_as(s_->lost_why.load());
        if (frames > s_->ring->room())
            return audio_fail(audio_code::BufferTooLarge, "The requested buffer is larger than the free space");
        got_ = frames;
        return std::span<std::byte>(scratch_.data(), std::size_t{frames} * s_->channels * sizeof(float));
    }
    AudioStatus release_buffer(std::uint32_t frames, std::uint32_t flags) override {
        if (s_->invalid.load()) return lost_as(s_->lost_why.load());
        if (frames > got_) return audio_fail(audio_code::InvalidSize, "Released more frames than were taken");
        const std::size_t n = std::size_t{frames} * s_->channels;
        if (flags & packet_flags::Silent) std::memset(scratch_.data(), 0, n * sizeof(float));
        if (!placed_by_caller_) place_as_it_comes();
        s_->ring->write(std::span<const float>(reinterpret_cast<const float*>(scratch_.data()), n), place_);
        if (place_) *place_ += frames;
        got_ = 0;
        return {};
    }
    bool wants_data_wakes() const override { return true; }
    void wake_on_requests(bool on) override { s_->data_woken.store(!on, std::memory_order_relaxed); }
    std::optional<std::uint64_t> underflows() const override { return s_->dry.load(std::memory_order_relaxed); }
    bool one_clock_with_capture() const override { return true; }
    // An idle stream's node stands still in the graph (nothing is asked of it) until the
    // audio comes back, which begins anew at its place.
    void set_idle(bool idle) override {
        if (s_->idle.exchange(idle, std::memory_order_acq_rel) == idle) return;
        if (!idle) s_->resumed.store(true, std::memory_order_release);
        if (!s_->invalid.load())
            s_->with_stream([&](pw_stream* s) {
                if (!s_->paused) pw_stream_set_active(s, !idle);
            });
    }
    std::optional<std::int32_t> device_latency() const override { return s_->device_delay(); }
    bool keeps_places() const override { return true; }
    std::optional<std::uint32_t> cycle_frames() const override {
        const auto c = s_->cycle_frames.load(std::memory_order_relaxed);
        return c ? c : kNodeCycle;
    }
    void place_next(std::int64_t position) override {
        placed_by_caller_ = true;
        place_ = position;
    }
    void set_extra_delay(std::uint32_t frames) override { s_->extra.store(frames, std::memory_order_relaxed); }
    std::optional<std::uint32_t> kept_delay() const override {
        const auto k = s_->kept.load(std::memory_order_relaxed);
        return k ? std::optional(k) : std::nullopt;
    }
    PlaceGaps place_gaps() const override {
        return PlaceGaps{s_->dry.load(std::memory_order_relaxed), s_->silent.load(std::memory_order_relaxed),
                         s_->late.load(std::memory_order_relaxed), s_->missed.load(std::memory_order_relaxed)};
    }

private:
    // A writer that gives no places is placed as its frames come: from the cycle after the
    // one that ran last, on in order while it keeps up, and anew from there once what it
    // writes would be played too late (it stopped a while), so the delay stays the one kept.
    void place_as_it_comes() {
        const std::int64_t next = s_->next_cycle.load(std::memory_order_acquire);
        if (next < 0) return;  // no cycle yet: played in order as the first comes
        // Before the audio began the delay is at least its least.
        const auto cycle = s_->cycle_frames.load(std::memory_order_relaxed);
        const auto delay =
            static_cast<std::int64_t>(std::max(s_->kept.load(std::memory_order_relaxed), least_delay(cycle, cycle)));
        if (!place_ || *place_ + delay < next) place_ = next;
    }

    std::shared_ptr<GraphStream> s_;
    std::vector<std::byte> scratch_;
    std::uint32_t got_ = 0;
    std::optional<std::int64_t> place_;
    bool placed_by_caller_ = false;
};

class GraphCapture final : public CaptureService {
public:
    explicit GraphCapture(std::shared_ptr<GraphStream> s)
        : s_(std::move(s)), packet_(std::size_t{s_->period} * s_->channels) {}
    bool event_on_loss() const override { return true; }
    bool awaiting_server() const override { return s_->held.load(std::memory_order_relaxed) && !s_->invalid.load(); }
    std::optional<std::int32_t> device_latency() const override { return s_->device_delay(); }
    AudioResult<std::uint32_t> next_packet_size() override {
        if (s_->invalid.load()) return lost_as(s_->lost_why.load());
        if (held_) return held_;
        const std::size_t run = s_->ring->until_jump();
        if (run >= s_->period) return s_->period;
        // A run cut short by a jump goes whole once it is all there.
        return run > 0 && run < s_->ring->queued() ? static_cast<std::uint32_t>(run) : 0u;
    }
    AudioResult<CapturePacket> get_buffer() override {
        if (s_->invalid.load()) return lost_as(s_->lost_why.load());
        if (!held_) {
            const auto at = s_->ring->head_position();
            const std::size_t n =
                s_->ring->read(std::span<float>(packet_.data(), std::size_t{s_->period} * s_->channels));
            if (n == 0) return audio_fail(0x08890001, "The capture buffer is empty");
            held_ = static_cast<std::uint32_t>(n);
            breaks_ = s_->discontinuity.exchange(0);
            late_ = s_->stalled.exchange(0);
            flags_ = breaks_ > 0 ? packet_flags::DataDiscontinuity : 0u;
            pos_ = at ? static_cast<std::uint64_t>(*at) : counted_;
            counted_ = pos_ + held_;
        }
        return CapturePacket{std::as_bytes(std::span<const float>(packet_.data(), std::size_t{held_} * s_->channels)),
                             held_, flags_, pos_, breaks_, late_};
    }
    AudioStatus release_buffer(std::uint32_t frames) override { return release_held_packet(held_, frames); }
    // The reader runs in the capture node's own cycle. It touches rings only, never a node:
    // a node the loop's thread makes anew is destroyed between cycles (the library waits
    // for the data thread), and what the program's threads read of one is published here.
    bool run_in_cycle(void (*fn)(void*), void* ctx) override {
        s_->set_reader(fn, ctx);
        return true;
    }
    std::uint32_t held() const { return held_; }

private:
    std::shared_ptr<GraphStream> s_;
    std::vector<float> packet_;
    std::uint32_t held_ = 0;
    std::uint32_t flags_ = 0;
    std::uint32_t breaks_ = 0;
    std::uint32_t late_ = 0;
    std::uint64_t pos_ = 0;
    std::uint64_t counted_ = 0;
};

class GraphClient final : public ServerClient {
public:
    GraphClient(std::shared_ptr<Graph> graph, Flow flow, std::string device,
                std::function<AudioResult<DeviceShape>()> describe, bool low_latency)
        : ServerClient(flow, low_latency),
          graph_(std::move(graph)),
          device_(std::move(device)),
          describe_(std::move(describe)) {}

    AudioResult<std::uint32_t> buffer_size() override {
        if (!stream_) return not_initialised();
        return static_cast<std::uint32_t>(buffer_frames_);
    }
    AudioResult<std::uint32_t> current_padding() override {
        if (!stream_) return not_initialised();
        if (stream_->invalid.load()) return lost_as(stream_->lost_why.load());
        return static_cast<std::uint32_t>(stream_->ring->queued()) + (capture_ ? capture_->held() : 0u);
    }
    AudioStatus set_event_handle(std::shared_ptr<AudioEvent> event) override {
        if (!stream_) return not_initialised();
        if (!event) return audio_fail(audio_code::InvalidArg, "The parameter is incorrect");
        std::lock_guard l(stream_->gm);
        stream_->events.push_back(event);
        stream_->event.store(event.get(), std::memory_order_release);
        return {};
    }
    AudioStatus start() override {
        if (!stream_) return not_initialised();
        if (stream_->invalid.load()) return lost_as(stream_->lost_why.load());
        if (stream_->running.load()) return audio_fail(audio_code::NotStopped, "The stream is already running");
        if ((flags_ & stream_flags::EventCallback) && !stream_->event.load())
            return audio_fail(audio_code::EventHandleNotSet, "No event handle was set");
        stream_->running.store(true);
        if (!stream_->capture) stream_->wake();
        return {};
    }
    AudioStatus stop() override {
        if (!stream_) return not_initialised();
        stream_->running.store(false);
        return {};
    }
    AudioResult<std::shared_ptr<RenderService>> render_service() override {
        if (!stream_) return not_initialised();
        if (stream_->capture)
            return audio_fail(audio_code::WrongEndpointType, "A render service needs a render stream");
        return std::static_pointer_cast<RenderService>(std::make_shared<GraphRender>(stream_));
    }
    AudioResult<std::shared_ptr<CaptureService>> capture_service() override {
        if (!stream_) return not_initialised();
        if (!stream_->capture)
            return audio_fail(audio_code::WrongEndpointType, "A capture service needs a capture stream");
        if (!capture_) capture_ = std::make_shared<GraphCapture>(stream_);
        return std::static_pointer_cast<CaptureService>(capture_);
    }

protected:
    AudioResult<ServerDevice> describe() override {
        if (stream_ && stream_->invalid.load()) return lost_as(stream_->lost_why.load());
        if (!graph_alive(*graph_)) return invalidated();
        auto d = describe_();
        if (!d) return std::unexpected(d.error());
        return ServerDevice{d->rate, d->channels, d->mask};
    }
    bool opened() const override { return stream_ != nullptr; }
    bool lost() const override { return stream_ && stream_->invalid.load(); }

    AudioStatus open(const StreamPlan& plan) override {
        constexpr auto kLinkWait = std::chrono::milliseconds(3000);
        auto st = std::make_shared<GraphStream>();
        st->timeline = graph_->timeline;
        st->capture = plan.capture;
        st->channels = plan.format.channels;
        st->period = std::max<std::uint32_t>(plan.period, 1);
        // A capture holds a few packets; a playback its buffer, and at least the longest
        // delay it may keep with room for blocks on their way.
        const std::size_t frames = plan.capture ? std::max<std::size_t>(plan.buffer, 8 * st->period)
                                                : std::max<std::size_t>(plan.buffer, 48000);
        st->ring = std::make_unique<PlacedRing>(frames, st->channels);
        if (!plan.capture && (plan.flags & stream_flags::FollowCapture)) st->follows = st->take_follower_slot();
        if (!plan.capture) st->last_out.assign(PlacedRing::kLongestCycle * st->channels, 0.0f);
        buffer_frames_ = plan.capture ? frames : plan.buffer;

        Graph::Lock l(*graph_);
        if (!graph_alive(*graph_)) return invalidated();
        // A device the PulseAudio server just listed may not have reached this connection's
        // registry yet: what the server said before now is heard before it is taken for gone.
        if (!graph_->node_id(device_)) graph_->roundtrip(kLinkWait);
        // A sink's monitor listed as a capture endpoint is the sink's node, recorded.
        std::string node = device_;
        bool of_sink = plan.loopback;
        constexpr std::string_view kMonitor = ".monitor";
        if (plan.capture && !plan.loopback && !graph_->node_id(node) && node.ends_with(kMonitor)) {
            node.resize(node.size() - kMonitor.size());
            of_sink = true;
        }
        const auto target = graph_->node_id(node);
        if (!target) return invalidated();
        st->target = *target;
        st->node_name = node;
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, plan.capture ? "Capture" : "Playback", PW_KEY_MEDIA_ROLE,
            plan.capture ? "Communication" : "Music", PW_KEY_TARGET_OBJECT, node.c_str(), PW_KEY_NODE_DONT_RECONNECT,
            "true", PW_KEY_NODE_GROUP, graph_->group.c_str(), PW_KEY_NODE_NAME,
            plan.loopback  ? "brannock.loopback"
            : plan.capture ? "brannock.capture"
                           : "brannock.playback",
            nullptr);
        pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", kNodeCycle, 48000u);
        // The program the node is, as a PulseAudio client's stream tells it: lists of other
        // programs' streams know it by these.
        pw_properties_set(props, PW_KEY_APP_NAME, graph_->app_name.c_str());
        pw_properties_set(props, PW_KEY_APP_ICON_NAME, "audio-input-microphone");
        pw_properties_setf(props, PW_KEY_APP_PROCESS_ID, "%d", static_cast<int>(::getpid()));
        pw_properties_set(props, PW_KEY_APP_PROCESS_BINARY, program_invocation_short_name);
        // A mix of channels into fewer keeps the level (the average, as PulseAudio mixes),
        // not the power.
        pw_properties_set(props, "channelmix.normalize", "true");
        // Processed every cycle, also while the graph takes in a new node or link: without
        // it the server leaves the node out of a cycle or two whenever another program starts
        // or stops a stream on a device of the group (a recorder of the virtual mic), each a
        // gap in the voice.
        pw_properties_set(props, PW_KEY_NODE_ALWAYS_PROCESS, "true");
        if (of_sink) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
        st->props = props;
        st->stream_name = plan.loopback ? "Loopback" : plan.capture ? "Capture" : "Playback";
        st->info = raw_info(plan.format);
        if (!st->connect_on(graph_)) return audio_fail(audio_code::Fail, "The stream could not be created");
        graph_->add_watcher(st);
        // Linked once its format is set; a device that went meanwhile, or never links, is lost,
        // and the failure says which.
        if (!graph_->wait_until([&] { return st->formatted || st->invalid.load(); }, kLinkWait) || st->invalid.load()) {
            if (st->invalid.load()) return lost_as(st->lost_why.load());
            if (!graph_alive(*graph_) || graph_->node_id(node) != target) return invalidated();
            return lost_as(graph_->session_running.load() ? Lost::NotLinked : Lost::NoSessionManager);
        }
        stream_ = st;
        flags_ = plan.flags;
        return {};
    }

private:
    std::shared_ptr<Graph> graph_;
    std::string device_;
    std::function<AudioResult<DeviceShape>()> describe_;
    std::uint32_t flags_ = 0;
    std::size_t buffer_frames_ = 0;
    std::shared_ptr<GraphStream> stream_;
    std::shared_ptr<GraphCapture> capture_;
};

}  // namespace

void run_followers(Graph& g) {
    auto& f = followers();
    f.busy.fetch_add(1);
    for (auto& slot : f.slots) {
        GraphStream* st = slot.load();
        if (!st || st->idle.load(std::memory_order_relaxed)) continue;
        pw_stream* n = st->live.load();
        if (!n || st->live_graph.load() != &g) continue;
        // Once a cycle: a node done twice would count twice toward its peers' cycle.
        if (const spa_io_position* p = st->io.load(std::memory_order_acquire)) {
            if (st->triggered_clock == p->clock.id && st->triggered_at == p->clock.position) continue;
            st->triggered_clock = p->clock.id;
            st->triggered_at = p->clock.position;
        }
        pw_stream_trigger_process(n);
    }
    f.busy.fetch_sub(1);
}

void watch_rang(Graph& g) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    Timeline& t = *g.timeline;
    t.watch_rang = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    t.watch_late = t.watch_rang - t.watch_due;
}

std::unique_ptr<AudioClient> make_graph_client(std::shared_ptr<Graph> graph, Flow flow, std::string device,
                                               std::function<AudioResult<DeviceShape>()> describe, bool low_latency) {
    return std::make_unique<GraphClient>(std::move(graph), flow, std::move(device), std::move(describe), low_latency);
}

}  // namespace bnk::platform::pipewire

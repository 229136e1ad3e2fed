/*
 * Drains the raw and processed microphone rings in step on one thread and hands each block pair to
 * the meter bank, the captures, the karaoke ring, the analysis, the take tap and the hooks. A
 * timed tick turns what the analysis has gathered into a record for the emitter. The captures and
 * the karaoke ring are process-wide; each has a mutex and an atomic flag beside it, so that the
 * block path skips the lock while there is nothing to feed. A capture is registered, filled here
 * block by block, then taken or cancelled by its id.
 */
#include "engine/metering/analysis.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>

#include "engine/ab.hpp"
#include "engine/metering/meter_events.hpp"
#include "engine/metering/metering.hpp"

namespace bnk::engine {

namespace {

// The flag changes only under the mutex, along with the list, and is true while the list has an
// entry. Ids count up from 1 and are not reused, so a stale id finds nothing.
struct CaptureList {
    std::mutex m;
    std::vector<CaptureTap> captures;
    std::uint64_t next_id = 1;
    std::atomic<bool> flag{false};
};
CaptureList& captures() {
    static CaptureList list;
    return list;
}

struct KaraokeFeed {
    std::mutex m;
    rt::SampleWriter ring;
    std::atomic<bool> flag{false};
};
KaraokeFeed& karaoke() {
    static KaraokeFeed feed;
    return feed;
}

// A tap takes only what it still lacks: with 100 samples to go it copies the first 100 of a
// 480-sample block. A full tap stays listed, untouched, until it is taken or cancelled.
void feed_captures(std::uint8_t source, std::span<const float> block) {
    auto& list = captures();
    std::lock_guard g(list.m);
    for (auto& c : list.captures) {
        if (c.source != source || c.samples.size() >= c.wanted) continue;
        const std::size_t n = std::min(c.wanted - c.samples.size(), block.size());
        c.samples.insert(c.samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

}  // namespace

std::uint64_t register_capture_tap(std::uint8_t source, float seconds) {
    const float s = std::clamp(seconds, 0.5f, 60.0f);
    CaptureTap c;
    c.source = source;
    c.wanted = static_cast<std::size_t>(s * 48000.0f);
    // Reserved before the lock is taken: 60 seconds are 2,880,000 floats, and the filling thread
    // must not wait for that allocation.
    c.samples.reserve(c.wanted);
    auto& list = captures();
    std::lock_guard g(list.m);
    c.id = list.next_id++;
    const auto id = c.id;
    list.captures.push_back(std::move(c));
    list.flag.store(true);
    return id;
}

std::optional<std::vector<float>> take_capture_tap(std::uint64_t id) {
    auto& list = captures();
    std::lock_guard g(list.m);
    auto it = std::find_if(list.captures.begin(), list.captures.end(), [&](const auto& c) { return c.id == id; });
    if (it == list.captures.end() || it->samples.size() < it->wanted) return std::nullopt;
    // The samples move out before the erase, which destroys the entry and invalidates the
    // iterator.
    auto out = std::move(it->samples);
    list.captures.erase(it);
    if (list.captures.empty()) list.flag.store(false);
    return out;
}

void cancel_capture_tap(std::uint64_t id) {
    auto& list = captures();
    std::lock_guard g(list.m);
    std::erase_if(list.captures, [&](const auto& c) { return c.id == id; });
    if (list.captures.empty()) list.flag.store(false);
}

void fill_capture_taps(std::span<const float> raw, std::span<const float> processed) {
    if (!captures().flag.load()) return;
    feed_captures(0, raw);
    feed_captures(1, processed);
}

float capture_tap_fill(std::uint64_t id) {
    auto& list = captures();
    std::lock_guard g(list.m);
    for (const auto& c : list.captures)
        if (c.id == id) return static_cast<float>(c.samples.size()) / static_cast<float>(std::max<std::size_t>(c.wanted, 1));
    return 0.0f;
}

void set_karaoke_mic_feed(rt::SampleWriter ring) {
    auto& k = karaoke();
    std::lock_guard g(k.m);
    // Read before the move, since afterwards the parameter no longer tells whether a ring was
    // given.
    const bool on = static_cast<bool>(ring);
    k.ring = std::move(ring);
    k.flag.store(on);
}

void feed_karaoke_mic(std::span<const float> block) {
    auto& kar = karaoke();
    if (!kar.flag.load()) return;
    // The flag was read without the lock, so the ring may have been removed since; it is tested
    // again below, under the lock.
    std::lock_guard g(kar.m);
    if (kar.ring && kar.ring.free_space() >= block.size()) kar.ring.push(block);
}

void run_analysis_thread(AnalysisArgs args) {
    auto& clock = args.clock ? *args.clock : platform::clock();
    auto& stop = *args.fault.stop;
    auto& bank = MeterBank::instance();
    auto analysis = std::make_unique<MeterAnalysis>();
    std::array<float, ENGINE_BLOCK_FRAMES> raw{}, processed{};
    std::mutex m;
    std::condition_variable cv;
    auto last_tick = clock.steady_now();
    const AnalysisHooks* hooks = args.hooks.get();
    auto& caps = captures();

    auto tick_period = [] { return SLOW_METERS.load() ? std::chrono::milliseconds(250) : std::chrono::milliseconds(50); };
    auto tick_if_due = [&] {
        const auto now = clock.steady_now();
        if (now - last_tick < tick_period()) return;
        // Counted from now rather than from when the tick was due, so a late thread sends one
        // record and not a burst to catch up.
        last_tick = now;
        args.meters.update();
        const std::uint64_t xruns = args.fault.dropouts ? args.fault.dropouts->load() : 0;
        const Meters& record = analysis->tick(args.meters.front(), xruns, bank.read_row(MeterPoint::MicOut));
        if (args.emitter) args.emitter->deliver(record);
        if (hooks && hooks->on_tick) hooks->on_tick(args.meters.front(), xruns);
    };

    while (!stop.load()) {
        // 1. Blocks leave their rings only in pairs; a tick's worth comes at each wake.
        const std::size_t tick_blocks = static_cast<std::size_t>(tick_period() / std::chrono::milliseconds(10)) + 2;
        // At the 50 ms period the limit is 5 + 2 = 7 blocks, so the tick is checked from the
        // eighth block of one drain onwards; at 250 ms the limit is 27. An ordinary wake stays
        // below it and ticks once, after the drain.
        std::size_t taken = 0;
        while (args.raw.size() >= raw.size() && args.processed.size() >= processed.size()) {
            args.raw.pop(raw);
            args.processed.pop(processed);
            bank.push_pair(MeterPoint::MicRaw, raw, MeterPoint::MicOut, processed);
            // Read once for the pair, so both halves go by the same answer.
            const bool capturing = caps.flag.load();
            if (capturing) feed_captures(0, raw);
            feed_karaoke_mic(raw);
            if (capturing) feed_captures(1, processed);
            analysis->push_blocks(raw, processed);
            if (args.ab) append_take_block(*args.ab, raw, processed);
            if (hooks && hooks->on_block) hooks->on_block(raw, processed);
            // A backlog (the thread fell behind) does not hold the records back.
            if (++taken > tick_blocks) tick_if_due();
        }
        // 2. The tick.
        tick_if_due();
        // 3. A sleep until the next tick is due: the blocks wait in their rings (they hold
        // seconds) and are measured in one go before it, each wake a few blocks fewer. The
        // karaoke scorer takes the microphone as it comes: for it, two blocks at most. The
        // stop wakes it.
        std::unique_lock lk(m);
        auto until = last_tick + tick_period();
        if (karaoke().flag.load()) until = std::min(until, clock.steady_now() + std::chrono::milliseconds(20));
        clock.wait_until(lk, cv, until, [&] { return stop.load(); });
    }

    // The run's failure, once: the slot is emptied under its lock, which is released
    // before delivery takes the engine lock. Without an emitter the slot keeps it.
    std::optional<std::string> failure;
    if (args.emitter && args.fault.error) {
        std::lock_guard g(args.fault.error->m);
        failure = std::exchange(args.fault.error->text, std::nullopt);
    }
    if (failure && args.emitter) args.emitter->deliver_failure(*failure);
}

}  // namespace bnk::engine

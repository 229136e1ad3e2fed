/*
 * Keeps the co-host captures, strips and delays in step with the settings and the state of the
 * chain. sync_cohosts copies settings and latencies under the engine's lock, and
 * CohostRuntime::reconcile then opens or closes slots, lines the mics up and writes the block for
 * the audio loop; notices and events go out once the locks are released. open_cohost_link creates
 * the channels before an engine start and close_cohost_link takes them down. A monitor thread
 * repeats the reconcile every second, publishes meters, and sleeps while there is nothing to
 * watch.
 */
#include "engine/cohost/mod.hpp"
#include "engine/cohost/wake.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <cstdint>
#include <condition_variable>

#include "platform/devices.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/aec.hpp"
#include "engine/metering/analysis.hpp"
#include "engine/cohost/automix.hpp"
#include "engine/cohost/params.hpp"
#include "engine/engine.hpp"
#include "engine/status.hpp"
#include "json/writer.hpp"
#include "platform/platform.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"
#include "engine/dsp/aec.hpp"
#include "engine/dsp/limiter.hpp"

namespace bnk::engine::cohost {
namespace {

constexpr std::size_t kCommandSlots = 8;
constexpr std::size_t kReturnSlots = 16;

// 720 samples are 15 ms.
float ms(double samples) { return static_cast<float>(samples * 1000.0 / 48000.0); }

std::string state_text(const CohostSlot& s) { return s.state.empty() ? "off" : s.state; }

// The settings may list fewer mics than there are slots; null stands for a slot without an entry.
const CohostMic* mic_at(const CohostSettings& s, std::size_t i) { return i < s.mics.size() ? &s.mics[i] : nullptr; }

std::string guest_name(const CohostMic* m, std::size_t i) {
    return m && !m->name.empty() ? m->name : fmt::format("Guest {}", i + 1);
}

}  // namespace

// Builds every channel once and splits it: the link keeps the control side's ends, CohostLoopEnds
// goes to the audio loop, and both hold the same meters.
std::pair<CohostLink, CohostLoopEnds> make_cohost_link() {
    auto block = rt::make_triple_buffer<CohostBlock>();
    auto commands = rt::make_spsc_ring<CohostCommand>(kCommandSlots);
    auto returns = rt::make_spsc_ring<CohostStrip*>(kReturnSlots);
    auto tap = rt::make_spsc_ring<AlignmentTap>(kTapRingSlots);
    auto check = rt::make_spsc_ring<CohostCheckItem>(kCheckRingSlots);
    auto meters = std::make_shared<CohostMeters>();
    CohostLink link{std::move(block.writer), std::move(commands.producer), std::move(returns.consumer), meters,
                    std::move(tap.consumer), std::make_shared<CohostCheckReader>(std::move(check.consumer))};
    CohostLoopEnds ends{std::move(block.reader), std::move(commands.consumer), std::move(returns.producer), meters,
                        std::move(tap.producer)};
    ends.check = std::move(check.producer);
    return {std::move(link), std::move(ends)};
}

// Frees a strip whose ownership went through the command ring as a raw pointer and came back
// through the returns ring.
void release_strip(CohostStrip* strip) { delete strip; }

nlohmann::json cohost_status_to_value(const CohostStatus& s) {
    using nlohmann::json;
    auto opt_num = [](const std::optional<float>& v) { return v ? json(*v) : json(nullptr); };
    json mics = json::array();
    for (const auto& m : s.mics) {
        mics.push_back(json{{"index", m.index},
                            {"name", m.name},
                            {"device", m.device ? json(*m.device) : json(nullptr)},
                            {"state", m.state},
                            {"message", m.message ? json(*m.message) : json(nullptr)},
                            {"muted", m.muted},
                            {"driftPpm", m.driftPpm},
                            {"fillMs", m.fillMs},
                            {"targetMs", m.targetMs},
                            {"underruns", m.underruns},
                            {"overflows", m.overflows},
                            {"latencyMs", m.latencyMs},
                            {"alignMs", m.alignMs},
                            {"measured", m.measured},
                            {"deviceOffsetMs", opt_num(m.deviceOffsetMs)},
                            {"acousticMs", opt_num(m.acousticMs)}});
    }
    return json{{"enabled", s.enabled},   {"active", s.active}, {"hostName", s.hostName},
                {"addedLatencyMs", s.addedLatencyMs}, {"align", s.align}, {"automix", s.automix},
                {"mics", std::move(mics)}, {"costUs", s.costUs}, {"note", s.note}};
}

CohostRuntime::~CohostRuntime() { stop_all(); }

std::array<bool, kGuests> CohostRuntime::running_slots() const {
    std::array<bool, kGuests> r{};
    for (std::size_t i = 0; i < kGuests; ++i) r[i] = slots[i].state == "running";
    return r;
}

// Tells sync_cohosts whether the next reconcile could open a device, so the device list is fetched
// only then. It mirrors the slot conditions in reconcile; if they drift apart, a slot waits for a
// list that nobody fetches.
bool CohostRuntime::needs_device_list(const CohostSettings& s, bool running) const {
    if (!link || !running || !s.enabled) return false;
    const auto now = clock_->steady_now();
    for (std::size_t i = 0; i < kGuests; ++i) {
        const CohostMic* m = mic_at(s, i);
        if (!m || !m->enabled || !m->device) continue;
        const CohostSlot& sl = slots[i];
        // An idle slot counts once its retry time has passed, or at once when it has none.
        if (!sl.active && (!sl.retry_at || *sl.retry_at <= now)) return true;
        if (sl.active && sl.running_device != m->device) return true;
    }
    return false;
}

// Closes each active slot in the order the reconcile uses: the null strip is posted first, then
// the capture is stopped and joined.
void CohostRuntime::stop_all() {
    for (std::size_t i = 0; i < kGuests; ++i) {
        CohostSlot& sl = slots[i];
        if (!sl.active) continue;
        if (link && link->commands.free_space() > 0) (void)link->commands.try_push(CohostCommand{nullptr, i});
        if (sl.capture) sl.capture->stop();
        sl.capture.reset();
        sl.active = false;
        sl.running_device.reset();
    }
}

// Brings slots, delays, block and status to what the input asks for. It is built to be repeated: a
// slot that already matches is left alone, and a failed one notes when to try again. The caller
// holds the cohost lock.
ReconcileOutcome CohostRuntime::reconcile(const ReconcileInput& in) {
    ReconcileOutcome out;
    const auto now = clock_->steady_now();
    const CohostSettings& s = in.settings;
    // 1. Strips the audio thread is done with.
    if (link) {
        // Finished strips are deleted on this side, which keeps freeing memory off the audio
        // thread.
        CohostStrip* back = nullptr;
        while (link->returns.try_pop(back)) release_strip(back);
    }
    // 2. Slots.
    for (std::size_t i = 0; i < kGuests; ++i) {
        CohostSlot& sl = slots[i];
        const CohostMic* m = mic_at(s, i);
        const bool mic_on = m && m->enabled;
        // The link has to exist too: co-hosts enabled while the chain runs wait for a restart.
        const bool wanted = s.enabled && mic_on && m->device && in.running && link.has_value();
        const std::string name = guest_name(m, i);
        if (sl.active) {
            const bool ended = !sl.capture || sl.capture->ended();
            // Same device and still capturing, so the slot goes on without a gap.
            if (wanted && sl.running_device == m->device && !ended) continue;
            // Posted before the capture stops, so the audio loop can drop the strip whose FIFO is
            // about to dry up.
            if (link && link->commands.free_space() > 0) (void)link->commands.try_push(CohostCommand{nullptr, i});
            // Read now, because the capture that owns the error slot is destroyed two steps later.
            const std::optional<std::string> err = sl.capture ? sl.capture->error() : std::nullopt;
            if (sl.capture) sl.capture->stop();
            sl.capture.reset();
            sl.active = false;
            const std::string device = sl.running_device.value_or("");
            // The probes measured the old device's offset, so they are worthless for another one.
            // When the same device returns they are kept.
            if (!m || m->device != sl.running_device) {
                sl.probes.clear();
            } else if (wanted && ended) {
                sl.state = "paused";
                sl.message = fmt::format(
                    "\"{}\" stopped (unplugged?). This strip is paused until it is back; the others keep going.", device);
                // The retry lies ahead of now, so this pass goes on to skip the slot and a later
                // one reopens it.
                sl.retry_at = now + std::chrono::seconds(2);
                out.notices.push_back(
                    {fmt::format("{}'s mic \"{}\" stopped delivering audio (unplugged?). Its strip is paused until it is "
                                 "back; the other mics keep going.{}",
                                 name, device, err ? fmt::format(" ({})", *err) : std::string{}),
                     false});
            }
            sl.running_device.reset();
        }
        if (!wanted) {
            // The reasons run from the user's own choice to the state of the chain, so the message
            // names the first thing to change.
            if (!s.enabled || !mic_on) {
                sl.state = "off";
                sl.message.reset();
            } else if (!m->device) {
                sl.state = "off";
                sl.message = "Pick a device for this mic.";
            } else if (!in.running) {
                sl.state = "waiting";
                sl.message = "Starts with the chain.";
            } else {
                sl.state = "waiting";
                sl.message = "Restart the chain to add co-hosts.";
            }
            // Without a retry time, the slot is tried at once when it is wanted again.
            sl.retry_at.reset();
            continue;
        }
        if (sl.active) continue;
        if (sl.retry_at && now < *sl.retry_at) continue;
        // Without a list nothing can be said about the device, so the state stays as it is until a
        // later pass.
        if (!in.devices) continue;
        const std::string& device = *m->device;
        if (std::find(in.devices->begin(), in.devices->end(), device) == in.devices->end()) {
            // "paused" must survive failed retries: it keeps the explanation on screen and is what
            // triggers the "is back" notice later.
            if (sl.state != "paused") {
                sl.state = "missing";
                sl.message = fmt::format("\"{}\" is not connected. This strip starts when it is.", device);
            }
            sl.retry_at = now + std::chrono::seconds(2);
            continue;
        }
        auto fifo = CaptureFifo::make();
        // Waits for the thread's start report, which can take up to 3 s.
        auto cap = spawn_cohost_thread(*audio_, fmt::format("bnk-cohost-{}", i + 1), device, std::move(fifo.producer));
        if (!cap) {
            if (sl.state != "paused") {
                sl.state = "error";
                sl.message = fmt::format("Could not open \"{}\": {}", device, cap.error());
            }
            sl.retry_at = now + std::chrono::seconds(4);
            continue;
        }
        // Built complete, with FIFO and packet clock attached, before the audio loop can see it.
        auto strip = std::make_unique<CohostStrip>(strip_dsp_params(*m));
        strip->fifo = std::move(fifo.consumer);
        strip->clock = (*cap)->packet_clock();
        // The unique_ptr lets go only after a successful push, when the ring's reader becomes
        // responsible for the strip. With the ring full, strip and capture are both undone and the
        // slot tries again in 2 s.
        if (!link->commands.try_push(CohostCommand{strip.get(), i})) {
            strip.reset();
            (*cap)->stop();
            sl.retry_at = now + std::chrono::seconds(2);
            continue;
        }
        (void)strip.release();
        if (sl.state == "paused")
            out.notices.push_back(
                {fmt::format("{}'s mic \"{}\" is back; its strip is running again.", name, device), true});
        log::info(kCohostLog, "cohost: {} on \"{}\"", name, device);
        sl.capture = std::move(*cap);
        sl.running_device = device;
        sl.state = "running";
        sl.message.reset();
        sl.retry_at.reset();
        // Set last, once capture and strip are both in place; the delays below count active slots
        // only.
        sl.active = true;
    }
    // 3. Delays.
    const CohostMeters* meters = link ? link->meters.get() : nullptr;
    std::array<std::int64_t, kGuests> P{};
    std::array<std::uint32_t, kGuests> T{};
    std::array<std::uint32_t, kGuests> L{};
    for (std::size_t i = 0; i < kGuests; ++i) {
        const CohostMic* m = mic_at(s, i);
        const std::uint32_t reported = meters ? meters->guests[i].target.get() : 0;
        // 720 is the drift corrector's initial target, used until the audio loop has reported one.
        T[i] = reported ? reported : 720;
        const std::int64_t O = slots[i].probes.measured() ? slots[i].probes.device_offset() : 0;
        L[i] = m ? strip_latency(*m) : 0;
        // The manual trim in samples: 10 ms become 480.
        const std::int64_t M = m ? std::llround(static_cast<double>(m->alignMs) * 48000.0 / 1000.0) : 0;
        // How much later this guest arrives than the host's mic. With target 720, no offset, strip
        // latency or trim, and a host latency of 480, it is 240; a negative value means the guest
        // is early.
        P[i] = static_cast<std::int64_t>(T[i]) + O + L[i] + M - static_cast<std::int64_t>(in.host_latency);
    }
    std::int64_t D = 0;
    std::array<std::uint32_t, kGuests> d{};
    bool any_active = false;
    for (const auto& sl : slots) any_active = any_active || sl.active;
    // With any other align mode D and d stay 0 and no mic is delayed.
    if (s.align == "auto") {
        bool first = true;
        for (std::size_t i = 0; i < kGuests; ++i)
            if (slots[i].active) {
                // The latest active guest sets the pace. The first value is taken as it is, since
                // all of them may be negative.
                D = first ? P[i] : std::max(D, P[i]);
                first = false;
            }
        // The host waits D and each guest the rest: arrivals of 240 and 500 give D = 500 and
        // delays of 260 and 0. If the only guest is 100 early, D stays 0 and that guest waits 100.
        D = std::clamp<std::int64_t>(D, 0, kMaxAlignDelay);
        for (std::size_t i = 0; i < kGuests; ++i)
            d[i] = slots[i].active ? static_cast<std::uint32_t>(std::clamp<std::int64_t>(D - P[i], 0, kMaxAlignDelay))
                                   : 0;
    }
    for (std::size_t i = 0; i < kGuests; ++i) slots[i].delay = d[i];
    // 4. The block.
    CohostBlock b{};
    for (std::size_t i = 0; i < kGuests; ++i) {
        const CohostMic* m = mic_at(s, i);
        auto& e = b.mics[i];
        e.delay = d[i];
        // The whole path of this guest behind the drift corrector: chain latency, alignment delay
        // and strip latency.
        e.out_latency = in.c + d[i] + L[i];
        e.c = in.c;
        // A slot without an entry keeps the block's default values.
        if (m) {
            e.strip = strip_dsp_params(*m);
            e.weightDb = m->weightDb;
            e.muted = m->muted;
            e.voice = m->voice;
        }
    }
    b.host_delay = static_cast<std::uint64_t>(D);
    b.c = in.c;
    b.bus_delay = in.v;
    b.offAttenDb = s.automix.offAttenDb;
    b.hostPriorityDb = s.automix.hostPriorityDb;
    b.thresholdDb = s.automix.thresholdDb;
    b.bleedDb = s.automix.bleedDb;
    b.enabled = s.automix.enabled;
    b.lastMicHold = s.automix.lastMicHold;
    b.bleedGate = s.automix.bleedGate;
    b.correlate = s.automix.correlate;
    b.hostWeightDb = s.host.weightDb;
    b.hostVoice = s.host.voice;
    // An unchanged block is not written again. last_block is cleared with the link, so a new link
    // gets its block even when the values are the same.
    if (link && (!last_block || !(*last_block == b))) {
        link->block.write(b);
        last_block = b;
    }
    // 5-6. Added latency and the tap flag.
    const std::uint32_t added = link && any_active ? static_cast<std::uint32_t>(D) : 0;
    out.latency_changed = added != added_latency;
    added_latency = added;
    COHOST_ALIGN_SAMPLES.store(added);
    // Taps serve the automatic alignment only; with the flag down, measure_taps empties the ring
    // and drops its analysis.
    ALIGN_TAP_ON.store(link.has_value() && s.align == "auto" && any_active);
    // 7. Status.
    CohostStatus st;
    st.enabled = s.enabled;
    st.active = link.has_value();
    st.hostName = s.host.name;
    st.addedLatencyMs = ms(added);
    st.align = s.align;
    st.automix = s.automix.enabled;
    st.costUs = meters ? meters->costUs.get() : 0.0f;
    bool unmeasured_running = false;
    for (std::size_t i = 0; i < kGuests; ++i) {
        const CohostMic* m = mic_at(s, i);
        const CohostSlot& sl = slots[i];
        auto& ms_ = st.mics[i];
        ms_.index = static_cast<std::uint32_t>(i + 1);
        ms_.name = m ? m->name : fmt::format("Guest {}", i + 1);
        ms_.device = m ? m->device : std::nullopt;
        ms_.state = state_text(sl);
        ms_.message = sl.message;
        ms_.muted = m && m->muted;
        // An idle slot shows its default numbers instead of what the meters last held.
        if (meters && sl.active) {
            const auto& g = meters->guests[i];
            ms_.driftPpm = g.drift_ppm.get();
            ms_.fillMs = ms(g.fill.get());
            ms_.targetMs = ms(g.target.get());
            ms_.underruns = g.underruns.get();
            ms_.overflows = g.overflows.get();
        }
        const std::uint32_t reported = meters ? meters->guests[i].target.get() : 0;
        ms_.latencyMs = sl.active ? ms(static_cast<double>(L[i]) + reported + d[i]) : 0.0f;
        ms_.alignMs = ms(d[i]);
        ms_.measured = sl.probes.measured();
        if (ms_.measured) {
            ms_.deviceOffsetMs = ms(sl.probes.device_offset());
            ms_.acousticMs = ms(sl.probes.acoustic());
        }
        // One running but unmeasured guest is enough for the note to call the alignment an
        // estimate.
        if (ms_.state == "running" && !ms_.measured) unmeasured_running = true;
    }
    // The first match wins, from the most basic obstacle to the normal case, so the note names
    // what has to change next.
    if (!s.enabled) st.note = "Co-hosts are off: only your mic is used.";
    else if (!in.running) st.note = "Co-hosts start with the chain.";
    else if (!link) st.note = "Restart the chain to add the co-host mics.";
    else if (!any_active) st.note = "No co-host mic is running yet: add one and pick its device.";
    else if (s.align == "auto" && unmeasured_running)
        st.note = fmt::format("Lining the mics up by how much audio each one buffers ({:.0f} ms on your mic); it gets "
                              "exact once each person has talked on their own for a few seconds.",
                              st.addedLatencyMs);
    else if (st.addedLatencyMs > 0.0f)
        st.note = fmt::format("Mics lined up: your mic waits {:.0f} ms for the co-hosts.", st.addedLatencyMs);
    else st.note = "Mics running.";
    // Compared before the move replaces the old status; sync_cohosts sends an event only on a
    // difference.
    out.status_changed = !(st == status);
    status = std::move(st);
    return out;
}

// Feeds the taps collected since the last call into the alignment window. The monitor calls it on
// each waking round, under the cohost lock.
void CohostRuntime::measure_taps() {
    if (!link) return;
    if (!ALIGN_TAP_ON.load()) {
        // Drained even while unused, so that no stale taps are measured when alignment comes back
        // on.
        while (link->tap.try_pop()) {
        }
        analyser.reset();
        window.reset();
        return;
    }
    // Created on first need and freed with the flag above, so a setup without automatic alignment
    // does not carry them.
    if (!analyser) analyser = std::make_unique<AlignAnalyser>();
    if (!window) window = std::make_unique<AlignWindow>();
    std::array<Probes*, kGuests> probes{};
    // A null entry marks a slot whose taps have nowhere to go; an idle slot gathers no
    // measurements.
    for (std::size_t i = 0; i < kGuests; ++i) probes[i] = slots[i].active ? &slots[i].probes : nullptr;
    AlignmentTap tap;
    while (link->tap.try_pop(tap)) window->add(tap, *analyser, probes);
}

// ---- engine side ---------------------------------------------------------------------

namespace {

void emit(EngineShared& engine, std::string_view event, const nlohmann::json& v) {
    std::lock_guard g(engine.app_m);
    if (auto app = engine.app.lock()) app->emit(event, json::dump(v, json::Layout::Compact));
}

}  // namespace

namespace {
// Whole reconciles run one at a time: one that read the engine stopped (the monitor's)
// must not land after one that read it started (the engine start's).
std::recursive_mutex& sync_serial() {
    // Recursive, so a call that comes back here on the same thread does not deadlock.
    static std::recursive_mutex m;
    return m;
}
}  // namespace

// The engine's lock and the cohost lock are taken one after the other, never nested here, and only
// the serial lock spans the whole pass. The reconcile therefore works on a copy of the settings; a
// change made meanwhile is picked up by the next pass.
void sync_cohosts(EngineShared& engine) {
    std::lock_guard serial(sync_serial());
    CohostState& cs = *engine.cohost;
    ReconcileInput in;
    {
        std::lock_guard g(engine.lock);
        const auto& c = engine.core;
        const EngineParams& p = c.params;
        // An engine object whose error slot holds a text counts as stopped.
        bool healthy = c.engine != nullptr;
        if (healthy && c.engine->fault.error) {
            std::lock_guard e(c.engine->fault.error->m);
            healthy = !c.engine->fault.error->text.has_value();
        }
        in.running = healthy;
        // Denoise costs the host 480 samples and the echo canceller its fixed delay; reconcile
        // subtracts the sum from every guest's arrival.
        in.host_latency = (p.denoise.enabled ? 480 : 0) + (AEC_RUNNING.load() ? static_cast<std::uint32_t>(dsp::kAecFallbackDelay) : 0);
        // Also guards the dereference below: neural_blocks is read only when it holds a value.
        const bool neural = p.voice.neural.enabled && p.voice.neural.model && c.neural_blocks.has_value();
        // Pitch adds 1023 samples and the neural voice 480 per block, capped at 16384. With both
        // on and 4 blocks that is 2943.
        const std::uint32_t voice =
            p.voice.enabled ? std::min<std::uint32_t>((p.voice.pitch.enabled ? 1023 : 0) +
                                                          (neural ? *c.neural_blocks * 480 : 0),
                                                      16384)
                            : 0;
        in.v = RACK_LATENCY_SAMPLES[0].load() + (p.tune.enabled ? 720 : 0) + voice;
        // The limiter comes on top of v, so c is the latency of the full chain and v the part
        // before it.
        in.c = in.v + (p.limiter.enabled ? static_cast<std::uint32_t>(dsp::kChainLimiterDelay) : 0);
        in.settings = p.cohost;
    }
    bool need = false;
    {
        std::lock_guard g(cs.lock);
        need = cs.rt.needs_device_list(in.settings, in.running);
    }
    // Listing devices can be slow, so it happens with neither the engine's nor the cohost lock
    // held. If it fails, in.devices stays unset and slots that need opening wait for a later pass.
    if (need) {
        if (auto list = platform::enumerate_audio_devices(engine.platform().audio())) {
            std::vector<std::string> names;
            for (const auto& d : *list)
                if (d.direction == "capture") names.push_back(d.name);
            in.devices = std::move(names);
        }
    }
    ReconcileOutcome out;
    CohostStatus status;
    {
        std::lock_guard g(cs.lock);
        // A fresh link exists before its engine reads as running, and link_starting protects it
        // for that time. The first pass that sees the engine healthy lifts the protection; after
        // that, a stopped engine drops the link and the reconcile below closes the captures.
        if (in.running) cs.rt.link_starting = false;
        else if (cs.rt.link && !cs.rt.link_starting) cs.rt.link.reset();
        out = cs.rt.reconcile(in);
        status = cs.rt.status;
    }
    // The host's alignment delay has changed, so the dsp block is composed anew. The engine is
    // looked up again because it may have stopped since the lock was released.
    if (out.latency_changed) {
        {
            std::lock_guard g(engine.lock);
            if (engine.core.engine) publish_dsp_block(engine.core, compose_dsp_block(engine.core));
        }
        emit_engine_status(engine);
    }
    {
        std::function<void(const std::string&, bool)> sink;
        {
            std::lock_guard g(cs.sink_m);
            // Called from a copy and outside the mutex, so a sink may replace itself or take its
            // time.
            sink = cs.notice_sink;
        }
        for (const auto& n : out.notices) {
            if (!n.good) log::warn(kCohostLog, "cohost: {}", n.text);
            if (sink) sink(n.text, n.good);
        }
    }
    if (out.status_changed) emit(engine, "cohost:status", cohost_status_to_value(status));
}

CohostStatus clone_cohost_status(EngineShared& engine) {
    std::lock_guard g(engine.cohost->lock);
    return engine.cohost->rt.status;
}

nlohmann::json cohost_meters_value(EngineShared& engine) {
    std::lock_guard g(engine.cohost->lock);
    const auto& rt = engine.cohost->rt;
    // Null until the audio loop has written its first frame.
    if (!rt.link || !rt.link->meters || rt.link->meters->updates.load(std::memory_order_acquire) == 0) return nullptr;
    return cohost_meters_snapshot(*rt.link->meters, rt.running_slots());
}

// Prepares the channels for an engine start and returns the audio loop's ends, or nothing with
// co-hosts disabled. Captures of the previous link are stopped first; new ones open in a later
// reconcile, once the engine reads as running.
std::optional<CohostLoopEnds> open_cohost_link(EngineShared& engine, bool enabled) {
    // A reconcile under way read the engine before this start; it ends before the link opens.
    std::lock_guard serial(sync_serial());
    std::lock_guard g(engine.cohost->lock);
    auto& rt = engine.cohost->rt;
    rt.stop_all();
    rt.link.reset();
    // Otherwise a block equal to the old link's last one would never reach the new link.
    rt.last_block.reset();
    CohostRecTapReader reader;
    std::optional<CohostLoopEnds> out;
    if (enabled) {
        auto [link, ends] = make_cohost_link();
        auto track = rt::make_spsc_ring<CohostRecBlock>(kRecTapBlocks);
        ends.track = std::move(track.producer);
        reader = std::move(track.consumer);
        rt.link = std::move(link);
        out = std::move(ends);
    }
    // Tells a reconcile that finds the engine not yet running to leave this link alone.
    rt.link_starting = out.has_value();
    std::lock_guard t(engine.cohost_tap_m);
    // Replaces the recorder's tap in either case; with co-hosts disabled it becomes an empty
    // reader. The tap mutex is taken inside the cohost lock, the same order as in
    // close_cohost_link.
    engine.cohost_tap = std::move(reader);
    return out;
}

std::shared_ptr<CohostCheckReader> cohost_check_reader(EngineShared& engine) {
    std::lock_guard g(engine.cohost->lock);
    const auto& rt = engine.cohost->rt;
    return rt.link ? rt.link->check : nullptr;
}

CohostRecTapReader take_cohost_record_tap(EngineShared& engine) {
    std::lock_guard g(engine.cohost_tap_m);
    // Hands the reader over once: a second call before the next link opens gets an empty one.
    return std::exchange(engine.cohost_tap, {});
}

void close_cohost_link(EngineShared& engine) {
    std::lock_guard g(engine.cohost->lock);
    auto& rt = engine.cohost->rt;
    // Has to precede the link's reset, because the null commands go through the link.
    rt.stop_all();
    rt.link.reset();
    rt.link_starting = false;
    rt.last_block.reset();
    // These globals are cleared by hand, so the alignment delay does not linger until another
    // reconcile happens to run.
    ALIGN_TAP_ON.store(false);
    COHOST_ALIGN_SAMPLES.store(0);
    rt.added_latency = 0;
    std::lock_guard t(engine.cohost_tap_m);
    engine.cohost_tap = {};
}

void set_cohost_notice_sink(EngineShared& engine, std::function<void(const std::string&, bool)> sink) {
    std::lock_guard g(engine.cohost->sink_m);
    engine.cohost->notice_sink = std::move(sink);
}

namespace {

// A count instead of a flag: each sleeper compares it with the value it saw earlier, so one wake
// reaches several monitors and a wake that arrives just before the wait is not lost.
struct MonitorWake {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t wakes = 0;
};

MonitorWake& monitor_wake() {
    static MonitorWake* w = new MonitorWake();  // outlives every monitor thread
    return *w;
}

}  // namespace

void wake_cohost_monitors() {
    auto& w = monitor_wake();
    {
        // The count changes under the mutex the sleepers wait with, so it cannot slip in between
        // their test and their sleep.
        std::lock_guard g(w.m);
        ++w.wakes;
    }
    w.cv.notify_all();
}

namespace {

// The monitor has nothing to measure or reconcile: no co-host link (the chain is stopped,
// or it started without co-hosts, which only a restart adds) and no capture is left. What
// a reconcile then reads changes only with the engine's settings or status, and both wake it.
bool monitor_may_sleep(EngineShared& engine) {
    std::lock_guard g(engine.cohost->lock);
    const auto slots = engine.cohost->rt.running_slots();
    return !engine.cohost->rt.link && std::none_of(slots.begin(), slots.end(), [](bool b) { return b; });
}

}  // namespace

// Holds the engine weakly and ends by itself once the engine is gone. Setting stop ends a waking
// monitor within about 100 ms; a sleeping one tests stop only when notified, so follow it with
// wake_cohost_monitors.
auto start_cohost_monitor(std::weak_ptr<EngineShared> weak, std::shared_ptr<std::atomic<bool>> stop)
    -> std::thread
{
    return crash::start_thread("bnk-cohost", [weak, stop] {
        // The cadence follows the clock, not a count of wake-ups: a wake-up that comes
        // late (a loaded machine) must not stretch the retries of lost guests.
        auto& clock = platform::clock();
        auto last_meters = clock.steady_now();
        auto last_sync = last_meters;
        for (;;) {
            clock.sleep_for(std::chrono::milliseconds(100));
            if (stop->load()) return;
            auto engine = weak.lock();
            if (!engine) return;
            const auto now = clock.steady_now();
            // Slow metering cuts the meter events from ten a second to two; taps and reconciles
            // keep their pace.
            const auto meter_every = SLOW_METERS.load() ? std::chrono::milliseconds(500) : std::chrono::milliseconds(100);
            const bool sync_due = now - last_sync >= std::chrono::seconds(1);
            auto& w = monitor_wake();
            std::uint64_t seen = 0;
            if (sync_due) {
                // Read before the check: an engine start right after it still wakes the sleep.
                std::lock_guard g(w.m);
                seen = w.wakes;
            }
            if (sync_due && monitor_may_sleep(*engine)) {
                // One last reconcile and status, then nothing changes until a wake.
                sync_cohosts(*engine);
                emit(*engine, "cohost:status", cohost_status_to_value(clone_cohost_status(*engine)));
                // Dropped before a sleep without a time limit, which would otherwise keep the
                // engine alive.
                engine.reset();
                std::unique_lock lk(w.m);
                // The latest possible time point means no timeout: only a new wake or the stop
                // flag ends this wait.
                clock.wait_until(lk, w.cv, platform::SteadyTime::max(), [&] { return w.wakes != seen || stop->load(); });
                // Looked at again on the next round: a wake that left nothing to watch (a
                // setting that adds no link) puts the thread back to sleep at once.
                last_sync = clock.steady_now() - std::chrono::seconds(1);
                continue;
            }
            nlohmann::json meters;
            {
                std::lock_guard g(engine->cohost->lock);
                // Runs on each round, not just when meters are due, so the tap ring is emptied
                // about every 100 ms.
                engine->cohost->rt.measure_taps();
                const auto& rt = engine->cohost->rt;
                if (now - last_meters >= meter_every && rt.link && rt.link->meters) {
                    // The snapshot is taken under the lock and sent after it, so the front end
                    // cannot hold up the cohost lock.
                    meters = cohost_meters_snapshot(*rt.link->meters, rt.running_slots());
                    last_meters = now;
                }
            }
            if (!meters.is_null()) emit(*engine, "cohost:meters", meters);
            if (now - last_sync >= std::chrono::seconds(1)) {
                last_sync = now;
                sync_cohosts(*engine);
                CohostStatus st = clone_cohost_status(*engine);
                // Goes out every second even when the reconcile found no change, so a listener
                // that joined late catches up.
                emit(*engine, "cohost:status", cohost_status_to_value(st));
            }
        }
    });
}

void publish_api_parts(const std::shared_ptr<EngineShared>& engine) {
    if (!engine) return;
    // Evaluated when the status is asked for, so it shows whether a link exists at that moment; an
    // engine without co-host state adds no value.
    shell::set_status_part("cohostActive", shell::weak_part(engine, [](EngineShared& en) -> std::optional<nlohmann::json> {
                               if (!en.cohost) return std::nullopt;
                               return nlohmann::json(clone_cohost_status(en).active);
                           }));
}

}  // namespace bnk::engine::cohost

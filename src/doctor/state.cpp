/*
 * Keeps a running picture of the mic engine's trouble and acts on it. A watch thread ticks about
 * once a second: it takes new glitches, guard resets and replaced samples into DoctorState under
 * the lock d.m and lets the auto-tune decide. With the lock released, it carries out that decision
 * and sends the counters to the front end. Link functions may take the engine's own lock, so they
 * are called without d.m held. Totals keep running, and a reset only moves the baselines they are
 * measured from. Two writers turn the sound check's state and report into JSON.
 */
#include "doctor/state.hpp"

#include <fmt/format.h>

#include <array>

#include "log/log.hpp"
#include "doctor/findings.hpp"
#include "engine/dsp/chain_guard.hpp"
#include "engine/metering/analysis.hpp"
#include "json/writer.hpp"
#include "shell/app.hpp"

namespace bnk::doctor {

namespace {
using namespace std::chrono_literals;

// A time before the epoch gives a negative count. It becomes 0 here, since the unsigned cast would
// turn -1 into a huge number.
std::uint64_t unix_ms(platform::SystemTime t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}
}  // namespace

std::string sound_check_state_json(const SoundCheckState& s) {
    json::Writer w(json::Layout::Compact, 160);
    w.begin_object();
    w.key("running").boolean(s.running);
    w.key("startedAtMs").u64(s.startedAtMs);
    w.key("elapsedS").u64(s.elapsedS);
    w.key("durationS").u64(s.durationS);
    w.key("glitches").u64(s.glitches);
    w.key("phase").str(s.phase);
    w.end_object();
    return w.take();
}

std::string sound_check_report_json(const SoundCheckReport& r) {
    json::Writer w(json::Layout::Compact, 4096);
    w.begin_object();
    w.key("startedAtMs").u64(r.startedAtMs);
    w.key("finishedAtMs").u64(r.finishedAtMs);
    w.key("durationS").f32(r.durationS);
    w.key("engineRunning").boolean(r.engineRunning);
    w.key("speakersRunning").boolean(r.speakersRunning);
    w.key("glitches").begin_array();
    for (const auto& g : r.glitches) write_glitch_counts(w, g);
    w.end_array();
    w.key("glitchTotal").u64(r.glitchTotal);
    w.key("jitter");
    // The key is already written, so both branches have to supply a value: an object, or null when
    // there is no jitter result.
    if (r.jitter) {
        const auto& j = *r.jitter;
        w.begin_object();
        w.key("samples").u64(j.samples);
        w.key("durationS").f32(j.durationS);
        w.key("p50Us").u64(j.p50Us);
        w.key("p99Us").u64(j.p99Us);
        w.key("p999Us").u64(j.p999Us);
        w.key("maxUs").u64(j.maxUs);
        w.key("over1ms").u64(j.over1ms);
        w.key("over5ms").u64(j.over5ms);
        // Unlike the optional fields around it, a missing note leaves its key out altogether
        // instead of writing null.
        if (j.note) w.key("note").str(*j.note);
        w.end_object();
    } else {
        w.null();
    }
    w.key("jitterError").opt_str(r.jitterError);
    w.key("power").begin_object();
    w.key("plan").opt_str(r.power.plan);
    w.key("planKind").str(r.power.planKind);
    w.key("onBattery");
    // The reader gets three states: true, false, and null while the value is unset.
    if (r.power.onBattery) w.boolean(*r.power.onBattery);
    else w.null();
    w.key("usbSelectiveSuspend");
    if (r.power.usbSelectiveSuspend) w.boolean(*r.power.usbSelectiveSuspend);
    else w.null();
    w.end_object();
    w.key("devices").begin_array();
    for (const auto& d : r.devices) write_device_row(w, d);
    w.end_array();
    w.key("formatsError").opt_str(r.formatsError);
    headset::serialize_findings(w, r.findings);
    w.end_object();
    return w.take();
}

DoctorState::DoctorState(platform::Clock& clock, DoctorLinks links, std::shared_ptr<Journal> journal)
    : clock_(clock), links_(std::move(links)), journal_(std::move(journal)) {
    live.baseline = doctor_new_live_counters();
    // Reading starts at the current write position, so the first tick does not take in glitches
    // from before this object existed.
    live.cursor = engine::glitch::glitch_writes();
    live.sinceMs = now_ms();
    // These counters are global and may have counted before construction. The totals are absorbed
    // first and the baselines taken from the result: 2 silent and 1 broken resets give a baseline
    // of 3, so only later ones stand out.
    const auto& g = engine::dsp::CHAIN_GUARD_RESETS;
    (void)chain_resets_absorb(live.resets, g.silent.load(), g.broken.load(), 0);
    live.resets.baseline = live.resets.silent + live.resets.broken;
    (void)replaced_absorb(live.replaced, engine::dsp::MIC_SAMPLES_REPLACED.load(), 0);
    live.replaced.baseline = live.replaced.seen;
    live.replaced.lastAtMs.reset();
}

DoctorState::~DoctorState() {
    // The flags go up before the wake-up and the joins. The watch's wait tests `stopping`, and a
    // join on a thread that was never told to end would not return.
    stopping.store(true);
    cancel->store(true);
    wake_cv.notify_all();
    // The last reference may go with one of the doctor's own threads; it cannot join itself.
    if (watch_thread.joinable()) {
        // One of the two calls has to happen, because destroying a joinable std::thread terminates
        // the process.
        if (watch_thread.get_id() == std::this_thread::get_id()) watch_thread.detach();
        else watch_thread.join();
    }
    join_sound_check(*this);
}

std::uint64_t DoctorState::now_ms() const { return unix_ms(clock_.system_now()); }

void DoctorState::set_app(const std::shared_ptr<shell::App>& app) {
    std::lock_guard g(app_m_);
    // Held as a weak reference, so the doctor does not keep the app alive.
    app_ = app;
}

void DoctorState::emit(std::string_view event, std::string payload) {
    // The lock is held through the app's emit. The mutex is not recursive, so that call must not
    // come back into emit or set_app on the same thread.
    std::lock_guard g(app_m_);
    if (auto app = app_.lock()) app->emit(event, std::move(payload));
}

LiveCounters build_live_counters(DoctorState& d) {
    const std::uint64_t now = d.now_ms();
    const auto counters = doctor_new_live_counters();
    // The links are asked before d.m is taken, and callers must not hold d.m either, since it is
    // locked again below. An unset engine link gives the defaults: safety 0 ms, auto-tune on.
    const EngineView e = d.links().engine ? d.links().engine() : EngineView{};
    const auto realtime = d.links().realtime ? realtime_finding(d.links().realtime()) : std::nullopt;
    std::lock_guard g(d.m);
    LiveCounters l = live_view(d.live, d.tune, counters, now, e.safetyMs, e.autoTune);
    l.realtime = realtime;
    return l;
}

void emit_doctor_live(DoctorState& d, const LiveCounters& l) { d.emit(kLiveEvent, live_counters_json(l)); }

LiveCounters reset_live_counters(DoctorState& d) {
    {
        // Scoped so that the lock is free again before build_live_counters takes it. The read
        // cursor, the running totals and the auto-tune's own state are left alone: after 3 silent
        // and 1 broken resets the totals stay and the baseline becomes 4.
        std::lock_guard g(d.m);
        d.live.baseline = doctor_new_live_counters();
        d.live.sinceMs = d.now_ms();
        d.live.timeline.clear();
        d.live.recent.clear();
        d.live.lost = 0;
        d.live.resets.baseline = d.live.resets.silent + d.live.resets.broken;
        d.live.resets.lastAtMs.reset();
        d.live.replaced.baseline = d.live.replaced.seen;
        d.live.replaced.lastAtMs.reset();
    }
    LiveCounters l = build_live_counters(d);
    emit_doctor_live(d, l);
    return l;
}

void apply_tune_action(DoctorState& d, const TuneAction& a, std::uint64_t now_ms) {
    using K = TuneAction::Kind;
    if (a.kind == K::None) return;
    auto& journal = d.journal();
    if (a.kind == K::Notice) {
        if (journal)
            journal->record({"crackle",
                             fmt::format("The virtual mic had {} dropouts in the last minute. Run the sound check on "
                                         "the Health page to find the cause.",
                                         a.count),
                             false, true, "crackleDoctor", "openHealth", std::nullopt});
        return;
    }
    const bool raise = a.kind == K::Raise;
    const std::string reason = tune_reason(a);
    // Called without the doctor lock. A missing link counts as a failure, so the change is not
    // recorded as made.
    Status r = d.links().set_safety ? d.links().set_safety(a.to) : fail("The mic engine is not available");
    if (!r) {
        if (raise) log::warn(kDoctorLog, "doctor: could not raise the safety buffer: {}", r.error());
        return;
    }
    {
        std::lock_guard g(d.m);
        // Written only once the engine has accepted the size. tell_safety_note compares this
        // record with the action later in the same tick.
        d.tune.lastChange = SafetyChange{now_ms, a.from, a.to, reason};
    }
    // Without a journal the change still stands, and only the message to the user is dropped.
    if (!journal) return;
    if (raise)
        journal->record({"bufferTune",
                         fmt::format("Raised the mic's safety buffer from {} to {} ms after {} (adds {} ms of latency). "
                                     "Pin a size on the Health page if you prefer.",
                                     a.from, a.to, reason, a.to - a.from),
                         true, true, "crackleDoctor", "openHealth", std::nullopt});
    else
        journal->record({"bufferTune",
                         fmt::format("Lowered the mic's safety buffer from {} to {} ms after {}.", a.from, a.to, reason),
                         true, true, "crackleDoctor", std::nullopt, std::nullopt});
}

void report_chain_resets(DoctorState& d, const ChainResetNews& n) {
    // Runs first, and whether or not there is a journal.
    if (d.links().after_chain_reset) d.links().after_chain_reset();
    // The journal logs the sentence and hands it to the front-end as a notice.
    if (auto& journal = d.journal())
        journal->record({"chainReset", chain_reset_message(n), true, true, "chainGuard", "openHealth", std::nullopt});
}

namespace {
// Each batch the watch takes in goes to the log too, one line, so that a glitch heard
// can be found in the log afterwards (the counters on the page start again at a reset).
std::string glitch_summary(const std::vector<engine::glitch::GlitchEntry>& events, std::uint64_t skipped) {
    namespace g = engine::glitch;
    // One flat table with a row per source. If there were 3 kinds, source 2 with kind 1 would land
    // in slot 2 * 3 + 1 = 7. Entries must keep source and kind below kSources and kKinds.
    std::array<std::uint32_t, g::kSources * g::kKinds> n{};
    for (const auto& e : events) ++n[e.source * g::kKinds + e.kind];
    std::string text;
    for (std::uint8_t s = 0; s < g::kSources; ++s)
        for (std::uint8_t k = 0; k < g::kKinds; ++k)
            if (const auto c = n[s * g::kKinds + k])
                text += fmt::format("{}{} {} x{}", text.empty() ? "" : ", ", g::source_label(s), g::kind_label(k), c);
    if (skipped) text += fmt::format("{}{} more not read in time", text.empty() ? "" : ", ", skipped);
    return text;
}
// The safety buffer's note as the tuning stands after this tick's action, handed on when
// it changed.
void tell_safety_note(DoctorState& d, const TuneAction& action, const EngineView& e) {
    if (!d.links().safety_note) return;
    using K = TuneAction::Kind;
    const bool changed = action.kind == K::Raise || action.kind == K::Lower;
    std::optional<SafetyNote> note;
    {
        std::lock_guard g(d.m);
        // A change that did not take leaves the buffer, and its note, as they were.
        const bool took = changed && d.tune.lastChange && d.tune.lastChange->toMs == action.to;
        SafetyNote n = safety_note(d.tune, took ? action.to : e.safetyMs, e.autoTune);
        // told_note starts empty, so the first note differs and is handed on. Comparing and
        // storing happen under the lock, the link call after it.
        if (d.told_note != n) note = d.told_note = n;
    }
    if (note) d.links().safety_note(*note);
}

}  // namespace

void doctor_tick(DoctorState& d, std::optional<platform::SteadyTime>& last_emit) {
    const std::uint64_t now = d.now_ms();
    const EngineView e = d.links().engine ? d.links().engine() : EngineView{};
    TuneAction action;
    bool fresh = false;
    std::string glitches;
    const auto& guard = engine::dsp::CHAIN_GUARD_RESETS;
    // Relaxed loads are enough: only the numbers are used, and no other data is read on the
    // strength of them.
    const std::uint64_t silent = guard.silent.load(std::memory_order_relaxed);
    const std::uint64_t broken = guard.broken.load(std::memory_order_relaxed);
    const std::uint64_t replaced = engine::dsp::MIC_SAMPLES_REPLACED.load(std::memory_order_relaxed);
    ChainResetNews resets;
    {
        std::lock_guard g(d.m);
        auto read = engine::glitch::read_glitches_since(d.live.cursor);
        // Moving the cursor on means each batch is absorbed, logged and tuned on once. Entries
        // that were skipped are only counted as lost.
        d.live.cursor = read.cursor;
        d.live.lost += read.skipped;
        fresh = !read.events.empty();
        if (fresh || read.skipped) glitches = glitch_summary(read.events, read.skipped);
        live_absorb(d.live, read.events, now);
        // Only the decision is made here. Carrying it out has to wait until the lock is released,
        // as apply_tune_action takes it again.
        action = tune_step(d.tune, read.events, now, e.running, e.safetyMs, e.autoTune);
        resets = chain_resets_absorb(d.live.resets, silent, broken, now);
        fresh = fresh || resets.any();
        // The call stands on the left of || on purpose: with `fresh` first, a tick that already
        // had news would skip absorbing the replaced samples.
        fresh = replaced_absorb(d.live.replaced, replaced, now) > 0 || fresh;
    }
    if (!glitches.empty()) log::info(kDoctorLog, "doctor: glitches: {}", glitches);
    if (resets.any()) report_chain_resets(d, resets);
    // Must come before tell_safety_note, which looks for the change this call records.
    apply_tune_action(d, action, now);
    tell_safety_note(d, action, e);
    const bool slow = d.links().slow_meters ? d.links().slow_meters() : engine::SLOW_METERS.load();
    const auto steady = d.clock().steady_now();
    const auto period = slow ? 15s : 5s;
    // News goes out at once, and quiet ticks only when the period is over. At 5 s, with the last
    // emission at 100 s, a quiet tick at 104 s sends nothing and one at 105 s does. Each emission
    // restarts the period.
    if (fresh || !last_emit || steady - *last_emit >= period) {
        // The engine is asked again here, so the counters can already show a size changed by this
        // tick's action.
        emit_doctor_live(d, build_live_counters(d));
        last_emit = steady;
    }
}

void doctor_watch(std::shared_ptr<DoctorState> d) {
    std::optional<platform::SteadyTime> last_emit;
    while (!d->stopping.load()) {
        {
            std::unique_lock lk(d->wake_m);
            // A stop ends the wait early. The first tick comes after the first wait, and the lock
            // is released before the tick runs.
            d->clock().wait_for(lk, d->wake_cv, 1s, [&] { return d->stopping.load(); });
        }
        if (d->stopping.load()) break;
        doctor_tick(*d, last_emit);
    }
}

}  // namespace bnk::doctor

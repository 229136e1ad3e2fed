// The sound check: 30 seconds of collecting glitches beside the timer probe, then the
// devices, the power state, the neural voice and the other modules' checks, turned into
// findings; high findings go to the journal.
#include <fmt/format.h>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "doctor/findings.hpp"
#include "doctor/state.hpp"

namespace bnk::doctor {

namespace {
using namespace std::chrono_literals;

// Runs one sound check at a time on a thread of its own. start_sound_check claims the run, joins
// the previous thread and starts doctor_run_sound_check, which gathers glitches second by second
// while another thread measures jitter, then builds the report and its findings. Progress lives in
// d.check: a step changes it under d.m and emits a copy after unlocking. A cancel or stop seen
// when the collecting ends leaves the phase "cancelled" and no new report; a full run stores its
// report before sending it.
constexpr std::uint32_t kCheckSeconds = 30;

// Waits `d` on the doctor's clock; true when a stop or cancel cut it short.
bool nap(DoctorState& d, platform::Nanos span) {
    std::unique_lock lk(d.wake_m);
    return d.clock().wait_for(lk, d.wake_cv, span, [&] { return d.cancel->load() || d.stopping.load(); });
}

// Returns a copy taken under the lock, so emit_state can send it without holding d.m. With no
// check there is nothing to change or send.
std::optional<SoundCheckState> update_state(DoctorState& d, const std::function<void(SoundCheckState&)>& f) {
    std::lock_guard g(d.m);
    if (!d.check) return std::nullopt;
    f(*d.check);
    return *d.check;
}

void emit_state(DoctorState& d, const std::optional<SoundCheckState>& s) {
    if (s) emit_doctor_progress(d, *s);
}

std::uint64_t wall_ms(DoctorState& d) { return d.now_ms(); }

}  // namespace

void emit_doctor_progress(DoctorState& d, const SoundCheckState& s) { d.emit(kProgressEvent, sound_check_state_json(s)); }

void doctor_run_sound_check(std::shared_ptr<DoctorState> dp) {
    DoctorState& d = *dp;
    const auto& links = d.links();
    SoundCheckReport report;
    report.startedAtMs = wall_ms(d);
    const auto started = d.clock().steady_now();
    // Starts at the current write position, so glitches from before the check are not counted.
    std::uint64_t cursor = engine::glitch::glitch_writes();

    const NeuralView neural_before = links.neural ? links.neural() : NeuralView{};

    // The timer probe on a thread of its own.
    struct JitterSlot {
        std::optional<Result<platform::JitterResult>> result;
    };
    // Shared with the probe thread without a lock: the probe writes it and this thread reads it
    // only after the join. It stays empty if the probe throws, cannot be started or is absent, and
    // the report then carries the fixed error text.
    auto slot = std::make_shared<JitterSlot>();
    std::thread jitter;
    if (links.probes) {
        try {
            jitter = crash::start_thread("doctor-jitter", [slot, probes = links.probes, cancel = d.cancel, &clock = d.clock()] {
                try {
                    slot->result = probes->measure_jitter(clock, *cancel);
                } catch (...) {
                    slot->result.reset();
                }
            });
        } catch (const std::system_error&) {
        }
    }

    std::vector<GlitchEntry> events;
    for (std::uint32_t second = 1; second <= kCheckSeconds; ++second) {
        if (nap(d, 1s) || d.cancel->load()) break;
        auto read = engine::glitch::read_glitches_since(cursor);
        cursor = read.cursor;
        events.insert(events.end(), read.events.begin(), read.events.end());
        emit_state(d, update_state(d, [&](SoundCheckState& s) {
                       s.elapsedS = second;
                       s.glitches = events.size();
                   }));
    }
    const bool cancelled = d.cancel->load() || d.stopping.load();
    // Joined on a cancelled run too, because destroying a joinable std::thread ends the program.
    // The probe was given the same cancel flag.
    if (jitter.joinable()) jitter.join();
    if (slot->result && *slot->result) report.jitter = **slot->result;
    else if (slot->result) report.jitterError = slot->result->error();
    else report.jitterError = "The latency probe thread failed.";
    if (cancelled) {
        emit_state(d, update_state(d, [](SoundCheckState& s) {
                       s.running = false;
                       s.phase = "cancelled";
                   }));
        return;
    }
    emit_state(d, update_state(d, [](SoundCheckState& s) { s.phase = "analysing"; }));

    // Picks up what was written after the last one-second read, including while the join waited
    // for the probe.
    auto read = engine::glitch::read_glitches_since(cursor);
    events.insert(events.end(), read.events.begin(), read.events.end());
    std::array<GlitchCounts, engine::glitch::kSources> rows{};
    for (std::uint8_t s = 0; s < engine::glitch::kSources; ++s) rows[s].source = s;
    for (const auto& e : events) {
        ++rows[e.source].counts[e.kind];
        ++rows[e.source].total;
    }
    const EngineView eng = links.engine ? links.engine() : EngineView{};
    const SpeakersView spk = links.speakers ? links.speakers() : SpeakersView{};
    report.engineRunning = eng.running;
    report.speakersRunning = spk.running;
    for (const auto& r : rows) {
        // Sources from 3 up count as the speakers' rows. With the engine on and the speakers off,
        // an empty row 3 is dropped while an empty row 0 is reported as zero; with both off, empty
        // rows all go. A row with glitches is kept in either case.
        const bool speakers_row = r.source >= 3;
        if (!spk.running && speakers_row && r.total == 0) continue;
        if (!spk.running && !eng.running && r.total == 0) continue;
        report.glitches.push_back(r);
    }

    ConfiguredDevices configured{eng.inputDevice, eng.outputDevice, eng.monitorDevice, std::nullopt, std::nullopt};
    if (spk.running) {
        configured.speakersSource = spk.sourceDevice;
        configured.speakersOut = spk.outputDevice;
    }
    if (links.devices) {
        auto rows_or = links.devices(configured);
        if (rows_or) report.devices = std::move(*rows_or);
        else report.formatsError = rows_or.error();
    }
    if (links.probes) report.power = links.probes->power();

    const NeuralView neural_after = links.neural ? links.neural() : NeuralView{};
    FindingsInput in;
    // Compared only when the voice was active at both ends. 5 missed before and 9 after gives 4; a
    // counter that went back, say from 9 to 2, gives 0.
    if (neural_before.active && neural_after.active) {
        in.neuralMissed = neural_after.missed > neural_before.missed ? neural_after.missed - neural_before.missed : 0;
        in.neuralDevice = neural_after.device;
    }
    // Measured on the steady clock, so a wall-clock change does not distort it. It includes the
    // probe join and the device queries, so it can exceed 30.
    report.durationS = std::chrono::duration<float>(d.clock().steady_now() - started).count();
    if (links.stacked_issues) in.stackedIssues = links.stacked_issues();
    if (links.headset_findings) in.headsetFindings = links.headset_findings();

    in.jitter = report.jitter;
    in.devices = report.devices;
    in.glitches = report.glitches;
    in.power = report.power;
    in.durationS = report.durationS;
    in.chainLoad = eng.running ? d.chain_load() : 0.0f;
    in.safetyMs = eng.safetyMs;
    in.autoTune = eng.autoTune;
    in.engineRunning = eng.running;
    in.speakersRunning = spk.running;
    in.heavyDenoiser = eng.heavyDenoiser;
    if (links.realtime) in.realtime = realtime_finding(links.realtime());
    report.findings = doctor_build_findings(in);
    report.finishedAtMs = wall_ms(d);
    for (const auto& r : report.glitches) report.glitchTotal += r.total;

    std::size_t high = 0;
    for (const auto& f : report.findings)
        if (f.severity == "high") ++high;
    log::info(kDoctorLog, "doctor: sound check done: {} glitches, {} findings ({} high)", report.glitchTotal,
              report.findings.size(), high);
    if (d.journal())
        for (const auto& f : report.findings) {
            // High findings whose id starts with stacked- or headset- stay in the report and in
            // the logged count, but get no journal entry.
            if (f.severity != "high" || f.id.starts_with("stacked-") || f.id.starts_with("headset-")) continue;
            // openHealth is the fallback. Two kinds of finding action replace it, and only
            // openSoundSettings also sets an argument, the action's flow.
            std::optional<std::string> action = "openHealth", arg;
            if (f.action && f.action->kind == "openPowerOptions") action = "openPowerOptions";
            else if (f.action && f.action->kind == "openSoundSettings") {
                action = "openSoundSettings";
                arg = f.action->flow;
            }
            d.journal()->record({"soundCheck", finding_notice_text(f), false, true, "soundCheck", action, arg});
        }

    // Serialised before the report is moved into d.report; the local must not be read after that
    // move.
    const std::string report_json = sound_check_report_json(report);
    std::optional<SoundCheckState> done;
    {
        std::lock_guard g(d.m);
        d.report = std::move(report);
        if (d.check) {
            d.check->running = false;
            d.check->phase = "done";
            d.check->elapsedS = kCheckSeconds;
            done = *d.check;
        }
    }
    emit_state(d, done);
    d.emit(kReportEvent, report_json);
}

void join_sound_check(DoctorState& d) {
    std::thread t;
    {
        // The handle is taken out under the lock but joined without it, so a long join does not
        // hold up others who need check_thread_m.
        std::lock_guard g(d.check_thread_m);
        t = std::move(d.check_thread);
    }
    if (!t.joinable()) return;
    // A thread cannot join itself, so a call from the check thread detaches the handle instead.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
}

Result<SoundCheckState> start_sound_check(const std::shared_ptr<DoctorState>& d) {
    SoundCheckState s;
    {
        std::lock_guard g(d->m);
        // Testing and setting running under one lock lets only one of two simultaneous callers
        // through.
        if (d->check && d->check->running) return fail("A sound check is already running.");
        s.running = true;
        s.startedAtMs = d->now_ms();
        d->check = s;
    }
    // Clears a cancel left from an earlier run, which would otherwise end the new one at its first
    // nap.
    d->cancel->store(false);
    // The previous run has ended (its state says so); its thread is joined before the next.
    join_sound_check(*d);
    try {
        std::lock_guard g(d->check_thread_m);
        d->check_thread = crash::start_thread("doctor-check", [d] { doctor_run_sound_check(d); });
    } catch (const std::system_error& e) {
        // A run that cannot start ends at once rather than blocking every later one.
        std::lock_guard g(d->m);
        if (d->check) d->check->running = false;
        return fail(fmt::format("Could not start the sound check: {}", e.what()));
    }
    emit_doctor_progress(*d, s);
    return s;
}

}  // namespace bnk::doctor

// The mix reconciler: which applications get the eight slots, the buses the audio
// thread mixes, the captures that feed the slots, and the notes for what cannot be heard.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "log/log.hpp"
#include "engine/engine_shared.hpp"
#include "engine/metering/metering.hpp"
#include "engine/output/karaoke.hpp"
#include "engine/rectap.hpp"
#include "mixer/audio.hpp"
#include "platform/audio.hpp"
#include "replay/sources.hpp"
#include "routing/mod.hpp"
#include "vmics/mod.hpp"

namespace bnk::vmics {

namespace {

// Used only to word the guard's note; which slot takes the karaoke feed is decided by the hook's
// is_backing_app.
constexpr std::string_view kKaraokeExe = "brannock-karaoke.exe";
// How long a slot waits after a failed open, or after the engine refused its source, before
// another capture is tried.
constexpr auto kRetry = std::chrono::seconds(5);
// One second of stereo at 48 kHz.
constexpr std::size_t kKaraokeFeedSamples = 96000;

// Either form of an app's name ("spotify", "spotify.exe") counts.
bool contains(const std::vector<std::string>& list, std::string_view s) { return platform::lists_app(list, s); }

// The pointer leads into the given vector and holds only as long as that does. Null means the
// configuration has no such output.
const OutputConfig* find_output(const std::vector<OutputConfig>& outputs, std::string_view id) {
    for (const auto& o : outputs)
        if (o.id == id) return &o;
    return nullptr;
}

// Here n is the index into kOutputs. An empty list of music apps switches the guard off whatever
// its flags say.
bool guarded(const dmca::DmcaGuardList& g, std::size_t n) {
    if (g.apps.empty()) return false;
    return n == 0 ? g.main : n == 1 ? g.stream : g.chat;
}

// Decibels to an amplitude factor: 0 dB gives 1, -20 dB gives 0.1 and 12 dB about 3.98.
float gain(float db) { return std::pow(10.0f, db / 20.0f); }

const std::vector<std::string>& recorders_of(const RecorderExes& r, std::string_view id) {
    // A static empty list lets the function return a reference even when nobody records from the
    // output.
    static const std::vector<std::string> none;
    auto it = r.find(std::string(id));
    return it == r.end() ? none : it->second;
}

}  // namespace

RecorderExes recorder_exes_by_output(const std::map<std::string, std::vector<VmicRecorder>>& recorders) {
    RecorderExes out;
    for (const auto& [id, list] : recorders) {
        auto& exes = out[id];
        for (const auto& r : list) exes.push_back(r.exe);
    }
    return out;
}

// The state before any configuration is applied: only the main bus is heard. build_bus_settings
// starts from it too, so an output missing from the configuration keeps these values.
engine::VmixBuses start_vmix_settings() {
    engine::VmixBuses b{};
    b[0] = engine::VmixBus{};  // unity gains, all mics, processed, live
    for (std::size_t i = 1; i < b.size(); ++i) {
        b[i] = engine::VmixBus{};
        b[i].voice_gain = b[i].soundboard_gain = b[i].looper_gain = b[i].instrument_gain = 0.0f;
        b[i].voice_source = 0;
        b[i].enabled = false;
    }
    return b;
}

// Works out gains and notes from its arguments alone. The mix-minus and guard tests here mirror
// those that choose the wanted applications in vmics_reconcile; change them together, or an
// application may hold a slot that no bus mixes.
BusBuild build_bus_settings(const ConfigCopy& config, const std::array<std::optional<std::string>, kMaxApps>& slots,
                            const RecorderExes& recorders, const std::array<bool, 3>& live,
                            const dmca::DmcaGuardList& guard) {
    BusBuild out{start_vmix_settings(), {}};
    for (std::size_t n = 0; n < kOutputs.size(); ++n) {
        const OutputConfig* o = find_output(config.outputs, kOutputs[n].id);
        if (!o) continue;
        engine::VmixBus bus{};
        // The main bus follows its own switch alone, while the other two also need a working
        // renderer.
        bus.enabled = o->enabled && (n == 0 || live[n]);
        // The codes are 0 off, 1 processed, 2 clean and 3 raw; any other word counts as processed.
        bus.voice_source = o->voice == "off" ? 0 : o->voice == "clean" ? 2 : o->voice == "raw" ? 3 : 1;
        bus.mic = parse_mic_choice(o->mic).value_or(0);
        bus.voice_gain = bus.voice_source != 0 ? gain(o->voiceDb) : 0.0f;
        bus.soundboard_gain = o->soundboard ? gain(o->soundboardDb) : 0.0f;
        bus.looper_gain = o->looper ? gain(o->looperDb) : 0.0f;
        bus.instrument_gain = o->instrument ? gain(o->instrumentDb) : 0.0f;
        bus.app_gains.fill(0.0f);
        const std::string label(kOutputs[n].label);
        const auto& recs = recorders_of(recorders, kOutputs[n].id);
        for (const auto& a : o->apps) {
            // Leaving an application out of the output it records from keeps it from hearing
            // itself. Other outputs still carry it.
            if (config.mixMinus && contains(recs, a.exe)) {
                out.notes.push_back({o->id, a.exe,
                                     fmt::format("{} records from {}, so its own sound is left out of it (mix-minus).",
                                                 mixer::app_label_from_exe(a.exe), label)});
                continue;
            }
            if (guarded(guard, n) && contains(guard.apps, a.exe)) {
                const std::string name = a.exe == kKaraokeExe ? "the karaoke backing" : mixer::app_label_from_exe(a.exe);
                out.notes.push_back(
                    {o->id, a.exe, fmt::format("DMCA guard: {} is music, so it is kept off {}.", name, label)});
                continue;
            }
            auto slot = std::find(slots.begin(), slots.end(), std::optional<std::string>(a.exe));
            if (slot != slots.end()) {
                // The slot number ties the gain to the source: position k in app_gains scales
                // whatever feeds engine slot k.
                bus.app_gains[static_cast<std::size_t>(slot - slots.begin())] = gain(a.db);
                continue;
            }
            out.notes.push_back({o->id, a.exe,
                                 fmt::format("Brannock mixes up to {} different apps at once; {} is waiting for a free slot.",
                                             kMaxApps, mixer::app_label_from_exe(a.exe))});
        }
        // When the main output is at its plain settings with no application mixed in, gains within
        // a millionth of 1 become exactly 1, matching the start settings. A level of 0.01 dB gives
        // about 1.00115 and is left as it is.
        if (n == 0 && bus.enabled && bus.voice_source == 1 && bus.mic == 0 &&
            std::all_of(bus.app_gains.begin(), bus.app_gains.end(), [](float g) { return g == 0.0f; })) {
            auto near_one = [](float g) { return std::fabs(g - 1.0f) <= 1e-6f; };
            if (near_one(bus.voice_gain) && near_one(bus.soundboard_gain) && near_one(bus.looper_gain) &&
                near_one(bus.instrument_gain))
                bus.voice_gain = bus.soundboard_gain = bus.looper_gain = bus.instrument_gain = 1.0f;
        }
        out.buses[n] = bus;
    }
    return out;
}

namespace {

// A capture to open once the runtime lock is released.
struct CaptureJob {
    std::size_t slot = 0;
    std::string exe;
    std::vector<std::uint32_t> pids;
    // The link's generation when the job was queued; a different one later means the link was
    // replaced while the device was opening.
    std::uint64_t generation = 0;
    Result<std::shared_ptr<engine::LoopbackCapture>> result = fail(std::string());
    // Tells a job that was skipped for want of a process from one whose open failed, as result
    // starts out as a failure in both cases.
    bool tried = false;
};

// Called after runtime_m has been released, so stopping a capture does not hold up others who need
// that lock.
void stop_all(std::vector<std::shared_ptr<engine::LoopbackCapture>>& list) {
    for (auto& c : list)
        if (c) c->stop();
    list.clear();
}

void clear_engine_slot(VmicsShared& s, std::size_t k) {
    if (s.engine) (void)engine::engine_add_app_source(*s.engine, k, std::nullopt);
}

// A slot that carried the karaoke bus lets it go: the chain stops writing into its ring.
void detach_karaoke(VmicsShared& s, AppSlot& R) {
    // Only the slot that holds the feed may withdraw it; otherwise freeing an ordinary slot would
    // cut off the backing in another one.
    if (!R.karaoke_fed) return;
    (void)engine::output::speakers_push_feed(rt::SampleWriter{});
    if (s.karaoke) s.karaoke->set_vmic_fed(false);
    R.karaoke_fed = false;
}

// The backing slot: a fresh ring the speakers chain fills from its karaoke bus and the
// audio thread reads as the slot's source.
void feed_from_karaoke(VmicsShared& s, std::size_t k, AppSlot& R) {
    // Read before the push. If the speakers chain changes in between, the stored epoch is already
    // out of date and the next pass feeds the new chain.
    const std::uint64_t epoch = engine::output::speakers_feed_epoch();
    if (R.karaoke_fed && R.karaoke_epoch == epoch) return;
    auto ring = rt::make_sample_ring(kKaraokeFeedSamples);
    if (!s.karaoke || !engine::output::speakers_push_feed(std::move(ring.producer))) {
        // A chain that went away took the old feed with it.
        if (R.karaoke_fed && s.karaoke) s.karaoke->set_vmic_fed(false);
        R.karaoke_fed = false;
        R.note = std::string(kKaraokeBusUnavailable);
        return;
    }
    s.karaoke->set_vmic_fed(true);
    // The ring's two ends part here: the speakers chain already owns the producer and the engine
    // takes the consumer. With no engine this counts as busy, and since the slot is not marked as
    // fed for this epoch, the next pass tries again with a new ring.
    Status pushed = s.engine ? engine::engine_add_app_source(*s.engine, k, std::move(ring.consumer))
                             : fail(std::string(engine::kAppSourceBusy));
    if (!pushed) {
        R.note = pushed.error();
        return;
    }
    R.karaoke_fed = true;
    R.karaoke_epoch = epoch;
    R.note.reset();
}

}  // namespace

// Takes no lock itself, though vmics_reconcile touches the slots under runtime_m. The captures are
// only handed over, and the caller has to stop them. The slot table stays, so applications can
// return to their old slots.
void drop_app_slots(VmicsShared& s, std::vector<std::shared_ptr<engine::LoopbackCapture>>& retired) {
    for (auto& slot : s.app_slots) {
        if (!slot) continue;
        detach_karaoke(s, *slot);
        if (slot->capture) retired.push_back(std::move(slot->capture));
        slot.reset();
    }
}

void set_karaoke_hook(VmicsShared& s, std::shared_ptr<KaraokeFeedHook> hook) {
    std::lock_guard g(s.runtime_m);
    s.karaoke = std::move(hook);
}

// Without a link nothing is live; with one the main output always is, and the others need an ok
// render status. An index out of range is ignored.
std::array<bool, 3> live_outputs(const VmicsShared& s) {
    if (!s.link) return {false, false, false};
    std::array<bool, 3> live{true, false, false};
    for (const auto& st : s.render_status)
        if (st.ok && st.index < live.size()) live[st.index] = true;
    return live;
}

// Works in three steps: under runtime_m it settles slots, notes and buses and queues captures;
// without the lock it opens them; under the lock again it installs those that still fit.
void vmics_reconcile(VmicsShared& s) {
    // Held for the whole pass, including the stretch where runtime_m is free, so two passes cannot
    // open captures for the same slot.
    std::lock_guard serial(s.reconcile_m);
    const ConfigCopy config = vmics_config_snapshot(s);
    const dmca::DmcaGuardList guard = dmca::dmca_music_apps_snapshot();
    std::vector<CaptureJob> jobs;
    std::vector<std::shared_ptr<engine::LoopbackCapture>> retired;
    {
        std::lock_guard g(s.runtime_m);
        const std::array<bool, 3> live = live_outputs(s);

        // Wanted applications, in output order then list order.
        const RecorderExes recorders = recorder_exes_by_output(s.recorders);
        std::vector<std::string> wanted;
        for (std::size_t n = 0; n < kOutputs.size(); ++n) {
            const OutputConfig* o = find_output(config.outputs, kOutputs[n].id);
            // Outputs that are off or not live ask for nothing, so their applications do not use
            // up slots.
            if (!o || !o->enabled || !live[n]) continue;
            const auto& recs = recorders_of(recorders, o->id);
            for (const auto& a : o->apps) {
                if (config.mixMinus && contains(recs, a.exe)) continue;
                if (guarded(guard, n) && contains(guard.apps, a.exe)) continue;
                if (!contains(wanted, a.exe)) wanted.push_back(a.exe);
            }
        }
        // Slots: an application keeps its slot; newcomers take the lowest free one.
        std::array<std::optional<std::string>, kMaxApps> table;
        // Staying at the same index lets a running capture go on undisturbed. With a, b, c in
        // slots 0 to 2 and a, c, d wanted, slot 1 is freed, c stays in 2 and d moves into 1.
        for (std::size_t k = 0; k < kMaxApps; ++k)
            if (s.slot_table[k] && contains(wanted, *s.slot_table[k])) table[k] = s.slot_table[k];
        for (const auto& exe : wanted) {
            if (std::find(table.begin(), table.end(), std::optional<std::string>(exe)) != table.end()) continue;
            auto free = std::find(table.begin(), table.end(), std::nullopt);
            // With all eight taken the newcomer goes without, and build_bus_settings leaves a note
            // that it is waiting.
            if (free != table.end()) *free = exe;
        }
        s.slot_table = table;

        BusBuild build = build_bus_settings(config, table, recorders, live, guard);
        s.notes = std::move(build.notes);
        // The slot table and the notes are up to date by now even without a link; only captures
        // and buses need one.
        if (!s.link) return;

        // Slot feeding.
        const auto now = s.clock().steady_now();
        for (std::size_t k = 0; k < kMaxApps; ++k) {
            const auto& E = table[k];
            auto& R = s.app_slots[k];
            const bool backing = E && s.karaoke && s.karaoke->is_backing_app(*E);
            // What the slot holds may stay if it is still empty, or if it belongs to the same
            // application and is fed the same way. A change of application or between capture and
            // karaoke feed tears it down first.
            if (!(E && (!R || (R->exe == *E && R->karaoke_fed == backing)))) {
                if (R) {
                    detach_karaoke(s, *R);
                    if (R->capture) retired.push_back(std::move(R->capture));
                    R.reset();
                    clear_engine_slot(s, k);
                }
                if (!E) continue;
            }
            if (!R) R = AppSlot{*E, std::nullopt, nullptr, std::nullopt, false};
            if (backing) {
                feed_from_karaoke(s, k, *R);
                continue;
            }
            // A capture that ended by itself leaves its error as the note. The code then runs on,
            // so a replacement can be queued in this same pass.
            if (R->capture && R->capture->ended()) {
                R->note = R->capture->error();
                retired.push_back(std::move(R->capture));
                clear_engine_slot(s, k);
            }
            if (R->capture) continue;
            if (R->retry_after && now < *R->retry_after) continue;
            auto p = s.playing.find(*E);
            if (p == s.playing.end()) {
                // No retry time is set here, so the next pass looks again at once.
                R->note = fmt::format("{} is not playing anything yet.", mixer::app_label_from_exe(*E));
                continue;
            }
            jobs.push_back({k, *E, p->second.pids, s.link->generation});
        }
        // Written after the given-up slots were cleared, so that a newcomer's gain is not meant
        // for the previous application's sound.
        s.link->buses.write(build.buses);
    }
    stop_all(retired);
    if (jobs.empty()) return;

    // Device opens happen without the runtime lock, so an engine start never waits on them.
    const replay::ProcessTable table = replay::snapshot_processes(s.routing->audio());
    for (auto& job : jobs) {
        // Only the first root process is captured. When none is found the job stays untried, with
        // no error note and no waiting time.
        const auto roots = table.root_pids(job.pids);
        if (roots.empty()) continue;
        job.tried = true;
        job.result = s.start_capture ? s.start_capture(roots.front(), job.exe)
                                     : fail(std::string("captures are not available"));
    }

    {
        std::lock_guard g(s.runtime_m);
        const auto now = s.clock().steady_now();
        for (auto& job : jobs) {
            if (!job.tried) continue;
            auto& R = s.app_slots[job.slot];
            // While the lock was free the link may have been replaced or the slots dropped. A
            // capture that no longer matches is stopped at the end instead of being installed.
            const bool current = s.link && s.link->generation == job.generation && s.slot_table[job.slot] == job.exe &&
                                 R && R->exe == job.exe && !R->capture;
            if (!current) {
                if (job.result) retired.push_back(std::move(*job.result));
                continue;
            }
            if (!job.result) {
                log::info(kVmicsLog, "vmics: could not capture {}: {}", job.exe, job.result.error());
                R->note = job.result.error();
                R->retry_after = now + kRetry;
                continue;
            }
            auto capture = std::move(*job.result);
            // The engine receives the reader while the slot keeps the capture. It is stored only
            // once the engine has accepted the reader, so a refused capture does not run on with
            // nobody reading it.
            Status pushed = s.engine ? engine::engine_add_app_source(*s.engine, job.slot, capture->reader())
                                     : fail(std::string(engine::kAppSourceBusy));
            if (pushed) {
                R->capture = std::move(capture);
                R->note.reset();
            } else {
                R->note = pushed.error();
                R->retry_after = now + kRetry;
                retired.push_back(std::move(capture));
            }
        }
    }
    // Stops the captures that were outdated or refused, again outside the lock.
    stop_all(retired);
}

}  // namespace bnk::vmics

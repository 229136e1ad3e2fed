#include "doctor/mod.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "audiosetup/mod.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "dmca/guard.hpp"
#include "doctor/journal.hpp"
#include "doctor/pass_links.hpp"
#include "doctor/state.hpp"
#include "engine/cohost/mod.hpp"
#include "engine/dsp/voice/neural/mod.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/metering/meters_reader.hpp"
#include "engine/output/control.hpp"
#include "engine/output/mod.hpp"
#include "headset/mod.hpp"
#include "platform/platform.hpp"
#include "platform/realtime.hpp"
#include "settings/backups.hpp"
#include "shell/app.hpp"
#include "shell/handler.hpp"

namespace bnk::doctor {

namespace {

std::mutex g_stacked_m;
std::function<std::vector<headset::Finding>()> g_stacked;

DoctorLinks make_links(shell::App& app, const std::shared_ptr<platform::Platform>& platform) {
    DoctorLinks l;
    std::weak_ptr<engine::EngineShared> engine = app.try_state<engine::EngineShared>();
    std::weak_ptr<engine::output::OutputEngine> speakers = app.try_state<engine::output::OutputEngine>();
    l.engine = [engine] {
        EngineView v;
        auto e = engine.lock();
        if (!e) return v;
        std::lock_guard g(e->lock);
        const auto& p = e->core.params;
        v.running = e->core.running;
        v.safetyMs = p.buffer.safetyMs;
        v.autoTune = p.buffer.autoTune;
        v.inputDevice = p.inputDevice;
        v.outputDevice = p.outputDevice;
        v.monitorDevice = p.monitorDevice;
        v.heavyDenoiser = p.denoise.enabled && p.denoise.model == "deepfilter";
        return v;
    };
    l.speakers = [speakers] {
        SpeakersView v;
        auto s = speakers.lock();
        if (!s) return v;
        const auto status = engine::output::output_status_snapshot(*s);
        const auto params = engine::output::output_params_snapshot(*s);
        v.running = status.running;
        v.sourceDevice = params.sourceDevice;
        v.outputDevice = params.outputDevice;
        return v;
    };
    l.neural = [engine] {
        NeuralView v;
        auto e = engine.lock();
        if (!e) return v;
        std::lock_guard g(e->lock);
        if (!e->core.neural_voice) return v;
        v.active = true;
        if (const auto* running = dynamic_cast<const engine::voice::neural::RunningVoice*>(e->core.neural_voice.get())) {
            const auto view = running->view();
            v.missed = view.late + view.misses;
            v.device = view.provider == "directml" ? "GPU" : "CPU";
        } else {
            v.device = "CPU";
        }
        return v;
    };
    l.set_safety = [engine](std::uint32_t ms) -> Status {
        auto e = engine.lock();
        if (!e) return fail("The mic engine is not available");
        return engine::set_engine_param(*e, "buffer.safetyMs", nlohmann::json(ms), false);
    };
    l.safety_note = [engine](const SafetyNote& n) {
        if (auto e = engine.lock()) engine::engine_set_safety_note(*e, n.safetyMs, n.reason, n.downAtMs);
    };
    l.after_chain_reset = [engine] {
        auto e = engine.lock();
        if (!e) return;
        std::lock_guard g(e->lock);
        if (e->core.engine) engine::offer_denoise_spares(*e->core.engine);
    };
    std::weak_ptr<platform::Platform> weak_platform = platform;
    l.devices = [weak_platform](const ConfiguredDevices& c) -> Result<std::vector<DeviceRow>> {
        auto p = weak_platform.lock();
        if (!p) return fail("Could not open the audio device enumerator: the machine is gone");
        return probe_devices(p->audio(), c);
    };
    l.probes = platform::system_probes(*platform);
    l.realtime = platform::realtime_tally;
    l.headset_findings = [] {
        std::vector<headset::Finding> out;
        if (auto h = headset::headset_slot()) out = headset::headset_detect(*h).findings;
        return out;
    };
    l.stacked_issues = [] {
        std::function<std::vector<headset::Finding>()> source;
        {
            std::lock_guard g(g_stacked_m);
            source = g_stacked;
        }
        return source ? source() : std::vector<headset::Finding>{};
    };
    return l;
}

// The other modules' notices go to the journal; each sink holds the journal weakly.
void install_notice_sinks(shell::App& app, const std::shared_ptr<Journal>& journal) {
    std::weak_ptr<Journal> weak = journal;
    if (auto setup = app.try_state<audiosetup::AudioSetupShared>())
        setup->set_watchdog([weak](const std::string& message, const std::optional<std::string>& action) {
            if (auto j = weak.lock()) j->record({"audioSetup", message, false, true, "audioSetup", action, std::nullopt});
        });
    if (auto guard = app.try_state<dmca::DmcaGuard>())
        guard->set_watchdog(
            [weak](const std::string& message) {
                if (auto j = weak.lock()) j->record({"dmca", message, false, true, "dmca", "openRecord", std::nullopt});
            },
            [weak](const std::string& message) {
                if (auto j = weak.lock()) j->resolved("dmca", message);
            });
    if (auto h = app.try_state<headset::HeadsetShared>())
        h->set_notice_recorder([weak](const headset::HeadsetNotice& n) {
            if (auto j = weak.lock()) j->record({n.kind, n.message, n.fixed, n.ok, n.trigger, n.action, n.actionArg});
        });
    if (auto e = app.try_state<engine::EngineShared>())
        engine::cohost::set_cohost_notice_sink(*e, [weak](const std::string& message, bool fixed) {
            if (auto j = weak.lock()) j->record({"cohost", message, fixed, true, "cohost", "openCohosts", std::nullopt});
        });
}

}  // namespace

void connect_notice_sinks(shell::App& app) {
    if (auto journal = app.try_state<Journal>()) install_notice_sinks(app, journal);
}

std::optional<RepairRecord> watchdog_record_repair(shell::App& app, RepairInput in) {
    auto journal = app.try_state<Journal>();
    if (!journal) return std::nullopt;
    return journal->record(std::move(in));
}

void set_double_processing_source(std::function<std::vector<headset::Finding>()> source) {
    std::lock_guard g(g_stacked_m);
    g_stacked = std::move(source);
}

void load_journal(shell::App& app, std::shared_ptr<platform::Platform> platform) {
    if (app.try_state<Journal>()) return;
    auto journal = Journal::load();
    app.manage(journal);
    // Configuration files the start-up check found damaged: each gets its journal entry,
    // ok only when a backup was put back.
    if (auto backups = app.try_state<settings::BackupsState>())
        for (const auto& fix : backups->fixes())
            journal->record({"configRestored", settings::describe_startup_fix(fix), true, fix.backupId.has_value(),
                             "startup", std::nullopt, std::nullopt});
    // The check pass over the running program; the watchdog adds its plan and repairs.
    app.manage(std::make_shared<CheckPass>(journal, make_pass_links(app, platform), platform->clock()));
    // Before the setup hook runs, so a notice of its first steps (the audio set-up's
    // put-back of a default output) reaches the journal too.
    install_notice_sinks(app, journal);
}

void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform) {
    load_journal(app, platform);
    auto journal = app.try_state<Journal>();
    auto state = std::make_shared<DoctorState>(platform->clock(), make_links(app, platform), journal);
    app.manage(state);
}

void start_thread(shell::App& app) {
    auto d = app.try_state<DoctorState>();
    auto journal = app.try_state<Journal>();
    if (!d || !journal) return;
    auto self = app.shared_from_this();
    journal->set_app(self);
    d->set_app(self);
    std::weak_ptr<DoctorState> weak = d;
    app.listen("engine:meters", [weak](std::string_view, const std::string& payload) {
        auto s = weak.lock();
        if (!s) return;
        if (const engine::Meters* m = engine::delivered_meters(payload)) {
            if (std::isfinite(m->cpuPercent)) s->store_chain_load(m->cpuPercent);
            return;
        }
        const auto v = nlohmann::json::parse(payload, nullptr, false);
        if (v.is_object())
            if (auto it = v.find("cpuPercent"); it != v.end() && it->is_number())
                s->store_chain_load(static_cast<float>(it->get<double>()));
    });
    try {
        d->watch_thread = crash::start_thread("doctor", [d] { doctor_watch(d); });
        log::info(kDoctorLog, "doctor: watching for glitches");
    } catch (const std::system_error&) {
    }
}

void stop_module(shell::App& app) {
    auto d = app.try_state<DoctorState>();
    if (!d) return;
    d->stopping.store(true);
    d->cancel->store(true);
    d->wake_cv.notify_all();
    if (d->watch_thread.joinable()) d->watch_thread.join();
    join_sound_check(*d);
}

std::string doctor_status_json(DoctorState& d) {
    const std::string live = live_counters_json(build_live_counters(d));
    std::optional<SoundCheckState> check;
    std::optional<SoundCheckReport> report;
    {
        std::lock_guard g(d.m);
        check = d.check;
        report = d.report;
    }
    std::string out = "{\"live\":" + live + ",\"check\":";
    out += check ? sound_check_state_json(*check) : "null";
    out += ",\"report\":";
    out += report ? sound_check_report_json(*report) : "null";
    out += "}";
    return out;
}

void doctor_status(shell::App& app, shell::InvokeRequest&& req) {
    auto d = shell::state_or_refuse<DoctorState>(app, req);
    if (!d) return;
    req.reply.resolve_json(doctor_status_json(*d));
}

void doctor_run_check(shell::App& app, shell::InvokeRequest&& req) {
    auto d = shell::state_or_refuse<DoctorState>(app, req);
    if (!d) return;
    auto r = start_sound_check(d);
    if (!r) {
        req.reply.reject(r.error());
        return;
    }
    req.reply.resolve_json(sound_check_state_json(*r));
}

void doctor_cancel_check(shell::App& app, shell::InvokeRequest&& req) {
    auto d = shell::state_or_refuse<DoctorState>(app, req);
    if (!d) return;
    d->cancel->store(true);
    d->wake_cv.notify_all();
    req.reply.resolve_json("null");
}

void doctor_reset(shell::App& app, shell::InvokeRequest&& req) {
    auto d = shell::state_or_refuse<DoctorState>(app, req);
    if (!d) return;
    req.reply.resolve_json(live_counters_json(reset_live_counters(*d)));
}

}  // namespace bnk::doctor

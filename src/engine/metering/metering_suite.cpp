// The loudness suite: reports of four meter points against the delivery target, the
// compact readout, the `bnk-meters` thread and the meters commands.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/metering/analysis.hpp"
#include "engine/engine_shared.hpp"
#include "engine/metering/meter_activity.hpp"
#include "engine/metering/metering.hpp"
#include "json/writer.hpp"
#include "platform/clock.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"

namespace bnk::engine {

// Rows are found by `id`, so their order matters only for the first one, which `target_row`
// returns for an unknown id. The level in the "custom" row never reaches a report: `target_lufs`
// answers `customLufs` before it looks here.
const std::array<DeliveryTarget, 6> DELIVERY_TARGETS{{
    {"podcastStereo", "Podcast (stereo)", -16.0f},
    {"podcastMono", "Podcast (mono)", -19.0f},
    {"stream", "Stream (Twitch, Kick)", -14.0f},
    {"youtube", "YouTube", -14.0f},
    {"apple", "Apple Podcasts", -16.0f},
    {"custom", "Custom", -16.0f},
}};

namespace {

// The order here is the order of the points in reports and readouts, and `same_readout` compares
// two readouts index by index. `SpeakersIn` is measured by the bank but has no place in the suite,
// which is why `meters_reset` refuses it too.
constexpr std::array<MeterPoint, 4> kSuitePoints{MeterPoint::MicRaw, MeterPoint::MicOut, MeterPoint::Speakers,
                                                 MeterPoint::Recorder};

const DeliveryTarget& target_row(std::string_view id) {
    for (const auto& t : DELIVERY_TARGETS)
        if (t.id == id) return t;
    return DELIVERY_TARGETS[0];
}

// Halves round away from zero: -0.25 becomes -2.5, then -3, then -0.3.
float round1(float v) { return static_cast<float>(std::round(static_cast<double>(v) * 10.0) / 10.0); }
std::optional<float> round1(std::optional<float> v) {
    if (!v) return v;
    return round1(*v);
}

// 65 edges bound 64 bands of equal ratio between 20 Hz and 20 kHz. Edge i is 20 * 1000^(i/64), so
// i = 32 gives 632.46, stored as 632.5. The last edge is appended as a literal, and the list is
// built once, on first use.
const std::vector<float>& band_edges() {
    static const std::vector<float> edges = [] {
        std::vector<float> e;
        for (int i = 0; i < 64; ++i) e.push_back(round1(static_cast<float>(20.0 * std::pow(1000.0, i / 64.0))));
        e.push_back(20000.0f);
        return e;
    }();
    return edges;
}

// Writes null for an absent value, so the key its caller has just written still gets one.
template <class W>
void opt_f32(W& w, std::optional<float> v) {
    if (v) w.f32(*v);
    else w.null();
}

// Generic over the writer, so the JSON tree and the direct text get their keys from the same code
// and cannot drift apart. Absent numbers are written as null, but the two spectrum keys are left
// out altogether when no spectra were asked for.
template <class W>
void write_point(W& w, const SuitePoint& p) {
    w.begin_object();
    w.key("point").str(p.point);
    w.key("label").str(p.label);
    w.key("live").boolean(p.live);
    w.key("channels").u64(p.channels);
    w.key("momentary").f32(p.momentary);
    w.key("shortTerm").f32(p.shortTerm);
    w.key("integrated");
    opt_f32(w, p.integrated);
    w.key("lra");
    opt_f32(w, p.lra);
    w.key("truePeak").f32(p.truePeak);
    w.key("truePeakMax").f32(p.truePeakMax);
    w.key("seconds").f32(p.seconds);
    w.key("correlation");
    opt_f32(w, p.correlation);
    if (p.spectrum) w.key("spectrum").f32_list(*p.spectrum);
    if (p.spectrumPeak) w.key("spectrumPeak").f32_list(*p.spectrumPeak);
    w.key("target").begin_object();
    w.key("delta");
    opt_f32(w, p.target.delta);
    w.key("basis").opt_str(p.target.basis);
    w.key("verdict").opt_str(p.target.verdict);
    w.key("truePeakOver").boolean(p.target.truePeakOver);
    w.end_object();
    w.end_object();
}

template <class W>
void write_report(W& w, const SuiteReport& r) {
    w.begin_object();
    w.key("points").begin_array();
    for (const auto& p : r.points) write_point(w, p);
    w.end_array();
    w.key("target").begin_object();
    w.key("id").str(r.target.id);
    w.key("label").str(r.target.label);
    w.key("lufs").f32(r.target.lufs);
    w.key("truePeak").f32(r.target.truePeak);
    w.key("readout").str(r.target.readout);
    w.end_object();
    w.key("bandEdges").f32_list(r.bandEdges);
    w.end_object();
}

template <class W>
void write_loudness_point(W& w, const LoudnessPoint& p) {
    w.begin_object();
    w.key("point").str(p.point);
    w.key("live").boolean(p.live);
    w.key("momentary").f32(p.momentary);
    w.key("shortTerm").f32(p.shortTerm);
    w.key("integrated");
    opt_f32(w, p.integrated);
    w.key("lra");
    opt_f32(w, p.lra);
    w.key("truePeakMax").f32(p.truePeakMax);
    w.key("delta");
    opt_f32(w, p.delta);
    w.key("verdict").opt_str(p.verdict);
    w.key("truePeakOver").boolean(p.truePeakOver);
    w.end_object();
}

// Guards `g_last`, which the suite thread replaces while other threads copy it through
// `last_loudness_readout`.
std::mutex g_last_m;
std::optional<LoudnessReadout> g_last;

bool same_f(float a, float b) { return a == b; }  // NaN never equals
// Two absent values are equal; an absent one differs from any present one.
bool same_f(std::optional<float> a, std::optional<float> b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

}  // namespace

// An unknown target gets -16 LUFS, the level of the row whose label `target_row` falls back to, so
// label and level still agree.
float target_lufs(const MeterSettings& settings) {
    if (settings.target == "custom") return settings.customLufs;
    for (const auto& t : DELIVERY_TARGETS)
        if (t.id == settings.target) return t.lufs;
    return -16.0f;
}

// Chooses the value to judge: integrated loudness once 3 seconds are measured, otherwise
// short-term loudness if it is above -70 LUFS. With neither, as in silence, basis, delta and
// verdict stay empty, while the true-peak check is still made.
TargetCheck loudness_verdict(std::optional<float> integrated, float short_term, float seconds, float true_peak_max,
                             const MeterSettings& settings) {
    TargetCheck c;
    std::optional<float> value;
    if (seconds >= 3.0f && integrated) {
        c.basis = "integrated";
        value = integrated;
    } else if (short_term > -70.0f) {
        c.basis = "shortTerm";
        value = short_term;
    }
    if (value) {
        // The difference is rounded before it is judged, so the verdict always matches the delta
        // shown. Against -16, a level of -14.96 gives 1.04, rounded to 1.0 and "on"; -14.9 gives
        // 1.1 and "over".
        const float delta = round1(*value - target_lufs(settings));
        c.delta = delta;
        c.verdict = delta > 1.0f ? "over" : delta < -1.0f ? "under" : "on";
    }
    // The 0.05 dB margin fits the one-decimal readout: with a limit of -1.0, a peak of -0.96 reads
    // as -1.0 and is not flagged.
    c.truePeakOver = true_peak_max > settings.truePeak + 0.05f;
    return c;
}

// Callers that rely on the default argument share one peak period, so a report by one of them
// starts a new period for the others.
PeakReader& shared_peak_reader() {
    static PeakReader* reader = new PeakReader();  // lives as long as the bank
    return *reader;
}

namespace {

// With a null reader the true peak since the last report stays at -100 and no reader's period is
// touched; `loudness_readout` depends on this.
SuiteReport suite_report(bool spectra, const MeterSettings& settings, const PeakReader* reader) {
    auto& bank = MeterBank::instance();
    // Taken once, so all four points are judged live or not against the same instant.
    const std::int64_t now = platform::clock().steady_now().time_since_epoch().count();
    SuiteReport r;
    for (MeterPoint p : kSuitePoints) {
        SuitePoint s = bank.report_point(p, spectra, now, reader);
        s.target = loudness_verdict(s.integrated, s.shortTerm, s.seconds, s.truePeakMax, settings);
        r.points.push_back(std::move(s));
    }
    const auto& row = target_row(settings.target);
    // The id is passed on as set, even when no row has it; only the label and the level fall back.
    r.target.id = settings.target;
    r.target.label = std::string(row.label);
    r.target.lufs = target_lufs(settings);
    r.target.truePeak = settings.truePeak;
    r.target.readout = settings.readout;
    r.bandEdges = band_edges();
    return r;
}

}  // namespace

SuiteReport meters_suite_report(bool spectra, const MeterSettings& settings, const PeakReader& reader) {
    return suite_report(spectra, settings, &reader);
}

nlohmann::json serialize_meters_suite(const SuiteReport& report) {
    json::TreeWriter w;
    write_report(w, report);
    return w.take();
}

// Writes the text straight from the report, without building a JSON tree first.
std::string meters_suite_text(const SuiteReport& report) {
    json::Writer w(json::Layout::Compact, 8192);
    write_report(w, report);
    return w.take();
}

LoudnessReadout loudness_readout(const MeterSettings& settings) {
    const SuiteReport r = suite_report(false, settings, nullptr);
    LoudnessReadout out;
    for (const auto& s : r.points) {
        LoudnessPoint p;
        p.point = s.point;
        p.live = s.live;
        // Rounding here also decides what counts as a change: -23.41 and -23.44 both become -23.4,
        // so `same_readout` sees no difference and nothing new is sent for an idle point.
        p.momentary = round1(s.momentary);
        p.shortTerm = round1(s.shortTerm);
        p.integrated = round1(s.integrated);
        p.lra = round1(s.lra);
        p.truePeakMax = round1(s.truePeakMax);
        p.delta = s.target.delta;
        p.verdict = s.target.verdict;
        p.truePeakOver = s.target.truePeakOver;
        out.points.push_back(std::move(p));
    }
    out.target = r.target.lufs;
    out.truePeak = settings.truePeak;
    out.readout = settings.readout;
    return out;
}

nlohmann::json serialize_loudness_point(const LoudnessPoint& point) {
    json::TreeWriter w;
    write_loudness_point(w, point);
    return w.take();
}

nlohmann::json serialize_loudness_readout(const LoudnessReadout& readout) {
    json::TreeWriter w;
    w.begin_object();
    w.key("points").begin_array();
    for (const auto& p : readout.points) write_loudness_point(w, p);
    w.end_array();
    w.key("target").f32(readout.target);
    w.key("truePeak").f32(readout.truePeak);
    w.key("readout").str(readout.readout);
    w.end_object();
    return w.take();
}

// Decides in `run_meters_suite` whether an idle readout is worth sending. A readout holding a NaN
// differs even from itself, so it is sent on every readout pass.
bool same_readout(const LoudnessReadout& a, const LoudnessReadout& b) {
    if (a.points.size() != b.points.size() || !same_f(a.target, b.target) || !same_f(a.truePeak, b.truePeak) ||
        a.readout != b.readout)
        return false;
    for (std::size_t i = 0; i < a.points.size(); ++i) {
        const auto &x = a.points[i], &y = b.points[i];
        if (x.point != y.point || x.live != y.live || !same_f(x.momentary, y.momentary) ||
            !same_f(x.shortTerm, y.shortTerm) || !same_f(x.integrated, y.integrated) || !same_f(x.lra, y.lra) ||
            !same_f(x.truePeakMax, y.truePeakMax) || !same_f(x.delta, y.delta) || x.verdict != y.verdict ||
            x.truePeakOver != y.truePeakOver)
            return false;
    }
    return true;
}

std::optional<LoudnessReadout> last_loudness_readout() {
    std::lock_guard g(g_last_m);
    return g_last;
}

// One loop with two rhythms: full reports with spectra while somebody watches, and the compact
// readout at a slower pace whether watched or not. `emit` and `sleep` are called without a check
// and must be set; `settings` and `stop` may be empty. It returns when `stop` is raised or `sleep`
// answers false.
void run_meters_suite(MetersSuiteArgs args) {
    auto& bank = MeterBank::instance();
    // The suite keeps its own true-peak period; the readout reports none.
    PeakReader suite_reader;
    auto stopped = [&] { return args.stop && args.stop->load(); };
    const auto start = static_cast<std::int64_t>(bank.now_ms());
    // Set one second back, the longest interval used below, so the first pass finds the readout
    // due at once, and the suite as well if it is watched.
    std::int64_t last_suite = start - 1000, last_readout = start - 1000;
    // A quiet sleep waits for activity, then this long.
    constexpr std::chrono::milliseconds kGrain{50};
    std::chrono::milliseconds next = kGrain;
    while (!stopped()) {
        if (!args.sleep(next)) break;
        // Restored on every pass, because the quiet path leaves through `continue` without working
        // out a new sleep.
        next = kGrain;
        // Read before anything is measured: whatever moves it from here on ends a quiet sleep.
        const std::uint64_t seen = meter_activity();
        const bool slow = SLOW_METERS.load();
        // Fetched anew on each pass, so a changed target applies without restarting the thread.
        const MeterSettings settings = args.settings ? args.settings() : MeterSettings{};
        const auto now = static_cast<std::int64_t>(bank.now_ms());

        const auto deadline = static_cast<std::int64_t>(bank.watch_deadline_ms.load());
        // A watch runs out by itself: once the deadline passes, suite events stop until a command
        // moves it forward.
        if (now <= deadline && now - last_suite >= (slow ? 500 : 100)) {
            // Set before measuring, so a report that throws is retried after a full interval and
            // not in a tight loop.
            last_suite = now;
            try {
                const nlohmann::json v = serialize_meters_suite(meters_suite_report(true, settings, suite_reader));
                args.emit("meters:suite", v);
            } catch (const std::exception&) {
                // That event is skipped; the next tick tries again.
            }
        }

        if (now - last_readout >= (slow ? 1000 : 250)) {
            last_readout = now;
            LoudnessReadout r = loudness_readout(settings);
            bool send = false;
            {
                std::lock_guard g(g_last_m);
                const bool live = std::any_of(r.points.begin(), r.points.end(), [](const auto& p) { return p.live; });
                // A live readout is sent even when unchanged. When the last point goes idle its
                // `live` flag differs from the stored readout, so one final readout goes out
                // before the silence.
                send = live || !g_last || !same_readout(*g_last, r);
                // Stored under the lock but emitted after it is released, so a listener may call
                // `last_loudness_readout` without deadlocking.
                if (send) g_last = r;
            }
            if (send) {
                try {
                    args.emit("meters:loudness", serialize_loudness_readout(r));
                } catch (const std::exception&) {
                }
            } else if (now > static_cast<std::int64_t>(bank.watch_deadline_ms.load())) {
                // Nothing live, nobody watching, nothing new to say: the next sleep may
                // last until that changes.
                note_suite_quiet(seen);
                // Keeps `next` at 50 ms, which is the sleep that follows once activity has ended
                // the quiet wait.
                continue;
            }
        }
        // Until the next pass is due; a watch that begins meanwhile ends the sleep early
        // (meters_watch, meters_suite).
        std::int64_t due = last_readout + (slow ? 1000 : 250);
        // The deadline is read again because a watch may have begun or ended during this pass.
        if (now <= static_cast<std::int64_t>(bank.watch_deadline_ms.load()))
            due = std::min(due, last_suite + (slow ? 500 : 100));
        // The clock is read again so that the time spent measuring comes off the sleep. With a
        // readout at 1000 and the clock now at 1030, the next is due at 1250 and the sleep is 220
        // ms; a suite report at 1000 shortens it to 70 ms. An overdue pass sleeps 0 ms but still
        // goes through `sleep`, where a stop is noticed.
        const auto after = static_cast<std::int64_t>(bank.now_ms());
        next = std::chrono::milliseconds(std::max<std::int64_t>(due - after, 0));
    }
}

// ---- the thread with the application ----

namespace {

// Shared by the suite thread, which sleeps on `cv`, and the threads that wake or stop it. The
// thread holds plain pointers into this object, so it must be joined before the object goes away.
struct MetersModule {
    std::mutex m;
    std::condition_variable cv;
    // Atomic because the loop also reads it without holding `m`.
    std::atomic<bool> stop{false};
    bool woken = false;  // under m: the sleep ends early
    std::thread thread;
};

// Something may be due sooner than the thread's sleep reckoned (a watch began).
void wake_meters_thread(shell::App& app) {
    auto mod = app.try_state<MetersModule>();
    if (!mod) return;
    {
        std::lock_guard g(mod->m);
        // Stays set until a sleep consumes it, so a wake that arrives while the thread is
        // measuring ends its next sleep at once.
        mod->woken = true;
    }
    mod->cv.notify_all();
}

// Copies the settings under the engine's lock, and answers the defaults once the engine is gone.
MeterSettings engine_meter_settings(const std::weak_ptr<EngineShared>& weak) {
    auto e = weak.lock();
    if (!e) return MeterSettings{};
    std::lock_guard g(e->lock);
    return e->core.params.meters;
}

// The weak pointer keeps the thread from prolonging the application's life; an event that comes
// after its end is dropped.
void emit_value(const std::weak_ptr<shell::App>& weak, std::string_view event, const nlohmann::json& v) {
    if (auto app = weak.lock()) app->emit(event, json::dump(v, json::Layout::Compact));
}

}  // namespace

void start_metering(shell::App& app, std::function<MeterSettings()> settings) {
    auto mod = std::make_shared<MetersModule>();
    // Looked up only once: the engine must already be registered here, or the default source
    // answers default settings for the whole run.
    std::weak_ptr<EngineShared> engine = app.try_state<EngineShared>();
    std::weak_ptr<shell::App> weak_app = app.shared_from_this();
    MetersSuiteArgs args;
    if (settings) args.settings = std::move(settings);
    else args.settings = [engine] { return engine_meter_settings(engine); };
    args.emit = [weak_app](std::string_view ev, const nlohmann::json& v) { emit_value(weak_app, ev, v); };
    args.stop = &mod->stop;
    // Two waits in a row: after a quiet pass, first an open-ended one for meter activity, then the
    // timed one on `cv`. The second ends early on a stop or a wake, and false tells the loop to
    // finish.
    args.sleep = [raw = mod.get()](std::chrono::milliseconds d) {
        if (auto quiet = take_suite_quiet(); quiet && !raw->stop.load()) wait_for_meter_activity(*quiet);
        std::unique_lock lk(raw->m);
        platform::clock().wait_for(lk, raw->cv, d, [raw] { return raw->stop.load() || raw->woken; });
        // Cleared under `m`, so one wake cuts short one sleep only.
        raw->woken = false;
        return !raw->stop.load();
    };
    // New meter settings change the readout (its target, its true-peak limit).
    app.listen("engine:params", [](std::string_view, const std::string&) { note_meter_activity(); });
    mod->thread = crash::start_thread("bnk-meters", [args = std::move(args)]() mutable {
        // The meter rows are large: made here rather than on the start's path (their
        // other users are worker threads too, never an audio thread).
        (void)MeterBank::instance();
        run_meters_suite(std::move(args));
    });
    // From here on `wake_meters_thread` and `stop_metering` can find the module; before that both
    // do nothing.
    app.manage(mod);
}

// Waits for the thread to finish, so it must not be called from that thread. A second call finds
// nothing to join and returns.
void stop_metering(shell::App& app) {
    auto mod = app.try_state<MetersModule>();
    if (!mod) return;
    {
        std::lock_guard g(mod->m);
        // Set under `m`, so the thread cannot check the flag, miss the notification and then sleep
        // its full time.
        mod->stop.store(true);
    }
    mod->cv.notify_all();
    // A quiet sleep does not wait on `cv`; without this the join could block until some meter
    // became active.
    note_meter_activity();
    if (mod->thread.joinable()) mod->thread.join();
}

// ---- commands ----

namespace {

// Kept apart from the suite thread's reader, so a command's report takes no peaks from the
// "meters:suite" events. The commands share it among themselves.
PeakReader& command_reader() {
    static PeakReader* reader = new PeakReader();
    return *reader;
}

// The settings of the engine state; an unregistered engine answers the usual text.
std::optional<MeterSettings> command_settings(shell::App& app, shell::InvokeRequest& req) {
    // When this answers nothing the request has already been rejected, so callers just return. The
    // engine's lock covers only the copy, not the measuring that follows.
    auto e = app.try_state<EngineShared>();
    if (!e) {
        req.reply.reject(shell::missing_state_text("state", req.command));
        return std::nullopt;
    }
    std::lock_guard g(e->lock);
    return e->core.params.meters;
}

// A failure while measuring or writing becomes a rejection, so the request is still answered.
void answer_report(shell::InvokeRequest& req, const MeterSettings& settings) {
    try {
        req.reply.resolve_json(meters_suite_text(meters_suite_report(true, settings, command_reader())));
    } catch (const std::exception& ex) {
        req.reply.reject(ex.what());
    }
}

}  // namespace

void meters_suite(shell::App& app, shell::InvokeRequest&& req) {
    auto settings = command_settings(app, req);
    if (!settings) return;
    auto& bank = MeterBank::instance();
    // Asking for a report also counts as watching for the next 6 seconds: a call at 10000 ms keeps
    // suite events coming until 16000. The deadline is stored before the two wakes, because the
    // woken thread reads it.
    bank.watch_deadline_ms.store(bank.now_ms() + 6000);
    // Ends a quiet sleep, while the next call ends a timed one; the thread may be in either.
    note_meter_activity();
    wake_meters_thread(app);
    answer_report(req, *settings);
}

void meters_watch(shell::App& app, shell::InvokeRequest&& req) {
    auto on = shell::arg<bool>(req, "on");
    if (!on) {
        req.reply.reject(on.error());
        return;
    }
    // Only checks that the engine is registered; the settings themselves are not used.
    if (!command_settings(app, req)) return;
    auto& bank = MeterBank::instance();
    // There is a single deadline for everybody, so switching off ends the watch for other watchers
    // too.
    bank.watch_deadline_ms.store(*on ? bank.now_ms() + 6000 : 0);
    note_meter_activity();
    if (*on) wake_meters_thread(app);
    req.reply.resolve(nullptr);
}

// Without a point every meter is reset, including the one the suite does not show. A name that
// cannot be used is refused before anything is reset.
void meters_reset(shell::App& app, shell::InvokeRequest&& req) {
    auto point = shell::arg<std::optional<std::string>>(req, "point");
    if (!point) {
        req.reply.reject(point.error());
        return;
    }
    auto settings = command_settings(app, req);
    if (!settings) return;
    std::optional<MeterPoint> which;
    if (*point) {
        which = parse_meter_point(**point);
        if (!which || *which == MeterPoint::SpeakersIn) {
            req.reply.reject(fmt::format("No meter point \"{}\"", bnk::json::excerpt(**point)));
            return;
        }
    }
    // Done before the report is made, so the answer already shows the meters after the reset.
    reset_loudness_meters(which);
    answer_report(req, *settings);
}

}  // namespace bnk::engine

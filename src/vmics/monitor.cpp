// The monitor: endpoints, recorders and playing applications refreshed every 2 s, the
// mixes reconciled and "vmics:state" sent on every half-second pass that calls for it.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "mixer/audio.hpp"
#include "platform/devices.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/rectap.hpp"
#include "platform/audio.hpp"
#include "platform/change_watch.hpp"
#include "routing/mod.hpp"
#include "vmics/mod.hpp"

namespace bnk::vmics {

namespace {

// On Windows a display name beginning with '@' refers to a resource string and is not readable
// text, so it is treated like an empty one and the label comes from the executable.
std::string session_name(const routing::AudioSession& s) {
    if (!s.displayName.empty() && s.displayName[0] != '@') return s.displayName;
    return mixer::app_label_from_exe(s.exe);
}

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The bytes the fingerprint hashes: texts end with 0xFF, numbers go in whole.
class Fingerprint {
public:
    // The end mark keeps neighbouring texts apart: "ab" then "c" hashes differently from "a" then
    // "bc". 0xFF does not occur in valid UTF-8.
    void text(std::string_view t) {
        bytes_ += t;
        bytes_ += '\xFF';
    }
    // Copies the value's memory as it is, so T must be a plain type without padding. The digest
    // serves comparisons within one process.
    template <class T>
    void num(T v) {
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        bytes_.append(b, sizeof(T));
    }
    void flag(bool b) { bytes_ += b ? '\1' : '\0'; }
    // The flag separates a missing text (00) from an empty one (01 FF).
    void opt(const std::optional<std::string>& t) {
        flag(t.has_value());
        if (t) text(*t);
    }
    std::uint64_t digest() const { return routing::siphash13(bytes_); }

private:
    std::string bytes_;
};

// Needs the runtime lock held, and takes the config lock inside. Covers what should trigger an
// event at once; a field left out here reaches listeners only with the next event sent for another
// reason. Peak levels are left out on purpose of that kind: they move constantly.
std::uint64_t fingerprint_locked(VmicsShared& s) {
    Fingerprint f;
    const ConfigCopy c = vmics_config_snapshot(s);
    for (const auto& o : c.outputs) {
        f.text(o.id);
        f.flag(o.enabled);
        f.text(o.voice);
        f.text(o.mic);
        f.num(o.voiceDb);
        f.flag(o.soundboard);
        f.num(o.soundboardDb);
        // The count marks where the list ends, so application bytes cannot pass for the fields
        // behind them.
        f.num(o.apps.size());
        for (const auto& a : o.apps) {
            f.text(a.exe);
            f.num(a.db);
        }
        f.flag(o.looper);
        f.num(o.looperDb);
        f.flag(o.instrument);
        f.num(o.instrumentDb);
    }
    f.flag(c.mixMinus);
    for (const auto& e : s.endpoints) {
        f.text(e.id);
        f.num(e.index);
        f.text(e.label);
        f.opt(e.render);
        f.opt(e.capture);
        f.text(e.backend);
    }
    for (const auto& [id, list] : s.recorders) {
        f.text(id);
        f.num(list.size());
        for (const auto& r : list) {
            f.text(r.exe);
            f.text(r.name);
            f.num(r.pid);
            f.flag(r.active);
        }
    }
    f.num(s.playing.size());
    // Only the keys count: a playing application that gains or loses a process is not a change.
    for (const auto& [exe, p] : s.playing) f.text(exe);
    for (const auto& r : s.render_status) {
        f.num(r.index);
        f.text(r.device);
        f.flag(r.ok);
        f.opt(r.error);
        f.num(r.bufferMs);
    }
    for (const auto& slot : s.app_slots) {
        f.flag(slot.has_value());
        if (!slot) continue;
        f.text(slot->exe);
        // Whether a capture exists matters, not which one, so a replaced capture alone is no
        // change.
        f.flag(slot->capture != nullptr);
        f.opt(slot->note);
    }
    f.flag(s.link.has_value());
    return f.digest();
}

}  // namespace

// The endpoint is matched by its exact name. Sessions that are open but silent stay in the list
// with active false; expired ones are dropped.
std::vector<VmicRecorder> capture_recorders(const std::vector<routing::AudioSession>& sessions, std::uint32_t own_pid,
                                            std::string_view capture_name) {
    std::vector<VmicRecorder> out;
    for (const auto& s : sessions) {
        if (s.flow != "capture" || s.pid == 0 || s.pid == own_pid || s.state == "expired" ||
            s.endpointName != capture_name || s.exe.empty())
            continue;
        out.push_back({s.exe, session_name(s), s.pid, s.state == "active"});
    }
    return out;
}

// All device and session reading happens without the runtime lock; the results are swapped in at
// the end. The engine lock is held just long enough to copy the output name.
void vmics_refresh(VmicsShared& s) {
    std::optional<std::string> output;
    if (s.engine) {
        std::lock_guard g(s.engine->lock);
        output = s.engine->core.params.outputDevice;
    }
    // One look at the devices serves the endpoints and the sessions' device names.
    auto& audio = s.routing->audio();
    const auto devices = platform::enumerate_audio_devices(audio);
    auto endpoints = find_vmic_endpoints(s, output, devices);
    routing::EndpointNames names;
    if (devices)
        for (const auto& d : *devices) names[d.id] = d.name;
    auto sessions = routing::enumerate_audio_sessions(audio, names);
    // If the sessions cannot be read, the list is empty, so recorders empty out as well.
    const std::vector<routing::AudioSession> list = sessions ? std::move(*sessions) : std::vector<routing::AudioSession>{};
    const std::uint32_t own = s.own_pid();

    std::map<std::string, std::vector<VmicRecorder>> recorders;
    for (const auto& e : endpoints) {
        if (!e.capture) continue;
        auto recs = capture_recorders(list, own, *e.capture);
        // Sorting brings sessions of one process together, so the loop below need only compare
        // with the last one kept: pids 7, 9, 7 of one executable become 7, 7, 9 and then 7, 9.
        // Being stable, it keeps the first session's name and active flag.
        std::stable_sort(recs.begin(), recs.end(), [](const VmicRecorder& a, const VmicRecorder& b) {
            return a.exe != b.exe ? a.exe < b.exe : a.pid < b.pid;
        });
        std::vector<VmicRecorder> kept;
        for (auto& r : recs)
            if (kept.empty() || kept.back().pid != r.pid) kept.push_back(std::move(r));
        recorders[e.id] = std::move(kept);
    }

    std::map<std::string, PlayingApp, platform::AppNameLess> playing;
    std::optional<std::vector<MixerAppView>> mixer = s.mixer_apps ? s.mixer_apps() : std::nullopt;
    if (mixer) {
        for (const auto& a : *mixer) {
            if (a.systemSounds || platform::same_app(a.exe, "brannock") || a.state == "pinned" || a.state == "expired") continue;
            if (std::find(a.pids.begin(), a.pids.end(), own) != a.pids.end()) continue;
            // An empty pid list is refused as well, since none_of is true for it.
            if (std::none_of(a.pids.begin(), a.pids.end(), [](std::uint32_t p) { return p != 0; })) continue;
            playing[lower_ascii(a.exe)] = PlayingApp{a.name, a.pids};
        }
    } else {
        for (const auto& se : list) {
            if (se.flow != "render" || se.pid == 0 || se.pid == own || se.exe.empty() || se.state == "expired") continue;
            // Several sessions of one application merge into one entry: pids 5, 8, 5 give {5, 8},
            // and the first session supplies the name.
            auto [it, fresh] = playing.try_emplace(se.exe);
            if (fresh) it->second.name = session_name(se);
            if (std::find(it->second.pids.begin(), it->second.pids.end(), se.pid) == it->second.pids.end())
                it->second.pids.push_back(se.pid);
        }
    }

    std::lock_guard g(s.runtime_m);
    s.endpoints = std::move(endpoints);
    s.recorders = std::move(recorders);
    s.playing = std::move(playing);
    // Taken at the end, so the two seconds count from a finished refresh.
    s.last_refresh = s.clock().steady_now();
}

void vmics_tick(VmicsShared& s) {
    bool due = false;
    {
        std::lock_guard g(s.runtime_m);
        due = !s.last_refresh || s.clock().steady_now() - *s.last_refresh >= std::chrono::seconds(2);
    }
    if (due) vmics_refresh(s);
    // Runs before the fingerprint is taken, so slots it opens or closes show up in this same pass.
    vmics_reconcile(s);
    const bool running = s.engine && engine::engine_status_running(*s.engine);
    bool emit = false;
    {
        std::lock_guard g(s.runtime_m);
        const std::uint64_t fp = fingerprint_locked(s);
        const bool changed = fp != s.fingerprint;
        s.fingerprint = fp;
        // A running engine gets an event at least every 500 ms even without a change, which keeps
        // levels moving; a stopped one only on a change.
        if (running)
            emit = !s.last_emit || changed || s.clock().steady_now() - *s.last_emit >= std::chrono::milliseconds(500);
        else
            emit = changed;
    }
    if (emit) emit_vmics_state(s);
}

void start_vmics_thread(const std::shared_ptr<VmicsShared>& s) {
    // The flag is not reset on stop or failure, so later calls do nothing.
    if (s->thread_started.exchange(true)) return;
    std::weak_ptr<VmicsShared> weak = s;
    // The thread shares ownership of the stop signal, so its mutex and condition variable outlive
    // the state it may be waiting past.
    auto control = s->control;
    auto* clock = &s->clock();
    try {
        std::lock_guard g(s->thread_m);
        s->thread = crash::start_thread("bnk-vmics", [weak, control, clock] {
            auto& changes = platform::audio_changes();
            // Changes wake the same condition variable as the stop signal, so one wait serves
            // both.
            const auto attached = changes.attach(control->m, control->cv);
            // Noted before the first pass: a change arriving during that pass still differs from
            // `seen` and is not missed.
            std::uint64_t seen = changes.generation();
            for (;;) {
                bool running = false;
                {
                    // The strong reference lasts for one pass and is gone before the wait, so a
                    // sleeping thread does not keep the state alive.
                    auto live = weak.lock();
                    if (!live) return;
                    vmics_tick(*live);
                    running = live->engine && engine::engine_status_running(*live->engine);
                }
                // While the engine runs the mixes follow every half second; stopped, only a
                // change of the endpoints or sessions (or the backstop) calls for a pass.
                const std::uint64_t before = seen;
                std::unique_lock l(control->m);
                const auto wait = running ? platform::Nanos(std::chrono::milliseconds(500)) : platform::kChangeBackstop;
                if (platform::wait_for_change(*clock, changes, l, control->cv, seen, clock->steady_now() + wait,
                                              [&] { return control->stop; }))
                    return;
                // A moved number means a real change, not a timeout. Clearing last_refresh makes
                // the next pass refresh even if the last one was 0.3 s ago.
                if (seen != before) {
                    // Must be released first: if `live` turns out to be the last reference, the
                    // destructor runs on this thread and stop_vmics_thread locks the same mutex.
                    l.unlock();
                    if (auto live = weak.lock()) {
                        std::lock_guard g(live->runtime_m);
                        live->last_refresh.reset();
                    }
                }
            }
        });
    } catch (const std::exception&) {
        // Without its thread the module still answers its commands.
    }
}

void stop_vmics_thread(VmicsShared& s) {
    {
        // Set under the mutex the thread waits with, so the stop cannot slip in between its check
        // and its sleep.
        std::lock_guard g(s.control->m);
        s.control->stop = true;
    }
    s.control->cv.notify_all();
    std::thread t;
    {
        std::lock_guard g(s.thread_m);
        // Moving the handle out lets one caller alone join it, and without holding thread_m during
        // the join.
        t = std::move(s.thread);
    }
    if (!t.joinable()) return;
    // The last reference may be dropped by the thread itself.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
}

}  // namespace bnk::vmics

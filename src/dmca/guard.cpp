/*
 * Works out which music programs are kept out of the microphone outputs, the recording and the
 * replay buffer, and warns where one is not. A setting change edits a copy, saves it, swaps it in,
 * publishes the app list and runs a pass. The pass gathers facts through callbacks, compares them
 * with the published list, tells new warnings once and emits a changed state. A background thread
 * repeats the pass on audio changes, or after 2 s while a session is active. Settings, hooks,
 * notices, state and thread handle each have their own mutex.
 */
#include "dmca/guard.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <shared_mutex>
#include <set>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "json/key_rules.hpp"
#include "json/writer.hpp"
#include "mixer/audio.hpp"
#include "platform/audio.hpp"
#include "platform/change_watch.hpp"
#include "platform/clock.hpp"
#include "settings_files/files.hpp"

namespace bnk::dmca {

namespace bj = bnk::json;

namespace {

struct OutputRow {
    std::string_view id;
    std::string_view label;
};
// The order matters: output_rank() sorts by it, and the pass pairs each index with its own main,
// stream, chat flags. A reordering here has to be matched there.
constexpr std::array<OutputRow, 3> kOutputs{{{"main", "Microphone"}, {"stream", "Stream Mic"}, {"chat", "Chat Mic"}}};

bool is_output_id(std::string_view id) {
    return std::any_of(kOutputs.begin(), kOutputs.end(), [&](const OutputRow& r) { return r.id == id; });
}

// An unknown id gets 3, the array's size, and so sorts behind the known ones.
std::size_t output_rank(std::string_view id) {
    for (std::size_t i = 0; i < kOutputs.size(); ++i)
        if (kOutputs[i].id == id) return i;
    return kOutputs.size();
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

std::string not_an_output(std::string_view id) { return fmt::format("\"{}\" is not an output (main, stream, chat)", id); }

// A whole new list: known ids only, each once, in the order given.
Result<std::vector<std::string>> outputs_value(std::string_view, const nlohmann::json& value) {
    if (!value.is_array()) return fail("outputs must be a list like [\"main\", \"stream\"]");
    std::vector<std::string> list;
    for (const auto& e : value) {
        if (!e.is_string()) return fail("outputs must be a list of output ids");
        std::string id = e.get<std::string>();
        if (!is_output_id(id)) return fail(not_an_output(id));
        if (!contains(list, id)) list.push_back(std::move(id));
    }
    return list;
}

// "outputs.<id>": one output in or out of the guarded list, which keeps the outputs' order.
Status set_output(DmcaSettings& s, const bj::KeyRule& rule, const bj::KeyCall& c) {
    const std::string id(c.rest);
    if (!is_output_id(id)) return fail(not_an_output(id));
    auto on = bj::flag_value(rule, c.path, c.value);
    if (!on) return fail(on.error());
    // Taken out first in either case, so switching an output on twice leaves one entry. With main
    // and chat listed, turning stream on gives main, chat, stream, which the sort turns into main,
    // stream, chat.
    std::erase(s.outputs, id);
    if (*on) s.outputs.push_back(id);
    if (s.outputs.size() > 1)
        std::stable_sort(s.outputs.begin(), s.outputs.end(),
                         [](const std::string& a, const std::string& b) { return output_rank(a) < output_rank(b); });
    return {};
}

}  // namespace

// One description serves reading, writing and key changes. The names are the keys of the saved
// record, so a renamed field no longer finds its old value. "outputs" replaces the whole list,
// while "outputs.<id>" can only be set and goes to set_output().
const bj::RecordDesc<DmcaSettings>& record_descriptor(std::type_identity<DmcaSettings>) {
    using D = DmcaSettings;
    constexpr auto Def = bj::Presence::Defaulted;
    static const bj::FieldDesc<D> fields[] = {
        bj::field<&D::enabled>("enabled", Def, bj::flag()),
        bj::field<&D::outputs>("outputs", Def, bj::own<&outputs_value>()),
        bj::field<&D::recorder>("recorder", Def, bj::flag()),
        bj::field<&D::replay>("replay", Def, bj::flag()),
        bj::field<&D::warn>("warn", Def, bj::flag()),
    };
    static const bj::FieldDesc<D> set_only[] = {bj::set_only<D>("outputs", bj::below<&set_output>(bj::flag()))};
    static const bj::RecordDesc<D> desc{"struct DmcaSettings", "", [] { return D{}; }, fields, bj::Forms::ObjectOrArray,
                                        set_only};
    return desc;
}

settings::RecordFile dmca_record_file() {
    // The keys come from the descriptor, so a field added there is known here too.
    return {"dmca.json", bnk::json::field_keys(record_descriptor(std::type_identity<DmcaSettings>{}))};
}

namespace {

template <class W>
void write_settings(W& w, const DmcaSettings& s) {
    bj::write_record(w, bj::descriptor_of<DmcaSettings>(), s);
}

// The published list, behind its readers-writer lock.
struct Published {
    std::shared_mutex m;
    std::optional<DmcaGuardList> list;
};
Published& published() {
    static Published p;
    return p;
}

// Held weakly, so the registry does not keep a guard and its thread alive.
struct Registry {
    std::mutex m;
    std::weak_ptr<DmcaGuard> guard;
};
Registry& registry() {
    static Registry r;
    return r;
}


// Serves the log line only: a value that cannot be dumped must not raise an error for a setting
// that has already been stored.
std::string compact(const nlohmann::json& v) {
    try {
        return bj::dump(v, bj::Layout::Compact);
    } catch (const std::exception&) {
        return "null";
    }
}

}  // namespace

// ---- the guard object ----

DmcaGuard::DmcaGuard(std::optional<std::filesystem::path> p, DmcaSettings s) : path(std::move(p)), settings(std::move(s)) {}

// A std::thread that is still joinable when destroyed terminates the program, so the thread is
// stopped before the members go.
DmcaGuard::~DmcaGuard() { stop_dmca_thread(*this); }

void DmcaGuard::set_sources(DmcaSources s) {
    std::lock_guard g(hooks_m_);
    sources_ = std::move(s);
}

// Returns a copy, so the callbacks are called after hooks_m_ is released and may themselves reach
// the hooks.
DmcaSources DmcaGuard::sources() const {
    std::lock_guard g(hooks_m_);
    return sources_;
}

void DmcaGuard::set_emitter(std::function<void(std::string)> emit) {
    std::lock_guard g(hooks_m_);
    emit_ = std::move(emit);
}

void DmcaGuard::set_watchdog(std::function<void(const std::string&)> record, std::function<void(const std::string&)> gone) {
    std::lock_guard g(hooks_m_);
    watchdog_ = std::move(record);
    watchdog_gone_ = std::move(gone);
}

std::function<void(std::string)> DmcaGuard::emitter() const {
    std::lock_guard g(hooks_m_);
    return emit_;
}

std::function<void(const std::string&)> DmcaGuard::watchdog() const {
    std::lock_guard g(hooks_m_);
    return watchdog_;
}

std::function<void(const std::string&)> DmcaGuard::watchdog_gone() const {
    std::lock_guard g(hooks_m_);
    return watchdog_gone_;
}

// ---- settings ----

Result<DmcaSettings> read_dmca_settings(const nlohmann::json& value) {
    auto r = bj::read_record_value(value, bj::descriptor_of<DmcaSettings>());
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

std::string dmca_settings_text(const DmcaSettings& s) {
    bj::Writer w(bj::Layout::Pretty, 160);
    write_settings(w, s);
    return w.take();
}

void normalise_outputs(std::vector<std::string>& outputs) {
    std::vector<std::string> kept;
    for (auto& o : outputs) {
        if (!is_output_id(o)) continue;
        if (!kept.empty() && kept.back() == o) continue;
        kept.push_back(std::move(o));
    }
    outputs = std::move(kept);
}

// Without a path the defaults apply and later changes stay in memory. The list is published before
// the guard is returned, so readers need not wait for the first pass.
std::shared_ptr<DmcaGuard> dmca_load_state(std::optional<std::filesystem::path> path) {
    DmcaSettings s = path ? settings::load_lenient<DmcaSettings>(*path) : DmcaSettings{};
    normalise_outputs(s.outputs);
    auto guard = std::make_shared<DmcaGuard>(std::move(path), std::move(s));
    {
        std::lock_guard g(registry().m);
        // The first guard keeps the place while it is alive; another one made beside it is not
        // registered.
        if (registry().guard.expired()) registry().guard = guard;
    }
    dmca_publish_guard_list(*guard);
    return guard;
}

// Null when no guard was loaded or the registered one is gone. Otherwise the caller shares
// ownership and keeps the guard alive while using it.
std::shared_ptr<DmcaGuard> registered_guard() {
    std::lock_guard g(registry().m);
    return registry().guard.lock();
}

DmcaSettings dmca_guard_snapshot(DmcaGuard& guard) {
    std::lock_guard g(guard.settings_m);
    return guard.settings;
}

// change_m covers copy, file and swap, so two changes cannot start from the same settings and lose
// one another. The file comes first: if writing it fails, the settings in memory stay as they
// were. Publishing and the pass follow after the locks are released, since both take settings_m
// again.
Result<DmcaState> dmca_set_setting(DmcaGuard& guard, std::string_view path, const nlohmann::json& value) {
    {
        std::lock_guard change(guard.change_m);
        DmcaSettings copy = dmca_guard_snapshot(guard);
        if (auto r = bj::apply_key(bj::descriptor_of<DmcaSettings>(), copy, path, value,
                                   "Unknown DMCA guard setting \"{0}\"");
            !r)
            return fail(r.error());
        if (guard.path)
            if (auto w = settings::write_json_text_atomically(*guard.path, dmca_settings_text(copy)); !w)
                return fail(w.error());
        std::lock_guard g(guard.settings_m);
        guard.settings = std::move(copy);
    }
    log::info(kDmcaLog, "dmca: {} = {}", path, compact(value));
    dmca_publish_guard_list(guard);
    dmca_guard_pass(guard);
    return dmca_guard_state(guard);
}

// Goes through dmca_set_setting(), so the switch is saved, published and followed by a pass like
// the other settings.
Result<DmcaState> dmca_toggle_enabled(DmcaGuard& guard, std::optional<bool> on) {
    const bool next = on ? *on : !dmca_guard_snapshot(guard).enabled;
    return dmca_set_setting(guard, "enabled", nlohmann::json(next));
}

// ---- list and pass ----

void dmca_publish_guard_list(DmcaGuard& guard) {
    // The list is put together before the lock is taken, so no source callback runs with it
    // locked, and readers see either the old list or the new one.
    const DmcaSettings s = dmca_guard_snapshot(guard);
    const DmcaSources src = guard.sources();
    DmcaGuardList list;
    std::optional<ReplayFacts> replay = src.replay ? src.replay() : std::nullopt;
    // The built-in apps stand in only when there are no replay facts at all; an empty list in the
    // facts is taken as it is.
    if (replay) list.apps = replay->musicApps;
    else list.apps.assign(std::begin(DEFAULT_MUSIC_APPS), std::end(DEFAULT_MUSIC_APPS));
    // The app that karaoke takes its sound from counts as music too, but only while karaoke is on
    // with an app as its source.
    if (auto k = src.karaoke ? src.karaoke() : std::nullopt; k && k->on && k->app_source && k->app)
        if (!contains(list.apps, *k->app)) list.apps.push_back(*k->app);
    list.apps.emplace_back(kKaraokeExe);
    // With the guard off all five flags are false, yet the apps stay listed, because the pass
    // needs them to warn.
    list.main = s.enabled && contains(s.outputs, "main");
    list.stream = s.enabled && contains(s.outputs, "stream");
    list.chat = s.enabled && contains(s.outputs, "chat");
    list.recorder = s.enabled && s.recorder;
    list.replay = s.enabled && s.replay;
    std::unique_lock g(published().m);
    published().list = std::move(list);
}

// Before the first publication this is a default DmcaGuardList.
DmcaGuardList dmca_music_apps_snapshot() {
    std::shared_lock g(published().m);
    return published().list.value_or(DmcaGuardList{});
}

namespace {

// What counts as music, as shown: the listed programs that run or are on this machine.
std::vector<std::string> shown_music(const std::vector<std::string>& apps,
                                     const std::set<std::string, platform::AppNameLess>& running, const DmcaSources& src) {
    std::vector<std::string> out;
    // Without an installed callback no program can be ruled out, so each listed one is shown. The
    // karaoke entry is shown in any case.
    for (const auto& a : apps)
        if (a == kKaraokeExe || running.contains(a) || !src.installed || src.installed(a)) out.push_back(a);
    return out;
}

}  // namespace

// Returns whether a mixer session is active, from which the thread chooses its wait. It publishes
// first, because the replay facts or karaoke can have changed since the last pass without any
// setting being touched.
bool dmca_guard_pass(DmcaGuard& guard) {
    dmca_publish_guard_list(guard);
    const DmcaSettings s = dmca_guard_snapshot(guard);
    const DmcaGuardList list = dmca_music_apps_snapshot();
    const DmcaSources src = guard.sources();

    std::set<std::string, platform::AppNameLess> playing;  // either form of a name finds the app
    // Apps whose session plays at any level: music has quiet moments, and a warning whose
    // app only went quiet has not gone.
    std::set<std::string, platform::AppNameLess> sounding;
    std::set<std::string, platform::AppNameLess> running;  // with a session now, playing or not
    bool active = false;
    if (auto apps = src.mixer_apps ? src.mixer_apps() : std::nullopt)
        for (const auto& a : *apps) {
            // An inactive session still counts as running, an expired one does not; only an active
            // one can be sounding or playing.
            if (a.state != "expired") running.insert(a.exe);
            if (a.state != "active") continue;
            active = true;
            sounding.insert(a.exe);
            // An active session at -70 dB is sounding but not playing: it raises no new warning,
            // yet one already told stands. Exactly -60 dB counts as quiet.
            if (a.peakDb > -60.0f) playing.insert(a.exe);
        }
    // Karaoke counts as playing by its switch, not by a level, and leaves active alone.
    if (auto k = src.karaoke ? src.karaoke() : std::nullopt; k && k->on) playing.insert(std::string(kKaraokeExe));

    bool desktop = false, recording = false;
    if (auto r = src.replay ? src.replay() : std::nullopt) {
        desktop = r->enabled && r->desktop;
        recording = r->recording;
    }

    std::array<VmicOutputFacts, 3> outputs;
    // The ids are filled in beforehand, so the state reports all three outputs in the fixed order
    // even when no facts about them come.
    for (std::size_t i = 0; i < kOutputs.size(); ++i) outputs[i].id = std::string(kOutputs[i].id);
    if (auto v = src.vmics ? src.vmics() : std::nullopt)
        for (std::size_t i = 0; i < kOutputs.size(); ++i)
            for (const auto& o : *v)
                if (o.id == kOutputs[i].id) {
                    outputs[i] = o;
                    break;
                }
    const bool flags[3] = {list.main, list.stream, list.chat};

    DmcaState st;
    st.settings = s;
    st.music = shown_music(list.apps, running, src);
    // The warnings that would stand if their quiet app were louder.
    std::set<std::pair<std::string, std::string>> quiet;
    // The warnings the settings leave standing whenever their app plays: a dismissal of one
    // lasts while it is here, over pauses and restarts, and ends once the settings cover it.
    std::set<std::pair<std::string, std::string>> warnable;
    for (std::size_t i = 0; i < kOutputs.size(); ++i) {
        const auto& row = kOutputs[i];
        for (const auto& exe : outputs[i].apps) {
            if (!platform::lists_app(list.apps, exe)) continue;
            // Chat raises no warning; a music app there shows up only as excluded, once chat is
            // guarded.
            if (!flags[i] && s.warn && outputs[i].enabled && row.id != "chat") warnable.emplace(row.id, exe);
            // A guarded output lists its music apps whether they play or not, and the entry's last
            // value tells which do.
            if (flags[i]) {
                st.excluded.push_back({std::string(row.id), std::string(row.label), exe, mixer::app_label_from_exe(exe),
                                       playing.contains(exe)});
            } else if (s.warn && outputs[i].enabled && row.id != "chat" &&
                       (playing.contains(exe) || exe == kKaraokeExe)) {
                st.warnings.push_back({std::string(row.id), exe,
                                       fmt::format("{} is music and plays into {}{}", mixer::app_label_from_exe(exe), row.label,
                                                   s.enabled ? ", which the DMCA guard does not cover"
                                                             : " with the DMCA guard off")});
            } else if (s.warn && outputs[i].enabled && row.id != "chat" && sounding.contains(exe)) {
                quiet.emplace(row.id, exe);
            }
        }
    }
    if (!list.replay && s.warn && desktop)
        for (const auto& listed : list.apps) {
            // Entered whatever the app is doing now: with the whole desktop recorded and the
            // replay not guarded, any of these would bring a warning once it played.
            if (listed != kKaraokeExe) warnable.emplace("replay", listed);
            if (auto it = sounding.find(listed); it != sounding.end() && !playing.contains(*it) && *it != kKaraokeExe)
                quiet.emplace("replay", *it);
        }
    if (!playing.empty()) {
        // The list holds a program under both its names; it counts once, by the name it plays under.
        std::set<std::string, platform::AppNameLess> counted;
        for (const auto& listed : list.apps) {
            auto it = playing.find(listed);
            if (it == playing.end() || !counted.insert(*it).second) continue;
            const std::string& exe = *it;
            // The karaoke backing is Brannock's own playback, which the desktop capture leaves out.
            const bool own = exe == kKaraokeExe;
            if (list.replay) {
                if (!own) st.excluded.push_back({"replay", "Replay buffer", exe, mixer::app_label_from_exe(exe), true});
            } else if (s.warn && desktop && !own)
                st.warnings.push_back(
                    {"replay", exe, fmt::format("The replay buffer records {} (the whole desktop)", mixer::app_label_from_exe(exe))});
            // Unlike the replay entries, these appear only during a recording and include karaoke.
            if (recording && list.recorder)
                st.excluded.push_back({"recorder", "Recording (VOD mix)", exe, mixer::app_label_from_exe(exe), true});
        }
    }
    {
        // A warning is told once while it stands; it goes when its app stops playing or the
        // settings cover it, and only the settings end a dismissal of it.
        std::lock_guard g(guard.notice_m);
        std::map<std::pair<std::string, std::string>, std::string> told;
        // Both hooks run with notice_m held, so passes on two threads cannot tell the same warning
        // twice. A hook must therefore not start a pass itself.
        auto record = guard.watchdog();
        for (const auto& w : st.warnings) {
            auto key = std::make_pair(w.target, w.exe);
            if (told.contains(key)) continue;
            // A standing warning keeps the text it was told with, although its message may have
            // changed, as when the guard is switched on but does not cover that output. gone() has
            // to be given the text that was recorded.
            if (auto it = guard.notices.find(key); it != guard.notices.end()) {
                told.insert(*it);
                continue;
            }
            std::string notice = fmt::format("{}. Turn on the DMCA guard on the Record page to keep music off your VOD.", w.message);
            if (record) record(notice);
            told.emplace(std::move(key), std::move(notice));
        }
        auto gone = guard.watchdog_gone();
        // A notice missing from the current warnings ends in one of three ways. If its app only
        // went quiet, it is kept. If the app stopped but would warn again on playing, it is
        // dropped without gone() and told anew next time. If it is no longer warnable, for
        // instance because its output is now guarded, gone() receives it.
        for (const auto& [key, notice] : guard.notices) {
            if (told.contains(key)) continue;
            if (quiet.contains(key)) told.emplace(key, notice);
            else if (gone && !warnable.contains(key)) gone(notice);
        }
        guard.notices = std::move(told);
    }
    for (std::size_t i = 0; i < kOutputs.size(); ++i)
        st.outputs.push_back({std::string(kOutputs[i].id), std::string(kOutputs[i].label), outputs[i].enabled, flags[i]});

    bool changed = false;
    {
        std::lock_guard g(guard.state_m);
        changed = !guard.state || !(*guard.state == st);
    }
    {
        std::lock_guard g(guard.state_m);
        guard.state = st;
    }
    if (changed)
        if (auto emit = guard.emitter()) emit(dmca_state_json(st));
    return active;
}

// Holds the guard only during a pass. While waiting it has just the shared control block, so the
// guard can be destroyed meanwhile; the destructor then raises stop and the wait ends.
void dmca_thread_loop(std::weak_ptr<DmcaGuard> weak, std::shared_ptr<platform::Clock> clock) {
    std::shared_ptr<DmcaGuard::ThreadControl> control;
    {
        auto g = weak.lock();
        if (!g) return;
        control = g->control;
    }
    auto& changes = platform::audio_changes();
    const auto attached = changes.attach(control->m, control->cv);
    // Read before the first pass, so a change that comes in during that pass is not missed by the
    // wait after it.
    std::uint64_t seen = changes.generation();
    for (;;) {
        bool levels = false;
        {
            auto g = weak.lock();
            if (!g) return;
            levels = dmca_guard_pass(*g);
        }
        // A playing app's level cannot announce itself: while one plays, every 2 s;
        // otherwise when the sessions change (or at the backstop).
        std::unique_lock lk(control->m);
        const platform::Nanos wait = levels ? platform::Nanos(std::chrono::seconds(2)) : platform::kChangeBackstop;
        if (platform::wait_for_change(*clock, changes, lk, control->cv, seen, clock->steady_now() + wait,
                                      [&] { return control->stop; }))
            return;
    }
}

// The thread gets a weak pointer, since a shared one would keep the guard from being destroyed.
// While a thread is held, a second start does nothing. A failed start is only logged, and setting
// changes still run their passes.
void start_dmca_thread(const std::shared_ptr<DmcaGuard>& guard, std::shared_ptr<platform::Clock> clock) {
    std::lock_guard g(guard->thread_m);
    if (guard->thread.joinable()) return;
    std::weak_ptr<DmcaGuard> weak = guard;
    try {
        guard->thread = crash::start_thread("bnk-dmca", [weak, clock = std::move(clock)] { dmca_thread_loop(weak, clock); });
    } catch (const std::system_error& e) {
        log::warn(kDmcaLog, "dmca: could not start its thread: {}", e.what());
    }
}

void stop_dmca_thread(DmcaGuard& guard) {
    {
        // Set under the mutex the thread waits with, so the stop cannot fall between its test and
        // its sleep.
        std::lock_guard g(guard.control->m);
        guard.control->stop = true;
    }
    guard.control->cv.notify_all();
    std::thread t;
    {
        // The handle is moved out under the lock and joined without it, so a second call finds
        // nothing to join and does not wait on thread_m.
        std::lock_guard g(guard.thread_m);
        t = std::move(guard.thread);
    }
    if (!t.joinable()) return;
    // When the loop's own reference was the last one, the destructor runs on the guard's thread,
    // which cannot join itself. Detached, it goes on to its wait, finds stop in the control block
    // and returns.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
}

// ---- state ----

DmcaState dmca_guard_state(DmcaGuard& guard) {
    {
        std::lock_guard g(guard.state_m);
        if (guard.state) return *guard.state;
    }
    // Before the first pass the state comes from settings and list alone, without warnings or
    // exclusions. The running set is empty, so the installed callback decides what is shown as
    // music.
    DmcaState st;
    st.settings = dmca_guard_snapshot(guard);
    st.music = shown_music(dmca_music_apps_snapshot().apps, {}, guard.sources());
    return st;
}

namespace {

// One body for the text and the tree writer, so the emitted event and the value for the APIs
// cannot drift apart in their keys.
template <class W>
void write_state(W& w, const DmcaState& s) {
    w.begin_object();
    w.key("settings");
    write_settings(w, s.settings);
    w.key("music").begin_array();
    for (const auto& m : s.music) w.str(m);
    w.end_array();
    w.key("excluded").begin_array();
    for (const auto& e : s.excluded) {
        w.begin_object();
        w.key("target").str(e.target);
        w.key("label").str(e.label);
        w.key("exe").str(e.exe);
        w.key("name").str(e.name);
        w.key("playing").boolean(e.playing);
        w.end_object();
    }
    w.end_array();
    w.key("warnings").begin_array();
    for (const auto& e : s.warnings) {
        w.begin_object();
        w.key("target").str(e.target);
        w.key("exe").str(e.exe);
        w.key("message").str(e.message);
        w.end_object();
    }
    w.end_array();
    w.key("outputs").begin_array();
    for (const auto& o : s.outputs) {
        w.begin_object();
        w.key("id").str(o.id);
        w.key("label").str(o.label);
        w.key("enabled").boolean(o.enabled);
        w.key("guarded").boolean(o.guarded);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

}  // namespace

std::string dmca_state_json(const DmcaState& s) {
    bj::Writer w(bj::Layout::Compact, 512);
    write_state(w, s);
    return w.take();
}

nlohmann::json dmca_state_value(const DmcaState& s) {
    bj::TreeWriter w(bj::F32Tree::AsText);
    write_state(w, s);
    return w.take();
}

// Works on a JSON tree and copes with missing parts: an empty object gives enabled false, an empty
// outputs list and no exclusions or warnings. Exclusions are cut down to target and exe, warnings
// to their message.
nlohmann::json dmca_status_summary(const nlohmann::json& state) {
    using nlohmann::json;
    auto at = [&](const char* pointer, json fallback) -> json {
        try {
            const json::json_pointer p(pointer);
            if (state.contains(p)) return state.at(p);
        } catch (const std::exception&) {
        }
        return fallback;
    };
    // Gives null for an entry that is no object or lacks the key, so the entry keeps its place in
    // the summary instead of raising an error.
    auto member = [](const json& entry, const char* key) -> json {
        if (entry.is_object())
            if (auto it = entry.find(key); it != entry.end()) return *it;
        return nullptr;
    };
    json out = json::object();
    out["enabled"] = at("/settings/enabled", false);
    out["outputs"] = at("/settings/outputs", json::array());
    out["recorder"] = at("/settings/recorder", false);
    out["replay"] = at("/settings/replay", false);
    json excluded = json::array();
    json warnings = json::array();
    if (state.is_object()) {
        if (auto it = state.find("excluded"); it != state.end() && it->is_array())
            for (const auto& e : *it) excluded.push_back({{"target", member(e, "target")}, {"exe", member(e, "exe")}});
        if (auto it = state.find("warnings"); it != state.end() && it->is_array())
            for (const auto& w : *it) warnings.push_back(member(w, "message"));
    }
    out["excluded"] = std::move(excluded);
    out["warnings"] = std::move(warnings);
    return out;
}

}  // namespace bnk::dmca

// Goes through write_settings() like the file text, so both forms carry the same keys.
nlohmann::json bnk::settings::JsonRecord<bnk::dmca::DmcaSettings>::to_value(const bnk::dmca::DmcaSettings& s) {
    bnk::json::TreeWriter w;
    bnk::dmca::write_settings(w, s);
    return w.take();
}

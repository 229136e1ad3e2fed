// Supervision of the rack hosts: exits and hangs, restarts after a growing back-off,
// crash booking and quarantine, the hosts' events, state saves and the timing counters.
#include "log/log.hpp"
#include "log/threads.hpp"
#include "plugins/mod.hpp"
#include "plugins/session.hpp"
#include "plugins/state.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <sys/wait.h>

#include <utility>

namespace bnk::plugins {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Sleep between passes while has_work finds something, so exits, hangs and due restarts are
// noticed with about this delay.
constexpr auto kTick = 100ms;
// Idle (no host, nothing to start): the wake-ups say when that ends; this bounds a
// missed one.
constexpr auto kIdleWait = 5s;
// 1.5 s, so that with the 100 ms tick a stalled rack shows its error within 2 s.
constexpr std::uint64_t kHeartbeatHangMs = 1500;
constexpr auto kStallLimit = 1500ms;
// Counted from the first unsaved change, not the latest, so a parameter in constant motion still
// gets saved.
constexpr auto kDirtySaveDelay = 2s;
constexpr auto kPeriodicSave = 30s;
// A host that has run longer than this starts again with a clean record: its next crash counts as
// the first in a row and gets the first back-off.
constexpr auto kCounterReset = 60s;
// Crashes of a plug-in that are this old or older drop out of its history and no longer count
// towards quarantine.
constexpr auto kCrashWindow = 600s;

// Turns a wait status into the end of a sentence: on_host_exit puts a plug-in name or "The plugin
// host" in front, so each result has to read on from there. Signal 11 gives "crashed (signal 11)",
// exit code 3 gives "crashed (exit code 0x3)".
std::string exit_reason(int status) {
    if (WIFSIGNALED(status)) return fmt::format("crashed (signal {})", WTERMSIG(status));
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : status;
    // Code 0 is still a failure here, since the host ended while the rack had a session for it.
    if (code == 0) return "quit unexpectedly";
    return fmt::format("crashed (exit code 0x{:x})", static_cast<std::uint32_t>(code));
}

// Copies the pointer under the lock and lets the lock go. The caller's copy keeps the session
// alive even if on_host_exit drops the rack's own meanwhile, and no slow call has to run with
// session_m held.
std::shared_ptr<PluginHostSession> session_of(RackRuntime& r) {
    std::lock_guard g(r.session_m);
    return r.session;
}

// The states save of a tick, on a thread of its own so that a host slow to answer
// never holds up the exit and hang checks of the others.
void save_states_off_tick(const std::shared_ptr<PluginManager>& m, std::size_t rack) {
    RackRuntime& r = m->rack(rack);
    // One save per rack at a time: the exchange both tests and claims the flag. A delayed save
    // that finds it taken stays due, and a later tick asks again.
    if (r.save_in_flight.exchange(true)) return;
    try {
        // The captured shared_ptr keeps the manager, and with it the rack, alive until the
        // detached thread is through.
        crash::start_thread("bnk-plug-save", [m, rack] {
            (void)m->save_states(rack);
            m->rack(rack).save_in_flight.store(false);
        }).detach();
    } catch (...) {
        // No thread came up to clear the flag, so it is cleared here; left set, it would block
        // every later save of this rack.
        r.save_in_flight.store(false);
    }
}

// Whether the host has stopped answering: its heartbeat is over 1.5 s old, or blocks
// have piled up for over 1.5 s. The host's audio thread beats whether or not blocks come
// and whatever its main thread is doing (a load, a command), so a silent heartbeat counts
// in every state of the rack. A host that still finishes a block now and then but stays
// behind (a plug-in far slower than real time) is as stuck as one that does not: only
// catching up ends the backlog.
bool is_hung(RackRuntime& r, platform::SteadyTime now) {
    RackMapping& map = *r.mapping;
    const std::uint64_t beat = map.u64(host::layout::kHeartbeatOff).load(std::memory_order_acquire);
    // Zero means no beat has been written yet, so there is no age to judge.
    if (beat != 0) {
        const std::uint64_t wall = host::heartbeat_now_ms();
        // The values are unsigned: without the first test, a beat slightly ahead of this clock
        // reading would wrap to a huge age and count as a hang.
        if (wall > beat && wall - beat > kHeartbeatHangMs) return true;
    }
    // The backlog is judged only while the rack is loaded and active. Otherwise the stall clock is
    // cleared, so time spent loading is not held against the host afterwards.
    const bool watching = r.shared->loaded.load() && map.u32(host::layout::kRackActiveOff).load() != 0;
    std::lock_guard g(r.state_m);
    if (!watching) {
        r.stall_start.reset();
        return false;
    }
    const std::uint64_t written = map.u64(host::layout::kWriteSeqOff).load(std::memory_order_acquire);
    const std::uint64_t processed = map.u64(host::layout::kProcessedSeqOff).load(std::memory_order_acquire);
    // Up to two blocks behind is normal. With 103 processed, 105 written clears the stall clock,
    // while 106 starts it or lets it run on.
    if (written <= processed + 2) {
        r.stall_start.reset();
        return false;
    }
    if (!r.stall_start) {
        r.stall_counter = processed;
        r.stall_start = now;
        return false;
    }
    // The clock started on an earlier tick and has not been cleared since. With ticks exactly 100
    // ms apart, a backlog first seen at 0 ms is still tolerated at 1500 ms and is a hang at 1600
    // ms.
    return now - *r.stall_start > kStallLimit;
}

// Whether a tick has anything to watch or start: a host session, a start under way, or
// a plug-in in some rack's configuration.
bool has_work(PluginManager& m) {
    for (std::size_t i = 0; i < kRacks; ++i) {
        RackRuntime& r = m.rack(i);
        if (r.start_in_flight.load() || session_of(r)) return true;
    }
    // Slots that are disabled don't count, so a rack holding nothing else lets the supervisor go
    // idle once its host is gone.
    std::lock_guard g(m.config_m);
    for (std::size_t i = 0; i < kRacks; ++i)
        for (const auto& s : m.config.racks.at(i).slots)
            if (!s.disabled) return true;
    return false;
}

}  // namespace

// An idle supervisor may be seconds from its next look. The bell wakes it, it finds the weak
// pointer expired, and its thread ends.
PluginManager::~PluginManager() { wake_supervisor(); }

void PluginManager::wake_supervisor() {
    {
        // The flag is set under the bell's mutex so that a ring cannot slip in between the
        // waiter's check of it and its going to sleep. It stays set until an idle wait consumes
        // it, so a ring during a busy spell makes the next idle wait return at once.
        std::lock_guard g(supervisor_bell->m);
        supervisor_bell->rung = true;
    }
    supervisor_bell->cv.notify_all();
}

// Body of the supervisor thread. It holds a strong reference to the manager just for the length of
// a tick and none while it sleeps, so it never keeps the manager alive through a wait. The bell is
// shared separately because it has to outlast the manager for that wait.
void PluginManager::supervise(std::weak_ptr<PluginManager> weak) {
    std::shared_ptr<SupervisorBell> bell;
    if (auto m = weak.lock()) bell = m->supervisor_bell;
    else return;
    bool idle = false;
    for (;;) {
        if (idle) {
            std::unique_lock lk(bell->m);
            platform::clock().wait_for(lk, bell->cv, kIdleWait, [&] { return bell->rung; });
            bell->rung = false;
        } else {
            platform::clock().sleep_for(kTick);
        }
        auto m = weak.lock();
        if (!m || m->shutting_down.load()) return;
        supervise_tick(m);
        idle = !has_work(*m);
    }
}

// One pass over the racks. A rack with a session is checked for exit, then for a hang, then its
// events are drained and a save is started if due; a rack without one is started if it may be. A
// rack whose host has just ended is left with `continue`, so its restart comes on a later tick at
// the earliest.
void PluginManager::supervise_tick(const std::shared_ptr<PluginManager>& self) {
    PluginManager& m = *self;
    for (std::size_t i = 0; i < kRacks; ++i) {
        RackRuntime& r = m.rack(i);
        const std::string_view id = kRackNames[i];
        std::shared_ptr<PluginHostSession> session = session_of(r);
        const auto now = platform::clock().steady_now();
        if (session) {
            // Exit comes before the hang check: a dead host's heartbeat goes stale too, and would
            // hide the real exit status behind "stopped responding".
            if (session->has_exited()) {
                bool load_hung = false;
                {
                    std::lock_guard g(r.state_m);
                    // Taken and cleared in one step, so the mark explains this exit and not the
                    // next one.
                    load_hung = std::exchange(r.load_hung, false);
                }
                m.on_host_exit(i, load_hung ? "stopped responding while loading" : exit_reason(session->exit_status()));
                continue;
            }
            if (is_hung(r, now)) {
                // The process has to be gone before on_host_exit reads the shared memory, so that
                // the slot marks it books the crash from no longer move.
                session->terminate_and_wait();
                m.on_host_exit(i, "stopped responding");
                continue;
            }
            json ev;
            bool save_now = false;
            // Drains all that has queued up. Messages without a text "event" member are skipped,
            // and kinds not named below are ignored.
            while (session->poll_event(ev)) {
                if (!ev.is_object()) continue;
                auto name = ev.find("event");
                if (name == ev.end() || !name->is_string()) continue;
                const std::string& kind = name->get_ref<const std::string&>();
                // A missing member becomes JSON null, so an event passed on always has the same
                // members.
                auto member = [&](const char* k) {
                    auto it = ev.find(k);
                    return it == ev.end() ? json(nullptr) : *it;
                };
                if (kind == "log") {
                    json msg = member("message");
                    log::info(kPluginsLog, "plugins: {} host: {}", id, msg.is_string() ? msg.get<std::string>() : "");
                } else if (kind == "param" || kind == "stateDirty") {
                    {
                        std::lock_guard g(r.state_m);
                        // Set by the first unsaved change alone; later ones must not push the save
                        // back.
                        if (!r.states_dirty_since) r.states_dirty_since = now;
                    }
                    if (kind == "param")
                        emit_plugin_event(m, "plugins:param",
                                          json{{"rack", std::string(id)},
                                               {"key", member("key")},
                                               {"id", member("id")},
                                               {"value", member("value")}});
                } else if (kind == "latency") {
                    // Each slot's own latency, so the slot's figure follows its plug-in.
                    if (json each = member("slots"); each.is_array()) {
                        std::lock_guard g(r.state_m);
                        for (const json& e : each) {
                            if (!e.is_object()) continue;
                            auto key = e.find("key");
                            auto lat = e.find("latency");
                            if (key == e.end() || lat == e.end() || !key->is_number_unsigned() || !lat->is_number_unsigned())
                                continue;
                            auto rep = r.load_reports.find(key->get<std::uint32_t>());
                            // A slot without a load report is left out: the event updates reports
                            // but never creates one. The figure is capped at the 32-bit maximum,
                            // so 5000000000 is stored as 4294967295 rather than wrapped.
                            if (rep != r.load_reports.end())
                                rep->second.latency = static_cast<std::uint32_t>(
                                    std::min<std::uint64_t>(lat->get<std::uint64_t>(), 0xFFFFFFFFu));
                        }
                    }
                    refresh_latency_table(m);
                } else if (kind == "editorClosed") {
                    json key = member("key");
                    // Without the range check, key 4294967296 would be cut down to 0 and strike
                    // the wrong slot off the open editors.
                    if (key.is_number_unsigned() && key.get<std::uint64_t>() <= 0xFFFFFFFFull) {
                        std::lock_guard g(r.state_m);
                        r.open_editors.erase(static_cast<std::uint32_t>(key.get<std::uint64_t>()));
                    }
                    // Closing an editor saves at once, without the two-second delay and even when
                    // the key was unusable.
                    save_now = true;
                }
            }
            bool due = false;
            {
                std::lock_guard g(r.state_m);
                if (r.status == "running") {
                    // Due when a change has waited long enough, when this rack has no save on
                    // record, or when the last is over 30 s old. The periodic save also picks up
                    // changes the host sent no event for.
                    due = (r.states_dirty_since && now - *r.states_dirty_since > kDirtySaveDelay) ||
                          !r.last_states_save || now - *r.last_states_save > kPeriodicSave;
                }
                if (r.started_at && now - *r.started_at > kCounterReset) {
                    r.restart_attempts = 0;
                    r.crashes_in_row = 0;
                }
            }
            if (due || save_now) save_states_off_tick(self, i);
            continue;
        }
        bool has_slot = false;
        {
            std::lock_guard g(m.config_m);
            for (const auto& s : m.config.racks.at(i).slots)
                if (!s.disabled) has_slot = true;
        }
        bool allowed = false;
        {
            std::lock_guard g(r.state_m);
            // True once the back-off set by on_host_exit has run out; no restart time at all means
            // the rack may start now.
            allowed = !r.gave_up && (!r.restart_at || now >= *r.restart_at);
        }
        // The order matters: the exchange comes last, so the flag is claimed only when a start
        // really follows. Claimed earlier, it would stay set on a rack with nothing to start and
        // block it for good.
        if (!has_slot || !allowed || r.start_in_flight.exchange(true)) continue;
        try {
            crash::start_thread("bnk-plug-start", [self, i] {
                if (auto s = PluginHostSession::start_and_load(*self, i); !s)
                    log::warn(kPluginsLog, "plugins: {} host: {}", kRackNames[i], s.error());
                self->rack(i).start_in_flight.store(false);
            }).detach();
        } catch (...) {
            // As with the saves, a thread that never ran cannot release the flag.
            r.start_in_flight.store(false);
        }
    }
    refresh_latency_table(m);
    emit_plugins_state(m);
    // The state goes out on each tick, the meters on every fifth, about twice a second, and then
    // only if some rack has a host.
    if (++m.ticks % 5 != 0) return;
    bool any = false;
    for (std::size_t i = 0; i < kRacks && !any; ++i) any = session_of(m.rack(i)) != nullptr;
    if (any) emit_plugin_event(m, "plugins:meters", rack_timings_value(m.rack_timings()));
}

namespace {

// A slot as the log and the rack name it; a plug-in that never loaded has not named itself
// yet, so its file stands in.
std::optional<std::string> slot_label(const Slot& s) {
    // "/a/Gate.so" without a stored name gives "Gate"; with neither a name nor a file stem there
    // is no label.
    std::string label = !s.name.empty() ? s.name : std::filesystem::path(s.path).stem().string();
    if (label.empty()) return std::nullopt;
    return label;
}

}  // namespace

// Books the end of a host: takes the rack out, blames a plug-in where it can, then sets either a
// restart time for supervise_tick or the given-up state. `reason` must read on after a name, as
// exit_reason's results do.
void PluginManager::on_host_exit(std::size_t index, const std::string& reason) {
    RackRuntime& r = rack(index);
    take_rack_out(r);
    std::optional<std::uint32_t> booked;
    // Read as signed, so a word with the top bit set means no slot. The slot processing audio is
    // blamed first; the one handling a command counts only when none was processing.
    const std::int32_t processing = static_cast<std::int32_t>(r.mapping->u32(host::layout::kSlotProcessingOff).load());
    const std::int32_t in_command = static_cast<std::int32_t>(r.mapping->u32(host::layout::kSlotControlOff).load());
    if (processing >= 0) booked = static_cast<std::uint32_t>(processing);
    else if (in_command >= 0) booked = static_cast<std::uint32_t>(in_command);
    {
        std::lock_guard g(r.session_m);
        r.session.reset();
    }
    const auto now = platform::clock().steady_now();
    std::uint64_t delay = 0;
    bool quarantine = false;
    bool gave_up = false;
    std::optional<std::string> name;
    // What the rack held, for the log when no plug-in was at work (a host that crashed
    // between blocks, or was ended from outside).
    std::string held;
    {
        std::lock_guard g(r.state_m);
        // Editors, load reports and the stall clock belonged to the process that ended; the next
        // host starts without them.
        r.open_editors.clear();
        r.load_reports.clear();
        r.stall_start.reset();
        // In a row means without a run of over 60 s in between, as supervise_tick then resets the
        // count. If give_up_after were 3, the third such end would stop the restarts.
        gave_up = r.gave_up = ++r.crashes_in_row >= give_up_after;
        if (gave_up) {
            // Only Retry starts it again: the rack says so rather than look about to come back.
            r.status = "failed";
            r.restart_at.reset();
        } else {
            r.status = "restarting";
            // The last entry serves for all further attempts: with three entries, the fourth and
            // fifth attempts both wait as long as the third. An empty list means a restart on the
            // next tick.
            delay = backoff_ms.empty()
                        ? 0
                        : backoff_ms[std::min<std::size_t>(r.restart_attempts, backoff_ms.size() - 1)];
            ++r.restart_attempts;
            r.restart_at = now + std::chrono::milliseconds(delay);
        }
        if (booked) {
            auto& history = r.crash_history[*booked];
            history.push_back(now);
            // Old crashes go before the count, so quarantine needs kQuarantineAfter crashes of the
            // same slot within ten minutes, this one included.
            std::erase_if(history, [&](platform::SteadyTime t) { return now - t >= kCrashWindow; });
            quarantine = history.size() >= kQuarantineAfter;
            // config_m is taken here with state_m already held. Code that needs both must keep
            // that order; taking state_m under config_m could deadlock against this.
            std::lock_guard c(config_m);
            for (std::size_t k = 0; k < kRacks && !name; ++k)
                for (const auto& s : config.racks.at(k).slots)
                    if (s.key == *booked) {
                        name = slot_label(s);
                        break;
                    }
        } else {
            std::lock_guard c(config_m);
            for (const auto& s : config.racks.at(index).slots)
                if (auto label = slot_label(s); label && !s.disabled) held += (held.empty() ? "" : ", ") + *label;
        }
        // For example "Gate crashed (signal 11)", or "The plugin host stopped responding" when no
        // slot could be named.
        r.error = gave_up ? gave_up_rack_text(give_up_after)
                          : name ? *name + " " + reason : "The plugin host " + reason;
    }
    if (quarantine) {
        bool found = false;
        {
            std::lock_guard c(config_m);
            for (auto& s : config.racks.at(index).slots)
                if (s.key == *booked) {
                    // A disabled slot no longer counts as a reason to start the host.
                    s.disabled = quarantine_text();
                    found = true;
                }
        }
        if (found) save_plugins_config(*this);
        // If the slot has left this rack meanwhile, nothing was disabled, and neither the log nor
        // the event may claim a quarantine.
        quarantine = found;
    }
    const std::string next = gave_up ? fmt::format("not restarted: it ended {} times in a row", give_up_after)
                                     : fmt::format("restarting in {} ms", delay);
    const std::string who = name       ? "plugin: " + *name
                            : held.empty() ? std::string("no plugin loaded")
                                           : "no plugin at work; the rack holds " + held;
    log::warn(kPluginsLog, "plugins: {} host {} ({}); {}{}", kRackNames[index], reason, who, next,
              quarantine ? "; plugin quarantined" : "");
    refresh_latency_table(*this);
    emit_plugin_event(*this, "plugins:crash",
                      json{{"rack", std::string(kRackNames[index])},
                           {"key", booked ? json(*booked) : json(nullptr)},
                           {"name", name ? json(*name) : json(nullptr)},
                           {"reason", reason},
                           {"quarantined", quarantine},
                           {"retryInMs", gave_up ? json(nullptr) : json(delay)}});
    emit_plugins_state(*this);
}

// Fetches the plug-ins' states from the host into the configuration and returns how many slots
// changed. It can block for up to five seconds on the reply, which is why the tick runs it on
// another thread.
Result<std::size_t> PluginManager::save_states(std::size_t index) {
    RackRuntime& r = rack(index);
    std::shared_ptr<PluginHostSession> session = session_of(r);
    if (!session) return fail("the rack's host is not running");
    // A host in the middle of a load answers only once the load ends (never, when a
    // plug-in hangs in it); the slots keep the states saved before.
    if (r.loading.load()) return fail("the rack's host is loading its plugins");
    // Every change acknowledged before the request is in the states it brings back.
    std::uint64_t upto = 0;
    {
        std::lock_guard g(r.state_m);
        // Stamped before the request, so a host that fails to answer is not asked again on every
        // tick.
        r.last_states_save = platform::clock().steady_now();
        // Cleared before the request as well: a change that arrives while the host is answering
        // sets it anew and gets its own save. Cleared afterwards, that change would be forgotten.
        r.states_dirty_since.reset();
        upto = r.param_seq;
    }
    auto reply = session->request(json{{"cmd", "getStates"}}, 5s);
    if (!reply) return fail(reply.error());
    std::size_t changed = 0;
    std::set<std::uint32_t> taken, present;
    {
        std::lock_guard g(config_m);
        for (const auto& s : config.racks.at(index).slots) present.insert(s.key);
    }
    if (reply->is_object()) {
        std::lock_guard g(config_m);
        for (auto it = reply->begin(); it != reply->end(); ++it) {
            std::string_view k = it.key();
            // Keys may carry one leading plus: "+42" and "42" both mean slot 42, and a lone "+" is
            // skipped.
            if (!k.empty() && k.front() == '+') k.remove_prefix(1);
            // Ten digits are enough for any 32-bit key and cannot overflow the 64-bit sum, so the
            // range check below sees the true value and refuses 4294967296.
            if (k.empty() || k.size() > 10 || !it->is_string()) continue;
            std::uint64_t key = 0;
            bool digits = true;
            for (char c : k) {
                if (c < '0' || c > '9') digits = false;
                else key = key * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (!digits || key > 0xFFFFFFFFull) continue;
            for (auto& s : config.racks.at(index).slots) {
                if (s.key != key) continue;
                taken.insert(s.key);
                const std::string& state = it->get_ref<const std::string&>();
                // Only a state that differs counts, so periodic saves of an unchanged rack don't
                // rewrite the configuration.
                if (!s.state || *s.state != state) {
                    s.state = state;
                    ++changed;
                }
            }
        }
    }
    if (changed > 0) save_plugins_config(*this);
    forget_saved_params(index, upto, taken, present);
    return changed;
}

std::vector<RackTiming> PluginManager::rack_timings() {
    std::vector<RackTiming> out;
    // Held throughout, so that the slot list cannot change between counting positions and reading
    // their times. The counters are read one by one and may be a block apart.
    std::lock_guard g(config_m);
    for (std::size_t i = 0; i < kRacks; ++i) {
        RackRuntime& r = rack(i);
        RackTiming t;
        t.id = std::string(kRackNames[i]);
        t.blocks = r.shared->blocks.load();
        t.misses = r.shared->misses.load();
        t.down = r.shared->down.load();
        t.waitUs = r.shared->waitUs.load();
        t.maxWaitUs = r.shared->maxWaitUs.load();
        t.rackUs = r.mapping->u32(host::layout::kLastBlockUsOff).load();
        std::size_t position = 0;
        for (const auto& s : config.racks.at(i).slots) {
            if (s.disabled) continue;
            // Positions count the enabled slots alone: with the second of three slots disabled,
            // the third reads time 1. There are times for eight positions; slots beyond them
            // report 0.
            const std::uint32_t us = position < 8 ? r.mapping->slot_time(position).load() : 0;
            t.slotUs.emplace_back(s.key, us);
            ++position;
        }
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace bnk::plugins

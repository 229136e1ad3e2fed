/*
 * Keeps MixerState in step with the audio system and names the applications behind its sessions.
 * mixer_refresh runs the full pass: device names, endpoints and defaults, then sessions, then
 * stored outputs, and last the check of pending moves, which relies on the sessions and defaults
 * just read. Where a listing cannot start, the earlier state stays. Sessions that vanish or expire
 * carry a goneSince time and linger for ten seconds before they are dropped. app_key groups
 * sessions into apps, and the policy functions at the end read and form the per-process output
 * settings.
 */
#include "mixer/audio.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/app_names.hpp"
#include "platform/devices.hpp"
#include "log/log.hpp"
#include "mixer/apps/apps.hpp"
#include "mixer/text.hpp"

namespace bnk::mixer {

namespace {

using platform::Flow;
using platform::Role;
using platform::SessionState;
using platform::SteadyTime;

// The cast truncates, so 1.9 s counts as 1 and a limit is reached after that many full seconds.
std::int64_t whole_seconds(platform::Nanos d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Step 2 and 3: the endpoint list. False when the listing could not start.
void refresh_endpoints(MixerState& st, platform::DeviceEnumerator& en, bool& listed) {
    auto list = en.endpoints(Flow::Render, platform::kStateActive);
    if (!list) {
        log::debug(kMixerLog, "mixer: could not list output devices: {}", list.error().describe());
        listed = false;
        return;
    }
    listed = true;
    std::vector<std::string> ids;
    for (const auto& dev : *list) {
        auto id = dev->id();
        if (!id) continue;
        // The id is noted before the volume control is tried. A new device whose control fails is
        // not stored, so the next refresh tries it again.
        ids.push_back(*id);
        auto known = std::find_if(st.endpoints.begin(), st.endpoints.end(),
                                  [&](const MixerEndpoint& e) { return e.id == *id; });
        // A known endpoint keeps its control and its last levels; only the name is brought up to
        // date here.
        if (known != st.endpoints.end()) {
            if (auto n = st.endpointNames.find(*id); n != st.endpointNames.end()) known->name = n->second;
            continue;
        }
        auto control = dev->activate_endpoint_volume();
        if (!control) {
            log::debug(kMixerAudioLog, "mixer: endpoint volume unavailable on {}: {}", *id, control.error().describe());
            continue;
        }
        MixerEndpoint e;
        e.id = *id;
        e.name = platform::endpoint_name_or_word(*st.audio, st.endpointNames, *id);
        e.control = *control;
        refresh_endpoint_levels(e);
        st.endpoints.push_back(std::move(e));
    }
    // Removal has to come before the sort, which looks up each remaining endpoint's position in
    // ids.
    std::erase_if(st.endpoints,
                  [&](const MixerEndpoint& e) { return std::find(ids.begin(), ids.end(), e.id) == ids.end(); });
    // Puts the endpoints in the order the system lists them, as new ones were appended at the end.
    auto pos = [&](const MixerEndpoint& e) { return std::find(ids.begin(), ids.end(), e.id) - ids.begin(); };
    std::stable_sort(st.endpoints.begin(), st.endpoints.end(),
                     [&](const MixerEndpoint& a, const MixerEndpoint& b) { return pos(a) < pos(b); });
}

void refresh_defaults(MixerState& st) {
    auto en = st.audio->create_enumerator();
    if (!en) {
        log::debug(kMixerLog, "mixer: could not open the audio device enumerator: {}", en.error().describe());
        return;
    }
    // Runs after refresh_endpoints so that the flags below also reach endpoints just added. When
    // the system names no default, the flags become false.
    st.defaultRender = platform::default_endpoint_id(**en, Role::Console);
    st.defaultCommunications = platform::default_endpoint_id(**en, Role::Communications);
    for (auto& e : st.endpoints) {
        e.isDefault = st.defaultRender && e.id == *st.defaultRender;
        e.isDefaultCommunications = st.defaultCommunications && e.id == *st.defaultCommunications;
    }
}

MixerSession build_session(MixerState& st, platform::AudioSession& ctl, const std::shared_ptr<platform::AudioSession>& ptr,
                           std::uint32_t pid, const std::string& instance, const std::string& endpoint) {
    MixerSession s;
    s.instanceId = instance;
    s.pid = pid;
    s.control = ptr;
    s.endpointId = endpoint;
    auto sys = ctl.is_system_sounds();
    s.systemSounds = sys && *sys;
    if (auto d = ctl.display_name()) s.displayName = *d;
    if (auto i = ctl.icon_path(); i && !i->empty()) s.iconPath = *i;
    if (auto r = ctl.media_role()) s.role = *r;
    // Paths are looked up once per process, and a failed lookup is cached too, so it is not
    // repeated for each session. Pid 0 stands for no process and is stored without asking.
    auto cached = st.processPaths.find(pid);
    if (cached == st.processPaths.end())
        cached = st.processPaths.emplace(pid, pid == 0 ? std::nullopt : st.audio->process_image_path(pid)).first;
    // Apps of a shared runtime (python, java, Electron) are told apart by what they call
    // their streams; every other app is its executable.
    if (cached->second) {
        auto id = ctl.app_id();
        s.exe = platform::app_identity(platform::exe_name_of_path(*cached->second), s.displayName, id ? *id : "");
    }
    // The state read here tells scan_sessions whether the new session is already expired.
    refresh_session_levels(s);
    return s;
}

// Step 5: returns the seen list, or nothing when the listing could not start.
std::optional<std::set<SessionKey>> scan_sessions(MixerState& st, SteadyTime scan) {
    auto en = st.audio->create_enumerator();
    if (!en) {
        log::debug(kMixerLog, "mixer: could not open the audio device enumerator: {}", en.error().describe());
        return std::nullopt;
    }
    auto list = (*en)->endpoints(Flow::Render, platform::kStateActive);
    if (!list) {
        log::debug(kMixerLog, "mixer: could not list output devices: {}", list.error().describe());
        return std::nullopt;
    }
    std::set<SessionKey> seen;
    for (const auto& dev : *list) {
        auto id = dev->id();
        if (!id) continue;
        auto mgr = dev->activate_session_manager();
        if (!mgr) {
            log::debug(kMixerAudioLog, "mixer: session manager unavailable on {}: {}", *id, mgr.error().describe());
            // Sessions on a skipped endpoint do not enter seen, so mixer_refresh marks them as
            // gone and clears that mark if they turn up again in time.
            continue;
        }
        auto sessions = (*mgr)->sessions();
        if (!sessions) continue;
        for (const auto& ctl : *sessions) {
            auto pid_r = ctl->process_id();
            auto inst_r = ctl->instance_id();
            // A failed read goes into the key as an empty instance id or pid 0.
            const SessionKey key{inst_r ? *inst_r : std::string(), pid_r ? *pid_r : 0u};
            seen.insert(key);
            std::optional<SteadyTime> remembered;
            if (auto it = st.sessions.find(key); it != st.sessions.end()) {
                refresh_session_levels(it->second);
                if (it->second.state != SessionState::Expired) {
                    // A session that is still alive keeps its entry and control; its endpoint is
                    // updated because a stream can move between devices.
                    it->second.endpointId = *id;
                    continue;
                }
                // An expired entry is rebuilt from the control listed now, which picks up a
                // session that came back under the same key. The old time is carried over, since
                // restarting it on each refresh would keep a dead session from ever reaching ten
                // seconds.
                remembered = it->second.goneSince;
                st.sessions.erase(it);
            }
            MixerSession s = build_session(st, *ctl, ctl, key.second, key.first, *id);
            if (s.state == SessionState::Expired) s.goneSince = remembered ? remembered : scan;
            st.sessions.emplace(key, std::move(s));
        }
    }
    return seen;
}

}  // namespace

// The flag is tested first, so system sounds share one key whatever their process. Sessions with
// the same exe form one app even across processes; without an exe, the pid separates them.
std::string app_key(const MixerSession& s) {
    if (s.systemSounds) return "system sounds";
    if (!s.exe.empty()) return s.exe;
    // No process at all (a sound server's own module stream, a client that names none):
    // nothing ties such a session to another, so it is an app of its own.
    if (s.pid == 0) return "pid 0 " + s.instanceId;
    return "pid " + std::to_string(s.pid);
}

// Both tests are needed: a session missing from the last scan can still hold the Active state it
// was last read with.
bool is_live(const MixerSession& s) { return !s.goneSince && s.state != SessionState::Expired; }

SessionView session_view(const MixerSession& s, SteadyTime now) {
    SessionView v{s.instanceId, s.pid, s.exe, s.displayName, s.endpointId, s.iconPath, s.volume, s.peak,
                  s.systemSounds, s.mute, s.state, std::nullopt};
    if (s.goneSince) {
        const auto d = now - *s.goneSince;
        // A now earlier than goneSince gives 0; cast to unsigned, a negative value would become a
        // huge one. Nanoseconds are cut to whole milliseconds, so 2,500,000 becomes 2.
        v.goneForMs = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
    }
    return v;
}

std::vector<SessionKey> sessions_of_app(const MixerState& st, std::string_view key) {
    std::vector<SessionKey> out;
    for (const auto& [k, s] : st.sessions)
        if (app_key(s) == key) out.push_back(k);
    return out;
}

// No target means the system default, and if that is unknown too the app is not called off target.
// One live session elsewhere is enough; an app without live sessions is on target.
bool app_off_target(const MixerState& st, std::string_view key, const std::optional<std::string>& target) {
    const std::optional<std::string>& t = target ? target : st.defaultRender;
    if (!t) return false;
    for (const auto& [_, s] : st.sessions)
        if (is_live(s) && app_key(s) == key && s.endpointId != *t) return true;
    return false;
}

std::string app_display_name(std::string_view exe, std::string_view display_name, bool system_sounds) {
    if (system_sounds) return "System sounds";
    std::string d = trim_text(display_name);
    // On Windows a display name that starts with @ is a reference to a resource, not text to show,
    // so the name is made from the executable instead.
    if (!d.empty() && d[0] != '@') return d;
    std::string_view base = exe;
    if (base.ends_with(".exe")) base.remove_suffix(4);
    // Reached when exe is empty or is just ".exe"; there is nothing left to capitalise.
    if (base.empty()) return std::string(exe);
    return upper_first(base);
}

std::string key_display_name(std::string_view key) { return app_display_name(key, "", key == "system sounds"); }

// After a failed read, volume and mute keep their last values, but the peak falls to 0 so that a
// meter does not freeze at an old level.
void refresh_endpoint_levels(MixerEndpoint& e) {
    if (!e.control) return;
    if (auto v = e.control->volume(); v) e.volume = clamp01(*v);
    if (auto m = e.control->mute(); m) e.mute = *m;
    auto p = e.control->peak();
    e.peak = p ? *p : 0.0f;
}

void refresh_session_levels(MixerSession& s) {
    if (!s.control) return;
    auto st = s.control->state();
    // A control that cannot tell its state counts as expired, which starts the session's way out
    // of the list.
    s.state = st ? *st : SessionState::Expired;
    if (auto v = s.control->volume(); v) s.volume = clamp01(*v);
    if (auto m = s.control->mute(); m) s.mute = *m;
    s.peak = 0.0f;
    // The peak is read from active sessions only and is 0 for the others.
    if (s.state == SessionState::Active)
        if (auto p = s.control->peak(); p) s.peak = *p;
}

void mixer_refresh(MixerState& st) {
    // One time serves the whole pass, so the ages compared below agree with each other.
    const SteadyTime now = st.now();
    st.last_refresh = now;
    // Comes first because new endpoints take their names from this map. If the listing fails, the
    // old names stay.
    if (auto names = map_endpoint_ids_to_names(*st.audio)) st.endpointNames = std::move(*names);

    auto en = st.audio->create_enumerator();
    bool listed = false;
    if (!en) log::debug(kMixerLog, "mixer: could not open the audio device enumerator: {}", en.error().describe());
    else refresh_endpoints(st, **en, listed);
    if (listed) refresh_defaults(st);

    // When the scan cannot start, no session is marked as gone; otherwise one failed listing would
    // look as if all streams had ended.
    if (auto seen = scan_sessions(st, now)) {
        for (auto& [k, s] : st.sessions) {
            if (seen->contains(k)) {
                // A session back in the list and alive loses its mark, so a short absence leaves
                // no trace. One already marked keeps its first time.
                if (s.state != SessionState::Expired) s.goneSince.reset();
                else if (!s.goneSince) s.goneSince = now;
            } else if (!s.goneSince) {
                s.goneSince = now;
            }
        }
    }
    std::erase_if(st.sessions, [&](const auto& e) {
        // A session gone for 9.9 s stays, and at 10 s it goes.
        return e.second.goneSince && whole_seconds(now - *e.second.goneSince) >= 10;
    });

    // Collected after the removal above, so a dropped session's process loses its cached path. If
    // the system gives that pid to another program later, its path is looked up afresh.
    std::set<std::uint32_t> pids;
    for (const auto& [_, s] : st.sessions) pids.insert(s.pid);
    std::erase_if(st.processPaths, [&](const auto& e) { return !pids.contains(e.first); });

    // Built aside and swapped in whole, so ended processes drop out. A pid whose query failed has
    // no entry, and without the policy the map ends up empty.
    std::map<std::uint32_t, std::optional<std::string>> persisted;
    if (st.policy.available()) {
        for (std::uint32_t pid : pids) {
            if (pid == 0) continue;
            auto r = get_app_default_endpoint(*st.policy.iface, pid);
            if (r) persisted[pid] = std::move(*r);
            else log::debug(kMixerLog, "mixer: output for pid {}: {}", pid, r.error());
        }
    }
    st.persistedEndpoints = std::move(persisted);

    for (auto it = st.pendingMoves.begin(); it != st.pendingMoves.end();) {
        // A stream gets two seconds to follow a new output before it is judged; younger entries
        // wait for a later refresh.
        if (whole_seconds(now - it->second.at) < 2) {
            ++it;
            continue;
        }
        // Each move is judged once and then removed. A stream still elsewhere puts the app in
        // restartNeeded, and one that followed clears an earlier mark.
        if (app_off_target(st, it->first, it->second.target)) {
            log::info(kMixerLog, "mixer: {}'s stream did not move to the new output; it takes effect when the app restarts",
                      it->first);
            st.restartNeeded.insert(it->first);
        } else {
            st.restartNeeded.erase(it->first);
        }
        it = st.pendingMoves.erase(it);
    }
    // The mark also goes once the app has no live session off its stored output, which includes
    // the app having closed.
    std::erase_if(st.restartNeeded,
                  [&](const std::string& key) { return !app_off_target(st, key, app_persisted_output(st, key)); });
}

Result<std::map<std::string, std::string>> map_endpoint_ids_to_names(platform::AudioSystem& audio) {
    auto list = platform::enumerate_audio_devices(audio);
    if (!list) return fail(list.error());
    std::map<std::string, std::string> out;
    for (const auto& d : *list) out[d.id] = d.name;
    return out;
}

// On failure only the error text is filled in, which is why mixer_refresh asks available() before
// it uses iface.
PolicyState open_audio_policy_config(platform::AudioSystem& audio) {
    PolicyState p;
    auto r = audio.app_endpoint_policy();
    if (!r) {
        p.error = r.error().describe();
        return p;
    }
    p.iface = *r;
    p.variant = p.iface->variant();
    return p;
}

Result<std::optional<std::string>> get_app_default_endpoint(platform::AppEndpointPolicy& policy, std::uint32_t pid) {
    // The first role with a stored output decides; Multimedia is not asked.
    for (Role role : {Role::Console, Role::Communications}) {
        auto r = policy.persisted_default_endpoint(pid, Flow::Render, role);
        if (!r) {
            // This code is taken as no output being stored for the process, not as an error, and
            // ends the search without trying the other role.
            if (r.error().code == platform::audio_code::InvalidArg) return std::optional<std::string>{};
            return fail(fmt::format("GetPersistedDefaultAudioEndpoint failed for pid {}: {}", pid, r.error().describe()));
        }
        // An empty string counts as not set. The stored interface path is turned back into an
        // endpoint id so that it can be compared with the ids in the session and endpoint lists.
        if (*r && !(*r)->empty()) return std::optional<std::string>{platform::endpoint_id_of_interface_path(**r, Flow::Render)};
    }
    return std::optional<std::string>{};
}

Result<PolicyPath> policy_endpoint_path(std::uint32_t pid, Flow flow, const std::optional<std::string>& id) {
    if (pid == 0) return fail("process id 0 is the system sounds session; it cannot be routed");
    PolicyPath p;
    p.pid = pid;
    p.flow = flow;
    p.roles = {Role::Console, Role::Multimedia, Role::Communications};
    // A missing or blank id leaves the path empty, while the pid, flow and roles are filled in all
    // the same.
    if (!id || trim_text(*id).empty()) return p;
    // An id that is already an interface path is taken as it is, so it is not wrapped twice. The
    // prefix is 16 characters long, so index 16 must hold the # that follows it; the size test
    // keeps that index in range.
    if (id->size() > 16 && id->starts_with("\\\\?\\SWD#MMDEVAPI") && (*id)[16] == '#') {
        p.path = *id;
        return p;
    }
    // The suffix depends on the flow, so the flow passed in has to match the direction of the
    // endpoint.
    p.path = std::string(platform::kDeviceInterfacePrefix) + *id +
             std::string(flow == Flow::Render ? platform::kRenderInterfaceSuffix : platform::kCaptureInterfaceSuffix);
    return p;
}

}  // namespace bnk::mixer

/*
 * Works out what the voice leveller can reach and puts it into words for the user. Audio sessions
 * are sorted into call apps that play into the chain's source, call apps that play elsewhere, and
 * other programs sharing the source; the note is built from those groups. A refresh gathers its
 * inputs under short locks, builds the status with none held, and stores and publishes it only if
 * it changed. Routing an app runs the same refresh, so its answer reflects the new route.
 */
#include "engine/output/voices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "engine/params/params_detail.hpp"
#include "platform/app_names.hpp"

namespace bnk::engine::output {

namespace {

// Lower-case names, matched whole. The array size must equal the number of entries: a larger one
// would leave empty names at the end, and an empty exe would then pass as a call app.
constexpr std::array<std::string_view, 32> kCallApps{
    "zoom.exe",     "teams.exe",      "ms-teams.exe",          "slack.exe",        "skype.exe",
    "webex.exe",    "atmgr.exe",      "signal.exe",            "mumble.exe",       "discord.exe",
    "discordptb.exe", "discordcanary.exe", "guilded.exe",      "element.exe",      "telegram.exe",
    "whatsapp.exe", "teamspeak.exe",  "ciscocollabhost.exe",   "ts3client_win64.exe",
    // the same programs on Linux
    "zoom", "teams-for-linux", "slack", "skypeforlinux", "signal-desktop", "mumble", "discord", "discordptb", "discordcanary", "element-desktop", "telegram-desktop", "teamspeak3", "ts3client_linux_amd64"};

constexpr std::string_view kNoteStopped =
    "Level voices works inside the speakers chain: start it on Speakers \u203A Modes and your call app's voices are "
    "levelled as they play through it.";
constexpr std::string_view kNoteNoSource =
    "Level voices works inside the speakers chain: pick a source on Speakers \u203A Modes (Brannock Speakers, which "
    "Brannock adds to the sound server, or any playback device), then route your call app to it.";
constexpr std::string_view kNoteNoApps =
    "No call app is playing. Discord, Teams, Zoom, Slack and the other call apps are levelled as soon as they play "
    "through Brannock Speakers.";
constexpr std::string_view kNoteNoSessions =
    "Level voices cannot see which apps are playing: per-app routing is not available in this build.";

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// The comparison is exact, so the name must already be in lower case; route_call_app lowers its
// argument first.
bool is_call_app(std::string_view exe) {
    return std::find(kCallApps.begin(), kCallApps.end(), exe) != kCallApps.end();
}

std::string app_display_name(std::string_view exe, std::string_view display_name, bool system_sounds) {
    if (system_sounds) return "System sounds";
    const std::string_view trimmed = detail::trim_unicode(display_name);
    // On Windows a display name starting with '@' refers to a string resource and is no readable
    // text, so such names and blank ones fall back to a label made from the exe.
    if (!trimmed.empty() && trimmed.front() != '@') return std::string(display_name);
    return platform::app_label_from_exe(exe);
}

// Three names give "A, B and C", two give "A and B"; an empty list gives an empty string.
std::string join_names(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    if (names.size() == 1) return names[0];
    std::string out;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    return out + " and " + names.back();
}

VoicesStatus build_voices_status(const std::vector<SessionInfo>& sessions, bool live,
                                 const std::optional<std::string>& source) {
    VoicesStatus st;
    st.enabled = true;
    for (const SessionInfo& s : sessions) {
        if (s.flow != "render" || s.state == "expired" || s.exe.empty()) continue;
        // The source setting may hold either an endpoint's name or its id, so both are tried.
        // Without a source nothing counts as routed.
        const bool to_source = source && (s.endpointName == *source || s.endpointId == *source);
        const bool active = s.state == "active";
        if (is_call_app(s.exe)) {
            // An app can own several sessions; they are merged into one row per exe.
            auto it = std::find_if(st.apps.begin(), st.apps.end(), [&](const VoicesApp& a) { return a.exe == s.exe; });
            if (it == st.apps.end()) {
                st.apps.push_back(VoicesApp{s.exe, app_display_name(s.exe, s.displayName, s.systemSounds), to_source,
                                            active, s.endpointName});
            } else {
                // One session on the source is enough to make the app routed, and later sessions
                // elsewhere do not undo it. If an idle session on "Headphones" is followed by an
                // active one on the source, the row ends up routed, playing and showing the
                // source's endpoint.
                if (!it->routed && to_source) {
                    it->routed = true;
                    it->endpoint = s.endpointName;
                }
                if (active) it->playing = true;
            }
        } else if (to_source && active && !s.systemSounds) {
            // Other programs matter only while they are heard through the source, because they get
            // levelled along with the call. They are listed by display name, so two sessions with
            // the same name appear once.
            std::string name = app_display_name(s.exe, s.displayName, false);
            if (std::find(st.shared.begin(), st.shared.end(), name) == st.shared.end()) st.shared.push_back(std::move(name));
        }
    }
    // The order of the names in the note follows this list, so sorting keeps the text steady when
    // sessions are enumerated in a different order.
    std::sort(st.apps.begin(), st.apps.end(), [](const VoicesApp& a, const VoicesApp& b) { return a.exe < b.exe; });

    // The early returns still carry the app list gathered above; only the note explains why
    // nothing is levelled.
    if (!live) {
        st.note = std::string(source ? kNoteStopped : kNoteNoSource);
        return st;
    }
    if (!source) {
        st.note = std::string(kNoteNoSource);
        return st;
    }
    if (st.apps.empty()) {
        st.note = std::string(kNoteNoApps);
        return st;
    }
    std::vector<std::string> routed, bypass;
    // Points into st.apps, which must not grow or be reordered from here on.
    const VoicesApp* first_bypass = nullptr;
    for (const VoicesApp& a : st.apps) {
        if (a.routed) routed.push_back(a.name);
        else {
            if (!first_bypass) first_bypass = &a;
            bypass.push_back(a.name);
        }
    }
    // A running chain is not enough: at least one call app must be routed to the source, though it
    // need not be playing at the moment.
    st.live = !routed.empty();
    std::vector<std::string> sentences;
    if (!routed.empty())
        sentences.push_back(fmt::format("Levelling {}: quiet callers come up, loud ones go down.", join_names(routed)));
    if (!bypass.empty()) {
        const bool one = bypass.size() == 1;
        const std::string_view pronoun = one ? "it" : "them";
        sentences.push_back(fmt::format(
            "{} {} straight to \"{}\", so Brannock cannot level {}. Route {} through \"{}\" (one click below).",
            join_names(bypass), one ? "plays" : "play", first_bypass->endpoint, pronoun, pronoun, *source));
    }
    // Dereferencing source is valid here because the missing case returned earlier.
    if (!routed.empty() && !st.shared.empty()) {
        const bool one = st.shared.size() == 1;
        sentences.push_back(fmt::format(
            "{} also {} through \"{}\" and {} levelled with the call; send {} elsewhere if that bothers you.",
            join_names(st.shared), one ? "plays" : "play", *source, one ? "is" : "are", one ? "it" : "them"));
    }
    std::string note;
    for (const auto& s : sentences) {
        if (!note.empty()) note += ' ';
        note += s;
    }
    st.note = std::move(note);
    return st;
}

void refresh_voices_status(OutputEngine& e) {
    VoicesStatus fresh;
    std::unique_lock lk(e.lock);
    // With the feature off, fresh keeps its default values, which clears any earlier status below.
    if (e.params.voices.enabled) {
        const bool live = chain_live(e);
        const std::optional<std::string> source = e.params.sourceDevice;
        // Listing sessions calls out through a hook, so e.lock is released first. The hook is
        // copied under hooks_m and run after that lock is gone too, so the two mutexes are never
        // held together here.
        lk.unlock();
        std::function<Result<std::vector<SessionInfo>>()> list;
        {
            std::lock_guard g(e.hooks_m);
            list = e.neighbours.list_sessions;
        }
        if (!list) {
            fresh.enabled = true;
            fresh.note = std::string(kNoteNoSessions);
        } else {
            auto sessions = list();
            if (!sessions) {
                log::debug(kOutputLog, "output: level voices: {}", sessions.error());
                // A failed listing leaves the previous status in place instead of showing an empty
                // one.
                return;
            }
            fresh = build_voices_status(*sessions, live, source);
        }
        lk.lock();
    }
    // An unchanged status ends here, so repeated refreshes neither log nor publish again.
    if (fresh == e.voices) return;
    if (fresh.live != e.voices.live) log::info(kOutputLog, "output: level voices {}", fresh.live ? "on" : "idle");
    e.voices = std::move(fresh);
    lk.unlock();
    publish_output_rt_params(e);
}

Result<OutputStatus> route_call_app(OutputEngine& e, std::string_view exe_arg) {
    const std::string exe = lower_ascii(detail::trim_unicode(exe_arg));
    if (!is_call_app(exe))
        return fail(fmt::format("{} is not a call app Brannock knows (Discord, Teams, Zoom, Slack and the like).",
                                bnk::json::excerpt(exe)));
    std::optional<std::string> source;
    {
        std::lock_guard g(e.lock);
        source = e.params.sourceDevice;
    }
    if (!source) return fail("Pick the speakers chain's source first (Speakers \u203A Modes).");
    std::function<Status(const std::string&, const std::string&)> route;
    {
        std::lock_guard g(e.hooks_m);
        route = e.neighbours.route_app;
    }
    if (!route) return fail("The Speakers mixer is not running yet.");
    if (auto r = route(exe, *source); !r) return fail(std::move(r.error()));
    // Must come before the snapshot so that it can include the new route. If the listing fails in
    // here it is only logged, and the routing still counts as done.
    refresh_voices_status(e);
    return output_status_snapshot(e);
}

}  // namespace bnk::engine::output

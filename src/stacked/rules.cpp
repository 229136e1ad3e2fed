/*
 * Turns StackedInputs into a list of detections sorted by severity. stacked_build_detections first
 * derives a few shared answers about what is running and recording, then calls the rule groups in
 * turn. Each group appends to the same list and none reads what another added. If no rule fires, a
 * single "ok" entry is added, so the result is never empty. The tables of apps also feed
 * stacked_candidate_exes, which ties the process names to look for to those the rules can
 * recognise.
 */
#include "stacked/rules.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/audio.hpp"

namespace bnk::stacked {

namespace {

// These names are used both to recognise the app and as candidates to look for, so an addition
// here takes effect in both places.
constexpr std::string_view kDiscordExes[] = {"discord.exe", "discordptb.exe", "discordcanary.exe"};
constexpr std::string_view kObsExes[] = {"obs64.exe", "obs32.exe", "obs.exe"};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A part of the name, or the same app under its other form ("discord" for "discord.exe").
template <class List>
bool any_contains(std::string_view hay, const List& needles) {
    // An empty list gives false, which is how a row without microphone names never matches a
    // microphone.
    return std::any_of(std::begin(needles), std::end(needles),
                       [&](std::string_view n) { return contains(hay, n) || platform::same_app(hay, n); });
}

template <class List>
bool any_running(const StackedInputs& in, const List& needles) {
    // The running name is the text searched and the table entry is the part looked for, so an
    // entry without ".exe" also matches a longer process name.
    return std::any_of(in.running.begin(), in.running.end(), [&](const std::string& r) { return any_contains(r, needles); });
}

// One session must match both the endpoint and the app; two sessions that each match one half do
// not count. Without an endpoint the answer is no.
template <class List>
bool records(const StackedInputs& in, const std::optional<Endpoint>& ep, const List& needles) {
    if (!ep) return false;
    return std::any_of(in.captureSessions.begin(), in.captureSessions.end(), [&](const CaptureSession& s) {
        return s.endpointId == ep->id && any_contains(s.exe, needles);
    });
}

// Makes the tail of a detection id from an app name: "Discord PTB" becomes "discordptb". Two
// installs with different names thus get different ids.
std::string app_key(std::string_view name) {
    std::string out;
    for (char c : name)
        if (c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The fields are set by position, so the empty braces hold places and must stay as many as they
// are.
FixAction discord_action() { return FixAction{"stackedOpen", "Open Discord voice settings", {}, {}, {}, "discordVoice"}; }
FixAction aec_action(std::string label) { return FixAction{"aecMode", std::move(label), {}, {}, {}, "on"}; }
// The flow is fixed to "capture" because endpoint_rules passes only the ids of the mic and the
// virtual mic.
FixAction sound_settings_action(const std::string& endpoint_id) {
    return FixAction{"openSoundSettings", "Open the volume control (Input Devices)", "capture", endpoint_id, {}, {}};
}

// Worked out once for each run and then only read, so the rule groups judge by the same answers.
struct Derived {
    bool discordRunning = false;
    bool discordRecordsVirtualMic = false;
    bool discordRecordsMic = false;
    bool discordInPlay = false;
    bool obsRunning = false;
    bool broadcastInPlay = false;
};

Derived derive(const StackedInputs& in) {
    Derived d;
    d.discordRunning = any_running(in, kDiscordExes);
    d.discordRecordsVirtualMic = records(in, in.virtualMic, kDiscordExes);
    d.discordRecordsMic = records(in, in.mic, kDiscordExes);
    // Recording the virtual mic counts even when the process is not in the running list. Recording
    // the real mic alone does not, and leads to the bypass rule instead.
    d.discordInPlay = d.discordRunning || d.discordRecordsVirtualMic;
    d.obsRunning = any_running(in, kObsExes);
    // Either sign is enough: the process is running, or the chosen microphone carries the name.
    // The two texts differ in case because contains compares case.
    d.broadcastInPlay = std::any_of(in.running.begin(), in.running.end(),
                                    [](const std::string& r) { return contains(r, "nvidia broadcast"); }) ||
                        (in.mic && contains(in.mic->name, "NVIDIA Broadcast"));
    return d;
}

// Runs once for each chat app record and adds up to four detections: suppression, one about echo,
// gain control and bypass. The ids end in the app's key, which keeps the records of several
// installs apart.
void chat_app_rules(const StackedInputs& in, const Derived& d, const ChatAppVoiceSettings& c,
                    std::vector<Detection>& out) {
    const std::string& app = c.name;
    const std::string key = app_key(app);
    // A setting matters more while the app is in play: suppression is then "high" instead of
    // "medium", and echo "medium" instead of "low".
    const std::string suppression_sev = d.discordInPlay ? "high" : "medium";
    const std::string echo_sev = d.discordInPlay ? "medium" : "low";

    // Noise suppression.
    const Switch krisp = c.noiseCancellation;
    // An unset noiseCancellation counts as on, but an unset noiseSuppression counts as off. The
    // dereference is reached only when noiseCancellation holds false. So false with unset adds
    // nothing, while false with true reports the standard suppression. Nothing is reported while
    // our own denoising is off, since there is then no second suppressor.
    if (in.denoiseEnabled && (krisp.value_or(true) || (!*krisp && c.noiseSuppression.value_or(false)))) {
        // Inside this branch a known off means the standard suppression is the one running. If
        // both are on, only the first is named.
        const bool krisp_off = krisp && !*krisp;
        const std::string feature = krisp_off ? "Standard noise suppression" : "Krisp noise suppression";
        const std::string note = krisp ? "" : " (It is on by default and has never been switched off.)";
        out.push_back({"discord-suppression-" + key, app, "suppression", suppression_sev,
                       krisp ? "confirmed" : "likely", app + "'s noise suppression is also cleaning your voice",
                       fmt::format("{} runs {} on what it records, after Brannock has already removed the noise. {}{}",
                                   app, feature, kTwoSuppressors, note),
                       "Turn it off in " + app + " › Voice & Video › Noise Suppression: None. Brannock already does this.",
                       discord_action(), true});
    }

    // Echo cancellation.
    const Switch echo = c.echoCancellation;
    // Unknown counts as maybe on, yet only a known true makes the certainty "confirmed".
    const bool echo_maybe = echo.value_or(true);
    const std::string echo_certainty = echo.value_or(false) ? "confirmed" : "likely";
    // The echo cases form one chain, so at most one of them is reported. Our own running canceller
    // is tested first, and then it does not matter whether the user listens on speakers.
    if (echo_maybe && in.echoCancellerRunning) {
        out.push_back({"discord-echo-" + key, app, "echo", echo_sev, echo_certainty,
                       app + "'s echo cancellation runs on top of Brannock's",
                       "Brannock already removes your speakers' sound from the mic before Discord hears it; a second "
                       "canceller only fights the first and cuts words when you both talk.",
                       "Turn off Echo Cancellation in " + app +
                           " › Voice & Video. Brannock's echo cancellation (Chain page) does it.",
                       discord_action(), false});
    } else if (echo_maybe && in.listeningOnSpeakers == Tri::Yes) {
        // The severity stays "low" even in play, because on speakers the app's canceller is
        // useful. The text turns ours on before the other goes off, so that there is no time
        // without one.
        out.push_back({"discord-echo-" + key, app, "echo", "low", echo_certainty,
                       app + " cancels your speakers' echo; Brannock can do it earlier",
                       "You listen on speakers, so " + app +
                           "'s echo cancellation is doing real work. Brannock's canceller runs before its noise "
                           "suppression and gate, which then never mistake the echo for your voice.",
                       "Turn on Echo cancellation on Brannock's Chain page, then turn off Echo Cancellation in " + app +
                           " › Voice & Video (one canceller is enough).",
                       aec_action("Turn on Brannock's echo cancellation"), false});
    } else if (!echo_maybe && !in.echoCancellerRunning && d.discordInPlay && in.listeningOnSpeakers == Tri::Yes) {
        // Needs a known off switch, known speakers and the app in play; an unknown in any of these
        // switches or outputs keeps this quiet. The certainty is "likely" because the echo itself
        // is not measured.
        out.push_back({"discord-noEcho-" + key, app, "echo", "medium", "likely", "Nothing cancels your speakers' echo",
                       "You listen on speakers and " + app +
                           "'s echo cancellation is off, so the people you talk to may hear themselves.",
                       "Turn on Echo cancellation on Brannock's Chain page (or use headphones).",
                       aec_action("Turn on echo cancellation"), false});
    } else if (echo_maybe) {
        // Left for headphones or an unknown output, with our own canceller not running. The advice
        // to keep it on speakers covers the unknown case.
        out.push_back({"discord-echo-" + key, app, "echo", echo_sev, echo_certainty,
                       app + "'s echo cancellation can cut your voice in and out",
                       "Echo cancellation ducks the mic whenever it thinks it hears the other side; with headphones "
                       "there is no echo to cancel, only words to lose.",
                       "Turn off Echo Cancellation in " + app +
                           " › Voice & Video (keep it only if you use speakers, not headphones).",
                       discord_action(), false});
    }

    // Automatic gain control.
    if (c.automaticGainControl.value_or(true)) {
        // An unset switch counts as on but is only "likely". Severity follows the echo one:
        // "medium" in play, otherwise "low".
        out.push_back({"discord-agc-" + key, app, "agc", echo_sev, c.automaticGainControl ? "confirmed" : "likely",
                       app + "'s automatic gain control fights Brannock's levelling",
                       "Two level controls in a row pump: one turns you up while the other turns you down, so your "
                       "level drifts and the background breathes.",
                       "Turn off Automatic Gain Control in " + app +
                           " › Voice & Video › Advanced. Brannock already keeps your level steady.",
                       discord_action(), false});
    }

    // The real mic recorded directly.
    const bool picks_mic = c.inputDeviceId && stacked_device_matches(*c.inputDeviceId, in.mic, in);
    // Either the stored setting or a live recording session is enough. With inputDeviceId
    // "default", the setting matches when the default capture device is the real mic.
    if (in.mic && (picks_mic || d.discordRecordsMic)) {
        // The advice needs a device name to pick, so a general one stands in when there is no
        // virtual mic endpoint.
        const std::string vmic = in.virtualMic ? in.virtualMic->name : "Brannock's mic";
        out.push_back({"discord-bypass-" + key, app, "bypass", "medium", "confirmed",
                       app + " records your microphone directly, not Brannock",
                       app + "'s input device is your real mic, so your call hears it without Brannock's processing.",
                       "In " + app + " › Voice & Video › Input Device, pick \"" + vmic + "\".", discord_action(), false});
    }
}

// The gate test comes first, so a gate's method is not looked at. An unset or unlisted method
// falls through to the plain name.
std::string obs_label(const ObsFilterFinding& f) {
    if (f.kind == "gate") return "Noise Gate";
    if (f.method == "speex") return "Noise Suppression (Speex)";
    if (f.method == "rnnoise") return "Noise Suppression (RNNoise)";
    if (f.method == "denoiser") return "Noise Suppression (NVIDIA)";
    return "Noise Suppression";
}

void obs_rules(const StackedInputs& in, const Derived& d, std::vector<Detection>& out) {
    if (!in.virtualMic) return;
    for (const auto& f : in.obsFilters) {
        // Sources on other devices do not receive the processed voice, so their filters are no
        // second pass.
        if (!stacked_device_matches(f.deviceId, in.virtualMic, in)) continue;
        const bool suppression = f.kind == "suppression";
        // A second suppressor needs a first one, so this depends on our denoising. Gates are
        // reported whether or not it is on.
        if (suppression && !in.denoiseEnabled) continue;
        // Suppression is "high" with OBS running and "medium" without; a gate is "medium" and
        // "low". Closed OBS still counts, because the filter is in the saved scene collection.
        const std::string severity = suppression ? (d.obsRunning ? "high" : "medium") : (d.obsRunning ? "medium" : "low");
        const std::string detail =
            suppression ? fmt::format("The \"{}\" source records Brannock's mic and has the \"{}\" filter (scene "
                                      "collection \"{}\"). {}",
                                      f.source, f.filter, f.collection, kTwoSuppressors)
                        : fmt::format("The \"{}\" source records Brannock's mic and has a noise gate (\"{}\"), on top "
                                      "of Brannock's. Two gates in a row clip the starts and ends of words.",
                                      f.source, f.filter);
        // Collection, source and filter together form the id, so two filters on one source stay
        // separate. No action is attached; the steps in the text are done by hand.
        out.push_back({fmt::format("obs-{}-{}-{}", f.collection, f.source, f.filter), "OBS Studio", f.kind, severity,
                       "confirmed",
                       fmt::format("OBS's {} on \"{}\" processes your voice a second time", obs_label(f), f.source),
                       detail,
                       fmt::format("In OBS, right-click \"{}\" › Filters and remove or disable \"{}\". Brannock already "
                                   "does this.",
                                   f.source, f.filter),
                       std::nullopt, suppression});
    }
}

// Adds at most one detection per table row. What counts is how the app touches the voice: it
// records the virtual mic, it supplies the mic we record, or it is merely running.
void suppressor_app_rules(const StackedInputs& in, std::vector<Detection>& out) {
    for (const auto& row : SUPPRESSOR_APPS()) {
        const std::string name(row.name);
        const bool mic_is_app = in.mic && any_contains(in.mic->name, row.micNames);
        const bool records_vmic = records(in, in.virtualMic, row.exes);
        const bool is_running = any_running(in, row.exes);
        // A call app processes our voice only if it records the virtual mic, so one that is just
        // running is passed over here. ducking_rule judges running call apps instead.
        if (row.callApp && !records_vmic) continue;
        // For the other apps, running is enough, except for the two keys named here. Those need a
        // recording session on the virtual mic or a microphone name that matches.
        if (!row.callApp && !records_vmic && !mic_is_app && (!is_running || row.key == "razer" || row.key == "ghub"))
            continue;
        // If the app both supplies the mic and records ours, the text speaks of the mic.
        const std::string situation = mic_is_app ? fmt::format("Brannock records \"{}\", which comes through {}",
                                                               in.mic->name, name)
                                      : records_vmic ? name + " records Brannock's mic"
                                                     : name + " is running";
        // If the app is on the voice path but our denoising is off, neither branch applies and the
        // row adds nothing.
        if ((records_vmic || mic_is_app) && in.denoiseEnabled) {
            out.push_back({"app-" + std::string(row.key), name, "suppression", row.callApp ? "medium" : "high", "likely",
                           name + " may also be cleaning your voice",
                           fmt::format("{}, and it has its own {}. {}", situation, row.feature, kTwoSuppressors),
                           std::string(row.advice) + " Brannock already does this.", std::nullopt, true});
        } else if (!records_vmic && !mic_is_app) {
            // Reached only by a running app with no visible link to the voice path, whether or not
            // our denoising is on. It is therefore "low" and its suppressor flag is false.
            out.push_back({"app-" + std::string(row.key), name, "suppression", "low", "likely", name + " is running",
                           fmt::format("If it processes your mic too, its {} adds to Brannock's. Only one noise "
                                       "suppressor should run.",
                                       row.feature),
                           std::string(row.advice), std::nullopt, false});
        }
    }
}

// The separator goes only between items: {"Discord", "Zoom"} with " or " gives "Discord or Zoom",
// one item stands alone and an empty list gives empty text.
std::string joined(const std::vector<std::string>& list, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += sep;
        out += list[i];
    }
    return out;
}

void endpoint_rules(const StackedInputs& in, const Derived& d, std::vector<Detection>& out) {
    for (const auto& e : in.endpoints) {
        // An unknown state counts as on, so an endpoint is skipped only when its enhancements are
        // known to be off.
        const bool on = e.sysfxEnabled.value_or(true);
        if (!on) continue;
        if (e.role == "virtualMic") {
            // A copy, because the module labels are appended to it below and the probe is const.
            // An unset list of effects becomes an empty one.
            std::vector<std::string> list = e.effects.value_or(std::vector<std::string>{});
            // Judged from the active effects alone, before the modules are added: an installed
            // module does not prove that noise removal runs. The texts looked for must fit the
            // names that stacked_effect_name returns.
            const bool noisy = e.effects && std::any_of(e.effects->begin(), e.effects->end(), [](const std::string& x) {
                                   return contains(x, "noise") || contains(x, "Voice Clarity");
                               });
            list.insert(list.end(), e.apos.begin(), e.apos.end());
            // With neither an active effect nor a module there is nothing to name, so nothing is
            // reported.
            if (list.empty()) continue;
            // Effects {"equalizer"} and modules {"Dolby"} give "equalizer, Dolby" at "medium".
            // With "noise suppression" among the effects and our denoising on it is "high". The
            // fix is left empty here, and the branch below fills in both fix and action.
            Detection det{"winfx-" + e.id, "System effects", "enhancements", noisy && in.denoiseEnabled ? "high" : "medium",
                          "confirmed", "The system is also processing the virtual mic (" + joined(list, ", ") + ")",
                          "Apps that record \"" + e.name + "\" for calls get this on top of Brannock's processing." +
                              (noisy ? " " + std::string(kTwoSuppressors) : std::string()),
                          "", std::nullopt, noisy};
            // The automatic fix is offered only when the probe could open the store for writing.
            // Its target, "sysfx:" plus the endpoint id, is the form stacked_apply_fix takes.
            if (e.sysfxWritable) {
                det.fix = "Turn off audio enhancements for \"" + e.name +
                          "\". Brannock remembers the setting and puts it back if you undo or uninstall.";
                det.action = FixAction{"stackedFix", "Turn off the system's enhancements on the virtual mic", {}, {}, {},
                                       "sysfx:" + e.id};
            } else {
                det.fix = "Only an administrator can change this here. Open the sound settings of \"" + e.name +
                          "\" and turn its audio enhancements off.";
                det.action = sound_settings_action(e.id);
            }
            out.push_back(std::move(det));
        } else if (e.role == "mic" && d.broadcastInPlay) {
            // The system's own modules do not count as a clash. The text must equal the label in
            // the vendor table exactly, so the two have to change together. The probe sorts its
            // labels, so the alphabetically first other vendor is named.
            auto apo = std::find_if(e.apos.begin(), e.apos.end(),
                                    [](const std::string& a) { return a != "System audio enhancements"; });
            if (apo == e.apos.end()) continue;
            out.push_back({"winfx-broadcast-" + e.id, "NVIDIA Broadcast", "enhancements", "medium", "confirmed",
                           "NVIDIA Broadcast and " + *apo + " both process your mic",
                           "\"" + e.name + "\" has " + *apo +
                               " installed on it; NVIDIA says these clash with Broadcast's noise removal.",
                           "Turn off audio enhancements for \"" + e.name + "\" (in its sound settings).",
                           sound_settings_action(e.id), false});
        }
    }
}

void ducking_rule(const StackedInputs& in, const Derived& d, std::vector<Detection>& out) {
    std::vector<std::string> apps;
    // Here the process must be running; discordInPlay is not used. Discord is named once, however
    // many installs have records.
    if (d.discordRunning) apps.emplace_back("Discord");
    for (const auto& row : SUPPRESSOR_APPS())
        if (row.callApp && any_running(in, row.exes)) apps.emplace_back(row.name);
    // A preference of 3 ends the rule, as does a system without the setting or no call app
    // running. An unset preference is not equal to 3, so it goes on and is described as lowering
    // to a fifth, like 1.
    if (!in.duckingSetting || apps.empty() || in.duckingPreference == 3u) return;
    // What the system does to the other sounds, said as what the listener hears.
    const char* what = in.duckingPreference == 0u   ? "mutes your other sounds"
                       : in.duckingPreference == 2u ? "lowers your other sounds to half their volume"
                                                    : "lowers your other sounds to a fifth of their volume";
    // The last value of the action, "ducking", is the target stacked_apply_fix expects. With
    // Discord and Zoom running and the preference at 0, the detail says that when "Discord or
    // Zoom" opens the mic, the system "mutes your other sounds".
    out.push_back({"ducking", "System ducking", "ducking", "low", "confirmed",
                   "The system turns your other sounds down during calls",
                   fmt::format("When {} opens your mic as a call, the system {}. Game and music levels jump around "
                               "mid-stream.",
                               joined(apps, " or "), what),
                   "Let the system leave your other sounds alone during calls. Brannock remembers the old setting and "
                   "puts it back if you undo or uninstall.",
                   FixAction{"stackedFix", "Stop the system turning sounds down", {}, {}, {}, "ducking"}, false});
}

}  // namespace

// Each row holds key, name, process names, microphone names, feature, advice and the call app
// flag, in that order. Keys become part of detection ids, and some are compared by name in the
// rules, so changing one changes behaviour. The feature is placed in the middle of a sentence,
// while the advice must be full sentences because more text may follow it. The table is built on
// first use and shared by reference.
const std::vector<SuppressorApp>& SUPPRESSOR_APPS() {
    static const std::vector<SuppressorApp> rows = {
        {"krisp", "Krisp", {"krisp.exe"}, {"Krisp"}, "AI noise cancellation",
         "In Krisp, turn off noise cancellation for your microphone, or let Brannock record your real mic instead of "
         "\"Krisp Microphone\".",
         false},
        {"nvidiaBroadcast", "NVIDIA Broadcast", {"nvidia broadcast", "nvidia rtx voice", "rtx voice"},
         {"NVIDIA Broadcast", "NVIDIA RTX Voice"}, "noise removal",
         "In NVIDIA Broadcast › Microphone, turn off Noise removal and Room echo removal, or take it out of the path: "
         "pick your real mic in Brannock.",
         false},
        {"waveLink", "Elgato Wave Link", {"wavelink.exe", "wave link.exe"}, {"Wave Link"},
         "mic effects (noise suppression, noise gate)",
         "In Wave Link, open your mic's effects and turn off noise suppression and the noise gate.", false},
        {"sonar", "SteelSeries Sonar", {"steelseriessonar.exe", "steelseriesgg.exe"}, {"SteelSeries Sonar"},
         "ClearCast AI noise cancellation",
         "In SteelSeries GG › Sonar › Microphone, turn off ClearCast AI Noise Cancellation and Noise Reduction.", false},
        {"voicemod", "Voicemod", {"voicemod.exe", "voicemoddesktop.exe"}, {"Voicemod"}, "background noise reduction",
         "In Voicemod › Settings › Audio, turn off Background noise reduction.", false},
        {"razer", "Razer Synapse", {"razer synapse", "razersynapse.exe", "razerappengine.exe"}, {"Razer"},
         "Mic enhancer (ambient noise reduction)",
         "In Razer Synapse › your headset › Mic, turn off Ambient Noise Reduction and Vocal Clarity.", false},
        {"ghub", "Logitech G HUB", {"lghub.exe", "lghub_agent.exe"},
         {"Logitech", "Yeti", "Snowball", "Blue Sona", "PRO X", "Astro"}, "Blue VO!CE",
         "In Logitech G HUB › your mic, turn Blue VO!CE off (Logitech's own advice: only one noise suppressor should "
         "run).",
         false},
        {"voicemeeter", "VoiceMeeter", {"voicemeeter"}, {"VoiceMeeter", "Voicemeeter"}, "Denoiser and gate",
         "In VoiceMeeter, turn the Denoiser knob and the gate on your mic's strip to 0.", false},
        {"zoom", "Zoom", {"zoom.exe"}, {}, "background noise suppression",
         "In Zoom › Settings › Audio, set Background noise suppression to Low (or turn on Original sound for musicians) "
         "and turn off Automatically adjust microphone volume.",
         true},
        // The Linux client of Teams runs as "teams-for-linux".
        {"teams", "Microsoft Teams", {"ms-teams.exe", "teams.exe", "teams-for-linux"}, {}, "noise suppression",
         "In Teams › Settings › Devices, set Noise suppression to Off (or Low).", true},
    };
    return rows;
}

// Tells whether a device setting means the given endpoint. The reference may be a role word,
// empty, a full endpoint id or a bare device name.
bool stacked_device_matches(std::string_view reference, const std::optional<Endpoint>& endpoint,
                            const StackedInputs& in) {
    if (!endpoint) return false;
    std::optional<std::string> want;
    // Role words are first resolved to the current default's id; an empty reference means the
    // plain default. If that default is unknown, nothing matches.
    if (reference == "communications") want = in.defaultCommunicationsCaptureId;
    else if (reference == "default" || reference.empty()) want = in.defaultCaptureId;
    else want = std::string(reference);
    if (!want) return false;
    if (endpoint->id == *want) return true;
    // Linux endpoint ids carry the sound server's device name: "{0.0.1.00000000}.{name}".
    const std::string suffix = ".{" + *want + "}";
    // Only a literal reference may match by suffix, not an id that came from a default. For
    // example "mic0" matches "{0.0.1.00000000}.{mic0}", because that ends in ".{mic0}". The
    // leading dot and brace stop a match on just the tail of a longer name.
    return reference != "communications" && reference != "default" && !reference.empty() &&
           endpoint->id.ends_with(suffix);
}

void stacked_sort_detections(std::vector<Detection>& list) {
    // The sort is stable, so detections of equal severity keep the order in which the rules added
    // them.
    std::stable_sort(list.begin(), list.end(), [](const Detection& a, const Detection& b) {
        return headset::severity_rank(a.severity) < headset::severity_rank(b.severity);
    });
}

std::vector<Detection> stacked_build_detections(const StackedInputs& in) {
    const Derived d = derive(in);
    std::vector<Detection> out;
    for (const auto& c : in.chatApps) chat_app_rules(in, d, c, out);
    // Covers a Discord that records the virtual mic while no settings record was found. The test
    // for an empty list keeps it from doubling the suppression finding of chat_app_rules. The
    // switch was not seen, hence "likely".
    if (d.discordRecordsVirtualMic && in.chatApps.empty() && in.denoiseEnabled) {
        out.push_back({"discord-suppression-unknown", "Discord", "suppression", "medium", "likely",
                       "Discord may be cleaning your voice a second time",
                       "Discord is recording Brannock's mic, and its Krisp noise suppression is on unless you turned it "
                       "off. " + std::string(kTwoSuppressors),
                       "Check Discord › Voice & Video › Noise Suppression and set it to None. Brannock already does this.",
                       discord_action(), true});
    }
    obs_rules(in, d, out);
    suppressor_app_rules(in, out);
    endpoint_rules(in, d, out);
    ducking_rule(in, d, out);
    // Must follow all the rule groups, since an empty list is the only sign that none of them
    // fired.
    if (out.empty()) {
        out.push_back({"stackedOk", "Brannock", "ok", "ok", "confirmed", "No other noise suppression on your mic",
                       "Checked Discord, OBS, Krisp, NVIDIA Broadcast, Wave Link, Sonar, Voicemod, Razer, G HUB, "
                       "VoiceMeeter, Zoom, Teams and the system's own effects.",
                       "", std::nullopt, false});
    }
    stacked_sort_detections(out);
    return out;
}

// Lists the process names worth looking for: "krisp.exe" first, then the table's other rows, then
// the Discord and OBS names.
std::vector<std::string> stacked_candidate_exes() {
    std::vector<std::string> out{"krisp.exe"};
    for (const auto& row : SUPPRESSOR_APPS()) {
        // This row's only process name is already in the list from the start, so skipping it
        // avoids a repeat. A second name added to that row would have to be added at the top too.
        if (row.key == "krisp") continue;
        for (auto e : row.exes) out.emplace_back(e);
    }
    for (auto e : kDiscordExes) out.emplace_back(e);
    for (auto e : kObsExes) out.emplace_back(e);
    return out;
}

}  // namespace bnk::stacked

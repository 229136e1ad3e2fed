/*
 * Turns analysed headset entries into findings with texts, a severity and, where one helps, a fix
 * action. build_headset_findings walks the entries once, picks texts by the flags already set on
 * each entry, and sorts the result by severity at the end; the small helpers shape names, ids and
 * lists for it. No state is kept, so the same entries give the same findings. The action target
 * made here, "useOtherMic:" plus the headset key, is what headset_fix_apply later takes apart, so
 * both sides must agree on its form.
 */
#include "headset/advice.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace bnk::headset {

namespace {

constexpr std::string_view kLeAdviceOff =
    "The real fix is Bluetooth LE Audio (a recent BlueZ and PipeWire, and a headset that supports it), which carries "
    "stereo and the microphone at once.";
constexpr std::string_view kLeAdviceOn =
    "If your headset supports Bluetooth LE Audio, pick its LE Audio profile in the volume control (Configuration "
    "tab): LE Audio carries stereo and the microphone at once.";

// Compares the ranges directly instead of calling std::isalnum, so the locale plays no part and
// the negative char values of UTF-8 bytes are simply refused.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string in_quotes(std::string_view s) { return fmt::format("\"{}\"", s); }

}  // namespace

// Serves twice: as the fix text of a finding when no other microphone exists, and as the error
// headset_fix_apply returns in that case.
std::string classic_advice(bool le_audio_os) {
    return fmt::format(
        "Bluetooth Classic cannot do stereo sound and a microphone at the same time. Plug in any USB or PC "
        "microphone (Brannock cleans it up) and keep the headset for listening. {}",
        le_audio_os ? kLeAdviceOn : kLeAdviceOff);
}

// The loop stops before the last name, which the final format adds with "and": for A, B, C `head`
// becomes "A, B" and the result "A, B and C". The empty list must return first, because back()
// needs an element.
std::string join_names(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    if (names.size() == 1) return names.front();
    std::string head;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        if (i > 0) head += ", ";
        head += names[i];
    }
    return fmt::format("{} and {}", head, names.back());
}

// Returns a view into `name`, so the caller's text must outlive it. Taking the first "(" and the
// last ")" keeps inner brackets whole: "Mic (USB (2))" gives "USB (2)".
std::optional<std::string_view> bracketed_part(std::string_view name) {
    const auto open = name.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = name.rfind(')');
    // Refuses "()" and a last ")" that stands before the "(", as in "a) (b"; the length below
    // would otherwise wrap around.
    if (close == std::string_view::npos || close <= open + 1) return std::nullopt;
    return name.substr(open + 1, close - open - 1);
}

// Dropping braces, dashes and spaces leaves a plain id: key "{12-AB}" with prefix "le" gives
// "headset-le-12AB". The prefix keeps several findings of one headset apart.
std::string headset_finding_id(std::string_view key, std::string_view prefix) {
    std::string kept;
    for (char c : key)
        if (is_ascii_alnum(c)) kept.push_back(c);
    return fmt::format("headset-{}-{}", prefix, kept);
}

// `other_mic` decides only whether there is an action and what its label says; headset_fix_apply
// picks the microphone again when the fix runs. The key goes into the target unfiltered, unlike in
// the finding id, because it is compared with HeadsetEntry::key there.
std::optional<FixAction> use_other_mic_action(const std::optional<EndpointRef>& other_mic,
                                              const HeadsetEntry& headset) {
    if (!other_mic) return std::nullopt;
    FixAction a;
    a.kind = "headsetFix";
    a.label = fmt::format("Talk into {}", bracketed_part(other_mic->name).value_or(other_mic->name));
    a.target = "useOtherMic:" + headset.key;
    return a;
}

// One headset can give several findings, such as "callMode" together with "default". An LE Audio
// headset gives exactly one, and a classic headset without a microphone gives none.
std::vector<Finding> build_headset_findings(const std::vector<HeadsetEntry>& headsets,
                                            const std::optional<EndpointRef>& other_mic, bool le_audio_os,
                                            const std::optional<EndpointRef>& voice_endpoint) {
    const std::string classic = classic_advice(le_audio_os);
    // Falls back to a phrase without quotes, so the sentences it is put into read properly when no
    // voice endpoint is known.
    const std::string voice_mic = voice_endpoint ? in_quotes(voice_endpoint->name) : "Brannock's microphone";
    std::vector<Finding> out;
    for (auto& h : headsets) {
        // Handled first and left with `continue`, because the findings below describe the drop
        // from stereo to Hands-Free, which attribute_sessions rules out for LE Audio by keeping
        // callMode false.
        if (h.leAudio) {
            out.push_back({headset_finding_id(h.key, "le"), "ok", fmt::format("{} uses Bluetooth LE Audio", h.name),
                           "LE Audio carries stereo sound and the microphone at the same time, so opening the mic "
                           "does not turn your sound into a phone call.",
                           "", std::nullopt});
            continue;
        }
        if (!h.mic) continue;
        if (h.callMode) {
            // Call mode can be inferred from the output format alone, so the list of apps may be
            // empty here.
            const std::string who = h.callApps.empty() ? "An app" : join_names(h.callApps);
            // A rate of 16000 reads " (16 kHz)"; without a rate the text is empty and the sentence
            // closes up around it.
            const std::string rate = h.rate ? fmt::format(" ({} kHz)", *h.rate / 1000) : std::string();
            std::string fix = classic;
            if (other_mic) {
                // The app's own name is left out because the sentence already says what it
                // records. With one name left the text says "records", with two "record", and with
                // none it speaks of call apps in general. attribute_sessions has removed from
                // idleApps the names that have active sessions, so those don't appear twice.
                std::vector<std::string> recorders;
                for (auto* list : {&h.callApps, &h.idleApps})
                    for (auto& n : *list)
                        if (n != "Brannock") recorders.push_back(n);
                std::string rec;
                if (recorders.empty()) rec = "your call apps record";
                else rec = fmt::format("{} {}", join_names(recorders), recorders.size() == 1 ? "records" : "record");
                fix = fmt::format(
                    "Talk into \"{}\" and keep {} for listening: Brannock records \"{}\", and {} {} instead of the "
                    "headset, so the headset stays in stereo.",
                    other_mic->name, h.name, other_mic->name, rec, voice_mic);
            }
            out.push_back({headset_finding_id(h.key, "callMode"), "high",
                           fmt::format("{} is in call mode: mono, phone-quality sound", h.name),
                           fmt::format("{} opened the headset's microphone, so the system switched {} from stereo (A2DP) to "
                                       "Hands-Free: everything you hear is now mono and phone quality{}. Bluetooth "
                                       "Classic cannot carry stereo and a microphone at the same time; vendor mic "
                                       "effects (Blue VO!CE and the like) do not work over Bluetooth either.",
                                       who, h.name, rate),
                           std::move(fix), use_other_mic_action(other_mic, h)});
        } else if (h.engineUsesMic) {
            // Reached when the engine is set to this microphone but is not running: a running
            // engine would have set callMode. The text therefore speaks of what will happen at the
            // start.
            out.push_back({headset_finding_id(h.key, "engineMic"), "medium",
                           fmt::format("Brannock records {}'s microphone", h.name),
                           "As soon as the chain starts, the headset drops from stereo to Hands-Free (mono, phone "
                           "quality) for everything you hear.",
                           other_mic ? fmt::format("Pick \"{}\" as Brannock's input and keep the headset for listening.",
                                                   other_mic->name)
                                     : classic,
                           use_other_mic_action(other_mic, h)});
        }
        // Skipped in call mode, where the finding above already names the idle apps in its advice
        // if there is another microphone.
        if (!h.callMode && !h.idleApps.empty()) {
            out.push_back({headset_finding_id(h.key, "idleApps"), "medium",
                           fmt::format("{} {} set to record {}'s microphone", join_names(h.idleApps),
                                       h.idleApps.size() == 1 ? "is" : "are", h.name),
                           "The moment they open it (joining a call, pressing push to talk) the headset switches to "
                           "Hands-Free and your sound turns mono and phone-quality.",
                           other_mic ? fmt::format("Let them record {} instead (Brannock carries your other mic, "
                                                   "cleaned up).",
                                                   voice_mic)
                                     : classic,
                           use_other_mic_action(other_mic, h)});
        }
        if (h.defaultMic) {
            // Prefers the voice endpoint, then the other microphone, then general words, so the
            // advice names a real device whenever one is known.
            const std::string target = voice_endpoint ? in_quotes(voice_endpoint->name)
                                       : other_mic    ? in_quotes(other_mic->name)
                                                      : std::string("another microphone");
            out.push_back({headset_finding_id(h.key, "default"), "low",
                           fmt::format("{}'s microphone is the system default recording device", h.name),
                           "Apps that use \"Default\" open it, and the headset drops to call mode each time.",
                           fmt::format("In the volume control (Input Devices), make {} the default (its tick "
                                       "button). If you never talk through the headset, set its profile to A2DP "
                                       "(Configuration tab): it then always stays in stereo.",
                                       target),
                           FixAction{"headsetOpenRecording", "Open the volume control (Input Devices)", "capture",
                                     std::nullopt, std::nullopt, std::nullopt}});
        }
        // Repeats the negation of the conditions above, so a classic headset with a microphone
        // gets at least one finding and "ok" never stands beside a warning. A new warning above
        // needs its condition added here.
        if (!h.callMode && !h.engineUsesMic && h.idleApps.empty() && !h.defaultMic) {
            out.push_back({headset_finding_id(h.key, "ok"), "ok", fmt::format("{} stays in stereo", h.name),
                           "Nothing records its microphone, so it keeps full-quality stereo sound.", "",
                           std::nullopt});
        }
    }
    // A stable sort keeps findings of equal severity in headset order and, within a headset, in
    // the order they were added.
    if (out.size() >= 2)
        std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
            return severity_rank(a.severity) < severity_rank(b.severity);
        });
    return out;
}

}  // namespace bnk::headset

/*
 * Builds a headset report from a snapshot of endpoints, sessions and engine settings.
 * analyse_headsets first merges the Bluetooth endpoints into one entry per headset, then works out
 * who uses each microphone, and only then sorts, picks another microphone and asks for the
 * findings, since those read the finished flags. Text comparisons ignore the case of ASCII letters
 * only. The results copy what they need, while next_other_mic_candidate returns a pointer into the
 * caller's list.
 */
#include "headset/bt.hpp"

#include <algorithm>
#include <array>

#include "headset/advice.hpp"
#include "platform/audio.hpp"
#include "settings_files/text.hpp"

namespace bnk::headset {

namespace {

using platform::EndpointInfo;

// Bytes outside A to Z pass unchanged, so non-ASCII text in UTF-8 names has to match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}
bool starts_with_ci(std::string_view s, std::string_view p) { return s.size() >= p.size() && equals_ci(s.substr(0, p.size()), p); }
bool ends_with_ci(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && equals_ci(s.substr(s.size() - p.size()), p);
}
bool contains_ci(std::string_view s, std::string_view p) {
    if (p.size() > s.size()) return false;
    for (std::size_t i = 0; i + p.size() <= s.size(); ++i)
        if (equals_ci(s.substr(i, p.size()), p)) return true;
    return false;
}

// headset_base_name tries these in order, once each, so " LE Audio" must stand before " Audio":
// otherwise "X LE Audio" would end as "X LE". The leading space keeps a name that is just "Stereo"
// whole.
constexpr std::array<std::string_view, 6> kSuffixes{" Hands-Free AG Audio", " Hands-Free AG", " Hands-Free",
                                                    " Stereo",              " LE Audio",      " Audio"};
// Looked for anywhere in the endpoint name, so "cable" also rules out "CABLE Output". Covers the
// app's own endpoints too.
constexpr std::array<std::string_view, 10> kNotOtherMic{"brannock",  "cable",           "voicemeeter",     "virtual",
                                                        "krisp",     "nvidia broadcast", "steam streaming", "wave link",
                                                        "sonar",     "voicemod"};

enum class Kind { Stereo, HandsFree, LeAudio };

// The enumerator decides before the texts. LE Audio must be tested first, because its microphone
// would otherwise be taken for Hands-Free by the capture test; classic Bluetooth stereo carries no
// microphone, which is why capture means Hands-Free there.
Kind kind_of(const EndpointInfo& e) {
    if (starts_with_ci(e.enumerator, "BTHLE")) return Kind::LeAudio;
    if (starts_with_ci(e.enumerator, "BTHHFENUM")) return Kind::HandsFree;
    if (contains_ci(e.name, "hands-free") || contains_ci(e.adapter, "hands-free")) return Kind::HandsFree;
    if (e.flow == "capture") return Kind::HandsFree;
    return Kind::Stereo;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

void add_once(std::vector<std::string>& list, const std::string& s) {
    if (!contains(list, s)) list.push_back(s);
}

// Needs `h.mic` to be set, as it is read without a test; analyse_headsets checks that. The
// output's rate and channels must also be in place by then.
void attribute_sessions(HeadsetEntry& h, const HeadsetInputs& in) {
    for (auto& s : in.sessions) {
        // The app's own sessions are passed over; its use of the microphone is judged from the
        // engine's input setting below.
        if (s.endpointId != h.mic->id || platform::same_app(s.exe, "brannock")) continue;
        add_once(s.active ? h.callApps : h.idleApps, s.displayName);
        add_once(h.appExes, s.exe);
    }
    // An app with both an active and an idle session counts as active only.
    std::erase_if(h.idleApps, [&](const std::string& n) { return contains(h.callApps, n); });
    // The input setting may hold a name or an id, so both are compared.
    h.engineUsesMic = in.engineInputDevice && (*in.engineInputDevice == h.mic->name || *in.engineInputDevice == h.mic->id);
    h.defaultMic = (in.defaultCaptureId && *in.defaultCaptureId == h.mic->id) ||
                   (in.defaultCommsCaptureId && *in.defaultCommsCaptureId == h.mic->id);
    // These values come from the headset's output. 48000 with 2 channels is not a phone format;
    // 16000, or a single channel, is. A missing value proves nothing.
    const bool phone_format = (h.rate && *h.rate <= 16000) || (h.channels && *h.channels == 1);
    const bool recording_now = h.engineUsesMic && in.engineRunning;
    h.callMode = !h.leAudio && (phone_format || recording_now || !h.callApps.empty());
    if (recording_now && !contains(h.callApps, "Brannock")) h.callApps.insert(h.callApps.begin(), "Brannock");
}

// Prefers the engine's present input, then a USB device, then the first candidate, so a working
// choice is not replaced by another suggestion.
std::optional<EndpointRef> pick_other_mic(const HeadsetInputs& in) {
    std::vector<const EndpointInfo*> candidates;
    std::size_t pos = 0;
    while (auto* c = next_other_mic_candidate(in.endpoints, pos)) candidates.push_back(c);
    if (candidates.empty()) return std::nullopt;
    const EndpointInfo* chosen = nullptr;
    if (in.engineInputDevice)
        for (auto* c : candidates)
            if (c->name == *in.engineInputDevice || c->id == *in.engineInputDevice) {
                chosen = c;
                break;
            }
    if (!chosen)
        for (auto* c : candidates)
            if (equals_ci(c->enumerator, "usb")) {
                chosen = c;
                break;
            }
    if (!chosen) chosen = candidates.front();
    return EndpointRef{chosen->id, chosen->name};
}

}  // namespace

std::string headset_base_name(const EndpointInfo& e) {
    std::string base(settings::trim_unicode(e.adapter));
    if (base.empty()) base = std::string(bracketed_part(e.name).value_or(e.name));
    // `rest` only views `base`, so the return has to copy it out.
    std::string_view rest = base;
    for (auto suffix : kSuffixes)
        if (ends_with_ci(rest, suffix)) rest.remove_suffix(suffix.size());
    return std::string(settings::trim_unicode(rest));
}

const EndpointInfo* next_other_mic_candidate(const std::vector<EndpointInfo>& endpoints, std::size_t& pos) {
    while (pos < endpoints.size()) {
        // `pos` moves on before the tests, so the next call continues after the returned endpoint.
        // The pointer holds only while the vector is unchanged.
        const EndpointInfo& e = endpoints[pos++];
        if (e.flow != "capture" || platform::is_bluetooth_endpoint(e)) continue;
        if (std::any_of(kNotOtherMic.begin(), kNotOtherMic.end(),
                        [&](std::string_view f) { return contains_ci(e.name, f); }))
            continue;
        return &e;
    }
    return nullptr;
}

// "10.0.26100.1" loses two parts, then everything from the next dot, leaving 26100. Fewer than
// three parts give 0.
std::uint32_t system_build_of(const std::optional<std::string>& version) {
    if (!version) return 0;
    std::string_view v = *version;
    for (int i = 0; i < 2; ++i) {
        const auto dot = v.find('.');
        if (dot == std::string_view::npos) return 0;
        v.remove_prefix(dot + 1);
    }
    v = v.substr(0, v.find('.'));
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 0;
        // The limit is checked after each digit, so the 64-bit value cannot overflow however long
        // the text is.
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > 0xFFFFFFFFull) return 0;
    }
    return static_cast<std::uint32_t>(n);
}

HeadsetReport analyse_headsets(const HeadsetInputs& in) {
    HeadsetReport r;
    auto& entries = r.headsets;
    for (auto& e : in.endpoints) {
        if (!platform::is_bluetooth_endpoint(e)) continue;
        const Kind kind = kind_of(e);
        const bool capture = e.flow == "capture";
        std::string name = headset_base_name(e);
        // The container ties endpoints together even when their names differ. Without one the base
        // name has to do it, which works because the profile suffixes are gone.
        const std::string key = e.container ? *e.container : name;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const HeadsetEntry& h) { return h.key == key; });
        if (it == entries.end()) {
            entries.push_back(HeadsetEntry{.key = key, .name = name});
            // push_back may move the entries, so the iterator is taken again and `h` is not kept
            // beyond this round.
            it = std::prev(entries.end());
        }
        HeadsetEntry& h = *it;
        switch (kind) {
            case Kind::LeAudio:
                h.leAudio = true;
                if (capture) {
                    h.mic = EndpointRef{e.id, e.name};
                } else {
                    h.stereo = e.name;
                    h.rate = e.mix_rate;
                    h.channels = e.mix_channels;
                }
                break;
            case Kind::HandsFree:
                // The rate and channels of a Hands-Free output are not copied: its phone format
                // would make attribute_sessions report call mode even while the headset plays
                // stereo.
                if (capture) h.mic = EndpointRef{e.id, e.name};
                else h.handsFree = e.name;
                break;
            case Kind::Stereo:
                h.stereo = e.name;
                h.rate = e.mix_rate;
                h.channels = e.mix_channels;
                // The stereo endpoint's name replaces the one from whichever endpoint came first.
                // Moving it is fine, as `key` holds its own copy.
                h.name = std::move(name);
                break;
        }
    }
    // Waits for the whole first pass, because a headset's microphone and output can come in either
    // order.
    for (auto& h : entries)
        if (h.mic) attribute_sessions(h, in);
    if (entries.size() >= 2)
        std::stable_sort(entries.begin(), entries.end(),
                         [](const HeadsetEntry& a, const HeadsetEntry& b) { return a.name < b.name; });
    r.otherMic = pick_other_mic(in);
    r.leAudioOs = in.windowsBuild >= kLeAudioBuild;
    if (!entries.empty()) r.findings = build_headset_findings(entries, r.otherMic, r.leAudioOs, in.voiceEndpoint);
    return r;
}

}  // namespace bnk::headset

/*
 * Turns the present state of the audio devices, chains and settings into the setup page: four
 * device rows with a status and at most one fix each, three follow rows, and summary sentences.
 * audiosetup_run_checks gathers a plain AudioSetupInputs from the shared objects, derives the
 * state from it, then adds the notes and the error. Gathering does the locking and the device
 * calls, so deriving is mostly decisions over values already copied. The meter path runs beside
 * this: audiosetup_note_levels stores new levels and asks for another check only when a heard or
 * clipping flag changes. Both paths share s.meter under meter_m, and its published flags record
 * what was last reported.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/devices.hpp"
#include "audiosetup/mod.hpp"
#include "defaultmic/defaultmic.hpp"
#include "engine/engine.hpp"
#include "engine/output/cells.hpp"
#include "engine/output/control.hpp"
#include "engine/output/mod.hpp"
#include "engine/status.hpp"
#include "mixer/files.hpp"
#include "mixer/mod.hpp"
#include "platform/platform.hpp"
#include "settings/mod.hpp"

namespace bnk::audiosetup {

namespace {

struct FeatureText {
    std::string_view label;
    std::string_view what;
};
// Indexed by the same number as kListenFeatures, so entry f must describe kListenFeatures[f]: 0 is
// monitoring, 1 the speakers chain, 2 the mixer. Adding or moving a feature means changing both
// arrays, the loops that count to 3 and the choice of device in the follow rows together.
constexpr FeatureText kFeatureTexts[3] = {
    {"Hearing yourself, previews and the soundboard",
     "Hear myself, the reverb while you sing, the looper, the soundboard on your side, and every \"play it back\"."},
    {"Music, karaoke and Brannock Speakers",
     "The speakers chain: the song you sing along to, karaoke, sound modes, and apps playing into Brannock Speakers."},
    {"The Mixer's master volume", "Which device the Mixer page's master volume slider turns up and down."},
};


// Two tests because the product name can stand at the front or in the parenthesis: "Brannock Mic"
// passes the first, "Line (Brannock Virtual Audio)" the second. The space in the prefix matters,
// as "Brannocks" must not match.
bool own_driver_name(std::string_view name) {
    return name.starts_with("Brannock ") || name.find("(Brannock Virtual Audio)") != std::string_view::npos;
}

std::string before_paren(std::string_view name) { return std::string(platform::split_endpoint_label(name).first); }

DeviceRef ref_of(const platform::DeviceEntry& d) { return {d.id, d.name, platform::virtual_device_display_name(d.name)}; }

}  // namespace

// The index goes straight into the array, so it must be 0, 1 or 2. The view returned points at a
// literal and stays valid for the life of the program.
std::string_view listen_feature_label(std::size_t feature) { return kFeatureTexts[feature].label; }

// Each source is optional: one that is absent or fails leaves its fields at their defaults and the
// rest is still gathered. The engine lock is released at the end of its block, before the mixer,
// the meter or the remaining device calls are reached.
AudioSetupInputs audiosetup_gather_inputs(AudioSetupShared& s) {
    AudioSetupInputs in;
    auto& audio = s.platform->audio();
    // A failed enumeration leaves the list empty, which audiosetup_derive_state treats the same as
    // nothing being plugged in.
    if (auto list = platform::enumerate_audio_devices(audio)) in.devices = std::move(*list);
    in.outputKinds = platform::list_output_kinds(audio);
    if (s.settings) {
        // One snapshot for all the settings read here, so a change made meanwhile cannot mix old
        // and new values.
        const settings::Settings st = s.settings->snapshot();
        in.listenOverrides = st.listenOverrides;
        if (st.listenDevice) in.listenDevice = platform::RememberedDevice{st.listenDevice->id, st.listenDevice->name};
        in.listenAlsoDefault = st.listenAlsoDefault;
        in.speakersMode = st.speakersMode;
        in.speakersMakeDefault = st.speakersMakeDefault;
    }
    if (s.engine) {
        in.micChainRunning = engine::engine_status_running(*s.engine);
        std::lock_guard g(s.engine->lock);
        in.inputDevice = s.engine->core.params.inputDevice;
        in.monitorDevice = s.engine->core.params.monitorDevice;
    }
    if (s.speakers) {
        in.speakersRunning = engine::output::output_status_snapshot(*s.speakers).running;
        const auto p = engine::output::output_params_snapshot(*s.speakers);
        in.speakersSource = p.sourceDevice;
        in.speakersOutput = p.outputDevice;
    }
    // The locked pointer keeps the mixer alive while it is read. With no mixer, or one that is not
    // running, the output comes from the saved configuration instead, so the follow row can still
    // name a device.
    if (auto mx = s.mixer.lock(); mx && mx->running()) {
        in.mixerOutput = mx->published().output;
    } else if (auto paths = mixer::mixer_config_paths()) {
        in.mixerOutput = mixer::lenient_load_output_pins(paths->mixer_config).output;
    }
    // Held to the end of the function, so the levels, the three heard flags and the published copy
    // describe one moment. audiosetup_note_levels waits for the same lock, and cannot change a
    // time between the reading of the flags and their publishing.
    std::lock_guard meter(s.meter_m);
    if (auto en = audio.create_enumerator()) in.defaultOutputId = platform::default_endpoint_id(**en, platform::Role::Console);
    if (auto st = defaultmic::default_mic_status(audio)) in.virtualMicIsDefault = st->isBrannock;
    if (auto names = list_audio_endpoints(audio)) in.endpointNames = std::move(*names);
    in.nameStore = lenient_load_device_names();
    in.levels = {s.meter.mic_level, s.meter.bnk_mic_level};
    // Read under the lock and used for all three flags, so they are judged against the same
    // instant.
    const auto now = s.platform->clock().steady_now();
    in.micHeard = heard_recently(s.meter.mic_heard_at, now);
    in.virtualMicHeard = heard_recently(s.meter.bnk_mic_heard_at, now);
    in.micClipping = heard_recently(s.meter.mic_clipped_at, now);
    // Records what this check is about to report. Without it the next audiosetup_note_levels would
    // compare with older flags and ask for a recheck of a change already seen here.
    s.meter.published = {in.micHeard, in.virtualMicHeard, in.micClipping};
    return in;
}

// Its own code reads only the inputs and the safe-mode flag, takes no lock and changes no device.
// Notes and error stay unset, for audiosetup_run_checks to fill in. Facts used by more than one
// row are worked out once at the top, so the rows, the summary and the plain fields cannot
// disagree.
AudioSetupState audiosetup_derive_state(const AudioSetupInputs& in) {
    AudioSetupState st;
    // Loaded once, so both virtual endpoints are looked up under the same mode even if the flag
    // changes during the call.
    const bool safe = engine::output::anticheat_safe_mode_active.load();
    const std::string mic_name = in.inputDevice.value_or("");
    // Listed and ready differ: a name found among the devices that is_real_microphone rejects is
    // listed but not ready. The row then asks for a microphone to be picked, where a name not
    // found at all is reported as not plugged in.
    const bool mic_listed = in.inputDevice && std::any_of(in.devices.begin(), in.devices.end(),
                                                          [&](const platform::DeviceEntry& d) { return d.name == *in.inputDevice; });
    const bool mic_ready = mic_listed && platform::is_real_microphone(*in.inputDevice);
    const auto listen_entry = in.listenDevice ? platform::find_output_device_by_name(in.listenDevice, in.devices) : std::nullopt;
    // Holds feature indexes in ascending order whatever the order of the settings. A feature
    // listed twice counts once and an unknown name is ignored, since the loop goes over the
    // features and not over the settings.
    std::vector<std::size_t> overridden;
    for (std::size_t f = 0; f < 3; ++f)
        if (std::find(in.listenOverrides.begin(), in.listenOverrides.end(), kListenFeatures[f]) != in.listenOverrides.end())
            overridden.push_back(f);
    st.outputs = platform::list_output_choices(in.devices, in.outputKinds);
    // Points into st.outputs, so that list must not be changed while use_first can still be
    // called.
    const platform::SetupDevice* first_output = st.outputs.empty() ? nullptr : &st.outputs.front();
    const auto vmic = platform::find_virtual_mic_endpoint(in.devices, safe);
    const bool vmic_named = vmic && platform::carries_product_name(in.endpointNames, *vmic);
    const auto vspk = platform::find_virtual_speakers_endpoint(in.devices, safe);
    const bool vspk_named = vspk && platform::carries_product_name(in.endpointNames, *vspk);
    // Compared by id, while turned_on compares names because the chain's source is kept as a
    // device name. A chain running from some other source counts as running but not as turned on.
    const bool vspk_default = vspk && in.defaultOutputId && *in.defaultOutputId == vspk->id;
    // On means what you hear: the speakers chain runs from Brannock Speakers. The switch,
    // the check, the row and the summary all read this one fact.
    const bool turned_on = vspk && in.speakersRunning && in.speakersSource && *in.speakersSource == vspk->name;

    auto row = [](std::string_view title, std::string_view what) {
        SetupRow r;
        r.title = title;
        r.what = what;
        return r;
    };
    // Sets all three result fields together. Leaving out the fix clears it, so a row never keeps a
    // button from another outcome.
    auto outcome = [](SetupRow& r, std::string status, std::string detail, std::optional<SetupFix> fix = std::nullopt) {
        r.status = std::move(status);
        r.detail = std::move(detail);
        r.fix = std::move(fix);
    };

    // Your microphone.
    st.mic = row("Your microphone", "What you sing into.");
    // Hearing a voice that clips is no tick: it distorts before the chain can help. The
    // detail says what to turn down, as the phone shows it with no meter beside it.
    const bool clipping = in.micHeard && in.micClipping;
    // The third label changes with its result. A voice heard while clipping gives "We can hear
    // you, but it clips" with the check failed, and silence gives "We can hear you", also failed.
    st.mic.checks = {{"A microphone is picked and plugged in", mic_ready},
                     {"The mic chain is on", in.micChainRunning},
                     {clipping ? "We can hear you, but it clips" : "We can hear you", in.micHeard && !clipping}};
    // Order decides here: clipping is tested before plain hearing, because a clipping voice is
    // also a heard one and would otherwise get "ok". The branches that need a running chain come
    // before the one that offers to start it, so that last one is reached only when the chain is
    // off.
    if (mic_ready && in.micChainRunning && clipping)
        outcome(st.mic, "warn", fmt::format("You sing into {}. It clips: turn down the mic's own gain (Mic page, or the microphone's knob) or its input level in the sound settings.", mic_name));
    else if (mic_ready && in.micChainRunning && in.micHeard)
        outcome(st.mic, "ok", fmt::format("You sing into {}.", mic_name));
    else if (mic_ready && in.micChainRunning)
        outcome(st.mic, "warn", fmt::format("You sing into {}. Say something: the bar should move.", mic_name));
    else if (mic_ready)
        outcome(st.mic, "warn", fmt::format("You sing into {}, but the mic chain is off.", mic_name),
                SetupFix{"startMic", "Start the mic chain"});
    else if (!in.inputDevice || mic_listed)
        outcome(st.mic, "bad", "No microphone is picked yet.", SetupFix{"pickMic", "Pick my microphone"});
    else
        outcome(st.mic, "bad", fmt::format("\"{}\" is not plugged in.", mic_name), SetupFix{"pickMic", "Pick my microphone"});

    // Your headphones.
    st.headphones = row("Your headphones", "Where you hear everything: your voice, the music, previews and tests.");
    // The third check looks only at the overrides, not at the devices the chains are really using;
    // the follow rows show those.
    st.headphones.checks = {{"Headphones are picked", in.listenDevice.has_value()},
                            {"They are plugged in", listen_entry.has_value()},
                            {"Every Brannock sound plays here", overridden.empty()}};
    // Added only when the user asked for the headphones to be the system default too; otherwise
    // another default output is no failed check.
    if (in.listenAlsoDefault)
        st.headphones.checks.push_back({"They are the system default output",
                                        listen_entry && in.defaultOutputId && *in.defaultOutputId == listen_entry->id});
    // The text arrives as a parameter, so fmt::runtime is needed and the placeholder is checked
    // only when this runs: a malformed text throws. With no output to offer there is no fix, and
    // the row shows its message without a button.
    auto use_first = [&](std::string_view fmt_text) -> std::optional<SetupFix> {
        if (!first_output) return std::nullopt;
        return SetupFix{"pickHeadphones", fmt::format(fmt::runtime(fmt_text), first_output->label)};
    };
    // The first branch takes the case of no remembered device, and the middle ones all need a
    // listen_entry. The last branch is therefore left with a device that is remembered but not
    // found, which is why it can read in.listenDevice without a test.
    if (!in.listenDevice) {
        outcome(st.headphones, "bad", "No headphones are picked, so Brannock guesses where to play.", use_first("Use {}"));
    } else if (listen_entry && !overridden.empty()) {
        std::string except;
        // Joins the labels with a separator between them and none in front. Overrides 0 and 2 give
        // "Hearing yourself, previews and the soundboard; The Mixer's master volume".
        for (auto f : overridden) except += (except.empty() ? "" : "; ") + std::string(kFeatureTexts[f].label);
        outcome(st.headphones, "warn",
                fmt::format("You hear Brannock in {}, except: {}.", platform::virtual_device_display_name(listen_entry->name), except),
                SetupFix{"followAll", "Play everything in my headphones"});
    } else if (listen_entry && in.listenAlsoDefault && !(in.defaultOutputId && *in.defaultOutputId == listen_entry->id)) {
        // A row never shows a tick over one of its own failed checks.
        outcome(st.headphones, "warn",
                fmt::format("You hear everything in {}, but they are not the system default output.",
                            platform::virtual_device_display_name(listen_entry->name)),
                SetupFix{"headphonesDefault", "Make them the system default output"});
    } else if (listen_entry) {
        outcome(st.headphones, "ok", fmt::format("You hear everything in {}.", platform::virtual_device_display_name(listen_entry->name)));
    } else {
        outcome(st.headphones, "bad",
                fmt::format("\"{}\" is not plugged in.", platform::virtual_device_display_name(in.listenDevice->name)),
                use_first("Use {} for now"));
    }

    // Brannock Mic.
    st.bnkMic = row("Brannock Mic", "Pick this in Discord, OBS, Zoom: it's your voice after Brannock.");
    // The second check needs both a running chain and a recent voice, so a voice heard within the
    // window does not pass it once the chain is stopped. The last one is optional: failing it
    // leaves the row at "ok" with an offer.
    st.bnkMic.checks = {{"Installed", vmic.has_value()},
                        {"The mic chain is sending your voice into it", in.micChainRunning && in.virtualMicHeard},
                        {"The system calls it \"Brannock Mic\"", vmic_named},
                        {"System default microphone (optional)", in.virtualMicIsDefault}};
    // Brannock makes its own devices on the sound server when it starts: nothing to install.
    if (!vmic)
        outcome(st.bnkMic, "bad",
                "Brannock Mic is missing from the sound server, so other apps cannot hear Brannock. Brannock adds it "
                "when it starts: start Brannock again.",
                SetupFix{"installCable", "Get the free cable"});
    else if (!in.micChainRunning)
        outcome(st.bnkMic, "warn", "It's there, but the mic chain is off, so it's silent.",
                SetupFix{"startMic", "Start the mic chain"});
    else if (!vmic_named)
        outcome(st.bnkMic, "warn", fmt::format("It works. The system still calls it \"{}\".", before_paren(vmic->name)),
                SetupFix{"nameDevices", "Name it \"Brannock Mic\" on the system"});
    else if (!in.virtualMicHeard)
        outcome(st.bnkMic, "warn", "The mic chain is on, but no voice has reached it in the last seconds. Say something: "
                                   "the bar should move.");
    else if (!in.virtualMicIsDefault)
        outcome(st.bnkMic, "ok", "It's sending your voice. Pick \"Brannock Mic\" in Discord, OBS or Zoom.",
                SetupFix{"makeMicDefault", "Also make it the system default mic"});
    else
        outcome(st.bnkMic, "ok", "It's sending your voice, and it's the system default mic.");

    // Brannock Speakers.
    st.bnkSpeakers = row("Brannock Speakers", "Apps play into this; you hear it in your headphones.");
    // The first three checks decide whether the row can be "ok". The default-output check counts
    // against it only when speakersMakeDefault is set.
    st.bnkSpeakers.checks = {{"Installed", vspk.has_value()},
                             {"The system calls it \"Brannock Speakers\"", vspk_named},
                             {"Turned on (you hear it in your headphones)", turned_on},
                             {"System default output (optional)", vspk_default}};
    // Shared by two outcomes. With speakersMakeDefault off, another default output is the user's
    // choice, so the row is "ok" and this is an offer; with it on, the same situation is a "warn"
    // and this is the repair.
    const SetupFix make_default{"speakersDefault", "Make it the system default output"};
    if (!vspk)
        outcome(st.bnkSpeakers, "warn",
                "Missing from the sound server. You need it to sing along with Spotify or YouTube, or to hear apps "
                "through Brannock. Brannock adds it when it starts: start Brannock again.",
                SetupFix{"installSpeakers", "Get the free second cable"});
    else if (!vspk_named)
        outcome(st.bnkSpeakers, "warn", "Installed. The system still calls it \"CABLE-A Input\".",
                SetupFix{"nameDevices", "Name it \"Brannock Speakers\" on the system"});
    else if (!turned_on)
        outcome(st.bnkSpeakers, "warn", "Installed but off: apps playing into it are silent.",
                SetupFix{"speakersOn", "Turn it on"});
    else if (!in.speakersMakeDefault)
        outcome(st.bnkSpeakers, "ok", "On: apps playing into it come out in your headphones.", make_default);
    else if (!vspk_default)
        outcome(st.bnkSpeakers, "warn", "On, but the system's default output is something else right now.", make_default);
    else
        outcome(st.bnkSpeakers, "ok", "On, and the system default: every app plays through Brannock into your headphones.");

    // Follow rows.
    for (std::size_t f = 0; f < 3; ++f) {
        FollowRow r;
        r.feature = kListenFeatures[f];
        r.label = kFeatureTexts[f].label;
        r.what = kFeatureTexts[f].what;
        // Says what the settings ask for, while the device below is what the chain or mixer is set
        // to. The two are independent and may differ for a while after a setting changes.
        r.follows = std::find(overridden.begin(), overridden.end(), f) == overridden.end();
        if (f == 0) r.device = in.monitorDevice;
        else if (f == 1) r.device = in.speakersOutput;
        else if (in.mixerOutput) {
            // The mixer keeps an endpoint id where the other two features keep a name, so it is
            // looked up first. An id not in the list, such as that of an unplugged device, is
            // shown as it stands rather than leaving the row empty.
            auto it = std::find_if(in.devices.begin(), in.devices.end(), [&](const platform::DeviceEntry& d) { return d.id == *in.mixerOutput; });
            r.device = it != in.devices.end() ? it->name : *in.mixerOutput;
        }
        if (r.device) r.deviceLabel = platform::virtual_device_display_name(*r.device);
        st.follow.push_back(std::move(r));
    }

    // Summary.
    st.summary.push_back(mic_ready ? fmt::format("You sing into {}{}.", mic_name, in.micChainRunning ? "" : " (the mic chain is off)")
                                   : "No microphone is picked.");
    st.summary.push_back(listen_entry ? fmt::format("You hear Brannock in {}.", platform::virtual_device_display_name(listen_entry->name))
                                      : "No headphones are picked.");
    if (vmic)
        st.summary.push_back(fmt::format(
            "Discord, OBS and Zoom hear you on Brannock Mic{}{}.",
            vmic_named ? std::string() : fmt::format(" (the system still calls it \"{}\")", before_paren(vmic->name)),
            in.virtualMicIsDefault ? ", the system default mic" : ""));
    else
        st.summary.push_back("Brannock Mic is not installed.");
    // Every path through the summary adds one sentence per subject, so it always holds four:
    // microphone, headphones, Brannock Mic, Brannock Speakers.
    if (vspk) {
        if (turned_on)
            st.summary.push_back(fmt::format("Apps playing into Brannock Speakers come out in your headphones{}.",
                                             vspk_default ? "; it's the system default output" : ""));
        else
            st.summary.push_back("Brannock Speakers is installed but off.");
    } else {
        st.summary.push_back("Brannock Speakers is not installed.");
    }

    // The other fields.
    st.mics = platform::list_mic_choices(in.devices);
    st.micDevice = in.inputDevice;
    st.micChainRunning = in.micChainRunning;
    st.alsoDefault = in.listenAlsoDefault;
    if (in.listenDevice) {
        ListenStatus l;
        // The listed device wins over the remembered one. Since it is found through
        // find_output_device_by_name, its present id can differ from the saved id, and the
        // remembered values serve only while it is absent.
        l.id = listen_entry ? listen_entry->id : in.listenDevice->id;
        l.name = listen_entry ? listen_entry->name : in.listenDevice->name;
        l.label = platform::virtual_device_display_name(in.listenDevice->name);
        l.present = listen_entry.has_value();
        st.listen = std::move(l);
    }
    if (in.defaultOutputId) {
        // Stays empty when the default endpoint is not in the gathered list, for example after the
        // enumeration failed.
        auto it = std::find_if(in.devices.begin(), in.devices.end(), [&](const platform::DeviceEntry& d) { return d.id == *in.defaultOutputId; });
        if (it != in.devices.end()) st.windowsDefaultOutput = ref_of(*it);
    }
    st.bnkMicStatus.exists = vmic.has_value();
    if (vmic) {
        st.bnkMicStatus.via = own_driver_name(vmic->name) ? "driver" : "vbcable";
        st.bnkMicStatus.device = ref_of(*vmic);
    }
    st.bnkMicStatus.named = vmic_named;
    st.bnkMicStatus.isDefault = in.virtualMicIsDefault;
    st.speakers.installed = vspk.has_value();
    if (vspk) {
        st.speakers.via = own_driver_name(vspk->name) ? "driver" : "vbcable";
        st.speakers.device = ref_of(*vspk);
    }
    st.speakers.named = vspk_named;
    st.speakers.on = turned_on;
    st.speakers.running = in.speakersRunning;
    st.speakers.isDefault = vspk_default;
    st.speakers.makeDefault = in.speakersMakeDefault;
    st.names.pending = platform::plan_cable_renames(in.endpointNames);
    // Only entries marked as named are passed on, so canRestore is true exactly when there is a
    // name to put back.
    for (const auto& o : in.nameStore.originals)
        if (o.named) st.names.named.push_back({o.id, o.original, o.ours});
    st.names.canRestore = !st.names.named.empty();
    // A dismissed notice stays quiet: the flag is tested first, and the comparison with the
    // present endpoint names is then skipped.
    st.names.resetByUpdate =
        !in.nameStore.resetDismissed && !list_reset_device_names(in.nameStore.originals, in.endpointNames).empty();
    st.names.driver = std::any_of(in.devices.begin(), in.devices.end(), [](const platform::DeviceEntry& d) { return own_driver_name(d.name); });
    st.levels = in.levels;
    // Clipping here is the combined value, heard and clipped, as in the microphone row. The flags
    // published by the gathering step hold the raw clipping value.
    st.heard = {in.micHeard, in.virtualMicHeard, clipping};
    st.vbCableUrl = std::string(kVbCableUrl);
    return st;
}

// No time means never heard. A time later than now counts as recent: audiosetup_note_levels reads
// its clock before taking the lock, so another caller may have stored a newer time by then. The
// age is cut to whole seconds before the comparison, so 3.9 s becomes 3 and still counts, while
// 4.0 s does not.
bool heard_recently(const std::optional<platform::SteadyTime>& at, platform::SteadyTime now) {
    if (!at) return false;
    if (*at > now) return true;
    return std::chrono::duration_cast<std::chrono::seconds>(now - *at).count() < 4;
}

// An empty level means no new reading: the old level and its times are kept. The flags are worked
// out again even when both are empty, so such a call can still notice that a voice has run out of
// its window. Returns the levels as kept, which may include one from an earlier call.
SetupLevels audiosetup_note_levels(AudioSetupShared& s, std::optional<float> mic, std::optional<float> bnk_mic) {
    const auto now = s.platform->clock().steady_now();
    bool flipped = false;
    SetupLevels kept;
    {
        std::lock_guard g(s.meter_m);
        auto& m = s.meter;
        if (mic) {
            m.mic_level = mic;
            // The hearing threshold is exclusive and the clipping one inclusive: a level exactly
            // at kHeardDb is not a voice, one exactly at kClipDb is a clip. Only times are stored,
            // so the flags fall back by themselves as the times age.
            if (*mic > kHeardDb) m.mic_heard_at = now;
            if (*mic >= kClipDb) m.mic_clipped_at = now;
        }
        if (bnk_mic) {
            m.bnk_mic_level = bnk_mic;
            if (*bnk_mic > kHeardDb) m.bnk_mic_heard_at = now;
        }
        const SetupHeard heard{heard_recently(m.mic_heard_at, now), heard_recently(m.bnk_mic_heard_at, now),
                               heard_recently(m.mic_clipped_at, now)};
        // Compared with the last published flags and not with the last levels, so a steady voice
        // updates its time on every call without causing a recheck. Only the change from silent to
        // heard, or back, does.
        flipped = heard.mic != m.published.mic || heard.bnkMic != m.published.bnkMic ||
                  heard.micClipping != m.published.micClipping;
        m.published = heard;
        kept = {m.mic_level, m.bnk_mic_level};
    }
    if (flipped) {
        {
            // The flag is set under wake_m so that a waiter testing it under that lock cannot miss
            // the wake-up between its test and its sleep. meter_m is already released here, so
            // this function never holds both locks.
            std::lock_guard g(s.wake_m);
            s.recheck.store(true);
        }
        s.wake_cv.notify_all();
    }
    return kept;
}

// Notes and error are kept outside the inputs and fetched in one call after the state is derived,
// so they are as recent as the result they are shown with.
AudioSetupState audiosetup_run_checks(AudioSetupShared& s) {
    AudioSetupState st = audiosetup_derive_state(audiosetup_gather_inputs(s));
    auto [notes, error] = s.notes_and_error();
    st.notes = std::move(notes);
    st.error = std::move(error);
    return st;
}

}  // namespace bnk::audiosetup

/*
 * Carries out the changes the audio set-up page asks for. audiosetup_pick_by_name and
 * audiosetup_run_fix match a path or action name to a step, and the step's status goes on to
 * emit_audiosetup_state. Most steps save the setting first and then call
 * audiosetup_describe_outputs, which reads the saved headphones and gives them to the features not
 * listed in listenOverrides; the save therefore has to come before the call. A feature is an index
 * from 0 to 2 (monitor, speakers, mixer) used for kListenFeatures, kVerbEnding and the engine's
 * output role alike, so those orders must stay in step.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "json/excerpt.hpp"
#include "platform/devices.hpp"
#include "audiosetup/mod.hpp"
#include "audiosetup/speakers.hpp"
#include "log/log.hpp"
#include "defaultmic/defaultmic.hpp"
#include "engine/engine.hpp"
#include "engine/output/cells.hpp"
#include "engine/output/control.hpp"
#include "engine/output/mod.hpp"
#include "engine/output/set_path.hpp"
#include "engine/status.hpp"
#include "mixer/files.hpp"
#include "mixer/mod.hpp"
#include "platform/platform.hpp"
#include "settings/mod.hpp"

namespace bnk::audiosetup {

namespace {

// Verb endings by feature index: the first two labels take "play" and the third takes "plays".
constexpr std::string_view kVerbEnding[3] = {"", "", "s"};

// Without a settings store this reports success and `fn` is not run, so success alone does not
// prove that something was saved.
Status change(AudioSetupShared& s, const std::function<void(settings::Settings&)>& fn) {
    if (!s.settings) return {};
    return settings::change_settings(*s.settings, fn);
}

// A copy taken now: later changes do not show in it, which is why callers take a new one after
// saving. Without a store it holds the default settings.
settings::Settings settings_copy(AudioSetupShared& s) { return s.settings ? s.settings->snapshot() : settings::Settings{}; }

bool speakers_chain_running(AudioSetupShared& s) {
    return s.speakers && engine::output::output_status_snapshot(*s.speakers).running;
}

Result<std::vector<platform::DeviceEntry>> devices_of(AudioSetupShared& s) { return platform::enumerate_audio_devices(s.platform->audio()); }

// The render entry whose id or name is the text (first in list order).
const platform::DeviceEntry* find_render(const std::vector<platform::DeviceEntry>& list, std::string_view text) {
    // Compares the exact text. The pointer refers into the caller's list, which must outlive its
    // use.
    for (const auto& d : list)
        if (d.direction == "render" && (d.id == text || d.name == text)) return &d;
    return nullptr;
}

// Gives feature `f` the device. The index is cast straight to the engine's role, so it must be
// below 3 and in the role order. `changed` may be null and is written on success alone.
Status give_feature(AudioSetupShared& s, std::size_t f, const platform::DeviceEntry& d, bool* changed) {
    if (!s.engine) return fail(std::string(kNotRunning));
    auto r = engine::set_output_role_device(*s.engine, static_cast<engine::OutputRole>(f), engine::RoleDevice{d.id, d.name});
    if (!r) return fail(r.error());
    if (changed) *changed = *r;
    return {};
}

std::string_view drop_duplicate_digits(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // The digits go only when "- " follows them. "2- Headset" stops at i = 1 and gives "Headset";
    // "5.1 Out" also stops at 1, but ".1" follows, so it stays whole.
    if (i > 0 && s.substr(i).starts_with("- ")) return s.substr(i + 2);
    return s;
}

}  // namespace

// Tells whether a text means the remembered device. A direct match settles it; otherwise the
// device found in the list decides, by id or name. If none is found, names are compared without
// their leading number, so "3- Headset" matches a remembered "2- Headset".
bool identity_matches_name(std::string_view text, const platform::RememberedDevice& remembered,
                           const std::vector<platform::DeviceEntry>& devices) {
    if (text == remembered.id || text == remembered.name) return true;
    if (auto found = platform::find_output_device_by_name(remembered, devices)) return text == found->id || text == found->name;
    return drop_duplicate_digits(text) == drop_duplicate_digits(remembered.name);
}

// Does the routing as well as the describing: it hands the saved headphones to the features and
// returns one sentence for each that changed. The result is empty when no headphones are saved,
// when they are not found or when nothing changed.
std::vector<std::string> audiosetup_describe_outputs(AudioSetupShared& s) {
    const settings::Settings st = settings_copy(s);
    if (!st.listenDevice) return {};
    auto list = devices_of(s);
    const std::vector<platform::DeviceEntry> devices = list ? std::move(*list) : std::vector<platform::DeviceEntry>{};
    auto found = platform::find_output_device_by_name(platform::RememberedDevice{st.listenDevice->id, st.listenDevice->name}, devices);
    if (!found) return {};
    std::vector<std::string> lines;
    for (std::size_t f = 0; f < 3; ++f) {
        // A feature listed in the overrides has its own choice and is passed over.
        if (std::find(st.listenOverrides.begin(), st.listenOverrides.end(), kListenFeatures[f]) != st.listenOverrides.end())
            continue;
        bool changed = false;
        // A refusal is logged and the loop goes on, so one feature that cannot be set does not
        // keep the others from the headphones.
        if (auto r = give_feature(s, f, *found, &changed); !r) {
            log::warn(kAudioSetupLog, "audio setup: {}: {}", kListenFeatures[f], r.error());
            continue;
        }
        if (changed)
            lines.push_back(fmt::format("{} now play{} in \"{}\".", listen_feature_label(f), kVerbEnding[f],
                                        platform::virtual_device_display_name(found->name)));
    }
    return lines;
}

// Turns sidetone off when the chosen output is, or may be, a loudspeaker, and leaves a note saying
// so. A kind of "speakers" counts in both modes. A kind that is neither "speakers" nor
// "headphones" counts when unless_headphones is true and is ignored when it is false.
void keep_voice_off_speakers(AudioSetupShared& s, const platform::DeviceEntry& phones, const std::vector<platform::OutputKind>& kinds,
                             bool unless_headphones) {
    const std::string_view kind = platform::output_kind_of(kinds, phones.id);
    // An output the system does not describe may be speakers as well: a choice made for
    // the user does not risk it.
    const bool speakers = kind == "speakers" || (unless_headphones && kind != "headphones");
    if (!s.engine || !speakers) return;
    const settings::Settings st = settings_copy(s);
    // Feature 0 is the user's own voice. If it has its own device, the headphones choice does not
    // affect where the voice plays.
    if (std::find(st.listenOverrides.begin(), st.listenOverrides.end(), kListenFeatures[0]) != st.listenOverrides.end())
        return;
    // Already off means no change and no note, so repeated picks do not repeat the message.
    if (engine::engine_params_snapshot(*s.engine).sidetone.mode == "off") return;
    if (auto r = engine::set_engine_param(*s.engine, "sidetone.mode", nlohmann::json("off"), false); !r) {
        log::warn(kAudioSetupLog, "audio setup: could not turn hearing yourself off: {}", r.error());
        return;
    }
    const std::string label = platform::virtual_device_display_name(phones.name);
    // The first text states that the output is a speaker. The second is for an output of unknown
    // kind, reached through unless_headphones, and says "if" instead.
    s.push_note(kind == "speakers"
                    ? fmt::format("Hearing yourself is off: \"{}\" is a speaker, and your voice would come back through "
                                  "the microphone. Turn it on under Chain › Hear myself when you wear headphones.",
                                  label)
                    : fmt::format("Hearing yourself is off: no headphones or headset is plugged in, and if \"{}\" is a "
                                  "speaker your voice would come back through the microphone. Turn it on under Chain › "
                                  "Hear myself when you wear headphones.",
                                  label));
}

// The returned status covers the save alone; a feature that refuses the device is logged inside
// audiosetup_describe_outputs.
Status audiosetup_set_listen_device(AudioSetupShared& s, const std::string& id, const std::string& name) {
    if (auto r = change(s, [&](settings::Settings& x) { x.listenDevice = settings::ListenDevice{id, name}; }); !r) return r;
    audiosetup_describe_outputs(s);
    return {};
}

Status pick_headphones(AudioSetupShared& s, const std::string& text) {
    auto list = devices_of(s);
    if (!list) return fail(list.error());
    const platform::DeviceEntry* d = find_render(*list, text);
    // The display name is tried last, after id and raw name, so a text that matches a raw name
    // cannot be taken by another device that merely shows the same label.
    if (!d)
        for (const auto& e : *list)
            if (e.direction == "render" && platform::virtual_device_display_name(e.name) == text) {
                d = &e;
                break;
            }
    if (!d) return fail(fmt::format("No output called \"{}\" is plugged in.", bnk::json::excerpt(text)));
    const std::string label = platform::virtual_device_display_name(d->name);
    // Checked before the save, so a refused output leaves the saved headphones as they were.
    if (!platform::is_real_output(d->name)) return fail(platform::not_an_output_text(d->name));
    if (auto r = change(s, [&](settings::Settings& x) { x.listenDevice = settings::ListenDevice{d->id, d->name}; }); !r)
        return r;
    // Has to follow the save, because it reads the headphones from the settings and not from `d`.
    auto lines = audiosetup_describe_outputs(s);
    s.push_note(fmt::format("Everything now plays in \"{}\".", label));
    keep_voice_off_speakers(s, *d, platform::list_output_kinds(s.platform->audio()));
    std::string joined;
    for (const auto& l : lines) joined += (joined.empty() ? "" : " ") + l;
    log::info(kAudioSetupLog, "audio setup: headphones = {} ({}); {}", d->name, d->id, joined);
    // Comes last: if this fails, the error is returned although the headphones are already saved
    // and in use.
    if (settings_copy(s).listenAlsoDefault) return make_headphones_default(s);
    return {};
}

Status make_headphones_default(AudioSetupShared& s) {
    const settings::Settings st = settings_copy(s);
    // While the running speakers chain is meant to be the default output, making the headphones
    // the default would take that place away. This is success with no change and no note.
    if (st.speakersMode && st.speakersMakeDefault && speakers_chain_running(s)) return {};
    auto list = devices_of(s);
    if (!list) return fail(list.error());
    std::optional<platform::RememberedDevice> listen;
    if (st.listenDevice) listen = platform::RememberedDevice{st.listenDevice->id, st.listenDevice->name};
    // Looked up in the present device list, since a saved device may be unplugged; the id set
    // below is the one found now, not the saved one.
    auto found = listen ? platform::find_output_device_by_name(listen, *list) : std::nullopt;
    if (!found) return fail("Your headphones are not plugged in");
    if (auto r = set_default_output(s.platform->audio(), found->id, found->name); !r) return r;
    s.push_note(fmt::format("\"{}\" is the system default output.", platform::virtual_device_display_name(found->name)));
    return {};
}

// Sets where one feature plays. "off" and "windowsDefault" clear its device and keep it apart from
// the headphones, an id or name gives it that output, and no value makes it follow the headphones
// again.
Status set_route_device(AudioSetupShared& s, std::size_t f, const std::optional<std::string>& device) {
    const std::string feature(kListenFeatures[f]);
    // Run before each push_back below, so a feature is not listed twice however often it is set.
    auto drop = [&](settings::Settings& x) { std::erase(x.listenOverrides, feature); };
    if (device && (*device == "off" || *device == "windowsDefault")) {
        if (f == 0) {
            if (!s.engine) return fail(std::string(kNotRunning));
            if (auto r = engine::set_engine_param(*s.engine, "monitorDevice", nullptr, false); !r) return r;
        } else if (f == 1) {
            if (!s.speakers) return fail(std::string(kNotRunning));
            if (auto r = engine::output::set_output_setting(s.speakers, "outputDevice", nullptr); !r) return fail(r.error());
        } else if (auto mx = s.mixer.lock(); mx && mx->running()) {
            // A running mixer is asked directly; a stopped one has its configuration file changed
            // in the branch below.
            if (auto r = mixer::mixer_request(*mx, mixer::req::SelectOutput{std::nullopt}); !r) return fail(r.error());
        } else {
            auto paths = mixer::mixer_config_paths();
            if (!paths) return fail(paths.error());
            mixer::MixerConfig c = mixer::lenient_load_output_pins(paths->mixer_config);
            c.output.reset();
            if (auto r = mixer::save_mixer_config(paths->mixer_config, c); !r) return r;
        }
        // The override is stored although no device is set. Without it, the next
        // audiosetup_describe_outputs would hand the headphones to this feature again.
        return change(s, [&](settings::Settings& x) {
            drop(x);
            x.listenOverrides.push_back(feature);
        });
    }
    if (device) {
        auto list = devices_of(s);
        if (!list) return fail(list.error());
        const platform::DeviceEntry* d = find_render(*list, *device);
        if (!d) return fail(fmt::format("No output called \"{}\" is plugged in.", bnk::json::excerpt(*device)));
        if (!platform::is_real_output(d->name)) return fail(platform::not_an_output_text(d->name));
        // The device is applied before the override is saved, so a refusal leaves the settings
        // untouched.
        if (auto r = give_feature(s, f, *d, nullptr); !r) return r;
        const settings::Settings st = settings_copy(s);
        // Picking the very device saved as headphones counts as following them. With headphones
        // "A", picking "A" removes the override, while picking "B" stores one.
        const bool follows = st.listenDevice && identity_matches_name(d->id, platform::RememberedDevice{st.listenDevice->id, st.listenDevice->name}, *list);
        return change(s, [&](settings::Settings& x) {
            drop(x);
            if (!follows) x.listenOverrides.push_back(feature);
        });
    }
    // The override must be gone from the settings first, or audiosetup_describe_outputs would
    // still skip this feature.
    if (auto r = change(s, drop); !r) return r;
    audiosetup_describe_outputs(s);
    s.push_note(fmt::format("{} follow your headphones again.", listen_feature_label(f)));
    return {};
}

// Turning on saves the mode, sets the engine's source, gives it the headphones and starts it.
// Turning off saves, stops the engine if it was reading from the virtual speakers, and reviews the
// default output. A failed device listing ends both cases before anything is saved.
Status set_speakers_mode(AudioSetupShared& s, bool on) {
    auto list = devices_of(s);
    if (!list) return fail(list.error());
    const auto speakers = platform::find_virtual_speakers_endpoint(*list, engine::output::anticheat_safe_mode_active.load());
    if (!s.speakers) return fail(std::string(kNotRunning));
    if (on) {
        if (!speakers)
            return fail("Brannock Speakers is missing from the sound server: start Brannock again, which adds it, first.");
        if (auto r = change(s, [](settings::Settings& x) { x.speakersMode = true; }); !r) return r;
        // The source is set just when it differs from the virtual speakers, so turning on an
        // already configured chain does not set it again.
        if (engine::output::output_params_snapshot(*s.speakers).sourceDevice != speakers->name) {
            audiosetup_describe_outputs(s);
            if (auto r = engine::output::set_output_setting(s.speakers, "sourceDevice", speakers->name); !r)
                return fail(r.error());
        }
        const settings::Settings st = settings_copy(s);
        if (std::find(st.listenOverrides.begin(), st.listenOverrides.end(), "speakers") == st.listenOverrides.end())
            audiosetup_describe_outputs(s);
        // Read again after the routing above, which may have just filled in the output. If it is
        // still empty the engine is not started.
        if (!engine::output::output_params_snapshot(*s.speakers).outputDevice)
            return fail("Pick your headphones first: Brannock Speakers plays into them.");
        if (auto r = engine::output::start_output_engine(s.speakers); !r) return fail(r.error());
        s.push_note("Brannock Speakers is on: apps playing into it come out in your headphones.");
        return {};
    }
    if (auto r = change(s, [](settings::Settings& x) { x.speakersMode = false; }); !r) return r;
    // An engine reading from some other source is left running, since it does not depend on this
    // mode.
    if (speakers && engine::output::output_params_snapshot(*s.speakers).sourceDevice == speakers->name)
        engine::output::stop_output_engine(*s.speakers);
    // The running state is read after the stop, so the default-output decision sees the chain as
    // it is now.
    apply_speakers_default(s, speakers_chain_running(s), false);
    s.push_note("Brannock Speakers is off.");
    return {};
}

Status set_speakers_make_default(AudioSetupShared& s, bool on) {
    // Making the speakers the default needs the mode on, so it is turned on first, and a failure
    // there leaves the setting unsaved. Turning the default off does not turn the mode off.
    if (on && !settings_copy(s).speakersMode)
        if (auto r = set_speakers_mode(s, true); !r) return r;
    if (auto r = change(s, [&](settings::Settings& x) { x.speakersMakeDefault = on; }); !r) return r;
    apply_speakers_default(s, speakers_chain_running(s), false);
    return {};
}

// ---- the page's paths and fixes ----

Result<AudioSetupState> audiosetup_pick_by_name(AudioSetupShared& s, const std::string& path, const nlohmann::json& value) {
    auto finish = [&](Status st) { return emit_audiosetup_state(s, st); };
    if (path == "mic") {
        // A value of the wrong type returns a plain error here and does not pass through `finish`,
        // unlike the failures of the step itself. The type test comes first because get_ref throws
        // on a value that is not a string.
        if (!value.is_string() || value.get_ref<const std::string&>().empty()) return fail("mic needs a microphone name");
        if (!s.engine) return finish(fail(std::string(kNotRunning)));
        if (!platform::is_real_microphone(value.get_ref<const std::string&>()))
            return finish(fail(platform::not_a_microphone_text(value.get_ref<const std::string&>())));
        return finish(engine::set_engine_param(*s.engine, "inputDevice", value, false));
    }
    if (path == "headphones") {
        if (!value.is_string() || value.get_ref<const std::string&>().empty())
            return fail("headphones needs an output id or name");
        return finish(pick_headphones(s, value.get<std::string>()));
    }
    if (path == "alsoDefault" || path == "speakersMode" || path == "speakersDefault") {
        if (!value.is_boolean()) return fail(path + " needs true or false");
        const bool on = value.get<bool>();
        if (path == "alsoDefault") {
            if (auto r = change(s, [&](settings::Settings& x) { x.listenAlsoDefault = on; }); !r) return fail(r.error());
            // Turning this off saves the setting and leaves the current default output in place.
            return finish(on ? make_headphones_default(s) : Status{});
        }
        if (path == "speakersMode") return finish(set_speakers_mode(s, on));
        return finish(set_speakers_make_default(s, on));
    }
    if (path.starts_with("route.")) {
        // Six is the length of "route.", so "route.mixer" gives "mixer", which is found at index
        // 2.
        const std::string feature = path.substr(6);
        auto it = std::find(std::begin(kListenFeatures), std::end(kListenFeatures), feature);
        if (it == std::end(kListenFeatures))
            return fail("Unknown feature in " + bnk::json::excerpt(path) + " (monitor, speakers, mixer)");
        const auto f = static_cast<std::size_t>(it - std::begin(kListenFeatures));
        // Null, an empty text and "follow" all mean following the headphones. This has to stand
        // before the string test below, which would refuse null.
        if (value.is_null() || (value.is_string() && (value.get_ref<const std::string&>().empty() ||
                                                      value.get_ref<const std::string&>() == "follow")))
            return finish(set_route_device(s, f, std::nullopt));
        if (!value.is_string()) return finish(fail(path + " needs a device name or null"));
        return finish(set_route_device(s, f, value.get<std::string>()));
    }
    return finish(
        fail("Unknown audio setup path \"" + bnk::json::excerpt(path) +
             "\" (mic, headphones, alsoDefault, speakersMode, speakersDefault, route.monitor, route.speakers, "
             "route.mixer)"));
}

Result<AudioSetupState> audiosetup_run_fix(AudioSetupShared& s, const std::string& action) {
    auto finish = [&](Status st) { return emit_audiosetup_state(s, st); };
    if (action == "pickMic") {
        auto list = devices_of(s);
        // The three pointers below refer into this list, so it has to live until the chosen name
        // has been used.
        if (!list) return fail(list.error());
        const platform::DeviceEntry* chosen = nullptr;
        const platform::DeviceEntry* first_default = nullptr;
        const platform::DeviceEntry* first = nullptr;
        for (const auto& d : *list) {
            if (d.direction != "capture" || !platform::is_real_microphone(d.name)) continue;
            // One pass collects three candidates: this exact name, the first real microphone
            // marked default, and the first real one. They are preferred in that order. If X and
            // then Y are plugged in, neither has this name and Y is the default, Y is chosen.
            if (!chosen && d.name == "Microphone (BEACN Mic)") chosen = &d;
            if (!first_default && d.is_default) first_default = &d;
            if (!first) first = &d;
        }
        if (!chosen) chosen = first_default ? first_default : first;
        if (!chosen) return finish(fail("No microphone is plugged in."));
        if (!s.engine) return finish(fail(std::string(kNotRunning)));
        if (auto r = engine::set_engine_param_and_snapshot(*s.engine, "inputDevice", chosen->name); !r)
            return finish(fail(r.error()));
        s.push_note("You sing into " + chosen->name + ".");
        return finish({});
    }
    if (action == "startMic") {
        if (!s.engine) return finish(fail(std::string(kNotRunning)));
        // The chain has no input to start with until a microphone is set, so this asks for one
        // instead of starting.
        if (!engine::engine_params_snapshot(*s.engine).inputDevice) return finish(fail("Pick your microphone first."));
        if (auto r = engine::start_engine(*s.engine); !r) return finish(fail(r.error()));
        s.push_note("The mic chain is on.");
        return finish({});
    }
    if (action == "followAll") {
        // With the list emptied first, the next call passes over no feature and offers the
        // headphones to all three.
        if (auto r = change(s, [](settings::Settings& x) { x.listenOverrides.clear(); }); !r) return fail(r.error());
        audiosetup_describe_outputs(s);
        s.push_note("Every Brannock sound plays in your headphones again.");
        return finish({});
    }
    if (action == "headphonesDefault") return finish(make_headphones_default(s));
    if (action == "speakersOn") return finish(set_speakers_mode(s, true));
    if (action == "speakersDefault") return finish(set_speakers_make_default(s, true));
    if (action == "pickHeadphones") {
        const auto in = audiosetup_gather_inputs(s);
        const auto outputs = platform::list_output_choices(in.devices, in.outputKinds);
        // front() on an empty vector is undefined, so this test must stay ahead of the pick.
        if (outputs.empty()) return finish(fail("No headphones or speakers are plugged in."));
        // The first choice is passed by id, which still tells two outputs of the same name apart,
        // and then goes through the same checks and notes as a pick by hand.
        return finish(pick_headphones(s, outputs.front().id));
    }
    if (action == "makeMicDefault") {
        auto r = defaultmic::set_default_mic(s.platform->audio(), "brannock");
        if (!r) return finish(fail(r.error()));
        s.push_note("Brannock Mic is the system default microphone.");
        return finish({});
    }
    if (action == "nameDevices") return finish(apply_device_names(s));
    // Both actions answer with an explanation and change nothing; the text comes back as a failure
    // so that it is shown as the result.
    if (action == "installCable" || action == "installSpeakers")
        return finish(fail("Brannock adds Brannock Mic and Brannock Speakers to the sound server when it starts: start "
                           "Brannock again to bring them back."));
    return finish(fail("Unknown fix \"" + bnk::json::excerpt(action) + "\""));
}

}  // namespace bnk::audiosetup

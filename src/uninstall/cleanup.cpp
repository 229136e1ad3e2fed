/*
 * Puts audio and login settings back as they were before an uninstall and reports how each step
 * went. uninstall_restore_audio runs the steps in a fixed order; each gives a sentence on success
 * or an error text, and push_cleanup_step logs it and adds it to the report, so a failed step does
 * not stop the later ones. The microphone and stacked-audio steps work from originals recorded
 * earlier, and the microphone record is cleared only after its restores went through. The report
 * is finally stamped with local time and saved as JSON in the application-data folder, if there is
 * one.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ctime>

#include "platform/devices.hpp"
#include "audiosetup/speakers.hpp"
#include "log/log.hpp"
#include "defaultmic/defaultmic.hpp"
#include "json/record_forms.hpp"
#include "mixer/apps/apps.hpp"
#include "mixer/mod.hpp"
#include "platform/audio.hpp"
#include "platform/desktop.hpp"
#include "platform/endpoint_effects.hpp"
#include "platform/platform.hpp"
#include "routing/mod.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"
#include "stacked/originals.hpp"
#include "uninstall/uninstall.hpp"

namespace bnk::uninstall {

namespace {

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

// substr stops at the end of s, so a string shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Local time, RFC 3339 with a "+hh:mm" offset, whole seconds.
std::string local_stamp(platform::Platform& platform) {
    const auto now = platform.clock().system_now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    const long off = tm.tm_gmtoff;
    // The sign is split off because division would otherwise give both parts a minus. For an
    // offset of -12600 seconds, a is 12600, hours are 3 and minutes 1800 / 60 = 30, which prints
    // "-03:30".
    const long a = off < 0 ? -off : off;
    return fmt::format("{}{}{:02}:{:02}", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// Clears the choices held by the system first, then the outputs the mixer keeps. If the first part
// fails, it returns before the second and the kept outputs stay.
Result<std::string> per_app_choices(platform::Platform& platform, mixer::MixerShared* mixer, const Words& w) {
    auto policy = routing::open_audio_policy_config(platform.audio());
    if (!policy) return fail(policy.error());
    auto r = policy->iface->clear_all_persisted_endpoints();
    // Released before the result is looked at, so the interface is let go on the failure path too.
    policy->iface.reset();
    if (!r) return fail("ClearAllPersistedApplicationDefaultEndpoints failed: " + routing::code_text(r.error()));
    // A kept output would send its app back to that device at its next launch.
    if (auto kept = mixer::forget_kept_app_outputs(mixer); !kept) return fail(kept.error());
    return w.appsFollow;
}

// One planned change: the role to set, the device to give it, and the word used for that role in
// the report. The word is a view of a string literal, so it stays valid after the table it came
// from is gone.
struct RoleRestore {
    platform::Role role;
    std::string id;
    std::string name;
    std::string_view word;
};

// Puts the recorded original microphones back where the product's one is still the
// default, then clears the memory. Restores made before a failure are still reported.
Result<std::string> default_microphone(platform::Platform& platform, const Words& w) {
    auto& audio = platform.audio();
    const defaultmic::SystemDefaults recorded = defaultmic::lenient_load_system_defaults();
    std::vector<std::string> sentences;
    std::optional<std::string> failure;
    // Without recorded originals no devices are queried; the step goes straight on to clearing the
    // memory.
    if (recorded.originals) {
        auto status = defaultmic::default_mic_status(audio);
        if (!status) return fail(status.error());
        auto captures = platform::list_capture_devices(audio);
        if (!captures) return fail(captures.error());
        // The ids that count as the product's own microphones. Names are matched by prefix, so
        // "Brannock Microphone (Input)" would match too and has to be excluded explicitly.
        std::vector<std::string> ours;
        for (const auto& c : *captures)
            if ((starts_with(c.name, "Brannock Microphone") && !starts_with(c.name, "Brannock Microphone (Input)")) ||
                starts_with(c.name, "CABLE Output") || starts_with(c.name, "CABLE-"))
                ours.push_back(c.id);
        // The device recorded as chosen counts as well, even if its name matches none of the
        // prefixes.
        if (recorded.chosen) ours.push_back(recorded.chosen->id);
        const auto& o = *recorded.originals;
        // Pairs each role's recorded original with its present default. The entries are pointers
        // into recorded and status, so both must outlive the loop below.
        const std::tuple<platform::Role, const std::optional<defaultmic::Endpoint>*,
                         const std::optional<defaultmic::Endpoint>*, std::string_view>
            roles[] = {{platform::Role::Console, &o.console, &status->console, "default"},
                       {platform::Role::Multimedia, &o.multimedia, &status->multimedia, "multimedia"},
                       {platform::Role::Communications, &o.communications, &status->communications, "communications"}};
        // The whole plan is made before anything is changed, so each decision rests on the same
        // reading of the defaults.
        std::vector<RoleRestore> plan;
        for (const auto& [role, original, current, word] : roles) {
            // Skips a role with no recorded original, one with no default now, and one that
            // already has its original back.
            if (!*original || !*current || (*current)->id == (*original)->id) continue;
            // A default outside this list was picked by someone else since, so it is left alone.
            if (std::find(ours.begin(), ours.end(), (*current)->id) == ours.end()) continue;
            auto listed = std::find_if(captures->begin(), captures->end(),
                                       [&](const auto& c) { return c.id == (*original)->id; });
            // An original that is no longer listed, such as an unplugged microphone, cannot be
            // made the default; the role is skipped and the step does not fail for it.
            if (listed == captures->end()) continue;
            plan.push_back({role, listed->id, listed->name, word});
        }
        for (const auto& p : plan) {
            // Sets a single role per call, since the three roles may go back to three different
            // microphones.
            if (auto r = mixer::set_system_default_endpoint(audio, p.id, p.name, {p.role}); !r) {
                // Memory kept: the next run can still put the rest back.
                failure = r.error();
                break;
            }
            sentences.push_back(fmt::format("The {} {} microphone is \"{}\" again.", w.system, p.word, p.name));
        }
    }
    // Returns before the memory is cleared. If the first role was restored and the second failed,
    // the text reads: The system default microphone is "X" again. Then comes the error.
    if (failure) {
        sentences.push_back(*failure);
        return fail(join(sentences));
    }
    // Reached also when there was nothing to restore. Both records go together, so a later run
    // finds no originals and changes no device.
    if (auto r = defaultmic::update_system_defaults([](defaultmic::SystemDefaults& d) {
            d.chosen.reset();
            d.originals.reset();
        });
        !r) {
        sentences.push_back(r.error());
        return fail(join(sentences));
    }
    if (sentences.empty()) return std::string("Nothing to put back (Brannock never changed it, or you changed it since).");
    return join(sentences);
}

Result<std::string> stacked_changes(platform::Platform& platform) {
    const auto changes = stacked::load_stacked_originals();
    if (changes.empty()) return std::string("Nothing to put back.");
    auto fx = platform::endpoint_effects(platform);
    std::vector<std::string> done, failed;
    for (const auto& c : changes) {
        // When the effects cannot be reached, each change is still listed as failed under its own
        // label, so the report shows what was left.
        auto r = fx ? stacked::stacked_undo_change(*fx, c.target) : fail("the audio settings cannot be reached");
        if (r) done.push_back(*r);
        else failed.push_back(c.label + ": " + r.error());
    }
    // The step fails only if nothing could be undone. With two changes undone and one failed it
    // counts as ok, and its text holds the two successes followed by the failure.
    if (done.empty()) return fail(join(failed));
    done.insert(done.end(), failed.begin(), failed.end());
    return join(done);
}

Result<std::string> autostart(platform::Platform& platform) {
    auto& desktop = platform.desktop();
    // The entry is read first so the report can tell "Was not registered." from "Removed."; having
    // nothing to remove is a success.
    auto registered = desktop.autostart_registered();
    if (!registered) return fail("Could not read the start entry: " + registered.error());
    if (!*registered) return std::string("Was not registered.");
    if (auto r = desktop.set_autostart(false); !r) return fail("Could not remove the start entry: " + r.error());
    return std::string("Removed.");
}

}  // namespace

const Words& uninstall_words() {
    // The strings are matched to the members of Words by position, so their order here must follow
    // the order there. The object is built at the first call and shared from then on.
    static const Words words{
        "System default output", "System default microphone", "Start at login",
        "Every app follows the system default devices again (including apps sent to the Stream Mic or Chat Mic).",
        "No uninstaller comes with a Linux build. The audio setup is clean; remove the app with your package manager, "
        "or, for a copy installed with cmake --install, delete the files listed in install_manifest.txt in its build "
        "folder.",
        "system"};
    return words;
}

const json::RecordDesc<UninstallStep>& record_descriptor(std::type_identity<UninstallStep>) {
    // The quoted names are the JSON keys and are independent of the C++ member names, so renaming
    // a member leaves the written report unchanged. Both tables are static, which keeps the
    // returned reference valid.
    static const json::FieldDesc<UninstallStep> fields[] = {
        json::field<&UninstallStep::what>("what", json::Presence::Required),
        json::field<&UninstallStep::ok>("ok", json::Presence::Required),
        json::field<&UninstallStep::detail>("detail", json::Presence::Required),
    };
    static const json::RecordDesc<UninstallStep> desc{"struct UninstallStep", "", [] { return UninstallStep{}; },
                                                      fields, json::Forms::ObjectOnly};
    return desc;
}

const json::RecordDesc<UninstallReport>& record_descriptor(std::type_identity<UninstallReport>) {
    static const json::FieldDesc<UninstallReport> fields[] = {
        json::field<&UninstallReport::at>("at", json::Presence::Required),
        json::field<&UninstallReport::steps>("steps", json::Presence::Required),
    };
    static const json::RecordDesc<UninstallReport> desc{"struct UninstallReport", "",
                                                        [] { return UninstallReport{}; }, fields,
                                                        json::Forms::ObjectOnly};
    return desc;
}

// A detail names paths and devices, which need not be UTF-8: such bytes are written as
// U+FFFD, so the report and the answer stay readable.
std::string steps_json(const std::vector<UninstallStep>& steps) {
    json::Writer w(json::Layout::Compact, 512);
    json::Codec<std::vector<UninstallStep>>::write(w, steps);
    // Done once on the finished text, so no single field needs treating before it is written.
    return json::replace_bad_utf8(w.take());
}

std::string report_json(const UninstallReport& report) {
    // Same replacement of bad bytes as in steps_json, but indented and ended with a newline, since
    // this text goes into a file.
    return json::replace_bad_utf8(json::record_text(report, json::Layout::Pretty, 1024)) + "\n";
}

void push_cleanup_step(std::vector<UninstallStep>& steps, std::string what, Result<std::string> outcome) {
    // The detail is the sentence on success and the error text on failure, so a reader needs ok to
    // tell them apart.
    UninstallStep step{std::move(what), outcome.has_value(), outcome ? *outcome : outcome.error()};
    // Must come before the push, which moves the strings out of step.
    log::info(kUninstallLog, "uninstall cleanup: {}: {} {}", step.what, step.ok ? "ok" : "FAILED", step.detail);
    steps.push_back(std::move(step));
}

UninstallReport uninstall_restore_audio(const std::shared_ptr<platform::Platform>& platform,
                                        const std::shared_ptr<routing::RoutingState>& routing,
                                        const std::shared_ptr<mixer::MixerShared>& mixer) {
    const Words& w = uninstall_words();
    UninstallReport report;
    auto& steps = report.steps;
    // The mixer pointer may be null and is handed on as such.
    push_cleanup_step(steps, "Per-app microphone and speaker choices", per_app_choices(*platform, mixer.get(), w));

    const auto dir = settings::app_data_dir();
    std::error_code ec;
    // Without a saved rules file there is nothing to forget and the report gets no "Remembered
    // apps" step. An error during the test counts as "not there".
    if (dir && std::filesystem::exists(*dir / "routing.json", ec)) {
        // Declared outside the inner block so that the lock lasts until the empty rules are on
        // disk. Were it released after the clear, the watcher could save old rules in between.
        std::unique_lock<std::mutex> rules_lock;
        if (routing) {
            // The running watcher must not route or save the forgotten apps again.
            {
                // This lock is dropped before rules_m is taken; the two are not held together
                // here, so no lock order has to be kept.
                std::lock_guard g(routing->pids_m);
                routing->routed_pids.clear();
            }
            rules_lock = std::unique_lock(routing->rules_m);
            routing->rules.clear();
        }
        // An empty rule set is written over the old one; the file itself stays in place.
        auto saved = routing::save_routing_rules(*dir / "routing.json", {});
        push_cleanup_step(steps, "Remembered apps", saved ? Result<std::string>("Forgotten.") : fail(saved.error()));
    }

    auto output = audiosetup::restore_speakers_default(platform->audio());
    // An empty result means the default output was not on the product's speakers; that is reported
    // as success with its own sentence.
    push_cleanup_step(steps, w.defaultOutput,
                      output ? *output : std::string("Not on Brannock Speakers; nothing to put back."));
    push_cleanup_step(steps, w.defaultMic, default_microphone(*platform, w));
    push_cleanup_step(steps, "Settings Brannock changed for other audio", stacked_changes(*platform));
    push_cleanup_step(steps, w.startup, autostart(*platform));

    // Taken after the last step, so the stamp marks the end of the cleanup.
    report.at = local_stamp(*platform);
    // A failed write is ignored: the caller still gets the full report, and the steps are already
    // in the log.
    if (dir) (void)settings::write_json_text_atomically(*dir / kReportFile, report_json(report));
    return report;
}

}  // namespace bnk::uninstall

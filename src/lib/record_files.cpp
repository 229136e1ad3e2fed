/*
 * Gathers what the modules know about their own files and passes it down to the settings code,
 * which therefore needs no include of any module. Two constant tables feed two loops: the first
 * calls a function per file to get its record description, the second passes bare names.
 */
#include "lib/record_files.hpp"

#include "anticheat/config.hpp"
#include "assistant/library.hpp"
#include "audiosetup/store.hpp"
#include "automation/obs/rules.hpp"
#include "defaultmic/defaultmic.hpp"
#include "dmca/guard.hpp"
#include "engine/output/params.hpp"
#include "engine/params/params_file.hpp"
#include "hotkeys/file.hpp"
#include "karaoke/settings.hpp"
#include "lights/settings.hpp"
#include "looper/settings.hpp"
#include "midi/mod.hpp"
#include "mixer/ducking/ducking.hpp"
#include "mixer/files.hpp"
#include "perf/settings.hpp"
#include "producer/settings.hpp"
#include "replay/settings.hpp"
#include "settings/mod.hpp"
#include "settings/updater.hpp"
#include "settings_files/record_members.hpp"
#include "settings_files/routing_rules.hpp"
#include "speak/settings.hpp"
#include "vmics/config.hpp"

namespace bnk::lib {

void register_record_files() {
    using Source = settings::RecordFile (*)();
    // The table holds function addresses rather than records, so it can be constexpr and nothing
    // is built until the loop below. A new file whose record has fixed members gets its function
    // here; a list or a free-form record goes by name into kOtherFiles instead.
    static constexpr Source kSources[] = {
        &anticheat::anticheat_record_file,
        &mixer::channels_record_file,
        &audiosetup::device_names_record_file,
        &dmca::dmca_record_file,
        &mixer::ducking_record_file,
        &engine::engine_record_file,
        &hotkeys::hotkeys_record_file,
        &karaoke::karaoke_record_file,
        &lights::lights_record_file,
        &looper::looper_record_file,
        &midi::midi_record_file,
        &mixer::mixer_record_file,
        &automation::obs::obs_record_file,
        &engine::output::output_record_file,
        &perf::performance_record_file,
        &producer::producer_record_file,
        &assistant::references_record_file,
        &replay::replay_record_file,
        &settings::routing_record_file,
        &settings::settings_record_file,
        &speak::speak_record_file,
        &defaultmic::system_defaults_record_file,
        &settings::update_state_record_file,
        &vmics::vmics_record_file,
    };
    // start_backend gets here before settings::start and before the modules load, so a source must
    // build its record without relying on any module's state.
    for (Source source : kSources) settings::register_record_file(source());
    // The module files whose content the check does not tell apart: lists, and records
    // without fixed members.
    static constexpr std::string_view kOtherFiles[] = {
        "device-bindings.json", "library.json",      "plugins.json",          "producer-base.json",
        "run-state.json",       "snapshots.json",    "speakers-default.json", "stacked-originals.json",
    };
    // The views point at string literals, so the names stay valid for the whole run.
    for (std::string_view name : kOtherFiles) settings::register_module_file(name);
}

}  // namespace bnk::lib

#include "lib/commands.hpp"

#include <algorithm>
#include <array>

#include "assistant/commands.hpp"
#include "audiosetup/mod.hpp"
#include "automation/commands.hpp"
#include "automation/obs/commands.hpp"
#include "compare/commands.hpp"
#include "defaultmic/defaultmic.hpp"
#include "device/commands.hpp"
#include "dmca/guard.hpp"
#include "anticheat/commands.hpp"
#include "doctor/mod.hpp"
#include "watchdog/mod.hpp"
#include "engine/ab.hpp"
#include "engine/commands.hpp"
#include "engine/cohost/commands.hpp"
#include "engine/metering/metering.hpp"
#include "engine/output/commands.hpp"
#include "engine/dsp/voice/commands.hpp"
#include "headset/commands.hpp"
#include "history/history.hpp"
#include "hotkeys/commands.hpp"
#include "karaoke/commands.hpp"
#include "lights/commands.hpp"
#include "midi/commands.hpp"
#include "mixer/commands.hpp"
#include "plugins/commands.hpp"
#include "musicbus/commands.hpp"
#include "perf/commands.hpp"
#include "producer/commands.hpp"
#include "looper/commands.hpp"
#include "remote/commands.hpp"
#include "replay/commands.hpp"
#include "routing/commands.hpp"
#include "settings/commands.hpp"
#include "sing/commands.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "soundboard/commands.hpp"
#include "speak/commands.hpp"
#include "stacked/commands.hpp"
#include "takes/commands.hpp"
#include "uninstall/uninstall.hpp"
#include "vmics/commands.hpp"

namespace bnk::lib {

namespace {

// A command whose module is not part of this build answers like a command whose
// state object was never registered, so the front-end sees a clear error, never a hang.
[[maybe_unused]] void not_built(shell::App&, shell::InvokeRequest&& req) {
    req.reply.reject(shell::missing_state_text("state", req.command));
}

// Registration order; the order decides nothing at run time.
constexpr std::array<CommandEntry, kCommandCount> kTable{{
    // hardware microphone
    {"device_list", device::device_list},
    {"device_state", device::device_state},
    {"device_set", device::device_set},
    {"device_refresh", device::device_refresh},
    {"profile_list", device::profile_list},
    {"profile_save", device::profile_save},
    {"profile_load", device::profile_load},
    {"profile_delete", device::profile_delete},
    {"profile_rename", device::profile_rename},
    {"device_restore_status", device::device_restore_status},
    {"device_restore_last_known_good", device::device_restore_last_known_good},
    {"device_restore_dismiss", device::device_restore_dismiss},
    {"device_diagnostics", device::device_diagnostics},
    {"device_repair", device::device_repair},
    // per-app routing, virtual microphones, music guard
    {"routing_sessions", routing::routing_sessions},
    {"routing_get", routing::routing_get},
    {"routing_set", routing::routing_set},
    {"routing_clear_all", routing::routing_clear_all},
    {"routing_rules", routing::routing_rules},
    {"routing_forget", routing::routing_forget},
    // mic engine
    {"engine_list_devices", engine::engine_list_devices},
    {"engine_status", engine::engine_status},
    {"engine_params", engine::engine_params},
    {"engine_start", engine::engine_start},
    {"engine_stop", engine::engine_stop},
    {"engine_set", engine::engine_set},
    {"engine_reset_stage", engine::engine_reset_stage},
    {"aec_status", engine::aec_status},
    {"music_tap", engine::music_tap},
    // looper and music analysis
    {"music_state", musicbus::music_state},
    // mic engine
    {"meters_suite", engine::meters_suite},
    {"meters_watch", engine::meters_watch},
    {"meters_reset", engine::meters_reset},
    // assistant and A/B compare
    {"compare_state", compare::compare_state_cmd},
    {"compare_toggle", compare::compare_toggle_cmd},
    {"compare_copy", compare::compare_copy_cmd},
    {"compare_keep", compare::compare_keep_cmd},
    {"snapshot_save", compare::snapshot_save_cmd},
    {"snapshot_load", compare::snapshot_load_cmd},
    {"snapshot_compare", compare::snapshot_compare_cmd},
    {"snapshot_delete", compare::snapshot_delete_cmd},
    {"assistant_state", assistant::assistant_state_cmd},
    {"assistant_macro", assistant::assistant_macro_cmd},
    {"assistant_centre", assistant::assistant_centre_cmd},
    {"assistant_keep", assistant::assistant_keep_cmd},
    {"reference_import", assistant::reference_import_cmd},
    {"reference_capture", assistant::reference_capture_cmd},
    {"reference_voice", assistant::reference_voice_cmd},
    {"reference_cancel", assistant::reference_cancel_cmd},
    {"reference_select", assistant::reference_select_cmd},
    {"reference_delete", assistant::reference_delete_cmd},
    {"reference_match", assistant::reference_match_cmd},
    {"reference_apply_suggestions", assistant::reference_apply_suggestions_cmd},
    {"gaincal_start", assistant::gaincal_start_cmd},
    {"gaincal_cancel", assistant::gaincal_cancel_cmd},
    {"gaincal_apply", assistant::gaincal_apply_cmd},
    // MIDI and hotkeys
    {"midi_state", midi::midi_state},
    {"midi_set", midi::midi_set},
    {"midi_map", midi::midi_map},
    {"midi_unmap", midi::midi_unmap},
    {"midi_learn", midi::midi_learn},
    {"midi_notes", midi::midi_notes},
    {"midi_clock", midi::midi_clock},
    {"midi_targets", midi::midi_targets},
    {"midi_panic", midi::midi_panic},
    {"modulators_state", midi::modulators_state},
    {"modulators_set", midi::modulators_set},
    // looper and music analysis
    {"looper_state", looper::looper_state},
    {"looper_set", looper::looper_set},
    {"looper_op", looper::looper_op},
    {"looper_all", looper::looper_all},
    {"looper_select", looper::looper_select},
    {"looper_devices", looper::looper_devices},
    {"chop_grab", looper::chop_grab},
    {"chop_set", looper::chop_set},
    {"chop_play", looper::chop_play},
    // karaoke
    {"karaoke_state", karaoke::karaoke_state},
    {"karaoke_set", karaoke::karaoke_set},
    {"karaoke_toggle", karaoke::karaoke_toggle},
    {"karaoke_player", karaoke::karaoke_player},
    {"karaoke_download", karaoke::karaoke_download},
    {"karaoke_score_reset", karaoke::karaoke_score_reset},
    {"karaoke_overlay", karaoke::karaoke_overlay},
    // per-app routing, virtual microphones, music guard
    {"dmca_state", dmca::dmca_state},
    {"dmca_set", dmca::dmca_set},
    {"dmca_toggle", dmca::dmca_toggle},
    // takes
    {"takes_state", takes::takes_state},
    {"takes_master", takes::takes_master},
    {"takes_transcribe", takes::takes_transcribe},
    {"takes_download", takes::takes_download},
    {"takes_stems", takes::takes_stems},
    {"takes_dawproject", takes::takes_dawproject},
    {"takes_cancel", takes::takes_cancel},
    {"takes_transcript", takes::takes_transcript},
    {"takes_chapters", takes::takes_chapters},
    {"takes_play_at", takes::takes_play_at},
    {"hpcal_state", engine::output::hpcal_state},
    {"hpcal_import", engine::output::hpcal_import},
    {"hpcal_set_enabled", engine::output::hpcal_set_enabled},
    {"hpcal_remove", engine::output::hpcal_remove},
    // audio setup and headsets
    {"audio_setup_state", audiosetup::audio_setup_state},
    {"audio_setup_set", audiosetup::audio_setup_set},
    {"audio_setup_fix", audiosetup::audio_setup_fix},
    {"audio_setup_test", audiosetup::audio_setup_test},
    {"audio_setup_name_devices", audiosetup::audio_setup_name_devices},
    {"audio_setup_restore_names", audiosetup::audio_setup_restore_names},
    {"audio_setup_meter", audiosetup::audio_setup_meter},
    // sing-along
    {"sing_state", sing::sing_state},
    {"sing_start", sing::sing_start},
    {"sing_open", sing::sing_open},
    {"sing_close", sing::sing_close},
    {"sing_set", sing::sing_set},
    {"sing_level_check", sing::sing_level_check},
    {"sing_record", sing::sing_record},
    {"sing_stop", sing::sing_stop},
    {"sing_keep", sing::sing_keep},
    {"sing_discard", sing::sing_discard},
    {"sing_make_pro", sing::sing_make_pro},
    {"sing_adjust", sing::sing_adjust},
    {"sing_play", sing::sing_play},
    {"sing_player", sing::sing_player},
    {"sing_save", sing::sing_save},
    {"sing_open_folder", sing::sing_open_folder},
    {"sing_cancel", sing::sing_cancel},
    {"sing_dismiss", sing::sing_dismiss},
    // lights
    {"lights_state", lights::lights_state},
    {"lights_set", lights::lights_set},
    {"lights_toggle", lights::lights_toggle},
    {"lights_preview", lights::lights_preview},
    {"lights_hue_discover", lights::lights_hue_discover},
    {"lights_hue_pair", lights::lights_hue_pair},
    {"lights_hue_refresh", lights::lights_hue_refresh},
    {"lights_govee_discover", lights::lights_govee_discover},
    {"lights_osc_test", lights::lights_osc_test},
    // plug-in racks
    {"plugins_state", plugins::plugins_state},
    {"plugins_catalog", plugins::plugins_catalog},
    {"plugins_meters", plugins::plugins_meters},
    {"plugins_scan", plugins::plugins_scan},
    {"plugins_scan_retry", plugins::plugins_scan_retry},
    {"plugins_blocklist_remove", plugins::plugins_blocklist_remove},
    {"plugins_folders_set", plugins::plugins_folders_set},
    {"plugins_add", plugins::plugins_add},
    {"plugins_remove", plugins::plugins_remove},
    {"plugins_move", plugins::plugins_move},
    {"plugins_bypass", plugins::plugins_bypass},
    {"plugins_configure", plugins::plugins_configure},
    {"plugins_retry", plugins::plugins_retry},
    {"plugins_params", plugins::plugins_params},
    {"plugins_set_param", plugins::plugins_set_param},
    {"plugins_editor", plugins::plugins_editor},
    // co-hosts
    {"cohost_status", engine::cohost::cohost_status},
    {"cohost_meters", engine::cohost::cohost_meters},
    {"cohost_check", engine::cohost::cohost_check},
    // audio setup and headsets
    {"headset_state", headset::headset_state},
    {"headset_check", headset::headset_check},
    {"headset_fix", headset::headset_fix},
    // mic engine
    {"ab_state", engine::ab_state},
    {"ab_record", engine::ab_record},
    {"ab_play", engine::ab_play},
    {"ab_stop", engine::ab_stop},
    // speakers chain
    {"output_status", engine::output::output_status},
    {"output_params", engine::output::output_params},
    {"output_list_sources", engine::output::output_list_sources},
    {"output_start", engine::output::output_start},
    {"output_stop", engine::output::output_stop},
    {"output_set", engine::output::output_set},
    {"output_voices_route", engine::output::output_voices_route},
    {"mode_list", engine::output::mode_list},
    {"mode_load", engine::output::mode_load},
    {"mode_save", engine::output::mode_save},
    {"mode_delete", engine::output::mode_delete},
    {"mode_step", engine::output::mode_step},
    // voice effects
    {"voice_status", engine::voice::voice_status},
    {"voice_model_list", engine::voice::voice_model_list},
    {"voice_model_import", engine::voice::voice_model_import},
    {"voice_model_create_identity", engine::voice::voice_model_create_identity},
    {"voice_preset_list", engine::voice::voice_preset_list},
    {"voice_preset_save", engine::voice::voice_preset_save},
    {"voice_preset_load", engine::voice::voice_preset_load},
    {"voice_preset_delete", engine::voice::voice_preset_delete},
    {"voice_preset_step", engine::voice::voice_preset_step},
    {"voice_ambience_list", engine::voice::voice_ambience_list},
    {"voice_ambience_import", engine::voice::voice_ambience_import},
    // MIDI and hotkeys
    {"hotkey_list", hotkeys::hotkey_list},
    {"hotkey_set", engine::voice::hotkey_set},
    {"hotkey_push_to_talk", engine::voice::hotkey_push_to_talk},
    {"hotkey_mode", hotkeys::hotkey_mode},
    // soundboard and type-to-speak
    {"sound_list", soundboard::sound_list},
    {"sound_import", soundboard::sound_import},
    {"sound_remove", soundboard::sound_remove},
    {"sound_update", soundboard::sound_update},
    {"sound_play", soundboard::sound_play},
    {"sound_play_random", soundboard::sound_play_random},
    {"sound_stop", soundboard::sound_stop},
    {"sound_stop_all", soundboard::sound_stop_all},
    {"sound_record_start", soundboard::sound_record_start},
    {"sound_record_stop", soundboard::sound_record_stop},
    {"sound_record_status", soundboard::sound_record_status},
    {"sound_trim", soundboard::sound_trim},
    // AI producer
    {"producer_state", producer::producer_state},
    {"producer_set", producer::producer_set},
    {"producer_log", producer::producer_log},
    {"producer_undo", producer::producer_undo},
    {"producer_ask", producer::producer_ask},
    {"producer_calibrate_start", producer::producer_calibrate_start},
    {"producer_calibrate_cancel", producer::producer_calibrate_cancel},
    {"producer_calibrate_apply", producer::producer_calibrate_apply},
    {"producer_set_api_key", producer::producer_set_api_key},
    {"producer_api_key_present", producer::producer_api_key_present},
    // settings, terms, updater, backups
    {"settings_get", settings::settings_get},
    {"settings_set", settings::settings_set},
    {"app_info", settings::app_info},
    {"app_open", settings::app_open},
    {"app_open_url", settings::app_open_url},
    {"terms_status", settings::terms_status},
    {"terms_accept", settings::terms_accept},
    {"terms_decline", settings::terms_decline},
    {"app_report_problem", settings::app_report_problem},
    {"updater_check", settings::updater_check},
    {"updater_status", settings::updater_status},
    {"updater_install", settings::updater_install},
    {"updater_rollback_info", settings::updater_rollback_info},
    {"updater_rollback", settings::updater_rollback},
    // doctor and watchdog
    {"watchdog_status", watchdog::watchdog_status},
    {"watchdog_check", watchdog::watchdog_check},
    {"watchdog_clear_history", watchdog::watchdog_clear_history},
    {"watchdog_dismiss", watchdog::watchdog_dismiss},
    {"watchdog_keep_windows_default", watchdog::watchdog_keep_windows_default},
    {"watchdog_install_driver", watchdog::watchdog_install_driver},
    // compatibility checks
    {"anticheat_state", anticheat::anticheat_state},
    {"anticheat_check", anticheat::anticheat_check},
    {"anticheat_set_mode", anticheat::anticheat_set_mode},
    {"anticheat_compat", anticheat::anticheat_compat},
    {"anticheat_report", anticheat::anticheat_report},
    {"anticheat_uninstall_driver", anticheat::anticheat_uninstall_driver},
    {"anticheat_open_link", anticheat::anticheat_open_link},
    // settings, terms, updater, backups
    {"backups_list", settings::backups_list},
    {"backups_create", settings::backups_create},
    {"backups_restore", settings::backups_restore},
    {"backups_delete", settings::backups_delete},
    {"backups_export", settings::backups_export},
    {"backups_import", settings::backups_import},
    // application shell
    {"uninstall_preview", uninstall::uninstall_preview},
    {"uninstall_run", uninstall::uninstall_run},
    // doctor and watchdog
    {"doctor_status", doctor::doctor_status},
    {"doctor_run_check", doctor::doctor_run_check},
    {"doctor_cancel_check", doctor::doctor_cancel_check},
    {"doctor_reset", doctor::doctor_reset},
    {"doctor_open_sound_settings", watchdog::doctor_open_sound_settings},
    {"doctor_open_power_options", watchdog::doctor_open_power_options},
    // compatibility checks
    {"perf_state", perf::perf_state},
    {"perf_set", perf::perf_set},
    {"perf_costs", perf::perf_costs},
    {"game_mode_set", perf::game_mode_set},
    {"game_mode_toggle", perf::game_mode_toggle},
    {"stacked_report", stacked::stacked_report},
    {"stacked_check", stacked::stacked_check},
    {"stacked_fix", stacked::stacked_fix},
    {"stacked_undo", stacked::stacked_undo},
    {"stacked_open", stacked::stacked_open},
    // replay and recording
    {"replay_state", replay::replay_state},
    {"replay_set", replay::replay_set},
    {"replay_tag_app", replay::replay_tag_app},
    {"replay_save", replay::replay_save},
    {"replay_to_soundboard", replay::replay_to_soundboard},
    {"replay_play_back", replay::replay_play_back},
    {"replay_stop_playback", replay::replay_stop_playback},
    {"replay_dismiss", replay::replay_dismiss},
    {"replay_list", replay::replay_list},
    {"replay_delete", replay::replay_delete},
    {"replay_peaks", replay::replay_peaks},
    {"replay_trim_to_sound", replay::replay_trim_to_sound},
    {"replay_play", replay::replay_play},
    {"replay_open", replay::replay_open},
    {"replay_copy_out", replay::replay_copy_out},
    {"record_start", replay::record_start},
    {"record_stop", replay::record_stop},
    {"recording_list", replay::recording_list},
    {"recording_delete", replay::recording_delete},
    // per-app routing, virtual microphones, music guard
    {"vmics_state", vmics::vmics_state},
    // soundboard and type-to-speak
    {"speak_state", speak::speak_state},
    {"speak_settings", speak::speak_settings},
    {"speak_set", speak::speak_set},
    {"speak_voices", speak::speak_voices},
    {"speak_say", speak::speak_say},
    {"speak_stop", speak::speak_stop},
    {"speak_box_open", speak::speak_box_open},
    {"speak_box_hide", speak::speak_box_hide},
    // per-app routing, virtual microphones, music guard
    {"vmics_set", vmics::vmics_set},
    {"vmics_set_app", vmics::vmics_set_app},
    {"vmics_set_mix_minus", vmics::vmics_set_mix_minus},
    {"vmics_presets", vmics::vmics_presets},
    {"vmics_apply_preset", vmics::vmics_apply_preset},
    {"vmics_send_app", vmics::vmics_send_app},
    {"defaultmic_get", defaultmic::defaultmic_get},
    {"defaultmic_set", defaultmic::defaultmic_set},
    // application shell
    {"history_query", history::history_query},
    // phone remote
    {"remote_status", remote::remote_status},
    {"remote_configure", remote::remote_configure},
    {"remote_regenerate", remote::remote_regenerate},
    {"remote_disconnect", remote::remote_disconnect},
    {"remote_add_firewall_rule", remote::remote_add_firewall_rule},
    // local API, Stream Deck, OBS
    {"api_status", automation::api_status},
    {"api_configure", automation::api_configure},
    {"api_regenerate", automation::api_regenerate},
    {"streamdeck_install", automation::streamdeck_install},
    {"streamdeck_available", automation::streamdeck_available},
    {"obs_status", automation::obs::obs_status},
    {"obs_configure", automation::obs::obs_configure},
    {"obs_set_password", automation::obs::obs_set_password},
    {"obs_rules_get", automation::obs::obs_rules_get},
    {"obs_rules_set", automation::obs::obs_rules_set},
    {"obs_scenes", automation::obs::obs_scenes},
    {"obs_inputs", automation::obs::obs_inputs},
    {"obs_switch_scene", automation::obs::obs_switch_scene},
    // mixer
    {"mixer_state", mixer::mixer_state},
    {"mixer_set_app_volume", mixer::mixer_set_app_volume},
    {"mixer_set_app_mute", mixer::mixer_set_app_mute},
    {"mixer_set_app_output", mixer::mixer_set_app_output},
    {"mixer_set_endpoint_volume", mixer::mixer_set_endpoint_volume},
    {"mixer_set_endpoint_mute", mixer::mixer_set_endpoint_mute},
    {"mixer_select_output", mixer::mixer_select_output},
    {"mixer_pin", mixer::mixer_pin},
    {"ducking_list", mixer::ducking_list},
    {"ducking_set", mixer::ducking_set},
    {"ducking_delete", mixer::ducking_delete},
    {"ducking_enable", mixer::ducking_enable},
    {"ducking_presets", mixer::ducking_presets},
    {"scene_list", mixer::scene_list},
    {"scene_get", mixer::scene_get},
    {"scene_save", mixer::scene_save},
    {"scene_apply", mixer::scene_apply},
    {"scene_delete", mixer::scene_delete},
    {"channel_set", mixer::channel_set},
    {"channel_assign", mixer::channel_assign},
    {"chat_mix", mixer::chat_mix},
    {"mixer_set_default_output", mixer::mixer_set_default_output},
}};

struct Key {
    std::string_view name;
    std::uint16_t index;
};

constexpr bool key_less(const Key& a, const Key& b) {
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
}

// Sorted by length, then bytes, for a binary search that allocates nothing.
constexpr std::array<Key, kCommandCount> make_index() {
    std::array<Key, kCommandCount> keys{};
    for (std::size_t i = 0; i < kCommandCount; ++i) keys[i] = {kTable[i].name, static_cast<std::uint16_t>(i)};
    std::sort(keys.begin(), keys.end(), key_less);
    return keys;
}

constexpr auto kIndex = make_index();

constexpr bool names_distinct() {
    for (std::size_t i = 1; i < kCommandCount; ++i)
        if (kIndex[i - 1].name == kIndex[i].name) return false;
    return true;
}
static_assert(names_distinct(), "command names must be distinct");

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

const CommandEntry* find_command(std::string_view name) {
    if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return nullptr;
    const Key probe{name, 0};
    auto it = std::lower_bound(kIndex.begin(), kIndex.end(), probe, key_less);
    if (it == kIndex.end() || it->name != name) return nullptr;
    return &kTable[it->index];
}

bool dispatch_invoke(shell::App& app, shell::InvokeRequest&& req) {
    const CommandEntry* entry = find_command(req.command);
    if (!entry) return false;
    entry->handler(app, std::move(req));
    return true;
}

}  // namespace bnk::lib

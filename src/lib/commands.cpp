#include "lib/commands.hpp"

#include <algorithm>
#include <array>

#include "audiosetup/mod.hpp"
#include "automation/commands.hpp"
#include "compare/commands.hpp"
#include "defaultmic/defaultmic.hpp"
#include "device/commands.hpp"
#include "dmca/guard.hpp"
#include "engine/ab.hpp"
#include "engine/commands.hpp"
#include "engine/cohost/commands.hpp"
#include "engine/metering/metering.hpp"
#include "engine/output/commands.hpp"
#include "engine/dsp/voice/commands.hpp"
#include "headset/commands.hpp"
#include "history/history.hpp"
#include "hotkeys/commands.hpp"
#include "midi/commands.hpp"
#include "mixer/commands.hpp"
#include "looper/commands.hpp"
#include "replay/commands.hpp"
#include "routing/commands.hpp"
#include "settings/commands.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "soundboard/commands.hpp"
#include "speak/commands.hpp"
#include "vmics/commands.hpp"

namespace bnk::lib {

namespace {

// A command whose module is not part of this build answers like a command whose
// state object was never registered, so the front-end sees a clear error, never a hang.
void not_built(shell::App&, shell::InvokeRequest&& req) {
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
    {"aec_status", engine::aec_status},
    {"music_tap", engine::music_tap},
    // looper and music analysis
    {"music_state", not_built},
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
    {"assistant_state", not_built},
    {"assistant_macro", not_built},
    {"assistant_centre", not_built},
    {"assistant_keep", not_built},
    {"reference_import", not_built},
    {"reference_capture", not_built},
    {"reference_voice", not_built},
    {"reference_cancel", not_built},
    {"reference_select", not_built},
    {"reference_delete", not_built},
    {"reference_match", not_built},
    {"reference_apply_suggestions", not_built},
    {"gaincal_start", not_built},
    {"gaincal_cancel", not_built},
    {"gaincal_apply", not_built},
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
    {"chop_grab", not_built},
    {"chop_set", not_built},
    {"chop_play", not_built},
    // karaoke
    {"karaoke_state", not_built},
    {"karaoke_set", not_built},
    {"karaoke_toggle", not_built},
    {"karaoke_player", not_built},
    {"karaoke_download", not_built},
    {"karaoke_score_reset", not_built},
    {"karaoke_overlay", not_built},
    // per-app routing, virtual microphones, music guard
    {"dmca_state", dmca::dmca_state},
    {"dmca_set", dmca::dmca_set},
    {"dmca_toggle", dmca::dmca_toggle},
    // takes
    {"takes_state", not_built},
    {"takes_master", not_built},
    {"takes_transcribe", not_built},
    {"takes_download", not_built},
    {"takes_stems", not_built},
    {"takes_dawproject", not_built},
    {"takes_cancel", not_built},
    {"takes_transcript", not_built},
    {"takes_chapters", not_built},
    {"takes_play_at", not_built},
    {"hpcal_state", not_built},
    {"hpcal_import", not_built},
    {"hpcal_set_enabled", not_built},
    {"hpcal_remove", not_built},
    // audio setup and headsets
    {"audio_setup_state", audiosetup::audio_setup_state},
    {"audio_setup_set", audiosetup::audio_setup_set},
    {"audio_setup_fix", audiosetup::audio_setup_fix},
    {"audio_setup_test", audiosetup::audio_setup_test},
    {"audio_setup_name_devices", audiosetup::audio_setup_name_devices},
    {"audio_setup_restore_names", audiosetup::audio_setup_restore_names},
    {"audio_setup_meter", audiosetup::audio_setup_meter},
    // sing-along
    {"sing_state", not_built},
    {"sing_start", not_built},
    {"sing_open", not_built},
    {"sing_close", not_built},
    {"sing_set", not_built},
    {"sing_level_check", not_built},
    {"sing_record", not_built},
    {"sing_stop", not_built},
    {"sing_keep", not_built},
    {"sing_discard", not_built},
    {"sing_make_pro", not_built},
    {"sing_adjust", not_built},
    {"sing_play", not_built},
    {"sing_player", not_built},
    {"sing_save", not_built},
    {"sing_open_folder", not_built},
    {"sing_cancel", not_built},
    {"sing_dismiss", not_built},
    // lights
    {"lights_state", not_built},
    {"lights_set", not_built},
    {"lights_toggle", not_built},
    {"lights_preview", not_built},
    {"lights_hue_discover", not_built},
    {"lights_hue_pair", not_built},
    {"lights_hue_refresh", not_built},
    {"lights_govee_discover", not_built},
    {"lights_osc_test", not_built},
    // plug-in racks
    {"plugins_state", not_built},
    {"plugins_catalog", not_built},
    {"plugins_meters", not_built},
    {"plugins_scan", not_built},
    {"plugins_scan_retry", not_built},
    {"plugins_blocklist_remove", not_built},
    {"plugins_folders_set", not_built},
    {"plugins_add", not_built},
    {"plugins_remove", not_built},
    {"plugins_move", not_built},
    {"plugins_bypass", not_built},
    {"plugins_configure", not_built},
    {"plugins_retry", not_built},
    {"plugins_params", not_built},
    {"plugins_set_param", not_built},
    {"plugins_editor", not_built},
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
    {"producer_state", not_built},
    {"producer_set", not_built},
    {"producer_log", not_built},
    {"producer_undo", not_built},
    {"producer_ask", not_built},
    {"producer_calibrate_start", not_built},
    {"producer_calibrate_cancel", not_built},
    {"producer_calibrate_apply", not_built},
    {"producer_set_api_key", not_built},
    {"producer_api_key_present", not_built},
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
    {"watchdog_status", not_built},
    {"watchdog_check", not_built},
    {"watchdog_clear_history", not_built},
    {"watchdog_keep_windows_default", not_built},
    {"watchdog_install_driver", not_built},
    // compatibility checks
    {"anticheat_state", not_built},
    {"anticheat_check", not_built},
    {"anticheat_set_mode", not_built},
    {"anticheat_compat", not_built},
    {"anticheat_report", not_built},
    {"anticheat_uninstall_driver", not_built},
    {"anticheat_open_link", not_built},
    // settings, terms, updater, backups
    {"backups_list", settings::backups_list},
    {"backups_create", settings::backups_create},
    {"backups_restore", settings::backups_restore},
    {"backups_delete", settings::backups_delete},
    {"backups_export", settings::backups_export},
    {"backups_import", settings::backups_import},
    // application shell
    {"uninstall_preview", not_built},
    {"uninstall_run", not_built},
    // doctor and watchdog
    {"doctor_status", not_built},
    {"doctor_run_check", not_built},
    {"doctor_cancel_check", not_built},
    {"doctor_reset", not_built},
    {"doctor_open_sound_settings", not_built},
    {"doctor_open_power_options", not_built},
    // compatibility checks
    {"perf_state", not_built},
    {"perf_set", not_built},
    {"perf_costs", not_built},
    {"game_mode_set", not_built},
    {"game_mode_toggle", not_built},
    {"stacked_report", not_built},
    {"stacked_check", not_built},
    {"stacked_fix", not_built},
    {"stacked_undo", not_built},
    {"stacked_open", not_built},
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
    {"remote_status", not_built},
    {"remote_configure", not_built},
    {"remote_regenerate", not_built},
    {"remote_disconnect", not_built},
    {"remote_add_firewall_rule", not_built},
    // local API, Stream Deck, OBS
    {"api_status", automation::api_status},
    {"api_configure", automation::api_configure},
    {"api_regenerate", automation::api_regenerate},
    {"streamdeck_install", automation::streamdeck_install},
    {"streamdeck_available", automation::streamdeck_available},
    {"obs_status", not_built},
    {"obs_configure", not_built},
    {"obs_set_password", not_built},
    {"obs_rules_get", not_built},
    {"obs_rules_set", not_built},
    {"obs_scenes", not_built},
    {"obs_inputs", not_built},
    {"obs_switch_scene", not_built},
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

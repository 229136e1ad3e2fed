// One small function per back-end command, grouped by module. Every argument key is
// always sent; an optional argument left out goes as null. Meter-like events pass
// through the game-mode throttle.
import { invoke, listen } from './bridge';
import { listenMeter } from './throttle';
import type { MidiTarget } from './midi';

export type Slot = 'a' | 'b';

export const device = {
  state: () => invoke('device_state'),
  set: (path: string, value: unknown) => invoke('device_set', { path, value }),
  refresh: () => invoke('device_refresh'),
  onState: (h: (p: any) => void) => listen('device:state', h),
  onPresence: (h: (p: any) => void) => listen('device:presence', h),
};

export const profiles = {
  list: () => invoke('profile_list'),
  save: (name: string) => invoke('profile_save', { name }),
  load: (name: string) => invoke('profile_load', { name }),
  delete: (name: string) => invoke('profile_delete', { name }),
  rename: (name: string, newName: string) => invoke('profile_rename', { name, newName }),
};

export const deviceRestore = {
  status: () => invoke('device_restore_status'),
  lastKnownGood: () => invoke('device_restore_last_known_good'),
  dismiss: () => invoke('device_restore_dismiss'),
  diagnostics: () => invoke('device_diagnostics'),
  repair: () => invoke('device_repair'),
  onRestoreAvailable: (h: (p: any) => void) => listen('device:restore-available', h),
};

export const cohost = {
  status: () => invoke('cohost_status'),
  meters: () => invoke('cohost_meters'),
  check: (mic: number) => invoke('cohost_check', { mic }),
  onStatus: (h: (p: any) => void) => listen('cohost:status', h),
  onMeters: (h: (p: any) => void) => listenMeter('cohost:meters', h),
  onCheck: (h: (p: any) => void) => listen('cohost:check', h),
};

export const engine = {
  listDevices: () => invoke('engine_list_devices'),
  status: () => invoke('engine_status'),
  params: () => invoke('engine_params'),
  start: () => invoke('engine_start'),
  stop: () => invoke('engine_stop'),
  set: (path: string, value: unknown) => invoke('engine_set', { path, value }),
  resetStage: (stage: string) => invoke('engine_reset_stage', { stage }),
  musicTap: () => invoke('music_tap'),
  musicState: () => invoke('music_state'),
  aecStatus: () => invoke('aec_status'),
  onMeters: (h: (p: any) => void) => listenMeter('engine:meters', h),
  onStatus: (h: (p: any) => void) => listen('engine:status', h),
  onParams: (h: (p: any) => void) => listen('engine:params', h),
  onMusicState: (h: (p: any) => void) => listen('music:state', h),
  onAecStatus: (h: (p: any) => void) => listen('aec:status', h),
};

export const ab = {
  state: () => invoke('ab_state'),
  record: (seconds: number | null = null) => invoke('ab_record', { seconds }),
  play: (which: 'both' | 'raw' | 'processed') => invoke('ab_play', { which }),
  stop: () => invoke('ab_stop'),
  onState: (h: (p: any) => void) => listen('ab:state', h),
};

export const voice = {
  status: () => invoke('voice_status'),
  presetList: () => invoke('voice_preset_list'),
  presetSave: (name: string) => invoke('voice_preset_save', { name }),
  presetLoad: (name: string) => invoke('voice_preset_load', { name }),
  presetDelete: (name: string) => invoke('voice_preset_delete', { name }),
  presetStep: (delta: number) => invoke('voice_preset_step', { delta }),
  ambienceList: () => invoke('voice_ambience_list'),
  ambienceImport: (path: string) => invoke('voice_ambience_import', { path }),
  modelList: () => invoke('voice_model_list'),
  modelImport: (path: string) => invoke('voice_model_import', { path }),
  modelCreateIdentity: () => invoke('voice_model_create_identity'),
};

// An action travels as its record ({action: "pushToTalk"}, a sound with its soundId).
export type ActionRecord = { action: string; soundId?: number };
export const hotkeys = {
  list: () => invoke('hotkey_list'),
  set: (action: ActionRecord, shortcut: string | null) => invoke('hotkey_set', { action, shortcut }),
  pushToTalk: (enabled: boolean) => invoke('hotkey_push_to_talk', { enabled }),
  mode: (action: ActionRecord, mode: string) => invoke('hotkey_mode', { action, mode }),
  onHeld: (h: (p: any) => void) => listen('hotkeys:held', h),
  onChanged: (h: (p: any) => void) => listen('hotkeys:changed', h),
};

export const soundboard = {
  list: () => invoke('sound_list'),
  import: (path: string) => invoke('sound_import', { path }),
  remove: (id: number) => invoke('sound_remove', { id }),
  // A hotkey left out keeps the shortcut; an explicit null removes it.
  update: (id: number, patch: Record<string, unknown> | null, hotkey?: string | null) =>
    invoke('sound_update', { id, patch, hotkey: hotkey ?? null, clearHotkey: hotkey === null }),
  play: (id: number) => invoke('sound_play', { id }),
  playRandom: () => invoke('sound_play_random'),
  stop: (id: number) => invoke('sound_stop', { id }),
  stopAll: () => invoke('sound_stop_all'),
  recordStart: (maxSecs: number | null = null) => invoke('sound_record_start', { maxSecs }),
  recordStop: () => invoke('sound_record_stop'),
  recordStatus: () => invoke('sound_record_status'),
  trim: (startSecs: number, endSecs: number, name: string) => invoke('sound_trim', { startSecs, endSecs, name }),
  onPlaying: (h: (ids: any) => void) => listen('soundboard:playing', (p: any) => h(p?.ids)),
};

export const producer = {
  state: () => invoke('producer_state'),
  set: (path: string, value: unknown) => invoke('producer_set', { path, value }),
  log: (limit = 100) => invoke('producer_log', { limit }),
  undo: (actionId: string | number) => invoke('producer_undo', { actionId }),
  ask: (text: string) => invoke('producer_ask', { text }),
  calibrateStart: () => invoke('producer_calibrate_start'),
  calibrateCancel: () => invoke('producer_calibrate_cancel'),
  calibrateApply: () => invoke('producer_calibrate_apply'),
  setApiKey: (key: string) => invoke('producer_set_api_key', { key }),
  apiKeyPresent: () => invoke('producer_api_key_present'),
  onAction: (h: (p: any) => void) => listen('producer:action', h),
  onState: (h: (p: any) => void) => listen('producer:state', h),
  onCalibration: (h: (p: any) => void) => listen('producer:calibration', h),
};

export const terms = {
  status: () => invoke('terms_status'),
  accept: (version: string) => invoke('terms_accept', { version }),
  decline: () => invoke('terms_decline'),
};

export const settings = {
  get: () => invoke('settings_get'),
  set: (path: string, value: unknown) => invoke('settings_set', { path, value }),
};

export const app = {
  info: () => invoke('app_info'),
  open: (which: string) => invoke('app_open', { which }),
  openUrl: (url: string) => invoke('app_open_url', { url }),
  reportProblem: (openMail: boolean) => invoke('app_report_problem', { openMail }),
  deviceRepair: () => invoke('device_repair'),
};

export const updater = {
  check: () => invoke('updater_check'),
  status: () => invoke('updater_status'),
  install: (allowWhileRunning = false) => invoke('updater_install', { allowWhileRunning }),
  rollbackInfo: () => invoke('updater_rollback_info'),
  rollback: (allowWhileRunning = false) => invoke('updater_rollback', { allowWhileRunning }),
  onStatus: (h: (p: any) => void) => listen('updater:status', h),
  onProgress: (h: (p: any) => void) => listen('updater:progress', h),
};

export const defaultmic = {
  get: () => invoke('defaultmic_get'),
  set: (target: string) => invoke('defaultmic_set', { target }),
};

export const history = {
  query: (from: number, to: number, stepS: number) => invoke('history_query', { from, to, stepS }),
};

export const routing = {
  sessions: () => invoke('routing_sessions'),
  // No target (or '') puts the process back on the system default.
  set: (pid: number, flow: string, target: string | null) =>
    invoke('routing_set', { pid, flow, target: target ?? '' }),
  clearAll: () => invoke('routing_clear_all'),
  forget: (exe: string) => invoke('routing_forget', { exe }),
  onSessions: (h: (p: any) => void) => listen('routing:sessions', h),
};

export const output = {
  status: () => invoke('output_status'),
  params: () => invoke('output_params'),
  listSources: () => invoke('output_list_sources'),
  start: () => invoke('output_start'),
  stop: () => invoke('output_stop'),
  set: (path: string, value: unknown) => invoke('output_set', { path, value }),
  modeList: () => invoke('mode_list'),
  modeLoad: (name: string) => invoke('mode_load', { name }),
  modeSave: (name: string) => invoke('mode_save', { name }),
  modeDelete: (name: string) => invoke('mode_delete', { name }),
  voicesRoute: (exe: string) => invoke('output_voices_route', { exe }),
  onStatus: (h: (p: any) => void) => listen('output:status', h),
  onParams: (h: (p: any) => void) => listen('output:params', h),
  onMeters: (h: (p: any) => void) => listenMeter('output:meters', h),
};

export const remote = {
  status: () => invoke('remote_status'),
  // Only the fields given change; the others go as null.
  configure: (c: { enabled?: boolean; port?: number; pairing?: boolean }) =>
    invoke('remote_configure', { enabled: c.enabled ?? null, port: c.port ?? null, pairing: c.pairing ?? null }),
  regenerate: () => invoke('remote_regenerate'),
  disconnect: (client: number) => invoke('remote_disconnect', { client }),
  addFirewallRule: () => invoke('remote_add_firewall_rule'),
  onClients: (h: (p: any) => void) => listen('remote:clients', h),
};

export const mixer = {
  state: () => invoke('mixer_state'),
  setAppVolume: (exe: string, volume: number) => invoke('mixer_set_app_volume', { exe, volume }),
  setAppMute: (exe: string, mute: boolean) => invoke('mixer_set_app_mute', { exe, mute }),
  setAppOutput: (exe: string, target: string | null) => invoke('mixer_set_app_output', { exe, target }),
  setEndpointVolume: (id: string, volume: number) => invoke('mixer_set_endpoint_volume', { id, volume }),
  setEndpointMute: (id: string, mute: boolean) => invoke('mixer_set_endpoint_mute', { id, mute }),
  selectOutput: (id: string | null) => invoke('mixer_select_output', { id }),
  pin: (exe: string, pinned: boolean) => invoke('mixer_pin', { exe, pinned }),
  channelSet: (id: string, patch: unknown) => invoke('channel_set', { id, patch }),
  channelAssign: (exe: string, channel: string | null) => invoke('channel_assign', { exe, channel }),
  setDefaultOutput: (id: string) => invoke('mixer_set_default_output', { id }),
  chatMix: (mix: number) => invoke('chat_mix', { mix }),
  onState: (h: (p: any) => void) => listenMeter('mixer:state', h),
};

export const ducking = {
  set: (rule: unknown) => invoke('ducking_set', { rule }),
  delete: (id: string) => invoke('ducking_delete', { id }),
  enable: (enabled: boolean) => invoke('ducking_enable', { enabled }),
  presets: () => invoke('ducking_presets'),
};

export const scenes = {
  list: () => invoke('scene_list'),
  save: (name: string) => invoke('scene_save', { name }),
  apply: (name: string) => invoke('scene_apply', { name }),
  delete: (name: string) => invoke('scene_delete', { name }),
};

export const watchdog = {
  status: () => invoke('watchdog_status'),
  check: (fix = false) => invoke('watchdog_check', { fix }),
  clearHistory: () => invoke('watchdog_clear_history'),
  dismiss: (id: string) => invoke('watchdog_dismiss', { id }),
  keepWindowsDefault: (endpointId: string | null) => invoke('watchdog_keep_windows_default', { endpointId }),
  installDriver: () => invoke('watchdog_install_driver'),
  onRepair: (h: (p: any) => void) => listen('watchdog:repair', h),
  onStatus: (h: (p: any) => void) => listen('watchdog:status', h),
};

export const backups = {
  list: () => invoke('backups_list'),
  create: () => invoke('backups_create'),
  restore: (id: string) => invoke('backups_restore', { id }),
  delete: (id: string) => invoke('backups_delete', { id }),
  export: (id: string, path: string) => invoke('backups_export', { id, path }),
  import: (path: string) => invoke('backups_import', { path }),
};

export const uninstall = {
  preview: () => invoke('uninstall_preview'),
  run: (removeDriver: boolean, deleteData: boolean, launchUninstaller: boolean) => invoke('uninstall_run', { removeDriver, deleteData, launchUninstaller }),
};

export const doctor = {
  status: () => invoke('doctor_status'),
  runCheck: () => invoke('doctor_run_check'),
  cancelCheck: () => invoke('doctor_cancel_check'),
  reset: () => invoke('doctor_reset'),
  openSoundSettings: (flow: 'capture' | 'render') => invoke('doctor_open_sound_settings', { flow }),
  openPowerOptions: (advanced = false) => invoke('doctor_open_power_options', { advanced }),
  onLive: (h: (p: any) => void) => listen('doctor:live', h),
  onProgress: (h: (p: any) => void) => listen('doctor:progress', h),
  onReport: (h: (p: any) => void) => listen('doctor:report', h),
};

export const perf = {
  state: () => invoke('perf_state'),
  set: (path: string, value: unknown) => invoke('perf_set', { path, value }),
  gameModeSet: (on: boolean | null) => invoke('game_mode_set', { on }),
  gameModeToggle: () => invoke('game_mode_toggle'),
  costs: () => invoke('perf_costs'),
  onState: (h: (p: any) => void) => listen('perf:state', h),
};

export const stacked = {
  report: () => invoke('stacked_report'),
  check: () => invoke('stacked_check'),
  fix: (target: string) => invoke('stacked_fix', { target }),
  undo: (target: string) => invoke('stacked_undo', { target }),
  open: (target: string) => invoke('stacked_open', { target }),
  onReport: (h: (p: any) => void) => listen('stacked:report', h),
};

export const headset = {
  state: () => invoke('headset_state'),
  check: () => invoke('headset_check'),
  fix: (target: string) => invoke('headset_fix', { target }),
  onState: (h: (p: any) => void) => listen('headset:state', h),
};

export const anticheat = {
  state: () => invoke('anticheat_state'),
  check: () => invoke('anticheat_check'),
  compat: () => invoke('anticheat_compat'),
  setMode: (mode: string) => invoke('anticheat_set_mode', { mode }),
  report: (openMail: boolean) => invoke('anticheat_report', { openMail }),
  uninstallDriver: () => invoke('anticheat_uninstall_driver'),
  openLink: (url: string) => invoke('anticheat_open_link', { url }),
  onState: (h: (p: any) => void) => listen('anticheat:state', h),
};

export const replay = {
  state: () => invoke('replay_state'),
  set: (path: string, value: unknown) => invoke('replay_set', { path, value }),
  tagApp: (exe: string, list: string, on: boolean) => invoke('replay_tag_app', { exe, list, on }),
  save: () => invoke('replay_save'),
  toSoundboard: () => invoke('replay_to_soundboard'),
  playBack: () => invoke('replay_play_back'),
  stopPlayback: () => invoke('replay_stop_playback'),
  dismiss: () => invoke('replay_dismiss'),
  list: () => invoke('replay_list'),
  delete: (name: string) => invoke('replay_delete', { name }),
  peaks: (name: string) => invoke('replay_peaks', { name }),
  trimToSound: (name: string, startS: number, endS: number, soundName: string) => invoke('replay_trim_to_sound', { name, startS, endS, soundName }),
  play: (name: string) => invoke('replay_play', { name }),
  open: (which: string) => invoke('replay_open', { which }),
  copyOut: (from: string, to: string) => invoke('replay_copy_out', { from, to }),
  recordStart: () => invoke('record_start'),
  recordStop: () => invoke('record_stop'),
  recordingList: () => invoke('recording_list'),
  recordingDelete: (name: string) => invoke('recording_delete', { name }),
  onState: (h: (p: any) => void) => listen('replay:state', h),
};

export const vmics = {
  state: () => invoke('vmics_state'),
  set: (id: string, path: string, value: unknown) => invoke('vmics_set', { id, path, value }),
  // No level (null) keeps an app's level, or adds it at 0 dB.
  setApp: (id: string, exe: string, on: boolean, db: number | null) => invoke('vmics_set_app', { id, exe, on, db }),
  setMixMinus: (on: boolean) => invoke('vmics_set_mix_minus', { on }),
  presets: () => invoke('vmics_presets'),
  applyPreset: (preset: string) => invoke('vmics_apply_preset', { preset }),
  sendApp: (exe: string, id: string) => invoke('vmics_send_app', { exe, id }),
  onState: (h: (p: any) => void) => listenMeter('vmics:state', h),
};

export const api = {
  status: () => invoke('api_status'),
  configure: (c: { enabled?: boolean; port?: number }) =>
    invoke('api_configure', { enabled: c.enabled ?? null, port: c.port ?? null }),
  regenerate: () => invoke('api_regenerate'),
  streamdeckInstall: () => invoke('streamdeck_install'),
  streamdeckAvailable: () => invoke('streamdeck_available'),
};

export const obs = {
  status: () => invoke('obs_status'),
  configure: (c: { enabled?: boolean; host?: string; port?: number }) =>
    invoke('obs_configure', { enabled: c.enabled ?? null, host: c.host ?? null, port: c.port ?? null }),
  setPassword: (password: string) => invoke('obs_set_password', { password }),
  rulesGet: () => invoke('obs_rules_get'),
  rulesSet: (rules: unknown) => invoke('obs_rules_set', { rules }),
  scenes: () => invoke('obs_scenes'),
  inputs: () => invoke('obs_inputs'),
  switchScene: (scene: string) => invoke('obs_switch_scene', { scene }),
  onState: (h: (p: any) => void) => listen('obs:state', h),
};

export const speak = {
  state: () => invoke('speak_state'),
  settings: () => invoke('speak_settings'),
  set: (patch: Record<string, unknown>) => invoke('speak_set', { patch }),
  voices: (refresh = false) => invoke('speak_voices', { refresh }),
  say: (text: string, raw: boolean | null = null, voice: string | null = null) => invoke('speak_say', { text, raw, voice }),
  stop: () => invoke('speak_stop'),
  boxOpen: () => invoke('speak_box_open'),
  boxHide: () => invoke('speak_box_hide'),
  onState: (h: (p: any) => void) => listen('speak:state', h),
  onFocus: (h: () => void) => listen('speak:focus', () => h()),
};

export const plugins = {
  state: () => invoke('plugins_state'),
  catalog: () => invoke('plugins_catalog'),
  meters: () => invoke('plugins_meters'),
  scan: (full = false) => invoke('plugins_scan', { full }),
  scanRetry: (path: string) => invoke('plugins_scan_retry', { path }),
  blocklistRemove: (path: string) => invoke('plugins_blocklist_remove', { path }),
  foldersSet: (folders: string[]) => invoke('plugins_folders_set', { folders }),
  add: (rackId: string, uid: string, path: string | null, index: number | null = null) => invoke('plugins_add', { rackId, uid, path, index }),
  remove: (rackId: string, key: number) => invoke('plugins_remove', { rackId, key }),
  move: (rackId: string, key: number, index: number) => invoke('plugins_move', { rackId, key, index }),
  bypass: (rackId: string, key: number | null, on: boolean | null) => invoke('plugins_bypass', { rackId, key, on }),
  configure: (rackId: string, key: number | null, fold: string | null, mode: string | null, budgetMs: number | null) => invoke('plugins_configure', { rackId, key, fold, mode, budgetMs }),
  retry: (rackId: string, key: number) => invoke('plugins_retry', { rackId, key }),
  params: (rackId: string, key: number) => invoke('plugins_params', { rackId, key }),
  setParam: (rackId: string, key: number, id: number, value: number) => invoke('plugins_set_param', { rackId, key, id, value }),
  editor: (rackId: string, key: number, open: boolean) => invoke('plugins_editor', { rackId, key, open }),
  onState: (h: (p: any) => void) => listen('plugins:state', h),
  onMeters: (h: (p: any) => void) => listen('plugins:meters', h),
  onScan: (h: (p: any) => void) => listen('plugins:scan', h),
  onParam: (h: (p: any) => void) => listen('plugins:param', h),
};

export const meters = {
  suite: () => invoke('meters_suite'),
  watch: (on: boolean) => invoke('meters_watch', { on }),
  reset: (point: string | null = null) => invoke('meters_reset', { point }),
  onSuite: (h: (p: any) => void) => listenMeter('meters:suite', h),
};

export const compare = {
  state: () => invoke('compare_state'),
  toggle: (block: string, slot: Slot | null = null) => invoke('compare_toggle', { block, slot }),
  copy: (block: string, from: Slot) => invoke('compare_copy', { block, from }),
  keep: (block: string) => invoke('compare_keep', { block }),
  snapshotSave: (name: string) => invoke('snapshot_save', { name }),
  snapshotLoad: (name: string) => invoke('snapshot_load', { name }),
  snapshotCompare: (name: string) => invoke('snapshot_compare', { name }),
  snapshotDelete: (name: string) => invoke('snapshot_delete', { name }),
  onState: (h: (p: any) => void) => listen('compare:state', h),
};

export const assistant = {
  state: () => invoke('assistant_state'),
  // A macro is moved either to a value or by a step; the other goes as null.
  macroValue: (id: string, value: number) => invoke('assistant_macro', { id, value, delta: null }),
  macroDelta: (id: string, delta: number) => invoke('assistant_macro', { id, value: null, delta }),
  centre: () => invoke('assistant_centre'),
  keep: () => invoke('assistant_keep'),
  referenceImport: (path: string, name: string) => invoke('reference_import', { path, name }),
  referenceCapture: (app: string | null, seconds: number, name: string | null) => invoke('reference_capture', { app, seconds, name }),
  referenceVoice: (source: string, seconds: number) => invoke('reference_voice', { source, seconds }),
  referenceCancel: () => invoke('reference_cancel'),
  referenceSelect: (name: string) => invoke('reference_select', { name }),
  referenceDelete: (name: string) => invoke('reference_delete', { name }),
  referenceMatch: (enabled: boolean | null, amount: number | null) => invoke('reference_match', { enabled, amount }),
  referenceApplySuggestions: () => invoke('reference_apply_suggestions'),
  gaincalStart: () => invoke('gaincal_start'),
  gaincalCancel: () => invoke('gaincal_cancel'),
  gaincalApply: () => invoke('gaincal_apply'),
  onState: (h: (p: any) => void) => listen('assistant:state', h),
};

export const midi = {
  state: () => invoke('midi_state'),
  set: (enabled: boolean | null, device: string | null = null, deviceEnabled: boolean | null = null) => invoke('midi_set', { enabled, device, deviceEnabled }),
  map: (mapping: unknown) => invoke('midi_map', { mapping }),
  unmap: (id: string | number) => invoke('midi_unmap', { id }),
  learn: (target: MidiTarget, mode = 'press', anyDevice = false) => invoke('midi_learn', { args: { target, mode, anyDevice } }),
  cancelLearn: () => invoke('midi_learn', { args: null }),
  notes: (notes: unknown[]) => invoke('midi_notes', { notes }),
  clock: (follow: boolean) => invoke('midi_clock', { follow }),
  targets: () => invoke('midi_targets'),
  panic: () => invoke('midi_panic'),
  onState: (h: (p: any) => void) => listen('midi:state', h),
  onActivity: (h: (p: any) => void) => listen('midi:activity', h),
};

export const modulators = {
  state: () => invoke('modulators_state'),
  // Either the whole bank on or off, or one slot's patch.
  setEnabled: (enabled: boolean) => invoke('modulators_set', { slot: null, patch: null, enabled }),
  setSlot: (slot: number, patch: Record<string, unknown>) => invoke('modulators_set', { slot, patch, enabled: null }),
};

export const looper = {
  state: () => invoke('looper_state'),
  set: (path: string, value: unknown) => invoke('looper_set', { path, value }),
  op: (op: string, track: number | null = null) => invoke('looper_op', { op, track }),
  all: (what: string) => invoke('looper_all', { what }),
  select: (track: number | null, step: number | null) => invoke('looper_select', { track, step }),
  devices: () => invoke('looper_devices'),
  onState: (h: (p: any) => void) => listen('looper:state', h),
};

export const chops = {
  grab: () => invoke('chop_grab'),
  set: (id: number, patch: unknown) => invoke('chop_set', { id, patch }),
  play: (id: number, degree: number | null = null) => invoke('chop_play', { id, degree }),
};

export const karaoke = {
  state: () => invoke('karaoke_state'),
  set: (path: string, value: unknown) => invoke('karaoke_set', { path, value }),
  toggle: (on: boolean) => invoke('karaoke_toggle', { on }),
  player: (op: string, at: number | null = null) => invoke('karaoke_player', { op, at }),
  download: (model: string) => invoke('karaoke_download', { model }),
  scoreReset: () => invoke('karaoke_score_reset'),
  overlay: () => invoke('karaoke_overlay'),
  onState: (h: (p: any) => void) => listen('karaoke:state', h),
};

export const dmca = {
  state: () => invoke('dmca_state'),
  set: (path: string, value: unknown) => invoke('dmca_set', { path, value }),
  // Without `on` the guard switches.
  toggle: (on?: boolean | null) => invoke('dmca_toggle', { on: on ?? null }),
  onState: (h: (p: any) => void) => listen('dmca:state', h),
};

export const takes = {
  state: () => invoke('takes_state'),
  master: (take: string, req: Record<string, unknown>) => invoke('takes_master', { take, req }),
  transcribe: (take: string, model: string | null, language: string | null) => invoke('takes_transcribe', { take, model, language }),
  download: (model: string) => invoke('takes_download', { model }),
  stems: (take: string, model: string | null) => invoke('takes_stems', { take, model }),
  dawproject: (take: string, markers: string | null) => invoke('takes_dawproject', { take, markers }),
  cancel: (id: number) => invoke('takes_cancel', { id }),
  transcript: (take: string) => invoke('takes_transcript', { take }),
  chapters: (take: string, chapters: unknown[]) => invoke('takes_chapters', { take, chapters }),
  playAt: (take: string, at: number) => invoke('takes_play_at', { take, at }),
  onState: (h: (jobs: any) => void) => listen('takes:state', (p: any) => h(p?.jobs)),
};

export const hpcal = {
  state: () => invoke('hpcal_state'),
  import: (text: string, name: string | null, device: string | null) => invoke('hpcal_import', { text, name, device }),
  setEnabled: (on: boolean) => invoke('hpcal_set_enabled', { on }),
  remove: (device: string | null) => invoke('hpcal_remove', { device }),
};

export const sing = {
  state: () => invoke('sing_state'),
  start: (req: Record<string, unknown>) => invoke('sing_start', { req }),
  open: (name: string) => invoke('sing_open', { name }),
  close: () => invoke('sing_close'),
  set: (path: string, value: unknown) => invoke('sing_set', { path, value }),
  levelCheck: () => invoke('sing_level_check'),
  record: () => invoke('sing_record'),
  stop: () => invoke('sing_stop'),
  keep: (take: number | null) => invoke('sing_keep', { take }),
  discard: (take: number | null) => invoke('sing_discard', { take }),
  makePro: (style: string | null, notes: string | null, take: number | null) => invoke('sing_make_pro', { style, notes, take }),
  adjust: (voice: number | null, echo: number | null, tuning: number | null, nudge: number | null) => invoke('sing_adjust', { voice, echo, tuning, nudge }),
  play: (what: string, take: number | null = null, from: number | null = null) => invoke('sing_play', { what, take, from }),
  player: (op: string, at: number | null = null, after: boolean | null = null) => invoke('sing_player', { op, at, after }),
  save: (format: string) => invoke('sing_save', { format }),
  openFolder: () => invoke('sing_open_folder'),
  cancel: () => invoke('sing_cancel'),
  dismiss: () => invoke('sing_dismiss'),
  onState: (h: (p: any) => void) => listen('sing:state', h),
};

export const audioSetup = {
  state: () => invoke('audio_setup_state'),
  set: (path: string, value: unknown) => invoke('audio_setup_set', { path, value }),
  fix: (action: string) => invoke('audio_setup_fix', { action }),
  test: (step: 'tone' | 'voice', device: string | null = null) => invoke('audio_setup_test', { step, device }),
  nameDevices: () => invoke('audio_setup_name_devices'),
  restoreNames: () => invoke('audio_setup_restore_names'),
  meter: (on: boolean) => invoke('audio_setup_meter', { on }),
  onState: (h: (p: any) => void) => listen('audiosetup:state', h),
  onLevel: (h: (p: any) => void) => listen('audiosetup:level', h),
};

export const lights = {
  state: () => invoke('lights_state'),
  set: (path: string, value: unknown) => invoke('lights_set', { path, value }),
  toggle: (on: boolean) => invoke('lights_toggle', { on }),
  preview: () => invoke('lights_preview'),
  hueDiscover: () => invoke('lights_hue_discover'),
  huePair: (ip: string) => invoke('lights_hue_pair', { ip }),
  hueRefresh: () => invoke('lights_hue_refresh'),
  goveeDiscover: () => invoke('lights_govee_discover'),
  oscTest: () => invoke('lights_osc_test'),
  onState: (h: (p: any) => void) => listen('lights:state', h),
};

// One small function per back-end command, grouped by module. Every argument key is
// always sent; an optional argument left out goes as null.
import { invoke, listen } from './bridge';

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
};

export const updater = {
  status: () => invoke('updater_status'),
  check: () => invoke('updater_check'),
  install: (allowWhileRunning = false) => invoke('updater_install', { allowWhileRunning }),
  rollbackInfo: () => invoke('updater_rollback_info'),
  rollback: (allowWhileRunning = false) => invoke('updater_rollback', { allowWhileRunning }),
  onStatus: (h: (s: any) => void) => listen('updater:status', h),
  onProgress: (h: (p: any) => void) => listen('updater:progress', h),
};

export const watchdog = {
  status: () => invoke('watchdog_status'),
  check: (fix = false) => invoke('watchdog_check', { fix }),
  clearHistory: () => invoke('watchdog_clear_history'),
  keepWindowsDefault: (endpointId: string | null) => invoke('watchdog_keep_windows_default', { endpointId }),
  installDriver: () => invoke('watchdog_install_driver'),
  onRepair: (h: (n: any) => void) => listen('watchdog:repair', h),
  onStatus: (h: (s: any) => void) => listen('watchdog:status', h),
};

export const doctor = {
  openSoundSettings: (flow: string) => invoke('doctor_open_sound_settings', { flow }),
  openPowerOptions: (advanced = false) => invoke('doctor_open_power_options', { advanced }),
};

export const defaultmic = {
  get: () => invoke('defaultmic_get'),
  set: (target: string) => invoke('defaultmic_set', { target }),
};

export const device = {
  repair: () => invoke('device_repair'),
};

export const replay = {
  state: () => invoke('replay_state'),
  onState: (h: (s: any) => void) => listen('replay:state', h),
};

export const perf = {
  state: () => invoke('perf_state'),
  onState: (h: (s: any) => void) => listen('perf:state', h),
};

export const backups = {
  list: () => invoke('backups_list'),
  create: () => invoke('backups_create'),
  restore: (id: string) => invoke('backups_restore', { id }),
  remove: (id: string) => invoke('backups_delete', { id }),
  exportTo: (id: string, path: string) => invoke('backups_export', { id, path }),
  importFrom: (path: string) => invoke('backups_import', { path }),
};

export const history = {
  query: (from: number, to: number, stepS: number) => invoke('history_query', { from, to, stepS }),
};

export const uninstall = {
  preview: () => invoke('uninstall_preview'),
  run: (removeDriver: boolean, deleteData: boolean, launchUninstaller: boolean) =>
    invoke('uninstall_run', { removeDriver, deleteData, launchUninstaller }),
};

export const remote = {
  status: () => invoke('remote_status'),
  configure: (enabled: boolean | null, port: number | null) => invoke('remote_configure', { enabled, port }),
};

export const api = {
  status: () => invoke('api_status'),
  configure: (enabled: boolean | null, port: number | null) => invoke('api_configure', { enabled, port }),
};

export const obs = {
  status: () => invoke('obs_status'),
  configure: (enabled: boolean | null, host: string | null, port: number | null) =>
    invoke('obs_configure', { enabled, host, port }),
};

export const lights = {
  state: () => invoke('lights_state'),
};

export const speak = {
  state: () => invoke('speak_state'),
  settings: () => invoke('speak_settings'),
  say: (text: string, raw: boolean | null = null, voice: string | null = null) => invoke('speak_say', { text, raw, voice }),
  stop: () => invoke('speak_stop'),
  boxHide: () => invoke('speak_box_hide'),
  onState: (h: (s: any) => void) => listen('speak:state', h),
  onFocus: (h: () => void) => listen('speak:focus', () => h()),
};

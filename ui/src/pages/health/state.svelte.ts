// The Health page's data: the doctor's live counters, sound check and report, the engine's
// safety buffer, the audio set-up summary, the headset and co-host status, game mode and
// the compatibility cards (each card keeps its own error when its commands are not served).
import { audioSetup, cohost, doctor, engine, headset, output, perf, stacked, anticheat } from '../../lib/api';
import { errorText } from '../../lib/bridge';
import { safetyWrites } from '../../lib/health';

export type HealthState = ReturnType<typeof createHealthState>;

type Card = { value: any; error: string | null };
const card = (): Card => ({ value: null, error: null });

export function createHealthState() {
  const s = $state({
    live: null as any, check: null as any, report: null as any, statusError: null as string | null,
    params: null as any, engineStatus: null as any, speakersStatus: null as any,
    setup: card(), headset: card(), stacked: card(), anticheat: card(), perf: card(), cohost: card(),
    busy: false, error: null as string | null, info: null as string | null,
  });
  let gone = false;
  const offs: (() => void)[] = [];
  let lastTotal: number | null = null;

  function follow(sub: Promise<() => void>) {
    sub.then((u) => (gone ? u() : offs.push(u))).catch(() => {});
  }
  function read(into: Card, call: () => Promise<any>) {
    call().then((v) => { if (!gone) { into.value = v; into.error = null; } })
      .catch((e) => { if (!gone) into.error = errorText(e); });
  }
  function readSpeakers() {
    output.status().then((v) => { if (!gone) s.speakersStatus = v; }).catch(() => {});
  }
  function takeLive(live: any) {
    s.live = live;
    // The speakers' running flag is read again whenever the total moves.
    if (lastTotal !== null && live?.total !== lastTotal) readSpeakers();
    lastTotal = live?.total ?? null;
  }
  function readStatus() {
    doctor.status().then((v: any) => {
      if (gone) return;
      takeLive(v.live);
      s.check = v.check;
      s.report = v.report;
      s.statusError = null;
    }).catch((e) => { if (!gone) s.statusError = errorText(e); });
  }

  /** One action at a time; a failure goes to the error banner, a result text to the info banner. */
  async function act(body: () => Promise<string | void>) {
    if (s.busy) return;
    s.busy = true;
    s.error = null;
    try {
      const text = await body();
      if (typeof text === 'string' && !gone) s.info = text;
    } catch (e) {
      if (!gone) s.error = errorText(e);
    } finally {
      if (!gone) s.busy = false;
    }
  }

  return {
    get s() { return s; },
    get engineRunning() { return s.engineStatus?.running === true; },
    get speakersRunning() { return s.speakersStatus?.running === true; },
    get safety() { return { safetyMs: s.params?.buffer?.safetyMs ?? 0, autoTune: s.params?.buffer?.autoTune ?? true }; },

    mount() {
      readStatus();
      engine.params().then((p) => { if (!gone) s.params = p; }).catch((e) => { if (!gone) s.error ??= errorText(e); });
      engine.status().then((v) => { if (!gone) s.engineStatus = v; }).catch(() => {});
      readSpeakers();
      read(s.setup, audioSetup.state);
      read(s.headset, headset.state);
      read(s.stacked, stacked.report);
      read(s.anticheat, anticheat.state);
      read(s.perf, perf.state);
      read(s.cohost, cohost.status);
      follow(doctor.onLive((v) => takeLive(v)));
      follow(doctor.onProgress((v) => (s.check = v)));
      follow(doctor.onReport((v) => (s.report = v)));
      follow(engine.onParams((p) => (s.params = p)));
      follow(engine.onStatus((v) => (s.engineStatus = v)));
      follow(audioSetup.onState((v) => (s.setup.value = v)));
      follow(headset.onState((v) => (s.headset.value = v)));
      follow(stacked.onReport((v) => (s.stacked.value = v)));
      follow(anticheat.onState((v) => (s.anticheat.value = v)));
      follow(perf.onState((v) => (s.perf.value = v)));
      follow(cohost.onStatus((v) => (s.cohost.value = v)));
      const poll = setInterval(() => read(s.cohost, cohost.status), 2000);
      return () => {
        gone = true;
        clearInterval(poll);
        for (const u of offs.splice(0)) u();
      };
    },

    dismissError() { s.error = null; },
    dismissInfo() { s.info = null; },
    act,

    runCheck: () => act(async () => { s.check = await doctor.runCheck(); }),
    cancelCheck: () => act(async () => { await doctor.cancelCheck(); }),
    resetCounters: () => act(async () => { takeLive(await doctor.reset()); }),

    /** Choosing a size pins the buffer first while auto-tune is on. */
    chooseSafety: (ms: number) => act(async () => {
      for (const w of safetyWrites(s.params?.buffer?.autoTune ?? true, ms)) s.params = await engine.set(w.path, w.value);
    }),
    setAutoTune: (on: boolean) => act(async () => { s.params = await engine.set('buffer.autoTune', on); }),

    gameMode: (on: boolean | null) => act(async () => {
      s.perf.value = await perf.gameModeSet(on);
    }),
    /** Shown at once, sent, then the state read again. */
    perfSet: (path: string, value: unknown) => act(async () => {
      if (s.perf.value?.settings) s.perf.value = { ...s.perf.value, settings: { ...s.perf.value.settings, [path]: value } };
      try {
        await perf.set(path, value);
      } finally {
        s.perf.value = await perf.state().catch(() => s.perf.value);
      }
    }),
    headsetCheck: () => act(async () => { s.headset.value = await headset.check(); }),
    stackedCheck: () => act(async () => { s.stacked.value = await stacked.check(); }),
    /** Puts back a setting the double-processing fix changed. */
    stackedUndo: (target: string) => act(async () => {
      const r: any = await stacked.undo(target);
      if (r?.report) s.stacked.value = r.report;
      return r?.message;
    }),

    /** A finding's button. */
    runAction: (a: any) => act(async () => {
      switch (a?.kind) {
        case 'openSoundSettings':
          await doctor.openSoundSettings(a.flow ?? 'render');
          return 'Sound settings opened: pick the device and set it to 48000 Hz (with PipeWire, default.clock.rate = 48000). Then run the sound check again.';
        case 'openPowerOptions': await doctor.openPowerOptions(false); return;
        case 'openPowerAdvanced': await doctor.openPowerOptions(true); return;
        case 'setSafety':
          await engine.set('buffer.autoTune', false);
          s.params = await engine.set('buffer.safetyMs', a.value ?? 10);
          return;
        case 'disableDeepFilter': s.params = await engine.set('denoise.model', 'rnnoise'); return;
        case 'startEngine': s.engineStatus = await engine.start(); return;
        case 'stackedFix': {
          const r: any = await stacked.fix(a.target);
          if (r?.report) s.stacked.value = r.report;
          return r?.message;
        }
        case 'stackedOpen':
          await stacked.open(a.target);
          if (a.target === 'discordVoice') return 'Discord opened on Voice & Video. Brannock checks again when Discord next opens your mic, or click Check again.';
          return;
        case 'headsetFix': {
          const r: any = await headset.fix(a.target);
          if (r?.report) s.headset.value = r.report;
          return r?.message;
        }
        case 'headsetOpenRecording':
          await doctor.openSoundSettings('capture');
          return 'Sound settings opened on the input devices: make the microphone you talk into the default. Set the headset\'s Hands-Free profile off if you never talk through the headset.';
        case 'aecMode':
          s.params = await engine.set('aec.mode', a.target ?? 'on');
          s.stacked.value = await stacked.check();
          return 'Echo cancellation is on (Chain page). Turn off your call app\'s own echo cancellation so only one runs.';
      }
    }),
  };
}

// The Co-hosts page's data: the engine parameters, the co-host status, meters and level
// checks it follows, and the one way it changes anything (a parameter path through
// `engine_set`).
import { cohost, engine } from '../../lib/api';
import { errorText } from '../../lib/bridge';
import { engineParamsWriter, readDeviceList } from '../../lib/engine_page';
import { patchParams } from '../../lib/params';

export type CohostsState = ReturnType<typeof createCohostsState>;

const STATUS_POLL_MS = 2000;

export function createCohostsState() {
  const s = $state<{
    params: any; engineStatus: any; status: any; meters: any; devices: any[]; checks: Record<number, any>;
    error: string | null; devicesError: string | null;
  }>({
    params: null, engineStatus: null, status: null, meters: null, devices: [], checks: {}, error: null, devicesError: null,
  });
  let gone = false;
  const offs: (() => void)[] = [];

  const live = () => !gone;
  const { writer, fromEvent, read } = engineParamsWriter(live, (p) => (s.params = p), (e) => (s.error = e));

  function follow(sub: Promise<() => void>) {
    sub.then((u) => (gone ? u() : offs.push(u))).catch(() => {});
  }

  const readDevices = () => readDeviceList(live, s);

  function readStatus() {
    cohost.status().then((v) => { if (!gone) s.status = v; }).catch((e) => { if (!gone) s.error ??= errorText(e); });
  }
  function takeCheck(v: any) {
    const mic = Number(v?.mic);
    if (Number.isInteger(mic) && mic >= 1) s.checks = { ...s.checks, [mic]: v };
  }

  return {
    get s() { return s; },
    get running() { return s.engineStatus?.running === true; },

    mount() {
      read().catch((e) => { if (!gone) s.error = errorText(e); });
      engine.status().then((v) => { if (!gone) s.engineStatus = v; }).catch(() => {});
      readStatus();
      cohost.meters().then((v) => { if (!gone) s.meters = v; }).catch(() => {});
      readDevices();
      follow(engine.onParams((p) => (s.params = fromEvent(p))));
      follow(engine.onStatus((v) => (s.engineStatus = v)));
      follow(cohost.onStatus((v) => (s.status = v)));
      follow(cohost.onMeters((v) => (s.meters = v)));
      follow(cohost.onCheck(takeCheck));
      const poll = setInterval(readStatus, STATUS_POLL_MS);
      return () => {
        gone = true;
        clearInterval(poll);
        for (const u of offs.splice(0)) u();
      };
    },

    /** Shown at once; one write per path in flight. */
    write(path: string, value: unknown) {
      if (s.params) s.params = patchParams($state.snapshot(s.params), path, value);
      writer.write(path, value);
    },

    refreshDevices: readDevices,

    async check(mic: number) {
      s.checks = { ...s.checks, [mic]: { mic, step: 'quiet', secondsLeft: 3, message: '' } };
      try {
        const first = await cohost.check(mic);
        // Events may already have moved the check on.
        if (!gone && s.checks[mic]?.message === '') takeCheck(first);
      } catch (e) {
        if (!gone) s.checks = { ...s.checks, [mic]: { mic, step: 'error', secondsLeft: 0, message: errorText(e) } };
      }
    },
  };
}

// The Chain page's data: what it reads on open, the events it follows and the one way
// it changes the chain (a parameter path through `engine_set`).
import { ab, audioSetup, device, engine, perf, producer, stacked } from '../../lib/api';
import { errorText } from '../../lib/bridge';
import { engineParamsWriter, readDeviceList } from '../../lib/engine_page';
import { patchParams } from '../../lib/params';
import { LOG_LIMIT, mergeAction, producerMark } from '../../lib/producer';

export type ChainState = ReturnType<typeof createChainState>;

export function createChainState() {
  const s = $state<{
    params: any; status: any; meters: any; devices: any[]; ab: any; abError: string | null;
    aec: any; aecError: string | null; suppressors: string[]; hw: any; perf: any;
    error: string | null; starting: boolean; devicesError: string | null;
    // The outputs as the audio set-up knows them (with their kind), for Hear myself's note.
    outputs: any[];
    // The producer's action log, newest first, for the marks beside the controls it moved;
    // the path whose marked changes are being undone.
    actions: any[]; undoing: string | null;
  }>({
    params: null, status: null, meters: null, devices: [], ab: null, abError: null, aec: null, aecError: null,
    suppressors: [], hw: null, perf: null, error: null, starting: false, devicesError: null, outputs: [],
    actions: [], undoing: null,
  });
  let gone = false;
  const offs: (() => void)[] = [];

  const live = () => !gone;
  const { writer, fromEvent, read } = engineParamsWriter(live, (p) => (s.params = p), (e) => (s.error = e));

  function follow(sub: Promise<() => void>) {
    sub.then((u) => (gone ? u() : offs.push(u))).catch(() => {});
  }

  const readDevices = () => readDeviceList(live, s);

  function readHw() {
    device.state().then((v) => { if (!gone) s.hw = v; }).catch(() => { if (!gone) s.hw = null; });
  }
  function readAec() {
    engine.aecStatus().then((v) => { if (!gone) { s.aec = v; s.aecError = null; } })
      .catch((e) => { if (!gone) s.aecError = errorText(e); });
  }

  return {
    get s() { return s; },
    get running() { return s.status?.running === true; },

    mount() {
      read().catch((e) => { if (!gone) s.error = errorText(e); });
      engine.status().then((v) => { if (!gone) s.status = v; }).catch((e) => { if (!gone) s.error ??= errorText(e); });
      readDevices();
      ab.state().then((v) => { if (!gone) s.ab = v; }).catch((e) => { if (!gone) s.abError = errorText(e); });
      stacked.report().then((v: any) => { if (!gone) s.suppressors = v?.suppressors ?? []; }).catch(() => {});
      readAec();
      readHw();
      audioSetup.state().then((v: any) => { if (!gone) s.outputs = v?.outputs ?? []; }).catch(() => {});
      follow(audioSetup.onState((v: any) => { if (Array.isArray(v?.outputs)) s.outputs = v.outputs; }));
      // Game mode's state: which noise suppressor runs.
      perf.state().then((v) => { if (!gone) s.perf = v; }).catch(() => {});
      follow(perf.onState((v) => (s.perf = v)));
      follow(engine.onParams((p) => (s.params = fromEvent(p))));
      follow(engine.onStatus((v) => (s.status = v)));
      follow(engine.onMeters((m) => (s.meters = m)));
      follow(ab.onState((v) => (s.ab = v)));
      follow(stacked.onReport((v: any) => (s.suppressors = v?.suppressors ?? [])));
      follow(engine.onAecStatus((v) => { s.aec = v; s.aecError = null; }));
      follow(device.onState((v) => (s.hw = v)));
      follow(device.onPresence(() => readHw()));
      producer.log(LOG_LIMIT).then((v: any) => {
        // Actions announced while the log was read are newer: they go on top of it.
        if (!gone && Array.isArray(v)) s.actions = [...s.actions].reverse().reduce((list, a) => mergeAction(list, a), v);
      }).catch(() => {});
      follow(producer.onAction((a) => (s.actions = mergeAction(s.actions, a))));
      return () => {
        gone = true;
        for (const u of offs.splice(0)) u();
      };
    },

    /** Shown at once; one write per path in flight. */
    write(path: string, value: unknown) {
      // The shown record is a reactive proxy; the patch works on a plain copy.
      if (s.params) s.params = patchParams($state.snapshot(s.params), path, value);
      writer.write(path, value);
    },

    /** One stage's values back to their defaults (its switch stays). */
    async resetStage(stage: string) {
      s.error = null;
      try {
        const p = await engine.resetStage(stage);
        if (!gone) s.params = fromEvent(p);
      } catch (e) {
        if (!gone) s.error = errorText(e);
      }
    },

    rescan: readDevices,

    /** The producer's own change of a path that the chain still holds, or null. */
    mark(path: string) {
      return s.params ? producerMark(s.actions, s.params, path) : null;
    },

    /** Undoes the producer's run of changes of a path, newest first, back to the value before it. */
    async undoMark(path: string) {
      const m = this.mark(path);
      if (!m || s.undoing) return;
      s.undoing = path;
      s.error = null;
      try {
        for (const id of m.ids) {
          const a = await producer.undo(id);
          if (gone) return;
          s.actions = mergeAction(s.actions, a);
        }
      } catch (e) {
        if (!gone) s.error = errorText(e);
      } finally {
        s.undoing = null;
      }
    },

    async startStop() {
      if (s.starting) return;
      s.starting = true;
      s.error = null;
      try {
        const r = this.running ? await engine.stop() : await engine.start();
        if (!gone) s.status = r;
        // A start fills unset devices in the live record.
        await read();
      } catch (e) {
        // A failed start keeps the old status.
        if (!gone) s.error = errorText(e);
      } finally {
        s.starting = false;
      }
    },

    // Every change of the recorder is announced as "ab:state"; a command's answer is a
    // copy that a newer event may already have overtaken, so only failures are taken.
    async abRun(call: () => Promise<any>) {
      s.abError = null;
      try {
        await call();
      } catch (e) {
        if (!gone) s.abError = errorText(e);
      }
    },
  };
}

export function navigate(page: string) {
  window.dispatchEvent(new CustomEvent('brannock:navigate', { detail: page }));
}

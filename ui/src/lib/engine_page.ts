// What the pages that edit engine parameters share: the parameter writer wired to
// `engine_set` with the writes still pending laid over every parameter record that
// arrives, and the device list read.
import { engine } from './api';
import { errorText } from './bridge';
import { ParamWriter } from './chain';
import { patchParams } from './params';

/**
 * `live` says whether the page is still open; `setParams` takes every parameter record
 * (answers, reads, events); `setError` takes a failed write's text, and null once a write
 * succeeds. A failed write reads the parameters again.
 *
 * Records from "engine:params" (`fromEvent`) arrive in the order the back end made them.
 * An answer or a read may have been made before an event that reached the page first
 * (two calls answered by two threads), so a reply whose call was overtaken by an event is
 * not shown: the event is at least as new, and every later change sends its own event.
 */
export function engineParamsWriter(live: () => boolean, setParams: (p: any) => void,
  setError: (text: string | null) => void) {
  let events = 0;
  const overlay = (p: any) => {
    let out = p;
    for (const [k, v] of writer.pending()) out = patchParams(out, k, v);
    return out;
  };
  const fromEvent = (p: any) => {
    events++;
    return overlay(p);
  };
  // Answers a call's record, or null when an event overtook the call.
  const unless_overtaken = async (call: () => Promise<any>) => {
    const seen = events;
    const record = await call();
    return events === seen ? record : null;
  };
  const read = () => unless_overtaken(() => engine.params()).then((p) => {
    if (live() && p !== null) setParams(overlay(p));
  });
  const writer = new ParamWriter(
    (path, value) => unless_overtaken(() => engine.set(path, value)),
    (answer) => {
      if (!live()) return;
      // Writes of other paths still running or held are newer than this answer.
      if (answer !== null) setParams(overlay(answer));
      setError(null);
    },
    (e) => {
      if (!live()) return;
      setError(errorText(e));
      read().catch(() => {});
    },
  );
  return { writer, overlay, fromEvent, read };
}

/** Reads the audio devices into `s.devices`, or the failure's text into `s.devicesError`. */
export async function readDeviceList(live: () => boolean, s: { devices: any[]; devicesError: string | null }) {
  try {
    const d = await engine.listDevices();
    if (live()) {
      s.devices = Array.isArray(d) ? d : [];
      s.devicesError = null;
    }
  } catch (e) {
    if (live()) s.devicesError = errorText(e);
  }
}

// What the pages that edit engine parameters share: the parameter writer wired to
// `engine_set` with the writes still pending laid over every parameter record that
// arrives, and the device list read.
import { engine } from './api';
import { errorText } from './bridge';
import { ParamWriter } from './chain';
import { patchParams } from './params';

/**
 * `live` says whether the page is still open; `setParams` takes every parameter record
 * (answers, re-reads, events passed through `overlay`); `setError` takes a failed write's
 * text, and null once a write succeeds. A failed write re-reads the parameters.
 */
export function engineParamsWriter(live: () => boolean, setParams: (p: any) => void,
  setError: (text: string | null) => void) {
  const overlay = (p: any) => {
    let out = p;
    for (const [k, v] of writer.pending()) out = patchParams(out, k, v);
    return out;
  };
  const writer = new ParamWriter(
    (path, value) => engine.set(path, value),
    (answer) => {
      if (!live()) return;
      // Writes of other paths still running or held are newer than this answer.
      setParams(overlay(answer));
      setError(null);
    },
    (e) => {
      if (!live()) return;
      setError(errorText(e));
      engine.params().then((p) => { if (live()) setParams(overlay(p)); }).catch(() => {});
    },
  );
  return { writer, overlay };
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

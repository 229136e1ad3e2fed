// Thinning of meter-like events: in game mode with slow meters one event every 500 ms
// per subscription, else every event. No trailing delivery.
import { listen } from './bridge';

let interval = 0;
export function setMeterInterval(ms: number) {
  interval = ms;
}
export function meterInterval() {
  return interval;
}

export function throttled<T>(handler: (p: T) => void, now: () => number = () => performance.now()): (p: T) => void {
  let last = -Infinity;
  return (p: T) => {
    const t = now();
    if (interval === 0 || t - last >= interval) {
      last = t;
      handler(p);
    }
  };
}

const METER_EVENTS = new Set(['engine:meters', 'cohost:meters', 'output:meters', 'mixer:state', 'vmics:state', 'meters:suite']);

/** Subscribes, thinning the meter-like events. */
export function listenMeter<T>(event: string, handler: (p: T) => void) {
  return listen<T>(event, METER_EVENTS.has(event) ? throttled(handler) : handler);
}

/** Follows the performance state once at load. */
export function intervalFromPerf(state: any): number {
  return state?.gameMode?.active === true && state?.settings?.gameSlowMeters === true ? 500 : 0;
}

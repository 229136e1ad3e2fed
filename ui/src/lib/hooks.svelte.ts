// Hooks shared by pages; call them while a component is being set up.
import { onMount } from 'svelte';
import { audioSetup, device, deviceRestore, speak } from './api';
import { errorText } from './bridge';
import { FOLLOW_VALUE, followValue, hardwareMicPresent, type FollowFeature } from './devices';

/** Follows the audio setup's routing row of one feature ("monitor", "speakers", "mixer"). */
export function useDeviceFollow(feature: FollowFeature) {
  const s = $state<{ row: any; headphones: string; error: string | null }>({ row: null, headphones: '', error: null });
  const take = (st: any) => {
    s.row = (st?.follow ?? []).find((r: any) => r?.feature === feature) ?? null;
    s.headphones = String(st?.listen?.label ?? '');
  };
  onMount(() => {
    let off: (() => void) | undefined;
    let gone = false;
    audioSetup.state().then((st) => { if (!gone) take(st); }).catch(() => {});
    audioSetup.onState(take).then((u) => (gone ? u() : (off = u)));
    return () => { gone = true; off?.(); };
  });
  return {
    get value() { return followValue(s.row); },
    get row() { return s.row; },
    get headphones() { return s.headphones; },
    get error() { return s.error; },
    async choose(value: string) {
      try {
        // The follow choice is the selector's own value; the back end takes null for it.
        take(await audioSetup.set(`route.${feature}`, value === FOLLOW_VALUE ? null : value));
        s.error = null;
      } catch (e) {
        s.error = errorText(e);
      }
    },
  };
}

/** Whether a BEACN Mic is here, from the hardware module (held, or on USB where it cannot
 * be held yet; followed as it comes and goes) and the endpoint names `names` gives; what
 * belongs to that hardware shows only then. */
export function useHardwareMic(names: () => Iterable<string | null | undefined>) {
  const s = $state<{ hw: any }>({ hw: null });
  onMount(() => {
    const offs: (() => void)[] = [];
    let gone = false;
    const read = () => {
      device.state().then((v) => { if (!gone) s.hw = { ...s.hw, connected: v?.connected }; }).catch(() => {});
      deviceRestore.diagnostics().then((d) => { if (!gone) s.hw = { ...s.hw, micOnUsb: d?.micOnUsb }; }).catch(() => {});
    };
    read();
    const keep = (p: Promise<() => void>) => p.then((u) => (gone ? u() : offs.push(u))).catch(() => {});
    keep(device.onState((v) => { if (!gone) s.hw = { ...s.hw, connected: v?.connected }; }));
    keep(device.onPresence(() => read()));
    return () => { gone = true; offs.forEach((u) => u()); };
  });
  return {
    get present() { return hardwareMicPresent(s.hw, names()); },
  };
}

/** The speak state and settings for the Voices page and the speak window. */
export function useSpeak(opts: { voices?: boolean } = {}) {
  const s = $state<{ state: any; settings: any; voices: any; error: string | null }>({ state: null, settings: null, voices: null, error: null });
  onMount(() => {
    let off: (() => void) | undefined;
    let gone = false;
    speak.state().then((v) => { if (!gone) s.state = v; }).catch((e) => (s.error = errorText(e)));
    speak.settings().then((v) => { if (!gone) s.settings = v; }).catch((e) => (s.error = errorText(e)));
    if (opts.voices !== false) speak.voices(false).then((v) => { if (!gone) s.voices = v; }).catch(() => {});
    speak.onState((v) => (s.state = v)).then((u) => (gone ? u() : (off = u)));
    return () => { gone = true; off?.(); };
  });
  return {
    get state() { return s.state; },
    get settings() { return s.settings; },
    get voices() { return s.voices; },
    get error() { return s.error; },
    set error(v: string | null) { s.error = v; },
    /** True when the back end took the text. */
    async say(text: string, raw: boolean | null = null, voice: string | null = null): Promise<boolean> {
      try {
        s.state = await speak.say(text, raw, voice);
        s.error = null;
        return true;
      } catch (e) {
        s.error = errorText(e);
        return false;
      }
    },
    async stop() {
      try {
        s.state = await speak.stop();
      } catch (e) {
        s.error = errorText(e);
      }
    },
    async change(patch: Record<string, unknown>) {
      const before = s.settings;
      s.settings = { ...(before ?? {}), ...patch };
      try {
        s.settings = await speak.set(patch);
      } catch (e) {
        s.error = errorText(e);
        s.settings = before;
      }
    },
    async refreshVoices() {
      try {
        s.voices = await speak.voices(true);
      } catch (e) {
        s.error = errorText(e);
      }
    },
  };
}

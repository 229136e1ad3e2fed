// The phone page's logic that does not touch the DOM: the token in the address, the
// reconnect schedule, pairing-code input and coalesced writes of continuous controls.

/** The token of "#t=<64 hex>" or "&t=<64 hex>" in the fragment, lower-cased; null otherwise. */
export function fragmentToken(hash: string): string | null {
  const m = /(?:^#|&)t=([0-9a-fA-F]{64})(?![0-9a-fA-F])/.exec(hash.startsWith('#') ? hash : `#${hash}`);
  return m ? m[1].toLowerCase() : null;
}

const DELAYS = [500, 1000, 2000, 4000, 8000, 10000];

/** The wait before reconnect attempt `attempt` (0-based). */
export function reconnectDelay(attempt: number): number {
  return DELAYS[Math.min(Math.max(0, Math.floor(attempt)), DELAYS.length - 1)];
}

/** The six digits of a typed code, or an error text. */
export function pairingCode(typed: string): { code: string } | { error: string } {
  const digits = typed.replace(/\D/g, '');
  return digits.length === 6 ? { code: digits } : { error: 'The pairing code has 6 digits' };
}

/** The socket address for the page's location. */
export function socketUrl(protocol: string, host: string, token: string): string {
  return `${protocol === 'https:' ? 'wss:' : 'ws:'}//${host}/ws?t=${token}`;
}

/**
 * At most one request in flight per key; a newer value replaces the waiting one, and
 * when a request ends the waiting value goes out only if it differs from the one sent.
 */
export class Coalescer<V> {
  private inFlight = new Map<string, V>();
  private waiting = new Map<string, V>();

  constructor(private send: (key: string, value: V) => Promise<unknown>, private onError: (key: string, e: unknown) => void = () => {}) {}

  write(key: string, value: V): void {
    if (this.inFlight.has(key)) {
      this.waiting.set(key, value);
      return;
    }
    this.start(key, value);
  }

  /** The value the view should show for a key with writes pending. */
  pending(key: string): V | undefined {
    return this.waiting.has(key) ? this.waiting.get(key) : this.inFlight.get(key);
  }

  private start(key: string, value: V): void {
    this.inFlight.set(key, value);
    this.send(key, value)
      .catch((e) => this.onError(key, e))
      .finally(() => {
        const sent = this.inFlight.get(key);
        this.inFlight.delete(key);
        if (!this.waiting.has(key)) return;
        const next = this.waiting.get(key) as V;
        this.waiting.delete(key);
        if (!Object.is(next, sent)) this.start(key, next);
      });
  }
}

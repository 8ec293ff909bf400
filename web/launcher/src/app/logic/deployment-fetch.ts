// Fetching a deployment file from an address typed into the import field.
import { ReplyError, errorReason } from './errors';
import { isHttpUrl } from './url';

export const TYPING_DELAY_MS = 600;

/** The reason of a failed fetch: "HTTP <status> <text>", led by a short plain-text reply. */
export function deploymentFetchReason(err: unknown): string {
  if (!(err instanceof ReplyError)) return errorReason(err);
  const status = `HTTP ${err.status}${err.statusText ? ' ' + err.statusText : ''}`;
  const body = err.body.replace(/\r?\n$/, '');
  const plain = err.contentType.toLowerCase().startsWith('text/plain');
  if (plain && body.trim() !== '' && body.length <= 200 && !/[\r\n]/.test(body)) return `${body} (${status})`;
  return status;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/**
 * Decides when a typed address is fetched: 600 ms after the last keystroke,
 * or at once on Enter; an address is not fetched again while its fetch runs
 * or after it succeeded, except on Enter.
 */
export class AddressFetchGate {
  private timer: unknown = null;
  private readonly running = new Set<string>();
  private readonly done = new Set<string>();

  constructor(
    private readonly timers: Timers,
    /** Resolves true when the address was fetched (and imported or refused for its content). */
    private readonly fetchAddress: (url: string) => Promise<boolean>,
    private readonly refuse: (reason: string) => void,
  ) {}

  typed(value: string): void {
    this.cancel();
    const url = value.trim();
    if (!isHttpUrl(url)) return;
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      if (this.running.has(url) || this.done.has(url)) return;
      void this.run(url);
    }, TYPING_DELAY_MS);
  }

  enter(value: string): void {
    this.cancel();
    const url = value.trim();
    if (url === '') return;
    if (!isHttpUrl(url)) {
      this.refuse('enter an http:// or https:// address');
      return;
    }
    void this.run(url);
  }

  cancel(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private async run(url: string): Promise<void> {
    this.running.add(url);
    try {
      if (await this.fetchAddress(url)) this.done.add(url);
    } finally {
      this.running.delete(url);
    }
  }
}

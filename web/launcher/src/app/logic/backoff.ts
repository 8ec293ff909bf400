// Delay between polls of the running application.

export const POLL_BASE_MS = 2000;
export const POLL_CAP_MS = 30000;
export const POLL_DOWN_AFTER = 5;

export class PollBackoff {
  private failures = 0;

  /** min(base × 2^min(failures, 30), cap). */
  delay(): number {
    return Math.min(POLL_BASE_MS * 2 ** Math.min(this.failures, 30), POLL_CAP_MS);
  }

  success(): void {
    this.failures = 0;
  }

  failure(): void {
    this.failures++;
  }

  /** True after POLL_DOWN_AFTER failures in a row. */
  get down(): boolean {
    return this.failures >= POLL_DOWN_AFTER;
  }

  get failuresInARow(): number {
    return this.failures;
  }
}

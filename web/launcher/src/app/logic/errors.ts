// Failures of the page's requests and the reason texts its toasts show.

/** An HTTP reply that was not successful; the body has been read. */
export class ReplyError extends Error {
  constructor(
    readonly status: number,
    readonly statusText: string,
    readonly body: string,
    readonly contentType: string,
  ) {
    super(`HTTP ${status}${statusText ? ' ' + statusText : ''}`);
    this.name = 'ReplyError';
  }
}

/** A failed call through the window's bound methods (status above 300). */
export class BoundReplyError extends Error {
  constructor(
    readonly method: string,
    readonly path: string,
    readonly status: number,
    readonly body: string,
  ) {
    super(`HTTP ${method} ${path} failed: ${status} ${body}`);
    this.name = 'BoundReplyError';
  }
}

/** No reply header in time. */
export class TimeoutError extends Error {
  constructor(readonly seconds: number) {
    super(`the server took longer than ${seconds}s to reply`);
    this.name = 'TimeoutError';
  }
}

/** A reply that should have been JSON and was not. */
export class NotJsonError extends Error {
  constructor() {
    super('the reply is not JSON');
    this.name = 'NotJsonError';
  }
}

export const NO_DETAILS = '(open console for details)';

/** The status of a failed reply, whichever way it came; 0 when the failure was no reply. */
export function failureStatus(err: unknown): number {
  if (err instanceof ReplyError || err instanceof BoundReplyError) return err.status;
  return 0;
}

function replyBodyReason(body: string): string {
  try {
    const v: unknown = JSON.parse(body);
    if (v && typeof v === 'object') {
      const o = v as Record<string, unknown>;
      if (typeof o['code'] === 'number' && typeof o['message'] === 'string') return o['message'];
    }
  } catch {
    // not JSON: the text itself
  }
  return body.trim();
}

/** The reason part of an error toast. */
export function errorReason(err: unknown): string {
  if (err instanceof ReplyError) {
    return replyBodyReason(err.body) || err.message;
  }
  if (err instanceof Error) return err.message || NO_DETAILS;
  if (typeof err === 'string') return err;
  return NO_DETAILS;
}

/** "context: reason". */
export function errorText(context: string, err: unknown): string {
  return `${context}: ${errorReason(err)}`;
}

// The page's request layer: ordinary HTTP requests in a browser tab, bound
// methods of the desktop window for everything but GET and bundles, which
// go to the window's own upload requests in pieces.
import { BoundReplyError, ReplyError, TimeoutError } from './errors';

/** The desktop window's bound methods; rejects with the method's error text. */
export interface Bridge {
  call(method: string, ...args: unknown[]): Promise<unknown>;
  /** Listens to a named event of the window; returns the function that stops listening. */
  on?(event: string, listener: (data: unknown) => void): () => void;
}

/** Bytes sent so far and in all. */
export type Progress = (done: number, total: number) => void;

/** The part of XMLHttpRequest an upload uses. */
export interface UploadRequest {
  open(method: string, url: string): void;
  setRequestHeader(name: string, value: string): void;
  withCredentials: boolean;
  readonly upload: {
    onprogress: ((e: { loaded: number; total: number; lengthComputable: boolean }) => void) | null;
    onload: (() => void) | null;
  };
  onreadystatechange: (() => void) | null;
  onload: (() => void) | null;
  onerror: (() => void) | null;
  onabort: (() => void) | null;
  readonly readyState: number;
  readonly status: number;
  readonly statusText: string;
  readonly responseText: string;
  getResponseHeader(name: string): string | null;
  send(body: Blob): void;
  abort(): void;
}

export interface Reply {
  status: number;
  body: string;
}

export type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;

export interface RequestEnv {
  fetch: FetchFn;
  /** Present in the desktop window only. */
  bridge: Bridge | null;
  /** The session key the page's address carried at load, sent as "Secret". */
  secret: string | null;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  /** A new XMLHttpRequest: uploads report their progress, which fetch does not. */
  newUpload?(): UploadRequest;
}

export interface SendOptions {
  body?: string | Uint8Array;
  contentType?: string;
  /** Seconds to wait for the reply header; 15 unless given. */
  timeoutSeconds?: number;
}

/** A bundle the page holds: its size and, read when asked, its bytes from start to end. */
export interface PieceSource {
  readonly size: number;
  piece(start: number, end: number): Promise<ArrayBuffer | Uint8Array>;
}

/**
 * Pieces of a file, read one at a time and never whole, or of bytes. A
 * piece of bytes is a copy: a view would keep the whole buffer alive for as
 * long as the web view holds on to the request that sent it.
 */
export function piecesOf(source: Blob | Uint8Array): PieceSource {
  if (source instanceof Uint8Array) return { size: source.length, piece: async (start, end) => source.slice(start, end) };
  return { size: source.size, piece: (start, end) => source.slice(start, end).arrayBuffer() };
}

export const DEFAULT_TIMEOUT_S = 15;
export const REPOSITORY_TIMEOUT_S = 35;
export const BUNDLE_CONTENT_TYPE = 'com.quillonlabs/application';
/** The window's event while it reads a file for an import: {"done", "total"} in bytes. */
export const IMPORT_PROGRESS_EVENT = 'import:progress';
/** The desktop window's own requests that take a bundle in pieces (no launcher in a browser tab has them). */
export const UPLOADS_PATH = '/zorurud/window/uploads';
/** Bytes of one piece sent to the window; the window takes at most 16 MiB. */
export const PIECE_BYTES = 8 << 20;
const HEADERS_RECEIVED = 2;

/** Standard base64 with - and _ for + and /, padding kept. */
export function base64Url(bytes: Uint8Array): string {
  let binary = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    binary += String.fromCharCode(...bytes.subarray(i, i + step));
  }
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_');
}

function readBoundReply(value: unknown): Reply {
  let v = value;
  if (typeof v === 'string') v = JSON.parse(v);
  const o = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  return {
    status: typeof o['status'] === 'number' ? o['status'] : 0,
    body: typeof o['body'] === 'string' ? o['body'] : '',
  };
}

/** Runs fetch and fails when the reply header has not arrived within the time-out. */
export async function fetchWithTimeout(
  env: Pick<RequestEnv, 'fetch' | 'setTimeout' | 'clearTimeout'>,
  url: string,
  init: RequestInit,
  timeoutSeconds: number,
): Promise<Response> {
  const abort = new AbortController();
  let timedOut = false;
  const timer = env.setTimeout(() => {
    timedOut = true;
    abort.abort();
  }, timeoutSeconds * 1000);
  try {
    return await env.fetch(url, { ...init, signal: abort.signal });
  } catch (e) {
    if (timedOut) throw new TimeoutError(timeoutSeconds);
    throw e;
  } finally {
    env.clearTimeout(timer);
  }
}

export class Requester {
  constructor(private readonly env: RequestEnv) {}

  get inDesktopWindow(): boolean {
    return this.env.bridge !== null;
  }

  /** Sends a request to the launcher; resolves with a successful reply, rejects otherwise. */
  async send(method: string, path: string, opts: SendOptions = {}): Promise<Reply> {
    const bridge = this.env.bridge;
    if (bridge && method !== 'GET') {
      let raw: unknown;
      if (opts.body === undefined) raw = await bridge.call('Http', method, path);
      else if (typeof opts.body === 'string') raw = await bridge.call('HttpWBody', method, path, opts.body);
      else raw = await bridge.call('HttpBinary', 'POST', path, base64Url(opts.body));
      const reply = readBoundReply(raw);
      if (reply.status > 300) throw new BoundReplyError(method, path, reply.status, reply.body);
      return reply;
    }
    const headers: Record<string, string> = {};
    if (this.env.secret) headers['Secret'] = this.env.secret;
    if (opts.contentType) headers['Content-Type'] = opts.contentType;
    const init: RequestInit = { method, headers, credentials: 'include' };
    if (opts.body !== undefined) init.body = opts.body as BodyInit;
    const res = await fetchWithTimeout(this.env, path, init, opts.timeoutSeconds ?? DEFAULT_TIMEOUT_S);
    const body = await res.text();
    if (!res.ok) {
      throw new ReplyError(res.status, res.statusText, body, res.headers.get('Content-Type') ?? '');
    }
    return { status: res.status, body };
  }

  /**
   * POSTs a file or blob as it is, without copying it, reporting the bytes
   * sent. The reply header's time-out starts once the last byte has gone.
   * For browser tabs: the desktop window's asset handler gets no blob bodies.
   */
  upload(path: string, body: Blob, opts: { contentType?: string; onProgress?: Progress } = {}): Promise<Reply> {
    const make = this.env.newUpload;
    if (!make) return Promise.reject(new Error('uploads are not available here'));
    const xhr = make();
    const seconds = DEFAULT_TIMEOUT_S;
    return new Promise<Reply>((resolve, reject) => {
      let timer: unknown = null;
      let timedOut = false;
      const stopTimer = () => {
        if (timer !== null) this.env.clearTimeout(timer);
        timer = null;
      };
      xhr.open('POST', path);
      xhr.withCredentials = true;
      if (this.env.secret && !this.env.bridge) xhr.setRequestHeader('Secret', this.env.secret);
      if (opts.contentType) xhr.setRequestHeader('Content-Type', opts.contentType);
      xhr.upload.onprogress = (e) => opts.onProgress?.(e.loaded, e.lengthComputable ? e.total : body.size);
      xhr.upload.onload = () => {
        opts.onProgress?.(body.size, body.size);
        timer = this.env.setTimeout(() => {
          timedOut = true;
          xhr.abort();
        }, seconds * 1000);
      };
      xhr.onreadystatechange = () => {
        if (xhr.readyState >= HEADERS_RECEIVED) stopTimer();
      };
      xhr.onload = () => {
        stopTimer();
        const text = xhr.responseText;
        if (xhr.status >= 200 && xhr.status < 300) resolve({ status: xhr.status, body: text });
        else reject(new ReplyError(xhr.status, xhr.statusText, text, xhr.getResponseHeader('Content-Type') ?? ''));
      };
      xhr.onerror = () => {
        stopTimer();
        reject(new TypeError('the upload to the launcher failed'));
      };
      xhr.onabort = () => {
        stopTimer();
        reject(timedOut ? new TimeoutError(seconds) : new Error('the upload was cancelled'));
      };
      xhr.send(body);
    });
  }

  /**
   * Desktop window only: the window asks for a bundle with its own file
   * chooser and reads the file itself, reporting progress as events.
   * Resolves null when the user cancelled.
   */
  async importChosenFile(onProgress?: Progress): Promise<Reply | null> {
    const bridge = this.env.bridge;
    if (!bridge) throw new Error('the file chooser is only available in the desktop window');
    const stop = bridge.on?.(IMPORT_PROGRESS_EVENT, (data) => {
      const o = (typeof data === 'string' ? JSON.parse(data) : data) as Record<string, unknown> | null;
      if (o && typeof o['done'] === 'number' && typeof o['total'] === 'number') onProgress?.(o['done'], o['total']);
    });
    try {
      const reply = readBoundReply(await bridge.call('ImportApplicationFile'));
      if (reply.status === 0) return null;
      if (reply.status > 300) throw new BoundReplyError('POST', '/zorurud/apps', reply.status, reply.body);
      return reply;
    } finally {
      stop?.();
    }
  }

  /**
   * Desktop window only: sends a bundle to POST /zorurud/apps through the
   * window's upload requests, one piece after the other (its web view gives
   * the window no blob bodies), and reports the bytes sent. Each piece has
   * the usual time-out; the import at the end has none, as the bound
   * methods have none. Failures read as those of the bound methods.
   */
  async importInPieces(source: PieceSource, onProgress?: Progress, pieceBytes = PIECE_BYTES): Promise<Reply> {
    const post = (body?: ArrayBuffer | Uint8Array): RequestInit => ({
      method: 'POST',
      ...(body ? { body: body as BodyInit, headers: { 'Content-Type': 'application/octet-stream' } } : {}),
    });
    const refused = async (res: Response) => new BoundReplyError('POST', '/zorurud/apps', res.status, await res.text());
    const begun = await fetchWithTimeout(this.env, `${UPLOADS_PATH}?size=${source.size}`, post(), DEFAULT_TIMEOUT_S);
    if (!begun.ok) throw await refused(begun);
    const id: unknown = (JSON.parse(await begun.text()) as Record<string, unknown> | null)?.['id'];
    if (typeof id !== 'string') throw new Error('the window did not name the upload');
    const upload = `${UPLOADS_PATH}/${encodeURIComponent(id)}`;
    try {
      onProgress?.(0, source.size);
      for (let start = 0; start < source.size; start += pieceBytes) {
        const end = Math.min(start + pieceBytes, source.size);
        const body = await source.piece(start, end);
        const res = await fetchWithTimeout(this.env, `${upload}?offset=${start}`, post(body), DEFAULT_TIMEOUT_S);
        if (!res.ok) throw await refused(res);
        onProgress?.(end, source.size);
      }
    } catch (e) {
      await this.env.fetch(upload, { method: 'DELETE' }).catch(() => undefined);
      throw e;
    }
    // The window drops the upload once this is asked, whatever the outcome.
    const res = await this.env.fetch(`${upload}/finish`, post());
    const reply = { status: res.status, body: await res.text() };
    if (reply.status > 300) throw new BoundReplyError('POST', '/zorurud/apps', reply.status, reply.body);
    return reply;
  }

  /** A request to an outside address: never with the session key. */
  async outside(url: string, credentials: RequestCredentials): Promise<Response> {
    const res = await fetchWithTimeout(this.env, url, { method: 'GET', mode: 'cors', credentials }, DEFAULT_TIMEOUT_S);
    if (!res.ok) {
      const body = await res.text().catch(() => '');
      throw new ReplyError(res.status, res.statusText, body, res.headers.get('Content-Type') ?? '');
    }
    return res;
  }
}

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { BoundReplyError, ReplyError, TimeoutError } from './errors';
import { HttpLauncherApi } from './api';
import { Bridge, IMPORT_PROGRESS_EVENT, PieceSource, RequestEnv, Requester, UPLOADS_PATH, UploadRequest, base64Url, piecesOf } from './request';

interface Sent {
  url: string;
  init: RequestInit;
}

function manualTimers() {
  const pending: { fn: () => void; ms: number; cleared: boolean }[] = [];
  return {
    pending,
    setTimeout(fn: () => void, ms: number) {
      const t = { fn, ms, cleared: false };
      pending.push(t);
      return t;
    },
    clearTimeout(h: unknown) {
      (h as { cleared: boolean }).cleared = true;
    },
    fire() {
      for (const t of pending) if (!t.cleared) t.fn();
    },
  };
}

function env(over: Partial<RequestEnv>, reply: () => Promise<Response>, sent: Sent[] = []): RequestEnv {
  const timers = manualTimers();
  return {
    fetch: (url, init) => {
      sent.push({ url, init: init ?? {} });
      return reply();
    },
    bridge: null,
    secret: null,
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    ...over,
  };
}

test('base64 with the URL-safe alphabet keeps its padding', () => {
  assert.equal(base64Url(new Uint8Array([0xfb, 0xff, 0xbf])), '-_-_');
  assert.equal(base64Url(new Uint8Array([0xfb, 0xf0])), '-_A=');
  assert.equal(base64Url(new Uint8Array([1])), 'AQ==');
  const big = new Uint8Array(100000).fill(7);
  assert.equal(base64Url(big), Buffer.from(big).toString('base64'));
});

test('browser tab: credentials, the session key header and failed replies', async () => {
  const sent: Sent[] = [];
  const ok = new Requester(env({ secret: 'k3y' }, async () => new Response('{"a":1}', { status: 200 }), sent));
  const r = await ok.send('PUT', '/zorurud/settings', { body: '{}', contentType: 'application/json' });
  assert.equal(r.body, '{"a":1}');
  assert.equal(sent[0].url, '/zorurud/settings');
  assert.equal(sent[0].init.method, 'PUT');
  assert.equal(sent[0].init.credentials, 'include');
  assert.deepEqual(sent[0].init.headers, { Secret: 'k3y', 'Content-Type': 'application/json' });

  const failing = new Requester(
    env({}, async () => new Response('nope\n', { status: 404, statusText: 'Not Found', headers: { 'Content-Type': 'text/plain' } })),
  );
  await assert.rejects(failing.send('GET', '/zorurud/apps'), (e: unknown) => {
    assert.ok(e instanceof ReplyError);
    assert.deepEqual([e.status, e.statusText, e.body, e.contentType], [404, 'Not Found', 'nope\n', 'text/plain']);
    return true;
  });
});

test('outside requests never carry the session key', async () => {
  const sent: Sent[] = [];
  const r = new Requester(env({ secret: 'k3y' }, async () => new Response('x'), sent));
  await r.outside('https://backend.test/info', 'include');
  await r.outside('https://cdn.test/a.szip', 'omit');
  assert.deepEqual(sent.map((s) => [s.init.mode, s.init.credentials, s.init.headers]), [
    ['cors', 'include', undefined],
    ['cors', 'omit', undefined],
  ]);
});

test('no reply header in time fails with the time-out in seconds', async () => {
  const timers = manualTimers();
  const e: RequestEnv = {
    fetch: (_url, init) =>
      new Promise((_resolve, reject) => {
        init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      }),
    bridge: null,
    secret: null,
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
  };
  const r = new Requester(e);
  const pending = r.send('GET', '/zorurud/cors-proxy?url=x', { timeoutSeconds: 35 });
  assert.deepEqual(timers.pending.map((t) => t.ms), [35000]);
  timers.fire();
  await assert.rejects(pending, (err: unknown) => {
    assert.ok(err instanceof TimeoutError);
    assert.equal(err.message, 'the server took longer than 35s to reply');
    return true;
  });
  const quick = r.send('GET', '/zorurud/apps');
  assert.equal(timers.pending[1].ms, 15000);
  timers.pending[1].fn();
  await assert.rejects(quick, /the server took longer than 15s to reply/);
});

test('desktop window: bound methods for all but GET', async () => {
  const calls: unknown[][] = [];
  let status = 200;
  const bridge: Bridge = {
    async call(method, ...args) {
      calls.push([method, ...args]);
      return method === 'HttpBinary' ? JSON.stringify({ status, body: 'as text' }) : { status, body: 'ok', Header: null };
    },
  };
  const sent: Sent[] = [];
  const r = new Requester(env({ bridge }, async () => new Response('[]'), sent));
  assert.equal((await r.send('GET', '/zorurud/deployments')).body, '[]');
  assert.equal(sent.length, 1);
  await r.send('DELETE', '/zorurud/running');
  await r.send('POST', '/zorurud/running', { body: '{"a":1}', contentType: 'application/json' });
  assert.equal((await r.send('POST', '/zorurud/apps', { body: new Uint8Array([0xfb, 0xf0]) })).body, 'as text');
  assert.deepEqual(calls, [
    ['Http', 'DELETE', '/zorurud/running'],
    ['HttpWBody', 'POST', '/zorurud/running', '{"a":1}'],
    ['HttpBinary', 'POST', '/zorurud/apps', '-_A='],
  ]);
  status = 300;
  await r.send('DELETE', '/zorurud/running');
  status = 409;
  await assert.rejects(r.send('POST', '/zorurud/running', { body: '{}' }), (e: unknown) => {
    assert.ok(e instanceof BoundReplyError);
    assert.equal(e.message, 'HTTP POST /zorurud/running failed: 409 ok');
    return true;
  });
});

class FakeUpload implements UploadRequest {
  opened = '';
  headers: Record<string, string> = {};
  body: Blob | null = null;
  aborted = false;
  withCredentials = false;
  readonly upload: UploadRequest['upload'] = { onprogress: null, onload: null };
  onreadystatechange: (() => void) | null = null;
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onabort: (() => void) | null = null;
  readyState = 1;
  status = 0;
  statusText = '';
  responseText = '';
  replyType = '';
  open(method: string, url: string) { this.opened = `${method} ${url}`; }
  setRequestHeader(name: string, value: string) { this.headers[name] = value; }
  getResponseHeader(name: string) { return name === 'Content-Type' ? this.replyType : null; }
  send(body: Blob) { this.body = body; }
  abort() { this.aborted = true; this.onabort?.(); }
  /** The server's side: every byte taken, then the reply. */
  answer(status: number, text: string, type = 'text/plain') {
    this.upload.onload?.();
    this.readyState = 2;
    this.onreadystatechange?.();
    Object.assign(this, { status, statusText: status < 300 ? 'Created' : 'Bad Request', responseText: text, replyType: type, readyState: 4 });
    this.onload?.();
  }
}

function uploads(over: Partial<RequestEnv> = {}) {
  const timers = manualTimers();
  const made: FakeUpload[] = [];
  const r = new Requester(
    env({ setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout, newUpload: () => made[made.push(new FakeUpload()) - 1], ...over }, async () => new Response('')),
  );
  return { r, timers, made };
}

test('uploads: the blob itself, its progress, and the reply time-out only after the last byte', async () => {
  const { r, timers, made } = uploads({ secret: 'key' });
  const file = new Blob(['0123456789']);
  const progress: [number, number][] = [];
  const ok = r.upload('/zorurud/apps', file, { contentType: 'com.quillonlabs/application', onProgress: (d, t) => progress.push([d, t]) });
  const x = made[0];
  assert.equal(x.opened, 'POST /zorurud/apps');
  assert.equal(x.body, file);
  assert.equal(x.withCredentials, true);
  assert.deepEqual(x.headers, { Secret: 'key', 'Content-Type': 'com.quillonlabs/application' });
  x.upload.onprogress!({ loaded: 4, total: 10, lengthComputable: true });
  x.upload.onprogress!({ loaded: 6, total: 0, lengthComputable: false });
  assert.equal(timers.pending.length, 0, 'no time-out while sending');
  x.answer(201, '{"name":"app"}');
  assert.deepEqual(await ok, { status: 201, body: '{"name":"app"}' });
  assert.deepEqual(progress, [[4, 10], [6, 10], [10, 10]]);
  assert.equal(timers.pending[0].ms, 15000);
  assert.ok(timers.pending[0].cleared, 'the header came in time');

  const refused = r.upload('/zorurud/apps', file);
  made[1].answer(400, 'The file you uploaded is either not a Morvane application, or has been tampered with.');
  await assert.rejects(refused, (e: unknown) => {
    assert.ok(e instanceof ReplyError);
    assert.equal(e.status, 400);
    assert.match(e.body, /not a Morvane application/);
    return true;
  });

  const slow = r.upload('/zorurud/apps', file);
  made[2].upload.onload!();
  timers.pending[timers.pending.length - 1].fn();
  assert.ok(made[2].aborted);
  await assert.rejects(slow, /the server took longer than 15s to reply/);
});

test('desktop window: the chooser import reports the window\'s progress until its reply', async () => {
  const listeners = new Map<string, (data: unknown) => void>();
  const replies: unknown[] = [{ status: 0, body: '', Header: null }, { status: 400, body: 'Could not read the file: x is not a regular file', Header: null }];
  const bridge: Bridge = {
    async call(method) {
      assert.equal(method, 'ImportApplicationFile');
      listeners.get(IMPORT_PROGRESS_EVENT)?.({ done: 5, total: 10 });
      listeners.get(IMPORT_PROGRESS_EVENT)?.('{"done":10,"total":10}');
      return replies.shift() ?? JSON.stringify({ status: 201, body: '{"name":"app"}' });
    },
    on(event, listener) {
      listeners.set(event, listener);
      return () => listeners.delete(event);
    },
  };
  const r = new Requester(env({ bridge }, async () => new Response('')));
  assert.equal(await r.importChosenFile(), null, 'cancelled');
  await assert.rejects(r.importChosenFile(), /HTTP POST \/zorurud\/apps failed: 400 Could not read the file/);
  const progress: [number, number][] = [];
  assert.deepEqual(await r.importChosenFile((d, t) => progress.push([d, t])), { status: 201, body: '{"name":"app"}' });
  assert.deepEqual(progress, [[5, 10], [10, 10]]);
  assert.equal(listeners.size, 0, 'stops listening');
});

/** Plays the window's upload requests; a script's answer replaces the usual one. */
function uploadWindow(script: {
  begin?: () => Response;
  piece?: (offset: number) => Response | undefined;
  finish?: () => Response;
} = {}) {
  const w = { seen: [] as string[], offsets: [] as number[], bytes: Buffer.alloc(0) };
  const fetch = async (url: string, init?: RequestInit): Promise<Response> => {
    const method = init?.method ?? 'GET';
    w.seen.push(`${method} ${url}`);
    const u = new URL(url, 'http://window.test');
    if (method === 'POST' && u.pathname === UPLOADS_PATH) {
      return script.begin?.() ?? new Response(JSON.stringify({ id: 'u/1' }), { status: 201 });
    }
    if (method === 'POST' && u.pathname === `${UPLOADS_PATH}/u%2F1`) {
      const offset = Number(u.searchParams.get('offset'));
      const scripted = script.piece?.(offset);
      if (scripted) return scripted;
      w.offsets.push(offset);
      w.bytes = Buffer.concat([w.bytes, Buffer.from(init!.body as Uint8Array)]);
      return new Response(null, { status: 204 });
    }
    if (method === 'POST' && u.pathname === `${UPLOADS_PATH}/u%2F1/finish`) {
      return script.finish?.() ?? new Response('{"name":"app"}', { status: 201 });
    }
    if (method === 'DELETE') return new Response(null, { status: 204 });
    return new Response('not found', { status: 404 });
  };
  return { w, fetch };
}

function inWindow(fetch: RequestEnv['fetch']) {
  const bound: string[] = [];
  const bridge: Bridge = {
    async call(method) {
      bound.push(method);
      return null;
    },
  };
  return { r: new Requester(env({ bridge, fetch }, async () => new Response(''))), bound };
}

test('desktop window: a bundle goes to the window in pieces, in order, with progress to its size', async () => {
  const whole = Uint8Array.from({ length: 30 }, (_, i) => i);
  const cases: { name: string; source: PieceSource; bytes: Uint8Array; offsets: number[] }[] = [
    { name: 'a file', source: piecesOf(new Blob([whole.slice(0, 10)])), bytes: whole.slice(0, 10), offsets: [0, 4, 8] },
    { name: 'bytes inside a larger buffer', source: piecesOf(whole.subarray(10, 20)), bytes: whole.slice(10, 20), offsets: [0, 4, 8] },
    { name: 'a whole number of pieces', source: piecesOf(whole.subarray(0, 8)), bytes: whole.slice(0, 8), offsets: [0, 4] },
    { name: 'nothing', source: piecesOf(new Uint8Array(0)), bytes: new Uint8Array(0), offsets: [] },
  ];
  for (const c of cases) {
    const { w, fetch } = uploadWindow();
    const { r, bound } = inWindow(fetch);
    const progress: [number, number][] = [];
    const reply = await r.importInPieces(c.source, (d, t) => progress.push([d, t]), 4);
    assert.deepEqual(reply, { status: 201, body: '{"name":"app"}' }, c.name);
    assert.equal(w.seen[0], `POST ${UPLOADS_PATH}?size=${c.bytes.length}`, c.name);
    assert.equal(w.seen.at(-1), `POST ${UPLOADS_PATH}/u%2F1/finish`, c.name);
    assert.deepEqual(w.offsets, c.offsets, c.name);
    assert.deepEqual([...w.bytes], [...c.bytes], c.name);
    assert.deepEqual(progress[0], [0, c.bytes.length], c.name);
    assert.deepEqual(progress.at(-1), [c.bytes.length, c.bytes.length], c.name);
    for (let i = 1; i < progress.length; i++) assert.ok(progress[i][0] >= progress[i - 1][0], `${c.name}: never back`);
    assert.ok(progress.every(([, t]) => t === c.bytes.length), c.name);
    assert.ok(!w.seen.some((s) => s.startsWith('DELETE')), `${c.name}: nothing cancelled`);
    assert.deepEqual(bound, [], `${c.name}: no bound method`);
  }
});

test('desktop window: a refused upload fails as the bound methods do, and one cut short is cancelled', async () => {
  const text = (status: number, body: string) => () => new Response(body, { status });
  const unreadable: PieceSource = { size: 10, piece: async () => Promise.reject(new Error('the file could not be read')) };
  const cases: {
    name: string;
    script?: Parameters<typeof uploadWindow>[0];
    source?: PieceSource;
    error: string;
    status?: number;
    cancelled: boolean;
  }[] = [
    {
      name: 'too large to begin',
      script: { begin: text(413, 'a bundle may have at most 2147483648 bytes') },
      error: 'HTTP POST /zorurud/apps failed: 413 a bundle may have at most 2147483648 bytes',
      status: 413,
      cancelled: false,
    },
    {
      name: 'a piece refused',
      script: { piece: (at) => (at === 4 ? text(409, 'the piece starts at byte 4, but the upload has 0 bytes')() : undefined) },
      error: 'HTTP POST /zorurud/apps failed: 409 the piece starts at byte 4, but the upload has 0 bytes',
      status: 409,
      cancelled: true,
    },
    {
      name: 'the window gone',
      script: { piece: () => { throw new TypeError('Load failed'); } },
      error: 'Load failed',
      cancelled: true,
    },
    { name: 'the file unreadable', source: unreadable, error: 'the file could not be read', cancelled: true },
    {
      name: 'not a bundle',
      script: { finish: text(400, 'The file you uploaded is either not a Morvane application, or has been tampered with.') },
      error: 'HTTP POST /zorurud/apps failed: 400 The file you uploaded is either not a Morvane application, or has been tampered with.',
      status: 400,
      cancelled: false,
    },
  ];
  for (const c of cases) {
    const { w, fetch } = uploadWindow(c.script);
    const { r } = inWindow(fetch);
    await assert.rejects(r.importInPieces(c.source ?? piecesOf(new Uint8Array(10)), undefined, 4), (e: unknown) => {
      assert.ok(e instanceof Error, c.name);
      assert.equal(e.message, c.error, c.name);
      if (c.status) assert.ok(e instanceof BoundReplyError && e.status === c.status, c.name);
      return true;
    });
    assert.equal(w.seen.includes(`DELETE ${UPLOADS_PATH}/u%2F1`), c.cancelled, c.name);
  }
});

test('the API: bundles go in pieces in the desktop window, never through a bound method', async () => {
  const { w, fetch } = uploadWindow();
  const { r, bound } = inWindow(fetch);
  const api = new HttpLauncherApi(r, null);
  const progress: [number, number][] = [];
  assert.deepEqual(await api.importAppFile(new Blob(['0123456789']), (d, t) => progress.push([d, t])), { name: 'app' });
  assert.deepEqual(await api.importApp(new TextEncoder().encode('abc')), { name: 'app' });
  assert.equal(w.bytes.toString(), '0123456789abc');
  assert.deepEqual(progress, [[0, 10], [10, 10]]);
  assert.deepEqual(bound, []);
});

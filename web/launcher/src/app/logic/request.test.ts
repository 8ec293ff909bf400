import { test } from 'node:test';
import assert from 'node:assert/strict';
import { BoundReplyError, ReplyError, TimeoutError } from './errors';
import { Bridge, RequestEnv, Requester, base64Url } from './request';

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

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ReplyError } from './errors';
import { AddressFetchGate, deploymentFetchReason } from './deployment-fetch';

test('reason of a failed deployment fetch', () => {
  const cases: [unknown, string][] = [
    [new ReplyError(404, 'Not Found', '<html>long</html>', 'text/html'), 'HTTP 404 Not Found'],
    [new ReplyError(403, 'Forbidden', 'the proxy refuses this address: x\n', 'text/plain; charset=utf-8'),
      'the proxy refuses this address: x (HTTP 403 Forbidden)'],
    [new ReplyError(500, '', 'two\nlines', 'text/plain'), 'HTTP 500'],
    [new ReplyError(502, 'Bad Gateway', 'x'.repeat(201), 'text/plain'), 'HTTP 502 Bad Gateway'],
    [new ReplyError(502, 'Bad Gateway', '\n', 'text/plain'), 'HTTP 502 Bad Gateway'],
    [new Error('the server took longer than 15s to reply'), 'the server took longer than 15s to reply'],
  ];
  for (const [err, want] of cases) assert.equal(deploymentFetchReason(err), want);
});

function gateWith(results: Map<string, boolean>) {
  const timers: { fn: () => void; cleared: boolean }[] = [];
  const fetched: string[] = [];
  const refused: string[] = [];
  let release: (() => void) | null = null;
  const gate = new AddressFetchGate(
    {
      setTimeout: (fn) => {
        const t = { fn, cleared: false };
        timers.push(t);
        return t;
      },
      clearTimeout: (h) => ((h as { cleared: boolean }).cleared = true),
    },
    (url) => {
      fetched.push(url);
      return new Promise<boolean>((resolve) => (release = () => resolve(results.get(url) ?? true)));
    },
    (reason) => refused.push(reason),
  );
  const tick = () => {
    for (const t of timers.splice(0)) if (!t.cleared) t.fn();
  };
  const finish = async () => {
    release?.();
    release = null;
    await new Promise((r) => setImmediate(r));
  };
  return { gate, fetched, refused, tick, finish };
}

test('typed addresses are fetched once after the pause; Enter fetches again', async () => {
  const g = gateWith(new Map([['https://fails.test/d', false]]));
  g.gate.typed('https://dep');
  g.gate.typed('https://dep.test/north.dep');
  g.tick();
  assert.deepEqual(g.fetched, ['https://dep.test/north.dep']);
  g.gate.typed('https://dep.test/north.dep ');
  g.tick();
  assert.equal(g.fetched.length, 1, 'not again while it runs');
  await g.finish();
  g.gate.typed('https://dep.test/north.dep');
  g.tick();
  assert.equal(g.fetched.length, 1, 'not again after it succeeded');
  g.gate.enter('https://dep.test/north.dep');
  assert.equal(g.fetched.length, 2, 'Enter fetches at once');
  await g.finish();

  g.gate.typed('https://fails.test/d');
  g.tick();
  await g.finish();
  g.gate.typed('https://fails.test/d');
  g.tick();
  assert.deepEqual(g.fetched.slice(2), ['https://fails.test/d', 'https://fails.test/d'], 'a failed fetch may run again');
  await g.finish();

  g.gate.typed('dep.test/x');
  g.tick();
  assert.equal(g.fetched.length, 4, 'not an http address: ignored while typing');
  g.gate.enter('dep.test/x');
  g.gate.enter('   ');
  assert.deepEqual(g.refused, ['enter an http:// or https:// address']);
});

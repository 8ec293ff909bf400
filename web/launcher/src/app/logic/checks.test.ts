import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PollBackoff } from './backoff';
import { datesLine } from './dates';
import { deploymentTextProblem } from './deployment-check';
import { BoundReplyError, ReplyError, TimeoutError, errorReason, errorText, failureStatus } from './errors';
import { hostOf, isHttpUrl, isVersionUrl, withNoCache } from './url';

const SIG = '\n[ENDCONFIGURATION]\n-----BEGIN SIGNATURE-----\nAA==\n-----END SIGNATURE-----\n';
const dep = (config: unknown) => JSON.stringify(config) + SIG;
const good = { baseURL: 'https://api.example.test', applicationName: 'app', deploymentName: 'North' };

test('deployment texts are tested before they are sent', () => {
  const cases: [string, string | null][] = [
    [dep(good), null],
    [dep({ ...good, updateRepo: 'http://updates.example.test/list.json' }), null],
    [dep({ ...good, updateRepo: '' }), null],
    [JSON.stringify(good), 'missing end-of-configuration marker'],
    ['{"baseURL": ' + SIG, 'configuration is not valid JSON'],
    [dep([good]), 'configuration is not an object'],
    [dep(null), 'configuration is not an object'],
    [dep({ ...good, baseURL: undefined }), "field 'baseURL' is missing or not a valid URL"],
    [dep({ ...good, baseURL: 'ftp://x' }), "field 'baseURL' is missing or not a valid URL"],
    [dep({ ...good, baseURL: 7 }), "field 'baseURL' is missing or not a valid URL"],
    [dep({ ...good, updateRepo: 'file:///etc/passwd' }), "field 'updateRepo' is not a valid URL"],
    [dep({ ...good, updateRepo: 5 }), "field 'updateRepo' is not a valid URL"],
    [dep({ ...good, applicationName: 1 }), "field 'applicationName' is missing/incorrect"],
    [dep({ ...good, deploymentName: undefined }), "field 'deploymentName' is missing/incorrect"],
  ];
  for (const [text, want] of cases) assert.equal(deploymentTextProblem(text), want, text.slice(0, 80));
});

test('poll back-off grows to its cap and is down after five failures', () => {
  const b = new PollBackoff();
  assert.equal(b.delay(), 2000);
  const delays: number[] = [];
  for (let i = 0; i < 5; i++) {
    assert.equal(b.down, false);
    b.failure();
    delays.push(b.delay());
  }
  assert.deepEqual(delays, [4000, 8000, 16000, 30000, 30000]);
  assert.equal(b.down, true);
  b.success();
  assert.equal(b.down, false);
  assert.equal(b.delay(), 2000);
  for (let i = 0; i < 40; i++) b.failure();
  assert.equal(b.delay(), 30000);
});

test('reasons of error toasts', () => {
  const cases: [unknown, string][] = [
    [new Error('boom'), 'boom'],
    ['plain text', 'plain text'],
    [new ReplyError(400, 'Bad Request', '{"code": 12, "message": "from json"}', 'application/json'), 'from json'],
    [new ReplyError(400, 'Bad Request', '{"code": "x", "message": "m"}', 'application/json'), '{"code": "x", "message": "m"}'],
    [new ReplyError(404, 'Not Found', 'Application not found to delete.\n', 'text/plain'), 'Application not found to delete.'],
    [new ReplyError(400, 'Bad Request', '', ''), 'HTTP 400 Bad Request'],
    [new BoundReplyError('POST', '/zorurud/apps', 400, 'nope'), 'HTTP POST /zorurud/apps failed: 400 nope'],
    [new TimeoutError(15), 'the server took longer than 15s to reply'],
    [{ some: 'object' }, '(open console for details)'],
    [undefined, '(open console for details)'],
  ];
  for (const [err, want] of cases) assert.equal(errorReason(err), want);
  assert.equal(errorText('Failed to launch', new Error('x')), 'Failed to launch: x');
  assert.equal(failureStatus(new ReplyError(401, '', '', '')), 401);
  assert.equal(failureStatus(new BoundReplyError('GET', '/', 401, '')), 401);
  assert.equal(failureStatus(new TypeError('Failed to fetch')), 0);
});

test('address helpers', () => {
  assert.equal(isHttpUrl('https://x.test/a'), true);
  assert.equal(isHttpUrl('HTTP://x.test'), true);
  assert.equal(isHttpUrl('ftp://x.test'), false);
  assert.equal(isHttpUrl('x.test'), false);
  assert.equal(hostOf('https://a.test:8443/x'), 'a.test:8443');
  assert.equal(hostOf('https://a.test/x'), 'a.test');
  assert.equal(hostOf('::nope'), '::nope');
  assert.equal(withNoCache('https://r.test/v.json', 5), 'https://r.test/v.json?nocache=5');
  assert.equal(withNoCache('https://r.test/v?ch=beta', 5), 'https://r.test/v?ch=beta&nocache=5');
  assert.equal(isVersionUrl('https://x/app.szip'), true);
  assert.equal(isVersionUrl('https:// x'), false);
  assert.equal(isVersionUrl('ftp://x'), false);
});

test('dates line of an installed version', () => {
  const built = new Date(2024, 2, 7, 12).getTime() / 1000;
  const installed = new Date(2024, 11, 25, 12).getTime() / 1000;
  assert.equal(datesLine(built, installed), 'Created 7 Mar 2024 · Installed 25 Dec 2024');
  assert.equal(datesLine(0, installed), 'Installed 25 Dec 2024');
  assert.equal(datesLine(built, undefined), 'Created 7 Mar 2024');
  assert.equal(datesLine(), '');
});

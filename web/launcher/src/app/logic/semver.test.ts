import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  compareSemVer,
  decodeSemVer,
  displayForm,
  encodeSemVer,
  newestFirst,
  parseSemVer,
  sameSemVer,
  semVer,
  shortForm,
  textForm,
} from './semver';

test('parseSemVer reads repository and launcher version texts', () => {
  const cases: [string, ReturnType<typeof parseSemVer>][] = [
    ['1.2.3', semVer(1, 2, 3)],
    ['  v1.2.3  ', semVer(1, 2, 3)],
    ['V4.1.5', semVer(4, 1, 5)],
    ['1.2.3-beta2', semVer(1, 2, 3, 'beta2')],
    ['1.2.3.rc1', semVer(1, 2, 3, 'rc1')],
    ['1.2.3_alpha', semVer(1, 2, 3, 'alpha')],
    ['1.2.3beta', semVer(1, 2, 3, 'beta')],
    ['1.2.3--x', semVer(1, 2, 3, '-x')],
    ['1.2.3-', semVer(1, 2, 3)],
    ['10.20.30-rc-1', semVer(10, 20, 30, 'rc-1')],
    ['1.2.x3-beta', null],
    ['1.2-beta', null],
    ['release', null],
    ['', null],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseSemVer(text), want, text);
});

test('forms of a version', () => {
  const stable = semVer(1, 2, 3);
  const beta = semVer(1, 2, 3, 'beta2');
  assert.equal(displayForm(stable), 'v1.2.3 stable');
  assert.equal(displayForm(beta), 'v1.2.3 beta2');
  assert.equal(shortForm(stable), 'v1.2.3');
  assert.equal(shortForm(beta), 'v1.2.3 beta2');
  assert.equal(textForm(stable), '1.2.3');
  assert.equal(textForm(beta), '1.2.3.beta2');
  assert.deepEqual(encodeSemVer(stable), { maj: 1, min: 2, pat: 3 });
  assert.equal(JSON.stringify(encodeSemVer(beta)), '{"maj":1,"min":2,"pat":3,"rel":"beta2"}');
  assert.deepEqual(decodeSemVer({ maj: 1, min: 2, pat: 3, rel: '' }), stable);
  assert.deepEqual(decodeSemVer({ maj: 1, min: 2, pat: 3, rel: 'beta2', built: 5 }), beta);
  assert.deepEqual(decodeSemVer({ maj: 2 }), semVer(2, 0, 0));
  assert.deepEqual(decodeSemVer(null), semVer(0, 0, 0));
});

test('release order: stable above rc above beta above alpha', () => {
  const texts = ['1.3.0-alpha', '1.3.0-beta1', '1.3.0', '1.2.9', '1.3.0-rc1', '1.3.0-beta2', '1.10.0'];
  const sorted = newestFirst(texts.map((t) => parseSemVer(t)!)).map(displayForm);
  assert.deepEqual(sorted, [
    'v1.10.0 stable',
    'v1.3.0 stable',
    'v1.3.0 rc1',
    'v1.3.0 beta2',
    'v1.3.0 beta1',
    'v1.3.0 alpha',
    'v1.2.9 stable',
  ]);
});

test('compareSemVer of tags', () => {
  const v = (tag?: string) => semVer(2, 0, 0, tag);
  const cases: [string | undefined, string | undefined, number][] = [
    [undefined, 'rc1', 1],
    ['rc1', undefined, -1],
    [undefined, undefined, 0],
    ['beta10', 'beta9', 1],
    ['beta', 'beta1', -1],
    ['beta-2', 'beta.1', 1],
    ['Beta2', 'beta1', 1],
    ['rc1', 'alpha5', 1],
    ['gamma1', 'delta9', 1],
    ['beta1', 'nightly', -1],
    ['2024', 'beta', -1],
    ['x-y', 'x-z', -1],
  ];
  for (const [a, b, sign] of cases) {
    assert.equal(Math.sign(compareSemVer(v(a), v(b))), sign, `${a} vs ${b}`);
    assert.equal(Math.sign(compareSemVer(v(b), v(a))), -sign || 0, `${b} vs ${a}`);
  }
});

test('packed numbers order first', () => {
  assert.ok(compareSemVer(semVer(1, 10, 0), semVer(1, 9, 5)) > 0);
  assert.ok(compareSemVer(semVer(2, 0, 0, 'alpha'), semVer(1, 255, 255)) > 0);
  assert.ok(sameSemVer(semVer(1, 2, 3, 'b'), semVer(1, 2, 3, 'b')));
  assert.ok(!sameSemVer(semVer(1, 2, 3, 'b'), semVer(1, 2, 3)));
});

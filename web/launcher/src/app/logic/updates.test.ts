import { test } from 'node:test';
import assert from 'node:assert/strict';
import { NotJsonError, ReplyError, TimeoutError } from './errors';
import { semVer, textForm } from './semver';
import {
  Offer,
  mergeOffer,
  offerNotes,
  oldestFirst,
  parseManifest,
  repositoryFailureReason,
  repositoryFailureText,
} from './updates';

test('parseManifest reads names, notes and addresses', () => {
  const body = JSON.stringify({
    '1.4.0': { notes: ['a', 3, 'b'], url: 'https://x/1.4.0.szip', urls: ['https://m/1.4.0.szip'], extra: true },
    'v1.5.0-beta1': {},
    'not a version': { url: 'https://x/y' },
    '2.0.0': 'junk',
  });
  const entries = parseManifest(body);
  assert.deepEqual(
    entries.map((e) => [textForm(e.version), e.notes, e.urls]),
    [
      ['1.4.0', ['a', 'b'], ['https://m/1.4.0.szip', 'https://x/1.4.0.szip']],
      ['1.5.0.beta1', [], []],
      ['2.0.0', [], []],
    ],
  );
  for (const bad of ['<html>', '[1,2]', 'null', '"1.2.3"']) {
    assert.throws(() => parseManifest(bad), NotJsonError, bad);
  }
});

test('offers merge deployments, addresses and notes', () => {
  const offers = new Map<string, Offer>();
  const v = semVer(1, 4, 0);
  mergeOffer(offers, 'app', 'South', { version: v, notes: ['south notes'], urls: ['https://s/a', 'https://shared'] });
  mergeOffer(offers, 'app', 'North', { version: v, notes: ['north notes'], urls: ['https://shared', 'https://n/a'] });
  mergeOffer(offers, 'app', 'North', { version: semVer(1, 3, 9), notes: [], urls: [] });
  const offer = offers.get('1.4.0')!;
  assert.deepEqual(offer.deployments, ['North', 'South']);
  assert.deepEqual(offer.urls, ['https://s/a', 'https://shared', 'https://n/a']);
  assert.deepEqual(offerNotes(offer), ['north notes']);
  assert.deepEqual(
    oldestFirst(offers.values()).map((o) => textForm(o.version)),
    ['1.3.9', '1.4.0'],
  );
});

test('reasons a repository could not be read', () => {
  const host = 'updates.example.test';
  const cases: [unknown, string][] = [
    [new ReplyError(403, 'Forbidden', 'the proxy refuses this address: x\n', 'text/plain'), 'the proxy refuses this address: x'],
    [new ReplyError(403, 'Forbidden', '', ''), 'Zorurud refuses the address updates.example.test'],
    [new ReplyError(502, 'Bad Gateway', 'Zorurud could not reach h: the name does not resolve\n', 'text/plain'),
      'Zorurud could not reach h: the name does not resolve'],
    [new ReplyError(500, '', '', ''), 'Zorurud could not reach updates.example.test'],
    [new ReplyError(404, 'Not Found', 'gone', 'text/plain'), 'updates.example.test answered with HTTP 404'],
    [new TimeoutError(35), 'updates.example.test did not answer within 35 seconds'],
    [new NotJsonError(), 'updates.example.test did not return a version list'],
    [new TypeError('Failed to fetch'), 'updates.example.test: Failed to fetch'],
    [new Error(''), 'updates.example.test could not be read'],
    [42, 'updates.example.test could not be read'],
  ];
  for (const [err, want] of cases) assert.equal(repositoryFailureReason(err, host), want);
  assert.equal(
    repositoryFailureText('North', 'x did not answer within 35 seconds'),
    'Could not read the update repository for North: x did not answer within 35 seconds. Versions can still be added from a file in the Version Manager.',
  );
});

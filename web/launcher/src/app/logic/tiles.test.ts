import { test } from 'node:test';
import assert from 'node:assert/strict';
import { semVer, textForm, SemVer } from './semver';
import {
  Tile,
  chooseVersion,
  isRegularDeployment,
  moved,
  orderTiles,
  reasonFromReachability,
  settingsForOrder,
  shownTiles,
  tileFromRecord,
  unreachableFace,
} from './tiles';

const names = (list: { name: string }[]) => list.map((t) => t.name);

test('stored order first, the rest as received', () => {
  const listing = ['South', 'North', 'East'].map((name) => ({ name }));
  assert.deepEqual(names(orderTiles(listing, ['North', 'South'])), ['North', 'South', 'East']);
  assert.deepEqual(names(orderTiles(listing, ['Gone', 'East'])), ['East', 'South', 'North']);
  assert.deepEqual(names(orderTiles(listing, undefined)), ['South', 'North', 'East']);
  assert.deepEqual(names(orderTiles(listing, ['East', 'North', 'East'])), ['East', 'North', 'South']);
});

test('dragging East to the front stores the new order with sorting off', () => {
  const shown = ['North', 'South', 'East'].map((name) => ({ name }));
  const order = names(moved(shown, 2, 0));
  assert.deepEqual(order, ['East', 'North', 'South']);
  const settings = settingsForOrder({ applicationPort: 8080, preferredBrowser: null, sortDeps: true }, order);
  assert.deepEqual(settings, {
    applicationPort: 8080,
    preferredBrowser: null,
    sortDeps: false,
    deploymentOrder: ['East', 'North', 'South'],
  });
  assert.deepEqual(names(moved(shown, 0, 5)), ['South', 'East', 'North']);
});

test('most recently launched first when sortDeps is set', () => {
  const tiles = [
    { name: 'a', lastLaunched: 300 },
    { name: 'b', lastLaunched: 0 },
    { name: 'c', lastLaunched: 500 },
    { name: 'd', lastLaunched: 0 },
  ];
  assert.deepEqual(names(shownTiles(tiles, true)), ['c', 'a', 'b', 'd']);
  assert.deepEqual(names(shownTiles(tiles, false)), ['a', 'b', 'c', 'd']);
});

test('chooseVersion', () => {
  const v120 = semVer(1, 2, 0);
  const v130b1 = semVer(1, 3, 0, 'beta1');
  const v130 = semVer(1, 3, 0);
  const installed = [v130, v130b1, v120];
  const cases: [string, SemVer[], SemVer | undefined, string[], SemVer | undefined][] = [
    ['repository lists 1.2.0', installed, undefined, ['1.2.0'], v120],
    ['empty repository', installed, undefined, [], v130],
    ['only a beta installed', [v130b1], undefined, [], v130b1],
    ['preferred wins', installed, v130b1, ['1.2.0'], v130b1],
    ['preferred not installed', installed, semVer(9, 9, 9), ['1.2.0'], v120],
    ['listed beta', installed, undefined, [textForm(v130b1)], v130b1],
    ['newest stable over newer beta', [semVer(2, 0, 0, 'rc1'), v120], undefined, ['3.0.0'], v120],
    ['nothing installed', [], undefined, ['1.2.0'], undefined],
  ];
  for (const [label, inst, pref, listed, want] of cases) {
    assert.deepEqual(chooseVersion(inst, pref, listed), want, label);
  }
});

test('tiles from the listing', () => {
  const listing: unknown[] = [
    { application: 'app', name: 'North', logoURL: 'l', backendURL: 'https://n', updateRepo: 'https://r', lastLaunched: 7 },
    { name: 'Enclave', logoURL: 'x', enclaves: ['a'] },
    null,
    'text',
  ];
  const regular = listing.filter(isRegularDeployment);
  assert.equal(regular.length, 1);
  const prev: Tile = { ...tileFromRecord(regular[0]), unreachable: true, unreachableReason: { network: true, title: 't', message: 'm' } };
  const kept = tileFromRecord(regular[0], [prev]);
  assert.equal(kept.updateRepoURL, 'https://r');
  assert.equal(kept.lastLaunched, 7);
  assert.equal(kept.unreachable, true);
  assert.deepEqual(kept.unreachableReason, { network: true, title: 't', message: 'm' });
  const moved = tileFromRecord({ ...regular[0], backendURL: 'https://other' }, [prev]);
  assert.equal(moved.unreachable, false);
  assert.equal(moved.unreachableReason, undefined);
});

test('reason of an unreachable backend', () => {
  const url = 'https://api.example.test:8443/base';
  assert.deepEqual(reasonFromReachability({ reachable: true }, url), {
    network: false,
    title: 'Could not connect',
    message:
      'Zorurud reaches api.example.test:8443, but this window could not. If this keeps happening, contact your Morvane administrator.',
  });
  assert.deepEqual(
    reasonFromReachability({ reachable: false, network: true, code: 'dns', title: 'Server not found', message: 'x not found.' }, url),
    { network: true, title: 'Server not found', message: 'x not found.' },
  );
  assert.deepEqual(reasonFromReachability({ reachable: false }, 'not a url'), {
    network: false,
    title: 'Zorurudivity problem',
    message: 'not a url could not be reached.',
  });
  const tile = tileFromRecord({ application: 'a', name: 'North' });
  assert.deepEqual(unreachableFace(tile), { title: 'Zorurudivity problem', message: 'North could not be reached.' });
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { BoundReplyError, ReplyError } from './errors';
import { Clock, Launcher, LauncherApi, LauncherUi } from './launcher';
import { SemVer, displayForm, encodeSemVer, parseSemVer, semVer, textForm } from './semver';
import { Settings } from './tiles';
import { Offer } from './updates';

const v = (t: string) => parseSemVer(t)!;

function dep(name: string, extra: Record<string, unknown> = {}) {
  return {
    application: 'app',
    name,
    logoURL: `https://${name}.test/logo.svg`,
    backendURL: `https://${name}.test`,
    updateRepo: `https://${name}.test/versions.json`,
    releases: [],
    lastLaunched: 0,
    ...extra,
  };
}

function installedList(versions: string[]) {
  return versions.map((t) => ({ ...encodeSemVer(v(t)), built: 1700000000, installed: 1700000100 }));
}

function bundleOf(app: string, version: SemVer): Uint8Array {
  return new TextEncoder().encode(JSON.stringify({ app, version: encodeSemVer(version) }));
}

class Fake implements LauncherApi {
  apps: Record<string, unknown[]> = {};
  deployments: unknown[] = [];
  manifests = new Map<string, unknown>();
  unreachableBackends = new Set<string>();
  reachabilityReply: unknown = { reachable: false, network: true, code: 'dns', title: 'Server not found', message: 'x not found.' };
  bundles = new Map<string, Uint8Array>();
  settings: unknown = {};
  calls: string[] = [];
  failures = new Map<string, unknown>();
  running: unknown = {};
  putSettingsBodies: Settings[] = [];

  private maybeFail(name: string) {
    this.calls.push(name);
    if (this.failures.has(name)) throw this.failures.get(name);
  }

  async getApps() { this.maybeFail('getApps'); return this.apps; }
  async importApp(bytes: Uint8Array, onProgress?: (done: number, total: number) => void) {
    this.maybeFail('importApp');
    if (onProgress) {
      onProgress(bytes.length, bytes.length);
      this.whileSending();
    }
    const got = JSON.parse(new TextDecoder().decode(bytes));
    const list = (this.apps[got.app] ??= []);
    list.push({ ...got.version, installed: 1700000200 });
    return { name: got.app, version: got.version, installed: 1700000200 };
  }
  /** Files sent as they are, and what the test looks at while one is sent. */
  sentFiles: Blob[] = [];
  whileSending: () => void = () => {};
  async importAppFile(file: Blob, onProgress: (done: number, total: number) => void) {
    this.maybeFail('importAppFile');
    this.sentFiles.push(file);
    onProgress(file.size >> 1, file.size);
    this.whileSending();
    return this.importApp(new Uint8Array(await file.arrayBuffer()));
  }
  /** What the window's chooser gives, one per call: a bundle, or null for a cancel. */
  chosen: (Uint8Array | null)[] = [];
  async chooseAndImportApp(onProgress: (done: number, total: number) => void) {
    this.maybeFail('chooseAndImportApp');
    const bytes = this.chosen.shift() ?? null;
    if (bytes === null) return null;
    onProgress(bytes.length, bytes.length);
    this.whileSending();
    return this.importApp(bytes);
  }
  async deleteApp(name: string, version: SemVer) {
    this.maybeFail(`deleteApp ${name} ${textForm(version)}`);
    this.apps[name] = (this.apps[name] ?? []).filter((x) => textForm(v(`${(x as any).maj}.${(x as any).min}.${(x as any).pat}${(x as any).rel ? '-' + (x as any).rel : ''}`)) !== textForm(version));
  }
  async getDeployments() { this.maybeFail('getDeployments'); return this.deployments; }
  async importDeployment(text: string) {
    this.maybeFail('importDeployment');
    const config = JSON.parse(text.split('[ENDCONFIGURATION]')[0]);
    return dep(config.deploymentName, { backendURL: config.baseURL, updateRepo: config.updateRepo ?? '' });
  }
  async deleteDeployment(name: string) { this.maybeFail(`deleteDeployment ${name}`); }
  async reachability(name: string) { this.maybeFail(`reachability ${name}`); return this.reachabilityReply; }
  async getRunning() { this.maybeFail('getRunning'); return this.running; }
  async launch(application: string, deployment: string, version: SemVer) {
    this.maybeFail(`launch ${application} ${deployment} ${textForm(version)}`);
    return { application, deployment, version: encodeSemVer(version), address: 'http://127.0.0.1:8080' };
  }
  async getSettings() { this.maybeFail('getSettings'); return this.settings; }
  async putSettings(s: Settings) { this.maybeFail('putSettings'); this.putSettingsBodies.push(s); }
  async getInfo() { return { version: '4.1.5' }; }
  async getOS() { return 'windows'; }
  async readRepository(url: string) {
    const base = url.replace(/[?&]nocache=\d+$/, '');
    this.maybeFail(`readRepository ${base}`);
    if (!this.manifests.has(base)) return '{}';
    return JSON.stringify(this.manifests.get(base));
  }
  async readThroughProxy(url: string) { this.maybeFail(`proxy ${url}`); return ''; }
  async probeBackend(url: string) {
    this.maybeFail(`probe ${url}`);
    if (this.unreachableBackends.has(url)) throw new TypeError('Failed to fetch');
  }
  async fetchBundle(url: string) {
    this.maybeFail(`fetchBundle ${url}`);
    const b = this.bundles.get(url);
    if (!b) throw new ReplyError(404, 'Not Found', '', '');
    return b;
  }
}

class Ui implements LauncherUi {
  toasts: string[] = [];
  offers: Offer[] = [];
  installers: (() => Promise<boolean>)[] = [];
  events: string[] = [];
  toast(kind: string, text: string) { this.toasts.push(`${kind}: ${text}`); }
  offerUpdate(offer: Offer, install: () => Promise<boolean>) { this.offers.push(offer); this.installers.push(install); }
  openLauncherTab() { this.events.push('open tab'); }
  closeWindow() { this.events.push('close window'); }
  reload() { this.events.push('reload'); }
  changed() {}
  log() {}
}

class ManualClock implements Clock {
  t = 1000;
  timers: { at: number; fn: () => void; cleared: boolean }[] = [];
  now() { return this.t; }
  setTimeout(fn: () => void, ms: number) { const x = { at: this.t + ms, fn, cleared: false }; this.timers.push(x); return x; }
  clearTimeout(h: unknown) { (h as { cleared: boolean }).cleared = true; }
  /** Runs the earliest pending timer whose callback matches, advancing time. */
  async runNext(): Promise<number> {
    const live = this.timers.filter((x) => !x.cleared).sort((a, b) => a.at - b.at);
    const next = live[0];
    next.cleared = true;
    const waited = next.at - this.t;
    this.t = next.at;
    next.fn();
    await settle();
    return waited;
  }
}

const settle = () => new Promise((r) => setImmediate(r));

function setup(opts: { desktop?: boolean; defaultList?: string } = {}) {
  const api = new Fake();
  const ui = new Ui();
  const clock = new ManualClock();
  const launcher = new Launcher(api, ui, clock, {
    ownPort: 8083,
    defaultVersionList: opts.defaultList ?? '',
    inDesktopWindow: !!opts.desktop,
  });
  return { api, ui, clock, launcher };
}

const names = (l: Launcher) => l.shown.map((t) => t.name);

test('loading: stored order, enclave entries dropped, versions chosen from the repository', async () => {
  const { api, ui, launcher } = setup();
  api.settings = { deploymentOrder: ['North', 'South'] };
  api.apps = { app: installedList(['1.2.0', '1.3.0-beta1', '1.3.0']) };
  api.deployments = [dep('South'), { name: 'Vault', logoURL: '', enclaves: ['e1'] }, dep('North'), dep('East')];
  api.manifests.set('https://North.test/versions.json', { '1.2.0': { url: 'https://cdn.test/1.2.0.szip' } });
  api.manifests.set('https://South.test/versions.json', {});
  api.manifests.set('https://East.test/versions.json', { '1.3.0-beta1': {} });
  await launcher.load();
  await settle();
  assert.deepEqual(names(launcher), ['North', 'South', 'East']);
  assert.deepEqual(
    launcher.shown.map((t) => [t.name, t.selectedVersion && displayForm(t.selectedVersion)]),
    [['North', 'v1.2.0 stable'], ['South', 'v1.3.0 stable'], ['East', 'v1.3.0 beta1']],
  );
  assert.deepEqual(launcher.settings, { applicationPort: 8080, preferredBrowser: null, deploymentOrder: ['North', 'South'] });
  assert.deepEqual(launcher.launcherVersion, semVer(4, 1, 5));
  assert.equal(launcher.os, 'windows');
  assert.deepEqual(ui.toasts, []);
  assert.deepEqual(ui.offers, []);
});

test('settings that fail to load keep the page port and say so', async () => {
  const { api, ui, launcher } = setup();
  api.failures.set('getSettings', new ReplyError(500, 'Internal Server Error', '', ''));
  await launcher.loadSettings();
  assert.deepEqual(launcher.settings, { applicationPort: 8083, preferredBrowser: null });
  assert.deepEqual(ui.toasts, ['error: Failed to load settings: HTTP 500 Internal Server Error']);
});

test('tiles most recently launched first when sortDeps is set', async () => {
  const { api, launcher } = setup();
  api.settings = { sortDeps: true };
  api.deployments = [dep('A', { lastLaunched: 300 }), dep('B'), dep('C', { lastLaunched: 500 })];
  await launcher.load();
  assert.deepEqual(names(launcher), ['C', 'A', 'B']);
});

test('dragging stores the whole settings; a refused save puts the order back', async () => {
  const { api, ui, launcher } = setup();
  api.settings = { applicationPort: 8085, preferredBrowser: { command: 'x' }, deploymentOrder: ['North', 'South'] };
  api.deployments = [dep('South'), dep('North'), dep('East')];
  await launcher.load();
  await launcher.moveTile(2, 0);
  assert.deepEqual(names(launcher), ['East', 'North', 'South']);
  assert.deepEqual(api.putSettingsBodies, [
    { applicationPort: 8085, preferredBrowser: { command: 'x' }, sortDeps: false, deploymentOrder: ['East', 'North', 'South'] },
  ]);
  api.failures.set('putSettings', new ReplyError(400, 'Bad Request', '', ''));
  await launcher.moveTile(0, 2);
  assert.deepEqual(names(launcher), ['East', 'North', 'South']);
  assert.deepEqual(ui.toasts.filter((t) => t.includes('order')), ['error: Failed to save the deployment order: HTTP 400 Bad Request']);
});

test('update offers: oldest first, once per page load, installed from the listed address', async () => {
  const { api, ui, launcher } = setup();
  api.apps = { app: installedList(['1.3.0']) };
  api.deployments = [dep('North'), dep('South')];
  api.manifests.set('https://North.test/versions.json', {
    '1.5.0': { notes: ['five'], url: 'https://cdn.test/1.5.0.szip' },
    '1.4.0': { notes: ['four north'], urls: ['https://cdn.test/missing.szip', 'https://cdn.test/1.4.0.szip'] },
    '1.3.0': {},
  });
  api.manifests.set('https://South.test/versions.json', { '1.4.0': { notes: ['four south'] } });
  api.bundles.set('https://cdn.test/1.4.0.szip', bundleOf('app', v('1.4.0')));
  api.bundles.set('https://cdn.test/1.5.0.szip', bundleOf('app', v('1.5.0')));
  await launcher.load();
  assert.deepEqual(ui.offers.map((o) => [textForm(o.version), o.deployments]), [
    ['1.4.0', ['North', 'South']],
    ['1.5.0', ['North']],
  ]);
  assert.deepEqual(
    launcher.tiles.map((t) => t.uninstalledRecommended.map(textForm)),
    [['1.5.0', '1.4.0'], ['1.4.0']],
  );
  await launcher.refresh();
  assert.equal(ui.offers.length, 2, 'not offered again before the page reloads');

  assert.equal(await ui.installers[0](), true);
  assert.deepEqual(api.calls.filter((c) => c.startsWith('fetchBundle')), [
    'fetchBundle https://cdn.test/missing.szip',
    'fetchBundle https://cdn.test/1.4.0.szip',
  ]);
  assert.ok(launcher.isInstalled('app', v('1.4.0')));
  assert.equal(launcher.preferred.size, 0, 'an offered install is not preferred');
  assert.deepEqual(launcher.tiles.map((t) => t.uninstalledRecommended.map(textForm)), [['1.5.0'], []]);
  assert.deepEqual(ui.toasts, ['success: Installed app v1.4.0 stable']);
  assert.equal(await ui.installers[0](), true, 'already installed: nothing to do');
  assert.equal(api.calls.filter((c) => c === 'importApp').length, 1);
});

test('two dialogs for the same version share one install', async () => {
  const { api, launcher } = setup();
  api.bundles.set('https://cdn.test/a.szip', bundleOf('app', v('2.0.0')));
  const offer: Offer = { application: 'app', version: v('2.0.0'), deployments: ['N'], urls: ['https://cdn.test/a.szip'], notesByDeployment: new Map() };
  const [a, b] = await Promise.all([launcher.installOffer(offer), launcher.installOffer(offer)]);
  assert.deepEqual([a, b], [true, true]);
  assert.equal(api.calls.filter((c) => c === 'importApp').length, 1);
});

test('a listed package holding another version is refused and removed again', async () => {
  const cases: { label: string; installedBefore: string[]; deleteFails: boolean; want: string }[] = [
    {
      label: 'removed again',
      installedBefore: [],
      deleteFails: false,
      want: 'error: Failed to install: the package listed for app v2.0.0 stable contains app v1.9.0 stable, so it was removed again',
    },
    {
      label: 'kept',
      installedBefore: ['1.9.0'],
      deleteFails: false,
      want: 'error: Failed to install: the package listed for app v2.0.0 stable contains app v1.9.0 stable, which was already installed and is kept',
    },
    {
      label: 'removal fails',
      installedBefore: [],
      deleteFails: true,
      want: 'error: Failed to install: the package listed for app v2.0.0 stable contains app v1.9.0 stable, and removing it failed: delete app v1.9.0 stable in the Version Manager',
    },
  ];
  for (const c of cases) {
    const { api, ui, launcher } = setup();
    api.apps = { app: installedList(c.installedBefore) };
    api.deployments = [dep('North')];
    api.manifests.set('https://North.test/versions.json', { '2.0.0': { url: 'https://cdn.test/2.0.0.szip' } });
    api.bundles.set('https://cdn.test/2.0.0.szip', bundleOf('app', v('1.9.0')));
    if (c.deleteFails) api.failures.set('deleteApp app 1.9.0', new ReplyError(500, '', 'x', ''));
    await launcher.load();
    assert.equal(await ui.installers[0](), false, c.label);
    assert.deepEqual(ui.toasts, [c.want], c.label);
    const deletes = api.calls.filter((x) => x.startsWith('deleteApp'));
    assert.deepEqual(deletes, c.installedBefore.length ? [] : ['deleteApp app 1.9.0'], c.label);
    assert.equal(launcher.isInstalled('app', v('2.0.0')), false, c.label);
  }
});

test('repository failures give one toast each and no offers', async () => {
  const { api, ui, launcher } = setup({ defaultList: 'https://default.test/list.json' });
  api.deployments = [dep('North'), dep('Plain', { updateRepo: '' })];
  api.failures.set('readRepository https://North.test/versions.json', new ReplyError(403, 'Forbidden', 'the proxy refuses this address: no\n', 'text/plain'));
  api.failures.set('readRepository https://default.test/list.json', new ReplyError(502, 'Bad Gateway', '', 'text/plain'));
  await launcher.load();
  assert.deepEqual(ui.toasts.sort(), [
    'error: Could not read the update repository for North: the proxy refuses this address: no. Versions can still be added from a file in the Version Manager.',
    'error: Could not read the update repository for Plain: Zorurud could not reach default.test. Versions can still be added from a file in the Version Manager.',
  ]);
  assert.ok(api.calls.includes('readRepository https://default.test/list.json'));
});

test('reachability: a backend the launcher reaches but the page does not', async () => {
  const { api, ui, launcher, clock } = setup();
  api.deployments = [dep('North'), dep('South')];
  api.unreachableBackends.add('https://North.test/info');
  api.reachabilityReply = { reachable: true };
  await launcher.load();
  await settle();
  const north = launcher.tiles.find((t) => t.name === 'North')!;
  assert.equal(north.unreachable, true);
  assert.equal(north.unreachableReason?.title, 'Could not connect');
  assert.equal(launcher.tiles[1].unreachable, false);

  // A click on an unreachable tile tests it again instead of launching.
  api.unreachableBackends.clear();
  launcher.activate(north);
  assert.equal(north.loadingUnreachable, true);
  launcher.activate(north);
  assert.deepEqual(ui.toasts, ['info: Checking whether North can be reached…']);
  await settle();
  assert.equal(north.unreachable, false);
  assert.equal(north.unreachableReason, undefined);
  assert.ok(!api.calls.some((c) => c.startsWith('launch')));

  // Unreachable tiles are tested again every 30 s.
  api.unreachableBackends.add('https://South.test/info');
  await launcher.checkReachable(launcher.tiles[1]);
  const probes = () => api.calls.filter((c) => c === 'probe https://South.test/info').length;
  const before = probes();
  const retest = clock.timers.find((t) => !t.cleared && t.at === 1000 + 30000)!;
  retest.cleared = true;
  retest.fn();
  await settle();
  assert.equal(probes(), before + 1);
});

test('launching: the chosen version, a new tab in a browser, a refresh either way', async () => {
  const { api, ui, launcher } = setup();
  api.apps = { app: installedList(['1.2.0', '1.3.0']) };
  api.deployments = [dep('North')];
  api.manifests.set('https://North.test/versions.json', { '1.2.0': {} });
  await launcher.load();
  await settle();
  api.calls.length = 0;
  await launcher.launch(launcher.tiles[0]);
  assert.deepEqual(api.calls.slice(0, 1), ['launch app North 1.2.0']);
  assert.ok(api.calls.includes('getDeployments'));
  assert.deepEqual(ui.toasts, ['success: Application launch successful!']);
  assert.deepEqual(ui.events, ['open tab']);
  assert.equal(launcher.launching, null);

  api.failures.set('launch app North 1.2.0', new ReplyError(409, 'Conflict', 'Application already running.', 'text/plain'));
  ui.toasts.length = 0;
  api.calls.length = 0;
  await launcher.launch(launcher.tiles[0]);
  assert.deepEqual(ui.toasts, ['error: Failed to launch: Application already running.']);
  assert.ok(api.calls.includes('probe https://North.test/info'), 'reachability tested again');
  assert.ok(api.calls.includes('getDeployments'));
});

test('launching without a version and in the desktop window', async () => {
  const { api, ui, launcher } = setup({ desktop: true });
  api.deployments = [dep('North')];
  await launcher.load();
  await launcher.launch(launcher.tiles[0]);
  assert.deepEqual(ui.toasts, ['error: No version selected']);
  api.apps = { app: installedList(['1.0.0']) };
  await launcher.refresh();
  await launcher.launch(launcher.tiles[0]);
  assert.deepEqual(ui.events, [], 'the window shows the application itself');
});

test('poll: back-off, shut-down after five failures, reload on 401', async () => {
  const { api, ui, launcher, clock } = setup();
  await launcher.load();
  api.running = { application: 'app', address: 'http://127.0.0.1:8080' };
  const runPoll = async () => {
    const t = (launcher as unknown as { pollTimer: { at: number; fn: () => void; cleared: boolean } }).pollTimer;
    const waited = t.at - clock.t;
    t.cleared = true;
    clock.t = t.at;
    t.fn();
    await settle();
    return waited;
  };
  assert.equal(await runPoll(), 2000);
  assert.equal(launcher.running?.address, 'http://127.0.0.1:8080');
  assert.deepEqual(launcher.shown, [], 'nothing listed while an application runs');
  api.failures.set('getRunning', new TypeError('Failed to fetch'));
  const waits: number[] = [];
  while (!launcher.shutDown) waits.push(await runPoll());
  assert.deepEqual(waits, [2000, 4000, 8000, 16000, 30000]);
  assert.equal(api.calls.filter((c) => c === 'getRunning').length, 7);
  assert.deepEqual(ui.events, []);
  const close = clock.timers.find((t) => !t.cleared && t.at === clock.t + 2000)!;
  close.fn();
  assert.deepEqual(ui.events, ['close window']);
  assert.equal((launcher as unknown as { pollTimer: unknown }).pollTimer, null, 'no more polls');

  const second = setup();
  await second.launcher.load();
  second.api.failures.set('getRunning', new ReplyError(401, 'Unauthorized', '', 'text/plain'));
  await second.clock.runNext();
  assert.deepEqual(second.ui.events, ['reload']);
  assert.equal((second.launcher as unknown as { pollTimer: unknown }).pollTimer, null, 'polling stopped');
});

test('importing a deployment: refused texts send nothing, a known name is overwritten', async () => {
  const { api, ui, launcher } = setup();
  api.deployments = [dep('North')];
  await launcher.load();
  api.calls.length = 0;
  assert.equal(await launcher.importDeploymentText('{"baseURL":"https://x.test"}'), false);
  assert.deepEqual(ui.toasts, ['error: Invalid deployment: missing end-of-configuration marker']);
  assert.ok(!api.calls.includes('importDeployment'));

  const text = (name: string) =>
    JSON.stringify({ baseURL: `https://${name}.test`, applicationName: 'app', deploymentName: name }) + '[ENDCONFIGURATION]\n';
  ui.toasts.length = 0;
  assert.equal(await launcher.importDeploymentText(text('West')), true);
  assert.equal(await launcher.importDeploymentText(text('North')), true);
  assert.deepEqual(ui.toasts, ['success: Imported West', 'success: Overwrote North']);
  assert.deepEqual(launcher.tiles.map((t) => t.name), ['North', 'West']);

  api.failures.set('importDeployment', new ReplyError(401, 'Unauthorized', 'This configuration has been tampered with. Installation refused.', ''));
  ui.toasts.length = 0;
  assert.equal(await launcher.importDeploymentText(text('East')), false);
  assert.deepEqual(ui.toasts, ['error: Failed to import deployment: This configuration has been tampered with. Installation refused.']);
});

test('deleting a deployment', async () => {
  const { api, ui, launcher } = setup();
  api.deployments = [dep('North'), dep('South')];
  await launcher.load();
  launcher.setDeleteMode(true);
  assert.equal(launcher.deleteMode, true);
  api.failures.set('deleteDeployment South', new ReplyError(404, 'Not Found', 'Deployment not found to delete.\n', 'text/plain'));
  assert.equal(await launcher.deleteDeployment('South'), false);
  assert.equal(launcher.deleteMode, true);
  assert.equal(await launcher.deleteDeployment('North'), true);
  assert.deepEqual(ui.toasts, ['error: Failed to remove South: Deployment not found to delete.', 'success: Removed North']);
  assert.deepEqual(names(launcher), ['South']);
  assert.equal(launcher.deleteMode, false);
  launcher.setDeleteMode(true);
  assert.equal(launcher.deleteMode, false, 'needs more than one tile');
});

test('Version Manager: pick, install by hand, delete', async () => {
  const { api, ui, launcher } = setup();
  api.apps = { app: installedList(['1.2.0', '1.3.0']) };
  api.deployments = [dep('North'), dep('South')];
  api.manifests.set('https://North.test/versions.json', { '1.4.0': { url: 'https://cdn.test/1.4.0.szip' } });
  await launcher.load();
  ui.offers.length = 0;

  launcher.pickVersion('app', v('1.2.0'));
  assert.deepEqual(launcher.tiles.map((t) => textForm(t.selectedVersion!)), ['1.2.0', '1.2.0']);
  assert.deepEqual(ui.toasts, ['success: Temporarily switched to v1.2.0 stable']);

  ui.toasts.length = 0;
  assert.equal(await launcher.installByHand('ftp://cdn.test/x.szip'), false);
  api.bundles.set('https://cdn.test/1.4.0.szip', bundleOf('app', v('1.4.0')));
  assert.equal(await launcher.installByHand(' https://cdn.test/1.4.0.szip '), true);
  assert.deepEqual(ui.toasts, ['error: Enter the http(s) address of a .szip file', 'success: Installed app v1.4.0 stable']);
  assert.ok(launcher.isPreferred('app', v('1.4.0')));
  assert.deepEqual(launcher.tiles.map((t) => textForm(t.selectedVersion!)), ['1.4.0', '1.4.0']);
  assert.deepEqual(launcher.tiles[0].uninstalledRecommended, []);

  ui.toasts.length = 0;
  const busy = launcher.installByHand(bundleOf('app', v('1.5.0')));
  assert.equal(await launcher.installByHand(bundleOf('app', v('1.6.0'))), false);
  await busy;
  assert.deepEqual(ui.toasts, ['error: An install is already in progress', 'success: Installed app v1.5.0 stable']);

  ui.toasts.length = 0;
  assert.equal(await launcher.deleteVersion('app', v('1.5.0')), true);
  assert.equal(launcher.preferred.has('app'), false, 'a deleted preferred version stops being preferred');
  assert.ok(!launcher.isInstalled('app', v('1.5.0')));
  assert.deepEqual(ui.toasts, ['success: Deleted app v1.5.0 stable']);
  assert.equal(await launcher.deleteVersion('app', v('1.4.0')), true);
  assert.deepEqual(launcher.tiles[0].uninstalledRecommended.map(textForm), ['1.4.0'], 'listed again');
  assert.deepEqual(ui.offers, [], 'but not offered again');
  assert.deepEqual(launcher.versionList().map((a) => [a.application, a.versions.map(textForm)]), [['app', ['1.3.0', '1.2.0']]]);

  api.failures.set('deleteApp app 1.3.0', new ReplyError(404, 'Not Found', 'Application not found to delete.\n', 'text/plain'));
  ui.toasts.length = 0;
  assert.equal(await launcher.deleteVersion('app', v('1.3.0')), false);
  assert.deepEqual(ui.toasts, ['error: Failed to delete version: Application not found to delete.']);
});

test('by hand from a file, an address or the window chooser: the file as it is, progress while it goes', async () => {
  const { api, ui, launcher } = setup({ desktop: true });
  api.apps = { app: installedList(['1.2.0']) };
  api.deployments = [dep('North')];
  await launcher.load();
  ui.toasts.length = 0;
  const seen: unknown[] = [];
  api.whileSending = () => seen.push({ ...launcher.importProgress!, busy: launcher.versionManagerBusy });

  const file = new Blob([bundleOf('app', v('1.4.0')) as Uint8Array<ArrayBuffer>]);
  assert.equal(await launcher.installByHand(file), true);
  assert.equal(api.sentFiles[0], file, 'the very file, not a copy');
  assert.deepEqual(seen, [{ done: file.size >> 1, total: file.size, busy: true }]);

  api.chosen = [null, bundleOf('app', v('1.5.0'))];
  assert.equal(await launcher.installChosenByHand(), false, 'cancelled');
  assert.equal(await launcher.installChosenByHand(), true);
  const size = bundleOf('app', v('1.5.0')).length;
  assert.deepEqual(seen[1], { done: size, total: size, busy: true });
  assert.equal(launcher.importProgress, null);
  assert.ok(launcher.isPreferred('app', v('1.5.0')));

  const fetched = bundleOf('app', v('1.6.0'));
  api.bundles.set('https://cdn.test/1.6.0.szip', fetched);
  assert.equal(await launcher.installByHand('https://cdn.test/1.6.0.szip'), true);
  assert.deepEqual(seen[2], { done: fetched.length, total: fetched.length, busy: true });

  api.failures.set('chooseAndImportApp', new BoundReplyError('POST', '/zorurud/apps', 400, 'The file you uploaded is either not a Morvane application, or has been tampered with.'));
  assert.equal(await launcher.installChosenByHand(), false);
  assert.equal(launcher.versionManagerBusy, false);
  assert.deepEqual(ui.toasts, [
    'success: Installed app v1.4.0 stable',
    'success: Installed app v1.5.0 stable',
    'success: Installed app v1.6.0 stable',
    'error: Failed to import version: HTTP POST /zorurud/apps failed: 400 The file you uploaded is either not a Morvane application, or has been tampered with.',
  ]);
});

test('an application without versions any more disappears from the catalogue', async () => {
  const { api, launcher } = setup();
  api.apps = { app: installedList(['1.0.0']), other: installedList(['2.0.0']) };
  api.deployments = [dep('North')];
  await launcher.load();
  api.apps = {};
  await launcher.refresh();
  assert.deepEqual(launcher.installedOf('app'), []);
  assert.equal(launcher.installed.has('other'), false);
  assert.equal(launcher.tiles[0].selectedVersion, undefined);
});

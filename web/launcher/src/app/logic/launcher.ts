// The launcher page's store and the flows of its user actions, free of any
// view framework. The view reads the public fields after every change().
// Single-threaded: every method runs on the page's event loop.
import { PollBackoff } from './backoff';
import { deploymentTextProblem } from './deployment-check';
import { NotJsonError, errorText, failureStatus } from './errors';
import {
  SemVer,
  decodeSemVer,
  displayForm,
  newestFirst,
  parseSemVer,
  sameSemVer,
  textForm,
} from './semver';
import {
  Settings,
  Tile,
  chooseVersion,
  isRegularDeployment,
  moved,
  orderTiles,
  reasonFromReachability,
  settingsForOrder,
  shownTiles,
  tileFromRecord,
} from './tiles';
import {
  Offer,
  mergeOffer,
  oldestFirst,
  parseManifest,
  repositoryFailureReason,
  repositoryFailureText,
} from './updates';
import { hostOf, isVersionUrl, withNoCache } from './url';

export type ToastKind = 'info' | 'success' | 'error';

/** The launcher's routes and the outside addresses, as the page calls them. */
export interface LauncherApi {
  getApps(): Promise<unknown>;
  /** Sends bytes; in the desktop window in pieces, reporting the bytes sent. */
  importApp(bytes: Uint8Array, onProgress?: (done: number, total: number) => void): Promise<unknown>;
  /** Sends a file as it is, reporting the bytes sent. */
  importAppFile(file: Blob, onProgress: (done: number, total: number) => void): Promise<unknown>;
  /** Desktop window: the window's file chooser picks a bundle and the launcher reads it; null when cancelled. */
  chooseAndImportApp(onProgress: (done: number, total: number) => void): Promise<unknown | null>;
  deleteApp(name: string, version: SemVer): Promise<void>;
  getDeployments(): Promise<unknown>;
  importDeployment(text: string): Promise<unknown>;
  deleteDeployment(name: string): Promise<void>;
  reachability(name: string): Promise<unknown>;
  getRunning(): Promise<unknown>;
  launch(application: string, deployment: string, version: SemVer): Promise<unknown>;
  getSettings(): Promise<unknown>;
  putSettings(settings: Settings): Promise<void>;
  getInfo(): Promise<unknown>;
  getOS(): Promise<string>;
  /** The body of a version list read through the proxy (35 s for the reply header). */
  readRepository(url: string): Promise<string>;
  /** A text read through the proxy. */
  readThroughProxy(url: string): Promise<string>;
  /** GET of the backend's "/info"; resolves on a successful reply. */
  probeBackend(infoURL: string): Promise<void>;
  fetchBundle(url: string): Promise<Uint8Array>;
}

export interface LauncherUi {
  toast(kind: ToastKind, text: string): void;
  /** Queues the update dialog for an offer; the dialog calls install at once. */
  offerUpdate(offer: Offer, install: () => Promise<boolean>): void;
  /** Opens the launcher's root in a new browser tab (browser tab only). */
  openLauncherTab(): void;
  closeWindow(): void;
  reload(): void;
  changed(): void;
  log(...args: unknown[]): void;
}

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface LauncherOptions {
  /** The port of the page's own address, the port setting until the settings arrive. */
  ownPort: number;
  /** The version list read for deployments without an update repository; "" for none. */
  defaultVersionList: string;
  inDesktopWindow: boolean;
}

export interface RunningApp {
  application?: string;
  deployment?: string;
  logoURL?: string;
  address: string;
  [key: string]: unknown;
}

export interface VersionDates {
  built?: number;
  installed?: number;
}

export const REACHABILITY_RETEST_MS = 30000;
export const CLOSE_AFTER_SHUTDOWN_MS = 2000;

function versionKey(application: string, v: SemVer): string {
  return `${application}\n${textForm(v)}`;
}

function positive(v: unknown): number | undefined {
  return typeof v === 'number' && v > 0 ? v : undefined;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

export class Launcher {
  /** Installed versions per application, newest first. */
  installed = new Map<string, SemVer[]>();
  dates = new Map<string, VersionDates>();
  /** Picked or installed by hand in this page; never stored by the launcher. */
  preferred = new Map<string, SemVer>();
  tiles: Tile[] = [];
  settings: Settings;
  running: RunningApp | null = null;
  launcherVersion: SemVer | null = null;
  os = '';

  /** Name of the deployment being launched, or null. */
  launching: string | null = null;
  deleteMode = false;
  shutDown = false;
  versionManagerBusy = false;
  /** Bytes of the by-hand install sent so far and in all, while one runs and says. */
  importProgress: { done: number; total: number } | null = null;

  private readonly offered = new Set<string>();
  private readonly installs = new Map<string, Promise<void>>();
  private readonly backoff = new PollBackoff();
  private pollTimer: unknown = null;
  private retestTimer: unknown = null;
  private polling = false;

  constructor(
    private readonly api: LauncherApi,
    private readonly ui: LauncherUi,
    private readonly clock: Clock,
    private readonly options: LauncherOptions,
  ) {
    this.settings = { applicationPort: options.ownPort, preferredBrowser: null };
  }

  get inDesktopWindow(): boolean {
    return this.options.inDesktopWindow;
  }

  // ---- loading ---------------------------------------------------------

  async load(): Promise<void> {
    await this.loadSettings();
    this.polling = true;
    void this.poll();
    this.scheduleRetest();
    void this.loadVersion();
    void this.loadOS();
    await this.refresh();
  }

  /** Stops the timers (the page is going away). */
  dispose(): void {
    this.polling = false;
    if (this.pollTimer !== null) this.clock.clearTimeout(this.pollTimer);
    if (this.retestTimer !== null) this.clock.clearTimeout(this.retestTimer);
    this.pollTimer = this.retestTimer = null;
  }

  async loadSettings(): Promise<void> {
    try {
      const reply = await this.api.getSettings();
      const stored = isObject(reply) ? reply : {};
      this.settings = { applicationPort: 8080, preferredBrowser: null, ...stored } as Settings;
    } catch (e) {
      this.ui.toast('error', errorText('Failed to load settings', e));
    }
    this.ui.changed();
  }

  private async loadVersion(): Promise<void> {
    try {
      const info = await this.api.getInfo();
      const text = isObject(info) && typeof info['version'] === 'string' ? info['version'] : '';
      this.launcherVersion = parseSemVer(text);
      this.ui.changed();
    } catch (e) {
      this.ui.log('could not read the launcher version', e);
    }
  }

  private async loadOS(): Promise<void> {
    try {
      this.os = await this.api.getOS();
      this.ui.changed();
    } catch (e) {
      this.ui.log('could not read the operating system', e);
    }
  }

  // ---- running application poll ------------------------------------------

  async poll(): Promise<void> {
    this.pollTimer = null;
    try {
      const reply = await this.api.getRunning();
      this.running = isObject(reply) && 'address' in reply ? (reply as RunningApp) : null;
      this.backoff.success();
    } catch (e) {
      if (failureStatus(e) === 401) {
        // The session key is no longer accepted: the gate decides what a reload shows.
        this.polling = false;
        this.ui.reload();
        return;
      }
      this.backoff.failure();
    }
    this.ui.changed();
    if (this.backoff.down) {
      if (!this.shutDown) {
        this.shutDown = true;
        this.polling = false;
        this.ui.changed();
        this.clock.setTimeout(() => this.ui.closeWindow(), CLOSE_AFTER_SHUTDOWN_MS);
      }
      return;
    }
    if (this.polling) this.pollTimer = this.clock.setTimeout(() => void this.poll(), this.backoff.delay());
  }

  private scheduleRetest(): void {
    this.retestTimer = this.clock.setTimeout(() => {
      for (const t of this.tiles) if (t.unreachable && !t.loadingUnreachable) void this.checkReachable(t);
      if (this.polling) this.scheduleRetest();
    }, REACHABILITY_RETEST_MS);
  }

  // ---- deployments and versions -------------------------------------------

  installedOf(application: string): SemVer[] {
    return this.installed.get(application) ?? [];
  }

  isInstalled(application: string, v: SemVer): boolean {
    return this.installedOf(application).some((x) => sameSemVer(x, v));
  }

  datesOf(application: string, v: SemVer): VersionDates {
    return this.dates.get(versionKey(application, v)) ?? {};
  }

  private applyInstalled(reply: unknown): void {
    // The reply is the whole catalogue: an application it lacks has nothing installed.
    const next = new Map<string, SemVer[]>();
    if (isObject(reply)) {
      for (const [name, list] of Object.entries(reply)) {
        const versions: SemVer[] = [];
        for (const item of Array.isArray(list) ? list : []) {
          const v = decodeSemVer(item);
          versions.push(v);
          const o = isObject(item) ? item : {};
          this.dates.set(versionKey(name, v), { built: positive(o['built']), installed: positive(o['installed']) });
        }
        next.set(name, newestFirst(versions));
      }
    }
    this.installed = next;
    for (const [app, v] of [...this.preferred]) if (!this.isInstalled(app, v)) this.preferred.delete(app);
  }

  chooseVersions(): void {
    for (const t of this.tiles) {
      t.selectedVersion = chooseVersion(this.installedOf(t.application), this.preferred.get(t.application), t.manifestVersions);
    }
  }

  async refresh(): Promise<void> {
    const [apps, deps] = await Promise.allSettled([this.api.getApps(), this.api.getDeployments()]);
    if (apps.status === 'fulfilled') this.applyInstalled(apps.value);
    else this.ui.toast('error', errorText('Failed to lookup installed applications', apps.reason));
    if (deps.status === 'rejected') {
      this.ui.toast('error', errorText('Failed to load deployments', deps.reason));
      this.ui.changed();
      return;
    }
    const entries = Array.isArray(deps.value) ? deps.value.filter(isRegularDeployment) : [];
    const previous = this.tiles;
    const tiles = entries.map((e) => tileFromRecord(e, previous));
    for (const t of tiles) if (!this.installed.has(t.application)) this.installed.set(t.application, []);
    this.tiles = orderTiles(tiles, this.settings.deploymentOrder);
    this.chooseVersions();
    if (this.tiles.length < 2) this.deleteMode = false;
    this.ui.changed();
    for (const t of this.tiles) void this.checkReachable(t);
    await this.detectAppUpdates();
  }

  /** Tiles in the order the view shows them. */
  get shown(): Tile[] {
    return this.running ? [] : shownTiles(this.tiles, this.settings.sortDeps);
  }

  // ---- reachability --------------------------------------------------------

  async checkReachable(tile: Tile): Promise<void> {
    tile.loadingUnreachable = true;
    this.ui.changed();
    try {
      await this.api.probeBackend(`${tile.backendURL}/info`);
      tile.unreachable = false;
      tile.unreachableReason = undefined;
    } catch (probeError) {
      this.ui.log(`backend of ${tile.name} did not answer`, probeError);
      tile.unreachable = true;
      try {
        tile.unreachableReason = reasonFromReachability(await this.api.reachability(tile.name), tile.backendURL);
      } catch (e) {
        this.ui.log(`reachability of ${tile.name} could not be asked`, e);
        tile.unreachableReason = undefined;
      }
    } finally {
      tile.loadingUnreachable = false;
      this.ui.changed();
    }
  }

  // ---- update offers ---------------------------------------------------------

  async detectAppUpdates(): Promise<void> {
    const offers = new Map<string, Map<string, Offer>>();
    await Promise.all(
      this.tiles.map(async (tile) => {
        const repo = tile.updateRepoURL || this.options.defaultVersionList;
        if (!repo) return;
        let entries;
        try {
          entries = parseManifest(await this.api.readRepository(withNoCache(repo, this.clock.now())));
        } catch (e) {
          if (!(e instanceof NotJsonError)) this.ui.log(`update repository of ${tile.name}`, e);
          this.ui.toast('error', repositoryFailureText(tile.name, repositoryFailureReason(e, hostOf(repo))));
          return;
        }
        tile.manifestVersions = entries.map((e) => textForm(e.version));
        const missing = entries.filter((e) => !this.isInstalled(tile.application, e.version));
        tile.uninstalledRecommended = newestFirst(missing.map((e) => e.version));
        let perApp = offers.get(tile.application);
        if (!perApp) offers.set(tile.application, (perApp = new Map()));
        for (const e of missing) mergeOffer(perApp, tile.application, tile.name, e);
        tile.selectedVersion = chooseVersion(
          this.installedOf(tile.application),
          this.preferred.get(tile.application),
          tile.manifestVersions,
        );
        this.ui.changed();
      }),
    );
    for (const perApp of offers.values()) {
      for (const offer of oldestFirst(perApp.values())) {
        const key = versionKey(offer.application, offer.version);
        if (this.offered.has(key)) continue;
        this.offered.add(key);
        this.ui.offerUpdate(offer, () => this.installOffer(offer));
      }
    }
  }

  /** Installs an offered version from its addresses; resolves true on success. */
  async installOffer(offer: Offer): Promise<boolean> {
    const key = versionKey(offer.application, offer.version);
    const running = this.installs.get(key);
    if (running) {
      try {
        await running;
        return true;
      } catch {
        return false;
      }
    }
    if (this.isInstalled(offer.application, offer.version)) return true;
    const work = (async () => {
      let last: unknown = new Error('no address is listed for this version');
      for (const url of offer.urls) {
        try {
          const bytes = await this.api.fetchBundle(url);
          await this.installVersionFromFile(bytes, { application: offer.application, version: offer.version }, false);
          return;
        } catch (e) {
          this.ui.log(`installing ${offer.application} ${displayForm(offer.version)} from ${url} failed`, e);
          last = e;
        }
      }
      throw last;
    })();
    this.installs.set(key, work);
    try {
      await work;
      this.ui.toast('success', `Installed ${offer.application} ${displayForm(offer.version)}`);
      return true;
    } catch (e) {
      this.ui.toast('error', errorText('Failed to install', e));
      return false;
    } finally {
      this.installs.delete(key);
    }
  }

  /**
   * Sends a bundle to the launcher. With an expectation, a bundle holding
   * another application or version is refused (and removed again unless it
   * was installed before). By hand, the version becomes the preferred one.
   */
  async installVersionFromFile(
    bytes: Uint8Array,
    expected: { application: string; version: SemVer } | null,
    byHand: boolean,
  ): Promise<{ application: string; version: SemVer }> {
    const got = await this.installVersion(() => this.api.importApp(bytes), expected, byHand);
    return got!;
  }

  /** The install of installVersionFromFile with any way of sending; null when send gave up without a reply. */
  private async installVersion(
    send: () => Promise<unknown | null>,
    expected: { application: string; version: SemVer } | null,
    byHand: boolean,
  ): Promise<{ application: string; version: SemVer } | null> {
    const before = new Set<string>();
    for (const [app, list] of this.installed) for (const v of list) before.add(versionKey(app, v));
    const reply = await send();
    if (reply === null) return null;
    const o = isObject(reply) ? reply : {};
    const application = typeof o['name'] === 'string' ? o['name'] : '';
    const version = decodeSemVer(o['version']);
    if (expected && (application !== expected.application || !sameSemVer(version, expected.version))) {
      const message = `the package listed for ${expected.application} ${displayForm(expected.version)} contains ${application} ${displayForm(version)}`;
      if (before.has(versionKey(application, version))) throw new Error(`${message}, which was already installed and is kept`);
      try {
        await this.api.deleteApp(application, version);
      } catch (e) {
        this.ui.log('removing the unexpected package failed', e);
        throw new Error(`${message}, and removing it failed: delete ${application} ${displayForm(version)} in the Version Manager`);
      }
      throw new Error(`${message}, so it was removed again`);
    }
    this.dates.set(versionKey(application, version), { built: positive(o['built']), installed: positive(o['installed']) });
    if (byHand) this.preferred.set(application, version);
    if (!this.isInstalled(application, version)) {
      this.installed.set(application, newestFirst([...this.installedOf(application), version]));
    }
    for (const t of this.tiles) {
      if (t.application === application) {
        t.uninstalledRecommended = t.uninstalledRecommended.filter((v) => !sameSemVer(v, version));
      }
    }
    this.chooseVersions();
    this.ui.changed();
    return { application, version };
  }

  // ---- launching -------------------------------------------------------------

  /** A click (or Enter, Space) on a tile. */
  activate(tile: Tile): void {
    if (tile.loadingUnreachable) {
      this.ui.toast('info', `Checking whether ${tile.name} can be reached…`);
      return;
    }
    if (tile.unreachable) {
      void this.checkReachable(tile);
      return;
    }
    void this.launch(tile);
  }

  canLaunch(tile: Tile): boolean {
    return this.launching === null && !tile.unreachable && !tile.loadingUnreachable;
  }

  async launch(tile: Tile): Promise<void> {
    if (this.launching !== null || tile.loadingUnreachable) return;
    const version = tile.selectedVersion;
    if (!version) {
      this.ui.toast('error', 'No version selected');
      return;
    }
    this.launching = tile.name;
    this.ui.changed();
    try {
      await this.api.launch(tile.application, tile.name, version);
      this.ui.toast('success', 'Application launch successful!');
      if (!this.options.inDesktopWindow) this.ui.openLauncherTab();
    } catch (e) {
      this.ui.toast('error', errorText('Failed to launch', e));
      void this.checkReachable(tile);
    } finally {
      this.launching = null;
      this.ui.changed();
    }
    await this.refresh();
  }

  // ---- ordering -----------------------------------------------------------

  /** Moves a tile in the shown order and stores the new order. */
  async moveTile(from: number, to: number): Promise<void> {
    if (this.deleteMode || from === to) return;
    const oldTiles = this.tiles;
    const oldSettings = this.settings;
    const order = moved(this.shown, from, to);
    this.tiles = order;
    this.settings = settingsForOrder(this.settings, order.map((t) => t.name));
    this.ui.changed();
    try {
      await this.api.putSettings(this.settings);
    } catch (e) {
      this.ui.toast('error', errorText('Failed to save the deployment order', e));
      if (this.tiles === order) {
        this.tiles = oldTiles;
        this.settings = oldSettings;
        this.ui.changed();
      }
    }
  }

  // ---- deleting deployments ---------------------------------------------------

  setDeleteMode(on: boolean): void {
    this.deleteMode = on && this.shown.length > 1;
    this.ui.changed();
  }

  /** Resolves true when the deployment was removed; false keeps the dialog open. */
  async deleteDeployment(name: string): Promise<boolean> {
    try {
      await this.api.deleteDeployment(name);
    } catch (e) {
      this.ui.toast('error', errorText(`Failed to remove ${name}`, e));
      return false;
    }
    this.tiles = this.tiles.filter((t) => t.name !== name);
    this.deleteMode = false;
    this.ui.toast('success', `Removed ${name}`);
    this.ui.changed();
    return true;
  }

  // ---- importing deployments -------------------------------------------------

  /** Resolves true when the deployment was imported (the dialog then closes). */
  async importDeploymentText(text: string): Promise<boolean> {
    const problem = deploymentTextProblem(text);
    if (problem) {
      this.ui.toast('error', `Invalid deployment: ${problem}`);
      return false;
    }
    let record: unknown;
    try {
      record = await this.api.importDeployment(text);
    } catch (e) {
      this.ui.toast('error', errorText('Failed to import deployment', e));
      return false;
    }
    const name = isObject(record) && typeof record['name'] === 'string' ? record['name'] : '';
    const existed = this.tiles.some((t) => t.name === name);
    if (isRegularDeployment(record)) {
      const tile = tileFromRecord(record);
      if (!this.installed.has(tile.application)) this.installed.set(tile.application, []);
      const at = this.tiles.findIndex((t) => t.name === tile.name);
      this.tiles = at >= 0 ? this.tiles.map((t, i) => (i === at ? tile : t)) : [...this.tiles, tile];
      this.chooseVersions();
      void this.checkReachable(tile);
    }
    this.ui.toast('success', existed ? `Overwrote ${name}` : `Imported ${name}`);
    this.ui.changed();
    void this.detectAppUpdates();
    return true;
  }

  /** Fetches a deployment file through the proxy; resolves the text or rejects. */
  fetchDeployment(url: string): Promise<string> {
    return this.api.readThroughProxy(url);
  }

  // ---- Version Manager ----------------------------------------------------------

  pickVersion(application: string, v: SemVer): void {
    this.preferred.set(application, v);
    this.chooseVersions();
    this.ui.toast('success', `Temporarily switched to ${displayForm(v)}`);
    this.ui.changed();
  }

  async deleteVersion(application: string, v: SemVer): Promise<boolean> {
    try {
      await this.api.deleteApp(application, v);
    } catch (e) {
      this.ui.toast('error', errorText('Failed to delete version', e));
      return false;
    }
    this.installed.set(application, this.installedOf(application).filter((x) => !sameSemVer(x, v)));
    this.dates.delete(versionKey(application, v));
    const pref = this.preferred.get(application);
    if (pref && sameSemVer(pref, v)) this.preferred.delete(application);
    this.chooseVersions();
    this.ui.toast('success', `Deleted ${application} ${displayForm(v)}`);
    this.ui.changed();
    await this.refresh();
    return true;
  }

  /**
   * Installs a bundle the user chose: a file (dropped or picked in a
   * browser tab, sent as it is), bytes, or the bundle at an address.
   */
  async installByHand(source: Blob | Uint8Array | string): Promise<boolean> {
    if (typeof source === 'string' && !isVersionUrl(source) && !this.versionManagerBusy) {
      this.ui.toast('error', 'Enter the http(s) address of a .szip file');
      return false;
    }
    return this.runByHand(async (progress) => {
      if (typeof source === 'string') return this.api.importApp(await this.api.fetchBundle(source.trim()), progress);
      if (source instanceof Uint8Array) return this.api.importApp(source, progress);
      return this.api.importAppFile(source, progress);
    });
  }

  /** Desktop window: the window's file chooser picks the bundle, which the launcher reads from disk. */
  installChosenByHand(): Promise<boolean> {
    return this.runByHand((progress) => this.api.chooseAndImportApp(progress));
  }

  /** One by-hand install at a time; false when it failed or the user cancelled. */
  private async runByHand(send: (progress: (done: number, total: number) => void) => Promise<unknown | null>): Promise<boolean> {
    if (this.versionManagerBusy) {
      this.ui.toast('error', 'An install is already in progress');
      return false;
    }
    this.versionManagerBusy = true;
    this.importProgress = null;
    this.ui.changed();
    const progress = (done: number, total: number) => {
      this.importProgress = { done, total };
      this.ui.changed();
    };
    try {
      const got = await this.installVersion(() => send(progress), null, true);
      if (!got) return false;
      this.ui.toast('success', `Installed ${got.application} ${displayForm(got.version)}`);
    } catch (e) {
      this.ui.toast('error', errorText('Failed to import version', e));
      return false;
    } finally {
      this.versionManagerBusy = false;
      this.importProgress = null;
      this.ui.changed();
    }
    await this.refresh();
    return true;
  }

  /** Applications and their versions for the Version Manager, newest first. */
  versionList(): { application: string; versions: SemVer[] }[] {
    return [...this.installed.entries()]
      .filter(([, list]) => list.length > 0)
      .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
      .map(([application, list]) => ({ application, versions: list }));
  }

  isPreferred(application: string, v: SemVer): boolean {
    const p = this.preferred.get(application);
    return !!p && sameSemVer(p, v);
  }
}


// Starts the real launcher for the end-to-end tests: the fake backend, the
// signed fixtures of the shared catalogue, and the launcher executable on a
// virtual X server with a cache folder of its own, signed in through its
// notice page.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { APP, IMPORTED, LISTED, VERSIONS, appPage } from '../catalogue.mjs';

const PORTS = { first: 8080, last: 8090 };
const START_TIMEOUT_MS = 30_000;
// Other work on this computer may hold a launcher on the fixed ports; it
// would take over our start-up, so wait for it to end.
const PORTS_PATIENCE_MS = 180_000;

function need(file, what) {
  if (!file || !existsSync(file)) throw new Error(`${what} not found: ${file || '(not given)'}`);
  return path.resolve(file);
}

function versionText(v) {
  return `${v.maj}.${v.min}.${v.pat}${v.rel ? '-' + v.rel : ''}`;
}

function sign(signer, args) {
  const r = spawnSync(signer, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${path.basename(signer)} ${args[0]} failed: ${r.stderr || r.error}`);
}

/** A launcher answering on the fixed ports, if any (the port), else 0. */
async function launcherOnPorts() {
  for (let port = PORTS.first; port <= PORTS.last; port++) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/zorurud/info`, { signal: AbortSignal.timeout(400) });
      if (r.ok && typeof (await r.json()).version === 'string') return port;
    } catch {
      // nothing there, or not a launcher
    }
  }
  return 0;
}

/** Starts the fake backend; resolves to its ports once it printed them. */
function startBackend(python, script, workdir) {
  const child = spawn(python, [script, '--workdir', workdir], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`the fake backend ended early (${code})`)));
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      child.removeAllListeners('exit');
      resolve({ child, ports: JSON.parse(out.slice(0, nl)) });
    });
  });
}

function signFixtures({ signer, rootKey, dir, backend }) {
  const bundles = VERSIONS.map((v) => {
    const text = versionText(v);
    const site = path.join(dir, `site-${text}`);
    mkdirSync(site);
    writeFileSync(path.join(site, 'index.html'), appPage(APP, v));
    const file = path.join(dir, `${APP}_${text}.szip`);
    sign(signer, ['bundle', '-key', rootKey, '-name', APP, '-version', text, '-dir', site, '-out', file]);
    return { file, name: APP, version: v };
  });
  const deployments = {};
  for (const name of [...LISTED, IMPORTED]) {
    const config = path.join(dir, `${name}.json`);
    writeFileSync(
      config,
      JSON.stringify({
        deploymentName: name,
        applicationName: APP,
        baseURL: `${backend}/backend/${name}`,
        logoAddress: `${backend}/logos/${name}.svg`,
      }) + '\n',
    );
    const file = path.join(dir, `${name}.deployment`);
    sign(signer, ['deployment', '-key', rootKey, '-config', config, '-out', file]);
    deployments[name] = file;
  }
  return { bundles, deployments };
}

class Launcher {
  constructor(exe, env, stdoutFile) {
    this.exe = exe;
    this.env = env;
    this.stdoutFile = stdoutFile;
    this.output = '';
    this.child = null;
    this.exited = null;
  }

  start() {
    // Its own process group, so that stopping it also ends the X server.
    this.child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', this.exe], {
      env: this.env,
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve(code ?? signal)));
    for (const s of [this.child.stdout, this.child.stderr]) s.on('data', (d) => (this.output += d));
  }

  get running() {
    return this.child && this.child.exitCode === null && this.child.signalCode === null;
  }

  /** The base address it prints once it listens, or null when it ended first. */
  async listening() {
    const deadline = Date.now() + START_TIMEOUT_MS;
    while (Date.now() < deadline) {
      const m = /^BaseURL: (http:\/\/127\.0\.0\.1:\d+)$/m.exec(this.output);
      if (m) return m[1];
      if (!this.running) return null;
      await sleep(100);
    }
    throw new Error(`the launcher did not start listening:\n${this.output}`);
  }

  kill(signal) {
    try {
      process.kill(-this.child.pid, signal);
    } catch {
      // already gone
    }
  }

  async stop() {
    if (!this.child) return;
    if (this.running) {
      this.kill('SIGTERM');
      const ended = await Promise.race([this.exited, sleep(15_000).then(() => false)]);
      if (ended === false) this.kill('SIGKILL');
    }
    await this.exited;
    // Xvfb belongs to the same group and may outlive the launcher by a moment.
    this.kill('SIGKILL');
    writeFileSync(this.stdoutFile, this.output);
  }
}

/** The key the launcher hands to a browser tab: asked for through the notice page, caught through $BROWSER. */
async function signIn(base, opened) {
  const deadline = Date.now() + START_TIMEOUT_MS;
  let last = '';
  while (Date.now() < deadline) {
    const notice = await (await fetch(`${base}/`)).text();
    const token = /name="token" value="([^"]+)"/.exec(notice)?.[1];
    if (!token) throw new Error(`the notice page carries no token:\n${notice}`);
    const r = await fetch(`${base}/zorurud/open-browser`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ token }).toString(),
    });
    last = `${r.status} ${await r.text()}`;
    if (r.status === 200) {
      while (Date.now() < deadline) {
        if (existsSync(opened)) {
          const url = readFileSync(opened, 'utf8').trim();
          if (url) return url;
        }
        await sleep(100);
      }
    }
    // 503 until the window exists.
    if (r.status !== 503) break;
    await sleep(250);
  }
  throw new Error(`signing in failed: POST /zorurud/open-browser answered ${last}`);
}

/**
 * Starts everything; resolves to { url, env, stop() }: url is the signed-in
 * address, env what the tests need to seed the catalogue (E2E_FIXTURES).
 * onStop receives stop() before anything starts, for a caller stopped
 * half-way. The launcher's output and log are kept in artifacts when it stops.
 */
export async function startLauncherWorld({ exe, signer, rootKey, python = '/usr/bin/python3', backendScript, artifacts, onStop = () => {} }) {
  exe = need(exe, 'the launcher executable (ZORURUD_EXE)');
  signer = need(signer, 'the signer (ZORURUD_SIGNER)');
  rootKey = need(rootKey, 'the root key (ZORURUD_ROOT_KEY)');
  backendScript = need(backendScript, 'the fake backend');
  const work = mkdtempSync(path.join(os.tmpdir(), 'zorurud-e2e-launcher-'));
  const dirs = Object.fromEntries(['appdata', 'home', 'fixtures', 'backend'].map((d) => [d, path.join(work, d)]));
  for (const d of Object.values(dirs)) mkdirSync(d);

  let backend = null;
  let launcher = null;
  const logFile = path.join(dirs.appdata, 'com.quillonlabs', 'Morvane Zorurud', 'launcher.log');
  const stop = async () => {
    await launcher?.stop();
    if (existsSync(logFile)) copyFileSync(logFile, path.join(artifacts, 'launcher.log'));
    backend?.child.stdin.end();
    backend?.child.kill();
    rmSync(work, { recursive: true, force: true });
  };
  onStop(stop);
  try {
    backend = await startBackend(python, backendScript, dirs.backend);
    const backendURL = `http://127.0.0.1:${backend.ports.http}`;
    const signed = signFixtures({ signer, rootKey, dir: dirs.fixtures, backend: backendURL });

    const opened = path.join(work, 'opened.txt');
    const browser = path.join(work, 'browser.sh');
    writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" > '${opened}'\n`);
    chmodSync(browser, 0o755);
    const env = {
      ...process.env,
      LOCALAPPDATA: dirs.appdata,
      HOME: dirs.home,
      XDG_CONFIG_HOME: path.join(dirs.home, '.config'),
      XDG_CACHE_HOME: path.join(dirs.home, '.cache'),
      XDG_DATA_HOME: path.join(dirs.home, '.local', 'share'),
      BROWSER: browser,
    };

    const deadline = Date.now() + PORTS_PATIENCE_MS;
    let base = null;
    while (!base) {
      let other;
      while ((other = await launcherOnPorts())) {
        if (Date.now() > deadline) throw new Error(`another launcher keeps answering on port ${other}`);
        await sleep(2000);
      }
      launcher = new Launcher(exe, env, path.join(artifacts, 'launcher-output.txt'));
      launcher.start();
      base = await launcher.listening();
      if (base) break;
      // It ended before listening: another launcher took over, or it failed.
      await launcher.exited;
      const log = existsSync(logFile) ? readFileSync(logFile, 'utf8') : '';
      if (!log.includes('Another Morvane Zorurud is already running') || Date.now() > deadline) {
        throw new Error(`the launcher ended before listening:\n${launcher.output}`);
      }
      await launcher.stop();
    }
    const url = await signIn(base, opened);

    const fixtures = path.join(dirs.fixtures, 'fixtures.json');
    writeFileSync(fixtures, JSON.stringify({ backend: backendURL, control: `http://127.0.0.1:${backend.ports.control}`, ...signed }));
    return { url, env: { E2E_FIXTURES: fixtures }, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

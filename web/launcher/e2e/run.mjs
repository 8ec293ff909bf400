// End-to-end tests of the page in headless Chromium.
//   npm run test:e2e -- [--dist DIR] [--artifacts DIR] [--chromium PATH]
//   npm run test:e2e -- --launcher [--exe PATH] [--signer PATH] [--root-key PATH] [--artifacts DIR]
//   npm run test:e2e -- --base-url http://127.0.0.1:PORT/?secret=KEY [--artifacts DIR]
// By default the tests run against the mock launcher (e2e/mock), which
// serves the built page from --dist (default: dist/). With --launcher they
// run against the real executable (default: $ZORURUD_EXE) on a virtual X
// server, with fixtures signed by the signer ($ZORURUD_SIGNER) with the
// root key ($ZORURUD_ROOT_KEY) and the fake backend; it takes one of the
// fixed ports 8080..8090. With --base-url, against a launcher already
// running, whose catalogue the tests leave alone.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startMock } from './mock/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.findIndex((a) => a === name || a.startsWith(name + '='));
  if (i < 0) return fallback;
  if (args[i].includes('=')) return args[i].slice(name.length + 1);
  if (i + 1 >= args.length) {
    console.error(`${name} needs a value`);
    process.exit(2);
  }
  return args[i + 1];
}

const artifacts = path.resolve(option('--artifacts', path.join(here, 'artifacts')));
const chromium = option('--chromium', process.env.CHROMIUM ?? '/usr/bin/chromium');
let baseUrl = option('--base-url', '');
let world = '';
let stopWorld = async () => {};
const worldEnv = {};
let child = null;
mkdirSync(artifacts, { recursive: true });
// Stopped from outside (Ctrl+C, a test time-out): the launcher goes too.
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    child?.kill(signal);
    stopWorld().finally(() => process.exit(1));
  });
}

if (args.includes('--launcher')) {
  const { startLauncherWorld } = await import('./real/launcher.mjs');
  let started;
  try {
    started = await startLauncherWorld({
      exe: option('--exe', process.env.ZORURUD_EXE),
      signer: option('--signer', process.env.ZORURUD_SIGNER),
      rootKey: option('--root-key', process.env.ZORURUD_ROOT_KEY),
      backendScript: path.resolve(here, '../../../tests/fakes/backend/fake_backend.py'),
      artifacts,
      onStop: (stop) => (stopWorld = stop),
    });
  } catch (e) {
    console.error(`could not start the launcher: ${e.message}`);
    process.exit(1);
  }
  world = 'launcher';
  baseUrl = started.url;
  Object.assign(worldEnv, started.env);
} else if (!baseUrl) {
  const dist = path.resolve(option('--dist', path.join(here, '..', 'dist')));
  if (!existsSync(path.join(dist, 'index.html'))) {
    console.error(`no built page in ${dist}: run "npm run build" first, or pass --dist`);
    process.exit(2);
  }
  const mock = await startMock({ dist });
  world = 'mock';
  baseUrl = mock.url;
  stopWorld = async () => {
    mock.closeAllConnections();
    await mock.close();
  };
}

child = spawn(process.execPath, ['--test', '--test-concurrency=1', path.join(here, 'tests')], {
  stdio: 'inherit',
  env: { ...process.env, ...worldEnv, E2E_WORLD: world, E2E_BASE_URL: baseUrl, E2E_ARTIFACTS: artifacts, E2E_CHROMIUM: chromium },
});
const code = await new Promise((resolve) => child.on('exit', (c, signal) => resolve(c ?? (signal ? 1 : 0))));
await stopWorld();
process.exit(code);

// End-to-end tests of the page in headless Chromium.
//   npm run test:e2e -- [--base-url http://127.0.0.1:PORT/?secret=KEY] [--dist DIR]
//                       [--artifacts DIR] [--chromium PATH]
// Without --base-url the tests run against the mock launcher (e2e/mock),
// which serves the built page from --dist (default: dist/).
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
let mock = null;

if (!baseUrl) {
  const dist = path.resolve(option('--dist', path.join(here, '..', 'dist')));
  if (!existsSync(path.join(dist, 'index.html'))) {
    console.error(`no built page in ${dist}: run "npm run build" first, or pass --dist`);
    process.exit(2);
  }
  mock = await startMock({ dist });
  baseUrl = mock.url;
}
mkdirSync(artifacts, { recursive: true });

const child = spawn(process.execPath, ['--test', '--test-concurrency=1', path.join(here, 'tests')], {
  stdio: 'inherit',
  env: { ...process.env, E2E_BASE_URL: baseUrl, E2E_ARTIFACTS: artifacts, E2E_CHROMIUM: chromium },
});
const code = await new Promise((resolve) => child.on('exit', (c, signal) => resolve(c ?? (signal ? 1 : 0))));
if (mock) {
  mock.closeAllConnections();
  await mock.close();
}
process.exit(code);

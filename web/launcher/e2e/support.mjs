// Shared by the end-to-end tests: the browser, the launcher's address, its
// API, and the catalogue the tests start from.
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { APP } from './catalogue.mjs';
import { buildFixture } from './mock/fixture.mjs';

export const BROWSER_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

export const baseUrl = process.env.E2E_BASE_URL ?? '';
export const artifacts = process.env.E2E_ARTIFACTS ?? path.resolve('e2e/artifacts');
const executablePath = process.env.E2E_CHROMIUM ?? '/usr/bin/chromium';

export const origin = new URL(baseUrl).origin;
export const key = new URL(baseUrl).searchParams.get('secret') ?? '';

async function mockAnswers() {
  try {
    const r = await fetch(`${origin}/__mock/state`, { headers: { Secret: key } });
    return r.ok && Array.isArray((await r.json()).log);
  } catch {
    return false;
  }
}

/**
 * Which launcher serves the page: "mock" (e2e/mock), "launcher" (the real
 * executable, started by e2e/real with signed fixtures and the fake
 * backend), or "other" (one given by --base-url, whose catalogue is unknown).
 */
export const world = process.env.E2E_WORLD || ((await mockAnswers()) ? 'mock' : 'other');

/**
 * Whether the deployments have update repositories. The real launcher's
 * proxy refuses loopback addresses, the only ones the tests may serve, so
 * there they have none.
 */
export const repositories = world === 'mock';

/** A headless Chromium with a fresh profile folder; close() removes the folder. */
export async function launchBrowser() {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'zorurud-e2e-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: BROWSER_FLAGS,
    viewport: { width: 520, height: 456 },
    colorScheme: 'light',
  });
  return {
    context,
    async close() {
      await context.close();
      // Chromium may still be writing its profile as it ends.
      rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
    },
  };
}

/** The launcher's API with the session key: replies as { status, text }. */
export const api = {
  async send(method, route, body) {
    const r = await fetch(`${origin}${route}`, { method, headers: { Secret: key }, body });
    return { status: r.status, text: await r.text() };
  },
  async expect(method, route, status, body) {
    const reply = await this.send(method, route, body);
    if (reply.status !== status) throw new Error(`${method} ${route} answered ${reply.status} (not ${status}): ${reply.text}`);
    return reply;
  },
  async json(route) {
    return JSON.parse((await this.expect('GET', route, 200)).text);
  },
};

/** The mock's control routes; absent when the tests run against a real launcher. */
export const mock = {
  async reset(state) {
    const r = await fetch(`${origin}/__mock/state`, { method: 'POST', headers: { Secret: key }, body: JSON.stringify(state) });
    if (!r.ok) throw new Error(`mock reset failed: ${r.status}`);
  },
  async read() {
    const r = await fetch(`${origin}/__mock/state`, { headers: { Secret: key } });
    return r.json();
  },
  async requests(method, pathPrefix) {
    const { log } = await this.read();
    return log.filter((e) => e.method === method && e.path.startsWith(pathPrefix));
  },
};

const real = world === 'launcher' ? await import('./real/catalogue.mjs') : null;

/**
 * The catalogue of catalogue.mjs in the launcher, whole again.
 * unreachable: deployment names whose backend the launcher reaches and the
 * page does not.
 */
export async function seed({ unreachable = [] } = {}) {
  if (world === 'mock') await mock.reset({ ...buildFixture(origin), unreachable });
  else if (world === 'launcher') await real.seedLauncher(api, origin, { unreachable });
  else throw new Error('the catalogue of this launcher cannot be set');
}

/** Whether the launcher's catalogue can be seeded. */
export const seedable = world === 'mock' || world === 'launcher';

/** A deployment file of the catalogue's application, as the launcher accepts it. */
export function deploymentFile(name) {
  if (real) return real.deploymentFile(name);
  // The mock checks the layout, not the signature.
  const config = { baseURL: `${origin}/backend/${name}`, applicationName: APP, deploymentName: name, logoAddress: `${origin}/logos/${name}.svg` };
  return `${JSON.stringify(config)}\n[ENDCONFIGURATION]\n-----BEGIN SIGNATURE-----\nAAAA\n-----END SIGNATURE-----\n`;
}

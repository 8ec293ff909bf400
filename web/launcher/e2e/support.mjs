// Shared by the end-to-end tests: the browser, the launcher's address, and
// the mock's control routes when the launcher is the mock.
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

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
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** The mock's control routes; absent when the tests run against a real launcher. */
export const mock = {
  async available() {
    try {
      const r = await fetch(`${origin}/__mock/state`, { headers: { Secret: key } });
      return r.ok;
    } catch {
      return false;
    }
  },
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

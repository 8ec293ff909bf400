// The launcher page in Chromium, against the launcher at E2E_BASE_URL: the
// mock or the real one, both seeded with the catalogue of ../catalogue.mjs.
// Tests that need a known catalogue are skipped against any other launcher;
// those that need what only the mock can play are skipped against the real one.
import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { APP, IMPORTED, LISTED, appTitle } from '../catalogue.mjs';
import { buildFixture } from '../mock/fixture.mjs';
import { api, artifacts, baseUrl, deploymentFile, launchBrowser, mock, origin, repositories, seed, seedable, world } from '../support.mjs';

let browser;
let page;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  for (const p of browser.context.pages()) await p.close();
  page = null;
});

/** Opens the page on the launcher as it is. */
async function open() {
  page = await browser.context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e));
  await page.goto(baseUrl);
  await page.locator('cn-root .content').waitFor();
  return page;
}

/** Opens the page on the catalogue seeded afresh (options: those of seed()). */
async function openSeeded(options) {
  await seed(options);
  return open();
}

function needsCatalogue(t) {
  if (!seedable) t.skip('needs a launcher whose catalogue the tests can seed');
  return seedable;
}

function needsMock(t, why) {
  if (world !== 'mock') t.skip(`needs the mock launcher: ${why}`);
  return world === 'mock';
}

const tileNames = () => page.locator('.tile').evaluateAll((els) => els.map((e) => e.getAttribute('data-name')));

const listedNames = async () => (await api.json('/zorurud/deployments')).filter((d) => 'application' in d).map((d) => d.name);

async function toastWith(text) {
  const toast = page.locator('.toast', { hasText: text });
  await toast.first().waitFor();
  return (await toast.first().textContent()).trim();
}

test('tiles show in the stored order and the enclave entry is not shown', async (t) => {
  if (!needsCatalogue(t)) return;
  await openSeeded();
  await page.locator('.tile').nth(2).waitFor();
  assert.deepEqual(await listedNames(), LISTED, 'the launcher lists them in another order');
  assert.deepEqual(await tileNames(), ['North', 'South', 'East']);
  assert.equal(await page.locator('.view-header h1').textContent(), 'Select Deployment');
  // North's repository lists only 1.2.0; without one the newest stable version is chosen.
  assert.equal(await page.locator('.tile[data-name="North"]').getAttribute('title'), `North ${repositories ? 'v1.2.0' : 'v1.3.0'} stable`);
  await page.locator('.version-button', { hasText: 'Zorurud v4.1.5' }).waitFor();
});

test('a screenshot of the page is saved', async () => {
  await (seedable ? openSeeded() : open());
  if (seedable) {
    await page.locator('.tile').nth(2).waitFor();
    await page.locator('.tile img').evaluateAll((imgs) => Promise.all(imgs.map((i) => i.decode())));
  }
  const file = path.join(artifacts, 'launcher.png');
  await page.screenshot({ path: file });
  assert.ok(statSync(file).size > 0);
});

test('dragging a tile stores the new order through PUT /zorurud/settings', async (t) => {
  if (!needsCatalogue(t)) return;
  await openSeeded();
  await page.locator('.tile').nth(2).waitFor();
  const from = await page.locator('.tile[data-name="East"]').boundingBox();
  const to = await page.locator('.tile[data-name="North"]').boundingBox();
  const saved = page.waitForRequest((r) => r.method() === 'PUT' && r.url() === `${origin}/zorurud/settings`);
  const answered = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url() === `${origin}/zorurud/settings`);
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + from.width / 2 + 8, from.y + from.height / 2, { steps: 4 });
  await page.mouse.move(to.x + 12, to.y + to.height / 2, { steps: 25 });
  await page.mouse.up();
  const body = (await saved).postDataJSON();
  assert.deepEqual(body, { applicationPort: 0, preferredBrowser: null, sortDeps: false, deploymentOrder: ['East', 'North', 'South'] });
  assert.equal((await answered).status(), 200);
  assert.deepEqual(await tileNames(), ['East', 'North', 'South']);
  assert.equal(
    (await api.expect('GET', '/zorurud/settings', 200)).text,
    '{"applicationPort":0,"preferredBrowser":null,"sortDeps":false,"deploymentOrder":["East","North","South"]}',
  );
  assert.equal((await api.expect('GET', '/zorurud/running', 200)).text, '{}', 'a drag launches nothing');
  if (world === 'mock') assert.equal((await mock.requests('POST', '/zorurud/running')).length, 0, 'a drag launches nothing');

  // The order is the launcher's now: a new page shows it.
  await page.close();
  await open();
  await page.locator('.tile').nth(2).waitFor();
  assert.deepEqual(await tileNames(), ['East', 'North', 'South']);
});

test('an invalid deployment text is refused before it is sent', async () => {
  await (seedable ? openSeeded() : open());
  const before = seedable ? await listedNames() : null;
  let input;
  if (await page.locator('.tile').count()) {
    await page.getByRole('button', { name: 'Add deployment' }).click();
    await page.locator('.cdk-dialog-container', { hasText: 'Add a new deployment' }).waitFor();
    input = page.locator('.cdk-dialog-container input[type=file]');
  } else {
    input = page.locator('.empty-view input[type=file]');
  }
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().startsWith(`${origin}/zorurud/deployments`)) posts.push(r.url());
  });
  const cases = [
    ['{"baseURL": "https://api.example.test", "applicationName": "morvane", "deploymentName": "West"}', 'missing end-of-configuration marker'],
    ['{"baseURL": "https://api.example.test",[ENDCONFIGURATION]\n-----BEGIN X-----\n', 'configuration is not valid JSON'],
    ['{"baseURL": "ftp://api.example.test", "applicationName": "morvane", "deploymentName": "West"}\n[ENDCONFIGURATION]\n', "field 'baseURL' is missing or not a valid URL"],
  ];
  for (const [text, reason] of cases) {
    await input.setInputFiles({ name: 'west.dep', mimeType: 'text/plain', buffer: Buffer.from(text) });
    assert.equal(await toastWith(reason), `Invalid deployment: ${reason}`);
  }
  assert.deepEqual(posts, []);
  if (seedable) assert.deepEqual(await listedNames(), before, 'the catalogue is unchanged');
  if (world === 'mock') assert.deepEqual(await mock.requests('POST', '/zorurud/deployments'), []);
});

test('a valid deployment file is imported and shown as a new tile', async (t) => {
  if (!needsCatalogue(t)) return;
  await openSeeded();
  await page.getByRole('button', { name: 'Add deployment' }).click();
  const file = deploymentFile(IMPORTED);
  const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url() === `${origin}/zorurud/deployments`);
  await page.locator('.cdk-dialog-container input[type=file]').setInputFiles({ name: 'west.dep', mimeType: 'text/plain', buffer: Buffer.from(file) });
  assert.equal(await toastWith('Imported'), `Imported ${IMPORTED}`);
  assert.equal((await sent).postData(), file, 'the file is sent unchanged');
  await page.locator(`.tile[data-name="${IMPORTED}"]`).waitFor();
  assert.equal(await page.locator('.cdk-dialog-container').count(), 0, 'the dialog closed');
  assert.deepEqual(await tileNames(), ['North', 'South', 'East', IMPORTED]);
  assert.deepEqual(await listedNames(), [...LISTED, IMPORTED]);
  if (world === 'mock') {
    const [post] = await mock.requests('POST', '/zorurud/deployments');
    assert.equal(post.body, file, 'the file is sent unchanged');
  }
});

test('a launch sends the version the rules choose', async (t) => {
  if (!needsCatalogue(t)) return;
  const cases = [
    // North's repository lists only 1.2.0.
    ...(repositories ? [{ tile: 'North', pick: null, want: { maj: 1, min: 2, pat: 0 } }] : []),
    // South's repository lists nothing (or there is none): the newest stable version.
    { tile: 'South', pick: null, want: { maj: 1, min: 3, pat: 0 } },
    // A version picked in the Version Manager wins for every tile of its application.
    { tile: 'East', pick: 'v1.3.0 beta1', want: { maj: 1, min: 3, pat: 0, rel: 'beta1' } },
  ];
  for (const c of cases) {
    await openSeeded();
    await page.locator(`.tile[data-name="${c.tile}"]`).waitFor();
    if (c.pick) {
      await page.getByRole('button', { name: 'Manage versions' }).click();
      await page.locator('.version-pick', { hasText: c.pick }).click();
      assert.equal(await toastWith('Temporarily switched'), `Temporarily switched to ${c.pick}`);
      await page.locator('.view-header .subtitle', { hasText: 'Launching v1.3.0' }).waitFor();
      assert.equal(await page.locator('.view-header .badge.beta').textContent(), 'beta1');
    }
    const { logoURL } = (await api.json('/zorurud/deployments')).find((d) => d.name === c.tile);
    const launched = page.waitForRequest((r) => r.method() === 'POST' && r.url() === `${origin}/zorurud/running`);
    const tab = browser.context.waitForEvent('page');
    await page.locator(`.tile[data-name="${c.tile}"]`).click();
    assert.deepEqual((await launched).postDataJSON(), { application: APP, deployment: c.tile, version: c.want }, c.tile);
    assert.equal(await toastWith('launch'), 'Application launch successful!');
    assert.deepEqual(
      await api.json('/zorurud/running'),
      { application: APP, deployment: c.tile, logoURL, version: c.want, address: origin },
      `${c.tile} runs`,
    );
    const opened = await tab;
    await opened.waitForLoadState();
    assert.equal(opened.url(), `${origin}/`, 'the application opens in a new tab');
    assert.equal(await opened.title(), appTitle(APP, c.want), 'the tab shows the version launched');
    await opened.close();
    // While it runs, the page lists no tiles.
    await page.locator('.empty-view h1', { hasText: 'Add a Deployment' }).waitFor();
    await page.close();
  }
});

test('an update that a repository offers is installed from its address', async (t) => {
  if (!needsMock(t, 'the real launcher proxies no loopback update repository')) return;
  const fixture = buildFixture(origin);
  fixture.manifests[`${origin}/repo/North.json`] = {
    '1.2.0': {},
    '1.4.0': { notes: ['Faster **imports**', '<img src=x onerror="window.__pwned=1">', 'Scales as $n^2$'], url: `${origin}/bundles/morvane_1_4_0.szip` },
  };
  fixture.bundles = { 'morvane_1_4_0.szip': { name: APP, version: { maj: 1, min: 4, pat: 0 } } };
  await mock.reset(fixture);
  await open();
  const dialog = page.locator('.cdk-dialog-container', { hasText: 'Installing morvane v1.4.0 stable!' });
  await dialog.waitFor();
  assert.equal(await dialog.locator('.notes li b, .notes li strong').textContent(), 'imports');
  // Mathematics is typeset by the lazily loaded KaTeX, as MathML.
  await dialog.locator('.notes math').waitFor();
  assert.equal(await toastWith('Installed'), 'Installed morvane v1.4.0 stable');
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => window.__pwned), undefined, 'notes are sanitised');
  const [post] = await mock.requests('POST', '/zorurud/apps');
  assert.equal(post.contentType, 'com.quillonlabs/application');
});

test('a backend the launcher reaches but the page does not shows "Could not connect"', async (t) => {
  if (!needsCatalogue(t)) return;
  await openSeeded({ unreachable: ['South'] });
  const south = page.locator('.tile[data-name="South"]');
  await south.locator('.unreachable-face strong', { hasText: 'Could not connect' }).waitFor();
  assert.match(await south.textContent(), /Zorurud reaches 127\.0\.0\.1:\d+, but this window could not\./);
  assert.equal(await page.locator('.tile[data-name="North"] .unreachable-face').count(), 0, 'North answers the page');
  await page.screenshot({ path: path.join(artifacts, 'launcher-unreachable.png') });
});

test('in the desktop window, requests other than GET go through the bound methods', async (t) => {
  if (!needsMock(t, 'it reads which requests carried the key')) return;
  await seed();
  page = await browser.context.newPage();
  // Plays the window shell: window.zorurud with call() and the window operations.
  await page.addInitScript((secret) => {
    window.__calls = [];
    const http = async (method, path, body, type) => {
      const r = await fetch(path, { method, body, headers: { Secret: secret, ...(type ? { 'Content-Type': type } : {}) } });
      return { body: await r.text(), status: r.status, Header: {} };
    };
    const methods = {
      Http: (method, path) => http(method, path),
      HttpWBody: (method, path, body) => http(method, path, body, 'application/json'),
      Info: () => ({ Port: 8080, OS: 'windows' }),
      WindowIsMaximised: () => false,
    };
    window.zorurud = {
      call: async (method, ...args) => {
        window.__calls.push([method, ...args]);
        if (!methods[method]) return null;
        return methods[method](...args);
      },
      window: { isMaximised: async () => false },
    };
  }, new URL(baseUrl).searchParams.get('secret'));
  await page.goto(baseUrl);
  await page.locator('.tile[data-name="North"]').waitFor();
  await page.getByRole('button', { name: 'Close Morvane Zorurud' }).waitFor();
  let opened = false;
  const onPage = () => (opened = true);
  browser.context.on('page', onPage);
  await page.locator('.tile[data-name="North"]').click();
  assert.equal(await toastWith('launch'), 'Application launch successful!');
  browser.context.off('page', onPage);
  const calls = await page.evaluate(() => window.__calls);
  assert.deepEqual(
    calls.find((c) => c[0] === 'HttpWBody'),
    ['HttpWBody', 'POST', '/zorurud/running', JSON.stringify({ application: APP, deployment: 'North', version: { maj: 1, min: 2, pat: 0 } })],
  );
  assert.ok(calls.some((c) => c[0] === 'Info'), 'the operating system comes from Info');
  assert.equal(opened, false, 'the window itself shows the application');
  const [post] = await mock.requests('POST', '/zorurud/running');
  assert.equal(post.secretHeader, true);
});

/** A bundle as the mock reads it: the header word, padding, a signature's room and the archive's. */
function bundleBytes(name, version, size) {
  const b = Buffer.alloc(size);
  b.write(`${name}_${version.replaceAll('.', '_')}`, 0, 'latin1');
  b.fill(' ', b.indexOf(0), 256);
  return b;
}

async function openAddVersion() {
  await page.getByRole('button', { name: 'Manage versions' }).click();
  await page.getByRole('button', { name: 'Add version' }).click();
}

test('a version file chosen in a browser tab is sent as it is and installed', async (t) => {
  if (!needsMock(t, 'the mock takes an unsigned bundle')) return;
  await openSeeded();
  await openAddVersion();
  const file = bundleBytes(APP, '1.5.0', 3 << 20);
  await page.locator('.cdk-dialog-container input[type=file]').setInputFiles({ name: 'v.szip', mimeType: 'application/octet-stream', buffer: file });
  assert.equal(await toastWith('Installed'), 'Installed morvane v1.5.0 stable');
  const [post] = await mock.requests('POST', '/zorurud/apps');
  assert.equal(post.body, `<${file.length} bytes>`);
  assert.equal(post.contentType, 'com.quillonlabs/application');
});

test('in the desktop window, a version file comes from the window\'s chooser with its progress shown', async (t) => {
  if (!needsMock(t, 'it plays the window shell')) return;
  await seed();
  page = await browser.context.newPage();
  // The shell reads the chosen file itself: it reports half, waits for the
  // test, then answers what the launcher's route answered.
  await page.addInitScript((secret) => {
    const listeners = {};
    let release;
    window.__released = new Promise((r) => (release = r));
    window.__release = () => release();
    window.__calls = [];
    const methods = {
      Info: () => ({ Port: 8080, OS: 'linux' }),
      ImportApplicationFile: async () => {
        for (const l of listeners['import:progress'] ?? []) l({ done: 50, total: 100 });
        await window.__released;
        const bytes = new Uint8Array(1024).fill(32);
        bytes.set(new TextEncoder().encode('morvane_1_6_0'));
        const r = await fetch('/zorurud/apps', { method: 'POST', body: bytes, headers: { Secret: secret } });
        return { body: await r.text(), status: r.status, Header: {} };
      },
    };
    window.zorurud = {
      call: async (method, ...args) => {
        window.__calls.push(method);
        return methods[method] ? methods[method](...args) : null;
      },
      events: {
        on: (name, cb) => {
          (listeners[name] ??= []).push(cb);
          return () => listeners[name].splice(listeners[name].indexOf(cb), 1);
        },
      },
      window: { isMaximised: async () => false },
    };
  }, new URL(baseUrl).searchParams.get('secret'));
  await page.goto(baseUrl);
  await page.locator('.tile[data-name="North"]').waitFor();
  await openAddVersion();
  await page.getByRole('button', { name: 'Upload .szip file' }).click();
  await page.locator('.import-percent', { hasText: '50%' }).waitFor();
  await page.evaluate(() => window.__release());
  assert.equal(await toastWith('Installed'), 'Installed morvane v1.6.0 stable');
  assert.ok((await page.evaluate(() => window.__calls)).includes('ImportApplicationFile'));
  assert.equal(await page.locator('.import-progress').count(), 0, 'gone once done');
});

test('in the desktop window, a dropped version file goes to the window in pieces with its progress shown', async (t) => {
  if (!needsMock(t, 'it plays the window shell')) return;
  await seed();
  page = await browser.context.newPage();
  await page.addInitScript(() => {
    window.__calls = [];
    window.zorurud = {
      call: async (method) => {
        window.__calls.push(method);
        return method === 'Info' ? { Port: 8080, OS: 'linux' } : null;
      },
      window: { isMaximised: async () => false },
    };
  });
  // Plays the window's upload requests: the pieces gather here, and the
  // whole goes to the launcher's route. The second piece waits for the test.
  const size = 9 << 20;
  const pieces = [];
  let begun = '';
  let release;
  const held = new Promise((r) => (release = r));
  await page.route(`${origin}/zorurud/window/uploads**`, async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === '/zorurud/window/uploads') {
      begun = url.search;
      return route.fulfill({ status: 201, body: JSON.stringify({ id: 'u1' }) });
    }
    if (url.pathname === '/zorurud/window/uploads/u1/finish') {
      const body = Buffer.concat(pieces.map((p) => p.bytes));
      const r = await api.send('POST', '/zorurud/apps', body);
      return route.fulfill({ status: r.status, body: r.text });
    }
    const offset = Number(url.searchParams.get('offset'));
    if (offset > 0) await held;
    pieces.push({ offset, bytes: route.request().postDataBuffer() });
    return route.fulfill({ status: 204 });
  });
  await page.goto(baseUrl);
  await page.locator('.tile[data-name="North"]').waitFor();
  await openAddVersion();
  await page.locator('.cdk-dialog-container .drop-zone').evaluate((zone, n) => {
    const bytes = new Uint8Array(n).fill(32);
    bytes.set(new TextEncoder().encode('morvane_1_7_0'));
    const dropped = new DataTransfer();
    dropped.items.add(new File([bytes], 'v.szip'));
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: dropped, bubbles: true, cancelable: true }));
  }, size);
  await page.locator('.import-percent', { hasText: '88%' }).waitFor();
  release();
  assert.equal(await toastWith('Installed'), 'Installed morvane v1.7.0 stable');
  assert.equal(begun, `?size=${size}`);
  assert.deepEqual(pieces.map((p) => [p.offset, p.bytes.length]), [[0, 8 << 20], [8 << 20, 1 << 20]]);
  assert.ok(!(await page.evaluate(() => window.__calls)).includes('HttpBinary'), 'no bytes through a bound method');
  const [post] = await mock.requests('POST', '/zorurud/apps');
  assert.equal(post.body, `<${size} bytes>`);
  assert.equal(await page.locator('.import-progress').count(), 0, 'gone once done');
});

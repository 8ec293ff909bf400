// A small stand-in for the launcher's loopback server: the page's files and
// the /zorurud routes the page calls, over an in-memory catalogue. It never
// reaches outside: the proxy, backends, update repositories and bundle
// addresses all answer from its own state. Loopback only, port 0 by default.
//
//   node e2e/mock/server.mjs [--dist DIR] [--port N] [--key KEY]
//
// Test control (needs the key in the "Secret" header):
//   GET  /__mock/state     the state and the log of API requests
//   POST /__mock/state     replace the state (JSON as from fixture.mjs)
import { randomBytes } from 'node:crypto';
import { createReadStream, existsSync, statSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { appPage, logoSVG } from '../catalogue.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const COOKIE = 'Morvane-Zorurud-Auth';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.md': 'text/markdown; charset=utf-8',
  '.txt': 'text/plain; charset=utf-8',
};

const HEADER_RE = /^(\w+)_(\d+)_(\d+)_(\d+)(?:_(\w+))?$/;

/** The bundle bytes the mock accepts: the launcher's header layout, no signature check. */
export function makeBundle(name, version) {
  const word = `${name}_${version.maj}_${version.min}_${version.pat}${version.rel ? '_' + version.rel : ''}`;
  const header = Buffer.alloc(256, 0x20);
  header.write(word, 'latin1');
  return Buffer.concat([header, Buffer.alloc(256, 0), Buffer.from('PK\x05\x06' + '\0'.repeat(18), 'latin1')]);
}

function emptyState() {
  return {
    apps: {},
    deployments: [],
    settings: '{}',
    running: null,
    manifests: {},
    texts: {},
    bundles: {},
    unreachable: [],
    reachability: {},
    launchDelayMs: 0,
    now: 1700000000,
  };
}

function sortVersions(list) {
  list.sort((a, b) => a.maj - b.maj || a.min - b.min || a.pat - b.pat || (a.rel ?? '').localeCompare(b.rel ?? ''));
}

function sameVersion(a, b) {
  return a.maj === b.maj && a.min === b.min && a.pat === b.pat && (a.rel ?? '') === (b.rel ?? '');
}

/** The settings as the launcher stores them: the four keys, "deploymentOrder" left out when empty. */
function encodeSettings(body) {
  const lower = Object.fromEntries(Object.entries(body).map(([k, v]) => [k.toLowerCase(), v]));
  const out = {
    applicationPort: lower.applicationport ?? 0,
    preferredBrowser: lower.preferredbrowser ?? null,
    sortDeps: lower.sortdeps ?? false,
  };
  if (typeof out.applicationPort !== 'number' || typeof out.sortDeps !== 'boolean') throw new Error('wrong type');
  const order = lower.deploymentorder;
  if (order !== undefined && order !== null) {
    if (!Array.isArray(order) || order.some((x) => typeof x !== 'string')) throw new Error('wrong type');
    if (order.length > 0) out.deploymentOrder = order;
  }
  return JSON.stringify(out);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function withoutNoCache(url) {
  return url.replace(/[?&]nocache=\d+$/, '');
}

export async function startMock({ dist = path.resolve(here, '../../dist'), port = 0, key = randomBytes(16).toString('hex') } = {}) {
  let state = emptyState();
  const log = [];
  let base = '';

  const send = (res, status, body = '', headers = {}) => {
    res.writeHead(status, headers);
    res.end(body);
  };
  const text = (res, status, message) => send(res, status, message + '\n', { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
  const json = (res, status, value, newline = false) => send(res, status, JSON.stringify(value) + (newline ? '\n' : ''));

  const cookieKey = (req) => {
    for (const part of (req.headers.cookie ?? '').split(';')) {
      const [k, ...v] = part.trim().split('=');
      if (k === COOKIE) return v.join('=');
    }
    return '';
  };
  const authorised = (req, url) =>
    req.headers.secret === key || url.searchParams.get('secret') === key || cookieKey(req) === key;

  function serveFile(res, rel) {
    let file = path.join(dist, rel);
    if (!file.startsWith(dist)) return text(res, 404, '404 page not found');
    if (existsSync(file) && statSync(file).isDirectory()) file = path.join(file, 'index.html');
    if (!existsSync(file) || !statSync(file).isFile()) return text(res, 404, '404 page not found');
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(res);
  }

  async function api(req, res, url, body) {
    const route = `${req.method} ${url.pathname}`;
    switch (route) {
      case 'GET /zorurud/apps':
        return send(res, 200, JSON.stringify(state.apps));
      case 'POST /zorurud/apps': {
        const word = body.subarray(0, 256).toString('latin1').split(' ')[0];
        const m = HEADER_RE.exec(word);
        if (body.length <= 512 || !m) {
          return send(res, 400, 'The file you uploaded is either not a Morvane application, or has been tampered with.');
        }
        const version = { maj: +m[2], min: +m[3], pat: +m[4], ...(m[5] ? { rel: m[5] } : {}) };
        const list = (state.apps[m[1]] ??= []);
        const at = list.findIndex((v) => sameVersion(v, version));
        const entry = { ...version, built: state.now - 86400, installed: state.now };
        if (at >= 0) list[at] = entry;
        else list.push(entry);
        sortVersions(list);
        return json(res, 201, { name: m[1], version, built: entry.built, installed: entry.installed });
      }
      case 'DELETE /zorurud/apps': {
        let v;
        try {
          v = JSON.parse(body.toString('utf8'));
        } catch {
          return text(res, 400, "Request is not of type 'iApplication'.");
        }
        const list = state.apps[v.name] ?? [];
        const at = list.findIndex((x) => sameVersion(x, v.version ?? {}));
        if (at < 0) return text(res, 404, 'Application not found to delete.');
        list.splice(at, 1);
        if (list.length === 0) delete state.apps[v.name];
        return send(res, 200, 'Application uninstalled!');
      }
      case 'GET /zorurud/deployments':
        return json(res, 200, state.deployments, true);
      case 'POST /zorurud/deployments': {
        const parts = body.toString('utf8').split('[ENDCONFIGURATION]');
        let config;
        try {
          if (parts.length !== 2 || !parts[1].includes('-----BEGIN')) throw new Error('malformed');
          config = JSON.parse(parts[0]);
        } catch {
          return send(res, 400, 'Malformed configuration file, does not follow standard.');
        }
        const record = {
          application: config.applicationName,
          name: config.deploymentName,
          logoURL: config.logoAddress ?? '',
          backendURL: config.baseURL,
          updateRepo: config.updateRepo ?? '',
          releases: config.releases ?? [],
          lastLaunched: 0,
        };
        const at = state.deployments.findIndex((d) => d.name === record.name);
        if (at >= 0) state.deployments[at] = record;
        else state.deployments.push(record);
        return json(res, at >= 0 ? 200 : 201, record);
      }
      case 'DELETE /zorurud/deployments': {
        const name = body.toString('utf8');
        const at = state.deployments.findIndex((d) => d.name === name);
        if (at < 0) return text(res, 404, 'Deployment not found to delete.');
        state.deployments.splice(at, 1);
        return send(res, 200, 'Deployment uninstalled!');
      }
      case 'GET /zorurud/deployments/reachability': {
        const name = url.searchParams.get('name') ?? '';
        const d = state.deployments.find((x) => x.name === name && 'application' in x);
        if (!d) return text(res, 404, `There is no deployment named ${JSON.stringify(name)}.`);
        return json(res, 200, state.reachability[name] ?? { reachable: true }, true);
      }
      case 'GET /zorurud/running':
        return send(res, 200, state.running ? JSON.stringify(state.running) : '{}');
      case 'POST /zorurud/running': {
        if (state.running) return send(res, 409, 'Application already running.');
        let r;
        try {
          r = JSON.parse(body.toString('utf8'));
        } catch (e) {
          return send(res, 400, `Bad request (${e.message}).`);
        }
        if (state.launchDelayMs) await new Promise((ok) => setTimeout(ok, state.launchDelayMs));
        const installed = (state.apps[r.application] ?? []).some((v) => sameVersion(v, r.version ?? {}));
        if (!installed) return send(res, 404, 'The requested application is either missing or obstructed. Please reinstall.');
        const d = state.deployments.find((x) => x.name === r.deployment && 'application' in x);
        if (!d) return send(res, 404, 'The deployment you specified was not found. Try reinstalling it.');
        d.lastLaunched = state.now;
        state.running = { application: r.application, deployment: r.deployment, logoURL: d.logoURL, version: r.version, address: base };
        return json(res, 200, state.running);
      }
      case 'DELETE /zorurud/running':
        if (!state.running) return text(res, 412, 'No running application to stop.');
        state.running = null;
        return send(res, 200, 'Successfully shut down application!');
      case 'GET /zorurud/settings':
        return send(res, 200, state.settings);
      case 'PUT /zorurud/settings':
        try {
          state.settings = encodeSettings(JSON.parse(body.toString('utf8')));
        } catch {
          return send(res, 400);
        }
        return send(res, 200);
      case 'GET /zorurud/info':
        return json(res, 200, { version: '4.1.5' }, true);
      case 'GET /zorurud/os':
        return send(res, 200, 'windows');
      case 'GET /zorurud/cors-proxy': {
        const target = url.searchParams.get('url') ?? '';
        let host = '';
        try {
          const u = new URL(target);
          if (u.protocol !== 'http:' && u.protocol !== 'https:') throw new Error('scheme');
          host = u.host;
        } catch {
          return text(res, 403, 'the proxy refuses this address: only http and https addresses can be proxied');
        }
        const headers = { 'X-Content-Type-Options': 'nosniff', 'Content-Security-Policy': 'sandbox' };
        const key = withoutNoCache(target);
        if (key in state.manifests) {
          const m = state.manifests[key];
          return send(res, 200, typeof m === 'string' ? m : JSON.stringify(m), { ...headers, 'Content-Type': 'application/json' });
        }
        if (key in state.texts) return send(res, 200, state.texts[key], { ...headers, 'Content-Type': 'text/plain; charset=utf-8' });
        return text(res, 502, `Zorurud could not reach ${host}: the name does not resolve`);
      }
      default:
        return null;
    }
  }

  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? '/', base);
      const isApi = url.pathname.startsWith('/zorurud/') && !/\.[a-z0-9]+$/i.test(url.pathname);
      const open = ['GET /zorurud/info', 'POST /zorurud/show'].includes(`${req.method} ${url.pathname}`);

      if (url.pathname === '/__mock/state') {
        if (req.headers.secret !== key) return text(res, 401, 'needs the key');
        if (req.method === 'GET') return json(res, 200, { state, log });
        state = { ...emptyState(), ...JSON.parse((await readBody(req)).toString('utf8')) };
        log.length = 0;
        return send(res, 204);
      }

      // The gate: a page address with the key sets the cookie and drops the key.
      if (req.method === 'GET' && url.searchParams.get('secret') === key && !isApi) {
        url.searchParams.delete('secret');
        return send(res, 302, '', {
          'Set-Cookie': `${COOKIE}=${key}; Path=/; HttpOnly; SameSite=Strict`,
          'Cache-Control': 'no-store',
          Location: url.pathname + url.search,
        });
      }
      if (url.pathname.startsWith('/zorurud/') && !open && !authorised(req, url)) {
        res.setHeader('Cache-Control', 'no-store');
        return text(res, 401, 'Morvane Zorurud: this request does not carry the session key');
      }

      const body = await readBody(req);
      if (isApi) {
        log.push({
          method: req.method,
          path: url.pathname + url.search,
          body: body.length > 4096 ? `<${body.length} bytes>` : body.toString('utf8'),
          contentType: req.headers['content-type'] ?? '',
          secretHeader: req.headers.secret === key,
        });
        // A method the table does not list falls through to the page's files.
        if ((await api(req, res, url, body)) !== null || res.headersSent) return;
      }

      // Outside peers the page reaches directly, played by the mock.
      let m;
      if ((m = /^\/backend\/([^/]+)\/info$/.exec(url.pathname))) {
        if (state.unreachable.includes(decodeURIComponent(m[1]))) return send(res, 503, 'down');
        return json(res, 200, { name: m[1] });
      }
      if ((m = /^\/logos\/([^/]+)\.svg$/.exec(url.pathname))) {
        return send(res, 200, logoSVG(decodeURIComponent(m[1])), { 'Content-Type': 'image/svg+xml' });
      }
      if ((m = /^\/bundles\/([^/]+)$/.exec(url.pathname))) {
        const spec = state.bundles[m[1]];
        if (!spec) return text(res, 404, 'no such bundle');
        return send(res, 200, makeBundle(spec.name, spec.version), { 'Content-Type': 'application/octet-stream' });
      }

      if (url.pathname === '/zorurud' || url.pathname.startsWith('/zorurud/')) return serveFile(res, url.pathname.slice('/zorurud'.length) || '/');
      if (state.running && url.pathname === '/') return send(res, 200, appPage(state.running.application, state.running.version), { 'Content-Type': 'text/html' });
      return serveFile(res, url.pathname);
    } catch (e) {
      if (!res.headersSent) text(res, 500, String(e));
      else res.destroy();
    }
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    key,
    url: `${base}/?secret=${key}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
    closeAllConnections: () => server.closeAllConnections(),
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const arg = (name, fallback) => {
    const i = process.argv.indexOf(name);
    return i >= 0 ? process.argv[i + 1] : fallback;
  };
  const { buildFixture } = await import('./fixture.mjs');
  const mock = await startMock({ dist: path.resolve(arg('--dist', path.resolve(here, '../../dist'))), port: Number(arg('--port', '0')), key: arg('--key') });
  await fetch(`${mock.base}/__mock/state`, { method: 'POST', headers: { Secret: mock.key }, body: JSON.stringify(buildFixture(mock.base)) });
  console.log(mock.url);
  const stop = () => mock.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

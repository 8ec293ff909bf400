// Puts the real launcher and the fake backend into the shared catalogue's
// state through their own interfaces: the launcher's /zorurud API with the
// session key, the fake backend's control API. Fixture files come from
// launcher.mjs (E2E_FIXTURES).
import { readFileSync } from 'node:fs';
import { IMPORTED, LISTED, SETTINGS, logoSVG } from '../catalogue.mjs';

const fixtures = JSON.parse(readFileSync(process.env.E2E_FIXTURES, 'utf8'));

/** The signed deployment file of a name of the catalogue, or of the one a test imports. */
export const deploymentFile = (name) => readFileSync(fixtures.deployments[name], 'utf8');

async function control(route, body) {
  const r = await fetch(`${fixtures.control}${route}`, { method: 'POST', body: JSON.stringify(body ?? {}) });
  if (!r.ok) throw new Error(`fake backend ${route}: ${r.status} ${await r.text()}`);
}

/**
 * Empties the launcher's catalogue and fills it again: the bundles, the
 * deployments in LISTED order and the settings. Each backend answers "/info"
 * to the page (with the CORS headers a browser needs) unless it is listed in
 * unreachable, where only the launcher, which needs none, gets through.
 */
export async function seedLauncher(api, origin, { unreachable = [] } = {}) {
  await control('/reset');
  const cors = [
    ['Access-Control-Allow-Origin', origin],
    ['Access-Control-Allow-Credentials', 'true'],
  ];
  for (const name of [...LISTED, IMPORTED]) {
    const headers = unreachable.includes(name) ? [] : cors;
    await control('/rules', { method: 'GET', path: `/backend/${name}/info`, responses: [{ status: 200, json: { version: 'fake' }, headers }] });
    // What a launch asks the backend for: nothing to add to the signed configuration.
    await control('/rules', { method: 'GET', path: `/backend/${name}/info/deployment`, responses: [{ status: 200, json: {} }] });
    await control('/rules', {
      method: 'GET',
      path: `/logos/${name}.svg`,
      responses: [{ status: 200, body: logoSVG(name), headers: [['Content-Type', 'image/svg+xml']] }],
    });
  }

  const stopped = await api.send('DELETE', '/zorurud/running');
  if (stopped.status !== 200 && stopped.status !== 412) throw new Error(`stopping the application: ${stopped.status} ${stopped.text}`);
  for (const d of JSON.parse((await api.expect('GET', '/zorurud/deployments', 200)).text)) {
    await api.expect('DELETE', '/zorurud/deployments', 200, d.name);
  }
  for (const [name, versions] of Object.entries(JSON.parse((await api.expect('GET', '/zorurud/apps', 200)).text))) {
    for (const v of versions) {
      const { maj, min, pat, rel } = v;
      await api.expect('DELETE', '/zorurud/apps', 200, JSON.stringify({ name, version: { maj, min, pat, ...(rel ? { rel } : {}) } }));
    }
  }
  await api.expect('PUT', '/zorurud/settings', 200, JSON.stringify(SETTINGS));
  for (const b of fixtures.bundles) await api.expect('POST', '/zorurud/apps', 201, readFileSync(b.file));
  for (const name of LISTED) await api.expect('POST', '/zorurud/deployments', 201, deploymentFile(name));
}

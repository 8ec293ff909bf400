// The mock's state for the shared catalogue (../catalogue.mjs), with what
// only the mock can play: an enclave entry, launch times, and update
// repositories and bundles served from its own origin.
import { APP, LISTED, SETTINGS, VERSIONS } from '../catalogue.mjs';

export { APP };

const DATES = [
  { built: 1709769600, installed: 1709856000 },
  { built: 1712448000, installed: 1712534400 },
  { built: 1715126400, installed: 1715212800 },
];
const LAUNCHED = { South: 300, North: 500 };

export function buildFixture(base, overrides = {}) {
  const dep = (name) => ({
    application: APP,
    name,
    logoURL: `${base}/logos/${name}.svg`,
    backendURL: `${base}/backend/${name}`,
    updateRepo: `${base}/repo/${name}.json`,
    releases: [],
    lastLaunched: LAUNCHED[name] ?? 0,
  });
  const deployments = LISTED.map(dep);
  // The enclave entry sits among the regular ones, as the page must drop it wherever it is.
  deployments.splice(1, 0, { name: 'Vault', logoURL: `${base}/logos/Vault.svg`, enclaves: ['enclave-1'] });
  return {
    apps: { [APP]: VERSIONS.map((v, i) => ({ ...v, ...DATES[i] })) },
    deployments,
    settings: JSON.stringify(SETTINGS),
    manifests: {
      // North lists only 1.2.0, so its tiles launch 1.2.0 rather than the newer 1.3.0.
      [`${base}/repo/North.json`]: { '1.2.0': { notes: ['Stable'], url: `${base}/bundles/morvane_1_2_0.szip` } },
      [`${base}/repo/South.json`]: {},
      [`${base}/repo/East.json`]: { '1.3.0': { notes: ['Current'] } },
    },
    bundles: {},
    ...overrides,
  };
}

// The catalogue the end-to-end tests start from, for a mock at base.
export const APP = 'morvane';

const v = (maj, min, pat, rel) => ({ maj, min, pat, ...(rel ? { rel } : {}) });

export function buildFixture(base, overrides = {}) {
  const dep = (name, extra = {}) => ({
    application: APP,
    name,
    logoURL: `${base}/logos/${name}.svg`,
    backendURL: `${base}/backend/${name}`,
    updateRepo: `${base}/repo/${name}.json`,
    releases: [],
    lastLaunched: 0,
    ...extra,
  });
  return {
    apps: {
      [APP]: [
        { ...v(1, 2, 0), built: 1709769600, installed: 1709856000 },
        { ...v(1, 3, 0, 'beta1'), built: 1712448000, installed: 1712534400 },
        { ...v(1, 3, 0), built: 1715126400, installed: 1715212800 },
      ],
    },
    // Listed South, North, East; the stored order names North then South.
    deployments: [
      dep('South', { lastLaunched: 300 }),
      { name: 'Vault', logoURL: `${base}/logos/Vault.svg`, enclaves: ['enclave-1'] },
      dep('North', { lastLaunched: 500 }),
      dep('East'),
    ],
    settings: JSON.stringify({ applicationPort: 0, preferredBrowser: null, sortDeps: false, deploymentOrder: ['North', 'South'] }),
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

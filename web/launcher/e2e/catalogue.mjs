// The catalogue every end-to-end test starts from, whichever launcher serves
// it: the mock (mock/fixture.mjs) or the real one (real/).
export const APP = 'morvane';

/** Installed versions, in the launcher's JSON form. */
export const VERSIONS = [
  { maj: 1, min: 2, pat: 0 },
  { maj: 1, min: 3, pat: 0, rel: 'beta1' },
  { maj: 1, min: 3, pat: 0 },
];

/** Regular deployments in the order the launcher lists them. */
export const LISTED = ['South', 'North', 'East'];

/** The deployment a test imports through the page. */
export const IMPORTED = 'West';

/** The stored "deploymentOrder": North then South; East is not named. */
export const SETTINGS = { applicationPort: 0, preferredBrowser: null, sortDeps: false, deploymentOrder: ['North', 'South'] };

/** The page's display form of a version. */
export function displayForm(v) {
  return `v${v.maj}.${v.min}.${v.pat} ${v.rel ?? 'stable'}`;
}

/** The title of the page a launched application version serves at the root. */
export function appTitle(application, version) {
  return `${application} ${displayForm(version)}`;
}

export function appPage(application, version) {
  const title = appTitle(application, version);
  return `<!doctype html><meta charset="utf-8"><title>${title}</title><h1>${title} runs here</h1>\n`;
}

/** A deployment's logo: its initials on a colour of its own. */
export function logoSVG(name) {
  const initials = name.slice(0, 2).toUpperCase().replace(/[^A-Z0-9]/g, '');
  const hue = [...name].reduce((h, c) => (h * 31 + c.charCodeAt(0)) % 360, 7);
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 200 90" width="200" height="90"><rect width="200" height="90" rx="14" fill="hsl(${hue},60%,45%)"/><text x="100" y="58" text-anchor="middle" font-family="sans-serif" font-size="34" font-weight="700" fill="#fff">${initials}</text></svg>`;
}

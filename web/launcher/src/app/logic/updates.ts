// Update repositories: their version lists, the versions they offer, and
// the reasons a list could not be read.
import { NotJsonError, ReplyError, TimeoutError } from './errors';
import { REPOSITORY_TIMEOUT_S } from './request';
import { SemVer, compareSemVer, parseSemVer, textForm } from './semver';

export interface ManifestEntry {
  version: SemVer;
  notes: string[];
  urls: string[];
}

/** One version offered for an application, merged over the deployments that list it. */
export interface Offer {
  application: string;
  version: SemVer;
  /** Sorted. */
  deployments: string[];
  /** "urls" then "url", each address once. */
  urls: string[];
  notesByDeployment: Map<string, string[]>;
}

function texts(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

/** Reads a version list; throws NotJsonError when the document is not a JSON object. */
export function parseManifest(body: string): ManifestEntry[] {
  let doc: unknown;
  try {
    doc = JSON.parse(body);
  } catch {
    throw new NotJsonError();
  }
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) throw new NotJsonError();
  const out: ManifestEntry[] = [];
  for (const [name, value] of Object.entries(doc as Record<string, unknown>)) {
    const version = parseSemVer(name);
    if (!version) continue;
    const o = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
    const urls = texts(o['urls']);
    if (typeof o['url'] === 'string' && o['url']) urls.push(o['url']);
    out.push({ version, notes: texts(o['notes']), urls });
  }
  return out;
}

/** Adds one deployment's listing of a version to the offers of its application. */
export function mergeOffer(
  offers: Map<string, Offer>,
  application: string,
  deployment: string,
  entry: ManifestEntry,
): void {
  const key = textForm(entry.version);
  let offer = offers.get(key);
  if (!offer) {
    offer = { application, version: entry.version, deployments: [], urls: [], notesByDeployment: new Map() };
    offers.set(key, offer);
  }
  if (!offer.deployments.includes(deployment)) {
    offer.deployments.push(deployment);
    offer.deployments.sort();
  }
  for (const u of entry.urls) if (!offer.urls.includes(u)) offer.urls.push(u);
  if (!offer.notesByDeployment.has(deployment)) offer.notesByDeployment.set(deployment, entry.notes);
}

/** The notes of the first deployment that lists the version. */
export function offerNotes(offer: Offer): string[] {
  for (const d of offer.deployments) {
    const notes = offer.notesByDeployment.get(d);
    if (notes) return notes;
  }
  return [];
}

/** Offers oldest first, the order in which they are shown. */
export function oldestFirst(offers: Iterable<Offer>): Offer[] {
  return [...offers].sort((a, b) => compareSemVer(a.version, b.version));
}

/** Why a repository could not be read, with the repository's host. */
export function repositoryFailureReason(err: unknown, host: string): string {
  if (err instanceof ReplyError) {
    const body = err.body.trim();
    if (err.status === 403) return body || `Zorurud refuses the address ${host}`;
    if (err.status === 500 || err.status === 502) return body || `Zorurud could not reach ${host}`;
    return `${host} answered with HTTP ${err.status}`;
  }
  if (err instanceof TimeoutError) return `${host} did not answer within ${REPOSITORY_TIMEOUT_S} seconds`;
  if (err instanceof NotJsonError) return `${host} did not return a version list`;
  if (err instanceof Error && err.message) return `${host}: ${err.message}`;
  return `${host} could not be read`;
}

export function repositoryFailureText(deployment: string, reason: string): string {
  return `Could not read the update repository for ${deployment}: ${reason}. Versions can still be added from a file in the Version Manager.`;
}

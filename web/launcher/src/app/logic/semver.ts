// Application versions as the page handles them, and their wire form.

export interface SemVer {
  major: number;
  minor: number;
  patch: number;
  /** Absent for a stable version. */
  releaseTag?: string;
}

/** The launcher's JSON form of a version. */
export interface IVersion {
  maj: number;
  min: number;
  pat: number;
  rel?: string;
}

export function semVer(major: number, minor: number, patch: number, releaseTag?: string): SemVer {
  return releaseTag ? { major, minor, patch, releaseTag } : { major, minor, patch };
}

/** "v1.2.3 stable", "v1.2.3 beta2". */
export function displayForm(v: SemVer): string {
  return `v${v.major}.${v.minor}.${v.patch} ${v.releaseTag ? v.releaseTag : 'stable'}`;
}

/** "v1.2.3", or the display form when the version has a tag. */
export function shortForm(v: SemVer): string {
  return v.releaseTag ? displayForm(v) : `v${v.major}.${v.minor}.${v.patch}`;
}

/** The key form: "1.2.3", "1.2.3.beta2". */
export function textForm(v: SemVer): string {
  const base = `${v.major}.${v.minor}.${v.patch}`;
  return v.releaseTag ? `${base}.${v.releaseTag}` : base;
}

export function encodeSemVer(v: SemVer): IVersion {
  const out: IVersion = { maj: v.major, min: v.minor, pat: v.patch };
  if (v.releaseTag) out.rel = v.releaseTag;
  return out;
}

function int(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? Math.trunc(value) : 0;
}

/** Reads a version the launcher sent ({"maj", "min", "pat", "rel"}); missing numbers count 0. */
export function decodeSemVer(value: unknown): SemVer {
  const o = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  const rel = typeof o['rel'] === 'string' ? o['rel'] : '';
  return semVer(int(o['maj']), int(o['min']), int(o['pat']), rel || undefined);
}

const LEADING_VERSION = /^[vV]?(\d+)\.(\d+)\.(\d+)([\s\S]*)$/;

/**
 * Parses a version text from an update repository or the launcher's info.
 * Returns null when the text holds no three numbers.
 */
export function parseSemVer(text: string): SemVer | null {
  const t = text.trim();
  const m = LEADING_VERSION.exec(t);
  if (m) {
    let rest = m[4];
    if (rest.length > 0 && '-._'.includes(rest[0])) rest = rest.slice(1);
    return semVer(Number(m[1]), Number(m[2]), Number(m[3]), rest || undefined);
  }
  const pieces = t.split('-');
  const numbers = pieces[0].split('.');
  if (numbers.length !== 3) return null;
  const parsed = numbers.map((n) => Number.parseInt(n, 10));
  if (parsed.some((n) => !Number.isFinite(n) || n < 0)) return null;
  const tag = pieces.length > 1 ? pieces[1] : '';
  return semVer(parsed[0], parsed[1], parsed[2], tag || undefined);
}

/** major·65536 + minor·256 + patch: the order holds while minor and patch stay below 256. */
export function packed(v: SemVer): number {
  return v.major * 65536 + v.minor * 256 + v.patch;
}

const TAG_SHAPE = /^([A-Za-z]+)[-._]?(\d*)$/;
const KNOWN_WORDS = ['alpha', 'beta', 'rc'];

function textOrder(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** Orders two release tags: alpha < beta < rc, then by their numbers; otherwise by text. */
export function compareTags(a: string, b: string): number {
  const ma = TAG_SHAPE.exec(a);
  const mb = TAG_SHAPE.exec(b);
  if (ma && mb) {
    const wa = ma[1].toLowerCase();
    const wb = mb[1].toLowerCase();
    if (wa !== wb) {
      const ra = KNOWN_WORDS.indexOf(wa);
      const rb = KNOWN_WORDS.indexOf(wb);
      if (ra >= 0 && rb >= 0) return ra - rb;
      return textOrder(wa, wb);
    }
    const na = ma[2] ? Number(ma[2]) : 0;
    const nb = mb[2] ? Number(mb[2]) : 0;
    if (na !== nb) return na - nb;
  }
  return textOrder(a, b);
}

/** Negative when a orders below b; a version without a tag is above the same numbers with one. */
export function compareSemVer(a: SemVer, b: SemVer): number {
  const d = packed(a) - packed(b);
  if (d !== 0) return d;
  const ta = a.releaseTag ?? '';
  const tb = b.releaseTag ?? '';
  if (ta === tb) return 0;
  if (!ta) return 1;
  if (!tb) return -1;
  return compareTags(ta, tb);
}

export function sameSemVer(a: SemVer, b: SemVer): boolean {
  return packed(a) === packed(b) && (a.releaseTag ?? '') === (b.releaseTag ?? '');
}

/** A copy sorted newest first. */
export function newestFirst(list: readonly SemVer[]): SemVer[] {
  return [...list].sort((a, b) => compareSemVer(b, a));
}

// Deployment tiles: building them from the launcher's listing, their order,
// and the version a launch of each uses.
import { SemVer, displayForm, sameSemVer, textForm } from './semver';
import { hostOf } from './url';

export interface UnreachableReason {
  network: boolean;
  title: string;
  message: string;
}

export interface Tile {
  name: string;
  application: string;
  logoURL: string;
  backendURL: string;
  updateRepoURL: string;
  lastLaunched: number;
  /** Text forms of every version the update repository lists. */
  manifestVersions: string[];
  /** Listed versions that are not installed, newest first. */
  uninstalledRecommended: SemVer[];
  selectedVersion?: SemVer;
  unreachable: boolean;
  unreachableReason?: UnreachableReason;
  loadingUnreachable: boolean;
}

export interface Settings {
  applicationPort: number;
  preferredBrowser: unknown;
  sortDeps?: boolean;
  deploymentOrder?: string[];
  [key: string]: unknown;
}

export const DEFAULT_TITLE = 'Zorurudivity problem';

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

/** True for listing entries of regular deployments (enclave entries carry no "application"). */
export function isRegularDeployment(entry: unknown): entry is Record<string, unknown> {
  return !!entry && typeof entry === 'object' && !Array.isArray(entry) && 'application' in entry;
}

/** A tile for a listing entry; it keeps the reachability of a previous tile of the same name and backend. */
export function tileFromRecord(entry: Record<string, unknown>, previous: readonly Tile[] = []): Tile {
  const tile: Tile = {
    name: text(entry['name']),
    application: text(entry['application']),
    logoURL: text(entry['logoURL']),
    backendURL: text(entry['backendURL']),
    updateRepoURL: text(entry['updateRepo']),
    lastLaunched: typeof entry['lastLaunched'] === 'number' ? entry['lastLaunched'] : 0,
    manifestVersions: [],
    uninstalledRecommended: [],
    unreachable: false,
    loadingUnreachable: false,
  };
  const before = previous.find((p) => p.name === tile.name && p.backendURL === tile.backendURL);
  if (before) {
    tile.unreachable = before.unreachable;
    tile.unreachableReason = before.unreachableReason;
  }
  return tile;
}

/** Names found in the stored order come first in its order; the others follow as received. */
export function orderTiles<T extends { name: string }>(tiles: readonly T[], order: readonly string[] | undefined): T[] {
  if (!order || order.length === 0) return [...tiles];
  const rank = new Map<string, number>();
  order.forEach((name, i) => {
    if (!rank.has(name)) rank.set(name, i);
  });
  const known = tiles.filter((t) => rank.has(t.name)).sort((a, b) => rank.get(a.name)! - rank.get(b.name)!);
  return [...known, ...tiles.filter((t) => !rank.has(t.name))];
}

/** The order the grid shows: most recently launched first when sortDeps is set, else store order. */
export function shownTiles<T extends { lastLaunched: number }>(tiles: readonly T[], sortDeps: boolean | undefined): T[] {
  if (!sortDeps) return [...tiles];
  return [...tiles].sort((a, b) => b.lastLaunched - a.lastLaunched);
}

/** The list with the item at from moved to to. */
export function moved<T>(list: readonly T[], from: number, to: number): T[] {
  const out = [...list];
  if (from < 0 || from >= out.length) return out;
  const [item] = out.splice(from, 1);
  out.splice(Math.max(0, Math.min(to, out.length)), 0, item);
  return out;
}

/** The settings stored after the user arranged the tiles by hand. */
export function settingsForOrder(current: Settings, names: readonly string[]): Settings {
  return { ...current, sortDeps: false, deploymentOrder: [...names] };
}

/**
 * The version a launch of a tile uses, from the installed versions of its
 * application (newest first).
 */
export function chooseVersion(
  installed: readonly SemVer[],
  preferred: SemVer | undefined,
  manifestVersions: readonly string[],
): SemVer | undefined {
  if (preferred && installed.some((v) => sameSemVer(v, preferred))) return preferred;
  const listed = new Set(manifestVersions);
  return (
    installed.find((v) => listed.has(textForm(v))) ??
    installed.find((v) => !v.releaseTag) ??
    installed[0]
  );
}

/** The reason a tile shows when its backend did not answer, from the launcher's own check. */
export function reasonFromReachability(reply: unknown, backendURL: string): UnreachableReason {
  const host = hostOf(backendURL);
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>;
  if (r['reachable'] === true) {
    return {
      network: false,
      title: 'Could not connect',
      message: `Zorurud reaches ${host}, but this window could not. If this keeps happening, contact your Morvane administrator.`,
    };
  }
  return {
    network: r['network'] === true,
    title: text(r['title']) || DEFAULT_TITLE,
    message: text(r['message']) || `${host} could not be reached.`,
  };
}

/** The unreachable face of a tile: title and message. */
export function unreachableFace(tile: Tile): { title: string; message: string } {
  return {
    title: tile.unreachableReason?.title || DEFAULT_TITLE,
    message: tile.unreachableReason?.message || `${tile.name} could not be reached.`,
  };
}

export function tileTooltip(tile: Tile): string {
  return `${tile.name} ${tile.selectedVersion ? displayForm(tile.selectedVersion) : 'no version installed'}`;
}

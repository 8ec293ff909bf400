// Address helpers shared by the page's checks.

/** True for a text that parses as an http or https address with a host. */
export function isHttpUrl(text: string): boolean {
  let u: URL;
  try {
    u = new URL(text);
  } catch {
    return false;
  }
  return (u.protocol === 'http:' || u.protocol === 'https:') && u.hostname !== '';
}

/** The host part of an address (with its port), or the text itself when it does not parse. */
export function hostOf(text: string): string {
  try {
    const u = new URL(text);
    if (u.host) return u.host;
  } catch {
    // fall through
  }
  return text;
}

/** Appends the cache-defeating parameter, keeping a query the address already has. */
export function withNoCache(url: string, nowMs: number): string {
  return `${url}${url.includes('?') ? '&' : '?'}nocache=${nowMs}`;
}

/** What the Version Manager accepts as a bundle address. */
export function isVersionUrl(text: string): boolean {
  return /^https?:\/\/\S+/i.test(text.trim());
}

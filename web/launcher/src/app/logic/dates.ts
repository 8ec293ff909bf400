// Dates of installed versions as the Version Manager shows them.

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

/** "7 Mar 2024" in local time, from UNIX seconds. */
export function shortDate(unixSeconds: number): string {
  const d = new Date(unixSeconds * 1000);
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}

/** "Created 7 Mar 2024 · Installed 9 Mar 2024", each part only when known (above 0). */
export function datesLine(built?: number, installed?: number): string {
  const parts: string[] = [];
  if (built && built > 0) parts.push(`Created ${shortDate(built)}`);
  if (installed && installed > 0) parts.push(`Installed ${shortDate(installed)}`);
  return parts.join(' · ');
}

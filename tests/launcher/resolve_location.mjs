// Resolves each standard-input line (a JSON string: a Location header's
// value) against the origin given as the argument, as a browser's URL
// parser does, and prints one JSON line per input: the origin, path and
// query it names, or the parser's error.
import readline from 'node:readline';

const base = process.argv[2];
const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  let out;
  try {
    const u = new URL(JSON.parse(line), base);
    out = { origin: u.origin, pathname: u.pathname, search: u.search };
  } catch (e) {
    out = { error: String(e) };
  }
  console.log(JSON.stringify(out));
}

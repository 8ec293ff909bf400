// Unit tests of the page's logic: compile src/app/logic with tsc, run the
// compiled tests with Node's own test runner.
//   node scripts/unit.mjs [--out DIR]
import { spawnSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const i = process.argv.indexOf('--out');
const out = path.resolve(i >= 0 && process.argv[i + 1] ? process.argv[i + 1] : path.join(root, 'out-unit'));

rmSync(out, { recursive: true, force: true });
const tsc = createRequire(import.meta.url).resolve('typescript/bin/tsc');
const run = (args) => spawnSync(process.execPath, args, { cwd: root, stdio: 'inherit' }).status ?? 1;
const compiled = run([tsc, '-p', 'tsconfig.unit.json', '--outDir', out]);
if (compiled !== 0) process.exit(compiled);
process.exit(run(['--test', out]));

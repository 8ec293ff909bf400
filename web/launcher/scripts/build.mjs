// Production build of the page.
//   node scripts/build.mjs [--output-path DIR] [--default-version-list URL]
// The output folder holds index.html at its root; the default version list
// (a build setting, read by deployments without an update repository) is
// written into index.html after the build.
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  if (i < 0) return fallback;
  if (i + 1 >= process.argv.length) {
    console.error(`${name} needs a value`);
    process.exit(2);
  }
  return process.argv[i + 1];
}

const outputPath = path.resolve(option('--output-path', path.join(root, 'dist')));
const versionList = option('--default-version-list', process.env.ZORURUD_DEFAULT_VERSION_LIST ?? '');
if (versionList && !/^https?:\/\/\S+$/i.test(versionList)) {
  console.error(`the default version list must be an http or https address, not ${JSON.stringify(versionList)}`);
  process.exit(2);
}

const ng = createRequire(import.meta.url).resolve('@angular/cli/bin/ng.js');
const result = spawnSync(
  process.execPath,
  [ng, 'build', '--configuration', 'production', '--output-path', outputPath, '--delete-output-path'],
  { cwd: root, stdio: 'inherit', env: { ...process.env, NG_CLI_ANALYTICS: 'false', NG_FORCE_TTY: 'false' } },
);
if (result.status !== 0) process.exit(result.status ?? 1);

const escapeAttr = (s) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const index = path.join(outputPath, 'index.html');
const html = readFileSync(index, 'utf8');
const marker = '<meta name="zorurud-default-version-list" content="">';
if (!html.includes(marker)) {
  console.error('index.html lacks the default version list marker');
  process.exit(1);
}
writeFileSync(index, html.replace(marker, `<meta name="zorurud-default-version-list" content="${escapeAttr(versionList)}">`));

// Prints the JavaScript each app's index.html loads before anything else
// (its entry module and the chunks it preloads), raw and gzipped. Chunks
// loaded on demand (the editor) are listed apart.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

for (const app of ['builder', 'operator']) {
  const dist = join('apps', app, 'frontend', 'dist');
  let html;
  try {
    html = readFileSync(join(dist, 'index.html'), 'utf8');
  } catch {
    console.log(`${app}: no build in ${dist}`);
    continue;
  }
  const initial = new Set([...html.matchAll(/(?:src|href)="\.?\/?(assets\/[^"]+\.js)"/g)].map((m) => m[1]));
  const size = (f) => {
    const b = readFileSync(join(dist, f));
    return { raw: b.length, gz: gzipSync(b, { level: 9 }).length };
  };
  let raw = 0;
  let gz = 0;
  for (const f of initial) {
    const s = size(f);
    raw += s.raw;
    gz += s.gz;
  }
  const lazy = readdirSync(join(dist, 'assets')).filter((f) => f.endsWith('.js') && !initial.has(`assets/${f}`));
  let lazyGz = 0;
  for (const f of lazy) lazyGz += size(`assets/${f}`).gz;
  console.log(
    `${app}: initial JavaScript ${(gz / 1024).toFixed(1)} KB gzipped (${(raw / 1024).toFixed(1)} KB raw, ${initial.size} file(s)); ` +
      `on demand ${(lazyGz / 1024).toFixed(1)} KB gzipped in ${lazy.length} chunk(s)`,
  );
}

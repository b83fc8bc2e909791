// Prints the size of the built GUI (every file, gzip-compressed) and fails above the budget.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { gzipSync } from 'node:zlib';

const kBudgetBytes = 400 * 1024;
const root = process.argv[2] ?? 'dist';

function* files(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* files(path);
    else yield path;
  }
}

let raw = 0;
let gzipped = 0;
for (const path of files(root)) {
  const bytes = readFileSync(path);
  const size = gzipSync(bytes, { level: 9 }).length;
  raw += bytes.length;
  gzipped += size;
  console.log(`  ${relative(root, path).padEnd(40)} ${(size / 1024).toFixed(1).padStart(8)} KB gzip`);
}
const kb = (n) => (n / 1024).toFixed(1) + ' KB';
console.log(`GUI size: ${kb(gzipped)} gzip (${kb(raw)} raw), budget ${kb(kBudgetBytes)}`);
if (gzipped > kBudgetBytes) {
  console.error('GUI size is over budget');
  process.exit(1);
}

import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { createHash } from 'node:crypto';
import type { Plugin } from 'vite';
import pkg from './package.json' with { type: 'json' };

// Writes version.json with a build identifier derived from the built code, so the same sources
// always give the same files.
function versionFile(): Plugin {
  return {
    name: 'quorvane-version',
    apply: 'build',
    generateBundle(_options, bundle) {
      const hash = createHash('sha256');
      for (const name of Object.keys(bundle).sort()) {
        const item = bundle[name];
        hash.update(name).update(item.type === 'chunk' ? item.code : item.source);
      }
      const version = `${pkg.version}+${hash.digest('hex').slice(0, 12)}`;
      this.emitFile({ type: 'asset', fileName: 'version.json', source: JSON.stringify({ version }) + '\n' });
    },
  };
}

// The service serves the built tree under /app/. During development the dev server forwards the
// live channel and the HTTP endpoints to a running service (or to scripts/mock-service.mjs).
const service = process.env.QUORVANE_URL ?? 'http://127.0.0.1:3055';
const forwarded = ['/query', '/chronological', '/standard', '/toggle_pause_fetcher', '/reload_fetcher', '/vacuum', '/get_documentation'];

export default defineConfig({
  base: '/app/',
  plugins: [svelte(), versionFile()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    chunkSizeWarningLimit: 400,
  },
  server: {
    proxy: {
      '/ws': { target: service.replace(/^http/, 'ws'), ws: true },
      ...Object.fromEntries(forwarded.map((p) => [p, { target: service }])),
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});

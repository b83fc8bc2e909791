import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The service serves the built tree under /app/. During development the dev server forwards the
// live channel and the HTTP endpoints to a running service (or to scripts/mock-service.mjs).
const service = process.env.QUORVANE_URL ?? 'http://127.0.0.1:3055';
const forwarded = ['/query', '/chronological', '/standard', '/toggle_pause_fetcher', '/reload_fetcher', '/vacuum', '/get_documentation'];

export default defineConfig({
  base: '/app/',
  plugins: [svelte()],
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

// Runs build/fake_provider and the quorvane binary in a temporary folder for the browser tests.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

export const kPolygonKey = 'test-polygon-key';
export const kAlphaVantageKey = 'test-av-key';

// Resolves with the first stdout line of `child` that satisfies `match`, rejects when it exits first.
function waitForLine(child, match, what) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const seen = [];
    lines.on('line', (line) => {
      seen.push(line);
      if (match(line)) {
        lines.removeAllListeners('line');
        lines.on('line', () => {});
        resolve(line);
      }
    });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`${what} exited (${code}) before it was ready:\n${seen.join('\n')}`)));
  });
}

function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', resolve);
    child.kill('SIGTERM');
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The fake provider and the service with a configuration that has no providers and no fetchers.
export async function startService(programs) {
  const quorvane = resolve(programs.quorvane);
  const fakeProvider = resolve(programs.fakeProvider);
  const dir = mkdtempSync(join(tmpdir(), 'quorvane-gui-'));
  const fake = spawn(fakeProvider, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const fakePort = await waitForLine(fake, (l) => /^\d+$/.test(l.trim()), 'fake_provider');
  const base = `http://127.0.0.1:${fakePort.trim()}`;

  const port = await freePort();
  const config = {
    version: '1',
    http_port: port,
    log_level: 'info',
    static_deliver_path: '',
    documentation_website: '',
    providers: [],
    fetchers: [],
  };
  writeFileSync(join(dir, 'quorvane-config.json'), JSON.stringify(config, null, 2));
  const url = `http://127.0.0.1:${port}`;
  // Starts the service in `dir` (again, after a stop: same folder, same port).
  const launch = async () => {
    const child = spawn(quorvane, [], {
      cwd: dir,
      stdio: ['ignore', 'pipe', 'inherit'],
      env: { ...process.env, NO_COLOR: '1', QUORVANE_POLYGON_BASE_URL: base, QUORVANE_ALPHAVANTAGE_BASE_URL: base },
    });
    await waitForLine(child, (l) => l.includes('Visit App at'), 'quorvane');
    // The address is logged just before the listener opens: wait until it answers.
    for (;;) {
      const answered = await fetch(`${url}/app/`).then((r) => r.ok, () => false);
      if (answered) break;
      if (child.exitCode !== null) throw new Error(`quorvane exited (${child.exitCode})`);
      await new Promise((r) => setTimeout(r, 50));
    }
    return child;
  };
  let service = await launch();
  return {
    url,
    dir,
    fakeUrl: base,
    // Faults of the fake provider (its README): added with a fault object, all removed with null.
    fakeFaults: (fault) =>
      fetch(`${base}/_fake/faults`, fault ? { method: 'POST', body: JSON.stringify(fault) } : { method: 'DELETE' }).then((r) => {
        if (!r.ok) throw new Error(`fake provider refused the fault: ${r.status}`);
      }),
    savedConfig: () => JSON.parse(readFileSync(join(dir, 'quorvane-config.json'), 'utf8')),
    stopService: () => stop(service),
    startServiceAgain: async () => {
      service = await launch();
    },
    async close() {
      await stop(service);
      await stop(fake);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A stand-in for the service, for working on the GUI without building the binary.
// Development only; never shipped. Serves dist/ under /app/, the live channel on /ws (a fixed
// configuration, a runtime status every two seconds, coloured log lines) and canned answers for
// the control, query and chronological endpoints.
//
//   npm run build && npm run mock            then open http://127.0.0.1:3055/app/
//   MOCK_PORT=4000 npm run mock
import { createHash } from 'node:crypto';
import { readFileSync, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';

const port = Number(process.env.MOCK_PORT ?? 3055);
const dist = new URL('../dist/', import.meta.url).pathname;

let config = {
  version: '1',
  http_port: port,
  log_level: 'info',
  static_deliver_path: '',
  documentation_website: '',
  providers: [{ id: 'polygon', apiKey: 'demo-key', plan: 'free' }],
  fetchers: [
    { type: 'tickerslist', provider_id: 'polygon', indexes: [], should_keep_updated: true, metadata: { specific_tickers: ['AAPL', 'MSFT'], maxItems: 0 } },
    { type: 'stockbars', provider_id: 'polygon', indexes: [['ticker', 'timestamp_ms']], should_keep_updated: true, metadata: { interval: '1Day', duration: 31536000000 } },
    { type: 'cryptobars', provider_id: 'polygon', indexes: [], should_keep_updated: false, metadata: { interval: '1Hour', duration: 604800000 } },
  ],
};
const paused = new Set();
let done = 0;

function runtimeStatus() {
  done = (done + 3) % 121;
  const ids = config.fetchers.map((f) => f.type + f.provider_id).sort();
  return {
    databaseLocation: '/home/me/run/quorvane-database.db',
    totalDatabaseSize: 73728000,
    rows: ids.map((id, i) => ({
      fetcherSourceID: id,
      approxRows: i === 2 ? -1 : 2150040 * (i + 1),
      columns: id.includes('bars') ? ['ticker', 'timestamp_ms', 'open', 'high', 'low', 'close', 'volume', 'vwap', 'transactions'] : ['ticker', 'name', 'market'],
      source: i === 1 ? 'stat1' : 'rowid_max',
    })),
    statuses: ids.map((id, i) => ({
      fetcherSourceID: id,
      state: paused.has(id) ? 'paused' : ['idle', 'fetching', 'failed'][i % 3],
      retryAt: i % 3 === 2 ? Date.now() + 95_000 : null,
      lastError: i % 3 === 2 ? 'GET https://api.polygon.io/v2/aggs: 429 Too Many Requests (apiKey=REDACTED)' : null,
      progress: i % 3 === 1 ? { done, total: 120 } : null,
      lastSuccessAt: Date.now() - 3_600_000 * (i + 1),
      freshUntil: Date.now() + 3_600_000 * (1 - i),
      newestBarAt: id.includes('bars') ? Date.now() - 86_400_000 : null,
    })),
  };
}

// --- WebSocket, just enough for one text-message client ---
function frame(text) {
  const payload = Buffer.from(text);
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x81, n]) : n < 65536 ? Buffer.from([0x81, 126, n >> 8, n & 255]) : Buffer.concat([Buffer.from([0x81, 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; })()]);
  return Buffer.concat([head, payload]);
}

function readFrames(buffer, onText, onClose) {
  while (buffer.length >= 2) {
    const opcode = buffer[0] & 15;
    let len = buffer[1] & 127;
    let at = 2;
    if (len === 126) { len = buffer.readUInt16BE(2); at = 4; }
    else if (len === 127) { len = Number(buffer.readBigUInt64BE(2)); at = 10; }
    if (buffer.length < at + 4 + len) break;
    const mask = buffer.subarray(at, at + 4);
    const data = Buffer.from(buffer.subarray(at + 4, at + 4 + len).map((b, i) => b ^ mask[i % 4]));
    buffer = buffer.subarray(at + 4 + len);
    if (opcode === 8) onClose();
    else if (opcode === 1) onText(data.toString());
  }
  return buffer;
}

function serveWs(req, socket) {
  const accept = createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  const send = (type, payload) => socket.writable && socket.write(frame(JSON.stringify({ type, payload })));
  send('config:full', config);
  send('runtimeStatus:full', runtimeStatus());
  let n = 0;
  const colours = ['\x1b[32mINFO\x1b[0m', '\x1b[33mWARN\x1b[0m', '\x1b[31mERROR\x1b[0m', '\x1b[36mDEBUG\x1b[0m'];
  const timers = [
    setInterval(() => send('runtimeStatus:full', runtimeStatus()), 2000),
    setInterval(() => {
      const lines = Array.from({ length: 1 + (n % 4) }, (_, i) => `${new Date().toISOString()} ${colours[(n + i) % 4]} stockbarspolygon: page ${++n} <b>stored</b> & kept`);
      send('logs:chunk', { lines });
    }, 700),
  ];
  let pending = Buffer.alloc(0);
  const end = () => { timers.forEach(clearInterval); socket.end(); };
  socket.on('data', (chunk) => {
    pending = readFrames(Buffer.concat([pending, chunk]), (text) => {
      const message = JSON.parse(text);
      if (message.type === 'config:full') {
        config = message.payload;
        console.log('received configuration:', JSON.stringify(config));
      }
    }, end);
  });
  socket.on('close', end);
  socket.on('error', end);
}

// --- HTTP ---
function bars(url) {
  const from = Number(url.searchParams.get('from_when') ?? 0);
  const to = Number(url.searchParams.get('to_when') ?? Date.now());
  const ticker = decodeURIComponent(url.pathname.split('/')[3] ?? 'X');
  const day = 86_400_000;
  const start = Math.max(from, Date.now() - 3 * 365 * day);
  const rows = [];
  for (let t = Math.ceil(start / day) * day; t <= to; t += day) {
    const base = 100 + 20 * Math.sin(t / (40 * day)) + 5 * Math.sin(t / (3 * day));
    const open = base + Math.sin(t / 7e7) * 2;
    const close = base + Math.cos(t / 5e7) * 2;
    rows.push({ ticker, timestamp_ms: t, open, high: Math.max(open, close) + 1.5, low: Math.min(open, close) - 1.5, close, volume: Math.round(1e6 + 5e5 * Math.sin(t / 9e7)) });
  }
  return rows;
}

function queryAnswer(body, res) {
  const { sql = '', format = 'json', max_rows: maxRows } = JSON.parse(body || '{}');
  if (sql.trim().endsWith(';')) return text(res, 400, 'query rejected: multiple statements are not allowed');
  if (/polygon_tickers|alphavantage_tickers/.test(sql)) {
    const rows = ['AAPL', 'AMD', 'AMZN', 'MSFT', 'NVDA', 'SPY'].map((ticker) => ({ ticker }));
    return json(res, rows);
  }
  const count = Math.min(maxRows > 0 ? maxRows : 100000, 100000);
  const rows = Array.from({ length: count }, (_, i) => ({ id: i, ticker: ['AAPL', 'MSFT', 'SPY'][i % 3], close: 100 + (i % 97) / 7, note: i % 11 === 0 ? null : `row ${i}` }));
  if (format === 'csv') {
    res.writeHead(200, { 'Content-Type': 'text/csv; charset=utf-8' });
    return res.end('id,ticker,close,note\n' + rows.map((r) => `${r.id},${r.ticker},${r.close},${r.note ?? ''}`).join('\n') + '\n');
  }
  json(res, rows);
}

const text = (res, status, body) => { res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' }); res.end(body + '\n'); };
const json = (res, value) => { res.writeHead(200, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(value)); };
const kTypes = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.json': 'application/json' };

const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://localhost');
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    const p = url.pathname;
    if (p === '/toggle_pause_fetcher') {
      const id = url.searchParams.get('fetcher_source_id');
      paused.has(id) ? paused.delete(id) : paused.add(id);
      return setTimeout(() => json(res, { status: 'ok', fetcher_source_id: id, paused: paused.has(id) }), 600);
    }
    if (p === '/reload_fetcher') return setTimeout(() => json(res, { status: 'success', message: 'Fetcher reload queued' }), 600);
    if (p === '/vacuum') return setTimeout(() => json(res, { status: 'success', duration_ms: 1234, message: 'Database vacuum completed' }), 1500);
    if (p === '/get_documentation') return setTimeout(() => text(res, 200, '# Quorvane setup\n\n- HTTP port: ' + port + '\n- fetchers: ' + config.fetchers.length), 500);
    if (p === '/query') return queryAnswer(body, res);
    if (p.startsWith('/chronological/')) return json(res, bars(url));
    if (p === '/app' || p.startsWith('/app/')) {
      const rel = normalize(p.slice(5) || 'index.html').replace(/^(\.\.[/\\])+/, '');
      let file = join(dist, rel);
      if (!existsSync(file) || statSync(file).isDirectory()) file = join(dist, 'index.html');
      res.writeHead(200, { 'Content-Type': kTypes[extname(file)] ?? 'application/octet-stream' });
      return res.end(readFileSync(file));
    }
    text(res, 404, '404 page not found');
  });
});
server.on('upgrade', (req, socket) => (req.url === '/ws' ? serveWs(req, socket) : socket.destroy()));
server.listen(port, '127.0.0.1', () => console.log(`mock service on http://127.0.0.1:${port}/app/`));

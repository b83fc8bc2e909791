import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppState } from './app_state.svelte';
import type { JSONConfig } from './types';

// The page state over a socket that the test feeds by hand.
class FakeSocket {
  static readonly OPEN = 1;
  static last: FakeSocket;
  readyState = FakeSocket.OPEN;
  sent: string[] = [];
  onmessage: ((e: { data: string }) => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  constructor() {
    FakeSocket.last = this;
  }
  send(data: string) {
    this.sent.push(data);
  }
  close() {}
  receive(type: string, payload: unknown) {
    this.onmessage?.({ data: JSON.stringify({ type, payload }) });
  }
}

const config = (): JSONConfig => ({
  http_port: 3055,
  log_level: 'info',
  providers: [{ id: 'polygon', apiKey: 'k', plan: 'free' }],
  fetchers: [
    { type: 'tickerslist', provider_id: 'polygon', indexes: [], should_keep_updated: true, metadata: { specific_tickers: [], maxItems: 1000 } },
  ],
});

describe('page state', () => {
  let state: AppState;
  let socket: FakeSocket;

  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('WebSocket', FakeSocket);
    vi.stubGlobal('location', { protocol: 'http:', host: '127.0.0.1:3055' });
    state = new AppState();
    state.connect();
    socket = FakeSocket.last;
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('is connected from the first configuration until the channel closes', () => {
    expect(state.connected).toBe(false);
    socket.receive('config:full', config());
    expect(state.connected).toBe(true);
    socket.onclose?.();
    expect(state.connected).toBe(false);
  });

  it('notices an edit within 200 ms and forgets it once the old value is back', () => {
    socket.receive('config:full', config());
    const meta = state.config!.fetchers![0].metadata!;
    meta.maxItems = 5;
    vi.advanceTimersByTime(200);
    expect(state.unsaved).toBe(true);
    meta.maxItems = 1000;
    vi.advanceTimersByTime(200);
    expect(state.unsaved).toBe(false);
  });

  it('saves by sending the whole configuration, which becomes the saved form', () => {
    socket.receive('config:full', config());
    state.config!.log_level = 'debug';
    vi.advanceTimersByTime(200);
    expect(state.save()).toBe(true);
    expect(state.unsaved).toBe(false);
    vi.advanceTimersByTime(200);
    expect(state.unsaved).toBe(false);
    expect(JSON.parse(socket.sent[0])).toEqual({ type: 'config:full', payload: { ...config(), log_level: 'debug' } });
  });

  it('sends nothing when the channel is not open', () => {
    socket.receive('config:full', config());
    state.config!.log_level = 'debug';
    socket.readyState = 3;
    expect(state.save()).toBe(false);
    expect(socket.sent).toEqual([]);
    vi.advanceTimersByTime(200);
    expect(state.unsaved).toBe(true);
  });

  it('turns colour codes into escaped HTML, one chunk per message', () => {
    socket.receive('logs:chunk', { lines: ['\x1b[31mfailed\x1b[0m <b>&\n', 'next'] });
    expect(state.logs).toHaveLength(1);
    expect(state.newLogs).toBe(true);
    const html = state.logs[0].html;
    expect(html).toMatch(/<span style="color:rgb\(\d+,\d+,\d+\)">failed<\/span>/);
    expect(html).toContain('&lt;b&gt;&amp;');
    expect(html).toContain('&amp;\nnext'); // the line's own break is not doubled
  });

  it('keeps the log buffer to at most 1,000 chunks', () => {
    for (let i = 0; i < 1001; i++) socket.receive('logs:chunk', { lines: [`line ${i}`] });
    expect(state.logs).toHaveLength(800);
    expect(state.logs[799].html).toBe('line 1000');
  });
});

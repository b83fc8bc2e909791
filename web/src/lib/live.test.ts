import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LiveChannel, liveChannelUrl, type LiveHandlers } from './live';

// A WebSocket stand-in that the test drives by hand.
class FakeSocket {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSED = 3;
  static last: FakeSocket;
  readyState = FakeSocket.CONNECTING;
  sent: string[] = [];
  onmessage: ((e: { data: string }) => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: ((e?: { code: number; reason: string }) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.last = this;
  }
  send(data: string) {
    this.sent.push(data);
  }
  close() {
    this.readyState = FakeSocket.CLOSED;
  }
  receive(value: unknown) {
    this.onmessage?.({ data: typeof value === 'string' ? value : JSON.stringify(value) });
  }
}

function open() {
  const handlers = { onConfig: vi.fn(), onStatus: vi.fn(), onLogLines: vi.fn(), onClosed: vi.fn() } satisfies LiveHandlers;
  const channel = new LiveChannel('ws://host:1/ws', handlers);
  return { channel, handlers, socket: FakeSocket.last };
}

const config = { http_port: 3055, providers: [], fetchers: [] };

describe('live channel', () => {
  beforeEach(() => {
    vi.stubGlobal('WebSocket', FakeSocket);
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('addresses /ws on the page host', () => {
    expect(liveChannelUrl({ protocol: 'http:', host: '127.0.0.1:3055' })).toBe('ws://127.0.0.1:3055/ws');
    expect(liveChannelUrl({ protocol: 'https:', host: 'example.org' })).toBe('wss://example.org/ws');
  });

  it('hands each message type to its handler and ignores the rest', () => {
    const { handlers, socket } = open();
    socket.receive({ type: 'config:full', payload: config });
    socket.receive({ type: 'runtimeStatus:full', payload: { rows: [], statuses: [] } });
    socket.receive({ type: 'logs:chunk', payload: { lines: ['a', 'b'] } });
    socket.receive({ type: 'logs:chunk', payload: { lines: [] } });
    socket.receive({ type: 'logs:chunk', payload: {} });
    socket.receive({ type: 'something:else', payload: 1 });
    expect(handlers.onConfig).toHaveBeenCalledWith(config);
    expect(handlers.onStatus).toHaveBeenCalledOnce();
    expect(handlers.onLogLines).toHaveBeenCalledExactlyOnceWith(['a', 'b']);
    expect(handlers.onClosed).not.toHaveBeenCalled();
  });

  it('fails the connection on a garbled message before the first configuration only', () => {
    const early = open();
    early.socket.receive('not json');
    expect(early.handlers.onClosed).toHaveBeenCalledOnce();
    expect(early.socket.readyState).toBe(FakeSocket.CLOSED);

    const late = open();
    late.socket.receive({ type: 'config:full', payload: config });
    late.socket.receive('not json');
    expect(late.handlers.onClosed).not.toHaveBeenCalled();
    expect(console.error).toHaveBeenCalledTimes(2);
  });

  it('reports a close or an error once', () => {
    const { handlers, socket } = open();
    socket.onerror?.();
    socket.onclose?.();
    expect(handlers.onClosed).toHaveBeenCalledExactlyOnceWith(false);
  });

  it('tells a displacement by a newer connection from other closes', () => {
    const displaced = open();
    displaced.socket.onclose?.({ code: 1000, reason: 'new connection' });
    expect(displaced.handlers.onClosed).toHaveBeenCalledExactlyOnceWith(true);
    const shutdown = open();
    shutdown.socket.onclose?.({ code: 1001, reason: '' });
    expect(shutdown.handlers.onClosed).toHaveBeenCalledExactlyOnceWith(false);
  });

  it('sends the configuration only while open', () => {
    const { channel, socket } = open();
    expect(channel.sendConfig(config)).toBe(false);
    socket.readyState = FakeSocket.OPEN;
    expect(channel.sendConfig(config)).toBe(true);
    expect(socket.sent.map((s) => JSON.parse(s))).toEqual([{ type: 'config:full', payload: config }]);
    socket.onclose?.();
    expect(channel.sendConfig(config)).toBe(false);
    expect(socket.sent).toHaveLength(1);
  });
});

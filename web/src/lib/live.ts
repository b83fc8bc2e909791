import type { JSONConfig, RuntimeStatus } from './types';

// The live channel to the service: one WebSocket on "/ws" of the page's own host. It is opened
// once; when it closes or fails the page shows the connection screen and the user reloads.

export interface LiveHandlers {
  onConfig(config: JSONConfig): void;
  onStatus(status: RuntimeStatus): void;
  onLogLines(lines: string[]): void;
  // Called once, when the channel closes or fails for whatever reason; `displaced` when the
  // service closed it for a newer connection (the GUI opened in another tab).
  onClosed(displaced: boolean): void;
}

// The close frame the service sends a reader that a newer connection displaces.
export const kDisplacedCode = 1000;
export const kDisplacedReason = 'new connection';

export function liveChannelUrl(loc: Pick<Location, 'protocol' | 'host'>): string {
  return (loc.protocol === 'https:' ? 'wss://' : 'ws://') + loc.host + '/ws';
}

export class LiveChannel {
  private socket: WebSocket;
  private gotConfig = false;
  private closed = false;

  constructor(
    url: string,
    private readonly handlers: LiveHandlers,
  ) {
    this.socket = new WebSocket(url);
    this.socket.onmessage = (event) => this.receive(event.data);
    this.socket.onerror = () => this.close();
    this.socket.onclose = (event?: CloseEvent) =>
      this.close(event?.code === kDisplacedCode && event.reason === kDisplacedReason);
  }

  // Sends the configuration as "config:full". False, and nothing sent, when the channel is not open.
  sendConfig(config: JSONConfig): boolean {
    if (this.closed || this.socket.readyState !== WebSocket.OPEN) return false;
    this.socket.send(JSON.stringify({ type: 'config:full', payload: config }));
    return true;
  }

  private receive(data: unknown): void {
    let message: { type?: unknown; payload?: unknown };
    try {
      message = JSON.parse(String(data));
    } catch (e) {
      console.error('live channel: message is not JSON', e);
      // Before the first configuration a garbled message fails the connection attempt.
      if (!this.gotConfig) this.close();
      return;
    }
    if (message === null || typeof message !== 'object') return;
    const payload = message.payload as Record<string, unknown> | null | undefined;
    switch (message.type) {
      case 'config:full':
        if (payload && typeof payload === 'object') {
          this.gotConfig = true;
          this.handlers.onConfig(payload as unknown as JSONConfig);
        }
        break;
      case 'runtimeStatus:full':
        if (payload && typeof payload === 'object') this.handlers.onStatus(payload as unknown as RuntimeStatus);
        break;
      case 'logs:chunk': {
        const lines = payload?.lines;
        if (Array.isArray(lines) && lines.length > 0) this.handlers.onLogLines(lines.map(String));
        break;
      }
      default:
        break;
    }
  }

  private close(displaced = false): void {
    if (this.closed) return;
    this.closed = true;
    try {
      this.socket.close();
    } catch {
      // already closing
    }
    this.handlers.onClosed(displaced);
  }
}

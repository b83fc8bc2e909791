import { AnsiUp } from 'ansi_up';
import { sourceId } from './catalog';
import { LiveChannel, liveChannelUrl } from './live';
import { appendChunk, type LogChunk } from './log_buffer';
import type { JSONConfig, RuntimeStatus, StatusInfo, RowInfo } from './types';

const kChangeCheckMs = 200;

export type View = 'fetchers' | 'tables' | 'chart' | 'query';
// After the channel closes (not for a newer tab), the page reconnects by itself, waiting twice as
// long after each failed attempt.
const kFirstReconnectMs = 2_000;
const kLongestReconnectMs = 30_000;

// Everything the page holds: the configuration being edited, the last runtime status, the log
// buffer and the flags derived from them. One instance lives for the page's lifetime.
export class AppState {
  connected = $state(false);
  // The view shown: the header's buttons and a card's Chart button switch it.
  view = $state<View>('fetchers');
  // Whether the live channel was closed because the GUI was opened in another tab.
  displaced = $state(false);
  config = $state<JSONConfig | null>(null);
  status = $state.raw<RuntimeStatus | null>(null);
  logs = $state.raw<LogChunk[]>([]);
  newLogs = $state(false);
  unsaved = $state(false);
  // Whether the API-key sheet is open (from the header, or from a card whose key was refused).
  keysOpen = $state(false);
  // While the channel is closed: when the page next tries to reconnect (null: it does not).
  reconnectAt = $state<number | null>(null);
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private reconnectDelayMs = kFirstReconnectMs;

  private channel: LiveChannel | null = null;
  private savedForm = '';
  // The source IDs of the fetchers the service runs: those of the configuration last saved.
  savedSourceIds = $state<ReadonlySet<string>>(new Set());
  private changeTimer: ReturnType<typeof setInterval> | null = null;
  private ansi = new AnsiUp();
  private nextChunkId = 1;

  // Tries to reconnect at once instead of waiting for the next attempt.
  reconnectNow(): void {
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.reconnectAt = null;
    this.connect();
  }

  connect(): void {
    this.ansi.use_classes = false;
    this.channel = new LiveChannel(liveChannelUrl(location), {
      onConfig: (config) => this.receiveConfig(config),
      onStatus: (status) => (this.status = status),
      onLogLines: (lines) => this.receiveLogLines(lines),
      onClosed: (displaced) => this.disconnected(displaced),
    });
  }

  // Sends the configuration; false when the channel is not open (nothing was sent).
  save(): boolean {
    if (!this.config || !this.channel) return false;
    const snapshot = $state.snapshot(this.config) as JSONConfig;
    if (!this.channel.sendConfig(snapshot)) return false;
    this.savedForm = JSON.stringify(snapshot);
    this.savedSourceIds = sourceIdsOf(snapshot);
    this.unsaved = false;
    return true;
  }

  // The configuration last saved (or received), as the service runs it.
  savedConfig(): JSONConfig | null {
    return this.savedForm === '' ? null : (JSON.parse(this.savedForm) as JSONConfig);
  }

  statusOf(sourceID: string): StatusInfo | undefined {
    return this.status?.statuses?.find((s) => s.fetcherSourceID === sourceID);
  }

  rowsOf(sourceID: string): RowInfo | undefined {
    return this.status?.rows?.find((r) => r.fetcherSourceID === sourceID);
  }

  private receiveConfig(config: JSONConfig): void {
    config.providers ??= [];
    config.fetchers ??= [];
    this.config = config;
    this.savedForm = JSON.stringify(config);
    this.savedSourceIds = sourceIdsOf(config);
    this.unsaved = false;
    this.connected = true;
    this.displaced = false;
    this.reconnectDelayMs = kFirstReconnectMs;
    this.changeTimer ??= setInterval(() => this.checkForChanges(), kChangeCheckMs);
  }

  private checkForChanges(): void {
    if (!this.config) return;
    const unsaved = JSON.stringify(this.config) !== this.savedForm;
    if (unsaved !== this.unsaved) this.unsaved = unsaved;
  }

  private receiveLogLines(lines: string[]): void {
    // A log line may carry its own line break at the end; the chunk puts one between lines.
    const html = lines.map((line) => this.ansi.ansi_to_html(line.replace(/\r?\n$/, ''))).join('\n');
    const next = this.logs.slice();
    appendChunk(next, { id: this.nextChunkId++, html });
    this.logs = next;
    this.newLogs = true;
  }

  private disconnected(displaced: boolean): void {
    this.displaced = displaced;
    this.connected = false;
    // A tab that another one displaced stays off until the user takes the service back.
    if (!displaced) this.scheduleReconnect();
    if (this.changeTimer !== null) clearInterval(this.changeTimer);
    this.changeTimer = null;
  }

  private scheduleReconnect(): void {
    if (this.reconnectTimer !== null) return;
    const delay = this.reconnectDelayMs;
    this.reconnectDelayMs = Math.min(delay * 2, kLongestReconnectMs);
    this.reconnectAt = Date.now() + delay;
    this.reconnectTimer = setTimeout(() => this.reconnectNow(), delay);
  }
}

function sourceIdsOf(config: JSONConfig): ReadonlySet<string> {
  return new Set((config.fetchers ?? []).map((f) => sourceId(f)));
}

export const app = new AppState();

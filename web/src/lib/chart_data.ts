import type { JSONFetcher } from './types';

// Turning stored bars into chart series, and where a bars fetcher's tickers are listed.

export interface Candle {
  time: number; // Unix seconds
  open: number;
  high: number;
  low: number;
  close: number;
}

export interface VolumeBar {
  time: number;
  value: number;
  color: string;
}

export const kUpColor = '#26a69a';
export const kDownColor = '#ef5350';

// Rows of "/chronological/" (oldest first) as candles and volume bars. Rows with a non-numeric
// price or a repeated time are skipped: the chart needs strictly ascending times.
export function toSeries(rows: readonly Record<string, unknown>[]): { candles: Candle[]; volumes: VolumeBar[] } {
  const candles: Candle[] = [];
  const volumes: VolumeBar[] = [];
  let last = -Infinity;
  for (const row of rows) {
    const ms = Number(row.timestamp_ms);
    const open = Number(row.open);
    const high = Number(row.high);
    const low = Number(row.low);
    const close = Number(row.close);
    if (![ms, open, high, low, close].every(Number.isFinite)) continue;
    const time = Math.floor(ms / 1000);
    if (time <= last) continue;
    last = time;
    candles.push({ time, open, high, low, close });
    volumes.push({ time, value: Number(row.volume) || 0, color: close >= open ? kUpColor : kDownColor });
  }
  return { candles, volumes };
}

// Older bars put in front of the ones already shown, dropping any overlap.
export function prependOlder<T extends { time: number }>(older: readonly T[], current: readonly T[]): T[] {
  if (current.length === 0) return [...older];
  const first = current[0].time;
  return [...older.filter((b) => b.time < first), ...current];
}

const kIntervalMs: Record<string, number> = {
  '1Sec': 1_000,
  '1Min': 60_000,
  '5Min': 300_000,
  '30Min': 1_800_000,
  '1Hour': 3_600_000,
  '1Day': 86_400_000,
  '7Day': 604_800_000,
  '1Month': 2_592_000_000,
};

// How much time one request asks for: about 2,000 bars of the fetcher's interval.
export function windowMs(interval: unknown): number {
  return 2000 * (kIntervalMs[String(interval)] ?? 86_400_000);
}

export interface TickerSource {
  table: string;
  column: string;
}

// The list table that names a bars fetcher's tickers.
export function tickerSource(f: Pick<JSONFetcher, 'type' | 'provider_id'>): TickerSource | null {
  switch (f.type) {
    case 'stockbars':
      return f.provider_id === 'polygon'
        ? { table: 'polygon_tickers', column: 'ticker' }
        : { table: 'alphavantage_tickers', column: 'symbol' };
    case 'optionbars':
      return { table: 'polygon_option_contracts', column: 'ticker' };
    case 'indicesbars':
      return { table: 'polygon_indices', column: 'ticker' };
    case 'cryptobars':
      return { table: 'polygon_crypto_pairs', column: 'ticker' };
    case 'forexbars':
      return { table: 'polygon_forex_pairs', column: 'ticker' };
    default:
      return null;
  }
}

// SQL for the tickers that start with a prefix; the prefix is compared as plain text.
export function tickerQuery(source: TickerSource, prefix: string, limit: number): string {
  const quoted = "'" + prefix.replace(/'/g, "''") + "'";
  const where = prefix === '' ? '' : ` WHERE substr(${source.column}, 1, length(${quoted})) = ${quoted}`;
  return `SELECT DISTINCT ${source.column} AS ticker FROM ${source.table}${where} ORDER BY 1 LIMIT ${limit}`;
}

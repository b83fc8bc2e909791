import { kDay } from './catalog';
import type { ZoneSegment } from './chart_time';
import type { JSONFetcher } from './types';

// Turning stored bars into chart series, the SQL that reads them (in a window, in coarser bars),
// and where a bars fetcher's bars and tickers are stored.

export interface Candle {
  time: number; // seconds; on the chart, the zone's wall-clock time as if it were UTC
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

// Bar rows (oldest first) as candles and volume bars, timed by the column `timeColumn` (ms). Rows
// with a non-numeric price or a repeated time are skipped: the chart needs strictly ascending times.
export function toSeries(
  rows: readonly Record<string, unknown>[],
  timeColumn = 'timestamp_ms',
): { candles: Candle[]; volumes: VolumeBar[] } {
  const candles: Candle[] = [];
  const volumes: VolumeBar[] = [];
  let last = -Infinity;
  for (const row of rows) {
    const ms = Number(row[timeColumn]);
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

export interface TickerSource {
  table: string;
  column: string;
}

// Where each bars fetcher type keeps its bars, and the list table that names its tickers.
interface BarsTables {
  bars: TickerSource;
  tickers: TickerSource;
}

function barsTables(f: Pick<JSONFetcher, 'type' | 'provider_id'>): BarsTables | null {
  const polygon = (bars: string, tickers: string): BarsTables => ({
    bars: { table: bars, column: 'ticker' },
    tickers: { table: tickers, column: 'ticker' },
  });
  switch (f.type) {
    case 'stockbars':
      return f.provider_id === 'polygon'
        ? polygon('polygon_stock_bars', 'polygon_tickers')
        : { bars: { table: 'alphavantage_stock_bars', column: 'symbol' }, tickers: { table: 'alphavantage_tickers', column: 'symbol' } };
    case 'optionbars':
      return polygon('polygon_option_bars', 'polygon_option_contracts');
    case 'indicesbars':
      return polygon('polygon_index_bars', 'polygon_indices');
    case 'cryptobars':
      return polygon('polygon_crypto_bars', 'polygon_crypto_pairs');
    case 'forexbars':
      return polygon('polygon_forex_bars', 'polygon_forex_pairs');
    default:
      return null;
  }
}

// The list table that names a bars fetcher's tickers.
export function tickerSource(f: Pick<JSONFetcher, 'type' | 'provider_id'>): TickerSource | null {
  return barsTables(f)?.tickers ?? null;
}

// The table that holds a bars fetcher's bars, and its ticker column.
export function barsSource(f: Pick<JSONFetcher, 'type' | 'provider_id'>): TickerSource | null {
  return barsTables(f)?.bars ?? null;
}

// SQL for the tickers that start with a prefix; the prefix is compared as plain text.
export function tickerQuery(source: TickerSource, prefix: string, limit: number): string {
  const quoted = "'" + prefix.replace(/'/g, "''") + "'";
  const where = prefix === '' ? '' : ` WHERE substr(${source.column}, 1, length(${quoted})) = ${quoted}`;
  return `SELECT DISTINCT ${source.column} AS ticker FROM ${source.table}${where} ORDER BY 1 LIMIT ${limit}`;
}

const kWeekMs = 7 * kDay;

// The windows the chart offers, each back from the newest stored bar; "All": every stored bar.
export type ChartRange = '1D' | '1W' | '1M' | '6M' | 'All';
export const kChartRanges: readonly { id: ChartRange; ms: number | null }[] = [
  { id: '1D', ms: kDay },
  { id: '1W', ms: kWeekMs },
  { id: '1M', ms: 30 * kDay },
  { id: '6M', ms: 182 * kDay },
  { id: 'All', ms: null },
];

export function isChartRange(value: unknown): value is ChartRange {
  return kChartRanges.some((r) => r.id === value);
}

export function rangeMs(range: ChartRange): number | null {
  return kChartRanges.find((r) => r.id === range)?.ms ?? null;
}

// The coarser bars the chart can draw a series in; '' stands for the bars as stored.
export interface ChartInterval {
  id: string;
  ms: number;
}
export const kChartIntervals: readonly ChartInterval[] = [
  { id: '1m', ms: 60_000 },
  { id: '5m', ms: 300_000 },
  { id: '15m', ms: 900_000 },
  { id: '1h', ms: 3_600_000 },
  { id: '1D', ms: kDay },
  { id: '1W', ms: kWeekMs },
];

const kUnitMs: Record<string, number> = {
  sec: 1_000,
  second: 1_000,
  min: 60_000,
  minute: 60_000,
  hour: 3_600_000,
  day: kDay,
  week: kWeekMs,
  month: 30 * kDay,
};

// The length of a fetcher's bar interval ("1Min", "5Min", "1Hour", "1Day", "7Day", "1Month"; the
// long unit names are read too), or null for one it does not name.
export function intervalMs(interval: unknown): number | null {
  const m = /^(\d+)\s*([a-z]+?)s?$/i.exec(String(interval ?? '').trim());
  const unit = m ? kUnitMs[m[2].toLowerCase()] : undefined;
  return m && unit && Number(m[1]) > 0 ? Number(m[1]) * unit : null;
}

// A fetcher without a readable interval is taken to store day bars, the default of a new one.
function storedMs(stored: unknown): number {
  return intervalMs(stored) ?? kDay;
}

// The intervals coarser than the stored one, finest first.
export function coarserIntervals(stored: unknown): ChartInterval[] {
  const ms = storedMs(stored);
  return kChartIntervals.filter((i) => i.ms > ms);
}

// About the most bars a range starts with; its default interval is the finest that stays below.
const kAimBars = 3000;

// The interval a range starts in: as stored when the range holds few enough bars (counted as if
// the market never closed), else the finest coarser one that does; "All" of intraday bars in days.
export function defaultInterval(range: ChartRange, stored: unknown): string {
  const ms = storedMs(stored);
  const span = rangeMs(range);
  if (span === null) return ms < kDay ? '1D' : '';
  if (span / ms <= kAimBars) return '';
  const coarser = coarserIntervals(stored);
  return (coarser.find((i) => span / i.ms <= kAimBars) ?? coarser[coarser.length - 1])?.id ?? '';
}

// The range a chart opens with: the longest that holds few enough bars as stored; every bar of
// week and month bars.
export function defaultRange(stored: unknown): ChartRange {
  const ms = storedMs(stored);
  if (ms >= kWeekMs) return 'All';
  let best: ChartRange = '1D';
  for (const r of kChartRanges) if (r.ms !== null && r.ms / ms <= kAimBars) best = r.id;
  return best;
}

// The interval a choice stands for: itself when it is coarser than the stored one, else ''.
export function validInterval(choice: string, stored: unknown): string {
  return coarserIntervals(stored).some((i) => i.id === choice) ? choice : '';
}

// The interval as the legend names it: "1h (from 1Min)", or the stored one alone.
export function intervalLegend(choice: string, stored: unknown): string {
  const storedText = String(stored ?? '') || '?';
  return choice === '' ? storedText : `${choice} (from ${storedText})`;
}

// A text as an SQL string literal: in single quotes, each quote inside doubled.
export function sqlString(text: string): string {
  return "'" + text.replace(/'/g, "''") + "'";
}

// An SQL expression for the zone's offset at the instant `column`: a constant for a single
// segment, else a balanced tree of CASEs over the segment starts, so a row takes a handful of
// comparisons even over fifty years of daylight saving changes.
export function offsetSql(segments: readonly ZoneSegment[], column: string): string {
  if (segments.length === 0) return '0';
  if (segments.length === 1) return String(segments[0].offsetMs);
  const mid = segments.length >> 1;
  const before = offsetSql(segments.slice(0, mid), column);
  const after = offsetSql(segments.slice(mid), column);
  return `CASE WHEN ${column} < ${segments[mid].startMs} THEN ${before} ELSE ${after} END`;
}

// Week bars start on Monday: Monday 29 December 1969 is their origin.
const kWeekOriginMs = -3 * kDay;

export interface BarsQuery {
  source: TickerSource;
  ticker: string;
  // The window: the bars that start less than this before the newest stored bar of the ticker
  // (not before now: a paused fetcher or a weekend still shows bars); null: every stored bar.
  spanMs: number | null;
  // The length of the bars drawn; null: the bars as stored.
  bucketMs: number | null;
  // The chosen zone's offsets over the stored times (one segment of 0 for UTC).
  segments: readonly ZoneSegment[];
}

// SQL for the bars of a ticker, newest first, in the columns time_ms, open, high, low, close and
// volume. time_ms is the bar's start as wall-clock time of the chosen zone (ms, as if UTC), the
// way the chart draws it. Coarser bars are made by the database: a stored bar falls in the bucket
// of its wall-clock time, so a day bar is a day of the chosen zone. Across a daylight saving
// change each stored bar takes the offset in force at its own start, so the short and the long
// day each hold exactly their own bars. In the hour that a fall change repeats, the bars of both
// hours share wall-clock times: a coarser bar holds both, and of stored bars the chart keeps the
// first of each time (toSeries).
// A coarser bar opens at its first stored bar's open, closes at its last one's close, and has
// their highest high, lowest low and summed volume.
export function barsQuery(q: BarsQuery): string {
  const { table, column } = q.source;
  const ticker = sqlString(q.ticker);
  const offset = offsetSql(q.segments, 'timestamp_ms');
  const wall = offset === '0' ? 'timestamp_ms' : `timestamp_ms + (${offset})`;
  let where = `${column} = ${ticker}`;
  if (q.spanMs !== null) {
    where += ` AND timestamp_ms > (SELECT MAX(timestamp_ms) FROM ${table} WHERE ${column} = ${ticker}) - ${Math.round(q.spanMs)}`;
  }
  if (q.bucketMs === null) {
    return `SELECT ${wall} AS time_ms, open, high, low, close, volume FROM ${table} WHERE ${where} ORDER BY timestamp_ms DESC`;
  }
  const size = Math.round(q.bucketMs);
  const origin = size === kWeekMs ? kWeekOriginMs : 0;
  const bucket = origin === 0 ? `(${wall}) / ${size} * ${size}` : `(${wall} - (${origin})) / ${size} * ${size} + (${origin})`;
  return (
    `WITH b AS (SELECT ${bucket} AS time_ms, timestamp_ms, high, low, volume FROM ${table} WHERE ${where}), ` +
    'g AS (SELECT time_ms, MIN(timestamp_ms) AS first_ms, MAX(timestamp_ms) AS last_ms, MAX(high) AS high, MIN(low) AS low, ' +
    'SUM(volume) AS volume FROM b GROUP BY time_ms) ' +
    `SELECT g.time_ms AS time_ms, f.open AS open, g.high AS high, g.low AS low, l.close AS close, g.volume AS volume FROM g ` +
    `JOIN ${table} f ON f.${column} = ${ticker} AND f.timestamp_ms = g.first_ms ` +
    `JOIN ${table} l ON l.${column} = ${ticker} AND l.timestamp_ms = g.last_ms ` +
    'ORDER BY g.time_ms DESC'
  );
}

// The decimals to show a bar's prices with: as many as its prices carry, from 2 to 6.
export function priceDecimals(prices: readonly number[]): number {
  let decimals = 2;
  for (const p of prices) {
    const text = String(Math.round(Math.abs(p) * 1e6) / 1e6);
    const dot = text.indexOf('.');
    if (dot >= 0 && !text.includes('e')) decimals = Math.max(decimals, text.length - dot - 1);
  }
  return Math.min(decimals, 6);
}

let volumeFormat: Intl.NumberFormat | undefined;

// A volume in short: "54.32M".
export function formatVolume(volume: number): string {
  volumeFormat ??= new Intl.NumberFormat('en-US', { notation: 'compact', maximumFractionDigits: 2 });
  return volumeFormat.format(volume);
}

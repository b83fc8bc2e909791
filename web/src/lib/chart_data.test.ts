import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import {
  barsQuery,
  barsSource,
  coarserIntervals,
  defaultInterval,
  defaultRange,
  intervalLegend,
  intervalMs,
  priceDecimals,
  sqlString,
  toSeries,
  validInterval,
  type BarsQuery,
  type ChartRange,
} from './chart_data';
import { formatWallTime, storedTimesSegments, zoneSegments, type ChartZone } from './chart_time';

const kHour = 3_600_000;
const kDay = 24 * kHour;
const ny: ChartZone = 'America/New_York';

describe('bar intervals', () => {
  it.each([
    ['1Min', 60_000],
    ['5Minute', 300_000],
    ['1Hour', kHour],
    ['1Day', kDay],
    ['7Day', 7 * kDay],
    ['', null],
    ['Day', null],
    [undefined, null],
  ])('reads %s as %s ms', (text, ms) => {
    expect(intervalMs(text)).toBe(ms);
  });

  it('offers only intervals coarser than the stored one', () => {
    expect(coarserIntervals('1Min').map((i) => i.id)).toEqual(['5m', '15m', '1h', '1D', '1W']);
    expect(coarserIntervals('30Min').map((i) => i.id)).toEqual(['1h', '1D', '1W']);
    expect(coarserIntervals('1Day').map((i) => i.id)).toEqual(['1W']);
    expect(coarserIntervals('1Month')).toEqual([]);
    expect(validInterval('15m', '30Min')).toBe('');
    expect(validInterval('1h', '30Min')).toBe('1h');
  });

  it.each<[ChartRange, string, string]>([
    ['1D', '1Min', ''],
    ['1D', '1Sec', '1m'],
    ['1W', '1Min', '5m'],
    ['1M', '1Min', '15m'],
    ['1M', '1Hour', ''],
    ['6M', '1Min', '1D'],
    ['6M', '1Day', ''],
    ['All', '1Min', '1D'],
    ['All', '1Day', ''],
    ['All', '1Month', ''],
  ])('starts range %s of %s bars in interval "%s"', (range, stored, expected) => {
    expect(defaultInterval(range, stored)).toBe(expected);
  });

  it.each([
    ['1Sec', '1D'],
    ['1Min', '1D'],
    ['5Min', '1W'],
    ['1Hour', '1M'],
    ['1Day', '6M'],
    ['7Day', 'All'],
  ])('opens %s bars on range %s', (stored, range) => {
    expect(defaultRange(stored)).toBe(range);
  });

  it('names the interval drawn and the one it was made from', () => {
    expect(intervalLegend('1h', '1Min')).toBe('1h (from 1Min)');
    expect(intervalLegend('', '1Day')).toBe('1Day');
  });
});

describe('zone offsets', () => {
  it('finds the daylight saving changes of New York to their hour', () => {
    expect(zoneSegments(ny, Date.UTC(2024, 0, 1), Date.UTC(2025, 0, 1))).toEqual([
      { startMs: -Infinity, offsetMs: -5 * kHour },
      { startMs: Date.UTC(2024, 2, 10, 7), offsetMs: -4 * kHour },
      { startMs: Date.UTC(2024, 10, 3, 6), offsetMs: -5 * kHour },
    ]);
    expect(zoneSegments('UTC', 0, Date.UTC(2025, 0, 1))).toEqual([{ startMs: -Infinity, offsetMs: 0 }]);
  });

  it('formats wall-clock times with or without the time of day', () => {
    expect(formatWallTime(Date.UTC(2024, 5, 3, 4), true)).toBe('2024-06-03 04:00');
    expect(formatWallTime(Date.UTC(2024, 5, 3, 4, 0, 30), true)).toBe('2024-06-03 04:00:30');
    expect(formatWallTime(Date.UTC(2024, 5, 3, 4), false)).toBe('2024-06-03');
  });
});

describe('bars query', () => {
  it('quotes the ticker as an SQL string', () => {
    expect(sqlString("O'X")).toBe("'O''X'");
    const sql = barsQuery({ source: { table: 't', column: 'c' }, ticker: "O'X", spanMs: null, bucketMs: null, segments: [] });
    expect(sql).toBe("SELECT timestamp_ms AS time_ms, open, high, low, close, volume FROM t WHERE c = 'O''X' ORDER BY timestamp_ms DESC");
  });

  it('reads each bars fetcher from its own table', () => {
    expect(barsSource({ type: 'stockbars', provider_id: 'polygon' })).toEqual({ table: 'polygon_stock_bars', column: 'ticker' });
    expect(barsSource({ type: 'stockbars', provider_id: 'alphavantage' })).toEqual({ table: 'alphavantage_stock_bars', column: 'symbol' });
    expect(barsSource({ type: 'tickerslist', provider_id: 'polygon' })).toBeNull();
  });

  // Runs against SQLite itself: hourly bars of "X" from 2024-03-08 00:00 UTC for four days, over
  // New York's spring change (2024-03-10 07:00 UTC). Bar i opens at i, closes at i + 0.5, reaches
  // i + 1 and i - 1, and trades 1. "O'X" has two later bars that must not leak into X's window.
  const sqlite = (() => {
    try {
      execFileSync('sqlite3', ['-version']);
      return true;
    } catch {
      return false;
    }
  })();
  const kStart = Date.UTC(2024, 2, 8);
  const kSetup = `
    CREATE TABLE polygon_stock_bars (ticker TEXT NOT NULL, timestamp_ms INTEGER NOT NULL, open REAL, high REAL, low REAL,
      close REAL, volume REAL, PRIMARY KEY (ticker, timestamp_ms));
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 95)
      INSERT INTO polygon_stock_bars SELECT 'X', ${kStart} + i * ${kHour}, i, i + 1, i - 1, i + 0.5, 1 FROM n;
    INSERT INTO polygon_stock_bars VALUES ('O''X', ${Date.UTC(2025, 0, 2)}, 7, 7, 7, 7, 7), ('O''X', ${Date.UTC(2025, 0, 3)}, 8, 8, 8, 8, 8);
  `;
  function run(q: Partial<BarsQuery> & { zone: ChartZone }): Record<string, number>[] {
    const sql = barsQuery({
      source: { table: 'polygon_stock_bars', column: 'ticker' },
      ticker: 'X',
      spanMs: null,
      bucketMs: null,
      segments: storedTimesSegments(q.zone),
      ...q,
    });
    const out = execFileSync('sqlite3', [':memory:'], { input: `${kSetup}\n.mode json\n${sql};\n`, encoding: 'utf8' });
    return out.trim() === '' ? [] : JSON.parse(out);
  }
  // A bucket of bars first..last (by index) as the query answers it.
  const bucket = (time: number, first: number, last: number) => ({
    time_ms: time,
    open: first,
    high: last + 1,
    low: first - 1,
    close: last + 0.5,
    volume: last - first + 1,
  });

  it.skipIf(!sqlite).each([
    {
      name: 'day bars of New York: the short day holds 23 hours, the days before and after 24',
      query: { zone: ny, bucketMs: kDay },
      expected: [
        bucket(Date.UTC(2024, 2, 11), 76, 95),
        bucket(Date.UTC(2024, 2, 10), 53, 75),
        bucket(Date.UTC(2024, 2, 9), 29, 52),
        bucket(Date.UTC(2024, 2, 8), 5, 28),
        bucket(Date.UTC(2024, 2, 7), 0, 4),
      ],
    },
    {
      name: 'day bars of UTC',
      query: { zone: 'UTC' as ChartZone, bucketMs: kDay },
      expected: [3, 2, 1, 0].map((d) => bucket(kStart + d * kDay, d * 24, d * 24 + 23)),
    },
    {
      name: 'week bars of New York start on Monday',
      query: { zone: ny, bucketMs: 7 * kDay },
      expected: [bucket(Date.UTC(2024, 2, 11), 76, 95), bucket(Date.UTC(2024, 2, 4), 0, 75)],
    },
    {
      name: 'a day bar window ends at the newest bar of the ticker',
      query: { zone: 'UTC' as ChartZone, bucketMs: kDay, spanMs: 30 * kHour },
      expected: [bucket(kStart + 3 * kDay, 72, 95), bucket(kStart + 2 * kDay, 66, 71)],
    },
  ])('$name', ({ query, expected }) => {
    expect(run(query)).toEqual(expected);
  });

  it.skipIf(!sqlite)('gives stored bars at their New York wall-clock time, newest first, in the window', () => {
    const rows = run({ zone: ny, spanMs: 50 * kHour });
    expect(rows).toHaveLength(50);
    expect(rows[0].time_ms).toBe(Date.UTC(2024, 2, 11, 19)); // 23:00 UTC in summer time
    // 06:00 UTC is 01:00 EST; 07:00 UTC is already 03:00 EDT.
    const at = (utcHour: number) => rows.find((r) => r.open === 48 + utcHour)?.time_ms;
    expect([at(6), at(7)]).toEqual([Date.UTC(2024, 2, 10, 1), Date.UTC(2024, 2, 10, 3)]);
    // Another ticker's bars are neither shown nor move the window; its quote is escaped.
    expect(run({ zone: 'UTC', ticker: "O'X" }).map((r) => r.open)).toEqual([8, 7]);
  });
});

describe('chart series', () => {
  it('reads the time from the named column', () => {
    const { candles } = toSeries([{ time_ms: 60_000, open: 1, high: 2, low: 0, close: 1.5, volume: 3 }], 'time_ms');
    expect(candles).toEqual([{ time: 60, open: 1, high: 2, low: 0, close: 1.5 }]);
  });

  it.each([
    [[190.1, 191], 2],
    [[1.08543, 1.0855], 5],
    [[0.000012345678], 6],
    [[42], 2],
  ])('shows prices %j with %i decimals', (prices, decimals) => {
    expect(priceDecimals(prices)).toBe(decimals);
  });
});

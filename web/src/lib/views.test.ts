import { describe, expect, it } from 'vitest';
import { tickerQuery, toSeries } from './chart_data';
import { visibleRows } from './virtual_rows';
import { formatCountdown, formatRowCount } from './time';

describe('chart series', () => {
  it('turns rows into ascending candles and coloured volume, skipping bad and repeated rows', () => {
    const rows = [
      { ticker: 'AAPL', timestamp_ms: 1_000, open: 1, high: 3, low: 0.5, close: 2, volume: 10 },
      { ticker: 'AAPL', timestamp_ms: 1_500, open: 9, high: 9, low: 9, close: 9, volume: 1 },
      { ticker: 'AAPL', timestamp_ms: 2_000, open: 2, high: 2, low: 1, close: 1, volume: null },
      { ticker: 'AAPL', timestamp_ms: 3_000, open: 'x', high: 2, low: 1, close: 1, volume: 5 },
    ];
    const { candles, volumes } = toSeries(rows);
    expect(candles).toEqual([
      { time: 1, open: 1, high: 3, low: 0.5, close: 2 },
      { time: 2, open: 2, high: 2, low: 1, close: 1 },
    ]);
    expect(volumes.map((v) => [v.time, v.value, v.color])).toEqual([
      [1, 10, '#26a69a'],
      [2, 0, '#ef5350'],
    ]);
  });

  it('quotes the ticker prefix as an SQL string', () => {
    const source = { table: 'polygon_tickers', column: 'ticker' };
    expect(tickerQuery(source, '', 50)).toBe('SELECT DISTINCT ticker AS ticker FROM polygon_tickers ORDER BY 1 LIMIT 50');
    expect(tickerQuery(source, "O'A%", 5)).toBe(
      "SELECT DISTINCT ticker AS ticker FROM polygon_tickers WHERE substr(ticker, 1, length('O''A%')) = 'O''A%' ORDER BY 1 LIMIT 5",
    );
  });
});

describe('virtual rows', () => {
  it.each([
    // scrollTop, viewport, rows, expected window
    [0, 100, 100_000, { start: 0, end: 16, offset: 0 }],
    [2_000, 100, 100_000, { start: 90, end: 116, offset: 1_800 }],
    [2_000_000, 100, 100_000, { start: 99_990, end: 100_000, offset: 1_999_800 }],
    [0, 100, 3, { start: 0, end: 3, offset: 0 }],
    [0, 100, 0, { start: 0, end: 0, offset: 0 }],
  ])('scrollTop %d, viewport %d, %d rows', (scrollTop, viewport, rows, window) => {
    expect(visibleRows(scrollTop, viewport, 20, rows, 10)).toEqual(window);
  });
});

describe('status texts', () => {
  it.each([
    [61_000, 'in 1m 01s'],
    [5_200, 'in 6s'],
    [3_600_000 + 5_000, 'in 1h 00m 05s'],
    [0, 'due now'],
    [-10_000, 'due now'],
  ])('%d ms ahead reads %s', (ahead, text) => {
    expect(formatCountdown(1_000_000 + ahead, 1_000_000)).toBe(text);
  });

  it.each([
    [2150040, '2,150,040'],
    [0, '0'],
    [-1, '—'],
    [undefined, '—'],
  ])('%j rows read %s', (count, text) => {
    expect(formatRowCount(count)).toBe(text);
  });
});

import { describe, expect, it } from 'vitest';
import { formatTradingTime, gapText, largestGap, locateGap, type BarsCoverage, type CoverageGap } from './coverage';

const kMinute = 60_000;
const kHour = 60 * kMinute;
// Tuesday 2024-06-11 13:00 and 16:00 New York time (EDT, UTC-4).
const start = Date.UTC(2024, 5, 11, 17);
const end = Date.UTC(2024, 5, 11, 20);
const gap: CoverageGap = { start, end, missingBars: 180, tradingMs: 3 * kHour };

describe('coverage', () => {
  it.each([
    [3 * kHour, '3 h 0 m'],
    [19 * kHour + 30 * kMinute, '19 h 30 m'],
    [45 * kMinute, '45 m'],
    [30_000, '30 s'],
    [0, '0 s'],
  ])('formats a trading time of %i ms as %s', (ms, text) => {
    expect(formatTradingTime(ms)).toBe(text);
  });

  it('names the hole in the chart time zone', () => {
    expect(gapText(gap, 'America/New_York')).toBe('largest gap: 3 h 0 m of trading time from 2024-06-11 13:00');
    expect(gapText(gap, 'UTC')).toBe('largest gap: 3 h 0 m of trading time from 2024-06-11 17:00');
    // Day bars at New York midnight, shown in New York time: the date alone.
    const days = { start: Date.UTC(2024, 5, 11, 4), end: Date.UTC(2024, 5, 14, 4), missingBars: 3, tradingMs: 19.5 * kHour };
    expect(gapText(days, 'America/New_York', false)).toBe('largest gap: 19 h 30 m of trading time from 2024-06-11');
  });

  it("finds the ticker's largest hole", () => {
    const report: BarsCoverage = {
      kind: 'bars',
      interval: '1Min',
      calendar: 'nyse',
      series: [
        { ticker: 'AAPL', first: 0, last: 1, rows: 2, gaps: [gap, { ...gap, tradingMs: kHour }] },
        { ticker: 'MSFT', first: 0, last: 1, rows: 2, gaps: [] },
      ],
    };
    expect(largestGap(report, 'AAPL')).toEqual(gap);
    expect(largestGap(report, 'MSFT')).toBeNull();
    expect(largestGap(report, 'IBM')).toBeNull();
  });

  // Chart times of minute bars in UTC: 16:58, 16:59, then the hole, then 20:00, 20:01.
  const seconds = (ms: number) => ms / 1000;
  const minutes = [start - 2 * kMinute, start - kMinute, end, end + kMinute].map(seconds);

  it('locates the hole among the drawn bars', () => {
    expect(locateGap(minutes, gap, 'UTC')).toEqual({ before: seconds(start - kMinute), after: seconds(end) });
    // In New York time every drawn time is four hours earlier, and so is the hole.
    const shifted = minutes.map((t) => t - 4 * 3600);
    expect(locateGap(shifted, gap, 'America/New_York')).toEqual({
      before: seconds(start - kMinute) - 4 * 3600,
      after: seconds(end) - 4 * 3600,
    });
  });

  it('puts the hole in one coarser bar, or marks only what the drawn range reaches', () => {
    const day = seconds(Date.UTC(2024, 5, 11));
    expect(locateGap([day - 86_400, day, day + 86_400], gap, 'UTC')).toEqual({ before: day, after: day });
    expect(locateGap(minutes.slice(2), gap, 'UTC')).toEqual({ before: null, after: seconds(end) });
    expect(locateGap([], gap, 'UTC')).toEqual({ before: null, after: null });
  });
});

import { formatWallTime, zoneOffsetMs, type ChartZone } from './chart_time';

// The coverage report of a bars fetcher (GET /coverage/<sourceID>) and the largest hole of one
// series as the chart marks it.

export interface CoverageGap {
  start: number; // Unix ms: the first missing bar's time
  end: number; // Unix ms: the next stored bar
  missingBars: number;
  tradingMs: number;
}

export interface SeriesCoverage {
  ticker: string;
  first: number;
  last: number;
  rows: number;
  gaps: CoverageGap[]; // largest first
}

export interface BarsCoverage {
  kind: 'bars';
  interval: string;
  calendar: string;
  series: SeriesCoverage[];
}

// The largest hole of `ticker`'s series: null when the series has none or is not in the report.
export function largestGap(report: BarsCoverage, ticker: string): CoverageGap | null {
  return report.series.find((s) => s.ticker === ticker)?.gaps[0] ?? null;
}

// A trading time as "3 h 0 m", "45 m" below an hour, "30 s" below a minute.
export function formatTradingTime(ms: number): string {
  const seconds = Math.round(ms / 1000);
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} m`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} m`;
}

// A Unix ms time as the chart shows it: seconds of the zone's wall-clock time, as if UTC.
export function chartSeconds(ms: number, zone: ChartZone): number {
  return Math.floor((ms + zoneOffsetMs(zone, ms)) / 1000);
}

// "largest gap: 3 h 0 m of trading time from 2024-06-11 13:00", the time in the chart's zone;
// the date alone without `withTime` (day bars at the zone's midnight).
export function gapText(gap: CoverageGap, zone: ChartZone, withTime = true): string {
  const from = formatWallTime(chartSeconds(gap.start, zone) * 1000, withTime);
  return `largest gap: ${formatTradingTime(gap.tradingMs)} of trading time from ${from}`;
}

// Where a hole lies among the drawn bars (their chart times in seconds, ascending): the bar that
// holds its last stored bar before it (the last one starting before the hole) and the one that
// holds the stored bar ending it (the last one starting at or before its end). Either is null
// when the drawn bars do not reach back that far; with coarser drawn bars both may be one bar.
export function locateGap(
  times: readonly number[],
  gap: CoverageGap,
  zone: ChartZone,
): { before: number | null; after: number | null } {
  // The number of times below `t` (strictly, or at most `t` with `orEqual`).
  const countBelow = (t: number, orEqual: boolean) => {
    let lo = 0;
    let hi = times.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (times[mid] < t || (orEqual && times[mid] === t)) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  const before = countBelow(chartSeconds(gap.start, zone), false) - 1;
  const after = countBelow(chartSeconds(gap.end, zone), true) - 1;
  return { before: before >= 0 ? times[before] : null, after: after >= 0 ? times[after] : null };
}

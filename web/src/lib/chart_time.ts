// Times on the chart. lightweight-charts draws every time as UTC, so a bar is handed to it at its
// wall-clock time in the chosen zone, as if that were UTC: the service adds the zone's offset in
// the query (see barsQuery), and the chart and the readout show the result as it is.

export type ChartZone = 'UTC' | 'America/New_York';

export const kChartZones: readonly { id: ChartZone; label: string }[] = [
  { id: 'UTC', label: 'UTC' },
  { id: 'America/New_York', label: 'New York' },
];

export function isChartZone(value: unknown): value is ChartZone {
  return kChartZones.some((z) => z.id === value);
}

export function zoneLabel(zone: ChartZone): string {
  return kChartZones.find((z) => z.id === zone)?.label ?? zone;
}

const kHourMs = 3_600_000;
const kDayMs = 86_400_000;

const formatters = new Map<ChartZone, Intl.DateTimeFormat>();
const offsetsByHour = new Map<ChartZone, Map<number, number>>();

// The zone's offset from UTC at `ms` (wall clock minus UTC, in ms). New York changes its offset at
// 2:00 local time, a whole UTC hour, so the offset of an instant holds for its whole UTC hour and
// is asked of Intl once per hour.
export function zoneOffsetMs(zone: ChartZone, ms: number): number {
  if (zone === 'UTC') return 0;
  const hour = Math.floor(ms / kHourMs);
  let cache = offsetsByHour.get(zone);
  if (!cache) {
    cache = new Map();
    offsetsByHour.set(zone, cache);
  }
  const known = cache.get(hour);
  if (known !== undefined) return known;
  let format = formatters.get(zone);
  if (!format) {
    format = new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      hourCycle: 'h23',
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
      hour: 'numeric',
      minute: 'numeric',
      second: 'numeric',
    });
    formatters.set(zone, format);
  }
  const at = hour * kHourMs;
  const part: Record<string, number> = {};
  for (const p of format.formatToParts(at)) if (p.type !== 'literal') part[p.type] = Number(p.value);
  const offset = Date.UTC(part.year, part.month - 1, part.day, part.hour, part.minute, part.second) - at;
  if (cache.size > 200_000) cache.clear();
  cache.set(hour, offset);
  return offset;
}

// From `startMs` on (the first segment: from any time before), the zone is `offsetMs` ahead of UTC.
export interface ZoneSegment {
  startMs: number;
  offsetMs: number;
}

// Offset changes of the offered zones lie months apart; the search steps a fortnight at a time.
const kStepMs = 14 * kDayMs;

// The zone's offsets between two instants, as segments in time order, each change found to its
// UTC hour. `offsetAt` is the zone's offset at an instant (zoneOffsetMs by default).
export function zoneSegments(
  zone: ChartZone,
  fromMs: number,
  toMs: number,
  offsetAt: (ms: number) => number = (ms) => zoneOffsetMs(zone, ms),
): ZoneSegment[] {
  const segments: ZoneSegment[] = [{ startMs: -Infinity, offsetMs: offsetAt(fromMs) }];
  if (zone === 'UTC') return segments;
  for (let t = fromMs; t < toMs; t += kStepMs) {
    const next = Math.min(t + kStepMs, toMs);
    const offset = offsetAt(next);
    const before = segments[segments.length - 1].offsetMs;
    if (offset === before) continue;
    // The change lies after hour `lo` and at or before hour `hi`.
    let lo = Math.floor(t / kHourMs);
    let hi = Math.ceil(next / kHourMs);
    while (hi - lo > 1) {
      const mid = Math.floor((lo + hi) / 2);
      if (offsetAt(mid * kHourMs) === before) lo = mid;
      else hi = mid;
    }
    segments.push({ startMs: hi * kHourMs, offsetMs: offsetAt(hi * kHourMs) });
  }
  return segments;
}

const kSegmentsHorizonMs = 400 * kDayMs;
const segmentsByZone = new Map<ChartZone, ZoneSegment[]>();

// The zone's offsets from 1970 to a year ahead: any stored bar falls in them. Found once a page.
export function storedTimesSegments(zone: ChartZone): ZoneSegment[] {
  let segments = segmentsByZone.get(zone);
  if (!segments) {
    segments = zoneSegments(zone, 0, Date.now() + kSegmentsHorizonMs);
    segmentsByZone.set(zone, segments);
  }
  return segments;
}

const pad = (n: number) => String(n).padStart(2, '0');

// A wall-clock time (ms, as if UTC) as "2024-06-03 14:30", or "2024-06-03" without the time.
export function formatWallTime(ms: number, withTime: boolean): string {
  const d = new Date(ms);
  const date = `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
  if (!withTime) return date;
  const seconds = d.getUTCSeconds() === 0 ? '' : `:${pad(d.getUTCSeconds())}`;
  return `${date} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}${seconds}`;
}

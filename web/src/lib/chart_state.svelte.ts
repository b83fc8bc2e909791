import { isChartRange, type ChartRange } from './chart_data';
import { isChartZone, type ChartZone } from './chart_time';

// The Chart view's choice, kept while the page lives so that switching views loses nothing: the
// bars fetcher, the ticker, whether its chart was shown (it is shown again on return), the range,
// the interval drawn ('' as stored; null: the range's default) and the time zone. The range and
// the zone are kept across reloads too.

const kRangeKey = 'quorvane.chart.range';
const kZoneKey = 'quorvane.chart.zone';

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function store(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // storage full or disabled: the choice lives as long as the page
  }
}

const range = stored(kRangeKey);
const zone = stored(kZoneKey);

export const chartChoice = $state({
  sourceId: '',
  ticker: '',
  shown: false,
  // null until a range is chosen: the fetcher's interval picks one then.
  range: (isChartRange(range) ? range : null) as ChartRange | null,
  interval: null as string | null,
  zone: (isChartZone(zone) ? zone : 'UTC') as ChartZone,
});

export function chooseRange(value: ChartRange): void {
  chartChoice.range = value;
  chartChoice.interval = null;
  store(kRangeKey, value);
}

export function chooseZone(value: ChartZone): void {
  chartChoice.zone = value;
  store(kZoneKey, value);
}

import { describe, expect, it } from 'vitest';
import { lostTableLine, tablesLostBySave } from './save_effects';
import type { JSONConfig, JSONFetcher } from './types';

const list: JSONFetcher = { type: 'tickerslist', provider_id: 'polygon', indexes: [], should_keep_updated: true, metadata: { specific_tickers: [], maxItems: 0 } };
const bars: JSONFetcher = { type: 'stockbars', provider_id: 'polygon', indexes: [], should_keep_updated: true, metadata: { interval: '1Day', duration: 1 } };
const config = (fetchers: JSONFetcher[]): JSONConfig => ({ http_port: 3055, providers: [], fetchers }) as unknown as JSONConfig;
const rows = [
  { fetcherSourceID: 'tickerslistpolygon', approxRows: 12, columns: null, source: 'rowid_max' },
  { fetcherSourceID: 'stockbarspolygon', approxRows: 5000, columns: null, source: 'rowid_max' },
];

describe('what a save throws away', () => {
  it('names bars whose interval changed and fetchers removed, with their rows', () => {
    const changed = { ...bars, metadata: { interval: '1Min', duration: 1 } };
    expect(tablesLostBySave(config([list, bars]), config([list, changed]), rows)).toEqual([
      { fetcher: 'Stock bar history (OHLCV) · Polygon.io', rows: 5000, why: 'rebuilt' },
    ]);
    expect(tablesLostBySave(config([list, bars]), config([bars]), rows)).toEqual([{ fetcher: 'Tickers · Polygon.io', rows: 12, why: 'removed' }]);
    const longer = { ...bars, metadata: { interval: '1Day', duration: 2 } };
    expect(tablesLostBySave(config([list, bars]), config([list, longer]), rows)).toEqual([]);
    expect(tablesLostBySave(config([list, bars]), config([list, bars]), [])).toEqual([]);
  });

  it('says in plain words what goes', () => {
    expect(lostTableLine({ fetcher: 'Stock bar history (OHLCV) · Polygon.io', rows: 5000, why: 'rebuilt' })).toBe(
      'Stock bar history (OHLCV) · Polygon.io: new bar interval, about 5,000 rows deleted and fetched again',
    );
    expect(lostTableLine({ fetcher: 'Tickers · Polygon.io', rows: -1, why: 'removed' })).toBe('Tickers · Polygon.io: removed, its stored rows deleted');
  });
});

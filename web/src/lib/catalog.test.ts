import { describe, expect, it } from 'vitest';
import { missingListWarning, newFetcher, offeredTypes, onlyPolygon, setApiKey, sourceId, sourceIdParam } from './catalog';
import type { JSONConfig } from './types';

describe('new fetcher objects', () => {
  const listMeta = { specific_tickers: [], maxItems: 1000 };
  const barsMeta = { interval: '1Day', duration: 2_592_000_000 };
  it.each([
    ['tickerslist', 'polygon', listMeta],
    ['indiceslist', 'polygon', listMeta],
    ['cryptopairs', 'polygon', listMeta],
    ['forexpairs', 'polygon', listMeta],
    ['futureslist', 'polygon', listMeta],
    ['tickerslist', 'alphavantage', listMeta],
    ['stockbars', 'polygon', barsMeta],
    ['optionbars', 'polygon', barsMeta],
    ['indicesbars', 'polygon', barsMeta],
    ['cryptobars', 'polygon', barsMeta],
    ['forexbars', 'polygon', barsMeta],
    ['stockbars', 'alphavantage', { exchanges: [], ...barsMeta }],
    [
      'optionslist',
      'polygon',
      { only_underlyings: [], only_contracts: [], contract_types: [], include_expired: false, maxItems: 1000 },
    ],
  ])('%s under %s', (type, provider, metadata) => {
    expect(newFetcher(type, provider)).toEqual({
      enabled: true,
      provider_id: provider,
      indexes: [],
      should_keep_updated: true,
      type,
      metadata,
    });
  });

  it('writes the Alpha Vantage bars keys in the service order', () => {
    expect(Object.keys(newFetcher('stockbars', 'alphavantage').metadata!)).toEqual(['exchanges', 'interval', 'duration']);
  });

  it('gives every fetcher its own metadata arrays', () => {
    const a = newFetcher('tickerslist', 'polygon');
    const b = newFetcher('tickerslist', 'polygon');
    (a.metadata!.specific_tickers as string[]).push('AAPL');
    expect(b.metadata!.specific_tickers).toEqual([]);
  });
});

describe('source ID', () => {
  it.each([
    ['stockbars', 'polygon', 'stockbarspolygon', 'fetcher_source_id=stockbarspolygon'],
    ['tickerslist', 'alphavantage', 'tickerslistalphavantage', 'fetcher_source_id=tickerslistalphavantage'],
    ['stockbars', 'my provider&x=1', 'stockbarsmy provider&x=1', 'fetcher_source_id=stockbarsmy%20provider%26x%3D1'],
    ['forexbars', 'ä/#?', 'forexbarsä/#?', 'fetcher_source_id=forexbars%C3%A4%2F%23%3F'],
  ])('%s + %s', (type, provider, id, param) => {
    expect(sourceId({ type, provider_id: provider })).toBe(id);
    expect(sourceIdParam({ type, provider_id: provider })).toBe(param);
  });
});

describe('what the cards and menus offer', () => {
  it('Polygon offers its ten types, Alpha Vantage the two the service fetches from it', () => {
    const types = offeredTypes('polygon').map((t) => t.type);
    expect(types).toHaveLength(10);
    expect(types).not.toContain('futureslist');
    expect(offeredTypes('alphavantage').map((t) => t.type)).toEqual(['tickerslist', 'stockbars']);
    expect(offeredTypes('databento')).toEqual([]);
  });

  it.each([
    ['tickerslist', 'alphavantage', false],
    ['stockbars', 'alphavantage', false],
    ['cryptobars', 'alphavantage', true],
    ['optionslist', 'polygon', false],
  ])('%s under %s is Polygon-only: %s', (type, provider, only) => {
    expect(onlyPolygon({ type, provider_id: provider })).toBe(only);
  });

  it('warns about bars without the list fetcher of the same provider', () => {
    const bars = newFetcher('stockbars', 'polygon');
    const otherList = newFetcher('tickerslist', 'alphavantage');
    expect(missingListWarning(bars, [bars, otherList])).toBe(
      "Stocks: add an enabled 'tickerslist' fetcher for the same provider.",
    );
    expect(missingListWarning(bars, [bars, newFetcher('tickerslist', 'polygon')])).toBeNull();
    expect(missingListWarning(newFetcher('forexbars', 'polygon'), [])).toBe(
      "Forex: add an enabled 'forexpairs' fetcher for the same provider.",
    );
    expect(missingListWarning(newFetcher('tickerslist', 'polygon'), [])).toBeNull();
  });
});

describe('API keys', () => {
  it('creates, updates and removes the provider entry', () => {
    const config: JSONConfig = { providers: [{ id: 'alphavantage', apiKey: 'A', plan: 'premium' }], fetchers: [] };
    setApiKey(config, 'polygon', 'K');
    expect(config.providers).toContainEqual({ id: 'polygon', apiKey: 'K' });
    setApiKey(config, 'alphavantage', 'B');
    expect(config.providers).toContainEqual({ id: 'alphavantage', apiKey: 'B', plan: 'premium' });
    setApiKey(config, 'polygon', '');
    expect(config.providers!.map((p) => p.id)).toEqual(['alphavantage']);
    const empty: JSONConfig = { providers: null, fetchers: null };
    setApiKey(empty, 'polygon', 'K');
    expect(empty.providers).toEqual([{ id: 'polygon', apiKey: 'K' }]);
  });
});

import type { JSONConfig, JSONFetcher, Metadata } from './types';

// Providers and fetcher types as the GUI knows them.

export interface ProviderInfo {
  id: string;
  label: string;
}

// The providers the service fetches from; no other is offered.
export const kProviders: readonly ProviderInfo[] = [
  { id: 'polygon', label: 'Polygon.io' },
  { id: 'alphavantage', label: 'Alpha Vantage' },
];

export type Category = 'Stocks' | 'Options' | 'Indices' | 'Crypto' | 'Forex' | 'Futures';

export interface FetcherTypeInfo {
  type: string;
  label: string;
  category: Category;
  kind: 'list' | 'bars' | 'options';
  // Whether the add menu of Polygon offers it.
  offered: boolean;
  // For bars: the list type that names their tickers.
  listType?: string;
}

export const kFetcherTypes: readonly FetcherTypeInfo[] = [
  { type: 'tickerslist', label: 'Tickers', category: 'Stocks', kind: 'list', offered: true },
  { type: 'stockbars', label: 'Stock bar history (OHLCV)', category: 'Stocks', kind: 'bars', offered: true, listType: 'tickerslist' },
  { type: 'optionslist', label: 'Options list', category: 'Options', kind: 'options', offered: true },
  { type: 'optionbars', label: 'Option bar history (OHLCV)', category: 'Options', kind: 'bars', offered: true, listType: 'optionslist' },
  { type: 'indiceslist', label: 'Indices', category: 'Indices', kind: 'list', offered: true },
  { type: 'indicesbars', label: 'Indices bar history (OHLCV)', category: 'Indices', kind: 'bars', offered: true, listType: 'indiceslist' },
  { type: 'cryptopairs', label: 'Crypto pairs', category: 'Crypto', kind: 'list', offered: true },
  { type: 'cryptobars', label: 'Crypto bar history (OHLCV)', category: 'Crypto', kind: 'bars', offered: true, listType: 'cryptopairs' },
  { type: 'forexpairs', label: 'Forex pairs', category: 'Forex', kind: 'list', offered: true },
  { type: 'forexbars', label: 'Forex bar history (OHLCV)', category: 'Forex', kind: 'bars', offered: true, listType: 'forexpairs' },
  { type: 'futureslist', label: 'Futures contracts', category: 'Futures', kind: 'list', offered: false },
];

export const kCategories: readonly Category[] = ['Stocks', 'Options', 'Indices', 'Crypto', 'Forex', 'Futures'];

export const kResolutions = ['1Sec', '1Min', '5Min', '30Min', '1Hour', '1Day', '7Day', '1Month'] as const;

export const kLogLevels = ['silent', 'error', 'warn', 'info', 'debug', 'trace'] as const;

export const kDay = 86_400_000;
export const kDurationPresets: readonly { label: string; ms: number }[] = [
  { label: '1d', ms: kDay },
  { label: '1w', ms: 7 * kDay },
  { label: '1M', ms: 30 * kDay },
  { label: '6M', ms: 180 * kDay },
  { label: '1Y', ms: 365 * kDay },
  { label: '5Y', ms: 5 * 365 * kDay },
];

export function providerLabel(id: string): string {
  return kProviders.find((p) => p.id === id)?.label ?? id;
}

export function typeInfo(type: string): FetcherTypeInfo | undefined {
  return kFetcherTypes.find((t) => t.type === type);
}

export function typeLabel(type: string): string {
  return typeInfo(type)?.label ?? type;
}

// The types a provider's add menu offers: every offered type for Polygon; the tickers list and
// stock bars, the two kinds the service fetches from it, for Alpha Vantage; none elsewhere.
export function offeredTypes(providerId: string): FetcherTypeInfo[] {
  if (providerId === 'polygon') return kFetcherTypes.filter((t) => t.offered);
  if (providerId === 'alphavantage') {
    return kFetcherTypes.filter((t) => t.type === 'tickerslist' || t.type === 'stockbars');
  }
  return [];
}

// A provider's refusal of the key or the plan, as the service words it: "... (HTTP 401): ...".
export function isKeyRefusal(error: string | null | undefined): boolean {
  return /\(HTTP 40[13]\)/.test(error ?? '');
}

export function isBarsType(type: string): boolean {
  return typeInfo(type)?.kind === 'bars';
}

// The fetcher's identity everywhere in the service: type followed directly by provider.
export function sourceId(f: Pick<JSONFetcher, 'type' | 'provider_id'>): string {
  return f.type + f.provider_id;
}

export function sourceIdParam(f: Pick<JSONFetcher, 'type' | 'provider_id'>): string {
  return 'fetcher_source_id=' + encodeURIComponent(sourceId(f));
}

// Only tickers lists and stock bars are served by a provider other than Polygon.
export function onlyPolygon(f: Pick<JSONFetcher, 'type' | 'provider_id'>): boolean {
  return f.provider_id !== 'polygon' && f.type !== 'tickerslist' && f.type !== 'stockbars';
}

const kMissingListWarnings: Record<string, string> = {
  stockbars: "Stocks: add an enabled 'tickerslist' fetcher for the same provider.",
  optionbars: "Options: add an enabled 'optionslist' fetcher for the same provider.",
  indicesbars: "Indices: add an enabled 'indiceslist' fetcher for the same provider.",
  cryptobars: "Crypto: add an enabled 'cryptopairs' fetcher for the same provider.",
  forexbars: "Forex: add an enabled 'forexpairs' fetcher for the same provider.",
};

// The warning of a bars fetcher whose list fetcher is missing from the configuration.
export function missingListWarning(f: JSONFetcher, fetchers: readonly JSONFetcher[]): string | null {
  const listType = typeInfo(f.type)?.listType;
  if (!listType) return null;
  const present = fetchers.some((o) => o.type === listType && o.provider_id === f.provider_id);
  return present ? null : (kMissingListWarnings[f.type] ?? null);
}

// The item cap a new list fetcher starts with, and that unticking "All" restores.
export const kDefaultMaxItems = 1000;

export function newMetadata(type: string, providerId: string): Metadata {
  const info = typeInfo(type);
  if (info?.kind === 'bars') {
    const bars: Metadata = { interval: '1Day', duration: 30 * kDay };
    return type === 'stockbars' && providerId === 'alphavantage' ? { exchanges: [], ...bars } : bars;
  }
  if (info?.kind === 'options') {
    return { only_underlyings: [], only_contracts: [], contract_types: [], include_expired: false, maxItems: kDefaultMaxItems };
  }
  return { specific_tickers: [], maxItems: kDefaultMaxItems };
}

// The fetcher object appended by the add menu. "enabled" is ignored by the service.
export function newFetcher(type: string, providerId: string): JSONFetcher {
  return {
    enabled: true,
    provider_id: providerId,
    indexes: [],
    should_keep_updated: true,
    type,
    metadata: newMetadata(type, providerId),
  };
}

export function hasFetcher(config: JSONConfig, type: string, providerId: string): boolean {
  return (config.fetchers ?? []).some((f) => f.type === type && f.provider_id === providerId);
}

export function apiKeyOf(config: JSONConfig, providerId: string): string {
  return (config.providers ?? []).find((p) => p.id === providerId)?.apiKey ?? '';
}

// Creates, updates or (for an empty key) removes the provider entry. An existing entry keeps its
// other members (the plan); a new one has only "id" and "apiKey".
export function setApiKey(config: JSONConfig, providerId: string, key: string): void {
  const providers = config.providers ?? [];
  const i = providers.findIndex((p) => p.id === providerId);
  if (key === '') {
    if (i >= 0) providers.splice(i, 1);
  } else if (i >= 0) {
    providers[i].apiKey = key;
  } else {
    providers.push({ id: providerId, apiKey: key });
  }
  config.providers = providers;
}

export interface ListFieldInfo {
  key: string;
  label: string;
  placeholder: string;
}

// The symbol-list editor of each list type.
const kListFields: Record<string, ListFieldInfo> = {
  tickerslist: { key: 'specific_tickers', label: 'Specific tickers (comma-separated)', placeholder: 'AAPL, MSFT, SPY' },
  indiceslist: { key: 'specific_tickers', label: 'Specific indices (comma-separated)', placeholder: 'I:SPX, I:NDX' },
  cryptopairs: { key: 'specific_tickers', label: 'Specific pairs', placeholder: 'X:BTCUSD, X:ETHUSD' },
  forexpairs: { key: 'specific_tickers', label: 'Specific pairs', placeholder: 'C:EURUSD, C:USDJPY' },
  futureslist: { key: 'specific_tickers', label: 'Specific contracts', placeholder: 'F:ESZ24, F:NQH25' },
};

export function listField(type: string): ListFieldInfo | undefined {
  return kListFields[type];
}

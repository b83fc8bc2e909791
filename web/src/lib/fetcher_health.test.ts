import { describe, expect, it } from 'vitest';
import { fetcherHealth, formatAgo, kStaleGraceMs } from './fetcher_health';
import type { StatusInfo } from './types';

const now = 1_800_000_000_000;
const status = (over: Partial<StatusInfo>): StatusInfo => ({
  fetcherSourceID: 'x',
  state: 'idle',
  retryAt: null,
  lastError: null,
  progress: null,
  lastSuccessAt: now - 60_000,
  freshUntil: now + 60_000,
  newestBarAt: null,
  ...over,
});

describe('fetcherHealth', () => {
  const cases: [string, StatusInfo | undefined, StatusInfo | undefined, string, string?][] = [
    ['fresh data', status({}), undefined, 'current'],
    ['past its freshness within the grace', status({ freshUntil: now - kStaleGraceMs + 1 }), undefined, 'current'],
    ['past its freshness', status({ freshUntil: now - kStaleGraceMs - 1 }), undefined, 'stale'],
    ['not kept updated', status({ freshUntil: null, lastSuccessAt: 1 }), undefined, 'current'],
    ['paused wins', status({ state: 'paused', freshUntil: 1 }), undefined, 'paused'],
    ['failed', status({ state: 'failed', lastError: 'x' }), undefined, 'failing'],
    ['fetching', status({ state: 'fetching' }), undefined, 'updating'],
    ['fetching with retries', status({ state: 'fetching', lastError: 'retrying after attempt 2' }), undefined, 'failing'],
    ['indexing', status({ state: 'indexing ... (might take long)' }), undefined, 'updating'],
    ['never succeeded', status({ lastSuccessAt: null, freshUntil: null }), undefined, 'waiting'],
    ['its list failed', status({}), status({ state: 'failed', lastError: 'refused' }), 'waiting', 'failed: refused'],
    ['its list never filled', status({ lastSuccessAt: null }), status({ state: 'fetching', lastSuccessAt: null }), 'waiting', 'not ready yet'],
    ['its list is fine', status({}), status({}), 'current'],
    ['no status yet', undefined, undefined, 'waiting'],
  ];
  it.each(cases)('%s', (_, s, list, health, detail) => {
    const view = fetcherHealth(s, list, now);
    expect(view.health).toBe(health);
    expect(view.detail).toBe(detail);
  });

  it('names the phase of a running job without its trailer', () => {
    expect(fetcherHealth(status({ state: 'deleting... (might take long)' }), undefined, now).label).toBe('deleting');
  });
});

describe('formatAgo', () => {
  it.each([
    [10_000, 'just now'],
    [5 * 60_000, '5 min ago'],
    [3 * 3_600_000, '3 h ago'],
    [3 * 86_400_000, '3 d ago'],
    [-5_000, 'just now'],
  ])('%i ms ago', (ago, text) => expect(formatAgo(now - ago, now)).toBe(text));
});

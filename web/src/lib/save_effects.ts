import { isBarsType, providerLabel, sourceId, typeLabel } from './catalog';
import type { JSONConfig, RowInfo } from './types';

// What a Save would throw away: the stored rows of each fetcher whose table the service empties
// (bars whose interval changed) or drops (fetchers removed from the configuration).
export interface LostTable {
  fetcher: string; // "Stock bar history (OHLCV) · Polygon.io"
  rows: number; // approximate; -1 when unknown
  why: 'rebuilt' | 'removed';
}

export function tablesLostBySave(saved: JSONConfig, next: JSONConfig, rows: readonly RowInfo[]): LostTable[] {
  const nextById = new Map((next.fetchers ?? []).map((f) => [sourceId(f), f]));
  const lost: LostTable[] = [];
  for (const before of saved.fetchers ?? []) {
    const id = sourceId(before);
    const approx = rows.find((r) => r.fetcherSourceID === id)?.approxRows ?? -1;
    if (approx === 0) continue;
    const after = nextById.get(id);
    const label = `${typeLabel(before.type)} · ${providerLabel(before.provider_id)}`;
    if (!after) {
      lost.push({ fetcher: label, rows: approx, why: 'removed' });
    } else if (isBarsType(before.type) && (before.metadata?.interval ?? '') !== (after.metadata?.interval ?? '')) {
      lost.push({ fetcher: label, rows: approx, why: 'rebuilt' });
    }
  }
  return lost;
}

// One line of the confirmation asked before such a Save.
export function lostTableLine(t: LostTable): string {
  const count = t.rows < 0 ? 'its stored rows' : `about ${t.rows.toLocaleString('en-US')} rows`;
  return t.why === 'removed' ? `${t.fetcher}: removed, ${count} deleted` : `${t.fetcher}: new bar interval, ${count} deleted and fetched again`;
}

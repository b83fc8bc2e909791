import type { StatusInfo } from './types';

// How a fetcher's data stands, at a glance: the colour and word of its row in the Fetchers view.
export type Health = 'current' | 'updating' | 'stale' | 'failing' | 'paused' | 'waiting';

export interface HealthView {
  health: Health;
  // The word shown: the health, or the phase of a running job.
  label: string;
  // Why, when the word alone does not say it (a failing list that bars wait for).
  detail?: string;
}

// A fetcher runs again right after its data goes stale: only data this much past it is shown stale.
export const kStaleGraceMs = 60_000;

const kRunningPhases = new Set(['reading jobs', 'fetching', 'swapping']);

// `list` is the status of the list a bars fetcher reads its tickers from, when it has one.
export function fetcherHealth(status: StatusInfo | undefined, list: StatusInfo | undefined, nowMs: number): HealthView {
  if (!status) return { health: 'waiting', label: 'not started' };
  const state = status.state;
  if (state === 'paused') return { health: 'paused', label: 'paused' };
  if (state === 'failed') return { health: 'failing', label: 'failing' };
  if (kRunningPhases.has(state) || state.startsWith('deleting') || state.startsWith('indexing')) {
    // A run whose requests are being retried is not failing yet, but the row says so.
    return { health: status.lastError ? 'failing' : 'updating', label: state.replace(/\.\.\..*$/, '').trim() };
  }
  if (list && (list.state === 'failed' || list.lastSuccessAt == null)) {
    const detail = list.state === 'failed' ? `failed: ${list.lastError ?? 'see its row'}` : 'not ready yet';
    return { health: 'waiting', label: 'waiting', detail };
  }
  if (status.lastSuccessAt == null) return { health: 'waiting', label: 'waiting' };
  if (status.freshUntil != null && nowMs > status.freshUntil + kStaleGraceMs) return { health: 'stale', label: 'stale' };
  return { health: 'current', label: 'current' };
}

// "just now", "5 min ago", "3 h ago", "2 d ago" for a past Unix millisecond time.
export function formatAgo(atMs: number, nowMs: number): string {
  const s = Math.max(0, Math.round((nowMs - atMs) / 1000));
  if (s < 45) return 'just now';
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min ago`;
  const h = Math.round(m / 60);
  if (h < 48) return `${h} h ago`;
  return `${Math.round(h / 24)} d ago`;
}

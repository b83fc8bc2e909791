import { sourceIdParam } from './catalog';
import type { BarsCoverage } from './coverage';
import type { JSONFetcher } from './types';

// HTTP requests to the service that serves the page.

async function ensureOk(response: Response): Promise<Response> {
  if (!response.ok) {
    const text = (await response.text()).trim();
    throw new Error(text || `${response.status} ${response.statusText}`);
  }
  return response;
}

export async function togglePause(f: JSONFetcher): Promise<void> {
  await ensureOk(await fetch('/toggle_pause_fetcher?' + sourceIdParam(f), { method: 'POST' }));
}

export async function reloadFetcher(f: JSONFetcher): Promise<void> {
  await ensureOk(await fetch('/reload_fetcher?' + sourceIdParam(f), { method: 'POST' }));
}

export async function vacuum(): Promise<number | undefined> {
  const response = await ensureOk(await fetch('/vacuum', { method: 'POST' }));
  const body = (await response.json()) as { duration_ms?: number };
  return body.duration_ms;
}

export async function getDocumentation(): Promise<string> {
  return (await ensureOk(await fetch('/get_documentation'))).text();
}

export type QueryFormat = 'json' | 'csv';

function queryRequest(sql: string, format: QueryFormat, maxRows: number | null, signal?: AbortSignal): Promise<Response> {
  const body: Record<string, unknown> = { format, sql };
  if (maxRows !== null) body.max_rows = maxRows;
  return fetch('/query', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal,
  });
}

// Runs read-only SQL and returns its rows. A refused query throws with the service's reason.
export async function queryRows(sql: string, maxRows: number | null, signal?: AbortSignal): Promise<Record<string, unknown>[]> {
  const response = await ensureOk(await queryRequest(sql, 'json', maxRows, signal));
  const text = await response.text();
  // A query that fails inside the database can answer 200 with an empty body.
  if (text.trim() === '') throw new Error('The query returned no result (see the service log).');
  return JSON.parse(text) as Record<string, unknown>[];
}

export async function queryCsv(sql: string, maxRows: number | null): Promise<Blob> {
  return (await ensureOk(await queryRequest(sql, 'csv', maxRows))).blob();
}

// The newest `count` rows of a fetcher's table, newest first ("[]" before its first run).
export async function newestRows(sourceID: string, count: number, signal?: AbortSignal): Promise<Record<string, unknown>[]> {
  const url = `/standard/${encodeURIComponent(sourceID)}?format=json&max_items=${count}`;
  const text = await (await ensureOk(await fetch(url, { signal }))).text();
  return text.trim() === '' ? [] : (JSON.parse(text) as Record<string, unknown>[]);
}

export async function chronological(
  sourceID: string,
  ticker: string,
  fromMs: number,
  toMs: number,
  signal?: AbortSignal,
): Promise<Record<string, unknown>[]> {
  const url =
    `/chronological/${encodeURIComponent(sourceID)}/${encodeURIComponent(ticker)}` +
    `?format=json&from_when=${Math.max(0, Math.floor(fromMs))}&to_when=${Math.max(0, Math.floor(toMs))}`;
  const response = await ensureOk(await fetch(url, { signal }));
  const text = await response.text();
  return text.trim() === '' ? [] : (JSON.parse(text) as Record<string, unknown>[]);
}

// The coverage report of a bars fetcher for one ticker, with its `gaps` largest holes.
export async function tickerCoverage(
  sourceID: string,
  ticker: string,
  gaps: number,
  signal?: AbortSignal,
): Promise<BarsCoverage> {
  const url = `/coverage/${encodeURIComponent(sourceID)}?gaps=${gaps}&ticker=${encodeURIComponent(ticker)}`;
  return (await (await ensureOk(await fetch(url, { signal }))).json()) as BarsCoverage;
}

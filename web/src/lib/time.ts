// "in 2m 05s" until a moment in Unix milliseconds, "due now" once it has passed.
export function formatCountdown(atMs: number, nowMs: number): string {
  const total = Math.ceil((atMs - nowMs) / 1000);
  if (total <= 0) return 'due now';
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const pad = (n: number) => String(n).padStart(2, '0');
  if (h > 0) return `in ${h}h ${pad(m)}m ${pad(s)}s`;
  if (m > 0) return `in ${m}m ${pad(s)}s`;
  return `in ${s}s`;
}

// A Unix millisecond time as "YYYY-MM-DD HH:MM:SS" in UTC.
export function formatUtc(ms: number): string {
  return new Date(ms).toISOString().slice(0, 19).replace('T', ' ');
}

// Rows with a readable "time (UTC)" column right after their "timestamp_ms" column.
export function withReadableTime(rows: readonly Record<string, unknown>[]): Record<string, unknown>[] {
  return rows.map((row) => {
    if (typeof row.timestamp_ms !== 'number') return row;
    const out: Record<string, unknown> = {};
    for (const [key, value] of Object.entries(row)) {
      out[key] = value;
      if (key === 'timestamp_ms') out['time (UTC)'] = formatUtc(value as number);
    }
    return out;
  });
}

// A row count with digit grouping; "—" when unknown (negative or absent).
export function formatRowCount(count: number | null | undefined): string {
  if (count === null || count === undefined || !Number.isFinite(count) || count < 0) return '—';
  return count.toLocaleString('en-US');
}

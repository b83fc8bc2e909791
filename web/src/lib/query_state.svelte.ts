import { queryRows } from './api';

// The Query view's work, kept while the page lives so that switching views loses nothing; the
// SQL text is kept across reloads too.

const kSqlStorageKey = 'quorvane.query.sql';
const kDefaultSql = 'SELECT name, type FROM sqlite_master ORDER BY name';
// Without a cap, a result larger than this is loaded whole only after the user confirms.
export const kConfirmAboveRows = 1_000_000;

function storedSql(): string {
  try {
    return localStorage.getItem(kSqlStorageKey) ?? kDefaultSql;
  } catch {
    return kDefaultSql;
  }
}

// The rows to show of an answer asked for with one row more than `cap`: at most `cap`, and
// whether there were more.
export function capRows<T>(rows: T[], cap: number): { rows: T[]; capped: boolean } {
  return rows.length > cap ? { rows: rows.slice(0, cap), capped: true } : { rows, capped: false };
}

class QueryState {
  sql = $state(storedSql());
  // Empty: no cap.
  maxRowsText = $state('100000');
  running = $state(false);
  startedAt = $state(0);
  error = $state<string | null>(null);
  rows = $state.raw<Record<string, unknown>[] | null>(null);
  // The answer had more rows than the cap; `rows` holds the first ones.
  capped = $state(false);
  elapsedMs = $state(0);
  private controller: AbortController | null = null;

  setSql(sql: string): void {
    this.sql = sql;
    try {
      localStorage.setItem(kSqlStorageKey, sql);
    } catch {
      // storage full or disabled: the text lives as long as the page
    }
  }

  // Runs the SQL, showing at most the cap's rows (one more is asked for, to tell a result that
  // the cap cut). Without a cap, a result above kConfirmAboveRows rows is loaded whole only if
  // `confirmAll` agrees. `cap` null: no cap.
  async run(cap: number | null, confirmAll: (rows: number) => boolean): Promise<void> {
    if (this.sql.trim() === '') return;
    this.controller?.abort();
    const controller = new AbortController();
    this.controller = controller;
    this.running = true;
    this.error = null;
    this.startedAt = performance.now();
    try {
      const shown = cap ?? kConfirmAboveRows;
      let rows = await queryRows(this.sql, shown + 1, controller.signal);
      let capped = false;
      if (rows.length > shown && cap === null && confirmAll(shown)) {
        rows = await queryRows(this.sql, null, controller.signal);
      } else {
        ({ rows, capped } = capRows(rows, shown));
      }
      this.rows = rows;
      this.capped = capped;
      this.elapsedMs = performance.now() - this.startedAt;
    } catch (e) {
      if ((e as Error).name === 'AbortError') {
        this.error = 'Query cancelled.';
      } else {
        this.error = (e as Error).message;
      }
      this.rows = null;
    } finally {
      if (this.controller === controller) {
        this.controller = null;
        this.running = false;
      }
    }
  }

  // Stops the running query: the request is closed, and the service stops the query when it
  // sees its client gone.
  cancel(): void {
    this.controller?.abort();
  }
}

export const queryState = new QueryState();

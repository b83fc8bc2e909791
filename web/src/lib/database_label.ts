import type { RuntimeStatus } from './types';

// What the footer says of the database in use: the SQLite file's path, or the PostgreSQL
// database and its host (the service never sends a password).
export function databaseLabel(status: RuntimeStatus | null): { label: string; value: string } {
  if (status?.databaseEngine === 'postgresql') return { label: 'PostgreSQL:', value: status.databaseLocation };
  return { label: 'SQlite global location:', value: status?.databaseLocation ?? '—' };
}

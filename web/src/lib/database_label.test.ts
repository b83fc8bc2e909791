import { describe, expect, it } from 'vitest';
import { databaseLabel } from './database_label';
import type { RuntimeStatus } from './types';

const status = (fields: Partial<RuntimeStatus>): RuntimeStatus =>
  ({ databaseLocation: '', totalDatabaseSize: 0, walFileSize: 0, rows: [], statuses: [], ...fields }) as RuntimeStatus;

describe('databaseLabel', () => {
  it.each([
    [null, 'SQlite global location:', '—'],
    [status({ databaseLocation: '/data/quorvane-database.db' }), 'SQlite global location:', '/data/quorvane-database.db'],
    [status({ databaseEngine: 'sqlite', databaseLocation: '/d.db' }), 'SQlite global location:', '/d.db'],
    [
      status({ databaseEngine: 'postgresql', databaseLocation: 'PostgreSQL database bars on db1:5432' }),
      'PostgreSQL:',
      'PostgreSQL database bars on db1:5432',
    ],
  ])('names the database of %o', (given, label, value) => {
    expect(databaseLabel(given)).toEqual({ label, value });
  });
});

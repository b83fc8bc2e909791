import { describe, expect, it } from 'vitest';
import { capRows } from './query_state.svelte';

describe('the query cap', () => {
  it.each([
    [[1, 2, 3], 3, [1, 2, 3], false],
    [[1, 2, 3, 4], 3, [1, 2, 3], true],
    [[], 5, [], false],
  ])('of %j with a cap of %j shows %j, cut: %j', (rows, cap, shown, capped) => {
    expect(capRows(rows, cap)).toEqual({ rows: shown, capped });
  });
});

import { describe, expect, it } from 'vitest';
import { formatUtc, withReadableTime } from './time';

describe('readable times', () => {
  it('writes a Unix millisecond time in UTC', () => {
    expect(formatUtc(0)).toBe('1970-01-01 00:00:00');
    expect(formatUtc(1_765_886_400_123)).toBe('2025-12-16 12:00:00');
  });

  it('puts the readable time right after timestamp_ms, and leaves rows without one alone', () => {
    const rows = withReadableTime([{ ticker: 'A', timestamp_ms: 0, close: 1 }, { ticker: 'B' }]);
    expect(Object.keys(rows[0])).toEqual(['ticker', 'timestamp_ms', 'time (UTC)', 'close']);
    expect(rows[0]['time (UTC)']).toBe('1970-01-01 00:00:00');
    expect(rows[1]).toEqual({ ticker: 'B' });
  });
});

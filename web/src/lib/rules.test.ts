import { describe, expect, it } from 'vitest';
import { formatBytes } from './size';
import { commitNumber, formatList, kNumberMax, parseList, parseNumberInput } from './fields';
import { formatIndexes, parseIndexes } from './indexes';
import { appendChunk, type LogChunk } from './log_buffer';

describe('formatBytes', () => {
  it.each([
    [0, '0 Bytes'],
    [1, '1 Bytes'],
    [1023, '1023 Bytes'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1_048_576, '1 MB'],
    [1_048_575, '1024 KB'],
    [1234567, '1.18 MB'],
    [73_728_000, '70.31 MB'],
    [1024 ** 3, '1 GB'],
    [5 * 1024 ** 4, '5 TB'],
    [1024 ** 8, '1 YB'],
    [1024 ** 9, '1024 YB'],
    [-1536, '-1.5 KB'],
  ])('%d bytes show as %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe('number fields', () => {
  it.each([
    ['1000', 1000],
    ['1,000', 1000],
    ['12abc3', 123],
    ['-5', 5],
    ['0', 0],
    ['007', 7],
    ['999999999999999', kNumberMax],
    ['', null],
    ['abc', null],
  ])('typing %j keeps %j', (text, value) => {
    expect(parseNumberInput(text)).toBe(value);
  });

  it.each([
    [null, 1],
    [0, 1],
    [-3, 1],
    [42, 42],
    [kNumberMax + 1, kNumberMax],
  ])('leaving the field with %j keeps %j', (value, kept) => {
    expect(commitNumber(value)).toBe(kept);
  });

  it.each([
    [null, 0],
    [0, 0],
    [-3, 0],
    [7, 7],
  ])('leaving a field whose least value is 0 ("All" items) with %j keeps %j', (value, kept) => {
    expect(commitNumber(value, 0)).toBe(kept);
  });
});

describe('list fields', () => {
  it.each([
    ['aapl, ,msft', ['aapl', 'msft']],
    [' AAPL ,MSFT,, SPY ', ['AAPL', 'MSFT', 'SPY']],
    ['', []],
    [' , , ', []],
    ['O:AAPL241018C00190000', ['O:AAPL241018C00190000']],
  ])('%j is stored as %j', (text, list) => {
    expect(parseList(text)).toEqual(list);
  });

  it('shows the list joined with a comma and a space', () => {
    expect(formatList(['aapl', 'msft'])).toBe('aapl, msft');
    expect(formatList(null)).toBe('');
  });
});

describe('index field', () => {
  it.each([
    ['[["ticker","timestamp_ms"]]', [['ticker', 'timestamp_ms']]],
    ['[["ticker", "timestamp_ms",],]', [['ticker', 'timestamp_ms']]],
    ['[ [ "a" , ] , [ "b" ] , ]', [['a'], ['b']]],
    ['[]', []],
    ['  ', []],
    ['[["a,]"]]', [['a,]']]],
    ['[["say \\"hi\\",]"]]', [['say "hi",]']]],
  ])('%j reads as %j', (text, value) => {
    expect(parseIndexes(text)).toEqual({ ok: true, value });
  });

  it.each(['[["ticker"', '["ticker"]', '[[1, 2]]', '{"a": []}', '"ticker"', '[[,]]', '[["a"],,]'])(
    '%j is refused',
    (text) => {
      expect(parseIndexes(text).ok).toBe(false);
    },
  );

  it('writes the normal form, which reads back to the same value', () => {
    const text = formatIndexes([['ticker', 'timestamp_ms'], ['close']]);
    expect(text).toBe('[["ticker", "timestamp_ms"], ["close"]]');
    expect(parseIndexes(text)).toEqual({ ok: true, value: [['ticker', 'timestamp_ms'], ['close']] });
    expect(formatIndexes(null)).toBe('[]');
    expect(formatIndexes([['we"ird']])).toBe('[["we\\"ird"]]');
  });
});

describe('log buffer', () => {
  const fill = (n: number) => {
    const buffer: LogChunk[] = [];
    for (let id = 1; id <= n; id++) appendChunk(buffer, { id, html: `line ${id}` });
    return buffer;
  };

  it('holds up to 1,000 chunks untouched', () => {
    const buffer = fill(1000);
    expect(buffer).toHaveLength(1000);
    expect(buffer[0].id).toBe(1);
  });

  it('drops the oldest down to 800 when the 1,001st chunk arrives', () => {
    const buffer = fill(1001);
    expect(buffer).toHaveLength(800);
    expect(buffer[0].id).toBe(202);
    expect(buffer[799].id).toBe(1001);
  });

  it('grows again to 1,000 before the next trim', () => {
    expect(fill(1201)).toHaveLength(1000);
    expect(fill(1202)).toHaveLength(800);
  });
});

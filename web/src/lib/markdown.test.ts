import { describe, expect, it } from 'vitest';
import { parseMarkdown } from './markdown';

describe('the documentation as Markdown', () => {
  it('reads headings, paragraphs, lists, code and tables, with code and bold spans', () => {
    const text = [
      '# Title',
      '',
      'A paragraph with `code`',
      'and **bold** across two lines.',
      '',
      '- one',
      '  continued',
      '- two <b>not html</b>',
      '',
      '```json',
      '{"a": 1}',
      '```',
      '| Column | Type |',
      '|---|---|',
      '| `ticker` | TEXT |',
    ].join('\n');
    expect(parseMarkdown(text)).toEqual([
      { kind: 'heading', level: 1, spans: [{ kind: 'text', text: 'Title' }] },
      {
        kind: 'paragraph',
        spans: [
          { kind: 'text', text: 'A paragraph with ' },
          { kind: 'code', text: 'code' },
          { kind: 'text', text: ' and ' },
          { kind: 'bold', text: 'bold' },
          { kind: 'text', text: ' across two lines.' },
        ],
      },
      {
        kind: 'list',
        items: [[{ kind: 'text', text: 'one continued' }], [{ kind: 'text', text: 'two <b>not html</b>' }]],
      },
      { kind: 'code', text: '{"a": 1}' },
      {
        kind: 'table',
        head: [[{ kind: 'text', text: 'Column' }], [{ kind: 'text', text: 'Type' }]],
        rows: [[[{ kind: 'code', text: 'ticker' }], [{ kind: 'text', text: 'TEXT' }]]],
      },
    ]);
  });
});

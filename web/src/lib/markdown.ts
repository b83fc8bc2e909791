// The Markdown of the generated documentation as blocks the page draws itself: headings,
// paragraphs, bullet lists, fenced code and tables, with `code` and **bold** spans inside text.
// Nothing is ever handed to the page as HTML, so text from the configuration stays text.

export type Span = { kind: 'text' | 'code' | 'bold'; text: string };
export type Block =
  | { kind: 'heading'; level: number; spans: Span[] }
  | { kind: 'paragraph'; spans: Span[] }
  | { kind: 'list'; items: Span[][] }
  | { kind: 'code'; text: string }
  | { kind: 'table'; head: Span[][]; rows: Span[][][] };

export function parseSpans(text: string): Span[] {
  const spans: Span[] = [];
  const pattern = /`([^`]+)`|\*\*([^*]+)\*\*/g;
  let at = 0;
  for (const m of text.matchAll(pattern)) {
    if (m.index > at) spans.push({ kind: 'text', text: text.slice(at, m.index) });
    spans.push(m[1] !== undefined ? { kind: 'code', text: m[1] } : { kind: 'bold', text: m[2] });
    at = m.index + m[0].length;
  }
  if (at < text.length) spans.push({ kind: 'text', text: text.slice(at) });
  return spans;
}

function cells(line: string): Span[][] {
  return line
    .trim()
    .replace(/^\|/, '')
    .replace(/\|$/, '')
    .split('|')
    .map((cell) => parseSpans(cell.trim()));
}

export function parseMarkdown(markdown: string): Block[] {
  const blocks: Block[] = [];
  const lines = markdown.replace(/\r\n/g, '\n').split('\n');
  let paragraph: string[] = [];
  // The list that the next bullet joins: the one right above, with no other line between.
  let list: Span[][] | null = null;
  const endParagraph = () => {
    if (paragraph.length > 0) blocks.push({ kind: 'paragraph', spans: parseSpans(paragraph.join(' ')) });
    paragraph = [];
  };
  for (let i = 0; i < lines.length; ++i) {
    const line = lines[i];
    const heading = /^(#{1,6})\s+(.*)$/.exec(line);
    const bullet = /^\s*[-*]\s+(.*)$/.exec(line);
    if (!bullet) list = null;
    if (line.startsWith('```')) {
      endParagraph();
      const code: string[] = [];
      for (++i; i < lines.length && !lines[i].startsWith('```'); ++i) code.push(lines[i]);
      blocks.push({ kind: 'code', text: code.join('\n') });
    } else if (heading) {
      endParagraph();
      blocks.push({ kind: 'heading', level: heading[1].length, spans: parseSpans(heading[2]) });
    } else if (bullet) {
      endParagraph();
      let item = bullet[1];
      // Indented lines that follow continue the item.
      while (i + 1 < lines.length && /^\s+\S/.test(lines[i + 1]) && !/^\s*[-*]\s+/.test(lines[i + 1])) {
        item += ' ' + lines[++i].trim();
      }
      if (list === null) {
        list = [];
        blocks.push({ kind: 'list', items: list });
      }
      list.push(parseSpans(item));
    } else if (line.trim().startsWith('|') && i + 1 < lines.length && /^\s*\|?\s*:?-+/.test(lines[i + 1])) {
      endParagraph();
      const head = cells(line);
      const rows: Span[][][] = [];
      for (i += 2; i < lines.length && lines[i].trim().startsWith('|'); ++i) rows.push(cells(lines[i]));
      --i;
      blocks.push({ kind: 'table', head, rows });
    } else if (line.trim() === '') {
      endParagraph();
    } else {
      paragraph.push(line.trim());
    }
  }
  endParagraph();
  return blocks;
}

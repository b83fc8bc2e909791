// The "Indexes" field: a JSON array of arrays of column names.

export type IndexParse = { ok: true; value: string[][] } | { ok: false; error: string };

// Drops a comma that stands right before a closing bracket (outside string literals), so that
// [["a","b",],] reads like [["a","b"]].
function dropTrailingCommas(text: string): string {
  let out = '';
  let inString = false;
  let pendingComma = -1;
  let lastSignificant = '';
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      out += c;
      if (c === '\\' && i + 1 < text.length) out += text[++i];
      else if (c === '"') inString = false;
      continue;
    }
    if (c === ',') {
      // Only a comma that follows a value can be a trailing one; "[," and ",," stay invalid.
      pendingComma = lastSignificant === '[' || lastSignificant === ',' ? -1 : out.length;
      lastSignificant = c;
      out += c;
      continue;
    }
    if (c === ']' && pendingComma >= 0) {
      out = out.slice(0, pendingComma) + out.slice(pendingComma + 1);
    }
    if (!/\s/.test(c)) {
      pendingComma = -1;
      lastSignificant = c;
    }
    if (c === '"') inString = true;
    out += c;
  }
  return out;
}

export function parseIndexes(text: string): IndexParse {
  if (text.trim() === '') return { ok: true, value: [] };
  let value: unknown;
  try {
    value = JSON.parse(dropTrailingCommas(text));
  } catch {
    return { ok: false, error: 'Not valid JSON: expected e.g. [["ticker", "timestamp_ms"]]' };
  }
  if (!Array.isArray(value)) return { ok: false, error: 'Expected an array of indexes' };
  for (const index of value) {
    if (!Array.isArray(index) || !index.every((column) => typeof column === 'string')) {
      return { ok: false, error: 'Each index must be an array of column names (strings)' };
    }
  }
  return { ok: true, value: value as string[][] };
}

// The normal form the field shows once the user leaves it.
export function formatIndexes(indexes: readonly (readonly string[])[] | null | undefined): string {
  const list = indexes ?? [];
  if (list.length === 0) return '[]';
  return '[' + list.map((index) => '[' + index.map((c) => JSON.stringify(c)).join(', ') + ']').join(', ') + ']';
}

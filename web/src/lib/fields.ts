// Input rules of the number and list fields of the fetcher editors.

export const kNumberMin = 1;
export const kNumberMax = 500_000_000_000;

// The value of a number field while typing: digits only, at most the maximum. A value below the
// minimum (0, or no digit at all, which gives null) stands until the field is left, so that the
// user can type freely and can restore a stored 0.
export function parseNumberInput(text: string): number | null {
  const digits = text.replace(/\D/g, '');
  if (digits === '') return null;
  return Math.min(Number(digits), kNumberMax);
}

// The value kept when the user leaves a number field that they edited: at least `min`.
export function commitNumber(value: number | null | undefined, min: number = kNumberMin): number {
  if (value === null || value === undefined || !Number.isFinite(value) || value < min) return min;
  return Math.min(Math.floor(value), kNumberMax);
}

// A comma-separated list: parts trimmed, empty parts dropped.
export function parseList(text: string): string[] {
  return text
    .split(',')
    .map((part) => part.trim())
    .filter((part) => part !== '');
}

export function formatList(list: readonly string[] | null | undefined): string {
  return (list ?? []).join(', ');
}

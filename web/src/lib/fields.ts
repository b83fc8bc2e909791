// Input rules of the number and list fields of the fetcher editors.

export const kNumberMin = 1;
export const kNumberMax = 500_000_000_000;

// The value of a number field while typing: digits only, clamped to the allowed range.
// Returns null while the field holds no digit at all.
export function parseNumberInput(text: string): number | null {
  const digits = text.replace(/\D/g, '');
  if (digits === '') return null;
  return Math.min(Math.max(Number(digits), kNumberMin), kNumberMax);
}

// The value kept when the user leaves a number field.
export function commitNumber(value: number | null | undefined): number {
  if (value === null || value === undefined || !Number.isFinite(value) || value < kNumberMin) return kNumberMin;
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

// The slice of a long list of fixed-height rows that a scrolled viewport needs to draw.

export interface RowWindow {
  start: number; // first row to draw
  end: number; // one past the last row to draw
  offset: number; // pixels from the top of the list to the first drawn row
}

export function visibleRows(
  scrollTop: number,
  viewportHeight: number,
  rowHeight: number,
  rowCount: number,
  overscan = 10,
): RowWindow {
  if (rowCount <= 0 || rowHeight <= 0) return { start: 0, end: 0, offset: 0 };
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight);
  const start = Math.min(rowCount, Math.max(0, first - overscan));
  const end = Math.min(rowCount, first + Math.ceil(Math.max(0, viewportHeight) / rowHeight) + overscan + 1);
  return { start, end, offset: start * rowHeight };
}

const kUnits = ['Bytes', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB'];

// A byte count in binary units: the largest unit not above the count, two decimals at most.
export function formatBytes(bytes: number): string {
  if (bytes === 0 || !Number.isFinite(bytes)) return '0 Bytes';
  const sign = bytes < 0 ? '-' : '';
  const abs = Math.abs(bytes);
  let unit = Math.floor(Math.log(abs) / Math.log(1024));
  unit = Math.max(0, Math.min(unit, kUnits.length - 1));
  // log() can land just below an exact power of 1024; correct by one step either way.
  if (unit + 1 < kUnits.length && abs >= 1024 ** (unit + 1)) unit++;
  if (unit > 0 && abs < 1024 ** unit) unit--;
  const value = Number.parseFloat((abs / 1024 ** unit).toFixed(2));
  return `${sign}${value} ${kUnits[unit]}`;
}

// A clock for countdowns, ticking once a second while something reads it.
let now = $state(Date.now());
let timer: ReturnType<typeof setInterval> | null = null;

export function currentTime(): number {
  timer ??= setInterval(() => (now = Date.now()), 1000);
  return now;
}

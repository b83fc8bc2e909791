// The part of Node that chart_data.test.ts uses to run its SQL in the sqlite3 shell (the project
// has no Node type declarations).
declare module 'node:child_process' {
  export function execFileSync(file: string, args: readonly string[], options: { input?: string; encoding: 'utf8' }): string;
  export function execFileSync(file: string, args: readonly string[]): unknown;
}

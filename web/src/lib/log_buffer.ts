// The log buffer: newest chunks at the end; past 1,000 chunks the oldest go until 800 remain,
// so a steady stream trims in batches instead of on every chunk.

export const kMaxChunks = 1000;
export const kKeptChunks = 800;

export interface LogChunk {
  id: number;
  html: string;
}

export function appendChunk(buffer: LogChunk[], chunk: LogChunk): LogChunk[] {
  buffer.push(chunk);
  if (buffer.length > kMaxChunks) buffer.splice(0, buffer.length - kKeptChunks);
  return buffer;
}

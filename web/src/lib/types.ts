// Shapes of the configuration and the runtime status as the service sends them.

export interface JSONProvider {
  id: string;
  apiKey: string;
  plan?: string;
  [key: string]: unknown;
}

export type Metadata = Record<string, unknown>;

export interface JSONFetcher {
  type: string;
  provider_id: string;
  indexes: string[][] | null;
  should_keep_updated: boolean;
  metadata: Metadata | null;
  enabled?: boolean;
  [key: string]: unknown;
}

export interface JSONConfig {
  version?: string;
  http_port?: number;
  log_level?: string;
  static_deliver_path?: string;
  documentation_website?: string;
  providers: JSONProvider[] | null;
  fetchers: JSONFetcher[] | null;
  [key: string]: unknown;
}

export interface RowInfo {
  fetcherSourceID: string;
  approxRows: number;
  columns: string[] | null;
  source: string;
}

export interface StatusInfo {
  fetcherSourceID: string;
  state: string;
  retryAt: number | null;
  lastError: string | null;
  progress: { done: number; total: number } | null;
  // Unix ms: when the last successful run started, when its data goes stale (fetchers kept
  // updated), and the newest bar stored (bars). Null when not known or not applicable.
  lastSuccessAt: number | null;
  freshUntil: number | null;
  newestBarAt: number | null;
}

export interface RuntimeStatus {
  databaseEngine?: 'sqlite' | 'postgresql';
  databaseLocation: string;
  totalDatabaseSize: number;
  // The write-ahead log beside the main file, where recent writes sit until a checkpoint.
  walFileSize?: number;
  rows: RowInfo[] | null;
  statuses: StatusInfo[] | null;
}

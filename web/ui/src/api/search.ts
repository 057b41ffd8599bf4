// Vault-wide search: the same endpoint in both apps, each over its own files
// (the operator's projects, the builder's workflows).
import { request } from './http';

/** [start, end) in the text's UTF-16 units, as String.slice counts. */
export type Highlight = [number, number];

export interface SearchResult {
  kind: string;
  title: string;
  title_highlights: Highlight[];
  label: string;
  snippet: string;
  highlights: Highlight[];
  /** Seconds since the epoch. */
  time: number;
  /** Where the result opens: project or workflow, and the file, thread, run or stage in it. */
  target: Record<string, string | number>;
  /** The client of its project, or the name of its workflow; empty when its record names none. */
  owner: string;
}

export interface SearchGroup {
  kind: string;
  heading: string;
  total: number;
  results: SearchResult[];
}

export interface SearchAnswer {
  query: string;
  groups: SearchGroup[];
}

export interface SearchStatus {
  state: 'idle' | 'building' | 'ready';
  documents: number;
}

/** Words to look for; a refusal (400, the text in words) for an empty or over-long query. */
export function searchVault(q: string, opts: { kind?: string; limit?: number; signal?: AbortSignal } = {}): Promise<SearchAnswer> {
  const params = new URLSearchParams({ q });
  if (opts.kind) params.set('kind', opts.kind);
  if (opts.limit) params.set('limit', String(opts.limit));
  return request<SearchAnswer>('GET', `/api/search?${params.toString()}`, { signal: opts.signal });
}

/** Asking starts the index's build, so that the first search is quick. */
export function searchStatus(signal?: AbortSignal): Promise<SearchStatus> {
  return request<SearchStatus>('GET', '/api/search/status', { signal });
}

/** Whether the text holds something to search for (a letter or a digit). */
export function searchable(q: string): boolean {
  return /[\p{L}\p{N}]/u.test(q);
}

// The ledger: what the runs cost and how long they took.
import { request } from '@nalto/ui';

/** Sums over runs. The sums count only the runs that reported figures. */
export interface UsageFigures {
  runs: number;
  runs_with_result: number;
  /** Runs without a result because they were stopped (by you, or by closing the app). */
  runs_stopped: number;
  /** Runs without a result for any other reason (a crash, the agent said nothing). */
  runs_failed: number;
  cost_usd: number;
  duration_ms: number;
  duration_api_ms: number;
  num_turns: number;
  input_tokens: number;
  output_tokens: number;
  cache_read_tokens: number;
  cache_write_tokens: number;
}

export interface StageUsage extends UsageFigures {
  stage_id: string;
  stage_name: string | null;
}

export interface ProjectUsage {
  stages: StageUsage[];
  totals: UsageFigures;
}

export interface UsageRow extends UsageFigures {
  /** "2026-12". */
  month: string;
  /** The workflow id; empty for a project pinned to none. */
  workflow: string;
  project: string;
  client: string;
}

export interface VaultUsage {
  rows: UsageRow[];
  totals: UsageFigures;
}

export function getProjectUsage(slug: string, signal?: AbortSignal): Promise<ProjectUsage> {
  return request('GET', `/api/projects/${encodeURIComponent(slug)}/usage`, { signal });
}

export function getVaultUsage(signal?: AbortSignal): Promise<VaultUsage> {
  return request('GET', '/api/usage', { signal });
}

/** Where the usage rows download as CSV. */
export const kUsageCsvUrl = '/api/usage.csv';

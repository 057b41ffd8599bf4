// The usage screen's state: the vault's rows as the service answered them,
// the grouping the user chose, and the rows summed by that grouping.
import { computed, signal } from '@preact/signals';
import { getVaultUsage, type UsageFigures, type UsageRow, type VaultUsage } from '../api/usage';

export type UsageGrouping = 'month' | 'workflow' | 'project';

export interface UsageGroup extends UsageFigures {
  /** The month, workflow id or project slug the group sums. */
  key: string;
  /** For a project: its client. */
  label: string;
}

export const kFigureKeys: (keyof UsageFigures)[] = [
  'runs',
  'runs_with_result',
  'runs_stopped',
  'runs_failed',
  'cost_usd',
  'duration_ms',
  'duration_api_ms',
  'num_turns',
  'input_tokens',
  'output_tokens',
  'cache_read_tokens',
  'cache_write_tokens',
];

export function emptyFigures(): UsageFigures {
  return Object.fromEntries(kFigureKeys.map((k) => [k, 0])) as unknown as UsageFigures;
}

/** The rows summed by `by`: months newest first, workflows and projects by name. */
export function groupRows(rows: readonly UsageRow[], by: UsageGrouping): UsageGroup[] {
  const groups = new Map<string, UsageGroup>();
  for (const row of rows) {
    const key = row[by];
    let g = groups.get(key);
    if (!g) {
      g = { ...emptyFigures(), key, label: by === 'project' ? row.client : '' };
      groups.set(key, g);
    }
    for (const k of kFigureKeys) g[k] += row[k];
  }
  const out = [...groups.values()];
  out.sort((a, b) => (by === 'month' ? b.key.localeCompare(a.key) : a.key.localeCompare(b.key)));
  return out;
}

export function createUsageStore() {
  const usage = signal<VaultUsage | null>(null);
  const error = signal<unknown>(null);
  const by = signal<UsageGrouping>('month');
  const groups = computed(() => (usage.value ? groupRows(usage.value.rows, by.value) : []));

  const load = async (signal?: AbortSignal) => {
    error.value = null;
    try {
      usage.value = await getVaultUsage(signal);
    } catch (e) {
      if ((e as Error)?.name !== 'AbortError') error.value = e;
    }
  };
  return { usage, error, by, groups, load };
}

export type UsageStore = ReturnType<typeof createUsageStore>;

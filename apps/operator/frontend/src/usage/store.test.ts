import { describe, expect, it } from 'vitest';
import type { UsageRow } from '../api/usage';
import { emptyFigures, groupRows } from './store';

function row(month: string, workflow: string, project: string, cost: number, stopped = 0): UsageRow {
  return { ...emptyFigures(), month, workflow, project, client: `Client ${project}`, runs: 1 + stopped, runs_with_result: 1, runs_stopped: stopped, cost_usd: cost };
}

describe('usage grouping', () => {
  const rows = [row('2026-11', 'intake', 'acme', 1), row('2026-12', 'intake', 'beta', 2, 1), row('2026-12', 'audit', 'acme', 4)];
  it.each([
    ['month', [['2026-12', 6, 3], ['2026-11', 1, 1]]],
    ['workflow', [['audit', 4, 1], ['intake', 3, 3]]],
    ['project', [['acme', 5, 2], ['beta', 2, 2]]],
  ] as const)('by %s', (by, expected) => {
    const groups = groupRows(rows, by);
    expect(groups.map((g) => [g.key, g.cost_usd, g.runs])).toEqual(expected);
  });
  it('names a project by its client and keeps runs without a result apart', () => {
    const [beta] = groupRows(rows, 'project').filter((g) => g.key === 'beta');
    expect(beta.label).toBe('Client beta');
    expect(beta.runs_stopped).toBe(1);
  });
});

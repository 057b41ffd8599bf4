import { describe, expect, it } from 'vitest';
import { parseEvent } from './events';

describe('parseEvent', () => {
  it.each([
    [
      'an approval',
      'stg::01-intake → stg::02-review · Ada · Intake done',
      { from: 'stg::01-intake', to: 'stg::02-review', actor: 'Ada', kind: 'approval', text: 'Intake done' },
    ],
    [
      'a gate override with its reason',
      'stg::02-review → stg::03-draft · Ada · OVERRIDE-GATE: client signed off · Review skipped',
      { to: 'stg::03-draft', kind: 'override', text: 'client signed off · Review skipped' },
    ],
    [
      'a revert',
      'stg::03-draft → stg::01-intake · Bo · REVERTED: wrong client name',
      { from: 'stg::03-draft', to: 'stg::01-intake', actor: 'Bo', kind: 'revert', text: 'wrong client name' },
    ],
    ['no previous phase', 'stg::01-intake · Ada · Started', { from: null, to: 'stg::01-intake', actor: 'Ada' }],
    [
      'a migration by the system',
      'stg::02-review → stg::02-review · system · migrated_to_central_workflow → intake@v1',
      { kind: 'system', text: 'migrated_to_central_workflow → intake@v1' },
    ],
    ['a hand-written line without separators', '', { from: null, to: '', actor: '', text: '' }],
  ])('%s', (_name, summary, expected) => {
    expect(parseEvent('2026-01-31T09:14:03Z', summary)).toMatchObject(expected);
  });
});

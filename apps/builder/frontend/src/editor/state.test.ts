import { describe, expect, it } from 'vitest';
import type { Stage, Workflow } from '../api';
import {
  describeFaultPath,
  draftKey,
  inputKeyProblem,
  kKeyRule,
  kWorkflowIdRule,
  localFaults,
  plainFault,
  standingFaults,
  workflowIdProblem,
  earlierOutputs,
  isDirty,
  keepDraft,
  moveItem,
  newInput,
  newStage,
  normalise,
  readStoredDraft,
  unknownPlaceholders,
} from './state';

function stage(name: string, patch: Partial<Stage> = {}): Stage {
  return { ...newStage(1), id: `stg::${name}`, name, ...patch };
}

function workflow(stages: Stage[]): Workflow {
  return {
    id: 'acme',
    name: 'Acme',
    description: '',
    schema_version: 1,
    capability_pack: 'documents',
    created: '2026-01-01T09:00:00',
    updated: '2026-01-02T10:00:00',
    stages,
  };
}

class MemoryStore {
  items = new Map<string, string>();
  getItem = (k: string) => this.items.get(k) ?? null;
  setItem = (k: string, v: string) => void this.items.set(k, v);
  removeItem = (k: string) => void this.items.delete(k);
}

describe('moveItem', () => {
  it.each([
    [0, 2, ['b', 'c', 'a']],
    [2, 0, ['c', 'a', 'b']],
    [1, 1, ['a', 'b', 'c']],
    [0, -1, ['a', 'b', 'c']],
    [2, 9, ['a', 'b', 'c']],
    [1, 2, ['a', 'c', 'b']],
  ])('from %i to %i', (from, to, expected) => {
    const items = ['a', 'b', 'c'];
    expect(moveItem(items, from, to)).toEqual(expected);
    expect(items).toEqual(['a', 'b', 'c']);
  });
});

describe('isDirty', () => {
  const saved = workflow([stage('Intake'), stage('Review', { gate: true })]);
  it.each<[string, (w: Workflow) => Workflow, boolean]>([
    ['an untouched copy', (w) => structuredClone(w), false],
    ['a different updated stamp only', (w) => ({ ...w, updated: '2030-01-01T00:00:00' }), false],
    ['an added input', (w) => ({
      ...w,
      stages: [{ ...w.stages[0], operator_inputs: [{ ...newInput([]), id: 'x', key: 'k', options: ['a'] }] }, w.stages[1]],
    }), true],
    ['a reordered stage list', (w) => ({ ...w, stages: moveItem(w.stages, 0, 1) }), true],
    ['a renamed stage', (w) => ({ ...w, stages: [{ ...w.stages[0], name: 'Kick-off' }, w.stages[1]] }), true],
    ['an edited prompt', (w) => ({ ...w, stages: [w.stages[0], { ...w.stages[1], prompt: 'Check it.' }] }), true],
    ['a new description', (w) => ({ ...w, description: 'x' }), true],
  ])('%s: %s', (_what, change, dirty) => {
    expect(isDirty(saved, change(saved))).toBe(dirty);
  });

  it('ignores options of non-select inputs once both sides are what the service keeps', () => {
    const input = { ...newInput([]), id: 'oi::1', key: 'k' };
    const a = workflow([stage('A', { operator_inputs: [input] })]);
    const b = workflow([stage('A', { operator_inputs: [{ ...input, options: ['left over'] }] })]);
    expect(isDirty(a, b)).toBe(false);
    expect(normalise(b).stages[0].operator_inputs[0].options).toEqual([]);
  });

  it('trims select options and drops blank lines', () => {
    const input = { ...newInput([]), type: 'select' as const, options: [' formal ', '', 'friendly', '  '] };
    expect(normalise(workflow([stage('A', { operator_inputs: [input] })])).stages[0].operator_inputs[0].options).toEqual(['formal', 'friendly']);
  });
});

describe('stored drafts', () => {
  const saved = workflow([stage('Intake')]);
  it('keeps a dirty draft and forgets it once it matches the saved workflow', () => {
    const store = new MemoryStore();
    const draft = { ...saved, stages: [...saved.stages, stage('Review')] };
    keepDraft(store, saved, draft);
    expect(readStoredDraft(store, 'acme')).toEqual({ base: saved.updated, draft });
    keepDraft(store, saved, structuredClone(saved));
    expect(readStoredDraft(store, 'acme')).toBeNull();
    expect(store.items.size).toBe(0);
  });

  it.each([
    ['not JSON', '{'],
    ['another workflow', JSON.stringify({ base: 'x', draft: { ...saved, id: 'other' } })],
    ['no stages', JSON.stringify({ base: 'x', draft: { ...saved, stages: null } })],
    ['no base', JSON.stringify({ draft: saved })],
  ])('ignores a stored value that is %s', (_what, raw) => {
    const store = new MemoryStore();
    store.setItem(draftKey('acme'), raw);
    expect(readStoredDraft(store, 'acme')).toBeNull();
  });
});

describe('earlierOutputs', () => {
  it('lists outputs of the stages before the given one, once each', () => {
    const stages = [
      stage('A', { artifact_outputs: ['a.md', 'shared.md'] }),
      stage('B', { artifact_outputs: ['shared.md', ' '] }),
      stage('C', { artifact_outputs: ['c.md'] }),
    ];
    expect(earlierOutputs(stages, 0)).toEqual([]);
    expect(earlierOutputs(stages, 2)).toEqual(['a.md', 'shared.md']);
  });
});

describe('unknownPlaceholders', () => {
  it('names keys the prompt uses that no input declares, once each', () => {
    const s = stage('A', {
      prompt: 'For {{inputs.client}} and {{ inputs.tone }}, not {{inputs.budget}} nor {{inputs.budget}} or {{input.x}}',
      operator_inputs: [{ ...newInput([]), key: 'client' }, { ...newInput([]), key: 'tone' }],
    });
    expect(unknownPlaceholders(s)).toEqual(['budget']);
  });
});

describe('newInput', () => {
  it('picks a key no other input has', () => {
    const first = newInput([]);
    const second = newInput([first, { ...first, key: 'input_2' }]);
    expect(second.key).toBe('input_3');
    expect(second.key).toMatch(/^[a-z][a-z0-9_]*$/);
  });
});

describe('describeFaultPath', () => {
  const wf = workflow([stage('Intake'), stage('  ')]);
  it.each([
    ['', 'The workflow'],
    ['name', 'Workflow: name'],
    ['capability_pack', 'Workflow: capability pack'],
    ['stages.0.prompt', 'Stage 1 (Intake): prompt'],
    ['stages.1.operator_inputs.0.key', 'Stage 2, input 1: key'],
    ['stages.0.artifact_outputs.2', 'Stage 1 (Intake): artifact outputs'],
    ['stages.7', 'Stage 8'],
    ['odd.path', 'Workflow: odd.path'],
  ])('%j reads %j', (field, words) => {
    expect(describeFaultPath(field, wf)).toBe(words);
  });
});

describe('checks made while typing', () => {
  const input = (key: string, over: Partial<Stage['operator_inputs'][number]> = {}) => ({
    id: `oi::${key}`,
    key,
    label: 'Label',
    type: 'short_text' as const,
    required: false,
    options: [],
    ...over,
  });

  it.each<[string, string[], string | null]>([
    ['client_name', [], null],
    ['a1_b2', [], null],
    ['', [], 'Enter a key: the prompt uses it as {{inputs.key}}.'],
    ['Client', [], kKeyRule],
    ['client name', [], kKeyRule],
    ['1st', [], kKeyRule],
    ['_x', [], kKeyRule],
    ['client-name', [], kKeyRule],
    ['tone', ['tone'], 'Another input of this stage already uses this key.'],
  ])('input key %j (other keys %j)', (key, others, problem) => {
    expect(inputKeyProblem(key, others)).toBe(problem);
  });

  it.each<[string, string | null]>([
    ['client-onboarding', null],
    ['', 'Enter an id: it names the workflow’s folder.'],
    ['Client', kWorkflowIdRule],
    ['9lives', kWorkflowIdRule],
    ['a_b', kWorkflowIdRule],
  ])('workflow id %j', (id, problem) => {
    expect(workflowIdProblem(id)).toBe(problem);
  });

  it('names each faulty field of a draft by the path the service uses', () => {
    const wf = workflow([
      stage('Intake', { operator_inputs: [input('tone'), input('tone'), input('Bad')] }),
      stage('  ', { operator_inputs: [input('choice', { type: 'select', options: [' '] }), input('note', { label: ' ' })] }),
    ]);
    expect(localFaults({ ...wf, name: '' })).toEqual({
      name: 'Give the workflow a name.',
      'stages.0.operator_inputs.1.key': 'Another input of this stage already uses this key.',
      'stages.0.operator_inputs.2.key': kKeyRule,
      'stages.1.name': 'Give the stage a name: it names the stage’s file.',
      'stages.1.operator_inputs.0.options': 'List the choices, one per line.',
    });
    expect(localFaults(workflow([stage('Intake', { operator_inputs: [input('tone')] })]))).toEqual({});
  });

  it('keeps a refusal only while its field holds the refused value, in plain words', () => {
    const refused = workflow([stage('Intake', { operator_inputs: [input('Client Name')] })]);
    const faults = {
      'stages.0.operator_inputs.0.key': "String should match pattern '^[a-z][a-z0-9_]*$'",
      'stages.0.goal': 'Too long',
    };
    expect(standingFaults(faults, refused, refused)).toEqual({
      'stages.0.operator_inputs.0.key': kKeyRule,
      'stages.0.goal': 'Too long',
    });
    const fixed = workflow([stage('Intake', { operator_inputs: [input('client_name')] })]);
    expect(standingFaults(faults, refused, fixed)).toEqual({ 'stages.0.goal': 'Too long' });
    expect(plainFault('id', "String should match pattern '^[a-z][a-z0-9-]*$'")).toBe(kWorkflowIdRule);
  });
});

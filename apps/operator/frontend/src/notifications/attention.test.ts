import { describe, expect, it } from 'vitest';
import type { ProjectAttention, StageAttention } from '../api/permissions';
import { attentionNews, seenRunsOf, type SeenRuns } from './attention';

const stage = (over: Partial<StageAttention>): StageAttention => ({
  stage_id: 'stg::01-intake',
  stage_name: 'Intake',
  gate: false,
  runs: 0,
  last: null,
  ended_at_ms: null,
  live: false,
  ...over,
});
const project = (stages: StageAttention[], waiting: ProjectAttention['waiting'] = []): ProjectAttention => ({
  slug: 'acme',
  client: 'Acme Ltd',
  stages,
  waiting,
});
const prompt = (id: string, here: boolean) => ({
  prompt_id: id,
  tool: 'Bash',
  tool_input: { command: 'ls' },
  reason: null,
  project: 'acme',
  stage_id: 'stg::01-intake',
  stage_name: 'Intake',
  here,
});
const since = 1_000;

describe('what the attention answer tells that the page did not know', () => {
  it.each<[string, SeenRuns | undefined, ProjectAttention, string[]]>([
    ['a new run of a stage', { 'stg::01-intake': 1 }, project([stage({ runs: 2, last: 'finished', ended_at_ms: 5 })]), ['run:acme:stg::01-intake:2 finished']],
    ['nothing new', { 'stg::01-intake': 2 }, project([stage({ runs: 2, last: 'finished', ended_at_ms: 5 })]), []],
    ['a failed run', { 'stg::01-intake': 0 }, project([stage({ runs: 1, last: 'failed', ended_at_ms: 5 })]), ['run:acme:stg::01-intake:1 failed']],
    ['a stopped run is told as failed', {}, project([stage({ runs: 1, last: 'stopped', ended_at_ms: 5 })]), ['run:acme:stg::01-intake:1 failed']],
    ['two runs at once: the last one only', { 'stg::01-intake': 1 }, project([stage({ runs: 3, last: 'finished', ended_at_ms: 5 })]), ['run:acme:stg::01-intake:3 finished']],
    ['first look: a run ended since the page started', undefined, project([stage({ runs: 4, last: 'finished', ended_at_ms: since })]), ['run:acme:stg::01-intake:4 finished']],
    ['first look: a run ended before the page started', undefined, project([stage({ runs: 4, last: 'finished', ended_at_ms: since - 1 })]), []],
    ['first look: a stage never run', undefined, project([stage({})]), []],
    ['a run under way tells nothing until its end adds to the history', { 'stg::01-intake': 1 }, project([stage({ runs: 1, last: 'finished', ended_at_ms: 5, live: true })]), []],
    ['a prompt waiting in another operator', { 'stg::01-intake': 0 }, project([stage({ live: true })], [prompt('p1', false)]), ['prompt:p1 Bash']],
    ['a prompt of this service is its stream\'s', { 'stg::01-intake': 0 }, project([stage({ live: true })], [prompt('p1', true)]), []],
  ])('%s', (_, seen, now, expected) => {
    const told = attentionNews(seen, now, since).map((n) => (n.kind === 'run' ? `${n.key} ${n.outcome}` : `${n.key} ${n.tool}`));
    expect(told).toEqual(expected);
  });

  it('a gate stage is told as one, with the stage name from the workflow', () => {
    const [n] = attentionNews({}, project([stage({ stage_id: 'stg::03-review', stage_name: 'Review', gate: true, runs: 1, last: 'finished', ended_at_ms: 5 })]), since);
    expect(n).toMatchObject({ kind: 'run', gate: true, stageName: 'Review' });
  });

  it('what was seen becomes the runs per stage', () => {
    expect(seenRunsOf(project([stage({ runs: 2 }), stage({ stage_id: 'stg::02-draft', runs: 0 })]))).toEqual({ 'stg::01-intake': 2, 'stg::02-draft': 0 });
  });
});

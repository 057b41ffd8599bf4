import { describe, expect, it } from 'vitest';
import { compareVersions, wordDiff, type VersionRecord, type VersionStageRecord } from './compare';

const stage = (id: string, name: string, over: Partial<VersionStageRecord> = {}): VersionStageRecord => ({
  id,
  name,
  goal: `Goal of ${name}`,
  prompt: `Do ${name}.`,
  gate: false,
  operator_inputs: [],
  artifact_inputs: [],
  artifact_outputs: [],
  ...over,
});
const version = (...stages: VersionStageRecord[]): VersionRecord => ({ name: 'Intake', stages });

const summary = (before: VersionRecord, after: VersionRecord) =>
  compareVersions(before, after).map((c) =>
    c.kind === 'added'
      ? `+${c.after.name}@${c.position}`
      : c.kind === 'removed'
        ? `-${c.before.name}@${c.position}`
        : c.kind === 'changed'
          ? `~${c.after.name}@${c.position}:${c.fields.join('+')}`
          : `=${c.after.name}@${c.position}`,
  );

describe('compareVersions', () => {
  const intake = stage('stg::01-intake', 'Intake');
  const review = stage('stg::02-review', 'Review');
  const draft = stage('stg::03-draft', 'Draft');

  it.each<[string, VersionRecord, VersionRecord, string[]]>([
    ['the same stages', version(intake, review), version(intake, review), ['=Intake@1', '=Review@2']],
    ['a stage added at the end', version(intake), version(intake, review), ['=Intake@1', '+Review@2']],
    ['a stage removed in the middle, in its place', version(intake, review, draft), version(intake, { ...draft, id: 'stg::02-draft' }), ['=Intake@1', '-Review@2', '=Draft@2']],
    ['a reworded prompt and a gate', version(intake, review), version(intake, { ...review, prompt: 'Do it well.', gate: true }), ['=Intake@1', '~Review@2:prompt+gate']],
    // Renamed in place keeps its id; moved keeps its name: both read as the same stage, changed or not.
    ['a renamed stage', version(intake, review), version(intake, { ...review, name: 'QA review' }), ['=Intake@1', '~QA review@2:name']],
    ['swapped stages', version(intake, review), version({ ...review, id: 'stg::01-review' }, { ...intake, id: 'stg::02-intake' }), ['=Review@1', '=Intake@2']],
    ['inputs and files', version(intake), version({ ...intake, operator_inputs: [{ key: 'tone', label: 'Tone' }], artifact_outputs: ['x.md'] }), ['~Intake@1:inputs+files']],
  ])('%s', (_, before, after, expected) => {
    expect(summary(before, after)).toEqual(expected);
  });

  it('ignores the runtime ids of inputs', () => {
    const a = version({ ...intake, operator_inputs: [{ id: 'oi::1', key: 'tone', label: 'Tone' } as never] });
    const b = version({ ...intake, operator_inputs: [{ id: 'oi::2', key: 'tone', label: 'Tone' } as never] });
    expect(summary(a, b)).toEqual(['=Intake@1']);
  });
});

describe('wordDiff', () => {
  it('marks the words that changed and keeps the rest', () => {
    const parts = wordDiff('Review the intake carefully.', 'Review the whole intake.');
    expect(parts.filter((p) => p.kind === 'added').map((p) => p.text.trim())).toEqual(['whole']);
    expect(parts.filter((p) => p.kind === 'removed').map((p) => p.text.trim())).toEqual(['carefully']);
    expect(parts.filter((p) => p.kind !== 'added').map((p) => p.text).join('')).toBe('Review the intake carefully.');
    expect(parts.filter((p) => p.kind !== 'removed').map((p) => p.text).join('')).toBe('Review the whole intake.');
  });
});

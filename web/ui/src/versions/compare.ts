// Two published versions of a workflow side by side: which stages were
// added, removed or changed, and what changed in the words of a goal or a
// prompt. Plain functions over the version records both apps read.
import { diffWords } from 'diff';

/** A stage of a version as the viewer needs it; any other member is ignored. */
export interface VersionStageRecord {
  id: string;
  name: string;
  goal: string;
  prompt?: string;
  gate: boolean;
  operator_inputs: readonly { key?: string; label?: string }[] | readonly unknown[];
  artifact_inputs: readonly string[];
  artifact_outputs: readonly string[];
}

/** A version: the workflow record as the services answer it for `versions/{version}`. */
export interface VersionRecord {
  name: string;
  description?: string;
  /** When its content was last saved before it was published (ISO text). */
  updated?: string;
  stages: readonly VersionStageRecord[];
}

export type StageField = 'name' | 'goal' | 'prompt' | 'gate' | 'inputs' | 'files';

export const kStageFieldWords: Record<StageField, string> = {
  name: 'name',
  goal: 'goal',
  prompt: 'prompt',
  gate: 'quality gate',
  inputs: 'operator inputs',
  files: 'files read or written',
};

export type StageChange =
  | { kind: 'added'; after: VersionStageRecord; position: number }
  | { kind: 'removed'; before: VersionStageRecord; position: number }
  | { kind: 'changed'; before: VersionStageRecord; after: VersionStageRecord; position: number; fields: StageField[] }
  | { kind: 'same'; before: VersionStageRecord; after: VersionStageRecord; position: number };

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

function changedFields(a: VersionStageRecord, b: VersionStageRecord): StageField[] {
  const out: StageField[] = [];
  if (a.name !== b.name) out.push('name');
  if (a.goal !== b.goal) out.push('goal');
  if ((a.prompt ?? '') !== (b.prompt ?? '')) out.push('prompt');
  if (a.gate !== b.gate) out.push('gate');
  const inputs = (s: VersionStageRecord) =>
    (s.operator_inputs as readonly Record<string, unknown>[]).map(({ id: _id, ...rest }) => rest);
  if (!same(inputs(a), inputs(b))) out.push('inputs');
  if (!same(a.artifact_inputs, b.artifact_inputs) || !same(a.artifact_outputs, b.artifact_outputs)) out.push('files');
  return out;
}

/**
 * The stages of `after` against those of `before`, in `after`'s order with
 * removed stages at the place they had. A stage is the same stage in both
 * when its id is (the id follows its position and name), else when its
 * name is and neither has a partner yet: a stage that moved or was renamed
 * reads as changed, not as removed and added.
 */
export function compareVersions(before: VersionRecord, after: VersionRecord): StageChange[] {
  const partner = new Map<number, number>(); // index in after -> index in before
  const taken = new Set<number>();
  after.stages.forEach((s, i) => {
    const j = before.stages.findIndex((b, k) => !taken.has(k) && b.id === s.id);
    if (j >= 0) {
      partner.set(i, j);
      taken.add(j);
    }
  });
  after.stages.forEach((s, i) => {
    if (partner.has(i)) return;
    const j = before.stages.findIndex((b, k) => !taken.has(k) && b.name.trim() === s.name.trim());
    if (j >= 0) {
      partner.set(i, j);
      taken.add(j);
    }
  });
  const out: StageChange[] = [];
  const removedAt = (upTo: number) => {
    for (let k = 0; k < upTo; k++) {
      if (!taken.has(k) && !out.some((c) => c.kind === 'removed' && c.before === before.stages[k])) {
        out.push({ kind: 'removed', before: before.stages[k], position: k + 1 });
      }
    }
  };
  after.stages.forEach((s, i) => {
    const j = partner.get(i);
    if (j === undefined) {
      out.push({ kind: 'added', after: s, position: i + 1 });
      return;
    }
    removedAt(j);
    const fields = changedFields(before.stages[j], s);
    out.push(
      fields.length === 0
        ? { kind: 'same', before: before.stages[j], after: s, position: i + 1 }
        : { kind: 'changed', before: before.stages[j], after: s, position: i + 1, fields },
    );
  });
  removedAt(before.stages.length);
  return out;
}

export interface WordPart {
  kind: 'same' | 'added' | 'removed';
  text: string;
}

/** The words of `after` against those of `before`: unchanged, added and removed runs in reading order. */
export function wordDiff(before: string, after: string): WordPart[] {
  return diffWords(before, after).map((p) => ({ kind: p.added ? 'added' : p.removed ? 'removed' : 'same', text: p.value }));
}

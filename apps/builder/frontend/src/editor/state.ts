// The workflow editor's model: a draft Workflow edited in the page, compared
// with what the service last answered, kept in local storage until it is
// saved or discarded. Plain functions over plain records.
import type { OperatorInput, Stage, Workflow } from '../api';

let counter = 0;
/** A key for a stage or input the service has not named yet; the service ignores ids on save. */
function freshId(prefix: string): string {
  counter += 1;
  return `${prefix}new-${Date.now().toString(36)}-${counter}`;
}

export function newStage(position: number): Stage {
  return {
    id: freshId('stg::'),
    name: `Stage ${position}`,
    goal: '',
    prompt: '',
    operator_inputs: [],
    artifact_inputs: [],
    artifact_outputs: [],
    gate: false,
    capability_pack_override: null,
  };
}

export function newInput(existing: readonly OperatorInput[]): OperatorInput {
  const keys = new Set(existing.map((i) => i.key));
  let n = existing.length + 1;
  while (keys.has(`input_${n}`)) n += 1;
  return { id: freshId('oi::'), key: `input_${n}`, label: '', type: 'short_text', required: false, options: [] };
}

/** The list with the item at `from` moved to `to` (both clamped); the same list when nothing moves. */
export function moveItem<T>(items: readonly T[], from: number, to: number): T[] {
  const last = items.length - 1;
  const f = Math.max(0, Math.min(last, from));
  const t = Math.max(0, Math.min(last, to));
  if (f === t || items.length < 2) return items.slice();
  const out = items.slice();
  const [moved] = out.splice(f, 1);
  out.splice(t, 0, moved);
  return out;
}

export function replaceAt<T>(items: readonly T[], index: number, value: T): T[] {
  return items.map((v, i) => (i === index ? value : v));
}

export function removeAt<T>(items: readonly T[], index: number): T[] {
  return items.filter((_, i) => i !== index);
}

/**
 * What the service will store: options only for "select" inputs, so a draft
 * that differs from the saved workflow only in what a save drops is not dirty.
 */
export function normalise(wf: Workflow): Workflow {
  return {
    ...wf,
    stages: wf.stages.map((s) => ({
      ...s,
      operator_inputs: s.operator_inputs.map((i) => ({
        ...i,
        options: i.type === 'select' ? i.options.map((o) => o.trim()).filter(Boolean) : [],
      })),
    })),
  };
}

/** What a save keeps of a workflow, as comparable text (the save stamp aside). */
export function substanceOf(wf: Workflow): string {
  const { updated: _u, ...rest } = normalise(wf);
  return JSON.stringify(rest);
}

export function isDirty(saved: Workflow, draft: Workflow): boolean {
  return substanceOf(saved) !== substanceOf(draft);
}

/** Paths that stages before `index` write, in stage order, without repeats. */
export function earlierOutputs(stages: readonly Stage[], index: number): string[] {
  const seen = new Set<string>();
  for (const s of stages.slice(0, index)) for (const p of s.artifact_outputs) if (p.trim()) seen.add(p);
  return [...seen];
}

/** `{{inputs.key}}` keys used in a prompt that no operator input of the stage declares. */
export function unknownPlaceholders(stage: Stage): string[] {
  const keys = new Set(stage.operator_inputs.map((i) => i.key));
  const out: string[] = [];
  for (const m of stage.prompt.matchAll(/\{\{\s*inputs\.([A-Za-z0-9_-]*)\s*\}\}/g)) {
    if (!keys.has(m[1]) && !out.includes(m[1])) out.push(m[1]);
  }
  return out;
}

export interface DraftStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface StoredDraft {
  /** The `updated` of the saved workflow the draft was made from. */
  base: string;
  draft: Workflow;
}

export const draftKey = (id: string) => `nalto.builder.draft.${id}`;

export function readStoredDraft(store: DraftStore, id: string): StoredDraft | null {
  const raw = store.getItem(draftKey(id));
  if (!raw) return null;
  try {
    const v = JSON.parse(raw) as StoredDraft;
    if (!v || typeof v.base !== 'string' || !v.draft || v.draft.id !== id || !Array.isArray(v.draft.stages)) return null;
    return v;
  } catch {
    return null;
  }
}

/** Keeps the draft while it differs from the saved workflow and forgets it once it does not. */
export function keepDraft(store: DraftStore, saved: Workflow, draft: Workflow): void {
  try {
    if (isDirty(saved, draft)) store.setItem(draftKey(saved.id), JSON.stringify({ base: saved.updated, draft }));
    else store.removeItem(draftKey(saved.id));
  } catch {
    /* storage full or disabled: the page still holds the draft */
  }
}

export function forgetDraft(store: DraftStore, id: string): void {
  try {
    store.removeItem(draftKey(id));
  } catch {
    /* nothing to forget */
  }
}

const FIELD_WORDS: Record<string, string> = {
  name: 'name',
  description: 'description',
  capability_pack: 'capability pack',
  goal: 'goal',
  prompt: 'prompt',
  gate: 'gate',
  capability_pack_override: 'capability pack',
  artifact_inputs: 'artifact inputs',
  artifact_outputs: 'artifact outputs',
  key: 'key',
  label: 'label',
  type: 'type',
  required: 'required',
  options: 'options',
};

/** A 422 fault's field path in the words of the screen: "stages.0.operator_inputs.1.key" -> "Stage 1 (Intake), input 2: key". */
export function describeFaultPath(field: string, wf: Workflow): string {
  if (field === '') return 'The workflow';
  const parts = field.split('.');
  const words: string[] = [];
  let i = 0;
  if (parts[0] === 'stages' && /^\d+$/.test(parts[1] ?? '')) {
    const n = Number(parts[1]);
    const name = wf.stages[n]?.name.trim();
    words.push(`Stage ${n + 1}${name ? ` (${name})` : ''}`);
    i = 2;
    if (parts[2] === 'operator_inputs' && /^\d+$/.test(parts[3] ?? '')) {
      words.push(`input ${Number(parts[3]) + 1}`);
      i = 4;
    }
  } else {
    words.push('Workflow');
  }
  const rest = parts.slice(i).filter((p) => !/^\d+$/.test(p));
  const last = rest.length ? FIELD_WORDS[rest[rest.length - 1]] ?? rest.join('.') : '';
  return last ? `${words.join(', ')}: ${last}` : words.join(', ');
}

// ---- checks made while typing ----
// The rules the page can tell on its own, in the words the user reads next
// to the field. Keyed like the service's faults ("stages.0.operator_inputs.1.key").

export const kKeyRule = 'Keys use lower-case letters, digits and _, and start with a letter.';
export const kWorkflowIdRule = 'Ids use lower-case letters, digits and -, and start with a letter.';

/** What is wrong with an operator input's key, in words; null when it is fine. */
export function inputKeyProblem(key: string, otherKeys: readonly string[] = []): string | null {
  if (key === '') return 'Enter a key: the prompt uses it as {{inputs.key}}.';
  if (!/^[a-z][a-z0-9_]*$/.test(key)) return kKeyRule;
  if (otherKeys.includes(key)) return 'Another input of this stage already uses this key.';
  return null;
}

/** What is wrong with a new workflow's id, in words; null when it is fine. */
export function workflowIdProblem(id: string): string | null {
  if (id === '') return 'Enter an id: it names the workflow’s folder.';
  if (!/^[a-z][a-z0-9-]*$/.test(id)) return kWorkflowIdRule;
  return null;
}

/**
 * Every local fault of the draft, by field path: only what the service would
 * refuse. An empty label is not one (the operator sees the key in its place).
 */
export function localFaults(wf: Workflow): Record<string, string> {
  const out: Record<string, string> = {};
  if (wf.name.trim() === '') out.name = 'Give the workflow a name.';
  wf.stages.forEach((s, i) => {
    const at = `stages.${i}`;
    if (s.name.trim() === '') out[`${at}.name`] = 'Give the stage a name: it names the stage’s file.';
    s.operator_inputs.forEach((input, k) => {
      const earlier = s.operator_inputs.slice(0, k).map((o) => o.key);
      const keyProblem = inputKeyProblem(input.key, earlier);
      if (keyProblem) out[`${at}.operator_inputs.${k}.key`] = keyProblem;
      if (input.type === 'select' && !input.options.some((o) => o.trim() !== ''))
        out[`${at}.operator_inputs.${k}.options`] = 'List the choices, one per line.';
    });
  });
  return out;
}

/** The value at a fault's field path ("stages.0.operator_inputs.1.key") of a workflow; undefined when there is none. */
export function valueAt(wf: Workflow, field: string): unknown {
  let v: unknown = wf;
  for (const part of field === '' ? [] : field.split('.')) {
    if (v === null || typeof v !== 'object') return undefined;
    v = (v as Record<string, unknown>)[part];
  }
  return v;
}

/**
 * The service's faults that still stand: each only while its field holds
 * the value that was refused (a field the user changed since is judged by
 * the local checks alone, so its mark clears as soon as it is valid).
 */
export function standingFaults(faults: Record<string, string>, refused: Workflow, draft: Workflow): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [field, message] of Object.entries(faults)) {
    if (JSON.stringify(valueAt(refused, field)) === JSON.stringify(valueAt(draft, field))) out[field] = plainFault(field, message);
  }
  return out;
}

/** A service's fault message in the words of the screen: its pattern faults name the rule, not the expression. */
export function plainFault(field: string, message: string): string {
  if (!/pattern/i.test(message)) return message;
  if (/(^|\.)key$/.test(field)) return kKeyRule;
  if (field === 'id') return kWorkflowIdRule;
  return message;
}

/** The message for `field` or for anything below it ("stages.0" matches "stages.0.name"). */
export function faultFor(faults: Record<string, string>, field: string): string | undefined {
  if (field in faults) return faults[field];
  const prefix = field + '.';
  const key = Object.keys(faults).find((k) => k.startsWith(prefix));
  return key === undefined ? undefined : faults[key];
}

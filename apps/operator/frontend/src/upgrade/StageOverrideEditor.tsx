import { useState } from 'preact/hooks';
import { ApiError, Dialog, ErrorNotice, MarkdownEditor, Notice } from '@nalto/ui';
import { putOverride } from '../api/catalogue';
import type { Stage } from '../api/projects';
import type { StagePatch } from './overlay';

/** The stage fields a project can override here, in the order they are shown. */
export const kEditableFields = ['prompt', 'goal', 'operator_inputs', 'artifact_inputs', 'artifact_outputs'] as const;
export type EditableField = (typeof kEditableFields)[number];

export const kFieldTitle: Record<EditableField, string> = {
  prompt: 'Prompt',
  goal: 'Goal',
  operator_inputs: 'Inputs',
  artifact_inputs: 'Files it reads',
  artifact_outputs: 'Files it writes',
};

const kInputTypes = ['short_text', 'long_text', 'select', 'file_upload'] as const;

interface InputRow {
  key: string;
  label: string;
  type: string;
  required: boolean;
  options: string;
}

function toRows(value: unknown): InputRow[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((v): v is Record<string, unknown> => v !== null && typeof v === 'object')
    .map((v) => ({
      key: String(v.key ?? ''),
      label: String(v.label ?? v.key ?? ''),
      type: String(v.type ?? 'short_text'),
      required: v.required === true,
      options: Array.isArray(v.options) ? v.options.map(String).join(', ') : '',
    }));
}

function fromRows(rows: InputRow[]): Record<string, unknown>[] {
  return rows.map((r) => {
    const out: Record<string, unknown> = { key: r.key.trim(), label: r.label.trim() || r.key.trim(), type: r.type, required: r.required };
    if (r.type === 'select') out.options = r.options.split(',').map((o) => o.trim()).filter(Boolean);
    return out;
  });
}

const lines = (v: unknown) => (Array.isArray(v) ? v.map(String).join('\n') : '');
const toList = (text: string) => text.split('\n').map((l) => l.trim()).filter(Boolean);

interface Props {
  slug: string;
  stage: Stage;
  /** The override stored now (null when the stage has none). */
  patch: StagePatch | null;
  /** The pinned version's values, where known, to start from. */
  versionValues: Partial<Record<EditableField, unknown>>;
  onClose: () => void;
  onSaved: () => void;
}

/** Edits one stage's override: each field is either the version's or this project's own. */
export function StageOverrideEditor({ slug, stage, patch, versionValues, onClose, onSaved }: Props) {
  const start = (f: EditableField): unknown =>
    patch && f in patch ? patch[f] : f in versionValues ? versionValues[f] : f === 'prompt' ? '' : (stage as unknown as Record<string, unknown>)[f];
  const [on, setOn] = useState<Record<EditableField, boolean>>(
    () => Object.fromEntries(kEditableFields.map((f) => [f, !!patch && f in patch])) as Record<EditableField, boolean>,
  );
  const [prompt, setPrompt] = useState(() => String(start('prompt') ?? ''));
  const [goal, setGoal] = useState(() => String(start('goal') ?? ''));
  const [inputs, setInputs] = useState<InputRow[]>(() => toRows(start('operator_inputs')));
  const [reads, setReads] = useState(() => lines(start('artifact_inputs')));
  const [writes, setWrites] = useState(() => lines(start('artifact_outputs')));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);

  const save = async () => {
    // The service replaces the stage's whole entry: keep keys this form does not edit (a gate switch, say).
    const fields: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(patch ?? {})) if (!(kEditableFields as readonly string[]).includes(k)) fields[k] = v;
    if (on.prompt) fields.prompt = prompt;
    if (on.goal) fields.goal = goal;
    if (on.operator_inputs) fields.operator_inputs = fromRows(inputs);
    if (on.artifact_inputs) fields.artifact_inputs = toList(reads);
    if (on.artifact_outputs) fields.artifact_outputs = toList(writes);
    setBusy(true);
    setError(null);
    try {
      await putOverride(slug, stage.id, fields);
      onSaved();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const toggle = (f: EditableField) => (
    <label class="check">
      <input type="checkbox" checked={on[f]} onChange={(e) => setOn({ ...on, [f]: (e.currentTarget as HTMLInputElement).checked })} />
      Change the {kFieldTitle[f].toLowerCase()} for this project
    </label>
  );

  const setRow = (i: number, change: Partial<InputRow>) => setInputs(inputs.map((r, j) => (j === i ? { ...r, ...change } : r)));
  const nothing = !kEditableFields.some((f) => on[f]) && Object.keys(patch ?? {}).every((k) => (kEditableFields as readonly string[]).includes(k));

  return (
    <Dialog
      title={`Override “${stage.name}” for this project`}
      open
      wide
      onClose={onClose}
      actions={
        <>
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="button" class="primary" disabled={busy || nothing} onClick={() => void save()}>
            {busy ? 'Saving…' : 'Save override'}
          </button>
        </>
      }
    >
      <p class="muted">
        The shared workflow stays as it is; only this project runs the stage with the values you change here.
      </p>
      {toggle('prompt')}
      {on.prompt && <MarkdownEditor label="Prompt for this project" value={prompt} onChange={setPrompt} inputs={stage.operator_inputs} />}
      {toggle('goal')}
      {on.goal && (
        <label class="field">
          <span class="field-label">Goal for this project</span>
          <textarea rows={2} value={goal} onInput={(e) => setGoal((e.currentTarget as HTMLTextAreaElement).value)} />
        </label>
      )}
      {toggle('operator_inputs')}
      {on.operator_inputs && (
        <fieldset class="stack">
          <legend>Inputs for this project</legend>
          {inputs.map((r, i) => (
            <div key={i} class="row">
              <input
                aria-label={`Key of input ${i + 1}`}
                placeholder="key"
                value={r.key}
                class="input-key"
                onInput={(e) => setRow(i, { key: (e.currentTarget as HTMLInputElement).value })}
              />
              <input
                aria-label={`Label of input ${i + 1}`}
                placeholder="Label"
                value={r.label}
                class="input-label"
                onInput={(e) => setRow(i, { label: (e.currentTarget as HTMLInputElement).value })}
              />
              <select
                aria-label={`Type of input ${i + 1}`}
                value={r.type}
                class="input-type"
                onChange={(e) => setRow(i, { type: (e.currentTarget as HTMLSelectElement).value })}
              >
                {kInputTypes.map((t) => (
                  <option key={t} value={t}>
                    {t.replace('_', ' ')}
                  </option>
                ))}
              </select>
              <label class="check">
                <input
                  type="checkbox"
                  checked={r.required}
                  onChange={(e) => setRow(i, { required: (e.currentTarget as HTMLInputElement).checked })}
                />
                Required
              </label>
              {r.type === 'select' && (
                <input
                  aria-label={`Choices of input ${i + 1}`}
                  placeholder="choice one, choice two"
                  value={r.options}
                  class="input-options"
                  onInput={(e) => setRow(i, { options: (e.currentTarget as HTMLInputElement).value })}
                />
              )}
              <button type="button" class="small danger" onClick={() => setInputs(inputs.filter((_, j) => j !== i))}>
                Remove input {i + 1}
              </button>
            </div>
          ))}
          <div>
            <button type="button" class="small" onClick={() => setInputs([...inputs, { key: '', label: '', type: 'short_text', required: false, options: '' }])}>
              Add an input
            </button>
          </div>
          <span class="hint muted">A key is lower case letters, digits and _ (it is used as {'{{inputs.key}}'} in the prompt).</span>
        </fieldset>
      )}
      {toggle('artifact_inputs')}
      {on.artifact_inputs && (
        <label class="field">
          <span class="field-label">Files it reads (one per line)</span>
          <textarea rows={3} value={reads} onInput={(e) => setReads((e.currentTarget as HTMLTextAreaElement).value)} />
        </label>
      )}
      {toggle('artifact_outputs')}
      {on.artifact_outputs && (
        <label class="field">
          <span class="field-label">Files it writes (one per line)</span>
          <textarea rows={3} value={writes} onInput={(e) => setWrites((e.currentTarget as HTMLTextAreaElement).value)} />
        </label>
      )}
      {error instanceof ApiError && error.status === 409 ? (
        <Notice tone="error" title="The override was not saved">
          <p>{error.message}</p>
          <p>
            Overrides belong to the version the project is pinned to. If the overrides file was written for another
            version (it says which above), upgrade the project to that version or remove the old overrides first.
          </p>
        </Notice>
      ) : (
        <ErrorNotice error={error} title="The override was not saved" />
      )}
    </Dialog>
  );
}

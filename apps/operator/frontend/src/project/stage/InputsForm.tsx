import { useEffect, useState } from 'preact/hooks';
import { ErrorNotice, Field, Notice, canPickFile, nativeApi } from '@nalto/ui';
import type { OperatorInput, Stage } from '../../api/projects';
import { saveStageInputs } from '../../api/stage';
import { inputLabel, inputProblem } from './rules';

interface Props {
  slug: string;
  stage: Stage;
  saved: Record<string, string>;
  /** Called with the values the service now holds. */
  onSaved: (values: Record<string, string>) => void;
  /** Told whether the form holds changes not saved yet (a run uses the saved values). */
  onDirty?: (dirty: boolean) => void;
  disabled?: boolean;
}

/** The values the person running the stage fills in, saved into the project's index. */
export function InputsForm({ slug, stage, saved, onSaved, onDirty, disabled }: Props) {
  const [values, setValues] = useState<Record<string, string>>(() => ({ ...saved }));
  const [problems, setProblems] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [done, setDone] = useState(false);
  const dirty = stage.operator_inputs.some((i) => (values[i.key] ?? '') !== (saved[i.key] ?? ''));
  useEffect(() => onDirty?.(dirty), [dirty]);

  const submit = async (e: Event) => {
    e.preventDefault();
    const found: Record<string, string> = {};
    for (const i of stage.operator_inputs) {
      const p = inputProblem(i, values[i.key] ?? '');
      if (p) found[i.key] = p;
    }
    setProblems(found);
    setDone(false);
    if (Object.keys(found).length > 0) return;
    const body: Record<string, string> = {};
    for (const i of stage.operator_inputs) body[i.key] = values[i.key] ?? '';
    setBusy(true);
    setError(null);
    try {
      await saveStageInputs(slug, stage.id, body);
      onSaved(body);
      setDone(true);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  const set = (key: string, v: string) => {
    setValues((old) => ({ ...old, [key]: v }));
    setDone(false);
  };

  return (
    <form class="stack" onSubmit={submit} aria-label="Stage inputs" noValidate>
      {stage.operator_inputs.map((i) => (
        <InputControl
          key={i.key}
          input={i}
          value={values[i.key] ?? ''}
          error={problems[i.key]}
          onInput={(v) => set(i.key, v)}
          disabled={disabled}
        />
      ))}
      <ErrorNotice error={error} title="The inputs were not saved" />
      {done && !dirty && <Notice tone="ok">Inputs saved.</Notice>}
      <div class="row">
        <button type="submit" disabled={busy || disabled}>
          {busy ? 'Saving…' : 'Save inputs'}
        </button>
        {dirty && <span class="muted">Unsaved changes</span>}
      </div>
    </form>
  );
}

function InputControl(p: {
  input: OperatorInput;
  value: string;
  error?: string;
  onInput: (v: string) => void;
  disabled?: boolean;
}) {
  const i = p.input;
  const label = i.required ? `${inputLabel(i)} (required)` : inputLabel(i);
  return (
    <Field label={label} error={p.error} hint={i.type === 'file_upload' ? 'A file on this computer.' : undefined}>
      {({ id, describedBy, invalid }) => {
        const common = {
          id,
          'aria-describedby': describedBy,
          'aria-invalid': invalid,
          'aria-required': i.required,
          disabled: p.disabled,
        };
        switch (i.type) {
          case 'long_text':
            return (
              <textarea
                {...common}
                rows={5}
                value={p.value}
                onInput={(e) => p.onInput((e.currentTarget as HTMLTextAreaElement).value)}
              />
            );
          case 'select':
            return (
              <select {...common} value={p.value} onChange={(e) => p.onInput((e.currentTarget as HTMLSelectElement).value)}>
                <option value="">Choose…</option>
                {i.options.map((o) => (
                  <option key={o} value={o}>
                    {o}
                  </option>
                ))}
              </select>
            );
          case 'file_upload':
            return (
              <div class="row nowrap">
                <input
                  {...common}
                  type="text"
                  class="mono"
                  placeholder="/path/to/file"
                  value={p.value}
                  onInput={(e) => p.onInput((e.currentTarget as HTMLInputElement).value)}
                />
                {canPickFile() && (
                  <button
                    type="button"
                    disabled={p.disabled}
                    aria-label={`Browse for ${inputLabel(i)}`}
                    onClick={async () => {
                      const picked = await nativeApi()?.pick_file?.();
                      if (picked) p.onInput(picked);
                    }}
                  >
                    Browse…
                  </button>
                )}
              </div>
            );
          default:
            return (
              <input
                {...common}
                type="text"
                value={p.value}
                onInput={(e) => p.onInput((e.currentTarget as HTMLInputElement).value)}
              />
            );
        }
      }}
    </Field>
  );
}

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ChangedOnDisk, ChangedOnDiskNotice, createReloader, ErrorNotice, Field, Notice, canPickFile, nativeApi } from '@nalto/ui';
import type { OperatorInput, Stage } from '../../api/projects';
import { getStageInputsTagged, saveStageInputsTagged } from '../../api/stage';
import { diskOutcome, inputDifferences, sameInputs, type InputValues } from './inputsOnDisk';
import { inputLabel, inputProblem } from './rules';

interface Props {
  slug: string;
  stage: Stage;
  /** The saved values as the project page last read them: they move when the index changes on disk. */
  onDisk: InputValues;
  /** Called with the values the service now holds (saved here, or taken from disk). */
  onSaved: (values: InputValues) => void;
  /** Told whether the form holds changes not saved yet (a run uses the saved values). */
  onDirty?: (dirty: boolean) => void;
  disabled?: boolean;
}

interface Theirs {
  values: InputValues;
  etag: string | null;
  /** Found by a refused save rather than by following the folder. */
  refusedSave: boolean;
}

/** The values the person running the stage fills in, saved into the project's index. */
export function InputsForm({ slug, stage, onDisk, onSaved, onDirty, disabled }: Props) {
  const inputs = stage.operator_inputs;
  // The values the form started from (or last saved, or took from disk), and their validator.
  const [base, setBase] = useState<InputValues>(() => ({ ...onDisk }));
  const tag = useRef<string | null>(null);
  const [values, setValues] = useState<InputValues>(() => ({ ...onDisk }));
  const [problems, setProblems] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [done, setDone] = useState(false);
  const [theirs, setTheirs] = useState<Theirs | null>(null);
  const dirty = !sameInputs(inputs, values, base);
  useEffect(() => onDirty?.(dirty), [dirty]);

  // Read by the disk check, which outlives the render that made it.
  const now = useRef({ base, values, onDisk, onSaved });
  now.current = { base, values, onDisk, onSaved };
  const savingNow = useRef(false);

  const takeFromDisk = (disk: InputValues, etag: string | null) => {
    tag.current = etag;
    setBase({ ...disk });
    setValues({ ...disk });
    setTheirs(null);
    setProblems({});
    setDone(false);
    now.current.onSaved({ ...disk });
  };

  // The inputs changed on disk (another program, another machine, a save
  // of this form): unchanged here, the form takes them; under unsaved
  // typing it keeps what was typed and lets the user choose.
  const checkDisk = useMemo(
    () =>
      createReloader(async () => {
        if (savingNow.current) return;
        const { body: disk, etag } = await getStageInputsTagged(slug, stage.id);
        if (savingNow.current) return;
        const { base: from, values: edited } = now.current;
        switch (diskOutcome(inputs, from, edited, disk)) {
          case 'same':
            tag.current = etag;
            setTheirs((t) => (t?.refusedSave ? t : null));
            return;
          case 'take':
            takeFromDisk(disk, etag);
            return;
          case 'ask':
            // Already shown (a refused save found it first): as it is.
            setTheirs((t) => (t && t.etag === etag ? t : { values: disk, etag, refusedSave: false }));
        }
      }),
    [slug, stage.id],
  );
  // The validator of the values the form starts from.
  useEffect(() => checkDisk(), [checkDisk]);
  // The project was read again: other saved inputs for this stage.
  const onDiskText = JSON.stringify(inputs.map((i) => onDisk[i.key] ?? ''));
  useEffect(() => {
    if (!sameInputs(inputs, onDisk, now.current.base)) checkDisk();
  }, [onDiskText]);

  const save = async () => {
    const found: Record<string, string> = {};
    for (const i of inputs) {
      const p = inputProblem(i, values[i.key] ?? '');
      if (p) found[i.key] = p;
    }
    setProblems(found);
    setDone(false);
    if (Object.keys(found).length > 0) return;
    const body: InputValues = {};
    for (const i of inputs) body[i.key] = values[i.key] ?? '';
    savingNow.current = true;
    setBusy(true);
    setError(null);
    try {
      const etag = await saveStageInputsTagged(slug, stage.id, body, tag.current);
      tag.current = etag;
      setBase(body);
      setTheirs(null);
      now.current.onSaved(body);
      setDone(true);
    } catch (err) {
      if (err instanceof ChangedOnDisk) {
        // Saved elsewhere since the form read them: nothing was written; the user chooses.
        setTheirs({ values: (err.current as InputValues | null) ?? {}, etag: err.etag, refusedSave: true });
      } else {
        setError(err);
      }
      return;
    } finally {
      savingNow.current = false;
      setBusy(false);
    }
    // A change on disk may have come in while saving, and an answer without
    // a validator leaves the next save without one: read them again.
    if (tag.current === null || !sameInputs(inputs, now.current.onDisk, body)) checkDisk();
  };

  const submit = (e: Event) => {
    e.preventDefault();
    void save();
  };

  const loadTheirs = () => {
    if (theirs) takeFromDisk(theirs.values, theirs.etag);
  };

  const keepMine = () => {
    if (!theirs) return;
    // Saves over the values on disk knowingly: with their validator.
    tag.current = theirs.etag;
    setBase({ ...theirs.values });
    void save();
  };

  const set = (key: string, v: string) => {
    setValues((old) => ({ ...old, [key]: v }));
    setDone(false);
  };

  const differences = theirs ? inputDifferences(inputs, theirs.values, values) : [];

  return (
    <form class="stack" onSubmit={submit} aria-label="Stage inputs" noValidate>
      {inputs.map((i) => (
        <InputControl
          key={i.key}
          input={i}
          value={values[i.key] ?? ''}
          error={problems[i.key]}
          onInput={(v) => set(i.key, v)}
          disabled={disabled}
        />
      ))}
      {theirs && (
        <ChangedOnDiskNotice
          what="the inputs"
          refusedSave={theirs.refusedSave}
          reason={
            theirs.refusedSave
              ? 'Someone or something saved these inputs in the shared folder after you opened them, so your save was not written.'
              : 'These inputs were changed on disk while you were filling them in.'
          }
          theirs="the values on disk"
          busy={busy || disabled}
          onLoadTheirs={loadTheirs}
          onKeepMine={keepMine}
        >
          {differences.length > 0 && (
            <ul aria-label="Inputs that differ">
              {differences.map((d) => (
                <li key={d.key}>
                  {d.label}: on disk {shown(d.theirs)}, yours {shown(d.mine)}
                </li>
              ))}
            </ul>
          )}
        </ChangedOnDiskNotice>
      )}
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

/** A value as the notice quotes it. */
function shown(value: string): string {
  return value === '' ? 'empty' : `“${value}”`;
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

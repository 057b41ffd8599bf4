import { Field, MarkdownEditor, TextField } from '@nalto/ui';
import { useCallback, useMemo, useRef } from 'preact/hooks';
import { CAPABILITY_PACKS, type OperatorInput, type Stage, stageFileStem } from '../api';
import { OperatorInputsTable } from './OperatorInputsTable';
import { PathList } from './PathList';
import { unknownPlaceholders } from './state';

interface Props {
  stage: Stage;
  position: number;
  earlierOutputs: string[];
  workflowPack: string;
  /** Fields to change; merged into the latest draft of the stage, so quick edits never undo each other. */
  onChange: (patch: Partial<Stage>) => void;
  onRemove: () => void;
  /** The service's message for a field of this stage ("name", "operator_inputs.0.key"). */
  errorFor: (field: string) => string | undefined;
  /** The service's last field faults; the sub-forms redraw when they change. */
  faults?: unknown;
}

/** Everything about one stage: what it is called, what the agent is told, what it reads and writes. */
export function StageForm({ stage, position, earlierOutputs, workflowPack, onChange, onRemove, errorFor, faults }: Props) {
  // Callbacks that stay the same across renders, so the sub-forms that did
  // not change skip redrawing while the prompt takes keystrokes.
  const latest = useRef({ onChange, errorFor });
  latest.current = { onChange, errorFor };
  const set = useCallback((patch: Partial<Stage>) => latest.current.onChange(patch), []);
  const setPrompt = useCallback((prompt: string) => set({ prompt }), [set]);
  const setInputs = useCallback((operator_inputs: OperatorInput[]) => set({ operator_inputs }), [set]);
  const setArtifactInputs = useCallback((artifact_inputs: string[]) => set({ artifact_inputs }), [set]);
  const setArtifactOutputs = useCallback((artifact_outputs: string[]) => set({ artifact_outputs }), [set]);
  const inputErrorFor = useCallback((p: string) => latest.current.errorFor(`operator_inputs.${p}`), []);
  const earlierKey = earlierOutputs.join('\n');
  const earlier = useMemo(() => earlierOutputs, [earlierKey]);
  const inputKeys = stage.operator_inputs.map((i) => `${i.key}\u0000${i.label}`).join('\u0001');
  // A new array only when keys or labels change, so typing in the prompt does not reconfigure the editor.
  const editorInputs = useMemo(() => stage.operator_inputs.map((i) => ({ key: i.key, label: i.label })), [inputKeys]);
  const unknown = unknownPlaceholders(stage);
  const override = stage.capability_pack_override;
  const packOptions = [
    { value: '', label: `Same as the workflow (${workflowPack})` },
    ...CAPABILITY_PACKS,
    ...(override && !CAPABILITY_PACKS.some((p) => p.value === override) ? [{ value: override, label: override }] : []),
  ];
  const file = `stages/${stageFileStem(stage.name, position)}.md`;

  return (
    <section class="card stack stage-form" aria-label={`Stage ${position}: ${stage.name || 'Untitled'}`}>
      <div class="row">
        <h2 style={{ margin: 0 }}>
          Stage {position}: {stage.name.trim() || 'Untitled'}
        </h2>
        <span class="spacer" />
        <button type="button" class="small danger" onClick={onRemove}>
          Remove stage
        </button>
      </div>
      <div class="form-grid">
        <TextField
          label="Stage name"
          value={stage.name}
          onInput={(v) => set({ name: v })}
          error={errorFor('name')}
          hint={
            <>
              Saved as <span class="mono">{file}</span>; the file and the stage's id follow its name and position.
            </>
          }
        />
        <Field label="Capability pack" error={errorFor('capability_pack_override')} hint="What the agent may use in this stage.">
          {({ id, describedBy }) => (
            <select
              id={id}
              aria-describedby={describedBy}
              value={override ?? ''}
              onChange={(e) => {
                const v = (e.currentTarget as HTMLSelectElement).value;
                set({ capability_pack_override: v === '' ? null : v });
              }}
            >
              {packOptions.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </select>
          )}
        </Field>
      </div>
      <TextField label="Goal" value={stage.goal} onInput={(v) => set({ goal: v })} error={errorFor('goal')} hint="One sentence: what this stage achieves." />
      <label class="check">
        <input type="checkbox" checked={stage.gate} onChange={(e) => set({ gate: (e.currentTarget as HTMLInputElement).checked })} />
        Quality gate — approval needs a review file with a ready verdict
      </label>
      <div class="field">
        <span class="field-label" aria-hidden="true">
          Prompt
        </span>
        <MarkdownEditor
          label="Prompt"
          value={stage.prompt}
          onChange={setPrompt}
          inputs={editorInputs}
          placeholder="What the agent should do. Type {{ to insert an operator input."
        />
        {unknown.length > 0 ? (
          <div class="error" role="status" style={{ color: 'var(--danger)', fontSize: '12.5px' }}>
            Unknown {unknown.length === 1 ? 'placeholder' : 'placeholders'}: {unknown.map((k) => `{{inputs.${k}}}`).join(', ')} — no
            operator input of this stage has {unknown.length === 1 ? 'that key' : 'those keys'}.
          </div>
        ) : (
          <div class="hint">Markdown. {'{{inputs.key}}'} is replaced with the operator's value when the stage runs.</div>
        )}
        {errorFor('prompt') && (
          <div class="error" role="alert">
            {errorFor('prompt')}
          </div>
        )}
      </div>
      <OperatorInputsTable
        inputs={stage.operator_inputs}
        onChange={setInputs}
        errorFor={inputErrorFor}
        faults={faults}
      />
      <div class="form-grid" style={{ gridTemplateColumns: 'repeat(auto-fill, minmax(320px, 1fr))' }}>
        <PathList
          label="Artifact inputs"
          paths={stage.artifact_inputs}
          onChange={setArtifactInputs}
          suggestions={earlier}
          hint="Project files the stage reads; the first is handed to the agent."
          error={errorFor('artifact_inputs')}
        />
        <PathList
          label="Artifact outputs"
          paths={stage.artifact_outputs}
          onChange={setArtifactOutputs}
          hint="Project files the stage writes; the first is where the agent puts its result."
          error={errorFor('artifact_outputs')}
        />
      </div>
    </section>
  );
}

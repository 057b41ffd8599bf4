import { memo } from 'preact/compat';
import { INPUT_TYPES, type InputType, type OperatorInput } from '../api';
import { newInput, removeAt, replaceAt } from './state';

interface Props {
  inputs: OperatorInput[];
  onChange: (inputs: OperatorInput[]) => void;
  /** The service's message for a path below this stage's operator_inputs ("0.key"). */
  errorFor: (path: string) => string | undefined;
  /** Changes when the service's faults change, so the table redraws with them. */
  faults?: unknown;
}

/** The fields the operator fills in before the stage runs. */
export const OperatorInputsTable = memo(function OperatorInputsTable({ inputs, onChange, errorFor }: Props) {
  const set = (i: number, patch: Partial<OperatorInput>) => onChange(replaceAt(inputs, i, { ...inputs[i], ...patch }));
  return (
    <fieldset class="stack" style={{ gap: 'var(--space-2)', border: 'none', padding: 0, margin: 0 }}>
      <legend class="field-label">Operator inputs</legend>
      {inputs.length === 0 ? (
        <div class="muted">No inputs. Add one to ask the operator for a value the prompt uses as {'{{inputs.key}}'}.</div>
      ) : (
        <table class="list" aria-label="Operator inputs">
          <thead>
            <tr>
              <th scope="col">Key</th>
              <th scope="col">Label</th>
              <th scope="col">Type</th>
              <th scope="col">Required</th>
              <th scope="col">Options</th>
              <th scope="col">
                <span class="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {inputs.map((input, i) => {
              const n = i + 1;
              const keyError = errorFor(`${i}.key`);
              const labelError = errorFor(`${i}.label`);
              const optionsError = errorFor(`${i}.options`);
              return (
                <tr key={input.id}>
                  <td>
                    <input
                      type="text"
                      class="mono"
                      aria-label={`Input ${n} key`}
                      aria-invalid={!!keyError}
                      value={input.key}
                      onInput={(e) => set(i, { key: (e.currentTarget as HTMLInputElement).value })}
                    />
                    {keyError && <div class="error" role="alert" style={{ color: 'var(--danger)', fontSize: '12px' }}>{keyError}</div>}
                  </td>
                  <td>
                    <input
                      type="text"
                      aria-label={`Input ${n} label`}
                      aria-invalid={!!labelError}
                      placeholder={input.key}
                      title="Left empty, the operator sees the key."
                      value={input.label}
                      onInput={(e) => set(i, { label: (e.currentTarget as HTMLInputElement).value })}
                    />
                    {labelError && <div class="error" role="alert" style={{ color: 'var(--danger)', fontSize: '12px' }}>{labelError}</div>}
                  </td>
                  <td>
                    <select
                      aria-label={`Input ${n} type`}
                      value={input.type}
                      onChange={(e) => set(i, { type: (e.currentTarget as HTMLSelectElement).value as InputType })}
                    >
                      {INPUT_TYPES.map((t) => (
                        <option key={t.value} value={t.value}>
                          {t.label}
                        </option>
                      ))}
                    </select>
                  </td>
                  <td style={{ textAlign: 'center' }}>
                    <input
                      type="checkbox"
                      aria-label={`Input ${n} required`}
                      checked={input.required}
                      onChange={(e) => set(i, { required: (e.currentTarget as HTMLInputElement).checked })}
                    />
                  </td>
                  <td>
                    {input.type === 'select' ? (
                      <textarea
                        aria-label={`Input ${n} options, one per line`}
                        rows={Math.max(2, input.options.length + 1)}
                        style={{ minHeight: '0' }}
                        value={input.options.join('\n')}
                        onInput={(e) => set(i, { options: (e.currentTarget as HTMLTextAreaElement).value.split('\n') })}
                        onBlur={() => set(i, { options: input.options.map((o) => o.trim()).filter(Boolean) })}
                      />
                    ) : (
                      <span class="muted">—</span>
                    )}
                    {optionsError && <div class="error" role="alert" style={{ color: 'var(--danger)', fontSize: '12px' }}>{optionsError}</div>}
                  </td>
                  <td>
                    <button type="button" class="small" aria-label={`Remove input ${input.key || n}`} onClick={() => onChange(removeAt(inputs, i))}>
                      Remove
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      <div>
        <button type="button" onClick={() => onChange([...inputs, newInput(inputs)])}>
          Add input
        </button>
      </div>
    </fieldset>
  );
});

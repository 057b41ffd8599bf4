import type { ComponentChildren } from 'preact';
import { useId } from 'preact/hooks';

interface FieldProps {
  label: string;
  error?: string | null;
  hint?: ComponentChildren;
  /** Renders the control with the ids the label, hint and error need. */
  children: (ids: { id: string; describedBy: string | undefined; invalid: boolean }) => ComponentChildren;
}

/** A labelled control with its hint and the service's message for it. */
export function Field({ label, error, hint, children }: FieldProps) {
  const id = useId();
  const hintId = hint ? `${id}-hint` : undefined;
  const errorId = error ? `${id}-error` : undefined;
  const describedBy = [errorId, hintId].filter(Boolean).join(' ') || undefined;
  return (
    <div class="field">
      <label for={id}>{label}</label>
      {children({ id, describedBy, invalid: !!error })}
      {error && (
        <div class="error" id={errorId} role="alert">
          {error}
        </div>
      )}
      {hint && (
        <div class="hint" id={hintId}>
          {hint}
        </div>
      )}
    </div>
  );
}

interface TextFieldProps {
  label: string;
  value: string;
  onInput: (value: string) => void;
  error?: string | null;
  hint?: ComponentChildren;
  placeholder?: string;
  multiline?: boolean;
  rows?: number;
  required?: boolean;
  disabled?: boolean;
  maxLength?: number;
  autoFocus?: boolean;
  name?: string;
  onKeyDown?: (e: KeyboardEvent) => void;
}

export function TextField(p: TextFieldProps) {
  return (
    <Field label={p.label} error={p.error} hint={p.hint}>
      {({ id, describedBy, invalid }) =>
        p.multiline ? (
          <textarea
            id={id}
            name={p.name}
            value={p.value}
            rows={p.rows ?? 4}
            placeholder={p.placeholder}
            required={p.required}
            disabled={p.disabled}
            maxLength={p.maxLength}
            autoFocus={p.autoFocus}
            aria-invalid={invalid}
            aria-describedby={describedBy}
            onInput={(e) => p.onInput((e.currentTarget as HTMLTextAreaElement).value)}
            onKeyDown={p.onKeyDown}
          />
        ) : (
          <input
            id={id}
            name={p.name}
            type="text"
            value={p.value}
            placeholder={p.placeholder}
            required={p.required}
            disabled={p.disabled}
            maxLength={p.maxLength}
            autoFocus={p.autoFocus}
            aria-invalid={invalid}
            aria-describedby={describedBy}
            onInput={(e) => p.onInput((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={p.onKeyDown}
          />
        )
      }
    </Field>
  );
}

interface SelectFieldProps {
  label: string;
  value: string;
  options: { value: string; label: string }[];
  onChange: (value: string) => void;
  error?: string | null;
  hint?: ComponentChildren;
  disabled?: boolean;
}

export function SelectField(p: SelectFieldProps) {
  return (
    <Field label={p.label} error={p.error} hint={p.hint}>
      {({ id, describedBy, invalid }) => (
        <select
          id={id}
          value={p.value}
          disabled={p.disabled}
          aria-invalid={invalid}
          aria-describedby={describedBy}
          onChange={(e) => p.onChange((e.currentTarget as HTMLSelectElement).value)}
        >
          {p.options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      )}
    </Field>
  );
}

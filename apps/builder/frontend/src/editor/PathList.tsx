import { memo } from 'preact/compat';
import { useId, useState } from 'preact/hooks';

interface Props {
  label: string;
  paths: string[];
  onChange: (paths: string[]) => void;
  /** Offered while typing (earlier stages' outputs); any path may still be typed. */
  suggestions?: string[];
  hint: string;
  error?: string;
}

const NONE: string[] = [];

/** An editable list of project-relative paths. */
export const PathList = memo(function PathList({ label, paths, onChange, suggestions = NONE, hint, error }: Props) {
  const [text, setText] = useState('');
  const base = useId();
  const add = () => {
    const p = text.trim();
    if (!p || paths.includes(p)) return;
    onChange([...paths, p]);
    setText('');
  };
  const offered = suggestions.filter((s) => !paths.includes(s));
  return (
    <fieldset class="stack" style={{ gap: 'var(--space-2)', border: 'none', padding: 0, margin: 0 }}>
      <legend class="field-label">{label}</legend>
      {paths.length === 0 ? (
        <div class="muted">None.</div>
      ) : (
        <ul class="row" style={{ listStyle: 'none', padding: 0, margin: 0 }} aria-label={label}>
          {paths.map((p, i) => (
            <li key={p} class="badge accent mono" style={{ display: 'inline-flex', gap: '4px', alignItems: 'center' }}>
              {p}
              <button type="button" class="link small" aria-label={`Remove ${p} from ${label.toLowerCase()}`} onClick={() => onChange(paths.filter((_, j) => j !== i))}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      <div class="row" style={{ flexWrap: 'nowrap' }}>
        <input
          type="text"
          class="mono"
          aria-label={`Add to ${label.toLowerCase()}`}
          aria-describedby={`${base}-hint`}
          list={offered.length ? `${base}-list` : undefined}
          placeholder="drafts/proposal.md"
          value={text}
          onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              add();
            }
          }}
        />
        {offered.length > 0 && (
          <datalist id={`${base}-list`}>
            {offered.map((s) => (
              <option key={s} value={s} />
            ))}
          </datalist>
        )}
        <button type="button" onClick={add} disabled={!text.trim()}>
          Add
        </button>
      </div>
      {offered.length > 0 && (
        <div class="row" aria-label={`Outputs of earlier stages`}>
          <span class="muted">Earlier outputs:</span>
          {offered.map((s) => (
            <button key={s} type="button" class="small" aria-label={`Use ${s}`} onClick={() => onChange([...paths, s])}>
              {s}
            </button>
          ))}
        </div>
      )}
      <div class="hint muted" id={`${base}-hint`} style={{ fontSize: '12.5px' }}>
        {hint}
      </div>
      {error && (
        <div class="error" role="alert" style={{ color: 'var(--danger)', fontSize: '12.5px' }}>
          {error}
        </div>
      )}
    </fieldset>
  );
});

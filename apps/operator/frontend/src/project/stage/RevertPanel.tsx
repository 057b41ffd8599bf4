import { useState } from 'preact/hooks';
import { ErrorNotice, SelectField, TextField } from '@nalto/ui';
import { revertToStage, type Stage } from '../../api/projects';
import { counter, kRevertReasonMax, reasonProblem } from './rules';

interface Props {
  slug: string;
  /** The stages before the current one, oldest first. */
  earlier: Stage[];
  disabled: boolean;
  onMoved: (phase: string) => void;
}

/** Going back to an earlier stage, with the reason kept in the project's log. */
export function RevertPanel({ slug, earlier, disabled, onMoved }: Props) {
  const [target, setTarget] = useState(earlier[earlier.length - 1]?.id ?? '');
  const [reason, setReason] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  if (earlier.length === 0) return null;

  const submit = async (e: Event) => {
    e.preventDefault();
    const p = reasonProblem(reason, kRevertReasonMax);
    setProblem(p);
    if (p) return;
    setBusy(true);
    setError(null);
    try {
      const a = await revertToStage(slug, target, reason.trim());
      onMoved(a.reverted_to);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <details class="card revert">
      <summary>Go back to an earlier stage</summary>
      <form class="stack" onSubmit={submit} aria-label="Revert to an earlier stage" noValidate>
        <p class="muted">The project returns to that stage; files written by later stages stay in the folder.</p>
        <SelectField
          label="Stage to return to"
          value={target}
          options={earlier.map((s, i) => ({ value: s.id, label: `${i + 1}. ${s.name}` }))}
          onChange={setTarget}
        />
        <TextField
          label="Why go back"
          multiline
          rows={2}
          value={reason}
          onInput={setReason}
          error={problem}
          hint={<span aria-live="polite">{counter(reason, kRevertReasonMax)} characters</span>}
        />
        <ErrorNotice error={error} title="The project did not go back" />
        <div class="row">
          <button type="submit" disabled={busy || disabled}>
            {busy ? 'Going back…' : 'Revert to this stage'}
          </button>
        </div>
      </form>
    </details>
  );
}

import { useState } from 'preact/hooks';
import { ErrorNotice, TextField } from '@nalto/ui';
import { approveStage, GateBlockedError, overrideGate, type GateBlocked, type Stage } from '../../api/projects';
import { counter, kOverrideReasonMax, reasonProblem, summaryProblem } from './rules';

interface Props {
  slug: string;
  stage: Stage;
  disabled: boolean;
  /** After the project moved on (the answer's new phase). */
  onMoved: (phase: string) => void;
  /** "Run the stage again": the panel moves the user to the feedback box. */
  onRerun: () => void;
}

/** Approval with a summary; at a gate, the review's verdict and the way past it. */
export function ApprovePanel({ slug, stage, disabled, onMoved, onRerun }: Props) {
  const [summary, setSummary] = useState('');
  const [summaryError, setSummaryError] = useState<string | null>(null);
  const [blocked, setBlocked] = useState<GateBlocked | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [overriding, setOverriding] = useState(false);

  const approve = async (e: Event) => {
    e.preventDefault();
    const p = summaryProblem(summary);
    setSummaryError(p);
    if (p) return;
    setBusy(true);
    setError(null);
    setBlocked(null);
    try {
      const a = await approveStage(slug, summary.trim());
      onMoved(a.advanced_to);
    } catch (err) {
      if (err instanceof GateBlockedError) setBlocked(err.gate);
      else setError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="card stack" aria-labelledby="approve-title">
      <h3 id="approve-title">{stage.gate ? 'Approve this gate' : 'Approve this stage'}</h3>
      {stage.gate && !blocked && (
        <p class="muted">This stage is a quality gate: it passes when its review file gives a ready verdict.</p>
      )}
      <form class="stack" onSubmit={approve} aria-label="Approve stage" noValidate>
        <TextField
          label="Summary"
          multiline
          rows={2}
          value={summary}
          onInput={(v) => {
            setSummary(v);
            setSummaryError(null);
          }}
          error={summaryError}
          hint="One or two sentences for the project's event log."
          disabled={disabled}
        />
        <ErrorNotice error={error} title="The stage was not approved" />
        <div class="row">
          <button type="submit" class="primary" disabled={busy || disabled}>
            {busy ? 'Approving…' : 'Approve and continue'}
          </button>
          {disabled && <span class="muted">Wait for the run to finish.</span>}
        </div>
      </form>
      {blocked && (
        <GateBlockedView
          gate={blocked}
          onRerun={() => {
            setBlocked(null);
            onRerun();
          }}
          onOverride={() => setOverriding(true)}
        />
      )}
      {blocked && overriding && (
        <OverrideForm
          slug={slug}
          initialSummary={summary}
          onCancel={() => setOverriding(false)}
          onMoved={onMoved}
        />
      )}
    </section>
  );
}

function GateBlockedView({ gate, onRerun, onOverride }: { gate: GateBlocked; onRerun: () => void; onOverride: () => void }) {
  return (
    <div class="notice warn stack" role="alert" aria-label="Gate blocked">
      <div class="notice-title">The review does not let this stage through yet</div>
      <p>
        Verdict: <span class="badge warn">{gate.verdict}</span>
        {gate.token ? (
          <>
            {' '}
            — the review says <strong class="mono">{gate.token}</strong>
          </>
        ) : (
          ' — no verdict was found in the review file.'
        )}
      </p>
      {gate.reasoning_excerpt && (
        <blockquote class="excerpt" aria-label="From the review">
          {gate.reasoning_excerpt}
        </blockquote>
      )}
      <p>Run the review again (with feedback if needed), or override the gate with a reason that is kept in the project's log.</p>
      <div class="row">
        {gate.actions.includes('rerun') && (
          <button type="button" onClick={onRerun}>
            Run the stage again
          </button>
        )}
        {gate.actions.includes('override') && (
          <button type="button" class="danger" onClick={onOverride}>
            Override the gate…
          </button>
        )}
      </div>
    </div>
  );
}

function OverrideForm(p: { slug: string; initialSummary: string; onCancel: () => void; onMoved: (phase: string) => void }) {
  const [reason, setReason] = useState('');
  const [summary, setSummary] = useState(p.initialSummary);
  const [problems, setProblems] = useState<{ reason?: string | null; summary?: string | null }>({});
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    const found = { reason: reasonProblem(reason, kOverrideReasonMax), summary: summaryProblem(summary) };
    setProblems(found);
    if (found.reason || found.summary) return;
    setBusy(true);
    setError(null);
    try {
      const a = await overrideGate(p.slug, summary.trim(), reason.trim());
      p.onMoved(a.advanced_to);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="stack override" onSubmit={submit} aria-label="Override the gate" noValidate>
      <TextField
        label="Why override the gate"
        multiline
        rows={3}
        value={reason}
        onInput={setReason}
        error={problems.reason}
        autoFocus
        hint={<span aria-live="polite">{counter(reason, kOverrideReasonMax)} characters</span>}
      />
      <TextField label="Summary" multiline rows={2} value={summary} onInput={setSummary} error={problems.summary} />
      <ErrorNotice error={error} title="The gate was not overridden" />
      <div class="row">
        <button type="submit" class="danger solid" disabled={busy}>
          {busy ? 'Overriding…' : 'Override and continue'}
        </button>
        <button type="button" onClick={p.onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

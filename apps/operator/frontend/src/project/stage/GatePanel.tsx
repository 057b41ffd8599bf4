import { useState } from 'preact/hooks';
import { ErrorNotice, TextField, href } from '@nalto/ui';
import {
  approveStage,
  GateBlockedError,
  overrideGate,
  type GateBlocked,
  type GateVerdict,
  type Stage,
} from '../../api/projects';
import type { StageStore } from './store';
import { counter, kOverrideReasonMax, reasonProblem, summaryProblem } from './rules';

interface Props {
  slug: string;
  stage: Stage;
  /** Why approval would be refused now (a run in flight, the review's verdict…), or null. */
  blocker: string | null;
  /** Whether the run is streaming: the override waits for it too. */
  running: boolean;
  store: StageStore;
  /** Reads the verdict again (after the review file changed outside the app, say). */
  onRecheck: () => void;
  /** After the project moved on (the answer's new phase). */
  onMoved: (phase: string) => void;
  /** The override form is open (the action bar can open it). */
  overriding: boolean;
  setOverriding: (open: boolean) => void;
}

/** Whether the gate's verdict, as last read, keeps approval shut. */
export function verdictBlocks(stage: Stage, verdict: GateVerdict | null): boolean {
  return stage.gate && verdict !== null && (verdict.status === 'blocked' || verdict.status === 'no_review');
}

/** The verdict of an approval that the gate refused, as the verdict route states it. */
function verdictOfRefusal(gate: GateBlocked, reviewFile: string | null): GateVerdict {
  return {
    stage_id: gate.stage_id,
    gate: true,
    status: gate.token === null && gate.reasoning_excerpt === null ? 'no_review' : 'blocked',
    verdict: 'blocked',
    token: gate.token,
    reasoning_excerpt: gate.reasoning_excerpt,
    review_file: reviewFile,
  };
}

/** Approval with a summary; at a gate, the review's verdict before the click, and the way past it. */
export function ApprovePanel({ slug, stage, blocker, running, store, onRecheck, onMoved, overriding, setOverriding }: Props) {
  const [summary, setSummary] = useState('');
  const [summaryError, setSummaryError] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const verdict = store.verdict.value;
  const blocked = verdictBlocks(stage, verdict);

  const approve = async (e: Event) => {
    e.preventDefault();
    if (blocker) return;
    const p = summaryProblem(summary);
    setSummaryError(p);
    if (p) return;
    setBusy(true);
    setError(null);
    try {
      const a = await approveStage(slug, summary.trim());
      onMoved(a.advanced_to);
    } catch (err) {
      // The review changed since it was read: show what the approval saw.
      if (err instanceof GateBlockedError) store.verdict.value = verdictOfRefusal(err.gate, stage.artifact_outputs[0] ?? null);
      else setError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="card stack approve-panel" aria-labelledby="approve-title">
      <h3 id="approve-title" tabIndex={-1}>
        {stage.gate ? 'Approve this gate' : 'Approve this stage'}
      </h3>
      {stage.gate && (
        <VerdictView slug={slug} verdict={verdict} error={store.verdictError.value} running={running} onRecheck={onRecheck} />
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
          disabled={running}
        />
        <ErrorNotice error={error} title="The stage was not approved" />
        <div class="row">
          {blocked && (
            <button type="button" class="danger solid" disabled={running} onClick={() => setOverriding(true)}>
              Override the gate…
            </button>
          )}
          <button
            type="submit"
            class={blocked ? '' : 'primary'}
            disabled={busy || blocker !== null}
            aria-describedby={blocker ? 'approve-blocker' : undefined}
          >
            {busy ? 'Approving…' : 'Approve and continue'}
          </button>
          {blocker && (
            <span class="muted" id="approve-blocker">
              {blocker}
            </span>
          )}
        </div>
      </form>
      {stage.gate && overriding && (
        <OverrideForm slug={slug} initialSummary={summary} disabled={running} onCancel={() => setOverriding(false)} onMoved={onMoved} />
      )}
    </section>
  );
}

const kStatusWords: Record<GateVerdict['status'], string> = {
  ready: 'Ready',
  blocked: 'Blocked',
  no_review: 'No review yet',
  not_a_gate: 'Not a gate',
};

/** What approval would see in the review: ready, blocked or no review, with the phrase and the passage around it. */
function VerdictView(p: { slug: string; verdict: GateVerdict | null; error: unknown; running: boolean; onRecheck: () => void }) {
  const v = p.verdict;
  if (p.error) return <ErrorNotice error={p.error} title="The review could not be read" />;
  if (!v) return <p class="muted">Reading the review…</p>;
  const tone = v.status === 'ready' ? 'ok' : 'warn';
  const file = v.review_file ? (
    <a class="mono" href={href(['projects', p.slug, 'files', v.review_file])}>
      {v.review_file}
    </a>
  ) : (
    'the review file'
  );
  return (
    <section class={`notice ${tone} stack verdict`} aria-label="Review verdict">
      <div class="row">
        <span class="notice-title">
          Verdict: <span class={`badge ${tone}`}>{kStatusWords[v.status]}</span>
        </span>
        <span class="spacer" />
        <button type="button" class="small" disabled={p.running} onClick={p.onRecheck}>
          Read the review again
        </button>
      </div>
      {v.status === 'no_review' ? (
        <p>There is no review yet ({file} is not there). Run the stage to write it, or override the gate with a reason.</p>
      ) : v.status === 'ready' ? (
        <p>
          The review says <strong class="mono">{v.token}</strong>: approving moves the project on.
        </p>
      ) : v.token ? (
        <p>
          The review in {file} says <strong class="mono">{v.token}</strong>. Run the stage again (with feedback if
          needed), or override the gate with a reason that is kept in the project's log.
        </p>
      ) : (
        <p>
          No verdict was found in {file}. Run the stage again (with feedback if needed), or override the gate with a
          reason that is kept in the project's log.
        </p>
      )}
      {v.reasoning_excerpt && (
        <blockquote class="excerpt" aria-label="From the review">
          {v.reasoning_excerpt}
        </blockquote>
      )}
    </section>
  );
}

function OverrideForm(p: {
  slug: string;
  initialSummary: string;
  disabled: boolean;
  onCancel: () => void;
  onMoved: (phase: string) => void;
}) {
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
        <button type="submit" class="danger solid" disabled={busy || p.disabled}>
          {busy ? 'Overriding…' : 'Override and continue'}
        </button>
        <button type="button" onClick={p.onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

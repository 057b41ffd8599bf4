import { useEffect, useState } from 'preact/hooks';
import type { Stage } from '../../api/projects';
import { formatElapsed, type StageStore } from './store';

interface Props {
  stage: Stage;
  store: StageStore;
  /** Why Run is off (shown beside it), or null. */
  runBlocker: string | null;
  /** Why approval would be refused, or null. */
  approveBlocker: string | null;
  /** At a gate whose review is not ready: "Override the gate…" takes Approve's place. */
  overrideForward: boolean;
  onStop: () => void;
  onApprove: () => void;
  onOverride: () => void;
}

function Elapsed({ since }: { since: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [since]);
  return (
    <span class="mono" aria-label={`running for ${formatElapsed(now - since)}`}>
      {formatElapsed(now - since)}
    </span>
  );
}

/** The current stage's status and its actions, kept in view while the page scrolls. */
export function StageActionBar({ stage, store, runBlocker, approveBlocker, overrideForward, onStop, onApprove, onOverride }: Props) {
  const running = store.running.value;
  const since = store.runStartedAt.value;
  const verdict = store.verdict.value;
  const hasTurns = store.hasTurns.value;

  const showApproveWhy = approveBlocker !== null && !overrideForward && !running;
  let status: string;
  if (running) status = store.stopping.value ? 'Stopping the run…' : 'Running';
  else if (store.stopped.value) status = 'Run stopped';
  else if (runBlocker && !hasTurns) status = 'Not ready to run';
  else if (stage.gate && verdict?.status === 'ready') status = 'Review ready';
  else if (stage.gate && verdict?.status === 'blocked') status = 'Review blocked';
  else if (stage.gate && verdict?.status === 'no_review') status = 'No review yet';
  else if (hasTurns) status = 'Run finished';
  else status = 'Ready to run';

  return (
    <section class="stage-actions" aria-label="Stage actions">
      <div class="stage-actions-status" role="status">
        <strong>{stage.name}</strong>
        <span class={`badge ${running ? 'accent' : verdict?.status === 'ready' ? 'ok' : ''}`}>{status}</span>
        {running && since !== null && <Elapsed since={since} />}
      </div>
      <span class="spacer" />
      <div class="stage-actions-buttons">
        <button
          type="button"
          class={overrideForward || (hasTurns && !runBlocker) ? '' : 'primary'}
          disabled={running || runBlocker !== null}
          aria-describedby={runBlocker ? 'run-blocker' : undefined}
          onClick={() => store.actions.start?.()}
        >
          {running ? 'Running…' : hasTurns ? 'Run stage again' : 'Run stage'}
        </button>
        {running && (
          <button type="button" class="danger" disabled={store.stopping.value} onClick={onStop}>
            {store.stopping.value ? 'Stopping…' : 'Stop'}
          </button>
        )}
        {overrideForward ? (
          <button type="button" class="danger solid" disabled={running} onClick={onOverride}>
            Override the gate…
          </button>
        ) : (
          <button
            type="button"
            class={hasTurns && !running ? 'primary' : ''}
            disabled={approveBlocker !== null}
            aria-describedby={showApproveWhy ? 'approve-blocker-bar' : undefined}
            onClick={onApprove}
          >
            Approve…
          </button>
        )}
      </div>
      {(runBlocker || showApproveWhy) && (
        <div class="stage-actions-why muted">
          {runBlocker && <span id="run-blocker">Run: {runBlocker}</span>}
          {showApproveWhy && <span id="approve-blocker-bar">Approve: {approveBlocker}</span>}
        </div>
      )}
    </section>
  );
}

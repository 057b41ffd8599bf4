import { cleanup, render, screen, within } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import type { GateVerdict, Stage } from '../../api/projects';
import { ApprovePanel } from './GatePanel';
import { approveBlocker } from './rules';
import { StageActionBar } from './StageActionBar';
import { createStageStore } from './store';

const gate: Stage = {
  id: 'stg::02-review',
  name: 'Review',
  goal: '',
  operator_inputs: [],
  artifact_inputs: ['intake.md'],
  artifact_outputs: ['review.md'],
  gate: true,
};

const verdictOf = (status: GateVerdict['status'], token: string | null = null): GateVerdict => ({
  stage_id: gate.id,
  gate: true,
  status,
  verdict: status === 'ready' ? 'ready' : 'blocked',
  token,
  reasoning_excerpt: token ? `Verdict: ${token}` : null,
  review_file: 'review.md',
});

/** The approval panel and the action bar over one store holding `verdict`, as the stage page puts them. */
function renderGate(verdict: GateVerdict) {
  const store = createStageStore();
  store.verdict.value = verdict;
  store.hasTurns.value = true;
  store.prompt.value = { state: 'ready', preview: { stage_id: gate.id, rendered: 'x', original: 'x' } };
  const blocker = approveBlocker({ setupComplete: true, running: false, gate: true, verdict: verdict.status });
  const forward = verdict.status === 'blocked' || verdict.status === 'no_review';
  const noop = () => {};
  render(
    <>
      <StageActionBar
        stage={gate}
        store={store}
        runBlocker={null}
        approveBlocker={blocker}
        overrideForward={forward}
        onStop={noop}
        onApprove={noop}
        onOverride={noop}
      />
      <ApprovePanel
        slug="acme"
        stage={gate}
        blocker={blocker}
        running={false}
        store={store}
        onRecheck={noop}
        onMoved={noop}
        overriding={false}
        setOverriding={noop}
      />
    </>,
  );
}

afterEach(cleanup);

describe('the gate before the click', () => {
  it.each([
    ['no review', verdictOf('no_review'), 'No review yet'],
    ['a blocked review', verdictOf('blocked', 'BLOCKED'), 'BLOCKED'],
  ])('with %s, Override comes forward and Approve is off with its reason', (_name, verdict, shown) => {
    renderGate(verdict);
    expect(screen.getByRole('region', { name: 'Review verdict' }).textContent).toContain(shown);
    const approve = screen.getByRole('button', { name: 'Approve and continue' });
    expect(approve).toHaveProperty('disabled', true);
    expect(approve.className).not.toContain('primary');
    expect(document.getElementById(approve.getAttribute('aria-describedby')!)?.textContent).toBe(
      approveBlocker({ setupComplete: true, running: false, gate: true, verdict: verdict.status }),
    );
    const bar = screen.getByRole('region', { name: 'Stage actions' });
    expect(within(bar).getByRole('button', { name: 'Override the gate…' })).toBeTruthy();
    expect(within(bar).queryByRole('button', { name: 'Approve…' })).toBeNull();
    // One button runs the stage again: the bar's.
    expect(screen.getAllByRole('button', { name: /run .*again/i }).map((b) => b.textContent)).toEqual(['Run stage again']);
  });

  it('with a ready review, Approve is the primary action and nothing holds it', () => {
    renderGate(verdictOf('ready', 'READY TO HAND OFF'));
    expect(screen.getByRole('region', { name: 'Review verdict' }).textContent).toContain('READY TO HAND OFF');
    const approve = screen.getByRole('button', { name: 'Approve and continue' });
    expect(approve).toHaveProperty('disabled', false);
    expect(approve.className).toContain('primary');
    expect(screen.queryByRole('button', { name: 'Override the gate…' })).toBeNull();
    const bar = screen.getByRole('region', { name: 'Stage actions' });
    expect(within(bar).getByRole('button', { name: 'Approve…' })).toHaveProperty('disabled', false);
  });
});

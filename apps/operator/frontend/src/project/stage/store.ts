// The current stage's screen state, shared by the action bar, the prompt
// card, the conversation and the approval panel: whether a run streams and
// since when, whether the prompt can be prepared, the gate's verdict, and the
// feedback for the next run.
import { signal } from '@preact/signals';
import type { GateVerdict } from '../../api/projects';
import type { PromptPreview } from '../../api/stage';

export type PromptLoad = { state: 'loading' } | { state: 'ready'; preview: PromptPreview } | { state: 'failed'; reason: string };

export function createStageStore() {
  return {
    running: signal(false),
    /** When the page saw the run start (for an attached run: when it attached). */
    runStartedAt: signal<number | null>(null),
    stopping: signal(false),
    /** A stop was asked for and the run has not ended yet, or the last run ended by a stop. */
    stopped: signal(false),
    prompt: signal<PromptLoad>({ state: 'loading' }),
    verdict: signal<GateVerdict | null>(null),
    verdictError: signal<unknown>(null),
    feedback: signal(''),
    unsavedInputs: signal(false),
    /** Whether the stage has any run in its history or on screen. */
    hasTurns: signal(false),
    /** Set by the conversation, which owns the run streams. */
    actions: { start: null as (() => void) | null },
  };
}

export type StageStore = ReturnType<typeof createStageStore>;

/** "0:07", "12:30", "1:02:03": the elapsed time of a run. */
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const pad = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

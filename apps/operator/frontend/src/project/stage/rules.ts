// The stage panel's form rules, in the words the user reads.
import type { OperatorInput } from '../../api/projects';

export const kOverrideReasonMax = 600;
export const kRevertReasonMax = 400;

/** The required inputs without a value, by key: a run may start only when this is empty. */
export function missingInputs(inputs: readonly OperatorInput[], values: Record<string, string>): OperatorInput[] {
  return inputs.filter((i) => i.required && (values[i.key] ?? '').trim() === '');
}

/** The words an input is shown by: its label, or its key when the workflow left the label empty. */
export function inputLabel(input: OperatorInput): string {
  return input.label.trim() || input.key;
}

/** A select input's value must be one of its options (the service takes any text). */
export function inputProblem(input: OperatorInput, value: string): string | null {
  if (input.required && value.trim() === '') return `${inputLabel(input)} is required.`;
  if (input.type === 'select' && value !== '' && !input.options.includes(value)) return 'Choose one of the options.';
  return null;
}

/** Characters as the service counts them (code points, not UTF-16 units). */
export function charCount(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

/** A reason of 1 to `max` characters that is not only blanks; null when acceptable. */
export function reasonProblem(reason: string, max: number): string | null {
  if (reason.trim() === '') return 'Give a reason.';
  const n = charCount(reason);
  if (n > max) return `Shorten the reason to ${max} characters (now ${n}).`;
  return null;
}

export function summaryProblem(summary: string): string | null {
  return summary.trim() === '' ? 'Write a short summary of the stage.' : null;
}

/** "120 / 600" as the user types. */
export function counter(text: string, max: number): string {
  return `${charCount(text)} / ${max}`;
}

/** `{{inputs.key}}` as the service substitutes it (blanks allowed inside the braces). */
const kInputPlaceholderRe = /\{\{\s*inputs\.([a-z][a-z0-9_]*)\s*\}\}/g;

/**
 * The inputs whose placeholder the prompt about to be sent still holds
 * literally: the service leaves a placeholder as it stands when its value is
 * empty, so the agent would read `{{inputs.tone}}`. In the inputs' order.
 */
export function unfilledPlaceholders(rendered: string, inputs: readonly OperatorInput[]): OperatorInput[] {
  const keys = new Set<string>();
  for (const m of rendered.matchAll(kInputPlaceholderRe)) keys.add(m[1]);
  return inputs.filter((i) => keys.has(i.key));
}

/** What the page knows about the stage before a run, for the reasons a run cannot start. */
export interface RunFacts {
  setupComplete: boolean;
  running: boolean;
  /** Required inputs without a saved value. */
  missing: readonly OperatorInput[];
  /** The inputs form holds changes not saved yet. */
  unsavedInputs: boolean;
  /** The prompt: still being prepared, ready, or refused with the reason in words. */
  prompt: { state: 'loading' } | { state: 'ready' } | { state: 'failed'; reason: string };
}

/** Why the stage cannot run now, in the words shown beside the Run button; null when it can. */
export function runBlocker(f: RunFacts): string | null {
  if (f.running) return null; // the button says "Running…"; Stop is beside it
  if (!f.setupComplete) return 'Finish the setup first: the knowledge repository is needed to prepare the prompt.';
  if (f.missing.length > 0) return `Fill in and save ${f.missing.map((i) => inputLabel(i)).join(', ')} before running the stage.`;
  if (f.unsavedInputs) return 'Save the inputs first: the run uses the saved values.';
  if (f.prompt.state === 'failed') return `The prompt cannot be prepared: ${f.prompt.reason}`;
  if (f.prompt.state === 'loading') return 'Preparing the prompt…';
  return null;
}

export type VerdictState = 'ready' | 'blocked' | 'no_review' | 'not_a_gate' | 'unknown';

/** Why approval would be refused now, for a reason the page knows; null when the service would take it. */
export function approveBlocker(f: { setupComplete: boolean; running: boolean; gate: boolean; verdict: VerdictState }): string | null {
  if (f.running) return 'Wait for the run to finish.';
  if (!f.setupComplete) return 'Finish the setup first.';
  if (f.gate && f.verdict === 'blocked') return 'The review does not let this stage through: run it again, or override the gate.';
  if (f.gate && f.verdict === 'no_review') return 'There is no review yet: run the stage, or override the gate.';
  return null;
}

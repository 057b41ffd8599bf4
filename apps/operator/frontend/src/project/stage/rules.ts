// The stage panel's form rules, in the words the user reads.
import type { OperatorInput } from '../../api/projects';

export const kOverrideReasonMax = 600;
export const kRevertReasonMax = 400;

/** The required inputs without a value, by key: a run may start only when this is empty. */
export function missingInputs(inputs: readonly OperatorInput[], values: Record<string, string>): OperatorInput[] {
  return inputs.filter((i) => i.required && (values[i.key] ?? '').trim() === '');
}

/** A select input's value must be one of its options (the service takes any text). */
export function inputProblem(input: OperatorInput, value: string): string | null {
  if (input.required && value.trim() === '') return `${input.label} is required.`;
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

// The stage inputs live in the project's index, which other programs and
// machines edit too. The form compares three sets of values: those it
// started from (the base), those in its fields, and those now on disk.
import type { OperatorInput } from '../../api/projects';
import { inputLabel } from './rules';

export type InputValues = Record<string, string>;

/** Equal for every input the stage asks for (a missing value is an empty one). */
export function sameInputs(inputs: readonly OperatorInput[], a: InputValues, b: InputValues): boolean {
  return inputs.every((i) => (a[i.key] ?? '') === (b[i.key] ?? ''));
}

export type DiskOutcome =
  /** Disk holds what the form started from: only the validator is new. */
  | 'same'
  /** Nothing typed here would be lost: the form takes the values on disk. */
  | 'take'
  /** Unsaved typing here and other values on disk: the user chooses. */
  | 'ask';

export function diskOutcome(inputs: readonly OperatorInput[], base: InputValues, edited: InputValues, disk: InputValues): DiskOutcome {
  if (sameInputs(inputs, disk, base)) return 'same';
  if (sameInputs(inputs, edited, base) || sameInputs(inputs, edited, disk)) return 'take';
  return 'ask';
}

export interface InputDifference {
  key: string;
  label: string;
  theirs: string;
  mine: string;
}

/** The inputs whose value on disk differs from the one in the form, in the stage's order. */
export function inputDifferences(inputs: readonly OperatorInput[], theirs: InputValues, mine: InputValues): InputDifference[] {
  return inputs
    .filter((i) => (theirs[i.key] ?? '') !== (mine[i.key] ?? ''))
    .map((i) => ({ key: i.key, label: inputLabel(i), theirs: theirs[i.key] ?? '', mine: mine[i.key] ?? '' }));
}

import { describe, expect, it } from 'vitest';
import type { OperatorInput } from '../../api/projects';
import { diskOutcome, inputDifferences, sameInputs, type DiskOutcome, type InputValues } from './inputsOnDisk';

const input = (key: string, label = key.toUpperCase()): OperatorInput => ({
  id: `oi::01-brief::${key}`,
  key,
  label,
  type: 'short_text',
  required: false,
  options: [],
});
const inputs = [input('name'), input('scope')];

describe('stage inputs on disk', () => {
  it('compares only the stage’s inputs, a missing value as an empty one', () => {
    const cases: [InputValues, InputValues, boolean][] = [
      [{ name: 'a', scope: '' }, { name: 'a' }, true],
      [{ name: 'a', old_key: 'x' }, { name: 'a' }, true],
      [{ name: 'a' }, { name: 'b' }, false],
      [{ name: 'a', scope: 's' }, { name: 'a', scope: 's ' }, false],
      [{}, {}, true],
    ];
    for (const [a, b, same] of cases) expect(sameInputs(inputs, a, b), JSON.stringify([a, b])).toBe(same);
  });

  it('takes the disk quietly unless unsaved typing would be lost', () => {
    const base = { name: 'Acme', scope: 'site' };
    const cases: [string, InputValues, InputValues, DiskOutcome][] = [
      ['nothing changed anywhere', base, base, 'same'],
      ['typed here, disk as it was', { name: 'Acme Corp', scope: 'site' }, base, 'same'],
      ['nothing typed, disk changed', base, { name: 'Theirs', scope: 'site' }, 'take'],
      ['typed the same as the disk', { name: 'Theirs', scope: 'site' }, { name: 'Theirs', scope: 'site' }, 'take'],
      ['typed here, disk changed another input', { name: 'Acme Corp', scope: 'site' }, { name: 'Acme', scope: 'shop' }, 'ask'],
      ['typed here, disk changed the same input', { name: 'Mine', scope: 'site' }, { name: 'Theirs', scope: 'site' }, 'ask'],
      ['typed here, disk emptied', { name: 'Mine', scope: 'site' }, {}, 'ask'],
    ];
    for (const [what, edited, disk, outcome] of cases) expect(diskOutcome(inputs, base, edited, disk), what).toBe(outcome);
  });

  it('lists the inputs that differ by label, in the stage’s order', () => {
    expect(inputDifferences([input('name', 'Client name'), input('scope', ''), input('due')], { scope: 'shop', name: 'Theirs', due: 'May' }, { name: 'Mine', due: 'May' })).toEqual([
      { key: 'name', label: 'Client name', theirs: 'Theirs', mine: 'Mine' },
      { key: 'scope', label: 'scope', theirs: 'shop', mine: '' },
    ]);
  });
});

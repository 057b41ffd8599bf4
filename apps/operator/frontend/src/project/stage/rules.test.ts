import { describe, expect, it } from 'vitest';
import type { OperatorInput } from '../../api/projects';
import { charCount, counter, inputProblem, kOverrideReasonMax, kRevertReasonMax, missingInputs, reasonProblem } from './rules';

const input = (key: string, over: Partial<OperatorInput> = {}): OperatorInput => ({
  id: `oi::01-intake::${key}`,
  key,
  label: key.toUpperCase(),
  type: 'short_text',
  required: false,
  options: [],
  ...over,
});

describe('stage form rules', () => {
  it('names the required inputs that are empty or blank', () => {
    const inputs = [input('a', { required: true }), input('b', { required: true }), input('c'), input('d', { required: true })];
    expect(missingInputs(inputs, { a: 'x', b: '   ', c: '' }).map((i) => i.key)).toEqual(['b', 'd']);
  });

  it.each([
    [input('a', { required: true }), '', 'A is required.'],
    [input('a', { required: true }), 'x', null],
    [input('t', { type: 'select', options: ['formal', 'friendly'] }), 'casual', 'Choose one of the options.'],
    [input('t', { type: 'select', options: ['formal', 'friendly'] }), 'formal', null],
    [input('t', { type: 'select', options: ['formal'] }), '', null],
  ])('input %#: %j', (i, value, expected) => {
    expect(inputProblem(i, value)).toBe(expected);
  });

  it.each([
    ['', kOverrideReasonMax, 'Give a reason.'],
    ['  \n ', kOverrideReasonMax, 'Give a reason.'],
    ['a'.repeat(600), kOverrideReasonMax, null],
    ['a'.repeat(601), kOverrideReasonMax, 'Shorten the reason to 600 characters (now 601).'],
    ['a'.repeat(400), kRevertReasonMax, null],
    ['a'.repeat(401), kRevertReasonMax, 'Shorten the reason to 400 characters (now 401).'],
    // Characters beyond the basic plane count once, as the service counts them.
    ['😀'.repeat(400), kRevertReasonMax, null],
  ])('reason %#', (reason, max, expected) => {
    expect(reasonProblem(reason, max)).toBe(expected);
  });

  it('counts code points for the counter', () => {
    expect(charCount('h😀é')).toBe(3);
    expect(counter('h😀é', 600)).toBe('3 / 600');
  });
});

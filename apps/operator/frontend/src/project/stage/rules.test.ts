import { describe, expect, it } from 'vitest';
import type { OperatorInput } from '../../api/projects';
import {
  approveBlocker,
  charCount,
  counter,
  inputProblem,
  kOverrideReasonMax,
  kRevertReasonMax,
  missingInputs,
  reasonProblem,
  runBlocker,
  unfilledPlaceholders,
  type RunFacts,
} from './rules';
import { formatElapsed } from './store';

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
    [input('client_name', { required: true, label: ' ' }), '', 'client_name is required.'],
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

describe('what the page knows before a run or an approval', () => {
  it('names the inputs whose placeholder the prompt still holds, spaced or not', () => {
    const inputs = [input('client_name'), input('tone'), input('budget')];
    const rendered = 'For Acme, in a {{ inputs.tone }} voice; budget {{inputs.budget}}; {{inputs.unknown}}.';
    expect(unfilledPlaceholders(rendered, inputs).map((i) => i.key)).toEqual(['tone', 'budget']);
    expect(unfilledPlaceholders('Nothing left to fill.', inputs)).toEqual([]);
  });

  const ready: RunFacts = { setupComplete: true, running: false, missing: [], unsavedInputs: false, prompt: { state: 'ready' } };
  it.each<[string, Partial<RunFacts>, string | null]>([
    ['everything in place', {}, null],
    ['a run in flight (Stop is offered instead)', { running: true, setupComplete: false }, null],
    ['the setup unfinished', { setupComplete: false }, 'Finish the setup first: the knowledge repository is needed to prepare the prompt.'],
    ['a required input missing', { missing: [input('client_name', { label: 'Client name' })] }, 'Fill in and save Client name before running the stage.'],
    ['inputs changed but not saved', { unsavedInputs: true }, 'Save the inputs first: the run uses the saved values.'],
    ['the prompt refused', { prompt: { state: 'failed', reason: 'the knowledge repository was not found.' } }, 'The prompt cannot be prepared: the knowledge repository was not found.'],
    ['the prompt still loading', { prompt: { state: 'loading' } }, 'Preparing the prompt…'],
  ])('run: %s', (_name, over, expected) => {
    expect(runBlocker({ ...ready, ...over })).toBe(expected);
  });

  it.each<[string, Parameters<typeof approveBlocker>[0], string | null]>([
    ['a plain stage', { setupComplete: true, running: false, gate: false, verdict: 'not_a_gate' }, null],
    ['a ready gate', { setupComplete: true, running: false, gate: true, verdict: 'ready' }, null],
    ['a gate not read yet: the service decides', { setupComplete: true, running: false, gate: true, verdict: 'unknown' }, null],
    ['a run in flight', { setupComplete: true, running: true, gate: false, verdict: 'not_a_gate' }, 'Wait for the run to finish.'],
    ['the setup unfinished', { setupComplete: false, running: false, gate: false, verdict: 'not_a_gate' }, 'Finish the setup first.'],
    ['a blocked gate', { setupComplete: true, running: false, gate: true, verdict: 'blocked' }, 'The review does not let this stage through: run it again, or override the gate.'],
    ['a gate without review', { setupComplete: true, running: false, gate: true, verdict: 'no_review' }, 'There is no review yet: run the stage, or override the gate.'],
  ])('approve: %s', (_name, facts, expected) => {
    expect(approveBlocker(facts)).toBe(expected);
  });
});

it.each([
  [0, '0:00'],
  [7_400, '0:07'],
  [750_000, '12:30'],
  [3_723_000, '1:02:03'],
])('elapsed %d ms reads %s', (ms, text) => expect(formatElapsed(ms)).toBe(text));

import { describe, expect, it } from 'vitest';
import { completePlaceholder, findPlaceholders } from './placeholders';

const inputs = [
  { key: 'client_name', label: 'Client name' },
  { key: 'client_tone', label: 'Tone' },
  { key: 'deadline' },
];

describe('completePlaceholder', () => {
  it.each<[string, string, string[]]>([
    ['Write for {{', '', ['client_name', 'client_tone', 'deadline']],
    ['Write for {{inp', '', ['client_name', 'client_tone', 'deadline']],
    ['Write for {{inputs.', '', ['client_name', 'client_tone', 'deadline']],
    ['Write for {{ inputs.cl', '', ['client_name', 'client_tone']],
    ['Write for {{inputs.d', '', ['deadline']],
  ])('after %j offers %j', (before, after, keys) => {
    const c = completePlaceholder(before + after, before.length, inputs);
    expect(c?.options.map((o) => o.label)).toEqual(keys.map((k) => `{{inputs.${k}}}`));
    expect(c?.from).toBe(before.lastIndexOf('{{'));
  });

  it.each([
    ['plain text', 'Write for the client'],
    ['a single brace', 'Write for {'],
    ['a key nobody has', 'Write for {{inputs.zz'],
    ['a finished placeholder', 'Write for {{inputs.deadline}} '],
    ['another namespace', 'Write for {{outputs.'],
  ])('offers nothing in %s', (_what, text) => {
    expect(completePlaceholder(text, text.length, inputs)).toBeNull();
  });

  it('does not double the closing braces that already follow the cursor', () => {
    const text = 'See {{inputs.dea}}';
    const c = completePlaceholder(text, text.indexOf('}}'), inputs)!;
    expect(c.options[0].apply).toBe('{{inputs.deadline');
    expect(completePlaceholder('See {{inputs.dea', 16, inputs)!.options[0].apply).toBe('{{inputs.deadline}}');
  });
});

describe('findPlaceholders', () => {
  it('marks keys that no input declares', () => {
    const text = 'A {{inputs.client_name}}, B {{ inputs.budget }}, C {{inputs.deadline}}';
    const spans = findPlaceholders(text, inputs.map((i) => i.key));
    expect(spans.map((s) => [text.slice(s.from, s.to), s.known])).toEqual([
      ['{{inputs.client_name}}', true],
      ['{{ inputs.budget }}', false],
      ['{{inputs.deadline}}', true],
    ]);
  });
});

import { describe, expect, it } from 'vitest';
import { splitMarkdown } from './chunks';

describe('splitMarkdown', () => {
  it('leaves a short text whole', () => {
    expect(splitMarkdown('# Title\n\nText', 100)).toEqual(['# Title\n\nText']);
  });

  it('cuts at blank lines into pieces that join back to the text', () => {
    const text = Array.from({ length: 50 }, (_, i) => `## Part ${i}\n\nParagraph ${i} ${'x'.repeat(80)}\n`).join('\n');
    const pieces = splitMarkdown(text, 500);
    expect(pieces.length).toBeGreaterThan(5);
    expect(pieces.join('\n')).toBe(text);
    for (const p of pieces.slice(1)) expect(p.trimStart()).toMatch(/^(## Part|Paragraph)/);
  });

  it.each([
    ['a fenced code block', '```\ncode line\n\nmore code\n```'],
    ['a list with blank lines', '- item one\n\n- item two\n\n  continued'],
    ['a tilde fence holding a backtick fence', '~~~\n```\n\ninside\n~~~'],
  ])('never cuts inside %s', (_name, block) => {
    const filler = 'Filler paragraph text.\n\n'.repeat(10);
    const text = filler + block + '\n\nAfter.';
    for (const target of [10, 50, 200, 260, 300]) {
      const pieces = splitMarkdown(text, target);
      expect(pieces.join('\n')).toBe(text);
      expect(pieces.some((p) => p.includes(block))).toBe(true);
    }
  });
});

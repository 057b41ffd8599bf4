import { describe, expect, it } from 'vitest';
import { lineDiff } from './ToolInput';

const show = (before: string, after: string) => lineDiff(before, after).map((l) => `${l.sign}${l.text}`);

describe('the line diff of an edit', () => {
  it.each([
    { name: 'one line changed', before: 'a\nb\nc', after: 'a\nB\nc', diff: [' a', '-b', '+B', ' c'] },
    { name: 'lines added', before: 'a', after: 'a\nb', diff: [' a', '+b'] },
    { name: 'lines removed', before: 'a\nb\nc', after: 'c', diff: ['-a', '-b', ' c'] },
    { name: 'new text from nothing', before: '', after: 'x', diff: ['+x'] },
    { name: 'unchanged', before: 'same', after: 'same', diff: [' same'] },
  ])('$name', ({ before, after, diff }) => {
    expect(show(before, after)).toEqual(diff);
  });
});

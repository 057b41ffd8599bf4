import { describe, expect, it } from 'vitest';
import { foldUnchanged, sideBySide, type DiffRow } from './diff';

const show = (rows: DiffRow[]) =>
  rows.map((r) => `${r.kind}:${r.left ? `${r.left.no}.${r.left.text}` : '-'}|${r.right ? `${r.right.no}.${r.right.text}` : '-'}`);

describe('sideBySide', () => {
  it.each([
    ['equal texts', 'a\nb\n', 'a\nb\n', ['same:1.a|1.a', 'same:2.b|2.b']],
    ['one line replaced', 'a\nb\nc\n', 'a\nB\nc\n', ['same:1.a|1.a', 'changed:2.b|2.B', 'same:3.c|3.c']],
    ['line added', 'a\nc\n', 'a\nb\nc\n', ['same:1.a|1.a', 'added:-|2.b', 'same:2.c|3.c']],
    ['line removed', 'a\nb\nc\n', 'a\nc\n', ['same:1.a|1.a', 'removed:2.b|-', 'same:3.c|2.c']],
    ['two lines become one', 'a\nb\nc\n', 'X\nc\n', ['changed:1.a|1.X', 'removed:2.b|-', 'same:3.c|2.c']],
    ['one line becomes two', 'a\n', 'x\ny\n', ['changed:1.a|1.x', 'added:-|2.y']],
    ['from nothing', '', 'new\n', ['added:-|1.new']],
    ['no final line feed', 'a\nb', 'a\nc', ['same:1.a|1.a', 'changed:2.b|2.c']],
  ])('%s', (_name, before, after, expected) => {
    expect(show(sideBySide(before, after))).toEqual(expected);
  });
});

describe('foldUnchanged', () => {
  const lines = (n: number, prefix: string) => Array.from({ length: n }, (_, i) => `${prefix}${i + 1}`).join('\n') + '\n';

  it('keeps three lines of context around a change and folds the rest', () => {
    const before = lines(20, 'l');
    const after = before.replace('l10\n', 'changed\n');
    const folded = foldUnchanged(sideBySide(before, after));
    const kinds = folded.map((r) => (r.kind === 'fold' ? `fold ${r.count}` : r.kind));
    expect(kinds).toEqual(['fold 6', 'same', 'same', 'same', 'changed', 'same', 'same', 'same', 'fold 7']);
    const changed = folded.find((r) => r.kind === 'changed') as DiffRow;
    expect(changed.left?.no).toBe(10);
  });

  it('does not fold a run that is barely longer than its context', () => {
    const before = 'a\nb\nc\nd\ne\nf\ng\nh\n';
    const after = 'A\nb\nc\nd\ne\nf\ng\nH\n';
    const folded = foldUnchanged(sideBySide(before, after));
    expect(folded.some((r) => r.kind === 'fold')).toBe(false);
    expect(folded).toHaveLength(8);
  });
});

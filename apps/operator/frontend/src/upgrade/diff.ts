// Side-by-side presentation of a text change (a stage prompt between two
// versions): old lines on the left, new on the right, a removed block facing
// the block that replaced it, long unchanged runs folded.
import { diffLines } from 'diff';

export type RowKind = 'same' | 'removed' | 'added' | 'changed';

export interface Side {
  /** Line number in its text, from 1. */
  no: number;
  text: string;
}

export interface DiffRow {
  kind: RowKind;
  left: Side | null;
  right: Side | null;
}

export interface FoldRow {
  kind: 'fold';
  /** Unchanged lines hidden here. */
  count: number;
}

function splitLines(value: string): string[] {
  const lines = value.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  return lines;
}

export function sideBySide(oldText: string, newText: string): DiffRow[] {
  const rows: DiffRow[] = [];
  let l = 1;
  let r = 1;
  const parts = diffLines(oldText, newText);
  for (let i = 0; i < parts.length; i++) {
    const part = parts[i];
    const lines = splitLines(part.value);
    if (!part.added && !part.removed) {
      for (const text of lines) rows.push({ kind: 'same', left: { no: l++, text }, right: { no: r++, text } });
      continue;
    }
    if (part.removed) {
      // A removal followed by an addition is one change: pair the lines up.
      const next = parts[i + 1];
      const added = next?.added ? splitLines(next.value) : [];
      if (next?.added) i++;
      const n = Math.max(lines.length, added.length);
      for (let k = 0; k < n; k++) {
        const left = k < lines.length ? { no: l++, text: lines[k] } : null;
        const right = k < added.length ? { no: r++, text: added[k] } : null;
        rows.push({ kind: left && right ? 'changed' : left ? 'removed' : 'added', left, right });
      }
      continue;
    }
    for (const text of lines) rows.push({ kind: 'added', left: null, right: { no: r++, text } });
  }
  return rows;
}

/** Keeps `context` unchanged lines around each change and folds longer unchanged runs. */
export function foldUnchanged(rows: DiffRow[], context = 3): (DiffRow | FoldRow)[] {
  const out: (DiffRow | FoldRow)[] = [];
  let i = 0;
  while (i < rows.length) {
    if (rows[i].kind !== 'same') {
      out.push(rows[i++]);
      continue;
    }
    let j = i;
    while (j < rows.length && rows[j].kind === 'same') j++;
    const keepHead = i === 0 ? 0 : context;
    const keepTail = j === rows.length ? 0 : context;
    if (j - i > keepHead + keepTail + 1) {
      out.push(...rows.slice(i, i + keepHead));
      out.push({ kind: 'fold', count: j - i - keepHead - keepTail });
      out.push(...rows.slice(j - keepTail, j));
    } else {
      out.push(...rows.slice(i, j));
    }
    i = j;
  }
  return out;
}

import { useMemo } from 'preact/hooks';
import { foldUnchanged, sideBySide } from './diff';

interface Props {
  label: string;
  before: string;
  after: string;
  beforeTitle: string;
  afterTitle: string;
}

/** Two texts side by side, removed lines on the left, added on the right, unchanged runs folded. */
export function PromptDiff({ label, before, after, beforeTitle, afterTitle }: Props) {
  const rows = useMemo(() => foldUnchanged(sideBySide(before, after)), [before, after]);
  return (
    <table class="diff" aria-label={label}>
      <colgroup>
        <col class="no" />
        <col />
        <col class="no" />
        <col />
      </colgroup>
      <thead>
        <tr>
          <th colSpan={2} scope="colgroup">
            {beforeTitle}
          </th>
          <th colSpan={2} scope="colgroup">
            {afterTitle}
          </th>
        </tr>
      </thead>
      <tbody>
        {rows.map((r, i) =>
          r.kind === 'fold' ? (
            <tr key={i} class="fold">
              <td colSpan={4}>{r.count === 1 ? '1 unchanged line' : `${r.count} unchanged lines`}</td>
            </tr>
          ) : (
            <tr key={i}>
              <td class="no">{r.left?.no ?? ''}</td>
              <td class={r.kind === 'removed' || r.kind === 'changed' ? 'del' : undefined}>
                {r.left && (r.kind === 'removed' || r.kind === 'changed') && <span class="visually-hidden">Removed: </span>}
                {r.left?.text ?? ''}
              </td>
              <td class="no">{r.right?.no ?? ''}</td>
              <td class={r.kind === 'added' || r.kind === 'changed' ? 'ins' : undefined}>
                {r.right && (r.kind === 'added' || r.kind === 'changed') && <span class="visually-hidden">Added: </span>}
                {r.right?.text ?? ''}
              </td>
            </tr>
          ),
        )}
      </tbody>
    </table>
  );
}

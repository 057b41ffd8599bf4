// A sync tool's conflict copies of one project or workflow, shown beside the
// file each conflicts with, and resolved by keeping one of the two (the
// other goes to the vault's trash: a hidden ".deleted-…" file beside it).
import { useEffect, useState } from 'preact/hooks';
import { describeError, request } from '../api/http';
import { ErrorNotice, Notice } from '../components/Notice';
import { WordDiff } from '../versions/VersionViewer';

interface ConflictRow {
  path: string;
  original: string;
  original_exists: boolean;
}

interface ConflictSides extends ConflictRow {
  copy: string;
  original_text: string | null;
}

interface Props {
  /** "/api/projects/<slug>" or "/api/workflows/<id>", encoded. */
  base: string;
  /** Moves when the item's conflict copies may have changed on disk. */
  revision: number;
  /** After a resolution: the item's files changed. */
  onResolved?: () => void;
}

export function ConflictCopies({ base, revision, onResolved }: Props) {
  const [rows, setRows] = useState<ConflictRow[]>([]);
  const [open, setOpen] = useState<ConflictSides | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [done, setDone] = useState<string | null>(null);

  const load = async () => {
    try {
      setRows(await request<ConflictRow[]>('GET', `${base}/conflicts`));
    } catch {
      setRows([]); // nothing to show beats a second error on the page
    }
  };
  useEffect(() => {
    void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [base, revision]);

  const compare = async (row: ConflictRow) => {
    setError(null);
    setDone(null);
    try {
      setOpen(await request<ConflictSides>('GET', `${base}/conflict?path=${encodeURIComponent(row.path)}`));
    } catch (e) {
      setError(e);
    }
  };

  const keep = async (which: 'copy' | 'original') => {
    if (!open) return;
    setBusy(true);
    setError(null);
    try {
      await request('POST', `${base}/conflict/resolve`, { body: { path: open.path, keep: which } });
      setDone(
        which === 'copy'
          ? `${open.original} now holds the copy; the previous file is in the trash.`
          : `Kept ${open.original}; the copy is in the trash.`,
      );
      setOpen(null);
      await load();
      onResolved?.();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  if (rows.length === 0 && !done) return null;
  return (
    <section class="stack conflict-copies" aria-label="Conflicting copies">
      {done && <Notice tone="ok">{done}</Notice>}
      {rows.length > 0 && (
        <Notice tone="warn" title="A sync tool kept two versions of some files">
          <p>
            Compare each pair and keep one. The other goes to the trash (a hidden <span class="mono">.deleted-…</span> file
            beside it), so nothing is lost.
          </p>
          <ul>
            {rows.map((r) => (
              <li key={r.path}>
                <span class="mono">{r.path}</span> conflicts with <span class="mono">{r.original}</span>
                {!r.original_exists && ' (which is gone)'}{' '}
                <button type="button" class="small" onClick={() => void compare(r)} aria-label={`Compare ${r.path} with ${r.original}`}>
                  Compare
                </button>
              </li>
            ))}
          </ul>
        </Notice>
      )}
      {open && (
        <div class="card stack" role="region" aria-label={`${open.path} beside ${open.original}`}>
          <div class="conflict-sides">
            <div>
              <h4>This copy</h4>
              <p class="mono muted">{open.path}</p>
              <pre class="conflict-text">{open.copy}</pre>
            </div>
            <div>
              <h4>The other: the file itself</h4>
              <p class="mono muted">{open.original}</p>
              <pre class="conflict-text">{open.original_text ?? '(no such file now)'}</pre>
            </div>
          </div>
          <h4>What the copy changes</h4>
          <WordDiff before={open.original_text ?? ''} after={open.copy} label={`${open.original} to ${open.path}`} />
          <div class="row">
            <button type="button" class="primary" disabled={busy} onClick={() => void keep('copy')}>
              Keep this one
            </button>
            <button type="button" disabled={busy} onClick={() => void keep('original')}>
              Keep the other
            </button>
            <button type="button" disabled={busy} onClick={() => setOpen(null)}>
              Close
            </button>
          </div>
        </div>
      )}
      {error ? <ErrorNotice error={error} title={`That did not work: ${describeError(error)}`} /> : null}
    </section>
  );
}

import { useEffect, useState } from 'preact/hooks';
import { projectRevision } from '../../live';
import { ApiError, EmptyState, ErrorNotice, MarkdownView, Skeleton } from '@nalto/ui';
import { appendNotes, readFile } from '../../api/files';
import type { ProjectTabProps } from './types';

const kNotesFile = 'notes.md';

/** The project's notes file, shown rendered, and a box that adds to its end. */
export function NotesTab({ slug }: ProjectTabProps) {
  const [notes, setNotes] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [block, setBlock] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);

  const load = async (signal?: AbortSignal) => {
    try {
      setNotes(await readFile(slug, kNotesFile, signal));
    } catch (e) {
      if ((e as Error)?.name === 'AbortError') return;
      if (e instanceof ApiError && e.status === 404) setNotes('');
      else setLoadError(e);
    }
  };

  const rev = projectRevision(slug, ['notes']);
  useEffect(() => {
    const ctl = new AbortController();
    void load(ctl.signal);
    return () => ctl.abort();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [slug, rev]);

  const append = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await appendNotes(slug, block);
      setBlock('');
      await load();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="stack">
      <form class="stack card" onSubmit={append}>
        <label class="field">
          <span class="field-label">Add to the notes</span>
          <textarea
            value={block}
            rows={4}
            onInput={(e) => setBlock((e.currentTarget as HTMLTextAreaElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) (e.currentTarget as HTMLTextAreaElement).form?.requestSubmit();
            }}
          />
          <span class="hint">
            Markdown. Each note is added at the end of notes.md in the project folder; earlier notes are never changed.
          </span>
        </label>
        <div class="row">
          <button type="submit" class="primary" disabled={busy || block.trim() === ''}>
            {busy ? 'Adding…' : 'Add note'}
          </button>
        </div>
        <ErrorNotice error={error} title="The note was not added" />
      </form>
      <section aria-labelledby="notes-title">
        <h2 id="notes-title">Notes</h2>
        {loadError !== null && <ErrorNotice error={loadError} title="The notes could not be read" />}
        {notes === null && loadError === null && <Skeleton lines={4} label="Reading the notes…" />}
        {notes !== null && notes.trim() === '' && <EmptyState>No notes yet.</EmptyState>}
        {notes !== null && notes.trim() !== '' && <MarkdownView text={notes} label="Project notes" />}
      </section>
    </div>
  );
}

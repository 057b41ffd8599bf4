import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, ErrorNotice, MarkdownEditor, Notice, Skeleton, describeError } from '@nalto/ui';
import { exportDocx, openInObsidian, readFile, writeFile } from '../api/files';
import { ChunkedMarkdown } from './ChunkedMarkdown';
import { saveChecked, StaleCopyError } from './stale';
import { StaleDialog } from './StaleDialog';

type Loaded =
  | { state: 'loading' }
  | { state: 'text'; text: string }
  | { state: 'binary'; message: string }
  | { state: 'failed'; error: unknown };

interface Props {
  slug: string;
  name: string;
  /** A line to show marked (1-based; where a search found its match): the raw text opens there. */
  line?: number | null;
  /** Tells the file list that the folder changed (a save, an export). */
  onFolderChanged: () => void;
}

const isMarkdown = (name: string) => /\.md$/i.test(name);

async function readOrNull(slug: string, name: string): Promise<string | null> {
  try {
    return await readFile(slug, name);
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) return null;
    throw e;
  }
}

/** One file of the project: rendered or raw, edited and saved, opened elsewhere or exported. */
export function FileViewer({ slug, name, line = null, onFolderChanged }: Props) {
  const [loaded, setLoaded] = useState<Loaded>({ state: 'loading' });
  // Lines are the raw text's: a marked line shows there, not in the rendered view.
  const [raw, setRaw] = useState(line !== null || !isMarkdown(name));
  const [editing, setEditing] = useState<string | null>(null);
  const [stale, setStale] = useState<StaleCopyError | null>(null);
  const [busy, setBusy] = useState<null | 'save' | 'export' | 'obsidian'>(null);
  const [note, setNote] = useState<{ tone: 'ok' | 'error'; title: string; text: string } | null>(null);
  const [elapsed, setElapsed] = useState(0);
  const heading = useRef<HTMLHeadingElement>(null);
  const marked = useRef<HTMLElement>(null);

  const load = async (signal?: AbortSignal) => {
    setLoaded({ state: 'loading' });
    try {
      setLoaded({ state: 'text', text: await readFile(slug, name, signal) });
    } catch (e) {
      if ((e as Error)?.name === 'AbortError') return;
      if (e instanceof ApiError && e.status === 415) setLoaded({ state: 'binary', message: e.message });
      else setLoaded({ state: 'failed', error: e });
    }
  };

  useEffect(() => {
    const ctl = new AbortController();
    setEditing(null);
    setNote(null);
    setRaw(line !== null || !isMarkdown(name));
    void load(ctl.signal);
    heading.current?.focus();
    return () => ctl.abort();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [slug, name]);

  // Another line of the same file asked for: the raw text shows it.
  useEffect(() => {
    if (line !== null) setRaw(true);
  }, [line]);

  // Once the text is there, the marked line is scrolled to and takes the focus.
  const shownText = loaded.state === 'text' ? loaded.text : null;
  useEffect(() => {
    const el = marked.current;
    if (!el) return;
    el.scrollIntoView({ block: 'center' });
    el.focus({ preventScroll: true });
  }, [shownText, line, raw]);

  // The export runs inside one request for up to three minutes: count the time so the wait is visible.
  useEffect(() => {
    if (busy !== 'export') return;
    setElapsed(0);
    const started = Date.now();
    const t = setInterval(() => setElapsed(Math.round((Date.now() - started) / 1000)), 1000);
    return () => clearInterval(t);
  }, [busy]);

  const text = loaded.state === 'text' ? loaded.text : '';

  const save = async (force = false) => {
    if (editing === null) return;
    setBusy('save');
    setNote(null);
    try {
      await saveChecked({ read: () => readOrNull(slug, name), write: (t) => writeFile(slug, name, t) }, text, editing, force);
      setLoaded({ state: 'text', text: editing });
      setEditing(null);
      setStale(null);
      setNote({ tone: 'ok', title: 'Saved', text: `${name} is saved in the project folder.` });
      onFolderChanged();
    } catch (e) {
      if (e instanceof StaleCopyError) setStale(e);
      else setNote({ tone: 'error', title: 'Not saved', text: describeError(e) });
    } finally {
      setBusy(null);
    }
  };

  const exportWord = async () => {
    setBusy('export');
    setNote(null);
    try {
      const { filename } = await exportDocx(slug, name);
      setNote({ tone: 'ok', title: 'Exported to Word', text: `Written to ${filename} in the project folder.` });
      onFolderChanged();
    } catch (e) {
      setNote({ tone: 'error', title: 'The Word export failed', text: describeError(e) });
    } finally {
      setBusy(null);
    }
  };

  const obsidian = async () => {
    setBusy('obsidian');
    setNote(null);
    try {
      await openInObsidian(slug, name);
      setNote({ tone: 'ok', title: 'Opened in Obsidian', text: `Obsidian was asked to open ${name}.` });
    } catch (e) {
      setNote({ tone: 'error', title: 'Obsidian could not be opened', text: describeError(e) });
    } finally {
      setBusy(null);
    }
  };

  return (
    <section class="viewer" aria-labelledby="viewer-title">
      <div class="viewer-toolbar">
        <h2 id="viewer-title" tabIndex={-1} ref={heading} class="mono">
          {name}
        </h2>
        <span class="spacer" />
        {loaded.state === 'text' && editing === null && (
          <>
            <div class="segmented" role="group" aria-label="Show the file">
              <button type="button" aria-pressed={!raw} onClick={() => setRaw(false)}>
                Rendered
              </button>
              <button type="button" aria-pressed={raw} onClick={() => setRaw(true)}>
                Raw text
              </button>
            </div>
            <button type="button" onClick={() => setEditing(text)}>
              Edit
            </button>
            <button type="button" title="Read the file again, as it is on disk now" onClick={() => void load()}>
              Reload
            </button>
          </>
        )}
        <button type="button" disabled={busy !== null} onClick={() => void obsidian()}>
          Open in Obsidian
        </button>
        {isMarkdown(name) && (
          <button type="button" disabled={busy !== null} onClick={() => void exportWord()}>
            {busy === 'export' ? 'Exporting…' : 'Export to Word'}
          </button>
        )}
      </div>
      {busy === 'export' && (
        <Notice tone="info" title="Exporting to Word…">
          <p>
            <progress aria-label="Export progress" /> {elapsed} s. The first export can take a few minutes while the
            converter fetches what it needs; it stops after 3 minutes.
          </p>
        </Notice>
      )}
      {note && (
        <Notice tone={note.tone} title={note.title}>
          <p>{note.text}</p>
        </Notice>
      )}
      {loaded.state === 'loading' && <Skeleton lines={8} label={`Opening ${name}…`} />}
      {loaded.state === 'binary' && (
        <Notice tone="warn" title="This file cannot be shown here">
          <p>{loaded.message}.</p>
          <p>It is not text (a Word document or an image, say). Open it from the project folder instead.</p>
        </Notice>
      )}
      {loaded.state === 'failed' && (
        <>
          <ErrorNotice error={loaded.error} title={`${name} could not be opened`} />
          <button type="button" onClick={() => void load()}>
            Try again
          </button>
        </>
      )}
      {loaded.state === 'text' && editing !== null && (
        <form
          class="stack"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <MarkdownEditor label={`Text of ${name}`} value={editing} onChange={setEditing} />
          <div class="row">
            <button type="submit" class="primary" disabled={busy !== null}>
              {busy === 'save' ? 'Saving…' : 'Save'}
            </button>
            <button type="button" disabled={busy !== null} onClick={() => setEditing(null)}>
              Cancel
            </button>
            {editing !== text && <span class="muted">Unsaved changes</span>}
          </div>
        </form>
      )}
      {loaded.state === 'text' &&
        editing === null &&
        (text.trim() === '' ? (
          <p class="muted">This file is empty.</p>
        ) : raw ? (
          <>
            {line !== null && (
              <p class="muted" role="status">
                {line <= lineCount(text)
                  ? `Line ${line} is marked: your search found it there.`
                  : `The file has changed: it no longer has a line ${line}.`}
              </p>
            )}
            <pre class="raw-text" aria-label={`Raw text of ${name}`}>
              {line === null ? text : <MarkedLine text={text} line={line} markRef={marked} />}
            </pre>
          </>
        ) : (
          <ChunkedMarkdown text={text} label={`Rendered ${name}`} />
        ))}
      <StaleDialog
        name={name}
        error={stale}
        busy={busy === 'save'}
        onReplace={() => void save(true)}
        onReload={() => {
          if (!stale) return;
          setLoaded(stale.state === 'missing' ? { state: 'failed', error: new Error(stale.message) } : { state: 'text', text: stale.onDisk });
          setEditing(null);
          setStale(null);
          setNote({ tone: 'ok', title: 'Reloaded', text: 'Your edit was dropped; this is the file as it is on disk now.' });
        }}
        onKeepEditing={() => setStale(null)}
      />
    </section>
  );
}

function lineCount(text: string): number {
  let n = 1;
  for (let i = text.indexOf('\n'); i !== -1; i = text.indexOf('\n', i + 1)) n++;
  return n;
}

/** The text with its line `line` (1-based) marked; the text alone when it has no such line. */
function MarkedLine({ text, line, markRef }: { text: string; line: number; markRef: { current: HTMLElement | null } }) {
  let start = 0;
  for (let n = 1; n < line; n++) {
    const next = text.indexOf('\n', start);
    if (next === -1) return <>{text}</>;
    start = next + 1;
  }
  const end = text.indexOf('\n', start);
  const stop = end === -1 ? text.length : end;
  return (
    <>
      {text.slice(0, start)}
      <mark class="line-mark" tabIndex={-1} ref={markRef}>
        {text.slice(start, stop) || ' '}
      </mark>
      {text.slice(stop)}
    </>
  );
}

import { useCallback, useEffect, useMemo, useState } from 'preact/hooks';
import { projectRevision } from '../../live';
import { EmptyState, ErrorNotice, Notice, Skeleton, describeError, href, navigate, route } from '@nalto/ui';
import { listComments, type Reply, type Thread } from '../../api/comments';
import { listFiles, openFolder, type FileItem } from '../../api/files';
import { NewThreadForm } from '../../comments/NewThreadForm';
import { countByStatus, filterThreads, openCountByFile, withoutThread, withReply, withThread } from '../../comments/model';
import { ThreadList } from '../../comments/ThreadList';
import { FileViewer } from '../../files/FileViewer';
import { routeNumber } from '../../search/openResult';
import { fileRoles, stageNames } from '../../files/stages';
import '../../files/folder.css';
import type { ProjectTabProps } from './types';

function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

const modifiedFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

/** The project folder: its files with the stages behind them, one open beside its comments. */
export function FilesTab({ slug, project }: ProjectTabProps) {
  const [files, setFiles] = useState<FileItem[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [threads, setThreads] = useState<Thread[]>([]);
  const [folderNote, setFolderNote] = useState<{ ok: boolean; text: string } | null>(null);
  const selected = route.value[3] ?? null;
  // A search result opens its file at the line of the match.
  const line = routeNumber(route.value, 4, 'line');
  const onThread = useCallback((t: Thread) => setThreads((all) => withThread(all, t)), []);
  const onReply = useCallback((r: Reply) => setThreads((all) => withReply(all, r)), []);
  const onDeleted = useCallback((id: string) => setThreads((all) => withoutThread(all, id)), []);
  const roles = useMemo(() => fileRoles(project), [project]);
  const names = useMemo(() => stageNames(project), [project]);

  const refresh = async (signal?: AbortSignal) => {
    try {
      setFiles(await listFiles(slug, signal));
      setError(null);
    } catch (e) {
      if ((e as Error)?.name !== 'AbortError') setError(e);
    }
  };

  const rev = projectRevision(slug, ['files', 'comments']);
  useEffect(() => {
    const ctl = new AbortController();
    void refresh(ctl.signal);
    listComments(slug, ctl.signal).then(setThreads, () => {
      /* the comments beside a file are extra; the Comments tab reports a failure */
    });
    return () => ctl.abort();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [slug, rev]);

  const openCounts = useMemo(() => openCountByFile(threads), [threads]);
  const fileThreads = useMemo(
    () => (selected ? filterThreads(threads, { status: 'all', file: selected }) : []),
    [threads, selected],
  );

  const reveal = async () => {
    setFolderNote(null);
    try {
      await openFolder(slug);
      setFolderNote({ ok: true, text: 'The project folder was opened in your file browser.' });
    } catch (e) {
      setFolderNote({ ok: false, text: describeError(e) });
    }
  };

  const expected = (project.workflow_stages ?? [])
    .flatMap(({ stage }) => stage.artifact_outputs)
    .filter((n) => files !== null && !files.some((f) => f.name === n));

  return (
    <div class="stack">
      <div class="row">
        <p class="muted flush">
          Everything in the project folder. Open a file to read, edit, comment on or export it.
        </p>
        <span class="spacer" />
        <button type="button" onClick={() => void reveal()}>
          Open folder
        </button>
      </div>
      {folderNote && (
        <Notice tone={folderNote.ok ? 'ok' : 'error'} title={folderNote.ok ? undefined : 'The folder could not be opened'}>
          <p>{folderNote.text}</p>
        </Notice>
      )}
      {error !== null && <ErrorNotice error={error} title="The project's files could not be listed" />}
      <div class={`folder-layout${selected ? ' with-comments' : ''}`}>
        <nav aria-label="Project files">
          {files === null && error === null && <Skeleton lines={5} label="Listing the project's files…" />}
          {files !== null && files.length === 0 && (
            <EmptyState>No files yet. A stage run writes its deliverable here.</EmptyState>
          )}
          {files !== null && files.length > 0 && (
            <ul class="file-list">
              {files.map((f) => {
                const r = roles.get(f.name);
                const open = openCounts.get(f.name) ?? 0;
                return (
                  <li key={f.name}>
                    <a
                      href={href(['projects', slug, 'files', f.name])}
                      aria-current={f.name === selected ? 'true' : undefined}
                    >
                      <span class="file-name">{f.name}</span>{' '}
                      {open > 0 && <span class="badge warn">{open} open</span>}
                      <span class="file-meta">
                        {r?.producedBy.length ? `Written by ${r.producedBy.join(', ')}` : null}
                        {r?.producedBy.length && r.readBy.length ? ' · ' : null}
                        {r?.readBy.length ? `Read by ${r.readBy.join(', ')}` : null}
                      </span>
                      <span class="file-meta">
                        {formatSize(f.size)} · {modifiedFormat.format(new Date(f.modified * 1000))}
                      </span>
                    </a>
                  </li>
                );
              })}
            </ul>
          )}
          {expected.length > 0 && (
            <p class="muted spaced">
              Not written yet: {expected.join(', ')}
            </p>
          )}
        </nav>
        {selected ? (
          <>
            <FileViewer slug={slug} name={selected} line={line} onFolderChanged={() => void refresh()} />
            <aside aria-label={`Comments on ${selected}`} class="stack">
              <h2>
                Comments{' '}
                <span class="muted">
                  ({countByStatus(fileThreads).open} open)
                </span>
              </h2>
              {fileThreads.length === 0 && <p class="muted">No comments on this file yet.</p>}
              <ThreadList
                slug={slug}
                threads={fileThreads}
                stageNames={names}
                onThread={onThread}
                onReply={onReply}
                onDeleted={onDeleted}
              />
              <NewThreadForm
                slug={slug}
                file={selected}
                stage={roles.get(selected)?.stageId ?? null}
                onCreated={onThread}
              />
            </aside>
          </>
        ) : (
          files !== null &&
          files.length > 0 && (
            <EmptyState>
              Choose a file on the left to open it.{' '}
              <button type="button" class="link" onClick={() => navigate(['projects', slug, 'files', files[0].name])}>
                Open {files[0].name}
              </button>
            </EmptyState>
          )
        )}
      </div>
    </div>
  );
}

import { useCallback, useEffect, useMemo, useState } from 'preact/hooks';
import { projectRevision } from '../../live';
import { EmptyState, ErrorNotice, Skeleton, route } from '@nalto/ui';
import { listComments, type Thread } from '../../api/comments';
import { listFiles } from '../../api/files';
import { NewThreadForm } from '../../comments/NewThreadForm';
import { countByStatus, filterThreads, withoutThread, withReply, withThread, type StatusFilter } from '../../comments/model';
import type { Reply } from '../../api/comments';
import { ThreadList } from '../../comments/ThreadList';
import { stageNames } from '../../files/stages';
import '../../files/folder.css';
import type { ProjectTabProps } from './types';

/** Every comment thread of the project, open or resolved, with a filter and a form for a new one. */
export function CommentsTab({ slug, project }: ProjectTabProps) {
  const [threads, setThreads] = useState<Thread[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [status, setStatus] = useState<StatusFilter>('open');
  const [query, setQuery] = useState('');
  // The list follows the filter box once typing pauses, not on every key.
  const [appliedQuery, setAppliedQuery] = useState('');
  useEffect(() => {
    const t = setTimeout(() => setAppliedQuery(query), 150);
    return () => clearTimeout(t);
  }, [query]);
  const onThread = useCallback((t: Thread) => setThreads((list) => withThread(list ?? [], t)), []);
  const onReply = useCallback((r: Reply) => setThreads((list) => withReply(list ?? [], r)), []);
  const onDeleted = useCallback((id: string) => setThreads((list) => withoutThread(list ?? [], id)), []);
  const [fileChoices, setFileChoices] = useState<string[]>([]);
  const names = useMemo(() => stageNames(project), [project]);
  const stageChoices = useMemo(
    () => (project.workflow_stages ?? []).map(({ stage }) => ({ id: stage.id, name: stage.name })),
    [project],
  );

  const rev = projectRevision(slug, ['comments', 'files']);
  useEffect(() => {
    const ctl = new AbortController();
    listComments(slug, ctl.signal).then(setThreads, (e) => (e as Error)?.name !== 'AbortError' && setError(e));
    listFiles(slug, ctl.signal).then(
      (files) => setFileChoices(files.map((f) => f.name)),
      () => {
        /* without the list a comment can still be made without a file */
      },
    );
    return () => ctl.abort();
  }, [slug, rev]);

  // A thread named in the address (a search result) is shown whatever its
  // status, brought into view and focused once the list is there.
  const revealed = route.value[3] ?? null;
  useEffect(() => {
    if (revealed) setStatus('all');
  }, [revealed]);
  useEffect(() => {
    if (!revealed || threads === null) return;
    requestAnimationFrame(() => {
      const el = document.getElementById(`thread-${revealed}`);
      el?.scrollIntoView({ block: 'center' });
      el?.focus();
    });
  }, [revealed, threads]);

  const all = threads ?? [];
  const counts = useMemo(() => countByStatus(all), [all]);
  const shown = useMemo(() => filterThreads(all, { status, query: appliedQuery }), [all, status, appliedQuery]);
  const hidden = useMemo(() => {
    const visible = new Set(shown.map((t) => t.id));
    return new Set(all.filter((t) => !visible.has(t.id)).map((t) => t.id));
  }, [all, shown]);

  return (
    <div class="stack">
      <div class="card">
        <NewThreadForm
          slug={slug}
          stageChoices={stageChoices}
          fileChoices={fileChoices}
          onCreated={onThread}
        />
      </div>
      <section class="stack" aria-labelledby="threads-title">
        <div class="row">
          <h2 id="threads-title" class="flush">
            Comments
          </h2>
          <div class="segmented" role="group" aria-label="Show comments">
            {(
              [
                ['open', `Open (${counts.open})`],
                ['resolved', `Resolved (${counts.resolved})`],
                ['all', `All (${all.length})`],
              ] as const
            ).map(([value, label]) => (
              <button key={value} type="button" aria-pressed={status === value} onClick={() => setStatus(value)}>
                {label}
              </button>
            ))}
          </div>
          <span class="spacer" />
          <input
            type="search"
            aria-label="Filter comments"
            placeholder="Filter by words, author, file…"
            value={query}
            onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)}
            class="filter-box"
          />
        </div>
        {error !== null && <ErrorNotice error={error} title="The comments could not be read" />}
        {threads === null && error === null && <Skeleton lines={4} label="Reading the comments…" />}
        {threads !== null && shown.length === 0 && (
          <EmptyState>
            {all.length === 0
              ? 'No comments yet. Start one above, or open a file and comment beside it.'
              : appliedQuery
                ? 'No comment matches the filter.'
                : status === 'open'
                  ? 'No open comments: everything is resolved.'
                  : 'No resolved comments.'}
          </EmptyState>
        )}
        <ThreadList
          slug={slug}
          threads={all}
          hidden={hidden}
          stageNames={names}
          showFile
          onThread={onThread}
          onReply={onReply}
          onDeleted={onDeleted}
        />
      </section>
    </div>
  );
}

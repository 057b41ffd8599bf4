import { useEffect, useState } from 'preact/hooks';
import { projectRevision } from '../../live';
import { EmptyState, ErrorNotice, Skeleton, formatDateTime } from '@nalto/ui';
import { getActivity, type ActivityEntry, type ActivityKind } from '../../api/files';
import '../../files/folder.css';
import type { ProjectTabProps } from './types';

const kKind: Record<ActivityKind, { label: string; tone: string }> = {
  approval: { label: 'Approved', tone: 'ok' },
  override: { label: 'Gate overridden', tone: 'warn' },
  revert: { label: 'Moved back', tone: 'danger' },
  system: { label: 'App', tone: '' },
  run: { label: 'Run', tone: 'accent' },
  permission: { label: 'Permission', tone: 'accent' },
  comment: { label: 'Comment', tone: '' },
  reply: { label: 'Reply', tone: '' },
  resolved: { label: 'Resolved', tone: 'ok' },
  notes: { label: 'Notes', tone: '' },
};

/**
 * What happened in the project, newest first: approvals, overrides and
 * reverts, runs and the permission answers given in them, comments and
 * notes. Each entry says what happened; a summary, reason or comment text
 * is shown on a line of its own below it.
 */
export function ActivityTab({ slug, project }: ProjectTabProps) {
  const [rows, setRows] = useState<ActivityEntry[] | null>(null);
  const [error, setError] = useState<unknown>(null);

  const rev = projectRevision(slug, ['events', 'history', 'comments', 'notes']);
  useEffect(() => {
    const ctl = new AbortController();
    getActivity(slug, ctl.signal).then(setRows, (e) => (e as Error)?.name !== 'AbortError' && setError(e));
    return () => ctl.abort();
  }, [slug, project, rev]);

  if (error) return <ErrorNotice error={error} title="The activity could not be read" />;
  if (rows === null) return <Skeleton lines={5} label="Reading the activity…" />;
  if (rows.length === 0)
    return (
      <EmptyState>
        Nothing has happened yet. Runs, permission answers, approvals, comments and notes are listed here.
      </EmptyState>
    );
  return (
    <section aria-labelledby="activity-title">
      <h2 id="activity-title">Activity, newest first</h2>
      <ol class="events" aria-label="Activity">
        {rows.map((r, i) => {
          const kind = kKind[r.kind] ?? { label: r.kind, tone: '' };
          return (
            <li key={i} class={r.kind}>
              {r.stamp ? <time dateTime={r.stamp}>{formatDateTime(r.stamp)}</time> : <span class="muted">Earlier</span>}
              <span>{r.actor ?? ''}</span>
              <span class="activity-entry">
                <span class={`badge ${kind.tone}`}>{kind.label}</span> <span class="activity-title">{r.title}</span>
                {r.detail && (
                  <span class="activity-detail">
                    {r.kind === 'approval' || r.kind === 'override' ? 'Summary: ' : ''}
                    {r.detail}
                  </span>
                )}
                {r.reason && <span class="activity-detail reason">Reason: {r.reason}</span>}
              </span>
            </li>
          );
        })}
      </ol>
    </section>
  );
}

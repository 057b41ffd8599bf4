import { useEffect, useMemo, useState } from 'preact/hooks';
import { EmptyState, ErrorNotice, Skeleton, formatDateTime } from '@nalto/ui';
import { listEvents } from '../../api/files';
import { parseEvent, type ActivityRow, type EventKind } from '../../files/events';
import { stageNames } from '../../files/stages';
import '../../files/folder.css';
import type { ProjectTabProps } from './types';

const kKindLabel: Record<EventKind, string> = {
  approval: 'Approved',
  override: 'Gate overridden',
  revert: 'Reverted',
  system: 'System',
};

/** The project's audit log, newest first: who moved the project where, and why. */
export function ActivityTab({ slug, project }: ProjectTabProps) {
  const [rows, setRows] = useState<ActivityRow[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const names = useMemo(() => stageNames(project), [project]);
  const phaseName = (phase: string | null) =>
    phase === null ? '' : phase === 'closed' ? 'Closed' : (names.get(phase) ?? phase);

  useEffect(() => {
    const ctl = new AbortController();
    listEvents(slug, ctl.signal).then(
      (events) => setRows(events.map((e) => parseEvent(e.stamp, e.summary))),
      (e) => (e as Error)?.name !== 'AbortError' && setError(e),
    );
    return () => ctl.abort();
  }, [slug, project]);

  if (error) return <ErrorNotice error={error} title="The activity log could not be read" />;
  if (rows === null) return <Skeleton lines={5} label="Reading the activity log…" />;
  if (rows.length === 0)
    return <EmptyState>Nothing has happened yet. Approvals, gate overrides and reverts are recorded here.</EmptyState>;
  return (
    <section aria-labelledby="activity-title">
      <h2 id="activity-title">Activity, newest first</h2>
      <ol class="events" aria-label="Activity">
        {rows.map((r, i) => (
          <li key={i} class={r.kind}>
            <time dateTime={r.stamp}>{formatDateTime(r.stamp)}</time>
            <span>{r.actor}</span>
            <span>
              <span class={`badge ${r.kind === 'override' ? 'warn' : r.kind === 'revert' ? 'danger' : r.kind === 'approval' ? 'ok' : ''}`}>
                {kKindLabel[r.kind]}
              </span>{' '}
              {r.from !== null && r.from !== r.to ? `${phaseName(r.from)} → ${phaseName(r.to)}` : phaseName(r.to)}
              {r.text && (
                <span class={r.kind === 'override' || r.kind === 'revert' ? 'reason' : undefined}>
                  {r.kind === 'override' || r.kind === 'revert' ? `Reason: ${r.text}` : r.text}
                </span>
              )}
            </span>
          </li>
        ))}
      </ol>
    </section>
  );
}

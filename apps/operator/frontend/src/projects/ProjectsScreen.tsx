import { memo } from 'preact/compat';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { EmptyState, ErrorNotice, Skeleton, formatDate, href } from '@nalto/ui';
import { SetupNotices } from '../onboarding/SetupNotices';
import { setupStatus } from '../onboarding/status';
import { kRowBatch, useBuiltRows } from './builtRows';
import { filterRows, takeRows, type ProjectRow } from './list';

/** Home: the open projects, then the closed ones, with a text filter. */
export function ProjectsScreen() {
  const [rows, setRows] = useState<ProjectRow[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [filter, setFilter] = useState('');

  useEffect(() => {
    const ctl = new AbortController();
    takeRows(ctl.signal)
      .then(setRows)
      .catch((e) => !ctl.signal.aborted && setError(e));
    return () => ctl.abort();
  }, []);

  const shown = useMemo(() => (rows ? filterRows(rows, filter) : []), [rows, filter]);
  const open = useMemo(() => shown.filter((r) => !r.closed), [shown]);
  const closed = useMemo(() => shown.filter((r) => r.closed), [shown]);

  return (
    <main class="screen">
      <div class="screen-header">
        <h1>Projects</h1>
        <span class="spacer" />
        <a class="button primary" href={href(['projects', 'new'])}>
          New project
        </a>
      </div>
      <SetupNotices />
      {error && setupStatus.value === null ? (
        // Most likely the setup is unfinished: the wizard follows once the check answers.
        <Skeleton lines={4} label="Checking your setup…" />
      ) : error ? (
        <ErrorNotice error={error} title="The projects could not be read" />
      ) : rows === null ? (
        <Skeleton lines={6} label="Loading projects…" />
      ) : rows.length === 0 ? (
        <EmptyState>
          <p>No projects yet.</p>
          <a class="button primary" href={href(['projects', 'new'])}>
            Start your first project
          </a>
        </EmptyState>
      ) : (
        <div class="stack">
          <div class="field filter">
            <label for="project-filter">Filter projects</label>
            <input
              id="project-filter"
              type="search"
              value={filter}
              placeholder="Client, folder name, stage or workflow"
              onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)}
            />
          </div>
          {shown.length === 0 && <p class="muted">No project matches “{filter}”.</p>}
          {open.length > 0 && <ProjectTable title="Open projects" rows={open} />}
          {closed.length > 0 && <ProjectTable title="Closed projects" rows={closed} />}
        </div>
      )}
    </main>
  );
}

function ProjectTable({ title, rows }: { title: string; rows: ProjectRow[] }) {
  const { built, target, more } = useBuiltRows(rows);
  const hidden = rows.length - target;
  return (
    <section aria-label={title} class="stack">
      <h2>
        {title} <span class="badge">{rows.length}</span>
      </h2>
      <table class="list projects" aria-busy={built < target}>
        <thead>
          <tr>
            <th scope="col">Client</th>
            <th scope="col">Stage</th>
            <th scope="col">Workflow</th>
            <th scope="col">Last event</th>
            <th scope="col">Since</th>
          </tr>
        </thead>
        <tbody>
          {rows.slice(0, built).map((r) => (
            <Row key={r.project.slug} row={r} />
          ))}
        </tbody>
      </table>
      {hidden > 0 && built >= target && (
        <div class="row">
          <button type="button" onClick={more}>
            Show {Math.min(hidden, kRowBatch)} more
          </button>
          <span class="muted">
            {hidden} more not shown; the filter finds any project.
          </span>
        </div>
      )}
    </section>
  );
}

const Row = memo(function Row({ row }: { row: ProjectRow }) {
  const p = row.project;
  return (
    <tr>
      <td>
        <a href={href(['projects', p.slug])}>{p.client}</a>
        <div class="mono muted">{p.slug}</div>
      </td>
      <td>
        {row.closed ? (
          <span class="badge">Closed</span>
        ) : p.stages === null ? (
          <span class="badge warn" title="The workflow this project is pinned to cannot be loaded">
            Workflow unavailable
          </span>
        ) : row.stageName ? (
          <>
            {row.stageName} <span class="muted">({row.position})</span>
          </>
        ) : (
          <span class="badge warn">Unknown stage {p.phase}</span>
        )}
      </td>
      <td>
        {row.workflowId ?? <span class="muted">none</span>}
        {row.version && <span class="badge">{row.version}</span>}
      </td>
      <td class="last-event">{p.last_event ?? <span class="muted">—</span>}</td>
      <td>{formatDate(p.phase_entered)}</td>
    </tr>
  );
});

import { memo } from 'preact/compat';
import { useEffect, useMemo } from 'preact/hooks';
import { EmptyState, ErrorNotice, Notice, Skeleton, formatDate, href } from '@nalto/ui';
import { SetupNotices } from '../onboarding/SetupNotices';
import { setupStatus } from '../onboarding/status';
import { kRowBatch, useBuiltRows } from './builtRows';
import { isFiltered, kNoFilters, needsAttention, type ListSort, type ProjectRow, type SortKey, type StatusFilter } from './list';
import { projectList as list } from './store';

/**
 * Home: the open projects, then the closed ones, with filters and a sort
 * per column. The rows come from the page's list store: coming back here
 * shows them at once while the service is asked whether they changed.
 */
export function ProjectsScreen() {
  useEffect(() => {
    void list.refresh();
  }, []);

  const rows = list.rows.value;
  const error = list.error.value;
  const shown = list.shown.value;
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
      {rows === null && error && setupStatus.value === null ? (
        // Most likely the setup is unfinished: the wizard follows once the check answers.
        <Skeleton lines={4} label="Checking your setup…" />
      ) : rows === null && error ? (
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
          {error && (
            <Notice tone="warn" title="The list may be out of date">
              <p>The service did not answer just now; these are the projects as last read. Come back to this screen to try again.</p>
            </Notice>
          )}
          <ListFiltersBar />
          {shown.length === 0 && (
            <p class="muted">
              No project matches these filters.{' '}
              <button type="button" class="link" onClick={() => list.setFilters(kNoFilters)}>
                Show every project
              </button>
            </p>
          )}
          {open.length > 0 && <ProjectTable title="Open projects" rows={open} sort={list.sort.value} />}
          {closed.length > 0 && <ProjectTable title="Closed projects" rows={closed} sort={list.sort.value} />}
        </div>
      )}
    </main>
  );
}

const kStatusChoices: { value: StatusFilter; label: string }[] = [
  { value: 'all', label: 'All projects' },
  { value: 'open', label: 'Open' },
  { value: 'closed', label: 'Closed' },
  { value: 'attention', label: 'Needs attention' },
];

function ListFiltersBar() {
  const f = list.filters.value;
  return (
    <div class="list-filters" role="search" aria-label="Filter the projects">
      <div class="field filter">
        <label for="project-filter">Filter projects</label>
        <input
          id="project-filter"
          type="search"
          value={f.text}
          placeholder="Client, folder name, stage or workflow"
          onInput={(e) => list.setFilters({ text: (e.currentTarget as HTMLInputElement).value })}
        />
      </div>
      <div class="field">
        <label for="project-status">Status</label>
        <select
          id="project-status"
          value={f.status}
          onChange={(e) => list.setFilters({ status: (e.currentTarget as HTMLSelectElement).value as StatusFilter })}
        >
          {kStatusChoices.map((c) => (
            <option key={c.value} value={c.value}>
              {c.label}
            </option>
          ))}
        </select>
      </div>
      <div class="field">
        <label for="project-stage">Current stage</label>
        <select id="project-stage" value={f.stage} onChange={(e) => list.setFilters({ stage: (e.currentTarget as HTMLSelectElement).value })}>
          <option value="">Any stage</option>
          {list.stageChoices.value.map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </select>
      </div>
      <div class="field">
        <label for="project-workflow">Workflow</label>
        <select
          id="project-workflow"
          value={f.workflow}
          onChange={(e) => list.setFilters({ workflow: (e.currentTarget as HTMLSelectElement).value })}
        >
          <option value="">Any workflow</option>
          {list.workflowChoices.value.map((id) => (
            <option key={id} value={id}>
              {id}
            </option>
          ))}
        </select>
      </div>
      {isFiltered(f) && (
        <button type="button" class="clear-filters" onClick={() => list.setFilters(kNoFilters)}>
          Clear filters
        </button>
      )}
    </div>
  );
}

const kColumns: { key: SortKey; label: string }[] = [
  { key: 'client', label: 'Client' },
  { key: 'stage', label: 'Stage' },
  { key: 'workflow', label: 'Workflow' },
  { key: 'last_event', label: 'Last event' },
  { key: 'since', label: 'Since' },
];

/** A column header that sorts the table; its state is read out as the column's sort. */
function SortHeader({ column, sort }: { column: (typeof kColumns)[number]; sort: ListSort }) {
  const active = sort.key === column.key;
  const direction = active ? (sort.descending ? 'descending' : 'ascending') : undefined;
  return (
    <th scope="col" aria-sort={direction ?? 'none'}>
      <button type="button" class="sort" onClick={() => list.sortBy(column.key)}>
        {column.label}
        <span aria-hidden="true" class="sort-mark">
          {active ? (sort.descending ? '▼' : '▲') : '↕'}
        </span>
        <span class="visually-hidden">
          {active ? `, sorted ${direction}; activate to reverse` : ', activate to sort'}
        </span>
      </button>
    </th>
  );
}

function ProjectTable({ title, rows, sort }: { title: string; rows: ProjectRow[]; sort: ListSort }) {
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
            {kColumns.map((c) => (
              <SortHeader key={c.key} column={c} sort={sort} />
            ))}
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
            {hidden} more not shown; the filters find any project.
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
        ) : row.unavailable ? (
          <span class="badge warn" title="The workflow this project is pinned to cannot be loaded">
            Workflow unavailable
          </span>
        ) : row.stageName ? (
          <>
            {row.stageName} <span class="muted">({row.position})</span>
          </>
        ) : needsAttention(row) ? (
          <span class="badge warn">Unknown stage {p.phase}</span>
        ) : null}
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

import { changesList, ConfirmDialog, createReloader, describeError, EmptyState, ErrorNotice, formatDateTime, href, Notice, plural, Skeleton, useChanges, useCommands } from '@nalto/ui';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { deleteWorkflow, listWorkflows, type WorkflowSummary } from '../api';
import { forgetDraft } from '../editor/state';
import { changes } from '../live';
import { NewWorkflowDialog } from './NewWorkflowDialog';

let early: Promise<WorkflowSummary[]> | null = null;

/** Starts reading the list before the first render (the page opens on it), so it is on its way while the page paints. */
export function startLoadingWorkflows(): void {
  early = listWorkflows();
  early.catch(() => {
    /* the screen reads again and shows the error */
  });
}

/** Forgets the list read at start-up (the setup was unfinished: it may have changed since). */
export function dropEarlyWorkflows(): void {
  early = null;
}

/** The list read at start-up, once; then a fresh read each time. */
function takeWorkflows(): Promise<WorkflowSummary[]> {
  const rows = early;
  early = null;
  return rows ? rows.catch(() => listWorkflows()) : listWorkflows();
}

export function WorkflowList() {
  const [rows, setRows] = useState<WorkflowSummary[] | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [filter, setFilter] = useState('');
  const [creating, setCreating] = useState(false);
  useCommands(
    () => [{ id: 'workflow.new', title: 'New workflow', group: 'General', shortcut: 'N', keywords: 'create', run: () => setCreating(true) }],
    [],
  );
  const [doomed, setDoomed] = useState<WorkflowSummary | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);

  const load = (read = listWorkflows) =>
    read()
      .then((r) => {
        setRows(r);
        setLoadError(null);
      })
      .catch(setLoadError);
  useEffect(() => {
    void load(takeWorkflows);
  }, []);
  // Workflows added, removed or renamed on disk show without a reload.
  const reloadSoon = useMemo(() => createReloader(() => load()), []);
  useChanges(changes, (e) => {
    const card = e.type === 'change' && e.scope === 'workflow' && (e.part === 'index' || e.part === 'stages' || e.part === 'any');
    if (changesList(e, 'workflows') || card) reloadSoon();
  });

  const shown = useMemo(() => {
    const q = filter.trim().toLowerCase();
    if (!rows || !q) return rows;
    return rows.filter((w) => `${w.name} ${w.id} ${w.description}`.toLowerCase().includes(q));
  }, [rows, filter]);

  const remove = async () => {
    if (!doomed) return;
    setDeleting(true);
    setDeleteError(null);
    try {
      await deleteWorkflow(doomed.id);
      forgetDraft(localStorage, doomed.id);
      setMessage(`Deleted ${doomed.name}.`);
      setDoomed(null);
      await load();
    } catch (e) {
      setDeleteError(describeError(e));
    } finally {
      setDeleting(false);
    }
  };

  return (
    <main class="screen">
      <div class="screen-header">
        <h1>Workflows</h1>
        <span class="spacer" />
        <input
          type="search"
          aria-label="Filter workflows"
          placeholder="Filter by name or description"
          value={filter}
          style={{ width: '280px' }}
          onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)}
        />
        <a class="button" href={href(['playbooks'])}>
          Ingest a playbook
        </a>
        <button type="button" class="primary" onClick={() => setCreating(true)}>
          New workflow
        </button>
      </div>
      {message && <Notice tone="ok">{message}</Notice>}
      {loadError ? (
        <ErrorNotice error={loadError} title="The workflows could not be listed" />
      ) : !shown ? (
        <Skeleton lines={5} label="Loading workflows…" />
      ) : rows!.length === 0 ? (
        <EmptyState>
          <p>No workflows yet — create one or ingest a playbook.</p>
          <div class="row" style={{ justifyContent: 'center' }}>
            <button type="button" class="primary" onClick={() => setCreating(true)}>
              Create a workflow
            </button>
            <a class="button" href={href(['playbooks'])}>
              Ingest a playbook
            </a>
          </div>
        </EmptyState>
      ) : shown.length === 0 ? (
        <EmptyState>No workflow matches “{filter}”.</EmptyState>
      ) : (
        <table class="list" aria-label="Workflows">
          <thead>
            <tr>
              <th scope="col">Name</th>
              <th scope="col">Description</th>
              <th scope="col">Stages</th>
              <th scope="col">Last update</th>
              <th scope="col">
                <span class="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {shown.map((w) => (
              <tr key={w.id}>
                <td>
                  <a href={href(['workflows', w.id])}>{w.name}</a>
                  <div class="mono muted" style={{ fontSize: '12px' }}>
                    {w.id}
                  </div>
                </td>
                <td>{w.description || <span class="muted">—</span>}</td>
                <td>{plural(w.stage_count, 'stage')}</td>
                <td>{formatDateTime(w.updated)}</td>
                <td style={{ textAlign: 'right' }}>
                  <button
                    type="button"
                    class="small danger"
                    aria-label={`Delete ${w.name}`}
                    onClick={() => {
                      setDeleteError(null);
                      setDoomed(w);
                    }}
                  >
                    Delete
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <NewWorkflowDialog open={creating} onClose={() => setCreating(false)} />
      <ConfirmDialog
        open={doomed !== null}
        title={`Delete ${doomed?.name ?? ''}?`}
        confirmLabel="Delete workflow"
        danger
        busy={deleting}
        onConfirm={remove}
        onCancel={() => setDoomed(null)}
      >
        <p>
          The draft in <span class="mono">workflows/{doomed?.id}/</span> is removed from the shared folder. A workflow
          with published versions cannot be deleted.
        </p>
        {deleteError && (
          <div class="notice error" role="alert">
            <div class="notice-title">The workflow was not deleted</div>
            {deleteError}
          </div>
        )}
      </ConfirmDialog>
    </main>
  );
}

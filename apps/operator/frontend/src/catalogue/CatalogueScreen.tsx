import { useEffect, useState } from 'preact/hooks';
import { ConflictCopies, EmptyState, ErrorNotice, Skeleton, href, path } from '@nalto/ui';
import { listWorkflows, type WorkflowRow } from '../api/catalogue';
import { workflowsRevision } from '../live';
import { PlaybooksSection } from './PlaybooksSection';
import { WorkflowVersions } from './WorkflowVersions';
import '../files/folder.css';

/** The vault's workflows (#/catalogue) or one workflow with its versions (#/catalogue/<id>). */
export function CatalogueScreen({ workflowId }: { workflowId?: string }) {
  const [rows, setRows] = useState<WorkflowRow[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [generation, setGeneration] = useState(0);

  const rev = workflowsRevision();
  useEffect(() => {
    const ctl = new AbortController();
    setError(null);
    listWorkflows(ctl.signal).then(setRows, (e) => (e as Error)?.name !== 'AbortError' && setError(e));
    return () => ctl.abort();
  }, [generation, workflowId, rev]);

  const refresh = () => setGeneration((g) => g + 1);

  if (workflowId !== undefined) {
    const row = rows?.find((r) => r.workflow_id === workflowId) ?? null;
    return (
      <main class="screen">
        <div class="breadcrumb">
          <a href={href(['catalogue'])}>Workflows</a> / {row?.name ?? workflowId}
        </div>
        <ConflictCopies base={path`/api/workflows/${workflowId}`} revision={rev} onResolved={refresh} />
        <WorkflowVersions workflowId={workflowId} row={row} onChanged={refresh} />
      </main>
    );
  }

  return (
    <main class="screen">
      <div class="screen-header">
        <h1>Workflows</h1>
      </div>
      <p class="muted">
        The workflows in your vault. Projects run a published version; open a workflow to publish its draft or manage
        its versions.
      </p>
      {error !== null && <ErrorNotice error={error} title="The workflows could not be listed" />}
      {rows === null && error === null && <Skeleton lines={4} label="Listing the workflows…" />}
      {rows !== null && rows.length === 0 && (
        <EmptyState>No workflows in the vault yet. Make one in the Workflow Builder, or add a playbook below.</EmptyState>
      )}
      {rows !== null && rows.length > 0 && (
        <table class="list" aria-label="Workflows">
          <thead>
            <tr>
              <th scope="col">Workflow</th>
              <th scope="col">Latest version</th>
              <th scope="col">Stages</th>
              <th scope="col">Description</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr key={r.workflow_id}>
                <td>
                  <a href={href(['catalogue', r.workflow_id])}>{r.name || r.workflow_id}</a>
                  <div class="muted mono">{r.workflow_id}</div>
                </td>
                <td>
                  {r.pinned_version ? (
                    <span class="badge accent">{r.pinned_version}</span>
                  ) : (
                    <span class="badge warn">Draft only</span>
                  )}
                </td>
                <td>{r.stage_count}</td>
                <td class="muted">{r.description}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <PlaybooksSection onIngested={refresh} />
    </main>
  );
}

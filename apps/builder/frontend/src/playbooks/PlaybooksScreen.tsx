import { describeError, EmptyState, ErrorNotice, href, Notice, RefusalError, Skeleton } from '@nalto/ui';
import { useEffect, useState } from 'preact/hooks';
import { ingestConflict, ingestPlaybook, listPlaybooks } from '../api';

type Outcome =
  | { kind: 'done'; playbook: string; workflowId: string; version: string | null }
  | { kind: 'no-repo'; playbook: string; text: string }
  | { kind: 'exists'; playbook: string; text: string; workflowId: string }
  | { kind: 'failed'; playbook: string; error: unknown };

/** Playbook skills found in the skills folder, each of which can become a new workflow. */
export function PlaybooksScreen() {
  const [playbooks, setPlaybooks] = useState<string[] | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [publish, setPublish] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);

  useEffect(() => {
    listPlaybooks().then(setPlaybooks).catch(setLoadError);
  }, []);

  const ingest = async (name: string) => {
    setBusy(name);
    setOutcome(null);
    try {
      const r = await ingestPlaybook(name, publish);
      setOutcome({ kind: 'done', playbook: name, workflowId: r.workflow_id, version: r.version });
    } catch (e) {
      const exists = ingestConflict(e);
      if (e instanceof RefusalError && e.status === 412) setOutcome({ kind: 'no-repo', playbook: name, text: e.message });
      else if (exists) setOutcome({ kind: 'exists', playbook: name, text: exists.message, workflowId: exists.workflowId });
      else setOutcome({ kind: 'failed', playbook: name, error: e });
    } finally {
      setBusy(null);
    }
  };

  return (
    <main class="screen" style={{ maxWidth: '960px' }}>
      <div class="screen-header">
        <h1>Playbooks</h1>
      </div>
      <p class="muted">
        Playbooks are agent skills in <span class="mono">~/.claude/skills/playbook-*/</span> that declare a workflow.
        Ingesting one creates a new workflow draft with its prompts taken from the knowledge repository.
      </p>
      <label class="check" style={{ marginBottom: 'var(--space-3)' }}>
        <input type="checkbox" checked={publish} onChange={(e) => setPublish((e.currentTarget as HTMLInputElement).checked)} />
        Publish v1 right away
      </label>
      <div aria-live="polite">
        {outcome?.kind === 'done' && (
          <Notice tone="ok" title={`Created ${outcome.workflowId}`}>
            <p>
              {outcome.version ? `Published as ${outcome.version}. ` : 'Saved as a draft; nothing is published yet. '}
              <a href={href(['workflows', outcome.workflowId])}>Open {outcome.workflowId}</a>
            </p>
          </Notice>
        )}
        {outcome?.kind === 'no-repo' && (
          <Notice tone="error" title="The knowledge repository was not found">
            <p>{outcome.text}</p>
            <p>
              The playbook's prompts live there. <a href={href(['setup'])}>Set the knowledge repository in Setup</a>, then
              ingest again.
            </p>
          </Notice>
        )}
        {outcome?.kind === 'exists' && (
          <Notice tone="warn" title={`A workflow ${outcome.workflowId} already exists`}>
            <p>{outcome.text}</p>
            <p>
              <a href={href(['workflows', outcome.workflowId])}>Open {outcome.workflowId}</a>, or delete it first to ingest
              the playbook again.
            </p>
          </Notice>
        )}
        {outcome?.kind === 'failed' && <ErrorNotice error={outcome.error} title={`${outcome.playbook} could not be ingested`} />}
      </div>
      {loadError ? (
        <ErrorNotice error={loadError} title="The playbooks could not be listed" />
      ) : !playbooks ? (
        <Skeleton lines={3} label="Loading playbooks…" />
      ) : playbooks.length === 0 ? (
        <EmptyState>
          No playbooks found. Put a playbook skill in <span class="mono">~/.claude/skills/playbook-&lt;name&gt;/SKILL.md</span>.
        </EmptyState>
      ) : (
        <table class="list" aria-label="Available playbooks">
          <thead>
            <tr>
              <th scope="col">Playbook</th>
              <th scope="col">
                <span class="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {playbooks.map((p) => (
              <tr key={p}>
                <td class="mono">{p}</td>
                <td style={{ textAlign: 'right' }}>
                  <button type="button" class="small primary" disabled={busy !== null} aria-label={`Ingest ${p}`} onClick={() => ingest(p)}>
                    {busy === p ? 'Ingesting…' : 'Ingest'}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <span class="visually-hidden">{outcome?.kind === 'failed' ? describeError(outcome.error) : ''}</span>
    </main>
  );
}

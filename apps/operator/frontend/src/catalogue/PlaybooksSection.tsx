import { useEffect, useState } from 'preact/hooks';
import { ApiError, EmptyState, ErrorNotice, Notice, Skeleton, describeError, href } from '@nalto/ui';
import { availablePlaybooks, ingestPlaybook } from '../api/catalogue';

type Outcome =
  | { tone: 'ok'; workflowId: string; version: string | null }
  | { tone: 'error'; text: string; needsRepo: boolean };

/** Playbooks in the skills folder, each of which can become a workflow of the vault. */
export function PlaybooksSection({ onIngested }: { onIngested: () => void }) {
  const [names, setNames] = useState<string[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [publish, setPublish] = useState(true);
  const [busy, setBusy] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);

  useEffect(() => {
    const ctl = new AbortController();
    availablePlaybooks(ctl.signal).then(setNames, (e) => (e as Error)?.name !== 'AbortError' && setError(e));
    return () => ctl.abort();
  }, []);

  const ingest = async (name: string) => {
    setBusy(name);
    setOutcome(null);
    try {
      const answer = await ingestPlaybook(name, publish);
      setOutcome({ tone: 'ok', workflowId: answer.workflow_id, version: answer.version });
      onIngested();
    } catch (e) {
      setOutcome({ tone: 'error', text: describeError(e), needsRepo: e instanceof ApiError && e.status === 412 });
    } finally {
      setBusy(null);
    }
  };

  return (
    <section class="stack section-gap" aria-labelledby="playbooks-title">
      <h2 id="playbooks-title">Playbooks</h2>
      <p class="muted">
        Playbooks installed in your Claude skills folder. Adding one makes a workflow from it, with its prompts taken
        from the knowledge repository.
      </p>
      {error !== null && <ErrorNotice error={error} title="The playbooks could not be listed" />}
      {names === null && error === null && <Skeleton lines={2} label="Looking for playbooks…" />}
      {names !== null && names.length === 0 && <EmptyState>No playbooks are installed.</EmptyState>}
      {names !== null && names.length > 0 && (
        <>
          <label class="check">
            <input type="checkbox" checked={publish} onChange={(e) => setPublish((e.currentTarget as HTMLInputElement).checked)} />
            Publish the new workflow as v1 right away
          </label>
          <ul class="stack bare" aria-label="Available playbooks">
            {names.map((n) => (
              <li key={n} class="row card">
                <span class="mono">{n}</span>
                <span class="spacer" />
                <button type="button" disabled={busy !== null} onClick={() => void ingest(n)}>
                  {busy === n ? 'Adding…' : `Add ${n} as a workflow`}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      {outcome?.tone === 'ok' && (
        <Notice tone="ok" title="Workflow added">
          <p>
            <a href={href(['catalogue', outcome.workflowId])}>{outcome.workflowId}</a>{' '}
            {outcome.version ? `is published as ${outcome.version}.` : 'is saved as a draft; publish it before projects can use it.'}
          </p>
        </Notice>
      )}
      {outcome?.tone === 'error' && (
        <Notice tone="error" title="The playbook was not added">
          <p>{outcome.text}</p>
          {outcome.needsRepo && (
            <p>
              The knowledge repository holds the playbook's prompts. Set its folder in{' '}
              <a href={href(['settings'])}>Settings</a>, then try again.
            </p>
          )}
        </Notice>
      )}
    </section>
  );
}

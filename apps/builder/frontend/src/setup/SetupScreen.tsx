import { canPickFolder, describeError, ErrorNotice, Field, href, navigate, nativeApi, Notice, RefusalError } from '@nalto/ui';
import { useState } from 'preact/hooks';
import { type CheckResult, saveSetup } from '../api';
import { setupStatus } from '../setupState';

function FolderField(p: { label: string; value: string; onInput: (v: string) => void; hint: string; error?: string | null }) {
  const pick = async () => {
    const chosen = await nativeApi()?.pick_folder?.();
    if (chosen) p.onInput(chosen);
  };
  return (
    <Field label={p.label} hint={p.hint} error={p.error}>
      {({ id, describedBy, invalid }) => (
        <div class="row" style={{ flexWrap: 'nowrap' }}>
          <input
            id={id}
            type="text"
            class="mono"
            value={p.value}
            aria-invalid={invalid}
            aria-describedby={describedBy}
            spellcheck={false}
            onInput={(e) => p.onInput((e.currentTarget as HTMLInputElement).value)}
          />
          {canPickFolder() && (
            <button type="button" onClick={pick} aria-label={`Choose ${p.label.toLowerCase()}`}>
              Choose…
            </button>
          )}
        </div>
      )}
    </Field>
  );
}

function CheckRow({ title, check, optional }: { title: string; check: CheckResult; optional?: boolean }) {
  return (
    <li class="card stack" aria-label={`${title} check`} style={{ gap: 'var(--space-1)' }}>
      <div class="row">
        <strong>{title}</strong>
        {check.ok ? (
          <span class="badge ok">OK</span>
        ) : (
          <span class={`badge ${optional ? 'warn' : 'danger'}`}>{optional ? 'Not found (optional)' : 'Needs attention'}</span>
        )}
      </div>
      {check.ok && check.resolved_value && <div class="mono muted">{check.resolved_value}</div>}
      {check.error && <div>{check.error}</div>}
      {check.recovery_hint && <div class="muted">{check.recovery_hint}</div>}
    </li>
  );
}

/** Where the builder finds the shared folder and the knowledge repository; shown until the shared folder is valid. */
export function SetupScreen({ firstRun = false }: { firstRun?: boolean }) {
  const status = setupStatus.value!;
  const [shared, setShared] = useState(status.saved?.shared_folder ?? status.checks.shared_folder.resolved_value ?? '');
  const [knowledge, setKnowledge] = useState(status.saved?.knowledge_repo ?? status.checks.knowledge_repo.resolved_value ?? '');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [saved, setSaved] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setSaved(false);
    try {
      const next = await saveSetup(shared.trim(), knowledge.trim() || null);
      setupStatus.value = next;
      setSaved(true);
      if (next.configured && firstRun) navigate(['workflows']);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  const sharedError =
    error instanceof RefusalError && error.status === 400 ? describeError(error) : !status.checks.shared_folder.ok && (status.saved || saved) ? status.checks.shared_folder.error : null;

  return (
    <main class="screen" style={{ maxWidth: '820px' }}>
      <div class="screen-header">
        <h1>{firstRun ? 'Set up the Workflow Builder' : 'Setup'}</h1>
      </div>
      {firstRun && (
        <p class="muted">
          Tell the builder which folder your team shares workflows through. The knowledge repository is only needed
          to create workflows from playbooks; you can add it later.
        </p>
      )}
      <form class="stack" onSubmit={submit} aria-label="Setup">
        {status.shared_folder_env && (
          <Notice tone="info">
            The shared folder comes from the environment variable WORKFLOW_BUILDER_SHARED_FOLDER; what you save here is
            used when it is not set.
          </Notice>
        )}
        <FolderField
          label="Shared folder"
          value={shared}
          onInput={setShared}
          error={sharedError}
          hint="Workflows are stored in its workflows/ subfolder."
        />
        <FolderField
          label="Knowledge repository"
          value={knowledge}
          onInput={setKnowledge}
          hint={
            !status.saved?.knowledge_repo && status.checks.knowledge_repo.resolved_value
              ? 'Suggested: a clone found on this computer.'
              : 'Your clone of the knowledge repository (optional).'
          }
        />
        <div class="row">
          <button type="submit" class="primary" disabled={busy}>
            {busy ? 'Saving…' : firstRun ? 'Save and continue' : 'Save setup'}
          </button>
          {!firstRun && <a href={href(['workflows'])}>Back to workflows</a>}
        </div>
        {error && !(error instanceof RefusalError && error.status === 400) ? <ErrorNotice error={error} title="Setup was not saved" /> : null}
        {saved && status.configured && !firstRun && <Notice tone="ok">Setup saved.</Notice>}
      </form>
      <section aria-labelledby="checks-title" style={{ marginTop: 'var(--space-5)' }}>
        <h2 id="checks-title">Checks</h2>
        <ul class="stack" style={{ listStyle: 'none', padding: 0, margin: 0 }}>
          <CheckRow title="Shared folder" check={status.checks.shared_folder} />
          <CheckRow title="Knowledge repository" check={status.checks.knowledge_repo} optional />
        </ul>
      </section>
    </main>
  );
}

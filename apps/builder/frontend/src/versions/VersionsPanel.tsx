import { concerns, ConfirmDialog, createReloader, describeError, EmptyState, ErrorNotice, Notice, plural, Skeleton, useChanges, VersionBrowser, VersionInUse } from '@nalto/ui';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { changes } from '../live';
import { deleteVersion, getVersion, listVersions, overwriteVersion, publishWorkflow, type VersionRow } from '../api';

type Pending =
  | { kind: 'overwrite'; version: string; pinned: string[] | null }
  | { kind: 'delete'; version: string; pinned: string[] | null };

function Pins({ projects }: { projects: string[] }) {
  return (
    <ul aria-label="Pinned projects" style={{ margin: 0, paddingLeft: '1.2em' }}>
      {projects.map((p) => (
        <li key={p} class="mono">
          {p}
        </li>
      ))}
    </ul>
  );
}

/** Published versions of a workflow: publish the saved draft, overwrite or delete a version. */
export function VersionsPanel({ workflowId, dirty }: { workflowId: string; dirty: boolean }) {
  const [rows, setRows] = useState<VersionRow[] | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ tone: 'ok' | 'info'; text: string } | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [pending, setPending] = useState<Pending | null>(null);
  const [pendingError, setPendingError] = useState<string | null>(null);
  const [viewed, setViewed] = useState<{ open: string | null; compareWith: string | null }>({ open: null, compareWith: null });

  const load = () =>
    listVersions(workflowId)
      .then((r) => {
        setRows(r);
        setLoadError(null);
      })
      .catch(setLoadError);
  useEffect(() => {
    void load();
  }, [workflowId]);
  // Versions published or removed elsewhere show without a reload.
  const reloadSoon = useMemo(() => createReloader(() => load()), [workflowId]);
  useChanges(changes, (e) => {
    if (concerns(e, 'workflow', workflowId, ['versions'])) reloadSoon();
  });

  const latest = rows && rows.length ? rows[rows.length - 1].version : null;

  const publish = async () => {
    setBusy(true);
    setError(null);
    setMessage(null);
    try {
      const before = latest ?? (await listVersions(workflowId)).at(-1)?.version ?? null;
      const { version } = await publishWorkflow(workflowId);
      setMessage(
        version === before
          ? { tone: 'info', text: `The saved draft has not changed since ${version}: no new version was published.` }
          : { tone: 'ok', text: `Published ${version}.` },
      );
      await load();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const confirm = async () => {
    if (!pending) return;
    setBusy(true);
    setPendingError(null);
    try {
      if (pending.kind === 'overwrite') {
        const forced = pending.pinned !== null;
        const r = await overwriteVersion(workflowId, pending.version, forced);
        setMessage({
          tone: 'ok',
          text:
            r.pinned_projects.length > 0
              ? `${pending.version} now holds the saved draft. ${plural(r.pinned_projects.length, 'project')} run it: ${r.pinned_projects.join(', ')}.`
              : `${pending.version} now holds the saved draft.`,
        });
      } else {
        await deleteVersion(workflowId, pending.version);
        setMessage({ tone: 'ok', text: `Deleted ${pending.version}.` });
      }
      setPending(null);
      await load();
    } catch (e) {
      if (e instanceof VersionInUse) setPending({ ...pending, pinned: e.pinnedProjects });
      else setPendingError(describeError(e));
    } finally {
      setBusy(false);
    }
  };

  const open = (p: Pending) => {
    setPendingError(null);
    setPending(p);
  };

  return (
    <section class="stack" aria-label="Versions">
      <div class="row">
        <button type="button" class="primary" onClick={publish} disabled={busy || dirty}>
          Publish the draft
        </button>
        <span class="muted">
          {dirty
            ? 'Save your changes first: publishing copies the draft as it is saved in the shared folder.'
            : 'Projects pin a published version; the draft can keep changing.'}
        </span>
      </div>
      {message && <Notice tone={message.tone}>{message.text}</Notice>}
      {error ? <ErrorNotice error={error} title="Nothing was published" /> : null}
      {loadError ? (
        <ErrorNotice error={loadError} title="The versions could not be listed" />
      ) : !rows ? (
        <Skeleton lines={3} label="Loading versions…" />
      ) : rows.length === 0 ? (
        <EmptyState>No published versions yet. Publish the draft to let projects pin it.</EmptyState>
      ) : (
        <table class="list" aria-label="Published versions">
          <thead>
            <tr>
              <th scope="col">Version</th>
              <th scope="col">Pinned by</th>
              <th scope="col">
                <span class="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {rows
              .slice()
              .reverse()
              .map((r) => (
                <tr key={r.version}>
                  <td>
                    <strong class="mono">{r.version}</strong> {r.version === latest && <span class="badge accent">Latest</span>}
                  </td>
                  <td>
                    {r.pin_count === 0 ? (
                      <span class="muted">No project</span>
                    ) : (
                      <>
                        {plural(r.pin_count, 'project')}: <span class="mono">{r.pinned_projects.join(', ')}</span>
                      </>
                    )}
                  </td>
                  <td style={{ textAlign: 'right' }}>
                    <div class="row" style={{ justifyContent: 'flex-end' }}>
                      <button
                        type="button"
                        class="small"
                        aria-pressed={viewed.open === r.version}
                        onClick={() => setViewed({ open: r.version, compareWith: null })}
                      >
                        Open {r.version}
                      </button>
                      <button
                        type="button"
                        class="small"
                        disabled={busy || dirty}
                        onClick={() => open({ kind: 'overwrite', version: r.version, pinned: null })}
                      >
                        Overwrite {r.version} from draft
                      </button>
                      <button
                        type="button"
                        class="small danger"
                        disabled={busy}
                        onClick={() =>
                          // The pins are known already: a pinned version says so before anything is confirmed.
                          open({ kind: 'delete', version: r.version, pinned: r.pin_count > 0 ? r.pinned_projects : null })
                        }
                      >
                        Delete {r.version}
                      </button>
                    </div>
                  </td>
                </tr>
              ))}
          </tbody>
        </table>
      )}
      {rows && (
        <VersionBrowser
          versions={rows.map((r) => r.version)}
          open={viewed.open !== null && rows.some((r) => r.version === viewed.open) ? viewed.open : null}
          compareWith={viewed.compareWith !== null && rows.some((r) => r.version === viewed.compareWith) ? viewed.compareWith : null}
          onChange={(open, compareWith) => setViewed({ open, compareWith })}
          load={(v, signal) => getVersion(workflowId, v, signal)}
        />
      )}
      <ConfirmDialog
        open={pending !== null}
        title={
          pending?.kind === 'overwrite'
            ? pending.pinned
              ? `${pending.version} is pinned — overwrite anyway?`
              : `Overwrite ${pending?.version} with the saved draft?`
            : pending?.pinned
              ? `${pending.version} cannot be deleted`
              : `Delete ${pending?.version}?`
        }
        confirmLabel={pending?.kind === 'overwrite' ? (pending.pinned ? 'Overwrite anyway' : 'Overwrite') : 'Delete version'}
        danger
        busy={busy}
        disabled={pending?.kind === 'delete' && pending.pinned !== null}
        onCancel={() => setPending(null)}
        onConfirm={confirm}
      >
        {pending?.kind === 'overwrite' && !pending.pinned && (
          <p>The content of {pending.version} is replaced with the draft as it is saved now. Its number stays the same.</p>
        )}
        {pending?.kind === 'overwrite' && pending.pinned && (
          <>
            <p>These projects run {pending.version}; after the overwrite their next stage runs use the new content:</p>
            <Pins projects={pending.pinned} />
          </>
        )}
        {pending?.kind === 'delete' && !pending.pinned && <p>The folder versions/{pending.version}/ is removed. Projects can no longer pin it.</p>}
        {pending?.kind === 'delete' && pending.pinned && (
          <>
            <p>
              {plural(pending.pinned.length, 'project')} {pending.pinned.length === 1 ? 'runs' : 'run'} {pending.version}, so it
              cannot be deleted. Move {pending.pinned.length === 1 ? 'it' : 'them'} to another version first (in the operator,
              with Upgrade on the project's page):
            </p>
            <Pins projects={pending.pinned} />
          </>
        )}
        {pendingError && (
          <div class="notice error" role="alert">
            {pendingError}
          </div>
        )}
      </ConfirmDialog>
    </section>
  );
}

import { useEffect, useRef, useState } from 'preact/hooks';
import { workflowsRevision } from '../live';
import { ConfirmDialog, EmptyState, ErrorNotice, Notice, Skeleton, VersionBrowser, VersionInUse, describeError } from '@nalto/ui';
import {
  deleteVersion,
  getVersionWorkflow,
  listVersions,
  overwriteVersion,
  publishWorkflow,
  type VersionRow,
  type WorkflowRow,
} from '../api/catalogue';
import { PinnedProjects } from './PinnedProjects';

interface Props {
  workflowId: string;
  row: WorkflowRow | null;
  onChanged: () => void;
}

type Pending =
  | { action: 'overwrite'; version: string; pins: string[] | null }
  | { action: 'delete'; version: string; pins: string[] };

type Outcome = { tone: 'ok' | 'info'; text: string } | { tone: 'error'; title: string; text: string; pins?: string[] };

/** One workflow: publish its draft, and its versions with the projects pinned to each. */
export function WorkflowVersions({ workflowId, row, onChanged }: Props) {
  const [versions, setVersions] = useState<VersionRow[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [pending, setPending] = useState<Pending | null>(null);
  const [viewed, setViewed] = useState<{ open: string | null; compareWith: string | null }>({ open: null, compareWith: null });

  const load = async (signal?: AbortSignal) => {
    try {
      setVersions(await listVersions(workflowId, signal));
      setError(null);
    } catch (e) {
      if ((e as Error)?.name !== 'AbortError') setError(e);
    }
  };

  useEffect(() => {
    const ctl = new AbortController();
    setVersions(null);
    setViewed({ open: null, compareWith: null });
    void load(ctl.signal);
    return () => ctl.abort();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [workflowId]);
  // Versions published or removed elsewhere, without clearing the list meanwhile.
  const rev = workflowsRevision();
  const firstRev = useRef(rev);
  useEffect(() => {
    if (rev !== firstRev.current) void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rev]);

  const after = async () => {
    await load();
    onChanged();
  };

  const publish = async () => {
    setBusy(true);
    setOutcome(null);
    const before = versions?.map((v) => v.version) ?? [];
    try {
      const { version } = await publishWorkflow(workflowId);
      setOutcome(
        before.includes(version)
          ? { tone: 'info', text: `The draft has no changes since ${version}, so nothing new was published.` }
          : { tone: 'ok', text: `Published ${version}. New projects can now be pinned to it.` },
      );
      await after();
    } catch (e) {
      setOutcome({ tone: 'error', title: 'The draft was not published', text: describeError(e) });
    } finally {
      setBusy(false);
    }
  };

  const overwrite = async (version: string, force: boolean) => {
    setBusy(true);
    setOutcome(null);
    try {
      const answer = await overwriteVersion(workflowId, version, force);
      setPending(null);
      setOutcome({
        tone: 'ok',
        text:
          `${version} now holds the current draft.` +
          (answer.pinned_projects.length ? ` Pinned projects use it from their next stage run: ${answer.pinned_projects.join(', ')}.` : ''),
      });
      await after();
    } catch (e) {
      // Pinned projects refuse the overwrite: show them and ask again, this time to force it.
      if (e instanceof VersionInUse) setPending({ action: 'overwrite', version, pins: e.pinnedProjects });
      else {
        setPending(null);
        setOutcome({ tone: 'error', title: `${version} was not overwritten`, text: describeError(e) });
      }
    } finally {
      setBusy(false);
    }
  };

  const remove = async (version: string) => {
    setBusy(true);
    setOutcome(null);
    try {
      await deleteVersion(workflowId, version);
      setPending(null);
      setOutcome({ tone: 'ok', text: `${version} was deleted.` });
      await after();
    } catch (e) {
      setPending(null);
      setOutcome(
        e instanceof VersionInUse
          ? {
              tone: 'error',
              title: `${version} cannot be deleted while projects use it`,
              text: 'Upgrade these projects to another version first:',
              pins: e.pinnedProjects,
            }
          : { tone: 'error', title: `${version} was not deleted`, text: describeError(e) },
      );
    } finally {
      setBusy(false);
    }
  };

  const pins = pending?.action === 'overwrite' ? pending.pins : null;
  const deletePins = pending?.action === 'delete' ? pending.pins : [];

  return (
    <>
      <div class="screen-header">
        <h1>{row?.name || workflowId}</h1>
        <span class="badge">{row ? `${row.stage_count} stages` : ''}</span>
        <span class="spacer" />
        <button type="button" class="primary" disabled={busy} onClick={() => void publish()}>
          Publish draft
        </button>
      </div>
      {row?.description && <p class="muted">{row.description}</p>}
      {outcome && (
        <Notice tone={outcome.tone} title={outcome.tone === 'error' ? outcome.title : undefined}>
          <p>{outcome.text}</p>
          {outcome.tone === 'error' && outcome.pins && <PinnedProjects slugs={outcome.pins} label="Pinned projects" />}
        </Notice>
      )}
      {error !== null && <ErrorNotice error={error} title="The versions could not be read" />}
      {versions === null && error === null && <Skeleton lines={3} label="Reading the versions…" />}
      {versions !== null && versions.length === 0 && (
        <EmptyState>Nothing is published yet. Publish the draft to make version v1 that projects can use.</EmptyState>
      )}
      {versions !== null && versions.length > 0 && (
        <table class="list" aria-label="Versions">
          <thead>
            <tr>
              <th scope="col">Version</th>
              <th scope="col">Projects using it</th>
              <th scope="col">Actions</th>
            </tr>
          </thead>
          <tbody>
            {[...versions].reverse().map((v) => (
              <tr key={v.version}>
                <th scope="row">{v.version}</th>
                <td>
                  <div class="muted">{v.pin_count === 1 ? '1 project' : `${v.pin_count} projects`}</div>
                  <PinnedProjects slugs={v.pinned_projects} label={`Projects on ${v.version}`} />
                </td>
                <td>
                  <div class="row">
                    <button
                      type="button"
                      class="small"
                      aria-pressed={viewed.open === v.version}
                      onClick={() => setViewed({ open: v.version, compareWith: null })}
                    >
                      Open {v.version}
                    </button>
                    <button
                      type="button"
                      class="small"
                      disabled={busy}
                      onClick={() => setPending({ action: 'overwrite', version: v.version, pins: null })}
                    >
                      Overwrite {v.version} with draft
                    </button>
                    <button
                      type="button"
                      class="small danger"
                      disabled={busy}
                      onClick={() => setPending({ action: 'delete', version: v.version, pins: v.pinned_projects })}
                    >
                      Delete {v.version}
                    </button>
                  </div>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {versions !== null && (
        <VersionBrowser
          versions={versions.map((v) => v.version)}
          open={viewed.open}
          compareWith={viewed.compareWith}
          onChange={(open, compareWith) => setViewed({ open, compareWith })}
          load={(v, signal) => getVersionWorkflow(workflowId, v, signal)}
        />
      )}
      <ConfirmDialog
        title={
          pins ? `${pending?.version} is used by ${pins.length === 1 ? '1 project' : `${pins.length} projects`}` : `Overwrite ${pending?.version}?`
        }
        open={pending?.action === 'overwrite'}
        confirmLabel={pins ? 'Overwrite anyway' : 'Overwrite'}
        danger
        busy={busy}
        onCancel={() => setPending(null)}
        onConfirm={() => pending && void overwrite(pending.version, pins !== null)}
      >
        {pins ? (
          <>
            <p>These projects run {pending?.version}. Overwriting changes their stages from their next run on:</p>
            <PinnedProjects slugs={pins} label="Pinned projects" />
          </>
        ) : (
          <p>
            The published {pending?.version} is replaced by the current draft. Publishing a new version instead keeps{' '}
            {pending?.version} as it is.
          </p>
        )}
      </ConfirmDialog>
      <ConfirmDialog
        title={deletePins.length > 0 ? `${pending?.version} is used by ${deletePins.length === 1 ? '1 project' : `${deletePins.length} projects`}` : `Delete ${pending?.version}?`}
        open={pending?.action === 'delete'}
        confirmLabel="Delete version"
        danger
        busy={busy}
        disabled={deletePins.length > 0}
        onCancel={() => setPending(null)}
        onConfirm={() => pending && void remove(pending.version)}
      >
        {deletePins.length > 0 ? (
          <>
            <p>
              A version that projects use cannot be deleted. Upgrade {deletePins.length === 1 ? 'this project' : 'these projects'} to
              another version first (Upgrade, on the project's page):
            </p>
            <PinnedProjects slugs={deletePins} label="Projects using it" />
          </>
        ) : (
          <p>The version's folder is removed from the vault. No project uses it.</p>
        )}
      </ConfirmDialog>
    </>
  );
}

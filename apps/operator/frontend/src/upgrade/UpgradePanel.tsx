import { useEffect, useState } from 'preact/hooks';
import { ConfirmDialog, ErrorNotice, Notice, SelectField, Skeleton, VersionCompare, describeError } from '@nalto/ui';
import {
  getVersionWorkflow,
  listVersions,
  upgradePreview,
  upgradeProject,
  type UpgradePreview,
  type VersionRow,
  type VersionWorkflow,
} from '../api/catalogue';
import type { ProjectDetail } from '../api/projects';
import { readFile } from '../api/files';
import { kOverlayFile, parseOverlay } from './overlay';
import { PromptDiff } from './PromptDiff';

interface Props {
  slug: string;
  project: ProjectDetail;
  workflowId: string;
  version: string;
  /**
   * Stage ids whose prompt this project overrides (its overlay), so the
   * preview can say the change does not reach it; read from the project's
   * overrides file when not given.
   */
  promptOverrides?: readonly string[];
  reload: () => void;
}

const kFieldLabel: Record<string, string> = {
  prompt: 'prompt',
  operator_inputs: 'inputs',
  goal: 'goal',
  artifacts: 'files read or written',
};

const versionNumber = (v: string) => Number(v.slice(1));

interface Loaded {
  preview: UpgradePreview;
  /** The two versions as published (no overlay), with their prompts; null when the service does not share them. */
  from: VersionWorkflow | null;
  to: VersionWorkflow | null;
  /** Why a version's prompts could not be read, when the service refused them. */
  textsError: unknown;
}

/** Moves the project to another published version of its workflow, after showing what changes. */
export function UpgradePanel({ slug, project, workflowId, version, promptOverrides: given, reload }: Props) {
  const [readOverrides, setReadOverrides] = useState<readonly string[]>([]);
  const promptOverrides = given ?? readOverrides;
  const [versions, setVersions] = useState<VersionRow[] | null>(null);
  const [target, setTarget] = useState('');
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [busy, setBusy] = useState<null | 'preview' | 'upgrade'>(null);
  const [error, setError] = useState<unknown>(null);
  const [confirm, setConfirm] = useState(false);
  const [done, setDone] = useState<string | null>(null);

  useEffect(() => {
    const ctl = new AbortController();
    listVersions(workflowId, ctl.signal).then(
      (rows) => {
        setVersions(rows);
        const others = rows.filter((r) => r.version !== version);
        const newer = others.filter((r) => versionNumber(r.version) > versionNumber(version));
        setTarget((newer[newer.length - 1] ?? others[others.length - 1])?.version ?? '');
      },
      (e) => (e as Error)?.name !== 'AbortError' && setError(e),
    );
    return () => ctl.abort();
  }, [workflowId, version]);

  const preview = async () => {
    setBusy('preview');
    setError(null);
    setLoaded(null);
    try {
      // The change list compares the versions as published, so the prompts shown beside it are the published
      // ones too; an override of the project is named under its stage's diff instead of being mixed into it.
      let textsError: unknown = null;
      const texts = (v: string) =>
        getVersionWorkflow(workflowId, v).catch((e: unknown) => {
          textsError = e;
          return null;
        });
      const overridden = given
        ? Promise.resolve(given)
        : readFile(slug, kOverlayFile)
            .then(parseOverlay)
            .then((o) => Object.keys(o.stages).filter((id) => 'prompt' in o.stages[id]))
            .catch(() => [] as string[]);
      const [p, from, to, prompts] = await Promise.all([upgradePreview(slug, target), texts(version), texts(target), overridden]);
      setReadOverrides(prompts);
      setLoaded({ preview: p, from, to, textsError });
    } catch (e) {
      setError(e);
    } finally {
      setBusy(null);
    }
  };

  const upgrade = async () => {
    setBusy('upgrade');
    setError(null);
    try {
      const { workflow_ref } = await upgradeProject(slug, target);
      setConfirm(false);
      setLoaded(null);
      setDone(workflow_ref);
      reload();
    } catch (e) {
      setConfirm(false);
      setError(e);
    } finally {
      setBusy(null);
    }
  };

  const others = (versions ?? []).filter((r) => r.version !== version);
  const stageName = (id: string) =>
    project.workflow_stages.find((s) => s.stage.id === id)?.stage.name ??
    loaded?.to?.stages.find((s) => s.id === id)?.name ??
    loaded?.from?.stages.find((s) => s.id === id)?.name ??
    id;
  const prompt = (w: VersionWorkflow | null, id: string) => w?.stages.find((s) => s.id === id)?.prompt;
  const p = loaded?.preview;

  return (
    <section class="card stack" aria-labelledby="upgrade-title">
      <h2 id="upgrade-title">Upgrade to another version</h2>
      <p class="muted">
        This project runs {workflowId}@{version}. Upgrading moves it to another published version; its files, comments
        and history stay as they are.
      </p>
      {done && (
        <Notice tone="ok" title="Upgraded">
          <p>The project now runs {done}.</p>
        </Notice>
      )}
      {versions === null && error === null && <Skeleton lines={2} label="Reading the versions…" />}
      {versions !== null && others.length === 0 && (
        <p class="muted">No other version of {workflowId} is published. Publish one in Workflows first.</p>
      )}
      {others.length > 0 && (
        <div class="row align-end">
          <SelectField
            label="Target version"
            value={target}
            options={others.map((r) => ({
              value: r.version,
              label: `${r.version}${versionNumber(r.version) > versionNumber(version) ? ' (newer)' : ' (older)'}`,
            }))}
            onChange={(v) => {
              setTarget(v);
              setLoaded(null);
            }}
          />
          <button type="button" disabled={!target || busy !== null} onClick={() => void preview()}>
            {busy === 'preview' ? 'Comparing…' : 'Preview upgrade'}
          </button>
        </div>
      )}
      <ErrorNotice error={error} title="The upgrade did not go through" />
      {p && (
        <div class="stack" aria-label={`Changes from ${p.from_version} to ${p.to_version}`} role="region">
          <h3>
            From {p.from_version} to {p.to_version}
          </h3>
          {loaded.from && loaded.to ? (
            <VersionCompare
              before={loaded.from}
              after={loaded.to}
              beforeLabel={p.from_version}
              afterLabel={p.to_version}
              note={(stage) =>
                promptOverrides.includes(stage.id) && (
                  <p>
                    This project runs its own prompt for {stage.name} (an override), and the override moves with it to{' '}
                    {p.to_version}: a change of this prompt reaches the project only once the override is removed.
                  </p>
                )
              }
            />
          ) : (
            <>
          {p.stages_changed.length === 0 ? (
                <p>The stages' prompts, goals, inputs and files are the same in both versions.</p>
              ) : (
                <table class="list" aria-label="Stage changes">
                  <thead>
                    <tr>
                      <th scope="col">Stage</th>
                      <th scope="col">Change</th>
                    </tr>
                  </thead>
                  <tbody>
                    {p.stages_changed.map((c) => (
                      <tr key={c.stage_id}>
                        <td>
                          {stageName(c.stage_id)}
                        </td>
                        <td>
                          <span class={`badge ${c.change === 'added' ? 'ok' : c.change === 'removed' ? 'danger' : 'warn'}`}>
                            {c.change === 'added' ? 'Added' : c.change === 'removed' ? 'Removed' : 'Modified'}
                          </span>{' '}
                          {c.field_changes.length > 0 && `Changed: ${c.field_changes.map((f) => kFieldLabel[f] ?? f).join(', ')}`}
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              )}
          {p.stages_changed
            .filter((c) => c.field_changes.includes('prompt'))
            .map((c) => {
              const before = prompt(loaded.from, c.stage_id);
              const after = prompt(loaded.to, c.stage_id);
              return (
                <div key={c.stage_id} class="stack">
                  <h4>Prompt of {stageName(c.stage_id)}</h4>
                  {before !== undefined && after !== undefined ? (
                    <PromptDiff
                      label={`Prompt changes of ${stageName(c.stage_id)}`}
                      before={before}
                      after={after}
                      beforeTitle={p.from_version}
                      afterTitle={p.to_version}
                    />
                  ) : loaded.textsError !== null ? (
                    <p class="muted">
                      The prompt texts could not be read ({describeError(loaded.textsError)}), so the change itself
                      cannot be shown here. Compare the two versions in the Workflow Builder.
                    </p>
                  ) : (
                    <p class="muted">
                      The prompt texts of the versions cannot be read through this app's service, so the change itself
                      cannot be shown here. Compare the two versions in the Workflow Builder.
                    </p>
                  )}
                  {promptOverrides.includes(c.stage_id) && (
                    <p>
                      This project runs its own prompt for {stageName(c.stage_id)} (an override), and the override
                      moves with it to {p.to_version}: this change reaches the project only once the override is
                      removed.
                    </p>
                  )}
                </div>
              );
            })}
            </>
          )}
          {p.overlay_conflicts.length > 0 && (
            <Notice tone="warn" title="Overrides without a stage in the new version">
              <p>
                This project overrides {p.overlay_conflicts.length === 1 ? 'a stage' : 'stages'} that {p.to_version} does
                not have: {p.overlay_conflicts.map(stageName).join(', ')}. The override stays in the project and has no
                effect on {p.to_version}; it applies again on a version that has the stage.
              </p>
            </Notice>
          )}
          <div class="row">
            <button type="button" class="primary" disabled={busy !== null} onClick={() => setConfirm(true)}>
              Upgrade to {p.to_version}
            </button>
          </div>
        </div>
      )}
      <ConfirmDialog
        title={`Upgrade this project to ${target}?`}
        open={confirm}
        confirmLabel={`Upgrade to ${target}`}
        busy={busy === 'upgrade'}
        onCancel={() => setConfirm(false)}
        onConfirm={() => void upgrade()}
      >
        <p>
          The project will run {workflowId}@{target} from its next stage on. Its overrides move with it to {target}.
        </p>
      </ConfirmDialog>
    </section>
  );
}

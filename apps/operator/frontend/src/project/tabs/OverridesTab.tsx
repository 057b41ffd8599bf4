import { useEffect, useState } from 'preact/hooks';
import { ApiError, ConfirmDialog, ErrorNotice, Notice, Skeleton, href } from '@nalto/ui';
import { deleteOverride, getOverrides, getVersionWorkflow, type OverridesInfo, type VersionWorkflow } from '../../api/catalogue';
import { readFile } from '../../api/files';
import { getPrompt } from '../../api/stage';
import type { Stage } from '../../api/projects';
import '../../files/folder.css';
import { kOverlayFile, parseOverlay, versionPin, type Overlay } from '../../upgrade/overlay';
import { StageOverrideEditor, kEditableFields, kFieldTitle, type EditableField } from '../../upgrade/StageOverrideEditor';
import type { ProjectTabProps } from './types';

interface Loaded {
  info: OverridesInfo;
  overlay: Overlay;
  version: VersionWorkflow | null;
  /** The current stage's prompt as the project runs it (overrides applied). */
  current: { stageId: string; prompt: string } | null;
  /** The service's refusal when the overlay is bound to another version than the project's pin. */
  mismatch: string | null;
}

function show(value: unknown): string {
  if (value === undefined) return '';
  if (typeof value === 'string') return value;
  if (Array.isArray(value) && value.every((v) => typeof v === 'string')) return value.length ? value.join('\n') : '(none)';
  if (Array.isArray(value))
    return value.length
      ? value
          .map((v) => {
            const o = (v ?? {}) as Record<string, unknown>;
            return `${String(o.label ?? o.key)} (${String(o.key)}, ${String(o.type ?? 'short_text')}${o.required ? ', required' : ''})`;
          })
          .join('\n')
      : '(none)';
  return JSON.stringify(value, null, 2);
}

/** Per-stage overrides of this project beside the pinned version's values (the upgrade is in the project's header). */
export function OverridesTab({ slug, project, reload }: ProjectTabProps) {
  const pin = versionPin(project.workflow_ref);
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [editing, setEditing] = useState<Stage | null>(null);
  const [removing, setRemoving] = useState<Stage | null>(null);
  const [busy, setBusy] = useState(false);
  const [generation, setGeneration] = useState(0);

  useEffect(() => {
    const ctl = new AbortController();
    setError(null);
    (async () => {
      let info: OverridesInfo;
      let mismatch: string | null = null;
      try {
        info = await getOverrides(slug, ctl.signal);
      } catch (e) {
        // An overlay bound to another version is refused; its file still says which stages it holds.
        if (!(e instanceof ApiError && e.status === 409)) throw e;
        mismatch = e.message;
        const parsed = await parseOverlay(await readFile(slug, kOverlayFile, ctl.signal));
        info = { override_version: parsed.overrideVersion, stage_ids: Object.keys(parsed.stages).sort() };
      }
      let overlay: Overlay = { overrideVersion: null, stages: {} };
      if (info.stage_ids.length > 0) {
        try {
          overlay = await parseOverlay(await readFile(slug, kOverlayFile, ctl.signal));
        } catch (e) {
          if (!(e instanceof ApiError && e.status === 404)) throw e;
        }
      }
      const [version, current] = await Promise.all([
        pin ? getVersionWorkflow(pin.workflowId, pin.version, ctl.signal).catch(() => null) : null,
        // Only a start for editing, so a refusal (no knowledge repository, say) is not an error here.
        getPrompt(slug, ctl.signal).then(
          (p) => ({ stageId: p.stage_id, prompt: p.original }),
          () => null,
        ),
      ]);
      setLoaded({ info, overlay, version, current, mismatch });
    })().catch((e) => (e as Error)?.name !== 'AbortError' && setError(e));
    return () => ctl.abort();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [slug, project.workflow_ref, generation]);

  const changed = () => {
    setEditing(null);
    setRemoving(null);
    setGeneration((g) => g + 1);
    reload();
  };

  const remove = async () => {
    if (!removing) return;
    setBusy(true);
    try {
      await deleteOverride(slug, removing.id);
      changed();
    } catch (e) {
      setError(e);
      setRemoving(null);
    } finally {
      setBusy(false);
    }
  };

  if (!pin) {
    return (
      <Notice tone="info" title="Overrides need a published version">
        <p>
          This project runs {project.workflow_ref ?? 'no workflow'}, which is not a published version. Overrides and
          upgrades are for projects pinned to a version such as <span class="mono">intake@v1</span>.
        </p>
      </Notice>
    );
  }

  const versionStage = (id: string) => loaded?.version?.stages.find((s) => s.id === id);
  const versionValues = (stage: Stage): Partial<Record<EditableField, unknown>> => {
    const vs = versionStage(stage.id);
    const patch = loaded?.overlay.stages[stage.id] ?? {};
    const out: Partial<Record<EditableField, unknown>> = {};
    for (const f of kEditableFields) {
      if (vs) out[f] = vs[f];
      // Without the version's own copy, a field the project does not override shows the version's value anyway.
      else if (f in patch) continue;
      else if (f !== 'prompt') out[f] = (stage as unknown as Record<string, unknown>)[f];
      else if (loaded?.current?.stageId === stage.id) out[f] = loaded.current.prompt;
    }
    return out;
  };


  return (
    <div class="stack">
      <section class="stack" aria-labelledby="overrides-title">
        <h2 id="overrides-title">Stage overrides</h2>
        <p class="muted">
          Change a stage for this project only; the shared workflow{' '}
          <a href={href(['catalogue', pin.workflowId])}>{pin.workflowId}</a> stays as it is.
        </p>
        {error !== null && <ErrorNotice error={error} title="The overrides could not be read or changed" />}
        {loaded === null && error === null && <Skeleton lines={4} label="Reading the overrides…" />}
        {loaded && (loaded.mismatch !== null || (loaded.info.override_version && loaded.info.override_version !== pin.version)) && (
          <Notice tone="warn" title="The overrides were written for another version">
            <p>
              The overrides file is bound to {loaded.info.override_version ?? 'no version'} while the project runs {pin.version}. They
              cannot be changed until the project runs that version again or they are removed.
            </p>
            {loaded.mismatch && <p class="mono">{loaded.mismatch}</p>}
          </Notice>
        )}
        {loaded &&
          project.workflow_stages.map(({ stage }) => {
            const patch = loaded.overlay.stages[stage.id] ?? null;
            const overridden = loaded.info.stage_ids.includes(stage.id);
            const values = versionValues(stage);
            const fields = patch ? Object.keys(patch) : [];
            return (
              <article key={stage.id} class="card stack" aria-label={`Stage ${stage.name}`}>
                <div class="row">
                  <h3 class="flush">{stage.name}</h3>
                  {overridden ? <span class="badge warn">Overridden</span> : <span class="badge">As in {pin.version}</span>}
                  <span class="spacer" />
                  <button
                    type="button"
                    class="small"
                    disabled={loaded.mismatch !== null}
                    onClick={() => setEditing(stage)}
                  >
                    {overridden ? `Edit override of ${stage.name}` : `Override ${stage.name}`}
                  </button>
                  {overridden && (
                    <button type="button" class="small danger" onClick={() => setRemoving(stage)}>
                      Remove override of {stage.name}
                    </button>
                  )}
                </div>
                {overridden && fields.length === 0 && (
                  <p class="muted">The override holds no field this app knows; the stage runs as in {pin.version}.</p>
                )}
                {fields.map((f) => (
                  <div key={f} class="override-grid">
                    <div>
                      <div class="field-label">
                        {kFieldTitle[f as EditableField] ?? f} in {pin.version}
                      </div>
                      <div class="value-box">
                        {f in values ? show(values[f as EditableField]) : <span class="muted">Not available here</span>}
                      </div>
                    </div>
                    <div>
                      <div class="field-label">{kFieldTitle[f as EditableField] ?? f} for this project</div>
                      <div class="value-box">{show(patch?.[f])}</div>
                    </div>
                  </div>
                ))}
              </article>
            );
          })}
        {loaded &&
          loaded.info.stage_ids
            .filter((id) => !project.workflow_stages.some((s) => s.stage.id === id))
            .map((id) => (
              <article key={id} class="card row" aria-label={`Override of ${id}`}>
                <span>
                  Override of <span class="mono">{id}</span>, a stage {pin.version} does not have. It has no effect now and
                  applies again on a version with that stage.
                </span>
                <span class="spacer" />
                <button
                  type="button"
                  class="small danger"
                  onClick={() => setRemoving({ id, name: id } as Stage)}
                >
                  Remove override of {id}
                </button>
              </article>
            ))}
      </section>
      {editing && loaded && (
        <StageOverrideEditor
          slug={slug}
          stage={editing}
          patch={loaded.overlay.stages[editing.id] ?? null}
          versionValues={versionValues(editing)}
          onClose={() => setEditing(null)}
          onSaved={changed}
        />
      )}
      <ConfirmDialog
        title={`Remove the override of ${removing?.name}?`}
        open={removing !== null}
        confirmLabel="Remove override"
        danger
        busy={busy}
        onCancel={() => setRemoving(null)}
        onConfirm={() => void remove()}
      >
        <p>The stage runs as in {pin.version} again for this project.</p>
      </ConfirmDialog>
    </div>
  );
}

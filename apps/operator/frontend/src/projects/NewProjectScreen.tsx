import { useEffect, useState } from 'preact/hooks';
import {
  ErrorNotice,
  FieldErrors,
  Notice,
  RefusalError,
  SelectField,
  Skeleton,
  TextField,
  href,
  navigate,
} from '@nalto/ui';
import { listPublishedVersions, listWorkflowChoices, type WorkflowChoice } from '../api/picker';
import { createProject } from '../api/projects';
import { focusFirstFieldOf } from '../project/stage/focus';
import { getPlaybook } from '../api/setup';
import { clientProblem, slugProblem, suggestSlug } from './list';

const kDefault = '';

/** A new project: client, folder name and the workflow version it is pinned to. */
export function NewProjectScreen() {
  const [client, setClient] = useState('');
  const [slug, setSlug] = useState('');
  const [slugTouched, setSlugTouched] = useState(false);
  const [choices, setChoices] = useState<WorkflowChoice[] | null>(null);
  const [hasPlaybook, setHasPlaybook] = useState(false);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [workflowId, setWorkflowId] = useState(kDefault);
  const [versions, setVersions] = useState<string[] | null>(null);
  const [version, setVersion] = useState('');
  const [fieldErrors, setFieldErrors] = useState<Record<string, string | undefined>>({});
  const [failure, setFailure] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [submitted, setSubmitted] = useState(false);

  useEffect(() => {
    const ctl = new AbortController();
    Promise.all([listWorkflowChoices(ctl.signal), getPlaybook(ctl.signal).catch(() => null)])
      .then(([list, playbook]) => {
        setChoices(list);
        setHasPlaybook(playbook !== null);
        if (!playbook && list.length > 0) setWorkflowId(list[0].workflow_id);
      })
      .catch((e) => !ctl.signal.aborted && setLoadError(e));
    return () => ctl.abort();
  }, []);

  // The versions of the chosen workflow, the latest preselected.
  useEffect(() => {
    setVersions(null);
    if (workflowId === kDefault) return;
    const ctl = new AbortController();
    const choice = choices?.find((c) => c.workflow_id === workflowId);
    listPublishedVersions(workflowId, ctl.signal)
      .then((rows) => {
        const list = rows.map((r) => r.version).reverse();
        setVersions([...list, 'draft']);
        setVersion(choice?.pinned_version ?? list[0] ?? 'draft');
      })
      .catch(() => {
        if (ctl.signal.aborted) return;
        setVersions(['draft']);
        setVersion('draft');
      });
    return () => ctl.abort();
  }, [workflowId, choices]);

  const effectiveSlug = slugTouched ? slug : suggestSlug(client);
  const slugError = fieldErrors.slug ?? (slugTouched || submitted ? slugProblem(effectiveSlug) : null);
  const clientError = fieldErrors.client ?? (submitted ? clientProblem(client) : null);

  const submit = async (e: Event) => {
    e.preventDefault();
    setSubmitted(true);
    setFailure(null);
    setFieldErrors({});
    if (slugProblem(effectiveSlug) || clientProblem(client)) return;
    const ref = workflowId === kDefault ? null : `${workflowId}@${version}`;
    setBusy(true);
    try {
      const p = await createProject({ slug: effectiveSlug, client: client.trim(), workflow_ref: ref });
      focusFirstFieldOf.value = p.slug;
      navigate(['projects', p.slug]);
    } catch (err) {
      if (err instanceof FieldErrors) {
        setFieldErrors({
          slug: err.forField('slug'),
          client: err.forField('client'),
          workflow_ref: err.forField('workflow_ref'),
        });
      } else if (err instanceof RefusalError && /^Slug .* already in use$|^Invalid project slug/.test(err.message)) {
        setFieldErrors({ slug: err.message });
      } else if (err instanceof RefusalError && err.status === 400 && ref !== null) {
        setFieldErrors({ workflow_ref: err.message });
      }
      setFailure(err);
    } finally {
      setBusy(false);
    }
  };

  const workflowOptions = [
    ...(hasPlaybook ? [{ value: kDefault, label: "The playbook's workflow (default)" }] : []),
    ...(choices ?? []).map((c) => ({ value: c.workflow_id, label: `${c.name} (${c.stage_count} stages)` })),
  ];
  const chosen = choices?.find((c) => c.workflow_id === workflowId);

  return (
    <main class="screen">
      <div class="breadcrumb">
        <a href={href([])}>Projects</a> / New project
      </div>
      <div class="screen-header">
        <h1>New project</h1>
      </div>
      <form class="card stack" style={{ maxWidth: '720px' }} onSubmit={submit} aria-label="New project" noValidate>
        <TextField label="Client" value={client} onInput={setClient} error={clientError} autoFocus maxLength={200} />
        <TextField
          label="Folder name"
          value={effectiveSlug}
          onInput={(v) => {
            setSlugTouched(true);
            setSlug(v);
            setFieldErrors((f) => ({ ...f, slug: undefined }));
          }}
          error={slugError}
          hint="The project's folder in the vault: letters, digits, dots, hyphens and underscores."
        />
        {loadError ? (
          <ErrorNotice error={loadError} title="The workflows could not be read" />
        ) : choices === null ? (
          <Skeleton lines={2} label="Loading workflows…" />
        ) : workflowOptions.length === 0 ? (
          <Notice tone="warn" title="No workflow to run yet">
            <p>Publish a workflow in the Workflow Builder, or install a playbook, then come back.</p>
          </Notice>
        ) : (
          <div class="form-grid">
            <SelectField
              label="Workflow"
              value={workflowId}
              options={workflowOptions}
              onChange={setWorkflowId}
              error={fieldErrors.workflow_ref}
              hint={chosen?.description || undefined}
            />
            {workflowId !== kDefault && (
              <SelectField
                label="Version"
                value={version}
                disabled={versions === null}
                options={(versions ?? [version]).map((v) => ({
                  value: v,
                  label: v === 'draft' ? 'Draft (changes as the workflow is edited)' : v,
                }))}
                onChange={setVersion}
                hint="The project stays on this version until you upgrade it."
              />
            )}
          </div>
        )}
        <ErrorNotice error={failure} title="The project was not created" />
        <div class="row">
          <button type="submit" class="primary" disabled={busy || workflowOptions.length === 0}>
            {busy ? 'Creating…' : 'Create project'}
          </button>
          <a class="button" href={href([])}>
            Cancel
          </a>
        </div>
      </form>
    </main>
  );
}

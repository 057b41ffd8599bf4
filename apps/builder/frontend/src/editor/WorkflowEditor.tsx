import { ChangedOnDisk, ChangedOnDiskNotice, concerns, ConfirmDialog, ConflictCopies, createReloader, describeError, ErrorNotice, FieldErrors, formatDateTime, href, navigate, Notice, path, SelectField, Skeleton, Tabs, TextField, useChanges, useCommands, VersionCompare } from '@nalto/ui';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { CAPABILITY_PACKS, type CapabilityPack, getWorkflowTagged, saveWorkflowTagged, type Stage, type Workflow } from '../api';
import { changes } from '../live';
import { unsavedWork } from '../leaveGuard';
import { pendingStage } from '../search/openResult';
import { VersionsPanel } from '../versions/VersionsPanel';
import { StageForm } from './StageForm';
import { StageRail } from './StageRail';
import {
  describeFaultPath,
  earlierOutputs,
  faultFor,
  forgetDraft,
  isDirty,
  keepDraft,
  localFaults,
  moveItem,
  newStage,
  normalise,
  readStoredDraft,
  removeAt,
  replaceAt,
  standingFaults,
  substanceOf,
} from './state';

const KEEP_DRAFT_DELAY_MS = 300;

interface Props {
  workflowId: string;
  tab: 'stages' | 'versions';
}

export function WorkflowEditor({ workflowId, tab }: Props) {
  const [saved, setSaved] = useState<Workflow | null>(null);
  const [draft, setDraft] = useState<Workflow | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [restored, setRestored] = useState<'same' | 'stale' | null>(null);
  const [selected, setSelected] = useState(0);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<unknown>(null);
  /** The draft as it was when the last save was refused field by field. */
  const [refused, setRefused] = useState<Workflow | null>(null);
  const [savedAt, setSavedAt] = useState<string | null>(null);
  const [removing, setRemoving] = useState<number | null>(null);
  const [confirmDiscard, setConfirmDiscard] = useState(false);
  const heading = useRef<HTMLHeadingElement>(null);
  /** The validator of `saved`: a save goes through only over that file. */
  const tag = useRef<string | null>(null);
  /** The workflow as it is on disk now, when it changed under unsaved edits (or refused a save). */
  const [theirs, setTheirs] = useState<{ wf: Workflow; etag: string | null; refusedSave: boolean } | null>(null);
  const [showDiff, setShowDiff] = useState(false);
  const savingNow = useRef(false);
  const dirtyNow = useRef(false);

  useEffect(() => {
    getWorkflowTagged(workflowId)
      .then(({ body: wf, etag }) => {
        tag.current = etag;
        setSaved(wf);
        const stored = readStoredDraft(localStorage, workflowId);
        if (stored && isDirty(wf, stored.draft)) {
          setDraft(stored.draft);
          setRestored(stored.base === wf.updated ? 'same' : 'stale');
        } else {
          setDraft(wf);
        }
      })
      .catch(setLoadError);
  }, [workflowId]);

  const savedText = useMemo(() => (saved ? substanceOf(saved) : ''), [saved]);
  const draftText = useMemo(() => (draft ? substanceOf(draft) : ''), [draft]);
  // What the page can tell is wrong as the user types, and what the service
  // refused that the user has not changed since: together, the marked fields.
  const local = useMemo(() => (draft ? localFaults(draft) : {}), [draftText]);
  const marked = useMemo(() => {
    const refusedFaults = saveError instanceof FieldErrors && refused && draft ? standingFaults(saveError.fields, normalise(refused), normalise(draft)) : {};
    return { ...refusedFaults, ...local };
  }, [saveError, refused, draftText, local]);
  // The same object while the marks stay the same, so that typing in a prompt does not redraw the inputs table.
  const markedText = JSON.stringify(marked);
  const markedStable = useMemo(() => marked, [markedText]);
  const dirty = !!saved && !!draft && savedText !== draftText;
  dirtyNow.current = dirty;
  const savedNow = useRef<Workflow | null>(null);
  savedNow.current = saved;

  // The file changed on disk (another program, a sync, a save of this
  // page): unchanged here, the page takes it; under unsaved edits, it says
  // so and lets the user choose. The page's own save reads back its own
  // validator and changes nothing.
  const checkDisk = useMemo(
    () =>
      createReloader(async () => {
        if (savingNow.current || tag.current === null) return;
        const { body: wf, etag } = await getWorkflowTagged(workflowId);
        if (etag === tag.current || savingNow.current) return;
        // Another validator for the same workflow (the files touched but
        // not changed, or their validator taken another way once they
        // settled): nothing to show, the new validator is taken.
        if (savedNow.current && substanceOf(wf) === substanceOf(savedNow.current)) {
          tag.current = etag;
          return;
        }
        if (!dirtyNow.current) {
          tag.current = etag;
          setSaved(wf);
          setDraft(wf);
          setTheirs(null);
        } else {
          setTheirs({ wf, etag, refusedSave: false });
        }
      }),
    [workflowId],
  );
  const [conflictRev, setConflictRev] = useState(0);
  useChanges(changes, (e) => {
    if (concerns(e, 'workflow', workflowId, ['index', 'stages'])) checkDisk();
    if (concerns(e, 'workflow', workflowId, ['conflicts'])) setConflictRev((n) => n + 1);
  });

  // The draft outlives a reload or a closed window until it is saved or
  // discarded: written shortly after each change, and at once when the page goes.
  const latest = useRef<{ saved: Workflow; draft: Workflow } | null>(null);
  latest.current = saved && draft ? { saved, draft } : null;
  useEffect(() => {
    if (!saved || !draft) return;
    const t = setTimeout(() => keepDraft(localStorage, saved, draft), KEEP_DRAFT_DELAY_MS);
    return () => clearTimeout(t);
  }, [saved, draft]);
  useEffect(() => {
    const flush = () => {
      if (latest.current) keepDraft(localStorage, latest.current.saved, latest.current.draft);
    };
    window.addEventListener('pagehide', flush);
    return () => {
      window.removeEventListener('pagehide', flush);
      flush();
    };
  }, []);

  useEffect(() => {
    unsavedWork.value =
      dirty && saved
        ? {
            workflowId,
            name: saved.name,
            discard: () => forgetDraft(localStorage, workflowId),
          }
        : null;
  }, [dirty, saved, workflowId]);
  useEffect(() => () => void (unsavedWork.value = null), []);

  useEffect(() => {
    if (saved) heading.current?.focus();
  }, [saved === null]);

  // A stage found by search is the one selected.
  useEffect(() => {
    const wanted = pendingStage.value;
    if (!draft || !wanted || wanted.workflow !== workflowId) return;
    pendingStage.value = null;
    const at = draft.stages.findIndex((s) => s.id === wanted.stageId);
    if (at >= 0) setSelected(at);
  }, [draft === null, pendingStage.value]);

  // Save and publish from the keyboard and the palette. The latest save is
  // called through a ref: it is made after the loading screens below.
  const saveRef = useRef<() => void>(() => undefined);
  // J and K step through the stages, as on the operator's stage page.
  const stageCount = draft?.stages.length ?? 0;
  const at = Math.min(selected, Math.max(0, stageCount - 1));
  useCommands(
    () => [
      { id: 'stage.next', title: 'Select the next stage', group: 'Stage', shortcut: 'J', keywords: 'down forward', disabled: at >= stageCount - 1 ? 'This is the last stage' : null, run: () => setSelected(at + 1) },
      { id: 'stage.previous', title: 'Select the previous stage', group: 'Stage', shortcut: 'K', keywords: 'up back', disabled: at <= 0 ? 'This is the first stage' : null, run: () => setSelected(at - 1) },
    ],
    [at, stageCount],
  );
  useCommands(
    () => [
      { id: 'workflow.save', title: 'Save the workflow', group: 'Workflow', shortcut: 'Ctrl+S', inFields: true, keywords: 'store write', disabled: saving ? 'Saving…' : dirty ? null : 'No unsaved changes', run: () => saveRef.current() },
      {
        id: 'workflow.publish',
        title: 'Publish the draft…',
        group: 'Workflow',
        shortcut: 'Shift+P',
        keywords: 'version release',
        disabled: dirty ? 'Save your changes first' : null,
        run: () => {
          navigate(['workflows', workflowId, 'versions']);
          const focus = (tries: number) =>
            requestAnimationFrame(() => {
              const button = [...document.querySelectorAll<HTMLButtonElement>('main button')].find((b) => b.textContent === 'Publish the draft');
              if (button) {
                button.scrollIntoView({ block: 'center' });
                button.focus();
              } else if (tries > 0) focus(tries - 1);
            });
          focus(30);
        },
      },
    ],
    [dirty, saving, workflowId],
  );

  // After the service refused fields, take the user to the first one it named.
  const focusFault = useRef(false);
  useEffect(() => {
    if (!focusFault.current) return;
    focusFault.current = false;
    const field = document.querySelector<HTMLElement>('main [aria-invalid="true"]');
    field?.focus();
    field?.scrollIntoView({ block: 'center' });
  });

  if (loadError) {
    return (
      <main class="screen">
        <div class="breadcrumb">
          <a href={href(['workflows'])}>Workflows</a>
        </div>
        <ErrorNotice error={loadError} title={`The workflow ${workflowId} could not be opened`} />
      </main>
    );
  }
  if (!saved || !draft) {
    return (
      <main class="screen" aria-busy="true">
        <div class="breadcrumb">
          <a href={href(['workflows'])}>Workflows</a>
        </div>
        <Skeleton lines={6} label="Loading the workflow…" />
      </main>
    );
  }

  const faults = saveError instanceof FieldErrors ? saveError : null;
  const errorFor = (field: string) => faultFor(marked, field);
  const markedList = Object.entries(marked);
  const edit = (change: (d: Workflow) => Workflow) => {
    setDraft((d) => (d ? change(d) : d));
    setSavedAt(null);
  };
  const update = (patch: Partial<Workflow>) => edit((d) => ({ ...d, ...patch }));
  const setStages = (stages: Stage[]) => update({ stages });
  const index = Math.min(selected, Math.max(0, draft.stages.length - 1));
  const stage = draft.stages[index];

  const save = async () => {
    const sent = draft;
    const own = Object.entries(localFaults(sent));
    if (own.length > 0) {
      // Nothing the service would take: the marked fields are listed and the first gets the focus.
      setSaveError(new FieldErrors(own.map(([field, message]) => ({ field, message })), null));
      setRefused(sent);
      focusFault.current = true;
      const first = own.map(([k]) => /^stages\.(\d+)/.exec(k)).find(Boolean);
      if (first) setSelected(Number(first[1]));
      return;
    }
    setSaving(true);
    savingNow.current = true;
    setSaveError(null);
    try {
      const { body: answer, etag } = await saveWorkflowTagged(normalise(sent), tag.current);
      tag.current = etag;
      setTheirs(null);
      setShowDiff(false);
      forgetDraft(localStorage, workflowId);
      setSaved(answer);
      setDraft(answer);
      setRestored(null);
      setSavedAt(answer.updated);
      // The Save button is disabled now; keep the keyboard user on the page.
      if (document.activeElement instanceof HTMLButtonElement) heading.current?.focus();
    } catch (e) {
      if (e instanceof ChangedOnDisk) {
        // Someone else's save is on disk: nothing was written; the user chooses.
        if (e.current) setTheirs({ wf: e.current as Workflow, etag: e.etag, refusedSave: true });
        return;
      }
      setSaveError(e);
      setRefused(sent);
      if (e instanceof FieldErrors) {
        focusFault.current = true;
        const first = Object.keys(e.fields).map((k) => /^stages\.(\d+)/.exec(k)).find(Boolean);
        if (first) setSelected(Number(first[1]));
      }
    } finally {
      savingNow.current = false;
      setSaving(false);
    }
  };

  const loadTheirs = () => {
    if (!theirs) return;
    tag.current = theirs.etag;
    forgetDraft(localStorage, workflowId);
    setSaved(theirs.wf);
    setDraft(theirs.wf);
    setTheirs(null);
    setShowDiff(false);
    setRestored(null);
  };

  const keepMine = () => {
    if (!theirs) return;
    // Saves over the file on disk knowingly: with its validator.
    tag.current = theirs.etag;
    setSaved(theirs.wf);
    void save();
  };

  saveRef.current = () => {
    if (dirty && !saving) void save();
  };

  const discard = () => {
    forgetDraft(localStorage, workflowId);
    setDraft(saved);
    setRestored(null);
    setSaveError(null);
    setConfirmDiscard(false);
  };

  return (
    <main class="screen">
      <div class="breadcrumb">
        <a href={href(['workflows'])}>Workflows</a> / <span class="mono">{workflowId}</span>
      </div>
      <div class="screen-header">
        <h1 ref={heading} tabIndex={-1}>
          {draft.name || workflowId}
        </h1>
        {dirty ? <span class="badge warn">Unsaved changes</span> : <span class="badge ok">Saved</span>}
        <span class="muted">Last saved {formatDateTime(saved.updated)}</span>
        <span class="spacer" />
        {dirty && (
          <button type="button" onClick={() => setConfirmDiscard(true)}>
            Discard changes
          </button>
        )}
        <button
          type="button"
          class="primary"
          disabled={saving || !dirty}
          aria-keyshortcuts="Control+S"
          onClick={save}
        >
          {saving ? 'Saving…' : 'Save'}
        </button>
      </div>
      <div class="stack" style={{ marginBottom: 'var(--space-3)' }}>
        <ConflictCopies base={path`/api/workflows/${workflowId}`} revision={conflictRev} onResolved={checkDisk} />
        {theirs && (
          <ChangedOnDiskNotice
            what="the workflow"
            refusedSave={theirs.refusedSave}
            reason={
              theirs.refusedSave
                ? 'Someone or something saved this workflow in the shared folder after you opened it, so your save was not written.'
                : 'This workflow was changed on disk while you were editing it.'
            }
            theirs="the file on disk"
            busy={saving}
            onLoadTheirs={loadTheirs}
            onKeepMine={keepMine}
            actions={
              <button type="button" aria-expanded={showDiff} onClick={() => setShowDiff((v) => !v)}>
                {showDiff ? 'Hide the differences' : 'Show the differences'}
              </button>
            }
          >
            {showDiff && (
              <VersionCompare before={theirs.wf} after={draft} beforeLabel="the file on disk" afterLabel="your changes" />
            )}
          </ChangedOnDiskNotice>
        )}
        {restored && (
          <Notice tone="warn" title="Unsaved changes restored">
            <p>
              This window kept changes you had not saved.
              {restored === 'stale' && ' The workflow has been saved elsewhere since then; saving replaces that version.'}
            </p>
          </Notice>
        )}
        {savedAt && !dirty && <Notice tone="ok">Saved to the shared folder.</Notice>}
        {saveError && !faults && <ErrorNotice error={saveError} title="The workflow was not saved" />}
        {faults && markedList.length > 0 && (
          <Notice tone="error" title="The workflow was not saved">
            <p>These fields need attention; they are marked below.</p>
            <ul>
              {markedList.map(([field, message]) => (
                <li key={field}>
                  {describeFaultPath(field, draft)}: {message}
                </li>
              ))}
            </ul>
          </Notice>
        )}
      </div>
      <Tabs
        label="Workflow sections"
        tabs={[
          { id: 'stages', label: 'Stages' },
          { id: 'versions', label: 'Versions' },
        ]}
        current={tab}
        onSelect={(t) => navigate(t === 'stages' ? ['workflows', workflowId] : ['workflows', workflowId, 'versions'])}
      />
      {tab === 'versions' ? (
        <VersionsPanel workflowId={workflowId} dirty={dirty} />
      ) : (
        <div
          class="stack"
          onKeyDown={(e) => {
            if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 's') {
              e.preventDefault();
              if (dirty && !saving) void save();
            }
          }}
        >
          <section class="card" aria-label="Workflow details">
            <div class="form-grid">
              <TextField label="Workflow name" value={draft.name} onInput={(name) => update({ name })} error={errorFor('name')} />
              <SelectField
                label="Capability pack"
                value={draft.capability_pack}
                options={CAPABILITY_PACKS}
                onChange={(v) => update({ capability_pack: v as CapabilityPack })}
                error={errorFor('capability_pack')}
                hint="What the agent may use; a stage can override it."
              />
            </div>
            <div style={{ marginTop: 'var(--space-3)' }}>
              <TextField
                label="Description"
                value={draft.description}
                onInput={(description) => update({ description })}
                multiline
                rows={2}
                error={errorFor('description')}
              />
            </div>
          </section>
          <div class="editor-layout">
            <StageRail
              stages={draft.stages}
              selected={index}
              onSelect={setSelected}
              onMove={(from, to) => {
                setStages(moveItem(draft.stages, from, to));
                setSelected(to);
              }}
              onAdd={() => {
                setStages([...draft.stages, newStage(draft.stages.length + 1)]);
                setSelected(draft.stages.length);
              }}
              faulty={(i) => faultFor(marked, `stages.${i}`) !== undefined}
            />
            {stage ? (
              <StageForm
                key={stage.id}
                stage={stage}
                position={index + 1}
                earlierOutputs={earlierOutputs(draft.stages, index)}
                workflowPack={draft.capability_pack}
                onChange={(patch) => edit((d) => ({ ...d, stages: replaceAt(d.stages, index, { ...d.stages[index], ...patch }) }))}
                onRemove={() => setRemoving(index)}
                errorFor={(f) => errorFor(`stages.${index}.${f}`)}
                faults={markedStable}
              />
            ) : (
              <div class="empty">This workflow has no stages yet. Add one to start writing its prompts.</div>
            )}
          </div>
        </div>
      )}
      <ConfirmDialog
        open={removing !== null}
        title={`Remove stage ${removing !== null ? removing + 1 : ''}?`}
        confirmLabel="Remove stage"
        danger
        onCancel={() => setRemoving(null)}
        onConfirm={() => {
          if (removing === null) return;
          setStages(removeAt(draft.stages, removing));
          setSelected(Math.max(0, removing - 1));
          setRemoving(null);
        }}
      >
        <p>
          <strong>{removing !== null ? draft.stages[removing]?.name : ''}</strong> and its prompt are removed from the
          draft. Nothing changes in the shared folder until you save.
        </p>
      </ConfirmDialog>
      <ConfirmDialog
        open={confirmDiscard}
        title="Discard unsaved changes?"
        confirmLabel="Discard changes"
        danger
        onCancel={() => setConfirmDiscard(false)}
        onConfirm={discard}
      >
        <p>The draft goes back to what was last saved to the shared folder ({formatDateTime(saved.updated)}).</p>
      </ConfirmDialog>
      <span class="visually-hidden" aria-live="polite">
        {saving ? 'Saving' : savedAt ? 'Saved' : saveError ? describeError(saveError) : ''}
      </span>
    </main>
  );
}

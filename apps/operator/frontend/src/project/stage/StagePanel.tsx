import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ErrorNotice, MarkdownView, Notice, Skeleton, href, useCommands } from '@nalto/ui';
import { listFiles } from '../../api/files';
import {
  getStageHistory,
  getVerdict,
  stopRun,
  type ProjectDetail,
  type Stage,
  type StageState,
} from '../../api/projects';
import { setupNeeded } from '../../onboarding/status';
import { applyEvents, emptyTranscript, type Transcript } from '../../transcript/model';
import { TranscriptView } from '../../transcript/TranscriptView';
import { Conversation } from './Conversation';
import { clearProjectDrafts, hasDraft } from './drafts';
import { takeFirstFieldFocus } from './focus';
import { ApprovePanel, verdictBlocks } from './GatePanel';
import { InputsForm } from './InputsForm';
import { PromptPreview } from './PromptPreview';
import { RevertPanel } from './RevertPanel';
import { approveBlocker, inputLabel, missingInputs, runBlocker, unfilledPlaceholders } from './rules';
import { StageActionBar } from './StageActionBar';
import { createStageStore } from './store';

interface Props {
  project: ProjectDetail;
  stageId: string;
  reload: () => Promise<unknown> | void;
  /** After approval, override or revert: the page shows the new current stage. */
  onMoved: () => void;
  /** A run of the stage's history to open at (a search result's). */
  revealRun?: number | null;
}

/** The viewed stage: the current one to work on, or an earlier or later one to read. */
export function StagePanel({ project, stageId, reload, onMoved, revealRun = null }: Props) {
  const entry = project.workflow_stages.find((s) => s.stage.id === stageId);
  if (!entry) {
    return <p class="muted">This project is closed: every stage has been approved. Pick a stage to read its history.</p>;
  }
  if (entry.state !== 'current') return <PastStage slug={project.slug} stage={entry.stage} state={entry.state} revealRun={revealRun} />;
  return <CurrentStage key={stageId} project={project} stage={entry.stage} reload={reload} onMoved={onMoved} revealRun={revealRun} />;
}

function StageFacts({ slug, stage, files }: { slug: string; stage: Stage; files: Set<string> | null }) {
  return (
    <section class="card stack" aria-label="About this stage">
      <h2 id="stage-heading" tabIndex={-1}>
        {stage.name}
      </h2>
      {stage.goal && (
        <div>
          <span class="field-label">Goal</span>
          <MarkdownView text={stage.goal} />
        </div>
      )}
      <div class="form-grid">
        <div>
          <span class="field-label">Reads</span>
          {stage.artifact_inputs.length === 0 ? (
            <p class="muted">No project files</p>
          ) : (
            <ul class="files">
              {stage.artifact_inputs.map((f) => (
                <li key={f} class="mono">
                  {f}
                </li>
              ))}
            </ul>
          )}
        </div>
        <div>
          <span class="field-label">Writes</span>
          {stage.artifact_outputs.length === 0 ? (
            <p class="muted">No project files</p>
          ) : (
            <ul class="files">
              {stage.artifact_outputs.map((f) => (
                <li key={f}>
                  {files?.has(f) ? (
                    <a class="mono" href={href(['projects', slug, 'files', f])} title={`Open ${f} in the Files tab`}>
                      {f}
                    </a>
                  ) : (
                    <span class="mono">{f}</span>
                  )}{' '}
                  {files && <span class={`badge ${files.has(f) ? 'ok' : ''}`}>{files.has(f) ? 'written' : 'not yet'}</span>}
                </li>
              ))}
            </ul>
          )}
        </div>
        {stage.gate && (
          <div>
            <span class="field-label">Gate</span>
            <p>Approval needs a ready verdict in the review, or an override with a reason.</p>
          </div>
        )}
      </div>
    </section>
  );
}

function useFiles(slug: string, version: number): Set<string> | null {
  const [files, setFiles] = useState<Set<string> | null>(null);
  useEffect(() => {
    const ctl = new AbortController();
    listFiles(slug, ctl.signal)
      .then((list) => setFiles(new Set(list.map((f) => f.name))))
      .catch(() => {});
    return () => ctl.abort();
  }, [slug, version]);
  return files;
}

const kNoInputs: Record<string, string> = {};

function CurrentStage({
  project,
  stage,
  reload,
  onMoved,
  revealRun,
}: {
  project: ProjectDetail;
  stage: Stage;
  reload: Props['reload'];
  onMoved: Props['onMoved'];
  revealRun: number | null;
}) {
  const slug = project.slug;
  const store = useMemo(() => createStageStore(), []);
  const [values, setValues] = useState<Record<string, string>>(() => project.stage_inputs[stage.id] ?? {});
  const [changes, setChanges] = useState(0);
  const [overriding, setOverriding] = useState(false);
  const [stopError, setStopError] = useState<unknown>(null);
  const panelRef = useRef<HTMLDivElement | null>(null);
  const files = useFiles(slug, changes);
  const running = store.running.value;
  const setupComplete = !setupNeeded.value;
  const missing = missingInputs(stage.operator_inputs, values);
  const prompt = store.prompt.value;
  const runWhy = runBlocker({
    setupComplete,
    running,
    missing,
    unsavedInputs: store.unsavedInputs.value,
    prompt: prompt.state === 'ready' ? { state: 'ready' } : prompt,
  });
  const unfilled =
    prompt.state === 'ready' ? unfilledPlaceholders(prompt.preview.rendered, stage.operator_inputs) : [];
  const verdict = store.verdict.value;
  const approveWhy = approveBlocker({
    setupComplete,
    running,
    gate: stage.gate,
    verdict: verdict?.status ?? 'unknown',
  });
  const overrideForward = verdictBlocks(stage, verdict);
  const index = project.workflow_stages.findIndex((s) => s.stage.id === stage.id);
  const earlier = project.workflow_stages.slice(0, Math.max(index, 0)).map((s) => s.stage);

  // The gate's verdict as approval would see it: on opening, and after every run.
  const [rechecks, setRechecks] = useState(0);
  useEffect(() => {
    if (!stage.gate) return;
    const ctl = new AbortController();
    store.verdictError.value = null;
    getVerdict(slug, ctl.signal)
      .then((v) => (store.verdict.value = v))
      .catch((e) => !ctl.signal.aborted && (store.verdictError.value = e));
    return () => ctl.abort();
  }, [slug, stage.id, changes, rechecks]);

  // A project just created opens on its first field.
  useEffect(() => {
    if (!takeFirstFieldFocus(slug)) return;
    requestAnimationFrame(() => {
      const first = panelRef.current?.querySelector<HTMLElement>('form[aria-label="Stage inputs"] :is(input, select, textarea)');
      (first ?? document.getElementById('stage-heading'))?.focus();
    });
  }, [slug]);

  const moved = () => {
    clearProjectDrafts(slug);
    onMoved();
  };

  const stop = async () => {
    store.stopping.value = true;
    setStopError(null);
    try {
      if (await stopRun(slug)) store.stopped.value = true;
    } catch (e) {
      store.stopping.value = false;
      setStopError(e);
    }
  };

  const focusApproval = (target: 'summary' | 'heading') => {
    const panel = document.querySelector<HTMLElement>('.approve-panel');
    const el =
      target === 'summary'
        ? panel?.querySelector<HTMLElement>('form[aria-label="Approve stage"] textarea')
        : document.getElementById('approve-title');
    el?.scrollIntoView({ block: 'center' });
    el?.focus();
  };

  // The stage loop from the keyboard (and the palette): what the action bar
  // and the panels below it offer, with the same reasons when they are off.
  const focusRevert = () => {
    const el = panelRef.current?.querySelector<HTMLElement>('form[aria-label="Revert to an earlier stage"] :is(select, input, textarea, button)');
    el?.scrollIntoView({ block: 'center' });
    el?.focus();
  };
  useCommands(
    () => [
      { id: 'stage.run', title: store.hasTurns.value ? 'Run the stage again' : 'Run the stage', group: 'Stage', shortcut: 'R', keywords: 'start', disabled: running ? 'A run is going' : runWhy, run: () => store.actions.start?.() },
      { id: 'stage.stop', title: 'Stop the run', group: 'Stage', shortcut: 'S', keywords: 'cancel halt', disabled: running ? (store.stopping.value ? 'Stopping already' : null) : 'Nothing is running', run: () => void stop() },
      overrideForward
        ? { id: 'stage.override', title: 'Override the gate…', group: 'Stage', shortcut: 'Shift+O', keywords: 'approve anyway', disabled: running ? 'A run is going' : null, run: () => setOverriding(true) }
        : { id: 'stage.approve', title: 'Approve the stage…', group: 'Stage', shortcut: 'A', keywords: 'accept next', disabled: approveWhy, run: () => focusApproval('summary') },
      { id: 'stage.revert', title: 'Revert to an earlier stage…', group: 'Stage', shortcut: 'Shift+R', keywords: 'back undo', disabled: earlier.length === 0 ? 'This is the first stage' : running ? 'A run is going' : null, run: focusRevert },
    ],
    [running, runWhy, approveWhy, overrideForward, earlier.length, store.hasTurns.value, store.stopping.value],
  );

  return (
    <div class="stack stage-panel" ref={panelRef}>
      <StageActionBar
        stage={stage}
        store={store}
        runBlocker={runWhy}
        approveBlocker={approveWhy}
        overrideForward={overrideForward}
        onStop={() => void stop()}
        onApprove={() => focusApproval('summary')}
        onOverride={() => setOverriding(true)}
      />
      <ErrorNotice error={stopError} title="The run could not be stopped" />
      <StageFacts slug={slug} stage={stage} files={files} />
      {stage.operator_inputs.length > 0 && (
        <section class="card stack" aria-labelledby="inputs-title">
          <h3 id="inputs-title">Inputs for this stage</h3>
          <InputsForm
            slug={slug}
            stage={stage}
            onDisk={project.stage_inputs[stage.id] ?? kNoInputs}
            disabled={running}
            onDirty={(dirty) => (store.unsavedInputs.value = dirty)}
            onSaved={(v) => {
              setValues(v);
              setChanges((n) => n + 1);
            }}
          />
          {unfilled.length > 0 && (
            <Notice tone="warn" title="Some inputs are empty">
              <p>
                {unfilled.map(inputLabel).join(', ')} {unfilled.length === 1 ? 'is' : 'are'} empty, so the prompt
                would show {unfilled.map((i) => `{{inputs.${i.key}}}`).join(', ')} as it stands. Fill{' '}
                {unfilled.length === 1 ? 'it' : 'them'} in and save, or run the stage as it is.
              </p>
            </Notice>
          )}
        </section>
      )}
      <PromptPreview slug={slug} stageId={stage.id} version={changes} disabled={running} store={store} />
      <Conversation
        slug={slug}
        client={project.client}
        stageId={stage.id}
        store={store}
        draftActive={hasDraft(slug, stage.id)}
        revealRun={revealRun}
        onRunEnded={() => {
          setChanges((n) => n + 1);
          void reload();
          // What to do next is under the transcript: the summary and approval.
          requestAnimationFrame(() => focusApproval('heading'));
        }}
      />
      <ApprovePanel
        slug={slug}
        stage={stage}
        blocker={approveWhy}
        running={running}
        store={store}
        onRecheck={() => setRechecks((n) => n + 1)}
        onMoved={moved}
        overriding={overriding}
        setOverriding={setOverriding}
      />
      <RevertPanel slug={slug} earlier={earlier} disabled={running} onMoved={moved} />
    </div>
  );
}

function PastStage({ slug, stage, state, revealRun }: { slug: string; stage: Stage; state: StageState; revealRun: number | null }) {
  const [history, setHistory] = useState<Transcript | null>(null);
  const [error, setError] = useState<unknown>(null);
  const files = useFiles(slug, 0);
  useEffect(() => {
    const ctl = new AbortController();
    setHistory(null);
    getStageHistory(slug, stage.id, ctl.signal)
      .then((events) => setHistory(applyEvents(emptyTranscript, events)))
      .catch((e) => !ctl.signal.aborted && setError(e));
    return () => ctl.abort();
  }, [slug, stage.id]);
  return (
    <div class="stack stage-panel">
      <StageFacts slug={slug} stage={stage} files={files} />
      <section class="card stack" aria-labelledby="history-title">
        <h3 id="history-title">
          History <span class="badge">{state === 'done' ? 'approved' : 'not reached yet'}</span>
        </h3>
        {error ? (
          <ErrorNotice error={error} title="The history could not be read" />
        ) : history === null ? (
          <Skeleton lines={3} label="Loading the history…" />
        ) : history.blocks.length === 0 ? (
          <p class="muted">No runs of this stage.</p>
        ) : (
          <TranscriptView transcript={history} label={`History of ${stage.name}`} revealRun={revealRun} />
        )}
      </section>
    </div>
  );
}

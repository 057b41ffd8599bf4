import { useEffect, useState } from 'preact/hooks';
import { ApiError, ErrorNotice, MarkdownView, Notice, Skeleton, Tabs, describeError, href } from '@nalto/ui';
import { getPrompt, savePromptDraft, type PromptPreview as Preview } from '../../api/stage';
import { hasDraft, markDraft } from './drafts';
import type { StageStore } from './store';

interface Props {
  slug: string;
  stageId: string;
  /** Bumped by the panel when the prompt may have changed (inputs saved, a run used the draft). */
  version: number;
  disabled?: boolean;
  /** Told whether the prompt could be prepared: a run sends the same text, so Run follows it. */
  store?: StageStore;
}

/** The service's refusal when it knows no knowledge repository, whose files the prompt is built from. */
const kNoKnowledgeRepo = 'Knowledge repo not configured';

/** Why the prompt could not be prepared, in the words shown beside Run. */
export function promptProblem(e: unknown): string {
  if (e instanceof ApiError && e.message === kNoKnowledgeRepo) {
    return 'the knowledge repository was not found. Set its folder in Settings.';
  }
  return `${describeError(e)}.`;
}

/** What the next run sends, as the reader sees it or as raw text, with a one-run edit. */
export function PromptPreview({ slug, stageId, version, disabled, store }: Props) {
  const [preview, setPreview] = useState<Preview | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [view, setView] = useState<'rendered' | 'raw'>('rendered');
  const [editing, setEditing] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [saveError, setSaveError] = useState<unknown>(null);
  const [reloads, setReloads] = useState(0);

  useEffect(() => {
    const ctl = new AbortController();
    setLoadError(null);
    if (store && store.prompt.value.state !== 'ready') store.prompt.value = { state: 'loading' };
    getPrompt(slug, ctl.signal)
      .then((p) => {
        setPreview(p);
        if (store) store.prompt.value = { state: 'ready', preview: p };
      })
      .catch((e) => {
        if (ctl.signal.aborted) return;
        setLoadError(e);
        if (store) store.prompt.value = { state: 'failed', reason: promptProblem(e) };
      });
    return () => ctl.abort();
  }, [slug, stageId, version, reloads]);

  const draft = hasDraft(slug, stageId);

  const save = async () => {
    if (editing === null || editing.trim() === '') {
      setSaveError(new Error('The prompt cannot be empty.'));
      return;
    }
    setBusy(true);
    setSaveError(null);
    try {
      await savePromptDraft(slug, stageId, editing);
      markDraft(slug, stageId);
      setEditing(null);
      setReloads((n) => n + 1);
    } catch (e) {
      setSaveError(e);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="card stack" aria-labelledby="prompt-title">
      <div class="row">
        <h3 id="prompt-title">Prompt for the next run</h3>
        {draft && <span class="badge warn">Edited prompt in use</span>}
        <span class="spacer" />
        {editing === null && preview && (
          <button type="button" class="small" disabled={disabled} onClick={() => setEditing(preview.rendered)}>
            Edit prompt for this run
          </button>
        )}
      </div>
      {draft && editing === null && (
        <Notice tone="warn" title="Runs of this stage use your edited prompt">
          <p>
            Your edit is sent as it stands, in place of the stage's prompt and any feedback, until the project moves to
            another stage (approve, override or revert).
          </p>
        </Notice>
      )}
      {loadError instanceof ApiError && loadError.message === kNoKnowledgeRepo ? (
        <Notice tone="error" title="The prompt could not be prepared">
          <p>{describeError(loadError)}.</p>
          <p>
            The prompt is built from the knowledge repository's files. Set its folder in{' '}
            <a href={href(['settings'])}>Settings</a>, then come back to this project.
          </p>
        </Notice>
      ) : loadError ? (
        <ErrorNotice error={loadError} title="The prompt could not be prepared" />
      ) : preview === null ? (
        <Skeleton lines={4} label="Preparing the prompt…" />
      ) : editing !== null ? (
        <div class="stack">
          <div class="field">
            <label for="prompt-draft">Prompt for this run</label>
            <textarea
              id="prompt-draft"
              class="mono"
              rows={16}
              value={editing}
              onInput={(e) => setEditing((e.currentTarget as HTMLTextAreaElement).value)}
            />
            <div class="hint">Saved as a draft: runs of this stage send exactly this text.</div>
          </div>
          <ErrorNotice error={saveError} title="The draft was not saved" />
          <div class="row">
            <button type="button" class="primary" disabled={busy} onClick={() => void save()}>
              {busy ? 'Saving…' : 'Save draft for this run'}
            </button>
            <button type="button" disabled={busy} onClick={() => setEditing(null)}>
              Cancel
            </button>
          </div>
        </div>
      ) : (
        <>
          <Tabs
            label="Prompt view"
            tabs={[
              { id: 'rendered', label: 'Rendered' },
              { id: 'raw', label: 'Raw text' },
            ]}
            current={view}
            onSelect={(id) => setView(id as 'rendered' | 'raw')}
          />
          <div class="prompt-body" role="tabpanel" aria-label={view === 'rendered' ? 'Rendered prompt' : 'Raw prompt'}>
            {view === 'rendered' ? <MarkdownView text={preview.rendered} /> : <pre class="raw">{preview.rendered}</pre>}
          </div>
        </>
      )}
    </section>
  );
}

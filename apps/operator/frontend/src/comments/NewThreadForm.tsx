import { useState } from 'preact/hooks';
import { ErrorNotice, FieldErrors } from '@nalto/ui';
import { createComment, type Thread } from '../api/comments';

interface Props {
  slug: string;
  /** Fixed anchors (a comment written beside a file). */
  file?: string | null;
  stage?: string | null;
  /** Choices offered when the anchors are not fixed (the project-wide list). */
  stageChoices?: { id: string; name: string }[];
  fileChoices?: string[];
  onCreated: (t: Thread) => void;
}

/** Starts a thread; the service signs it with the display name from onboarding. */
export function NewThreadForm({ slug, file, stage, stageChoices, fileChoices, onCreated }: Props) {
  const [body, setBody] = useState('');
  const [pickedStage, setPickedStage] = useState('');
  const [pickedFile, setPickedFile] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const t = await createComment(slug, {
        body,
        stage: stage !== undefined ? stage : pickedStage || null,
        file: file !== undefined ? file : pickedFile || null,
      });
      onCreated(t);
      setBody('');
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  const bodyError = error instanceof FieldErrors ? error.forField('body') : undefined;
  return (
    <form class="stack" onSubmit={submit}>
      <label class="field">
        <span class="field-label">{file ? `New comment on ${file}` : 'New comment'}</span>
        <textarea
          value={body}
          rows={3}
          maxLength={4000}
          aria-invalid={!!bodyError}
          onInput={(e) => setBody((e.currentTarget as HTMLTextAreaElement).value)}
        />
        {bodyError && <span class="error">{bodyError}</span>}
      </label>
      {(stageChoices || fileChoices) && (
        <div class="form-grid">
          {stageChoices && stage === undefined && (
            <label class="field">
              <span class="field-label">About stage</span>
              <select value={pickedStage} onChange={(e) => setPickedStage((e.currentTarget as HTMLSelectElement).value)}>
                <option value="">No particular stage</option>
                {stageChoices.map((s) => (
                  <option key={s.id} value={s.id}>
                    {s.name}
                  </option>
                ))}
              </select>
            </label>
          )}
          {fileChoices && file === undefined && (
            <label class="field">
              <span class="field-label">About file</span>
              <select value={pickedFile} onChange={(e) => setPickedFile((e.currentTarget as HTMLSelectElement).value)}>
                <option value="">No particular file</option>
                {fileChoices.map((f) => (
                  <option key={f} value={f}>
                    {f}
                  </option>
                ))}
              </select>
            </label>
          )}
        </div>
      )}
      <div class="row">
        <button type="submit" class="primary" disabled={busy || body.trim() === ''}>
          {busy ? 'Adding…' : 'Add comment'}
        </button>
      </div>
      {!bodyError && <ErrorNotice error={error} />}
    </form>
  );
}

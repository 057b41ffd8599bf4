import { describeError, Dialog, FieldErrors, navigate, RefusalError, TextField } from '@nalto/ui';
import { useState } from 'preact/hooks';
import { createWorkflow, workflowIdFor } from '../api';
import { forgetDraft, plainFault, workflowIdProblem } from '../editor/state';

/** Name a new workflow; its id is derived from the name as the user types and may be edited. */
export function NewWorkflowDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [name, setName] = useState('');
  const [id, setId] = useState('');
  const [idEdited, setIdEdited] = useState(false);
  const [description, setDescription] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  /** The id the service refused; its message stands while the id is unchanged. */
  const [refusedId, setRefusedId] = useState<string | null>(null);

  const effectiveId = idEdited ? id : workflowIdFor(name);
  const close = () => {
    setName('');
    setId('');
    setIdEdited(false);
    setDescription('');
    setError(null);
    setRefusedId(null);
    onClose();
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    if (localIdProblem) return;
    setBusy(true);
    setRefusedId(effectiveId);
    setError(null);
    try {
      const now = new Date().toISOString().slice(0, 19);
      const wf = await createWorkflow({
        id: effectiveId,
        name: name.trim() || effectiveId,
        description,
        schema_version: 1,
        capability_pack: 'documents',
        created: now,
        updated: now,
        stages: [],
      });
      // A draft kept for an earlier workflow of the same id belongs to nothing now.
      forgetDraft(localStorage, wf.id);
      close();
      navigate(['workflows', wf.id]);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  // Where the service's answer belongs: an existing or malformed id on the id field.
  const fieldError = (field: string) => (error instanceof FieldErrors ? error.forField(field) : undefined);
  // Checked as the user types once there is an id to check; the service's word on an id stands until it changes.
  const localIdProblem = effectiveId !== '' || idEdited ? workflowIdProblem(effectiveId) : null;
  const refusedIdError =
    refusedId === effectiveId
      ? (fieldError('id') && plainFault('id', fieldError('id')!)) ??
        (error instanceof RefusalError && (error.status === 409 || error.status === 400) ? describeError(error) : undefined)
      : undefined;
  const idError = localIdProblem ?? refusedIdError;
  const aboutId = !!fieldError('id') || (error instanceof RefusalError && (error.status === 409 || error.status === 400));
  const otherError = error && !aboutId && !fieldError('name') ? describeError(error) : null;

  return (
    <Dialog title="New workflow" open={open} onClose={close}>
      <form class="stack" onSubmit={submit} aria-label="New workflow">
        <TextField label="Name" value={name} onInput={setName} autoFocus required error={fieldError('name')} />
        <TextField
          label="Id"
          value={effectiveId}
          onInput={(v) => {
            setIdEdited(true);
            setId(v);
          }}
          error={idError}
          hint={
            <>
              The folder <span class="mono">workflows/{effectiveId || '…'}/</span> in the shared folder. Lower-case
              letters, digits and hyphens; it cannot be changed later.
            </>
          }
        />
        <TextField label="Description" value={description} onInput={setDescription} multiline rows={2} />
        {otherError && (
          <div class="notice error" role="alert">
            {otherError}
          </div>
        )}
        <div class="row" style={{ justifyContent: 'flex-end' }}>
          <button type="button" onClick={close}>
            Cancel
          </button>
          <button type="submit" class="primary" disabled={busy || !effectiveId || localIdProblem !== null}>
            {busy ? 'Creating…' : 'Create workflow'}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

import { Dialog } from '@nalto/ui';
import type { StaleCopyError } from './stale';

interface Props {
  name: string;
  error: StaleCopyError | null;
  busy: boolean;
  onReplace: () => void;
  onReload: () => void;
  onKeepEditing: () => void;
}

/** Asks what to do when the file changed on disk while it was being edited here. */
export function StaleDialog({ name, error, busy, onReplace, onReload, onKeepEditing }: Props) {
  const missing = error?.state === 'missing';
  return (
    <Dialog
      title={missing ? `${name} was removed` : `${name} changed since you opened it`}
      open={error !== null}
      onClose={onKeepEditing}
      alert
      actions={
        <>
          <button type="button" onClick={onKeepEditing}>
            Keep editing
          </button>
          <button type="button" onClick={onReload}>
            {missing ? 'Discard my edit' : 'Discard my edit and load theirs'}
          </button>
          <button type="button" class="danger solid" disabled={busy} onClick={onReplace}>
            {missing ? 'Save my version anyway' : 'Replace it with my version'}
          </button>
        </>
      }
    >
      <p>
        {missing
          ? 'The file is no longer in the project folder. Saving writes your version as a new file.'
          : 'Someone or something (a stage run, Obsidian, another window) saved a newer version while you were editing. Replacing it drops their changes.'}
      </p>
      {!missing && error && (
        <details>
          <summary>The version on disk now</summary>
          <pre class="raw-text">{error.onDisk}</pre>
        </details>
      )}
    </Dialog>
  );
}

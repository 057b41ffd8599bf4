import { useState } from 'preact/hooks';
import { ConfirmDialog, ErrorNotice, Notice } from '@nalto/ui';
import { upgradeProject } from '../api/catalogue';
import { kOverlayFile } from './overlay';

/**
 * A project that cannot open because its own changes to the workflow (the
 * overlay) were written for another version than the one it is pinned to.
 * The service never applies them to another version by itself; binding them
 * to the pinned version is the user's decision (an upgrade to that version).
 */
export function OverlayMismatch(p: { slug: string; found: string; pinned: string; onBound: () => void }) {
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const written = p.found === 'None' ? 'no version' : p.found;
  return (
    <>
      <Notice tone="warn" title="This project's own workflow changes belong to another version">
        <p>
          The project is pinned to <strong>{p.pinned}</strong> of its workflow, but its overrides (the changes made for
          this project only, kept in <span class="mono">{kOverlayFile}</span> in its folder) were written for{' '}
          <strong>{written}</strong>. The app does not apply changes written for one version to another, so the project
          cannot open until they are bound to {p.pinned}.
        </p>
        <p>
          Bind them to {p.pinned} if they still make sense there, or remove {kOverlayFile} from the project folder to run
          the version as published.
        </p>
        <div class="row">
          <button type="button" class="primary" onClick={() => setAsking(true)}>
            Use the overrides with {p.pinned}…
          </button>
        </div>
      </Notice>
      {error ? <ErrorNotice error={error} title="The overrides could not be bound" /> : null}
      <ConfirmDialog
        title={`Use the overrides with ${p.pinned}?`}
        open={asking}
        busy={busy}
        confirmLabel={`Use them with ${p.pinned}`}
        onCancel={() => setAsking(false)}
        onConfirm={async () => {
          setBusy(true);
          setError(null);
          try {
            await upgradeProject(p.slug, p.pinned);
            setAsking(false);
            p.onBound();
          } catch (e) {
            setError(e);
            setAsking(false);
          } finally {
            setBusy(false);
          }
        }}
      >
        <p>
          The changes written for {written} will apply to {p.pinned} from now on. Check the project's stages and the
          Overrides tab afterwards.
        </p>
      </ConfirmDialog>
    </>
  );
}

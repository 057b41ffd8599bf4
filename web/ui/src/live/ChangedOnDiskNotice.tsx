import type { ComponentChildren } from 'preact';
import { Notice } from '../components/Notice';

interface Props {
  /** What changed, as the title names it: "the workflow", "the inputs". */
  what: string;
  /** The page's save was refused because of it (nothing was written). */
  refusedSave: boolean;
  /** What happened, in a sentence. */
  reason: string;
  /** What "load theirs" replaces, in the sentence after the reason. */
  theirs: string;
  busy?: boolean;
  onLoadTheirs: () => void;
  onKeepMine: () => void;
  /** More buttons after the two choices. */
  actions?: ComponentChildren;
  /** Shown under the buttons (a comparison, say). */
  children?: ComponentChildren;
}

function capitalised(s: string): string {
  return s.charAt(0).toUpperCase() + s.slice(1);
}

/**
 * Something the user is editing here changed on disk (another program, a
 * sync, another machine): their edit is kept and they choose what wins.
 * "Keep mine" saves over the file knowingly; "Load theirs" drops the edit.
 */
export function ChangedOnDiskNotice(p: Props) {
  return (
    <Notice tone="warn" title={p.refusedSave ? `Not saved: ${p.what} changed on disk` : `${capitalised(p.what)} changed on disk`}>
      <p>
        {p.reason} Your changes are still here. Load theirs to drop your changes and take {p.theirs}, or keep yours to save
        them over it.
      </p>
      <div class="row">
        <button type="button" onClick={p.onLoadTheirs}>
          Load theirs
        </button>
        <button type="button" class="primary" onClick={p.onKeepMine} disabled={p.busy}>
          Keep mine
        </button>
        {p.actions}
      </div>
      {p.children}
    </Notice>
  );
}

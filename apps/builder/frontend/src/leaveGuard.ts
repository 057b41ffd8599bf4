// Unsaved work that leaving the current screen would set aside. The workflow
// editor sets it while its draft differs from the saved workflow; the app
// shell asks before a route change takes the user elsewhere.
import { signal } from '@preact/signals';

export interface UnsavedWork {
  /** The workflow whose draft is unsaved; its own screens (stages, versions) are not "elsewhere". */
  workflowId: string;
  name: string;
  discard: () => void;
}

export const unsavedWork = signal<UnsavedWork | null>(null);

export function leavesWorkflow(work: UnsavedWork, target: string[]): boolean {
  return !(target[0] === 'workflows' && target[1] === work.workflowId);
}

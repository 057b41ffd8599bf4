// Where a search result of the builder opens: the workflow, at the stage
// the match is in.
import { signal } from '@preact/signals';
import { navigate, type SearchResult } from '@nalto/ui';

/** A stage to select once its workflow is open. */
export const pendingStage = signal<{ workflow: string; stageId: string } | null>(null);

export function openResult(result: SearchResult): void {
  const workflow = String(result.target.workflow ?? '');
  pendingStage.value = result.target.stage_id ? { workflow, stageId: String(result.target.stage_id) } : null;
  navigate(['workflows', workflow]);
}

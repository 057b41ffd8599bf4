// The current stage's prompt (preview and one-run drafts) and its operator
// input values.
import { path, request, requestTagged, type Tagged } from '@nalto/ui';

export interface PromptPreview {
  stage_id: string;
  /** Exactly what a run without feedback would send (the draft when there is one). */
  rendered: string;
  /** The stage's own prompt, placeholders untouched. */
  original: string;
}

export function getPrompt(slug: string, signal?: AbortSignal): Promise<PromptPreview> {
  return request('GET', path`/api/projects/${slug}/prompt`, { signal });
}

export function savePromptDraft(slug: string, stageId: string, draft: string): Promise<void> {
  return request('POST', path`/api/projects/${slug}/prompt/override`, { body: { stage_id: stageId, draft } });
}

/** The saved values with their validator, to send back as If-Match. */
export function getStageInputsTagged(slug: string, stageId: string, signal?: AbortSignal): Promise<Tagged<Record<string, string>>> {
  return requestTagged('GET', path`/api/projects/${slug}/stage_inputs/${stageId}`, { signal });
}

/**
 * Saves the values unless the saved ones changed since `ifMatch` was read
 * (a ChangedOnDisk error then, nothing written); answers the new validator.
 */
export async function saveStageInputsTagged(
  slug: string,
  stageId: string,
  values: Record<string, string>,
  ifMatch: string | null,
): Promise<string | null> {
  const { etag } = await requestTagged<void>('PUT', path`/api/projects/${slug}/stage_inputs/${stageId}`, { body: { values }, ifMatch });
  return etag;
}

// The current stage's prompt (preview and one-run drafts) and its operator
// input values.
import { path, request } from '@nalto/ui';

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

export function getStageInputs(slug: string, stageId: string, signal?: AbortSignal): Promise<Record<string, string>> {
  return request('GET', path`/api/projects/${slug}/stage_inputs/${stageId}`, { signal });
}

export function saveStageInputs(slug: string, stageId: string, values: Record<string, string>): Promise<void> {
  return request('PUT', path`/api/projects/${slug}/stage_inputs/${stageId}`, { body: { values } });
}

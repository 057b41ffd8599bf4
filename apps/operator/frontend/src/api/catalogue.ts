// The vault's workflows and their versions, playbook ingest, a project's
// per-stage overrides and its upgrade to another version.
import { ApiError, path, request } from '@nalto/ui';

// The workflow list and the version list are the picker's requests (one
// function per endpoint); the catalogue uses them under its own names.
export {
  listWorkflowChoices as listWorkflows,
  listPublishedVersions as listVersions,
  type WorkflowChoice as WorkflowRow,
  type VersionRow,
} from './picker';

export interface OverridesInfo {
  /** The version the project's overlay is bound to; null when the project is not pinned to a version. */
  override_version: string | null;
  stage_ids: string[];
}

export interface StageDiff {
  stage_id: string;
  change: 'added' | 'removed' | 'modified';
  field_changes: string[];
}

export interface UpgradePreview {
  from_version: string;
  to_version: string;
  stages_changed: StageDiff[];
  overlay_conflicts: string[];
}

/** A stage of a published version in its JSON form, prompt included. */
export interface VersionStage {
  id: string;
  name: string;
  goal: string;
  prompt: string;
  operator_inputs: unknown[];
  artifact_inputs: string[];
  artifact_outputs: string[];
  gate: boolean;
}

/** A published version: the workflow record in its JSON form (runtime ids included). */
export interface VersionWorkflow {
  id: string;
  name: string;
  stages: VersionStage[];
}

export function publishWorkflow(workflowId: string): Promise<{ version: string }> {
  return request('POST', path`/api/workflows/${workflowId}/publish`);
}

/** Replaces a version with the current draft; pinned projects refuse it (VersionInUse) unless `force`. */
export function overwriteVersion(
  workflowId: string,
  version: string,
  force: boolean,
): Promise<{ overwritten: boolean; pinned_projects: string[] }> {
  return request('PUT', path`/api/workflows/${workflowId}/versions/${version}`, { body: { force } });
}

export function deleteVersion(workflowId: string, version: string): Promise<void> {
  return request('DELETE', path`/api/workflows/${workflowId}/versions/${version}`);
}

export async function availablePlaybooks(signal?: AbortSignal): Promise<string[]> {
  const answer = await request<{ playbooks: string[] }>('GET', '/api/workflows/available-playbooks', { signal });
  return answer.playbooks;
}

export function ingestPlaybook(
  playbookName: string,
  publishV1: boolean,
): Promise<{ workflow_id: string; version: string | null }> {
  return request('POST', '/api/workflows/ingest-from-playbook', {
    body: { playbook_name: playbookName, publish_v1: publishV1 },
  });
}

export function getOverrides(slug: string, signal?: AbortSignal): Promise<OverridesInfo> {
  return request('GET', path`/api/projects/${slug}/workflow/overrides`, { signal });
}

/** Replaces the stage's whole override with `fields`. */
export function putOverride(
  slug: string,
  stageId: string,
  fields: Record<string, unknown>,
): Promise<{ override_version: string; stage_id: string }> {
  return request('PUT', path`/api/projects/${slug}/workflow/overrides/${stageId}`, { body: { fields } });
}

export function deleteOverride(slug: string, stageId: string): Promise<void> {
  return request('DELETE', path`/api/projects/${slug}/workflow/overrides/${stageId}`);
}

export function upgradePreview(slug: string, to: string, signal?: AbortSignal): Promise<UpgradePreview> {
  return request('GET', path`/api/projects/${slug}/workflow/upgrade-preview` + `?to=${encodeURIComponent(to)}`, {
    signal,
  });
}

export function upgradeProject(slug: string, to: string): Promise<{ workflow_ref: string }> {
  return request('POST', path`/api/projects/${slug}/workflow/upgrade`, { body: { to } });
}

/**
 * A published version with its stage prompts, or null when the service does
 * not offer version contents (it answers 404 or 405 for the route itself).
 */
export async function getVersionWorkflow(
  workflowId: string,
  version: string,
  signal?: AbortSignal,
): Promise<VersionWorkflow | null> {
  try {
    return await request<VersionWorkflow>('GET', path`/api/workflows/${workflowId}/versions/${version}`, { signal });
  } catch (e) {
    if (e instanceof ApiError && (e.status === 405 || (e.status === 404 && e.message === 'Not Found'))) return null;
    throw e;
  }
}

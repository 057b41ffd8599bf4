// The workflows a new project can be pinned to.
import { path, request } from '@nalto/ui';

export interface WorkflowChoice {
  /** The reference a new project would store: "<id>@v<N>", or "<id>@draft" when nothing is published. */
  ref: string;
  workflow_id: string;
  name: string;
  description: string;
  stage_count: number;
  /** The latest published version, or null. */
  pinned_version: string | null;
}

export interface VersionRow {
  version: string;
  pin_count: number;
  pinned_projects: string[];
}

export function listWorkflowChoices(signal?: AbortSignal): Promise<WorkflowChoice[]> {
  return request('GET', '/api/workflows', { signal });
}

export function listPublishedVersions(workflowId: string, signal?: AbortSignal): Promise<VersionRow[]> {
  return request<{ versions: VersionRow[] }>('GET', path`/api/workflows/${workflowId}/versions`, { signal }).then(
    (a) => a.versions,
  );
}

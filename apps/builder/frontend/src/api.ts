// The builder service's API, one function per endpoint. Every call goes
// through the shared `request`, so refusals arrive as RefusalError,
// 422 faults as FieldErrors and pinned versions as VersionInUse.
import { ApiError, path, request, requestTagged, type Tagged } from '@nalto/ui';
import type { InputType, OperatorInput } from '@nalto/ui';
export type { InputType, OperatorInput };

export const INPUT_TYPES: { value: InputType; label: string }[] = [
  { value: 'short_text', label: 'Short text' },
  { value: 'long_text', label: 'Long text' },
  { value: 'select', label: 'Choice (select)' },
  { value: 'file_upload', label: 'File upload' },
];

export type CapabilityPack = 'documents' | 'documents-with-web' | 'documents-with-code';
export const CAPABILITY_PACKS: { value: CapabilityPack; label: string }[] = [
  { value: 'documents', label: 'Documents' },
  { value: 'documents-with-web', label: 'Documents with web' },
  { value: 'documents-with-code', label: 'Documents with code' },
];


export interface Stage {
  id: string;
  name: string;
  goal: string;
  prompt: string;
  operator_inputs: OperatorInput[];
  artifact_inputs: string[];
  artifact_outputs: string[];
  gate: boolean;
  capability_pack_override: string | null;
}

export interface Workflow {
  id: string;
  name: string;
  description: string;
  schema_version: number;
  capability_pack: CapabilityPack;
  created: string;
  updated: string;
  stages: Stage[];
}

export interface WorkflowSummary {
  id: string;
  name: string;
  description: string;
  stage_count: number;
  updated: string;
}

export interface CheckResult {
  name: string;
  ok: boolean;
  resolved_value: string | null;
  error: string | null;
  recovery_hint: string | null;
}

export interface SetupStatus {
  configured: boolean;
  shared_folder_env: boolean;
  saved: { shared_folder: string | null; knowledge_repo: string | null } | null;
  checks: { shared_folder: CheckResult; knowledge_repo: CheckResult };
}

export interface VersionRow {
  version: string;
  pin_count: number;
  pinned_projects: string[];
}

export const getSetupStatus = () => request<SetupStatus>('GET', '/api/setup/status');

export const saveSetup = (shared_folder: string, knowledge_repo: string | null) =>
  request<SetupStatus>('POST', '/api/setup', { body: knowledge_repo ? { shared_folder, knowledge_repo } : { shared_folder } });

export const listWorkflows = () => request<WorkflowSummary[]>('GET', '/api/workflows');

export const getWorkflow = (id: string) => request<Workflow>('GET', path`/api/workflows/${id}`);

export const saveWorkflow = (wf: Workflow) => request<Workflow>('PUT', path`/api/workflows/${wf.id}`, { body: wf });

/** The workflow with its validator, for an editor that saves it back. */
export const getWorkflowTagged = (id: string): Promise<Tagged<Workflow>> => requestTagged<Workflow>('GET', path`/api/workflows/${id}`);

/**
 * Saves only over what the editor loaded (`ifMatch`): when the file changed
 * on disk since, nothing is written and ChangedOnDisk carries what is there.
 */
export const saveWorkflowTagged = (wf: Workflow, ifMatch: string | null): Promise<Tagged<Workflow>> =>
  requestTagged<Workflow>('PUT', path`/api/workflows/${wf.id}`, { body: wf, ifMatch });

export const createWorkflow = (wf: Workflow) => request<Workflow>('POST', '/api/workflows', { body: wf });

export const deleteWorkflow = (id: string) => request<void>('DELETE', path`/api/workflows/${id}`);

export const publishWorkflow = (id: string) => request<{ version: string }>('POST', path`/api/workflows/${id}/publish`);

export const listVersions = (id: string) =>
  request<{ versions: VersionRow[] }>('GET', path`/api/workflows/${id}/versions`).then((r) => r.versions);

export const overwriteVersion = (id: string, version: string, force = false) =>
  request<{ overwritten: boolean; pinned_projects: string[] }>('PUT', path`/api/workflows/${id}/versions/${version}`, {
    body: force ? { force: true } : {},
  });

/** A published version as it was published: its stages with their goals and prompts, and its dates. */
export const getVersion = (id: string, version: string, signal?: AbortSignal) =>
  request<Workflow>('GET', path`/api/workflows/${id}/versions/${version}`, { signal });

export const deleteVersion = (id: string, version: string) =>
  request<void>('DELETE', path`/api/workflows/${id}/versions/${version}`);

export const listPlaybooks = () =>
  request<{ playbooks: string[] }>('GET', '/api/workflows/available-playbooks').then((r) => r.playbooks);

export const ingestPlaybook = (playbook_name: string, publish_v1: boolean) =>
  request<{ workflow_id: string; version: string | null }>('POST', '/api/workflows/ingest-from-playbook', {
    body: { playbook_name, publish_v1 },
  });

/** The existing workflow named by an ingest's 409 answer ({"detail": {"message", "workflow_id"}}), or null. */
export function ingestConflict(e: unknown): { message: string; workflowId: string } | null {
  if (!(e instanceof ApiError) || e.status !== 409) return null;
  const detail = (e.body as { detail?: { message?: unknown; workflow_id?: unknown } } | null)?.detail;
  if (detail && typeof detail.message === 'string' && typeof detail.workflow_id === 'string') {
    return { message: detail.message, workflowId: detail.workflow_id };
  }
  return null;
}

/** The id the service will derive for a new workflow's name (the Workflow id rule: ^[a-z][a-z0-9-]*$). */
export function workflowIdFor(name: string): string {
  const slug = name
    .toLowerCase()
    .replace(/[^a-z0-9-]+/g, '-')
    .replace(/-+/g, '-')
    .replace(/^-+|-+$/g, '');
  if (slug === '') return '';
  return /^[a-z]/.test(slug) ? slug : `workflow-${slug}`;
}

/** The stage file stem the service writes for a stage name at 1-based `position` ("01-intake-triage"). */
export function stageFileStem(name: string, position: number): string {
  let slug = name.trim() || 'untitled';
  slug = slug
    .toLowerCase()
    .replace(/[^a-z0-9_-]+/g, '-')
    .replace(/^[-_]+|[-_]+$/g, '');
  if (slug === '') slug = 'untitled';
  return `${String(position).padStart(2, '0')}-${slug}`;
}

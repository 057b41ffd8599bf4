// First-run setup and settings.
import { request } from '@nalto/ui';

/** One setup check as the service reports it. */
export interface Check {
  name: string;
  ok: boolean;
  resolved_value: string | null;
  error: string | null;
  recovery_hint: string | null;
}

export interface SavedSetup {
  claude_binary: string;
  vault_root: string;
  display_name: string;
  knowledge_repo: string | null;
}

export interface OnboardingStatus {
  configured: boolean;
  saved: SavedSetup | null;
  checks: {
    claude: Check;
    vault: Check;
    display_name: Check;
    obsidian: Check;
    knowledge_repo: Check;
  };
  /** The saved vault folder exists but has no projects/ folder: the wizard offers to create it. */
  vault_projects_missing?: boolean;
  /** The knowledge check's found value is a likely clone to suggest, not the clone it judged. */
  knowledge_repo_suggested?: boolean;
}

export interface SetupBody extends SavedSetup {
  /** Create projects/ in the (existing) vault folder before saving. */
  create_projects_folder?: boolean;
}

export interface Settings {
  model: string | null;
}

export function getOnboardingStatus(signal?: AbortSignal): Promise<OnboardingStatus> {
  return request('GET', '/api/onboarding/status', { signal });
}

export function saveOnboarding(body: SetupBody): Promise<void> {
  return request('POST', '/api/onboarding/save', { body });
}

export function getSettings(signal?: AbortSignal): Promise<Settings> {
  return request('GET', '/api/settings', { signal });
}

export function saveSettings(body: Settings): Promise<void> {
  return request('PUT', '/api/settings', { body });
}

export interface PlaybookInfo {
  name: string;
  description: string;
  schema_version: number;
  stages: unknown[];
}

/** The playbook installed under the claude skills folder; null when there is none (404). */
export async function getPlaybook(signal?: AbortSignal): Promise<PlaybookInfo | null> {
  const p = await request<PlaybookInfo | undefined>('GET', '/api/playbook', { signal, emptyOn: [404] });
  return p ?? null;
}

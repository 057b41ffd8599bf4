// The permission relay: the prompts the agent waits on, and the answers.
import { path, readSse, request, send, errorFromAnswer } from '@nalto/ui';

export interface PermissionPrompt {
  prompt_id: string;
  tool: string;
  tool_input: Record<string, unknown> | null;
  reason: string | null;
  /** The slug of the project whose run asks; null when the relay did not say. */
  project?: string | null;
  /** The stage being run; null when the relay did not say. */
  stage_id?: string | null;
  /** The project's client, when the service could read it. */
  client?: string;
  /** The stage's name, when the service could read it. */
  stage_name?: string;
}

export type Decision = 'allow-once' | 'allow-session' | 'allow-project' | 'deny';

/** The prompts still waiting, oldest first (the stream replays nothing). */
export function listPendingPermissions(signal?: AbortSignal): Promise<PermissionPrompt[]> {
  return request('GET', '/api/permissions/pending', { signal });
}

/**
 * Answers a prompt. 'allow-session' also allows the same call for the rest
 * of the run; 'allow-project' keeps a rule in the project (for Bash, on the
 * commands that start with `commandPrefix`, or this command when absent).
 */
export function answerPermission(promptId: string, decision: Decision, commandPrefix?: string): Promise<void> {
  const body: Record<string, string> = { prompt_id: promptId, decision };
  if (decision === 'allow-project' && commandPrefix !== undefined) body.command_prefix = commandPrefix;
  return request('POST', '/api/permissions/respond', { body });
}

/** A project's "Always allow" rule as its file holds it. */
export interface AllowRule {
  tool: string;
  command_prefix?: string;
  /** "Bash: git status", "WebFetch". */
  text: string;
}

export interface AllowRules {
  /** The file in the project folder that holds them. */
  file: string;
  rules: AllowRule[];
  /** Why no rule applies (the file cannot be read or trusted); null when they do. */
  problem: string | null;
  /**
   * False when the file was changed outside the app (by the agent, by hand,
   * by a sync): its rules answer nothing until the user trusts them.
   */
  trusted: boolean;
  /** The SHA-256 of the file as read, which trustAllowRules sends back. */
  digest: string | null;
}

export function listAllowRules(slug: string, signal?: AbortSignal): Promise<AllowRules> {
  return request('GET', `/api/projects/${encodeURIComponent(slug)}/allow-rules`, { signal });
}

export function revokeAllowRule(slug: string, rule: Pick<AllowRule, 'tool' | 'command_prefix'>): Promise<void> {
  const body: Record<string, string> = { tool: rule.tool };
  if (rule.command_prefix !== undefined) body.command_prefix = rule.command_prefix;
  return request('POST', `/api/projects/${encodeURIComponent(slug)}/allow-rules/revoke`, { body });
}

/**
 * Trusts the rule file as it was shown (`digest` from listAllowRules); the
 * service refuses (409) when the file has changed since.
 */
export function trustAllowRules(slug: string, digest: string): Promise<void> {
  return request('POST', `/api/projects/${encodeURIComponent(slug)}/allow-rules/trust`, { body: { digest } });
}

/**
 * Reads the permission stream until it ends or `signal` aborts; `onOpen`
 * runs once the service has accepted the stream (from then on no prompt
 * is missed).
 */
export async function watchPermissions(
  onPrompt: (p: PermissionPrompt) => void,
  onOpen: () => void,
  signal: AbortSignal,
): Promise<void> {
  const res = await send('GET', '/api/permissions/stream', { signal });
  if (!res.ok) throw errorFromAnswer(res.status, await res.text(), res.statusText);
  onOpen();
  await readSse(
    res,
    (frame) => {
      try {
        const p = JSON.parse(frame.data) as PermissionPrompt;
        if (typeof p?.prompt_id === 'string') onPrompt(p);
      } catch {
        /* not a prompt */
      }
    },
    signal,
  );
}

/** How a stage's runs stand on disk, whichever window or service ran them. */
export interface StageAttention {
  stage_id: string;
  stage_name: string | null;
  gate: boolean;
  /** How many runs its history holds. */
  runs: number;
  /** How the last of them ended; null without a run. */
  last: 'finished' | 'failed' | 'stopped' | null;
  /** When the history last changed (ms since the epoch); null without a run. */
  ended_at_ms: number | null;
  /** A run of it is going (in this service or another). */
  live: boolean;
}

/** What of a project's runs needs the user (GET /api/projects/{slug}/attention). */
export interface ProjectAttention {
  slug: string;
  client: string | null;
  stages: StageAttention[];
  /** Prompts waiting in any service on the vault; `here`: in this one (its permission stream has them). */
  waiting: (PermissionPrompt & { here: boolean })[];
}

export function getAttention(slug: string, signal?: AbortSignal): Promise<ProjectAttention> {
  return request('GET', path`/api/projects/${slug}/attention`, { signal });
}

// The permission relay: the prompts the agent waits on, and the answers.
import { readSse, request, send, errorFromAnswer } from '@nalto/ui';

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

export type Decision = 'allow-once' | 'allow-session' | 'deny';

/** The prompts still waiting, oldest first (the stream replays nothing). */
export function listPendingPermissions(signal?: AbortSignal): Promise<PermissionPrompt[]> {
  return request('GET', '/api/permissions/pending', { signal });
}

export function answerPermission(promptId: string, decision: Decision): Promise<void> {
  return request('POST', '/api/permissions/respond', { body: { prompt_id: promptId, decision } });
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

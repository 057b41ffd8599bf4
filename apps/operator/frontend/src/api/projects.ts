// Projects and their stage loop: list, detail, create, delete, the run
// streams, approval, gate override, revert and stage history.
import { ApiError, errorFromAnswer, path, readBody, readSse, request, send } from '@nalto/ui';
import type { InputType, OperatorInput } from '@nalto/ui';
export type { InputType, OperatorInput };
import type { StreamEvent } from './events';



export interface Stage {
  id: string;
  name: string;
  goal: string;
  operator_inputs: OperatorInput[];
  artifact_inputs: string[];
  artifact_outputs: string[];
  gate: boolean;
}

export type StageState = 'done' | 'current' | 'pending';

/** The project object of the service: members of the project's index.md. */
export interface Project {
  slug: string;
  client: string;
  /** The current stage id, or "closed". */
  phase: string;
  phase_entered: string;
  open_gaps: number;
  open_cycles: number;
  last_event: string | null;
  spec_link: string | null;
  bit_us_tags: string[];
  workflow_ref: string | null;
  /** Stage id -> input key -> value. */
  stage_inputs: Record<string, Record<string, string>>;
}

/** An item of the full list; `stages` is null when the workflow cannot be loaded. */
export interface ProjectListItem extends Project {
  stages: Stage[] | null;
}

/** An item of the list's summary form: what the home screen shows of a project. */
export interface ProjectSummary {
  slug: string;
  client: string;
  /** The current stage id, or "closed". */
  phase: string;
  phase_entered: string;
  last_event: string | null;
  workflow_ref: string | null;
  /** The current stage's name; null when the phase is none of the workflow's stages (closed, unknown). */
  stage_name: string | null;
  /** Its place, from 1; null with `stage_name`. */
  stage_number: number | null;
  /** The workflow's number of stages; null when the workflow cannot be loaded. */
  stage_count: number | null;
}

/** The summary list, or word that the one held (`etag`) is still current. */
export type SummaryAnswer = { changed: false } | { changed: true; projects: ProjectSummary[]; etag: string | null };

/** GET /api/projects/{slug}. */
export interface ProjectDetail extends Project {
  workflow_stages: { stage: Stage; state: StageState }[];
  current_stage_id: string;
  workflow_name: string;
}

export interface NewProject {
  slug: string;
  client: string;
  workflow_ref: string | null;
}

/** The 409 answer of an approval that the QA review does not let through. */
export interface GateBlocked {
  error: 'gate_blocked';
  stage_id: string;
  verdict: string;
  token: string | null;
  reasoning_excerpt: string | null;
  actions: string[];
}

export class GateBlockedError extends ApiError {
  constructor(readonly gate: GateBlocked) {
    super('The review does not let this stage through yet', 409, gate);
    this.name = 'GateBlockedError';
  }
}

function isGateBlocked(body: unknown): body is GateBlocked {
  return body !== null && typeof body === 'object' && (body as { error?: unknown }).error === 'gate_blocked';
}

export function listProjects(signal?: AbortSignal): Promise<ProjectListItem[]> {
  return request('GET', '/api/projects', { signal });
}

/**
 * The summary form of the list. With the validator of a list held already,
 * the service answers 304 while nothing changed, without the list.
 */
export async function listProjectSummaries(etag: string | null, signal?: AbortSignal): Promise<SummaryAnswer> {
  const res = await send('GET', '/api/projects?view=summary', {
    signal,
    headers: etag ? { 'If-None-Match': etag } : {},
    cache: 'no-store',
  });
  if (res.status === 304) return { changed: false };
  const body = await readBody(res);
  if (!res.ok) throw errorFromAnswer(res.status, body, res.statusText);
  return { changed: true, projects: body as ProjectSummary[], etag: res.headers.get('etag') };
}

export function getProject(slug: string, signal?: AbortSignal): Promise<ProjectDetail> {
  return request('GET', path`/api/projects/${slug}`, { signal });
}

export function createProject(body: NewProject): Promise<Project> {
  return request('POST', '/api/projects', { body });
}

export function deleteProject(slug: string): Promise<void> {
  return request('DELETE', path`/api/projects/${slug}`);
}

export function approveStage(slug: string, summary: string): Promise<{ advanced_to: string }> {
  return withGate(request('POST', path`/api/projects/${slug}/approve`, { body: { summary } }));
}

export function overrideGate(slug: string, summary: string, overrideReason: string): Promise<{ advanced_to: string }> {
  return request('POST', path`/api/projects/${slug}/approve/override`, {
    body: { summary, override_reason: overrideReason },
  });
}

export function revertToStage(slug: string, stageId: string, reason: string): Promise<{ reverted_to: string }> {
  return request('POST', path`/api/projects/${slug}/revert`, { body: { stage_id: stageId, reason } });
}

/** What approval would see at the current stage (GET .../stage/verdict). */
export interface GateVerdict {
  stage_id: string;
  gate: boolean;
  /** "no_review": the gate's review file is not there yet. */
  status: 'ready' | 'blocked' | 'no_review' | 'not_a_gate';
  verdict: 'ready' | 'blocked' | null;
  token: string | null;
  reasoning_excerpt: string | null;
  /** The file the review is read from, as the stage declares it. */
  review_file: string | null;
}

export function getVerdict(slug: string, signal?: AbortSignal): Promise<GateVerdict> {
  return request('GET', path`/api/projects/${slug}/stage/verdict`, { signal });
}

/**
 * Ends the project's running stage run or chat reply and answers once it has
 * closed: true when the stop ended it, false when it came to its own end
 * first or nothing was running (404).
 */
export async function stopRun(slug: string): Promise<boolean> {
  try {
    const a = await request<{ stage_id: string | null; stopped: boolean }>('POST', path`/api/projects/${slug}/stage/stop`);
    return a.stopped;
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) return false;
    throw e;
  }
}

export function getStageHistory(slug: string, stageId: string, signal?: AbortSignal): Promise<StreamEvent[]> {
  return request('GET', path`/api/projects/${slug}/history/${stageId}`, { signal });
}

async function withGate<T>(answer: Promise<T>): Promise<T> {
  try {
    return await answer;
  } catch (e) {
    if (e instanceof ApiError && e.status === 409 && isGateBlocked(e.body)) throw new GateBlockedError(e.body);
    throw e;
  }
}

/**
 * Reads a run's event stream to its end. Resolves true when a stream was
 * read, false when the service had none to offer (204 of stage/stream);
 * a refusal (409 for a run already in flight) throws before any event.
 */
async function consume(res: Response, onEvent: (e: StreamEvent) => void, signal?: AbortSignal): Promise<boolean> {
  if (res.status === 204) return false;
  if (!res.ok) {
    const text = await res.text();
    let body: unknown = text;
    try {
      body = JSON.parse(text);
    } catch {
      /* a text answer */
    }
    throw errorFromAnswer(res.status, body, res.statusText);
  }
  await readSse(
    res,
    (frame) => {
      let event: unknown;
      try {
        event = JSON.parse(frame.data);
      } catch {
        return;
      }
      if (event && typeof event === 'object' && typeof (event as { type?: unknown }).type === 'string') {
        onEvent(event as StreamEvent);
      }
    },
    signal,
  );
  return true;
}

export async function runStage(
  slug: string,
  feedback: string | null,
  onEvent: (e: StreamEvent) => void,
  signal?: AbortSignal,
): Promise<void> {
  const res = await send('POST', path`/api/projects/${slug}/stage/run`, { body: { feedback }, signal });
  await consume(res, onEvent, signal);
}

export async function replyInChat(
  slug: string,
  message: string,
  onEvent: (e: StreamEvent) => void,
  signal?: AbortSignal,
): Promise<void> {
  const res = await send('POST', path`/api/projects/${slug}/chat/reply`, { body: { message }, signal });
  await consume(res, onEvent, signal);
}

/**
 * Attaches to the project's run in flight (replay, then live); false when
 * there is none. A run that has already closed is not replayed: its
 * transcript is in the stage's history, written before the run reads as
 * closed, so a page reading the history after this answer has it once.
 */
export async function attachToRun(slug: string, onEvent: (e: StreamEvent) => void, signal?: AbortSignal): Promise<boolean> {
  const res = await send('GET', path`/api/projects/${slug}/stage/stream`, { signal });
  if (res.ok && res.headers.get('X-Run-Closed') === 'true') {
    await res.body?.cancel();
    return false;
  }
  return consume(res, onEvent, signal);
}

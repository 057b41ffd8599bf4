// What the home screen shows of each project, computed once per answer.
import { ApiError, errorFromAnswer, send } from '@nalto/ui';
import { listProjects, type ProjectListItem } from '../api/projects';
import type { RowsAnswer } from './rowsWorker';

export interface ProjectRow {
  project: ProjectListItem;
  closed: boolean;
  /** "Review", or null when the workflow could not be loaded or the project is closed. */
  stageName: string | null;
  /** "2 of 3" */
  position: string | null;
  workflowId: string | null;
  /** "v2", "draft", or null */
  version: string | null;
  /** Lower-case text the filter searches. */
  haystack: string;
}

export function splitRef(ref: string | null): { workflowId: string | null; version: string | null } {
  if (!ref) return { workflowId: null, version: null };
  const at = ref.lastIndexOf('@');
  if (at === -1) return { workflowId: ref, version: null };
  return { workflowId: ref.slice(0, at), version: ref.slice(at + 1) };
}

export function toRow(p: ProjectListItem): ProjectRow {
  const closed = p.phase === 'closed';
  const index = p.stages ? p.stages.findIndex((s) => s.id === p.phase) : -1;
  const stage = index >= 0 ? p.stages![index] : null;
  const { workflowId, version } = splitRef(p.workflow_ref);
  return {
    project: p,
    closed,
    stageName: stage?.name ?? null,
    position: stage ? `${index + 1} of ${p.stages!.length}` : null,
    workflowId,
    version,
    haystack: [p.client, p.slug, stage?.name ?? '', p.workflow_ref ?? '', p.last_event ?? ''].join('\n').toLowerCase(),
  };
}

/** Rows whose client, slug, stage, workflow or last event holds every word of the filter. */
export function filterRows(rows: readonly ProjectRow[], filter: string): ProjectRow[] {
  const words = filter.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return rows.slice();
  return rows.filter((r) => words.every((w) => r.haystack.includes(w)));
}

/** A slug suggested from the client's name: lower case, ASCII letters, digits and hyphens. */
export function suggestSlug(client: string): string {
  return client
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 60);
}

/** The service's slug rule, in words the user can act on; null when the slug is fine. */
export function slugProblem(slug: string): string | null {
  if (slug === '') return 'Enter a short name for the project folder.';
  if (slug.length > 120) return 'Use at most 120 characters.';
  if (!/^[A-Za-z0-9._-]+$/.test(slug)) return 'Use only letters, digits, dots, hyphens and underscores (no spaces).';
  if (slug.startsWith('.')) return 'The name cannot begin with a dot.';
  return null;
}

export function clientProblem(client: string): string | null {
  if (client.trim() === '') return "Enter the client's name.";
  if (client.length > 200) return 'Use at most 200 characters.';
  return null;
}

// Answers up to this size are parsed on the page: starting a worker (a
// thread and its module) takes longer than parsing them would.
const kPageParseLimit = 256 * 1024;

/**
 * The home screen's rows. A large answer (a vault of hundreds of projects
 * is megabytes of JSON) is handed, still arriving, to a worker that reads
 * and parses it, where the page can start one and pass it the stream, so
 * that the page does not freeze meanwhile; else it is read on the page.
 */
export async function loadRows(signal: AbortSignal): Promise<ProjectRow[]> {
  const res = await send('GET', '/api/projects', { signal });
  const length = Number(res.headers.get('content-length') ?? NaN);
  if (!res.ok || !res.body || !(length > kPageParseLimit)) return rowsOnPage(res);
  const body = res.body;
  let worker: Worker;
  try {
    worker = new Worker(new URL('./rowsWorker.ts', import.meta.url), { type: 'module' });
    worker.postMessage(body, [body]);
  } catch {
    // No module workers, or streams cannot be passed to one here.
    return rowsOnPage(res);
  }
  try {
    return await new Promise<ProjectRow[]>((resolve, reject) => {
      signal.addEventListener('abort', () => reject(new DOMException('Aborted', 'AbortError')));
      worker.onmessage = (e: MessageEvent<RowsAnswer>) =>
        e.data.ok ? resolve(e.data.rows) : reject(new ApiError(e.data.message, 0, null));
      worker.onerror = (e) => {
        // A worker that cannot load after all: the stream went with it, so read again on the page.
        e.preventDefault();
        listProjects(signal).then((list) => resolve(list.map(toRow)), reject);
      };
    });
  } finally {
    worker.terminate();
  }
}

async function rowsOnPage(res: Response): Promise<ProjectRow[]> {
  const text = await res.text();
  let body: unknown = text;
  try {
    body = JSON.parse(text);
  } catch {
    /* not JSON: the text is the message */
  }
  if (!res.ok) throw errorFromAnswer(res.status, body, res.statusText);
  return (body as ProjectListItem[]).map(toRow);
}

let early: Promise<ProjectRow[]> | null = null;

/**
 * Starts reading the rows before the first render (the page opens on the
 * home screen), so the answer is on its way while the page paints.
 */
export function startLoadingRows(): void {
  const ctl = new AbortController();
  early = loadRows(ctl.signal);
  early.catch(() => {
    /* the screen reads again and shows the error */
  });
}

/** The rows read at start-up, once; then a fresh read each time. */
export function takeRows(signal: AbortSignal): Promise<ProjectRow[]> {
  const rows = early;
  early = null;
  return rows ? rows.catch(() => loadRows(signal)) : loadRows(signal);
}

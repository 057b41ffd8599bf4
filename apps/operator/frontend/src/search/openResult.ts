// Where a search result of the operator opens: the project, the file at its
// line, the comment thread, the stage whose history holds the run.
import { signal } from '@preact/signals';
import { navigate, type SearchResult } from '@nalto/ui';

/** The place a result asked for, read once by the screen that shows it. */
export interface Reveal {
  project: string;
  thread?: string;
  file?: string;
  line?: number;
  stageId?: string;
  run?: number;
}

export const pendingReveal = signal<Reveal | null>(null);

/** Takes the pending place when it is for this project and `ready` accepts it. */
export function takeReveal(project: string, accept: (r: Reveal) => boolean): Reveal | null {
  const r = pendingReveal.value;
  if (!r || r.project !== project || !accept(r)) return null;
  pendingReveal.value = null;
  return r;
}

/** The route and place of a result. */
export function resultRoute(result: SearchResult): { route: string[]; reveal: Reveal | null } {
  const t = result.target;
  const project = String(t.project ?? '');
  switch (result.kind) {
    case 'comment':
      return { route: ['projects', project, 'comments', String(t.thread)], reveal: { project, thread: String(t.thread) } };
    case 'file':
      return {
        route: ['projects', project, 'files', String(t.file)],
        reveal: { project, file: String(t.file), line: typeof t.line === 'number' ? t.line : undefined },
      };
    case 'note':
      return { route: ['projects', project, 'notes'], reveal: null };
    case 'event':
      return { route: ['projects', project, 'activity'], reveal: null };
    case 'run':
      return {
        route: ['projects', project, 'stage', String(t.stage_id)],
        reveal: { project, stageId: String(t.stage_id), run: typeof t.run === 'number' ? t.run : undefined },
      };
    default:
      return { route: ['projects', project], reveal: null };
  }
}

export function openResult(result: SearchResult): void {
  const { route, reveal } = resultRoute(result);
  pendingReveal.value = reveal;
  navigate(route);
}

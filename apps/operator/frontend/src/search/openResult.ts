// Where a search result of the operator opens: the project, the file at the
// line of the match, the comment thread, the run in its stage's history.
// The place is in the address, so that Back and a reload keep it.
import { navigate, type SearchResult } from '@nalto/ui';

/** The route of a result. */
export function resultRoute(result: SearchResult): string[] {
  const t = result.target;
  const project = String(t.project ?? '');
  switch (result.kind) {
    case 'comment':
      return ['projects', project, 'comments', String(t.thread)];
    case 'file':
      return typeof t.line === 'number'
        ? ['projects', project, 'files', String(t.file), 'line', String(t.line)]
        : ['projects', project, 'files', String(t.file)];
    case 'note':
      return ['projects', project, 'notes'];
    case 'event':
      return ['projects', project, 'activity'];
    case 'run':
      return typeof t.run === 'number'
        ? ['projects', project, 'stage', String(t.stage_id), 'run', String(t.run)]
        : ['projects', project, 'stage', String(t.stage_id)];
    default:
      return ['projects', project];
  }
}

/** A whole number at `r[at + 1]` when `r[at]` is `word` ("line", "run"). */
export function routeNumber(r: readonly string[], at: number, word: string): number | null {
  if (r[at] !== word || !/^\d+$/.test(r[at + 1] ?? '')) return null;
  return Number(r[at + 1]);
}

export function openResult(result: SearchResult): void {
  navigate(resultRoute(result));
}

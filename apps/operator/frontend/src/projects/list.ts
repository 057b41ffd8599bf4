// What the home screen shows of each project, computed once per answer, and
// the filters and orders of its table.
import type { ProjectSummary } from '../api/projects';

export interface ProjectRow {
  project: ProjectSummary;
  closed: boolean;
  /** The workflow the project is pinned to cannot be loaded. */
  unavailable: boolean;
  /** "Review", or null when the workflow could not be loaded, the project is closed or its stage is unknown. */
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

export function toRow(p: ProjectSummary): ProjectRow {
  const { workflowId, version } = splitRef(p.workflow_ref);
  const stageName = p.stage_name;
  return {
    project: p,
    closed: p.phase === 'closed',
    unavailable: p.stage_count === null,
    stageName,
    position: stageName !== null && p.stage_number !== null ? `${p.stage_number} of ${p.stage_count}` : null,
    workflowId,
    version,
    haystack: [p.client, p.slug, stageName ?? '', p.workflow_ref ?? '', p.last_event ?? ''].join('\n').toLowerCase(),
  };
}

/** Rows whose client, slug, stage, workflow or last event holds every word of the filter. */
export function filterRows(rows: readonly ProjectRow[], filter: string): ProjectRow[] {
  const words = filter.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return rows.slice();
  return rows.filter((r) => words.every((w) => r.haystack.includes(w)));
}

/** "attention": the project's workflow cannot be loaded, or its stage is none of the workflow's. */
export type StatusFilter = 'all' | 'open' | 'closed' | 'attention';

export interface ListFilters {
  text: string;
  status: StatusFilter;
  /** A stage name; "" for any. */
  stage: string;
  /** A workflow id; "" for any. */
  workflow: string;
}

export const kNoFilters: ListFilters = { text: '', status: 'all', stage: '', workflow: '' };

export function needsAttention(r: ProjectRow): boolean {
  return !r.closed && (r.unavailable || r.stageName === null);
}

function statusMatches(r: ProjectRow, status: StatusFilter): boolean {
  switch (status) {
    case 'all':
      return true;
    case 'open':
      return !r.closed;
    case 'closed':
      return r.closed;
    case 'attention':
      return needsAttention(r);
  }
}

/** The rows every filter lets through, in their order. */
export function applyFilters(rows: readonly ProjectRow[], f: ListFilters): ProjectRow[] {
  return filterRows(rows, f.text).filter(
    (r) =>
      statusMatches(r, f.status) &&
      (f.stage === '' || r.stageName === f.stage) &&
      (f.workflow === '' || r.workflowId === f.workflow),
  );
}

export function isFiltered(f: ListFilters): boolean {
  return f.text.trim() !== '' || f.status !== 'all' || f.stage !== '' || f.workflow !== '';
}

export type SortKey = 'client' | 'stage' | 'workflow' | 'last_event' | 'since';

export interface ListSort {
  key: SortKey;
  descending: boolean;
}

/** The service's order: the most recent move first. */
export const kDefaultSort: ListSort = { key: 'since', descending: true };

const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });

/** Compares two optional texts; a missing one goes last whichever the direction. */
function compareText(a: string | null, b: string | null, sign: number): number {
  if (a === null || a === '') return b === null || b === '' ? 0 : 1;
  if (b === null || b === '') return -1;
  return sign * collator.compare(a, b);
}

/**
 * `rows` in the order of `sort`; rows that compare equal keep their order
 * (the service's: most recent move first, then folder name).
 */
export function sortRows(rows: readonly ProjectRow[], sort: ListSort): ProjectRow[] {
  const sign = sort.descending ? -1 : 1;
  const compare = (a: ProjectRow, b: ProjectRow): number => {
    switch (sort.key) {
      case 'client':
        return compareText(a.project.client, b.project.client, sign);
      case 'stage':
        return (
          compareText(a.stageName, b.stageName, sign) ||
          sign * ((a.project.stage_number ?? 0) - (b.project.stage_number ?? 0))
        );
      case 'workflow':
        return compareText(a.project.workflow_ref, b.project.workflow_ref, sign);
      case 'last_event':
        return compareText(a.project.last_event, b.project.last_event, sign);
      case 'since':
        return sign * (a.project.phase_entered < b.project.phase_entered ? -1 : a.project.phase_entered > b.project.phase_entered ? 1 : 0);
    }
  };
  if (sort.key === kDefaultSort.key && sort.descending === kDefaultSort.descending) return rows.slice();
  return rows.slice().sort(compare);
}

/** The distinct values `pick` gives for the rows, in a readable order, for a filter's choices. */
export function choices(rows: readonly ProjectRow[], pick: (r: ProjectRow) => string | null): string[] {
  const seen = new Set<string>();
  for (const r of rows) {
    const v = pick(r);
    if (v !== null && v !== '') seen.add(v);
  }
  return [...seen].sort(collator.compare);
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

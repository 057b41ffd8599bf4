// The home screen's list, kept while the page lives: going back to the list
// shows the rows held at once and asks the service only whether they are
// still current (a 304 without a body while nothing changed).
import { computed, signal } from '@preact/signals';
import { listProjectSummaries, type SummaryAnswer } from '../api/projects';
import {
  applyFilters,
  choices,
  kDefaultSort,
  kNoFilters,
  sortRows,
  toRow,
  type ListFilters,
  type ListSort,
  type ProjectRow,
} from './list';

export type LoadSummaries = (etag: string | null, signal?: AbortSignal) => Promise<SummaryAnswer>;

export function createProjectListStore(load: LoadSummaries = listProjectSummaries) {
  /** Every project, in the service's order; null until the first answer. */
  const rows = signal<ProjectRow[] | null>(null);
  /** The last reading's failure; null once one succeeds. */
  const error = signal<unknown>(null);
  const filters = signal<ListFilters>(kNoFilters);
  const sort = signal<ListSort>(kDefaultSort);
  let etag: string | null = null;
  let reading: Promise<void> | null = null;

  const shown = computed(() => (rows.value ? sortRows(applyFilters(rows.value, filters.value), sort.value) : []));
  const stageChoices = computed(() => choices(rows.value ?? [], (r) => r.stageName));
  const workflowChoices = computed(() => choices(rows.value ?? [], (r) => r.workflowId));

  /** Reads the list, or checks the one held; callers at the same time share one reading. */
  function refresh(): Promise<void> {
    if (reading) return reading;
    reading = (async () => {
      try {
        const answer = await load(rows.value ? etag : null);
        if (answer.changed) {
          rows.value = answer.projects.map(toRow);
          etag = answer.etag;
        }
        error.value = null;
      } catch (e) {
        error.value = e;
      } finally {
        reading = null;
      }
    })();
    return reading;
  }

  function setFilters(change: Partial<ListFilters>): void {
    filters.value = { ...filters.value, ...change };
  }

  /** Sorts on `key`; the column sorted on already turns round. */
  function sortBy(key: ListSort['key']): void {
    const now = sort.value;
    sort.value = now.key === key ? { key, descending: !now.descending } : { key, descending: key === 'since' };
  }

  return { rows, error, filters, sort, shown, stageChoices, workflowChoices, refresh, setFilters, sortBy };
}

export type ProjectListStore = ReturnType<typeof createProjectListStore>;

/** The page's one list. */
export const projectList = createProjectListStore();

// The operator's one change feed and what the screens read of it: a
// revision number per project part and one for the workflows, which grow
// when those change on disk (by this app or any other program). A screen
// adds the revision it shows to the dependencies of its load, so it reads
// again without a reload and without clearing what it shows meanwhile.
import { signal } from '@preact/signals';
import { changesList, createChangeFeed, createReloader, type ChangeEvent, type ChangePart } from '@nalto/ui';
import { projectList } from './projects/store';
import { onChange as checkAttention } from './notifications/attention';

export const changes = createChangeFeed();

/** Bumps by key: "<slug>:<part>", "workflows", "*" (a resync: everything). */
const revisions = signal<Record<string, number>>({});
let queued: string[] = [];
let flushing: ReturnType<typeof setTimeout> | null = null;

// A burst of changes becomes one update of the revisions (one render).
function bump(key: string): void {
  queued.push(key);
  if (flushing !== null) return;
  flushing = setTimeout(() => {
    flushing = null;
    const next = { ...revisions.value };
    for (const k of queued) next[k] = (next[k] ?? 0) + 1;
    queued = [];
    revisions.value = next;
  }, 30);
}

const refreshList = createReloader(() => projectList.refresh());

/** What one event of the feed changes for the screens. */
export function applyChange(e: ChangeEvent): void {
  if (e.type === 'resync') {
    bump('*');
    refreshList();
    return;
  }
  if (e.type !== 'change') return;
  if (e.scope === 'project' && e.id) {
    bump(`${e.id}:${e.part}`);
    // The list shows each project's stage, workflow and activity.
    if (e.part === 'index' || e.part === 'events' || e.part === 'any') refreshList();
  } else if (e.scope === 'workflow' || changesList(e, 'workflows')) {
    bump('workflows');
  }
  if (changesList(e, 'projects')) refreshList();
}

changes.subscribe(applyChange);
// Runs of other windows and other operators on the vault are told too.
changes.subscribe(checkAttention);

/** A number that moves when any of the project's `parts` (or anything of it, or everything) changed on disk. */
export function projectRevision(slug: string, parts: readonly ChangePart[]): number {
  const r = revisions.value;
  let n = (r['*'] ?? 0) + (r[`${slug}:any`] ?? 0);
  for (const p of parts) n += r[`${slug}:${p}`] ?? 0;
  return n;
}

/** A number that moves when a workflow or the list of workflows changed on disk. */
export function workflowsRevision(): number {
  const r = revisions.value;
  return (r['*'] ?? 0) + (r.workflows ?? 0);
}

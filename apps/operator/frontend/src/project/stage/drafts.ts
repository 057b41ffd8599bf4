// Which stages hold a prompt draft that no run has used yet. The service
// keeps the drafts in memory without saying which prompt is one, so the page
// remembers what it saved (per tab session, so a reload keeps the flag).
import { signal } from '@preact/signals';

const kKey = 'nalto.promptDrafts';

function load(): Record<string, true> {
  try {
    return JSON.parse(sessionStorage.getItem(kKey) ?? '{}') as Record<string, true>;
  } catch {
    return {};
  }
}

export const pendingDrafts = signal<Record<string, true>>(typeof sessionStorage === 'undefined' ? {} : load());

function store(next: Record<string, true>): void {
  pendingDrafts.value = next;
  try {
    sessionStorage.setItem(kKey, JSON.stringify(next));
  } catch {
    /* private mode: the flag lasts as long as the page */
  }
}

const key = (slug: string, stageId: string) => `${slug}\n${stageId}`;

export function hasDraft(slug: string, stageId: string): boolean {
  return pendingDrafts.value[key(slug, stageId)] === true;
}

export function markDraft(slug: string, stageId: string): void {
  store({ ...pendingDrafts.value, [key(slug, stageId)]: true });
}

export function clearDraft(slug: string, stageId: string): void {
  const next = { ...pendingDrafts.value };
  delete next[key(slug, stageId)];
  store(next);
}

/** Approval, gate override, revert and deletion drop every draft of the project. */
export function clearProjectDrafts(slug: string): void {
  const prefix = `${slug}\n`;
  store(Object.fromEntries(Object.entries(pendingDrafts.value).filter(([k]) => !k.startsWith(prefix))));
}

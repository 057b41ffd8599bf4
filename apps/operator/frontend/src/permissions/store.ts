// Permission prompts, app-wide: the page keeps the service's permission
// stream open from load to unload (reconnecting after a drop), reads the
// prompts already waiting once the stream is open, and queues them in the
// inbox. A prompt opens as a dialog only on its own project's page, or when
// the user opens it from the inbox; elsewhere it waits in the inbox. The
// page title carries the count of waiting prompts.
import { computed, effect, signal } from '@preact/signals';
import { requestAttention } from '@nalto/ui';
import { listPendingPermissions, watchPermissions, type PermissionPrompt } from '../api/permissions';
import { notifyOnce, setShownProjectSource } from '../notifications/store';

export const waitingPrompts = signal<PermissionPrompt[]>([]);
/** A short message after a prompt closed on its own (answered elsewhere, or the agent gave up). */
export const promptNote = signal<string | null>(null);
/** The stream's state: 'lost' once an open stream has dropped, until it is open again. */
export const promptStream = signal<'connecting' | 'open' | 'lost'>('connecting');

/** Projects whose run this page is following, for the dialog's "which project" line. */
export const runningProjects = signal<{ slug: string; client: string }[]>([]);

export const waitingCount = computed(() => waitingPrompts.value.length);

/** The slug of the project whose page is shown, or null on any other screen. */
export const shownProject = signal<string | null>(null);
setShownProjectSource(() => shownProject.value);
/** The prompt the user opened from the inbox (it shows as a dialog wherever the user is). */
export const openedPrompt = signal<string | null>(null);
/** Prompts the user put back into the inbox: they no longer open on their own. */
export const deferredPrompts = signal<ReadonlySet<string>>(new Set());

/**
 * The prompt shown as a dialog: the one opened from the inbox, else the
 * oldest prompt of the project whose page is shown (unless put back), else
 * none. A prompt of another project, or of no known project, never opens on
 * its own.
 */
export const dialogPrompt = computed<PermissionPrompt | null>(() => {
  const list = waitingPrompts.value;
  const opened = openedPrompt.value;
  if (opened !== null) {
    const p = list.find((q) => q.prompt_id === opened);
    if (p) return p;
  }
  const here = shownProject.value;
  if (here === null) return null;
  return list.find((p) => p.project === here && !deferredPrompts.value.has(p.prompt_id)) ?? null;
});

/** Opens a waiting prompt as a dialog (from the inbox). */
export function openPrompt(id: string): void {
  openedPrompt.value = id;
}

/** Closes the dialog without answering: the prompt stays in the inbox and does not reopen on its own. */
export function deferPrompt(id: string): void {
  if (openedPrompt.value === id) openedPrompt.value = null;
  deferredPrompts.value = new Set([...deferredPrompts.value, id]);
}

/** Where the prompt comes from, in words: "Acme Ltd · Intake", or what is known of it. */
export function promptOrigin(p: PermissionPrompt): string {
  const project = p.client ? p.client : p.project ?? null;
  const stage = p.stage_name ? p.stage_name : p.stage_id ? p.stage_id.replace(/^stg::/, '') : null;
  if (project && stage) return `${project} · ${stage}`;
  return project ?? 'A stage run';
}

const kBaseTitle = 'Nalto-Workflow';
const kRetryMs = [500, 1000, 2000, 5000];

export function pageIsUnattended(): boolean {
  return typeof document !== 'undefined' && (document.hidden || !document.hasFocus());
}

function add(p: PermissionPrompt): void {
  if (waitingPrompts.value.some((q) => q.prompt_id === p.prompt_id)) return;
  waitingPrompts.value = [...waitingPrompts.value, p];
  if (pageIsUnattended()) requestAttention();
  notifyOnce(`prompt:${p.prompt_id}`, 'prompts', p.project ?? null, `${promptOrigin(p)} asks to use ${p.tool}`, 'The run is paused until you answer.', p.project ? ['projects', p.project, 'stage'] : []);
}

export function removePrompt(id: string): void {
  waitingPrompts.value = waitingPrompts.value.filter((p) => p.prompt_id !== id);
  if (openedPrompt.value === id) openedPrompt.value = null;
  if (deferredPrompts.value.has(id)) {
    const rest = new Set(deferredPrompts.value);
    rest.delete(id);
    deferredPrompts.value = rest;
  }
}

export function markRunning(slug: string, client: string, running: boolean): void {
  const others = runningProjects.value.filter((r) => r.slug !== slug);
  runningProjects.value = running ? [...others, { slug, client }] : others;
}

/** Starts watching; returns the function that stops it. */
export function startPermissionWatch(): () => void {
  const stop = new AbortController();
  const stopTitle = effect(() => {
    const n = waitingCount.value;
    document.title = n > 0 ? `(${n}) Waiting for you · ${kBaseTitle}` : kBaseTitle;
  });
  void (async () => {
    let failures = 0;
    while (!stop.signal.aborted) {
      try {
        await watchPermissions(
          add,
          () => {
            promptStream.value = 'open';
            failures = 0;
            // The stream replays nothing: ask for what is already waiting.
            // What was queued before and is no longer pending was answered
            // while the stream was down; what arrives meanwhile stays.
            const before = new Set(waitingPrompts.value.map((p) => p.prompt_id));
            void listPendingPermissions(stop.signal)
              .then((list) => {
                const pending = new Set(list.map((p) => p.prompt_id));
                waitingPrompts.value = waitingPrompts.value.filter(
                  (p) => pending.has(p.prompt_id) || !before.has(p.prompt_id),
                );
                list.forEach(add);
              })
              .catch(() => {});
          },
          stop.signal,
        );
      } catch {
        /* dropped or refused: retry below */
      }
      if (stop.signal.aborted) break;
      if (promptStream.value === 'open') promptStream.value = 'lost';
      await new Promise((r) => setTimeout(r, kRetryMs[Math.min(failures++, kRetryMs.length - 1)]));
    }
  })();
  return () => {
    stop.abort();
    stopTitle();
  };
}

// Permission prompts, app-wide: the page keeps the service's permission
// stream open from load to unload (reconnecting after a drop), reads the
// prompts already waiting once the stream is open, and queues them for the
// dialog. The page title carries the count of waiting prompts.
import { computed, effect, signal } from '@preact/signals';
import { requestAttention } from '@nalto/ui';
import { listPendingPermissions, watchPermissions, type PermissionPrompt } from '../api/permissions';

export const waitingPrompts = signal<PermissionPrompt[]>([]);
/** A short message after a prompt closed on its own (answered elsewhere, or the agent gave up). */
export const promptNote = signal<string | null>(null);
/** The stream's state: 'lost' once an open stream has dropped, until it is open again. */
export const promptStream = signal<'connecting' | 'open' | 'lost'>('connecting');

/** Projects whose run this page is following, for the dialog's "which project" line. */
export const runningProjects = signal<{ slug: string; client: string }[]>([]);

export const waitingCount = computed(() => waitingPrompts.value.length);

const kBaseTitle = 'Nalto-Workflow';
const kRetryMs = [500, 1000, 2000, 5000];

export function pageIsUnattended(): boolean {
  return typeof document !== 'undefined' && (document.hidden || !document.hasFocus());
}

function add(p: PermissionPrompt): void {
  if (waitingPrompts.value.some((q) => q.prompt_id === p.prompt_id)) return;
  waitingPrompts.value = [...waitingPrompts.value, p];
  if (pageIsUnattended()) requestAttention();
}

export function removePrompt(id: string): void {
  waitingPrompts.value = waitingPrompts.value.filter((p) => p.prompt_id !== id);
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

// The comment list as the screens hold it: every change is the service's
// answer (a thread or a reply) merged into the list, never a guess.
import type { Reply, Thread, ThreadStatus } from '../api/comments';

/** Puts the service's copy of a thread in place of the one with its id, or at the end when new. */
export function withThread(threads: readonly Thread[], thread: Thread): Thread[] {
  const i = threads.findIndex((t) => t.id === thread.id);
  if (i < 0) return [...threads, thread];
  const next = threads.slice();
  next[i] = thread;
  return next;
}

/** Appends a reply the service stored to its thread; a reply already there (same id) is not added twice. */
export function withReply(threads: readonly Thread[], reply: Reply): Thread[] {
  return threads.map((t) =>
    t.id !== reply.parent || t.replies.some((r) => r.id === reply.id) ? t : { ...t, replies: [...t.replies, reply] },
  );
}

export function withoutThread(threads: readonly Thread[], id: string): Thread[] {
  return threads.filter((t) => t.id !== id);
}

export type StatusFilter = ThreadStatus | 'all';

export interface ThreadFilter {
  status: StatusFilter;
  /** Only threads on this file (exact name). */
  file?: string | null;
  /** Words that must all appear in the body, a reply, the author, the stage or the file (any case). */
  query?: string;
}

// The lower-case text a filter searches, made once per thread: a thread the
// service answers again is a new object and gets its own.
const haystacks = new WeakMap<Thread, string>();

function haystack(t: Thread): string {
  let text = haystacks.get(t);
  if (text === undefined) {
    text = [t.body, t.author, t.stage ?? '', t.file ?? '', ...t.replies.flatMap((r) => [r.body, r.author])]
      .join('\n')
      .toLowerCase();
    haystacks.set(t, text);
  }
  return text;
}

export function filterThreads(threads: readonly Thread[], f: ThreadFilter): Thread[] {
  const words = (f.query ?? '').toLowerCase().split(/\s+/).filter(Boolean);
  return threads.filter((t) => {
    if (f.status !== 'all' && t.status !== f.status) return false;
    if (f.file != null && t.file !== f.file) return false;
    if (words.length === 0) return true;
    const text = haystack(t);
    return words.every((w) => text.includes(w));
  });
}

export function countByStatus(threads: readonly Thread[]): Record<ThreadStatus, number> {
  let open = 0;
  for (const t of threads) if (t.status === 'open') open++;
  return { open, resolved: threads.length - open };
}

/** Open threads per file name, for the file list's badges. */
export function openCountByFile(threads: readonly Thread[]): Map<string, number> {
  const m = new Map<string, number>();
  for (const t of threads) if (t.status === 'open' && t.file) m.set(t.file, (m.get(t.file) ?? 0) + 1);
  return m;
}

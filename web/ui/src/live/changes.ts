// The service's change feed (GET /api/changes): which project, workflow or
// list changed on disk, by this app or any other program. One feed per page;
// stores subscribe and reload what the event names. The stream reconnects by
// itself (with the last event's id, so the service can say when something
// may have been missed: a "resync", which asks every store to reload).
import { signal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { readSse } from '../api/sse';

export type ChangeScope = 'vault' | 'project' | 'workflow';
export type ChangePart =
  | 'list'
  | 'settings'
  | 'index'
  | 'stages'
  | 'versions'
  | 'comments'
  | 'notes'
  | 'events'
  | 'overlay'
  | 'files'
  | 'history'
  | 'conflicts'
  | 'any';

export interface ChangeEvent {
  type: 'hello' | 'change' | 'resync';
  seq: number;
  scope?: ChangeScope;
  id?: string;
  part?: ChangePart;
  reason?: string;
  notice?: string;
  watching?: boolean;
  watch_limit?: boolean;
}

export type ChangeListener = (event: ChangeEvent) => void;

export interface ChangeFeedOptions {
  url?: string;
  fetch?: typeof fetch;
  /** Waits between reconnects, growing to the last one. */
  retryMs?: number[];
  setTimeout?: (f: () => void, ms: number) => unknown;
}

/** Whether `event` is about the item: a change of it (any of `parts`, or any part) or a resync. */
export function concerns(event: ChangeEvent, scope: ChangeScope, id: string, parts?: readonly ChangePart[]): boolean {
  if (event.type === 'resync') return true;
  if (event.type !== 'change' || event.scope !== scope || event.id !== id) return false;
  return !parts || event.part === 'any' || parts.includes(event.part as ChangePart);
}

/** Whether `event` changes a list ("projects", "workflows") of the vault, or asks for a resync. */
export function changesList(event: ChangeEvent, list: 'projects' | 'workflows'): boolean {
  if (event.type === 'resync') return true;
  return event.type === 'change' && event.scope === 'vault' && event.part === 'list' && event.id === list;
}

export function createChangeFeed(options: ChangeFeedOptions = {}) {
  const url = options.url ?? '/api/changes';
  const doFetch = options.fetch ?? ((input: RequestInfo | URL, init?: RequestInit) => fetch(input, init));
  const retryMs = options.retryMs ?? [1000, 2000, 5000, 10000];
  const later = options.setTimeout ?? ((f: () => void, ms: number) => window.setTimeout(f, ms));
  /** Whether the stream is open. */
  const connected = signal(false);
  /** What the user should know about the feed (the watch limit); null when nothing. */
  const notice = signal<string | null>(null);
  const listeners = new Set<ChangeListener>();
  let lastId: string | null = null;
  let abort: AbortController | null = null;
  let failures = 0;
  let running = false;

  function dispatch(event: ChangeEvent): void {
    if (event.type === 'hello') {
      notice.value = event.watch_limit && event.notice ? event.notice : null;
      return;
    }
    if (event.type === 'resync' && event.reason === 'watch_limit' && event.notice) notice.value = event.notice;
    for (const l of [...listeners]) {
      try {
        l(event);
      } catch {
        /* one store's failure is its own */
      }
    }
  }

  async function connect(): Promise<void> {
    abort = new AbortController();
    const headers: Record<string, string> = { Accept: 'text/event-stream' };
    if (lastId !== null) headers['Last-Event-ID'] = lastId;
    let watching = true;
    try {
      const res = await doFetch(url, { headers, signal: abort.signal, cache: 'no-store' });
      if (!res.ok) throw new Error(`changes: ${res.status}`);
      connected.value = true;
      failures = 0;
      // Where a test (or a curious user) can see that the page follows the folder.
      if (typeof document !== 'undefined') document.documentElement.dataset.changes = 'connected';
      await readSse(
        res,
        (frame) => {
          if (frame.id !== undefined && frame.id !== '') lastId = frame.id;
          let event: ChangeEvent;
          try {
            event = JSON.parse(frame.data) as ChangeEvent;
          } catch {
            return;
          }
          if (event.type === 'hello' && event.watching === false) watching = false;
          dispatch(event);
        },
        abort.signal,
      );
    } catch {
      failures += 1;
    } finally {
      connected.value = false;
      if (typeof document !== 'undefined') delete document.documentElement.dataset.changes;
    }
    if (!running) return;
    // Not watching yet (no shared folder): ask again at the slowest pace.
    const wait = watching ? retryMs[Math.min(failures, retryMs.length - 1)] : retryMs[retryMs.length - 1];
    later(() => {
      if (running) void connect();
    }, wait);
  }

  return {
    connected,
    notice,
    /** Opens the stream (once). */
    start(): void {
      if (running) return;
      running = true;
      void connect();
    },
    stop(): void {
      running = false;
      abort?.abort();
    },
    /** Calls `listener` with every change from now on; returns the unsubscribe. */
    subscribe(listener: ChangeListener): () => void {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    /** Hands `event` to the subscribers as if the service had sent it (tests). */
    dispatch,
  };
}

export type ChangeFeed = ReturnType<typeof createChangeFeed>;

/**
 * Calls `listener` with the feed's events while the component is mounted
 * (the latest listener: it may close over the component's state).
 */
export function useChanges(feed: ChangeFeed, listener: ChangeListener): void {
  const latest = useRef(listener);
  latest.current = listener;
  useEffect(() => feed.subscribe((e) => latest.current(e)), [feed]);
}

/**
 * Runs `reload` at most once per `gapMs` while events keep asking for it
 * (a burst of changes to one item becomes one or two reloads, never a
 * queue of them), and never two at once.
 */
export function createReloader(reload: () => Promise<unknown> | void, gapMs = 150) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let running = false;
  let again = false;
  const run = async () => {
    timer = null;
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      await reload();
    } catch {
      /* the screen shows its own load error */
    } finally {
      running = false;
      if (again) {
        again = false;
        schedule();
      }
    }
  };
  function schedule(): void {
    if (timer === null) timer = setTimeout(() => void run(), gapMs);
  }
  return schedule;
}

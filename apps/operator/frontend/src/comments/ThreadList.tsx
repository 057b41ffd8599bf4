import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Reply, Thread } from '../api/comments';
import { afterPaint } from '../paint';
import { ThreadCard } from './ThreadCard';

interface Props {
  slug: string;
  threads: Thread[];
  /** Threads kept in the list but not shown (a filter): toggling them is cheaper than building them again. */
  hidden?: Set<string>;
  stageNames: Map<string, string>;
  showFile?: boolean;
  /** Stable handlers that merge the service's answer into the owner's list. */
  onThread: (t: Thread) => void;
  onReply: (r: Reply) => void;
  onDeleted: (id: string) => void;
}

// Cards built (or shown again) per painted frame while a long list appears.
const kBatch = 20;

/**
 * How many of `total` items to build: a first batch at once, then one more
 * batch per painted frame until all are there; from then on every item at
 * once. A list that arrives after the component mounted empty grows the
 * same way. (Batches on zero-delay timers ran several to a frame, and that
 * frame laid them all out.)
 */
export function useGrowingCount(total: number, batch = kBatch): number {
  const [count, setCount] = useState(() => Math.min(total, batch));
  const grown = useRef(false);
  if (total > 0 && count >= total) grown.current = true;
  const shown = grown.current ? total : Math.min(total, Math.max(count, batch));
  useEffect(() => {
    if (grown.current || shown >= total) return;
    return afterPaint(() => setCount(Math.min(total, shown + batch)));
  }, [shown, total, batch]);
  return shown;
}

/**
 * Which of `ids` to show: those shown already stay, a few new ones follow at
 * once, many new ones (a filter cleared) a batch per painted frame, so that
 * the browser never restyles hundreds of cards in one go.
 */
export function useRevealed(ids: readonly string[], batch = kBatch): Set<string> {
  const shown = useRef<Set<string> | null>(null);
  const [, setTick] = useState(0);
  const before = shown.current ?? new Set(ids);
  const fresh = ids.filter((id) => !before.has(id));
  const next = new Set(ids.filter((id) => before.has(id)));
  for (const id of fresh.slice(0, batch)) next.add(id);
  shown.current = next;
  const waiting = next.size < ids.length;
  useEffect(() => {
    if (!waiting) return;
    return afterPaint(() => setTick((n) => n + 1));
  });
  return next;
}

export function ThreadList({ slug, threads, hidden, stageNames, showFile, onThread, onReply, onDeleted }: Props) {
  const count = useGrowingCount(threads.length);
  const built = threads.slice(0, count);
  const matching = useMemo(() => built.filter((t) => !hidden?.has(t.id)).map((t) => t.id), [threads, count, hidden]);
  const revealed = useRevealed(matching);
  return (
    <ul class="threads" aria-busy={count < threads.length || revealed.size < matching.length}>
      {built.map((t) => {
        const show = revealed.has(t.id);
        return (
          <li key={t.id} hidden={!show}>
            <ThreadCard
              slug={slug}
              thread={t}
              stageName={t.stage ? stageNames.get(t.stage) : undefined}
              showFile={showFile}
              onThread={onThread}
              onReply={onReply}
              onDeleted={onDeleted}
            />
          </li>
        );
      })}
    </ul>
  );
}

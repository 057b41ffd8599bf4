import { useEffect, useRef, useState } from 'preact/hooks';
import type { Reply, Thread } from '../api/comments';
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

// Cards built (or shown again) per turn of the event loop while a long list appears.
const kBatch = 20;

/**
 * How many of `total` items to build: a first batch at once, then one more
 * batch per turn until all are there; from then on every item at once. A
 * list that arrives after the component mounted empty grows the same way.
 */
export function useGrowingCount(total: number, batch = kBatch): number {
  const [count, setCount] = useState(() => Math.min(total, batch));
  const grown = useRef(false);
  if (total > 0 && count >= total) grown.current = true;
  const shown = grown.current ? total : Math.min(total, Math.max(count, batch));
  useEffect(() => {
    if (grown.current || shown >= total) return;
    const t = setTimeout(() => setCount(Math.min(total, shown + batch)), 0);
    return () => clearTimeout(t);
  }, [shown, total, batch]);
  return shown;
}

/**
 * How many of `total` items to show: fewer follow at once, a few more too;
 * many more (a filter cleared) are shown a batch per turn, so that the
 * browser never restyles hundreds of cards in one go.
 */
export function useRevealCount(total: number, batch = kBatch): number {
  const limit = useRef(total);
  const [, setTick] = useState(0);
  if (total <= limit.current + batch) limit.current = total;
  useEffect(() => {
    if (limit.current >= total) return;
    const t = setTimeout(() => {
      limit.current = Math.min(total, limit.current + batch);
      setTick((n) => n + 1);
    }, 0);
    return () => clearTimeout(t);
  });
  return limit.current;
}

export function ThreadList({ slug, threads, hidden, stageNames, showFile, onThread, onReply, onDeleted }: Props) {
  const count = useGrowingCount(threads.length);
  const built = threads.slice(0, count);
  const matching = hidden ? built.reduce((n, t) => (hidden.has(t.id) ? n : n + 1), 0) : built.length;
  const revealed = useRevealCount(matching);
  let seen = 0;
  return (
    <ul class="threads" aria-busy={count < threads.length || revealed < matching}>
      {built.map((t) => {
        const show = !hidden?.has(t.id) && seen++ < revealed;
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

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

// Cards built per turn of the event loop while a long list first appears.
const kBatch = 20;

/**
 * How many of `total` items to build: a first batch at once, then one more
 * batch per turn until all are there; from then on every item at once.
 */
export function useGrowingCount(total: number, batch = kBatch): number {
  const [count, setCount] = useState(() => Math.min(total, batch));
  const grown = useRef(count >= total);
  if (count >= total) grown.current = true;
  useEffect(() => {
    if (grown.current || count >= total) return;
    const t = setTimeout(() => setCount((c) => Math.min(total, c + batch)), 0);
    return () => clearTimeout(t);
  }, [count, total, batch]);
  return grown.current ? total : count;
}

export function ThreadList({ slug, threads, hidden, stageNames, showFile, onThread, onReply, onDeleted }: Props) {
  const count = useGrowingCount(threads.length);
  return (
    <ul class="threads" aria-busy={count < threads.length}>
      {threads.slice(0, count).map((t) => (
        <li key={t.id} hidden={hidden?.has(t.id)}>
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
      ))}
    </ul>
  );
}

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

export function ThreadList({ slug, threads, hidden, stageNames, showFile, onThread, onReply, onDeleted }: Props) {
  return (
    <ul class="threads">
      {threads.map((t) => (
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

import type { Reply, Thread } from '../api/comments';
import { withoutThread, withReply, withThread } from './model';
import { ThreadCard } from './ThreadCard';

interface Props {
  slug: string;
  /** The threads to show (already filtered). */
  threads: Thread[];
  /** The whole list, which every change is merged into. */
  all: Thread[];
  onChange: (next: Thread[]) => void;
  stageNames: Map<string, string>;
  showFile?: boolean;
}

export function ThreadList({ slug, threads, all, onChange, stageNames, showFile }: Props) {
  return (
    <ul class="threads">
      {threads.map((t) => (
        <li key={t.id}>
          <ThreadCard
            slug={slug}
            thread={t}
            stageName={t.stage ? stageNames.get(t.stage) : undefined}
            showFile={showFile}
            onThread={(changed: Thread) => onChange(withThread(all, changed))}
            onReply={(r: Reply) => onChange(withReply(all, r))}
            onDeleted={(id: string) => onChange(withoutThread(all, id))}
          />
        </li>
      ))}
    </ul>
  );
}

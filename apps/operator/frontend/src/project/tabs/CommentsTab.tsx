import type { ProjectTabProps } from './types';

// Placeholder until the comments tab is built.
export function CommentsTab(_props: ProjectTabProps) {
  return <p class="muted">Not available yet.</p>;
}

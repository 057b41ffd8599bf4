import type { ProjectTabProps } from './types';

// Placeholder until the activity tab is built.
export function ActivityTab(_props: ProjectTabProps) {
  return <p class="muted">Not available yet.</p>;
}

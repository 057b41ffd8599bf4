import type { ProjectTabProps } from './types';

// Placeholder until the files tab is built.
export function FilesTab(_props: ProjectTabProps) {
  return <p class="muted">Not available yet.</p>;
}

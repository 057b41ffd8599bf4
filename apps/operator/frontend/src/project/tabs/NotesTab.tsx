import type { ProjectTabProps } from './types';

// Placeholder until the notes tab is built.
export function NotesTab(_props: ProjectTabProps) {
  return <p class="muted">Not available yet.</p>;
}

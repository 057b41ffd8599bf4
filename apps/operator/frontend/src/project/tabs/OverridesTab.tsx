import type { ProjectTabProps } from './types';

// Placeholder until the overrides tab is built.
export function OverridesTab(_props: ProjectTabProps) {
  return <p class="muted">Not available yet.</p>;
}

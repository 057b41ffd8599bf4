// A project just created opens with the focus on its first field; the new
// project screen names it here before it navigates there.
import { signal } from '@preact/signals';

export const focusFirstFieldOf = signal<string | null>(null);

/** True once for the slug named: the caller moves the focus and the request is used up. */
export function takeFirstFieldFocus(slug: string): boolean {
  if (focusFirstFieldOf.value !== slug) return false;
  focusFirstFieldOf.value = null;
  return true;
}

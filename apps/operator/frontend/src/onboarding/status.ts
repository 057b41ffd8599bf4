// The setup status, read once at load and after every save: the app shows
// the setup wizard until the operator is configured and its claude program
// and vault pass their checks.
import { computed, signal } from '@preact/signals';
import { getOnboardingStatus, type Check, type OnboardingStatus } from '../api/setup';

export const setupStatus = signal<OnboardingStatus | null>(null);
export const setupError = signal<unknown>(null);

let pending: Promise<OnboardingStatus | null> | null = null;

/** Reads the setup status again; a read already under way is shared, not repeated. */
export function refreshSetup(): Promise<OnboardingStatus | null> {
  pending ??= (async () => {
    try {
      const s = await getOnboardingStatus();
      setupStatus.value = s;
      setupError.value = null;
      return s;
    } catch (e) {
      setupError.value = e;
      return null;
    } finally {
      pending = null;
    }
  })();
  return pending;
}

/** True when the wizard must be finished before anything else works. */
export function needsSetup(s: OnboardingStatus): boolean {
  return !s.configured || !s.checks.claude.ok || !s.checks.vault.ok;
}

export const setupNeeded = computed(() => {
  const s = setupStatus.value;
  return s !== null && needsSetup(s);
});

/** The informational checks that failed: notices on the home screen, never a stop. */
export const setupWarnings = computed<Check[]>(() => {
  const s = setupStatus.value;
  if (!s || needsSetup(s)) return [];
  return [s.checks.display_name, s.checks.obsidian, s.checks.knowledge_repo].filter((c) => !c.ok);
});

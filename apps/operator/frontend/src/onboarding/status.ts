// The setup status, read once at load and after every save: the app shows
// the setup wizard until the operator is configured and its claude program
// and vault pass their checks.
import { computed, signal } from '@preact/signals';
import { getOnboardingStatus, type OnboardingStatus } from '../api/setup';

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

/**
 * True when the wizard must be finished before anything else works: stage
 * runs need the claude program, the vault and the knowledge repository,
 * whose files every prompt names.
 */
export function needsSetup(s: OnboardingStatus): boolean {
  return !s.configured || !s.checks.claude.ok || !s.checks.vault.ok || !s.checks.knowledge_repo.ok;
}

export const setupNeeded = computed(() => {
  const s = setupStatus.value;
  return s !== null && needsSetup(s);
});

export type OptionalCheck = 'display_name' | 'obsidian';

/** An informational check that failed, in the words the notices use. */
export interface SetupWarning {
  key: OptionalCheck;
  title: string;
  text: string;
}

/** Plain words for the informational checks: no commands, settings keys or environment variables. */
export function warningFor(key: OptionalCheck): SetupWarning {
  return key === 'display_name'
    ? {
        key,
        title: 'Your name for approvals is not set',
        text: 'Approvals are signed "Unknown" until you enter your name in Settings.',
      }
    : {
        key,
        title: 'Obsidian does not know your vault folder yet',
        text: 'Links that open files in Obsidian work once you open the vault folder in Obsidian ("Open folder as vault"). Everything else works without it.',
      };
}

const kDismissedKey = 'nalto.dismissedSetupNotices';

function loadDismissed(): OptionalCheck[] {
  try {
    return JSON.parse(localStorage.getItem(kDismissedKey) ?? '[]') as OptionalCheck[];
  } catch {
    return [];
  }
}

/** The notices the user has dismissed (kept in this browser). */
export const dismissedNotices = signal<OptionalCheck[]>(typeof localStorage === 'undefined' ? [] : loadDismissed());

export function dismissNotice(key: OptionalCheck): void {
  dismissedNotices.value = [...dismissedNotices.value.filter((k) => k !== key), key];
  try {
    localStorage.setItem(kDismissedKey, JSON.stringify(dismissedNotices.value));
  } catch {
    /* private mode: dismissed for this page only */
  }
}

/** The informational checks that failed and were not dismissed: notices on the home screen, never a stop. */
export function warningsOf(s: OnboardingStatus | null, dismissed: readonly OptionalCheck[]): SetupWarning[] {
  if (!s || needsSetup(s)) return [];
  return (['display_name', 'obsidian'] as const)
    .filter((k) => !s.checks[k].ok && !dismissed.includes(k))
    .map(warningFor);
}

export const setupWarnings = computed(() => warningsOf(setupStatus.value, dismissedNotices.value));

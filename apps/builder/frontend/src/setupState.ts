import { signal } from '@preact/signals';
import { getSetupStatus, type SetupStatus } from './api';

/** The last setup report; the app shows the setup screen until it says `configured`. */
export const setupStatus = signal<SetupStatus | null>(null);

let first: Promise<SetupStatus> | null = null;

/** Starts the first setup read before the first render. */
export function startSetupCheck(): void {
  first = getSetupStatus();
  first.catch(() => {
    /* answered to the app when it asks */
  });
}

/** The setup read started at start-up, once; then a fresh read each time. */
export function readSetupStatus(): Promise<SetupStatus> {
  const answer = first ?? getSetupStatus();
  first = null;
  return answer;
}

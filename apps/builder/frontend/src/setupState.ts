import { signal } from '@preact/signals';
import type { SetupStatus } from './api';

/** The last setup report; the app shows the setup screen until it says `configured`. */
export const setupStatus = signal<SetupStatus | null>(null);

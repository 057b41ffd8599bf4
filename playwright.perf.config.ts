import base from './playwright.config';
import { defineConfig } from '@playwright/test';

// The front-ends' budgets (scripts/bench-ui.sh): measurements printed as
// they are taken; only a broken page fails them, never a slow one.
// No trace or screenshots here: Playwright's trace recorder snapshots the
// whole DOM in the page on every action, on the main thread measured.
export default defineConfig({
  ...base,
  testDir: 'tests/web/perf',
  testMatch: '**/*.perf.ts',
  timeout: 300_000,
  use: { ...base.use, trace: 'off', screenshot: 'off' },
});

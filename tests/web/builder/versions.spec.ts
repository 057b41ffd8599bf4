// Published versions in the builder: a version opens, any two compare
// (stage list and word-level changes of goals and prompts), deleting a
// pinned version says which projects pin it before anything is confirmed;
// and axe-core on the builder's main screens, light and dark.
import { expect, type Page, test } from '@playwright/test';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { expectNoSeriousViolationsInBothThemes } from '../support/axe';
import { type RunningApp, startApp } from '../support/service';
import { shot } from '../support/shots';
import { writeBuilderConfig, writePlaybook, writeProject, writeWorkflow } from './fixtures';

let app: RunningApp;
test.afterEach(async () => {
  await app?.stop();
});

interface StageJson {
  name: string;
  goal: string;
  prompt: string;
  [key: string]: unknown;
}

async function api<T>(method: string, path: string, body?: unknown): Promise<T> {
  const res = await fetch(app.url + path.replace(/^\//, ''), {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path} answered ${res.status}: ${text}`);
  return (text ? JSON.parse(text) : null) as T;
}

/** `audit` with v1 (three stages) pinned by acme, and v2: stage 2's goal and prompt reworded, stage 3 replaced. */
async function twoVersions(): Promise<void> {
  writeBuilderConfig(app.home, app.vault);
  writeWorkflow(app.vault, 'audit', 'Audit', 3);
  await api('POST', '/api/workflows/audit/publish');
  const wf = await api<{ stages: StageJson[] }>('GET', '/api/workflows/audit');
  wf.stages[1] = {
    ...wf.stages[1],
    goal: 'Goal of stage 2, checked twice',
    prompt: wf.stages[1].prompt.replace('Line 1 of stage 2: work on', 'Line 1 of stage 2: look closely at'),
  };
  wf.stages[2] = { ...wf.stages[2], id: 'stg::new-report', name: 'Report', goal: 'Write the report' };
  await api('PUT', '/api/workflows/audit', wf);
  await api('POST', '/api/workflows/audit/publish');
  writeProject(app.vault, 'acme', 'audit@v1');
  writeProject(app.vault, 'bravo', 'audit@v1');
}

const versionsTable = (page: Page) => page.getByRole('table', { name: 'Published versions' });

test('versions open and compare, and a pinned version is not offered for deletion blindly', async ({ page }, info) => {
  app = await startApp('builder');
  await twoVersions();
  await page.goto(app.url + '#/workflows/audit/versions');
  await expect(versionsTable(page).getByRole('row')).toHaveCount(3);

  // Delete v1: the dialog names acme and bravo before anything is confirmed, and cannot be confirmed.
  await page.getByRole('button', { name: 'Delete v1' }).click();
  const refused = page.getByRole('alertdialog', { name: 'v1 cannot be deleted' });
  await expect(refused).toContainText('2 projects run v1, so it cannot be deleted.');
  await expect(refused.getByRole('list', { name: 'Pinned projects' }).getByRole('listitem')).toHaveText(['acme', 'bravo']);
  await expect(refused.getByRole('button', { name: 'Delete version' })).toBeDisabled();
  await shot(page, info, 'builder-versions-01-delete-pinned');
  await refused.getByRole('button', { name: 'Cancel' }).click();
  expect(existsSync(join(app.vault, 'workflows/audit/versions/v1'))).toBe(true);

  // Open v2: its stages, goals and prompts, without internal ids.
  await page.getByRole('button', { name: 'Open v2' }).click();
  const viewer = page.getByRole('region', { name: 'Version v2' });
  await expect(viewer.getByRole('heading', { name: 'Version v2' })).toBeFocused();
  const report = viewer.getByRole('region', { name: 'v2, stage 3: Report' });
  await expect(report).toContainText('Write the report');
  await report.getByText('Prompt', { exact: true }).click();
  await expect(report.locator('pre')).toContainText('Line 1 of stage 3');
  await expect(viewer).not.toContainText('stg::');

  // Compared with v1 (chosen from the keyboard): the stage list, then the words that changed.
  const other = viewer.getByLabel('Compare v2 with');
  await other.focus();
  await other.selectOption('v1');
  const compare = page.getByRole('region', { name: 'Changes from v1 to v2' });
  // The choice reads as a sentence beside the heading: "Compare v2 with v1 (older)".
  await expect(compare.getByLabel('Compare v2 with').locator('option:checked')).toHaveText('v1 (older)');
  await expect(compare).toContainText('1 stage changed, 1 added, 1 removed.');
  const stages = compare.getByRole('table', { name: 'Stages of v1 and v2' });
  await expect(stages.getByRole('row').nth(1)).toContainText('Stage 1');
  await expect(stages.getByRole('row').nth(1)).toContainText('Unchanged');
  await expect(stages.getByRole('row', { name: /Stage 2/ })).toContainText('Changed goal, prompt');
  await expect(stages.getByRole('row', { name: /Stage 3/ })).toContainText('Removed');
  await expect(stages.getByRole('row', { name: /Report/ })).toContainText('Added');
  const goal = compare.getByRole('group', { name: 'Goal of Stage 2, v1 to v2' });
  await expect(goal.locator('ins')).toContainText([', checked twice']);
  const prompt = compare.getByRole('group', { name: 'Prompt of Stage 2, v1 to v2' });
  await expect(prompt.locator('del')).toContainText(['work on']);
  await expect(prompt.locator('ins')).toContainText(['look closely at']);
  await expect(compare).not.toContainText('stg::');
  await page.emulateMedia({ colorScheme: 'light' });
  await shot(page, info, 'version-compare-light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot(page, info, 'version-compare-dark');
  await page.emulateMedia({ colorScheme: 'light' });

  await compare.getByRole('button', { name: 'Close' }).click();
  await expect(page.getByRole('region', { name: /Changes from v1 to v2/ })).toHaveCount(0);
});

test('the builder’s main screens have no serious or critical accessibility violation', async ({ page }) => {
  app = await startApp('builder');
  await page.goto(app.url);
  await expect(page.getByRole('heading', { name: 'Set up the Workflow Builder' })).toBeVisible();
  await expectNoSeriousViolationsInBothThemes(page, 'setup');

  await twoVersions();
  writePlaybook(app.home);
  // The setup was written to disk behind the page, which reads it when it loads.
  await page.reload();
  await expect(page.getByRole('table', { name: 'Workflows' })).toBeVisible();
  const screens: { name: string; hash: string; ready: (p: Page) => ReturnType<Page['getByRole']> }[] = [
    { name: 'workflows', hash: '#/workflows', ready: (p) => p.getByRole('table', { name: 'Workflows' }) },
    { name: 'editor', hash: '#/workflows/audit', ready: (p) => p.getByRole('list', { name: 'Stage order' }) },
    { name: 'versions', hash: '#/workflows/audit/versions', ready: versionsTable },
    { name: 'playbooks', hash: '#/playbooks', ready: (p) => p.getByRole('heading', { name: 'Playbooks', level: 1 }) },
  ];
  for (const s of screens) {
    await page.goto(app.url + s.hash);
    if (s.name === 'playbooks') {
      // The editor's unsaved change asks first when the page leaves the workflow.
      const ask = page.getByRole('alertdialog', { name: 'Leave with unsaved changes?' });
      await expect(ask).toBeVisible();
      await expectNoSeriousViolationsInBothThemes(page, 'leave with unsaved changes');
      await ask.getByRole('button', { name: 'Leave and keep the draft' }).click();
    }
    await expect(s.ready(page)).toBeVisible();
    if (s.name === 'versions') {
      await page.getByRole('button', { name: 'Open v2' }).click();
      await page.getByLabel('Compare v2 with').selectOption('v1');
      await expect(page.getByRole('region', { name: 'Changes from v1 to v2' })).toBeVisible();
    }
    if (s.name === 'editor') {
      // A field marked as it is typed.
      await page.getByRole('textbox', { name: 'Input 1 key' }).fill('Topic');
      await expect(page.getByRole('cell').getByRole('alert')).toBeVisible();
    }
    await expectNoSeriousViolationsInBothThemes(page, s.name);
  }
});

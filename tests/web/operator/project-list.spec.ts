// The home screen's project list with several projects on two workflows:
// filters for status, current stage and workflow, column sort from the
// keyboard, and coming back to the list without reading it again while
// nothing changed. Then axe-core on the operator's main screens, light and dark.
import { expect, test, type Page, type Response } from '@playwright/test';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expectNoSeriousViolationsInBothThemes } from '../support/axe';
import { startFolderWorld, type FolderWorld } from '../support/folder-world';
import { shot } from '../support/shots';

let world: FolderWorld;

/** A project index written as another copy of the vault would bring it. */
function writeProject(slug: string, client: string, phase: string, ref: string, entered: string): void {
  const dir = join(world.vault, 'projects', slug);
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, 'index.md'),
    `---\nclient: ${client}\nopen_cycles: 0\nopen_gaps: 0\nphase: ${phase}\nphase_entered: '${entered}'\ntags:\n- ai-translator-project\nworkflow_ref: ${ref}\n---\n\n# ${client}\n`,
  );
}

test.beforeAll(async () => {
  world = await startFolderWorld();
  await world.api('POST', '/api/workflows/ingest-from-playbook', { playbook_name: 'playbook-site-audit', publish_v1: true });
  writeProject('acme', 'Acme Ltd', 'stg::02-review', 'intake@v1', '2026-03-04');
  writeProject('globex', 'Globex', 'stg::01-intake', 'intake@v1', '2026-03-02');
  writeProject('initech', 'Initech', 'closed', 'intake@v1', '2026-02-20');
  writeProject('umbrella', 'Umbrella Corp', 'stg::01-audit', 'site-audit@v1', '2026-03-03');
  writeProject('hooli', 'Hooli', 'stg::01-intake', 'gone@v1', '2026-01-15');
});

test.afterAll(async () => {
  await world?.stop();
});

const openTable = (page: Page) => page.getByRole('region', { name: 'Open projects' }).getByRole('table');
const clientsIn = (page: Page) => openTable(page).getByRole('row').locator('td:first-child a');

test('filters, sort from the keyboard, and coming back without reading the list again', async ({ page }, info) => {
  const lists: Response[] = [];
  page.on('response', (r) => {
    if (r.url().includes('/api/projects?view=summary')) lists.push(r);
  });
  await page.goto(world.app.url);
  await expect(clientsIn(page)).toHaveText(['Acme Ltd', 'Umbrella Corp', 'Globex', 'Hooli']);
  await expect(page.getByRole('region', { name: 'Closed projects' })).toContainText('Initech');
  await expect(openTable(page).getByRole('row', { name: /Hooli/ })).toContainText('Workflow unavailable');

  const status = page.getByRole('combobox', { name: 'Status' });
  const stage = page.getByRole('combobox', { name: 'Current stage' });
  const workflow = page.getByRole('combobox', { name: 'Workflow' });
  await expect(stage.getByRole('option')).toHaveText(['Any stage', 'Audit', 'Intake', 'Review']);
  await expect(workflow.getByRole('option')).toHaveText(['Any workflow', 'gone', 'intake', 'site-audit']);

  await status.selectOption('closed');
  await expect(page.getByRole('region', { name: 'Open projects' })).toHaveCount(0);
  await expect(page.getByRole('region', { name: 'Closed projects' })).toContainText('Initech');
  await status.selectOption('attention');
  await expect(clientsIn(page)).toHaveText(['Hooli']);
  await status.selectOption('all');
  await stage.selectOption('Intake');
  await expect(clientsIn(page)).toHaveText(['Globex']);
  await workflow.selectOption('intake');
  await stage.selectOption('');
  await expect(clientsIn(page)).toHaveText(['Acme Ltd', 'Globex']);
  await expect(page.getByRole('region', { name: 'Closed projects' })).toContainText('Initech');
  await workflow.selectOption('site-audit');
  await stage.selectOption('Review');
  await expect(page.getByText('No project matches these filters.')).toBeVisible();
  await page.getByRole('button', { name: 'Clear filters' }).click();
  await expect(clientsIn(page)).toHaveCount(4);

  // Sorting by a column, from the keyboard: the header says how the table is sorted.
  const clientHeader = openTable(page).getByRole('columnheader', { name: /^Client/ });
  await expect(openTable(page).getByRole('columnheader', { name: /^Since/ })).toHaveAttribute('aria-sort', 'descending');
  await clientHeader.getByRole('button').focus();
  await page.keyboard.press('Enter');
  await expect(clientHeader).toHaveAttribute('aria-sort', 'ascending');
  await expect(clientsIn(page)).toHaveText(['Acme Ltd', 'Globex', 'Hooli', 'Umbrella Corp']);
  await page.keyboard.press('Enter');
  await expect(clientHeader).toHaveAttribute('aria-sort', 'descending');
  await expect(clientsIn(page)).toHaveText(['Umbrella Corp', 'Hooli', 'Globex', 'Acme Ltd']);
  const stageHeader = openTable(page).getByRole('columnheader', { name: /^Stage/ });
  await page.keyboard.press('Tab');
  await expect(stageHeader.getByRole('button')).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(clientsIn(page)).toHaveText(['Umbrella Corp', 'Globex', 'Acme Ltd', 'Hooli']);
  await shot(page, info, 'list-01-sorted-by-stage');

  // Into a project and back: the rows are there at once, and the list was only checked (304, no body).
  await openTable(page).getByRole('link', { name: 'Acme Ltd' }).click();
  await expect(page.getByRole('heading', { name: 'Acme Ltd', level: 1 })).toBeVisible();
  const before = lists.length;
  await page.goBack();
  await expect(clientsIn(page)).toHaveText(['Umbrella Corp', 'Globex', 'Acme Ltd', 'Hooli']);
  await expect.poll(() => lists.length).toBe(before + 1);
  expect(lists.slice(0, before).every((r) => r.status() === 200)).toBe(true);
  expect(lists[before].status()).toBe(304);

  // A change in the vault shows on the open list, without a visit: the list
  // is read again in full.
  await expect(page.locator('html[data-changes="connected"]')).toHaveCount(1);
  const beforeChange = lists.length;
  writeProject('wayne', 'Wayne Enterprises', 'stg::01-intake', 'intake@v1', '2026-03-05');
  await expect(clientsIn(page)).toContainText(['Wayne Enterprises']);
  expect(lists.slice(beforeChange).some((r) => r.status() === 200)).toBe(true);
});

test('the operator’s main screens have no serious or critical accessibility violation', async ({ page }) => {
  await world.api('POST', '/api/projects', { slug: 'delta', client: 'Delta Co', workflow_ref: 'intake@v1' });
  await world.runStage('delta', '# Intake summary\n\nThe client wants a **new website**.\n');
  await world.api('POST', '/api/projects/delta/comments', { body: 'Which pages?', file: 'intake.md', stage: 'stg::01-intake' });
  // A resolved thread beside an open one: both are read on the file's screen.
  const done = await world.api<{ id: string }>('POST', '/api/projects/delta/comments', {
    body: 'Budget confirmed.',
    file: 'intake.md',
    stage: 'stg::01-intake',
  });
  await world.api('PATCH', `/api/projects/delta/comments/${done.id}`, { status: 'resolved' });

  const screens: { name: string; hash: string; ready: (p: Page) => ReturnType<Page['getByRole']> }[] = [
    { name: 'projects', hash: '', ready: (p) => p.getByRole('region', { name: 'Open projects' }) },
    { name: 'new project', hash: '#/projects/new', ready: (p) => p.getByRole('textbox', { name: 'Client' }) },
    { name: 'stage page', hash: '#/projects/delta', ready: (p) => p.getByRole('tabpanel', { name: 'Stage' }) },
    {
      name: 'file and comments',
      hash: '#/projects/delta/files',
      ready: (p) => p.getByRole('navigation', { name: 'Project files' }),
    },
    { name: 'comments', hash: '#/projects/delta/comments', ready: (p) => p.getByRole('tabpanel', { name: 'Comments' }) },
    { name: 'notes', hash: '#/projects/delta/notes', ready: (p) => p.getByLabel('Add to the notes') },
    { name: 'activity', hash: '#/projects/delta/activity', ready: (p) => p.getByRole('tabpanel', { name: 'Activity' }) },
    { name: 'overrides', hash: '#/projects/delta/overrides', ready: (p) => p.getByRole('heading', { name: 'Stage overrides' }) },
    { name: 'catalogue', hash: '#/catalogue', ready: (p) => p.getByRole('table', { name: 'Workflows' }) },
    { name: 'workflow versions', hash: '#/catalogue/intake', ready: (p) => p.getByRole('table', { name: 'Versions' }) },
    { name: 'settings', hash: '#/settings', ready: (p) => p.getByRole('heading', { name: 'Settings', level: 1 }) },
  ];
  for (const s of screens) {
    await page.goto(world.app.url + s.hash);
    await expect(s.ready(page)).toBeVisible();
    if (s.name === 'file and comments') {
      await page.getByRole('navigation', { name: 'Project files' }).getByRole('link', { name: /intake\.md/ }).click();
      await expect(page.getByRole('complementary', { name: 'Comments on intake.md' })).toContainText('Which pages?');
    }
    if (s.name === 'workflow versions') {
      await page.getByRole('button', { name: 'Open v1' }).click();
      await expect(page.getByRole('region', { name: 'Version v1' })).toBeVisible();
    }
    await expectNoSeriousViolationsInBothThemes(page, s.name);
  }
  // The upgrade dialog over the project page.
  await page.goto(world.app.url + '#/projects/delta');
  await page.getByRole('button', { name: 'Upgrade…' }).click();
  await expect(page.getByRole('dialog', { name: 'Upgrade Delta Co' })).toBeVisible();
  await expectNoSeriousViolationsInBothThemes(page, 'upgrade dialog');
});

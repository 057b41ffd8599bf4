// The project folder and the catalogue as a consultant uses them, against the
// real workflow-operator: a deliverable written by a stage run is read,
// discussed, edited (and a stale second copy caught), exported to Word;
// notes and the activity log; then v2 of the workflow is published, v1 is
// protected by its pin, a stage is overridden and the project upgraded.
import type { Page } from '@playwright/test';
import { expect, test } from '../support/guarded';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { kDisplayName, startFolderWorld, type FolderWorld } from '../support/folder-world';
import { shot } from '../support/shots';

let world: FolderWorld;

test.beforeAll(async () => {
  world = await startFolderWorld();
  await world.api('POST', '/api/projects', { slug: 'acme', client: 'Acme Ltd', workflow_ref: 'intake@v1' });
  await world.runStage('acme', '# Intake summary\n\nThe client wants a **new website**.\n\n- Budget: 10k\n- Launch: spring\n');
});

test.afterAll(async () => {
  await world?.stop();
});

const fileOnDisk = (name: string) => readFileSync(join(world.projectDir('acme'), name), 'utf8');

async function openFile(page: Page, name: string) {
  await page.goto(world.app.url + '#/projects/acme/files');
  await page.getByRole('navigation', { name: 'Project files' }).getByRole('link', { name: new RegExp(name) }).click();
  await expect(page.getByRole('heading', { name })).toBeVisible();
}

test('a deliverable: read, comment, edit with a stale copy caught, export to Word', async ({ page, context }, info) => {
  expect(fileOnDisk('intake.md')).toContain('new website');
  await openFile(page, 'intake.md');
  const files = page.getByRole('navigation', { name: 'Project files' });
  await expect(files.getByRole('link', { name: /intake\.md/ })).toContainText('Written by Intake');
  const rendered = page.getByRole('document', { name: 'Rendered intake.md' });
  await expect(rendered.getByRole('heading', { name: 'Intake summary' })).toBeVisible();
  await expect(rendered.locator('strong')).toHaveText('new website');
  await page.getByRole('button', { name: 'Raw text' }).click();
  await expect(page.getByLabel('Raw text of intake.md')).toContainText('**new website**');
  await shot(page, info, 'folder-01-deliverable');

  // Comments beside the file: add, reply, resolve, reopen.
  const side = page.getByRole('complementary', { name: 'Comments on intake.md' });
  await side.getByLabel('New comment on intake.md').fill('Which pages does the website need?');
  await side.getByRole('button', { name: 'Add comment' }).click();
  const thread = side.getByRole('article', { name: /Comment by Ada Lovelace: Which pages/ });
  await expect(thread).toContainText(kDisplayName);
  await expect(thread).toContainText('Open');
  await thread.getByRole('button', { name: 'Reply' }).click();
  await thread.getByLabel('Your reply').fill('Home, services and contact.');
  await thread.getByRole('button', { name: 'Send reply' }).click();
  await expect(thread.getByRole('list', { name: 'Replies' })).toContainText('Home, services and contact.');
  await thread.getByRole('button', { name: 'Resolve' }).click();
  await expect(thread).toContainText(`Resolved by ${kDisplayName}`);
  await shot(page, info, 'folder-02-comment-resolved');
  await thread.getByRole('button', { name: 'Reopen' }).click();
  await expect(thread.getByRole('button', { name: 'Resolve' })).toBeVisible();
  await expect(thread).not.toContainText('Resolved by');
  const stored = await world.api<{ status: string; file: string; stage: string; replies: unknown[] }[]>(
    'GET',
    '/api/projects/acme/comments',
  );
  expect(stored).toMatchObject([{ status: 'open', file: 'intake.md', stage: 'stg::01-intake', replies: [{}] }]);

  // The project-wide list shows it too, with a link back to its file.
  await page.goto(world.app.url + '#/projects/acme/comments');
  const listed = page.getByRole('article', { name: /Comment by Ada Lovelace: Which pages/ });
  await expect(listed.getByRole('link', { name: 'intake.md' })).toBeVisible();
  await page.getByRole('button', { name: /^Resolved \(0\)/ }).click();
  await expect(page.getByText('No resolved comments.')).toBeVisible();

  // A second tab opens the file for editing; the first saves; the second's save is caught.
  await openFile(page, 'intake.md');
  const other = await context.newPage();
  await openFile(other, 'intake.md');
  await other.getByRole('button', { name: 'Edit' }).click();
  await page.getByRole('button', { name: 'Edit' }).click();
  const editor = page.getByRole('textbox', { name: 'Text of intake.md' });
  await editor.click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('\n- Contact: Jo\n');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(page.getByText('intake.md is saved in the project folder.')).toBeVisible();
  expect(fileOnDisk('intake.md')).toContain('- Contact: Jo');

  const otherEditor = other.getByRole('textbox', { name: 'Text of intake.md' });
  await otherEditor.click();
  await other.keyboard.press('Control+End');
  await other.keyboard.type('\nStale addition\n');
  await other.getByRole('button', { name: 'Save', exact: true }).click();
  const stale = other.getByRole('alertdialog', { name: 'intake.md changed since you opened it' });
  await expect(stale).toBeVisible();
  await shot(other, info, 'folder-03-stale-copy-caught');
  expect(fileOnDisk('intake.md')).not.toContain('Stale addition');
  await stale.getByRole('button', { name: 'Discard my edit and load theirs' }).click();
  await expect(other.getByRole('document', { name: 'Rendered intake.md' })).toContainText('Contact: Jo');
  await other.close();

  // The desktop openers: Obsidian by its link to the file, the folder in the file browser.
  await page.getByRole('button', { name: 'Open in Obsidian' }).click();
  await expect(page.getByText('Obsidian was asked to open intake.md.')).toBeVisible();
  await page.getByRole('button', { name: 'Open folder' }).click();
  await expect(page.getByText('The project folder was opened in your file browser.')).toBeVisible();
  const opened = readFileSync(world.openerLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l) as string[]);
  expect(opened).toEqual([
    ['xdg-open', expect.stringMatching(/^obsidian:\/\/open\?path=.*\/projects\/acme\/intake\.md$/)],
    ['xdg-open', world.projectDir('acme')],
  ]);

  // Export to Word through the knowledge repository's converter.
  await page.getByRole('button', { name: 'Export to Word' }).click();
  await expect(page.getByText('Written to intake.docx in the project folder.')).toBeVisible({ timeout: 60_000 });
  const docx = readFileSync(join(world.projectDir('acme'), 'intake.docx'));
  expect(docx.subarray(0, 2).toString()).toBe('PK');
  expect(docx.includes('word/document.xml')).toBe(true);
  await expect(files.getByRole('link', { name: /intake\.docx/ })).toBeVisible();
  await shot(page, info, 'folder-04-exported');

  // The Word file is listed but not opened as text.
  await files.getByRole('link', { name: /intake\.docx/ }).click();
  await expect(page.getByText('This file cannot be shown here')).toBeVisible();
  await expect(page.getByText(/is not UTF-8 text/)).toBeVisible();
});

test('notes are appended and the activity log shows approvals and reverts newest first', async ({ page }, info) => {
  await page.goto(world.app.url + '#/projects/acme/notes');
  const box = page.getByLabel('Add to the notes');
  for (const note of ['First call went well.', 'Second: send the **budget** sheet.']) {
    await box.fill(note);
    await page.getByRole('button', { name: 'Add note' }).click();
    await expect(box).toHaveValue('');
  }
  const notes = page.getByLabel('Project notes');
  await expect(notes.locator('p')).toHaveText(['First call went well.', 'Second: send the budget sheet.']);
  expect(fileOnDisk('notes.md')).toBe('First call went well.\n\nSecond: send the **budget** sheet.\n');
  await shot(page, info, 'folder-05-notes');

  await world.api('POST', '/api/projects/acme/approve', { summary: 'Intake is complete' });
  await world.api('POST', '/api/projects/acme/revert', { stage_id: 'stg::01-intake', reason: 'Budget was missing' });
  await world.api('POST', '/api/projects/acme/approve', { summary: 'Intake with budget' });
  await page.goto(world.app.url + '#/projects/acme/activity');
  // The timeline also holds the notes and runs; the audit's rows keep their order.
  const rows = page.getByRole('list', { name: 'Activity' }).getByRole('listitem').filter({ hasText: /Approved|Moved back/ });
  await expect(rows).toHaveCount(3);
  await expect(rows.nth(0)).toContainText('Approved');
  await expect(rows.nth(0)).toContainText('moved on to “Review”');
  await expect(rows.nth(0)).toContainText('Intake with budget');
  await expect(rows.nth(1)).toContainText('Moved back from “Review” to “Intake”');
  await expect(rows.nth(1)).toContainText('Budget was missing');
  await expect(rows.nth(2)).toContainText('Intake is complete');
  for (const i of [0, 1, 2]) await expect(rows.nth(i)).toContainText(kDisplayName);
  await shot(page, info, 'folder-06-activity');
});

test('catalogue, override and upgrade to the new version', async ({ page }, info) => {
  await page.goto(world.app.url);
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Workflows' }).click();
  const table = page.getByRole('table', { name: 'Workflows' });
  await expect(table.getByRole('row', { name: /Client intake/ })).toContainText('v1');
  await table.getByRole('link', { name: 'Client intake' }).click();

  const versions = page.getByRole('table', { name: 'Versions' });
  await expect(versions.getByRole('list', { name: 'Projects on v1' }).getByRole('link', { name: 'acme' })).toBeVisible();
  await page.getByRole('button', { name: 'Publish draft' }).click();
  await expect(page.getByText('Published v2.', { exact: false })).toBeVisible();
  await expect(versions.getByRole('rowheader', { name: 'v2' })).toBeVisible();
  await shot(page, info, 'catalogue-01-published');

  // Overwriting v1 is refused while acme runs it; the pinned project is named.
  await page.getByRole('button', { name: 'Overwrite v1 with draft' }).click();
  await page.getByRole('alertdialog', { name: 'Overwrite v1?' }).getByRole('button', { name: 'Overwrite' }).click();
  const refused = page.getByRole('alertdialog', { name: 'v1 is used by 1 project' });
  await expect(refused.getByRole('list', { name: 'Pinned projects' }).getByRole('link', { name: 'acme' })).toBeVisible();
  await shot(page, info, 'catalogue-02-overwrite-refused');
  await refused.getByRole('button', { name: 'Cancel' }).click();
  expect(existsSync(join(world.vault, 'workflows/intake/versions/v1/stages/03-draft.md'))).toBe(true);

  // Deleting it says before any confirmation that acme uses it, with a link to the project; nothing can be confirmed.
  await page.getByRole('button', { name: 'Delete v1' }).click();
  const pinned = page.getByRole('alertdialog', { name: 'v1 is used by 1 project' });
  await expect(pinned.getByRole('list', { name: 'Projects using it' }).getByRole('link', { name: 'acme' })).toHaveAttribute(
    'href',
    '#/projects/acme',
  );
  await expect(pinned.getByRole('button', { name: 'Delete version' })).toBeDisabled();
  await shot(page, info, 'catalogue-02b-delete-pinned');
  await pinned.getByRole('button', { name: 'Cancel' }).click();
  expect(existsSync(join(world.vault, 'workflows/intake/versions/v1'))).toBe(true);

  // Any version opens (stages, goals, prompts), and any two compare: stage list and the words that changed.
  await page.getByRole('button', { name: 'Open v1' }).click();
  const viewer = page.getByRole('region', { name: 'Version v1' });
  await expect(viewer.getByRole('heading', { name: 'Version v1' })).toBeFocused();
  await expect(viewer.getByRole('region', { name: /v1, stage 3: Draft/ })).toBeVisible();
  await expect(viewer).not.toContainText('stg::');
  await viewer.getByLabel('Compare v1 with').selectOption('v2');
  const compare = page.getByRole('region', { name: 'Changes from v1 to v2' });
  const stageList = compare.getByRole('table', { name: 'Stages of v1 and v2' });
  await expect(stageList.getByRole('row', { name: /Review/ })).toContainText('Changed prompt');
  await expect(stageList.getByRole('row', { name: /Draft/ })).toContainText('Removed');
  await expect(stageList.getByRole('row', { name: /Intake/ })).toContainText('Unchanged');
  const words = compare.getByRole('group', { name: 'Prompt of Review, v1 to v2' });
  await expect(words.locator('ins')).toContainText('against the checklist');
  await expect(compare).not.toContainText('stg::');
  await shot(page, info, 'catalogue-04-version-compare');
  await compare.getByRole('button', { name: 'Close' }).click();

  // An override on the stage that v2 drops.
  await page.goto(world.app.url + '#/projects/acme/overrides');
  await expect(page.getByRole('article', { name: 'Stage Draft' })).toContainText('As in v1');
  await page.getByRole('button', { name: 'Override Draft' }).click();
  const editor = page.getByRole('dialog', { name: /Override “Draft” for this project/ });
  await editor.getByLabel('Change the goal for this project').check();
  await editor.getByRole('textbox', { name: 'Goal for this project' }).fill('A one-page proposal');
  await editor.getByRole('button', { name: 'Save override' }).click();
  const card = page.getByRole('article', { name: 'Stage Draft' });
  await expect(card).toContainText('Overridden');
  await expect(card).toContainText('A one-page proposal');
  await shot(page, info, 'overrides-01-stage-overridden');

  // Upgrade lives in the project's header; its preview is the catalogue's compare view: the review prompt's words
  // changed, the draft stage is gone, and the override has nowhere to go.
  await expect(page.getByRole('tab', { name: 'Overrides' })).toHaveAttribute('aria-selected', 'true');
  await expect(page.getByRole('button', { name: 'Preview upgrade' })).toHaveCount(0);
  await page.getByRole('button', { name: 'Upgrade…' }).click();
  const upgrade = page.getByRole('dialog', { name: 'Upgrade Acme Ltd' });
  await expect(upgrade.getByLabel('Target version')).toHaveValue('v2');
  await upgrade.getByRole('button', { name: 'Preview upgrade' }).click();
  const changes = upgrade.getByRole('region', { name: 'Changes from v1 to v2' });
  const stageRows = changes.getByRole('table', { name: 'Stages of v1 and v2' });
  await expect(stageRows.getByRole('row', { name: /Review/ })).toContainText('Changed prompt');
  await expect(stageRows.getByRole('row', { name: /Draft/ })).toContainText('Removed');
  await expect(changes.getByText('Overrides without a stage in the new version')).toBeVisible();
  const upgradeWords = changes.getByRole('group', { name: 'Prompt of Review, v1 to v2' });
  await expect(upgradeWords.locator('ins')).toContainText('against the checklist');
  await expect(upgradeWords).toContainText('List every open question.');
  await expect(changes).not.toContainText('stg::');
  await expect(changes.getByText(/cannot be shown here/)).toHaveCount(0);
  await shot(page, info, 'upgrade-01-preview');

  await changes.getByRole('button', { name: 'Upgrade to v2' }).click();
  await page.getByRole('alertdialog', { name: 'Upgrade this project to v2?' }).getByRole('button', { name: 'Upgrade to v2' }).click();
  await expect(upgrade.getByText('The project now runs intake@v2.')).toBeVisible();
  await upgrade.getByRole('button', { name: 'Close' }).click();
  await expect(page.getByText('intake@v2').first()).toBeVisible();
  expect(fileOnDisk('index.md')).toMatch(/workflow_ref: ['"]?intake@v2/);
  expect(fileOnDisk('workflow.overrides.md')).toMatch(/override_version: ['"]?v2/);
  await expect(page.getByRole('article', { name: 'Override of stg::03-draft' })).toBeVisible();
  await shot(page, info, 'upgrade-02-done');

  // The overlay comes back bound to v1 (a copy synced from elsewhere): the project does not open on v2 with it
  // until the user binds it to v2.
  const overlayPath = join(world.projectDir('acme'), 'workflow.overrides.md');
  writeFileSync(overlayPath, fileOnDisk('workflow.overrides.md').replace(/override_version: ['"]?v2['"]?/, 'override_version: v1'));
  await page.reload();
  const mismatch = page.getByText("This project's own workflow changes belong to another version");
  await expect(mismatch).toBeVisible();
  await shot(page, info, 'overrides-02-bound-to-another-version');
  await page.getByRole('button', { name: 'Use the overrides with v2…' }).click();
  await page.getByRole('alertdialog', { name: 'Use the overrides with v2?' }).getByRole('button', { name: 'Use them with v2' }).click();
  await expect(page.getByRole('heading', { name: 'Acme Ltd', level: 1 })).toBeVisible();
  expect(fileOnDisk('workflow.overrides.md')).toMatch(/override_version: ['"]?v2/);
});

test('a playbook becomes a published workflow; a second ingest is refused', async ({ page }, info) => {
  await page.goto(world.app.url + '#/catalogue');
  const playbooks = page.getByRole('list', { name: 'Available playbooks' });
  await expect(page.getByLabel('Publish the new workflow as v1 right away')).toBeChecked();
  await playbooks.getByRole('button', { name: 'Add playbook-site-audit as a workflow' }).click();
  const added = page.getByRole('status').filter({ hasText: 'Workflow added' });
  await expect(added).toContainText('is published as v1.');
  await shot(page, info, 'catalogue-03-playbook-added');
  await expect(page.getByRole('table', { name: 'Workflows' }).getByRole('row')).toHaveCount(3);

  await added.getByRole('link').click();
  await expect(page.getByRole('table', { name: 'Versions' }).getByRole('rowheader', { name: 'v1' })).toBeVisible();

  await page.getByRole('link', { name: 'Workflows' }).first().click();
  await playbooks.getByRole('button', { name: 'Add playbook-site-audit as a workflow' }).click();
  await expect(page.getByRole('alert').filter({ hasText: 'The playbook was not added' })).toContainText('Workflow already exists');
});
